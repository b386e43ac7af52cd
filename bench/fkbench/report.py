"""The table: one row per figure with its median and min–max, its ratio to a
reference with the spread of the pairs, the target and the verdict, and what
the machine took from the row; the noise of the whole run, which decides
whether the verdicts stand; writing the table into docs/performance.md."""

import os

from . import config
from .procs import Fail
from .stats import Figure

DOC_BEGIN = "<!-- bench/run: table begin -->"
DOC_END = "<!-- bench/run: table end -->"


def fmt(value, digits=1):
    """Whole numbers with thousands separators (rates), the rest with `digits` decimals."""
    return f"{value:,.0f}" if digits == 0 else f"{value:.{digits}f}"


def fmt_figure(fig, digits=1, unit=""):
    """"112.3 MB/s (108.0–118.4)": the median, then min–max of the repetitions."""
    text = f"{fmt(fig.median, digits)}{unit}"
    if fig.count > 1:
        text += f" ({fmt(fig.low, digits)}–{fmt(fig.high, digits)})"
    return text


def repetitions(n):
    return "1 repetition" if n == 1 else f"{n} repetitions"


def fmt_ratio(fig):
    text = f"{fig.median:.2f}×"
    if fig.count > 1:
        text += f" ({fig.low:.2f}–{fig.high:.2f})"
    elif fig.count == 0:
        text += " (of the medians)"
    return text


class Noise:
    """Whether this run can judge: the ceiling's spread over all its samples
    (the rows of section 1 and one before each family), the CPU time the
    hypervisor took (steal) and what processes outside the run used."""

    def __init__(self, r, run_use):
        samples = r.values("ceiling") + r.values("ceiling_probe")
        self.ceiling = Figure.of(samples) if samples else None
        self.run_use = run_use
        self.reasons = []
        if self.ceiling and self.ceiling.count >= 2 and self.ceiling.spread() > config.NOISY_CEILING_SPREAD:
            self.reasons.append(f"the ceiling varied by {self.ceiling.spread() * 100:.0f} % "
                                f"(more than {config.NOISY_CEILING_SPREAD * 100:.0f} %)")
        if run_use.steal_share() > config.NOISY_STEAL_SHARE:
            self.reasons.append(f"{run_use.steal_share() * 100:.1f} % of the CPU time was stolen "
                                f"(more than {config.NOISY_STEAL_SHARE * 100:.0f} %)")
        if run_use.others_share() > config.NOISY_OTHERS_SHARE:
            self.reasons.append(f"other processes used about {run_use.others_share() * 100:.0f} % of the CPUs "
                                f"(more than {config.NOISY_OTHERS_SHARE * 100:.0f} %)")

    @property
    def noisy(self):
        return bool(self.reasons)

    def result_text(self):
        parts = []
        if self.ceiling:
            parts.append(f"ceiling {fmt_figure(self.ceiling, 1, ' MB/s')} in {self.ceiling.count} samples, "
                         f"spread {self.ceiling.spread() * 100:.0f} %")
        else:
            parts.append("no ceiling sample")
        parts.append(f"CPU stolen {self.run_use.steal_share() * 100:.1f} %, "
                     f"other processes ~{self.run_use.others_share() * 100:.0f} % of the CPUs")
        return "; ".join(parts)

    def verdict_text(self):
        if self.noisy:
            return "too noisy for verdicts: " + "; ".join(self.reasons)
        if not self.ceiling or self.ceiling.count < 2:
            return "quiet enough (too few ceiling samples to tell its spread)"
        return "quiet enough for verdicts"


class Table:
    HEAD = ("Measure", "Result: median (min–max)", "CPU s/MB PC / board", "Compared with",
            "Ratio: median (min–max)", "Target", "Verdict", "CPU stolen / others'")

    def __init__(self, r, noise, baseline_name=None):
        self.r = r
        self.noise = noise
        self.rows = []
        # With a baseline, a last column: this build / the baseline on each row
        # whose figure was also taken with the baseline's programs.
        self.baseline_name = baseline_name
        self.head = self.HEAD + ((f"This build / baseline {baseline_name}: median (min–max)",)
                                 if baseline_name else ())

    # ------------------------------------------------------------ cells

    @staticmethod
    def cell(fn):
        try:
            return fn()
        except Fail as e:
            return f"n/a ({e})"
        except (KeyError, ValueError, ZeroDivisionError, TypeError) as e:
            return f"n/a ({type(e).__name__}: {e})"

    def figure(self, key, digits=1, unit=""):
        return fmt_figure(self.r.figure(key), digits, unit)

    # What each ceiling is called after a share of it.
    CEILINGS = {"ceiling": "the ceiling", "ceiling1400": "the 1400-byte ceiling",
                "rceiling": "the receive ceiling", "rceiling1400": "the 1400-byte receive ceiling"}

    def of_ceiling(self, key, ceiling="ceiling"):
        """" = 0.54 of the ceiling": the share of `ceiling` (a key of CEILINGS), or "" while it is not measured."""
        try:
            return f" = {self.r.get(key) / self.r.get(ceiling):.2f} of {self.CEILINGS[ceiling]}"
        except Fail:
            return ""

    def mbs(self, key, of_ceiling=True, ceiling="ceiling"):
        """A cell function: the rate in MB/s with its spread (and its share of the ceiling)."""
        return lambda: self.figure(key, 1, " MB/s") + (self.of_ceiling(key, ceiling) if of_ceiling else "")

    def ceiling_text(self, key):
        """A send ceiling's cell: the higher of its two blasts, which one it was, and both."""
        seg, unseg = self.r.get(key + "_seg"), self.r.get(key + "_unseg")
        which = "segmented" if seg > unseg else "unsegmented"
        text = (f"{self.figure(key, 1, ' MB/s')}, {which} the higher (medians: segmented {seg:.1f}, "
                f"unsegmented {unseg:.1f} MB/s)")
        if self.r.get(key + "_seg_offloaded") < 1:
            text += "; the kernel refused segmented sends, so both went one datagram per message"
        return text

    def ref_mbs(self, text, key):
        return self.cell(lambda: f"{text}: {self.figure(key, 1, ' MB/s')}")

    def cpu(self, key):
        return self.cell(lambda: f"{fmt(self.r.get(key + '_cpu_pc'), 4)} / {fmt(self.r.get(key + '_cpu_board'), 4)}")

    def load(self, key):
        use = self.r.cpu_use(key) if key else None
        if not use or use.wall_s <= 0:
            return ""
        return f"{use.steal_share() * 100:.1f} / {use.others_share() * 100:.0f} %"

    def judge(self, value, op, target):
        ok = value >= target if op == "≥" else value <= target
        if ok:
            text = "met"
        else:
            short = (target - value) / target if op == "≥" else (value - target) / target
            text = f"missed by {short * 100:.0f} %" if short >= 0.01 else f"missed by {short * 100:.1f} %"
        return self.mark(text)

    def mark(self, verdict):
        """A verdict as this run may give it: a noisy run only says what it would be."""
        return f"noisy run; would be {verdict}" if self.noise.noisy else verdict

    def against_baseline(self, key):
        """The ratio of the row's figure to the baseline's, pairs of the same
        round, the baseline's own rate and the ratio of the PC's CPU time per
        MB (below 1× this build takes less); "" for a row the baseline did not run."""
        base_key = config.BASELINE_PREFIX + key if key else None
        if not base_key or not self.r.tried(base_key):
            return ""
        if not self.r.has(base_key):
            return self.cell(lambda: self.figure(base_key))  # the reason it could not be taken
        try:
            ratio = fmt_ratio(self.r.ratio(key, base_key))
        except Fail as e:
            ratio = f"n/a ({e})"
        cpu = self.cell(lambda: f"{self.r.ratio(key + '_cpu_pc', base_key + '_cpu_pc').median:.2f}×")
        return f"{ratio}; baseline {self.cell(lambda: self.figure(base_key, 1, ' MB/s'))}; PC's CPU per MB {cpu}"

    # ------------------------------------------------------------ rows

    def add(self, measure, result="", cpu="", compared="", ratio="", target="", verdict="", load_key=None):
        row = (measure, result, cpu, compared, ratio, target, verdict, self.load(load_key))
        if self.baseline_name:
            row += (self.against_baseline(load_key),)
        self.rows.append(row)

    def ref_row(self, measure, key, result_fn, cpu_key=None):
        self.add(measure, self.cell(result_fn), self.cpu(cpu_key) if cpu_key else "", load_key=key)

    def ratio_row(self, measure, key, result_fn, ref_key, compared_text, target=None, cpu_key=None):
        """A figure of ours against a reference; target (op, value) or None: the ratio is for information."""
        try:
            ratio = self.r.ratio(key, ref_key)
            ratio_text = fmt_ratio(ratio)
            verdict = "(information)" if target is None else self.judge(ratio.median, *target)
        except Fail as e:
            ratio_text, verdict = "n/a", f"n/a ({e})" if target else ""
        self.add(measure, self.cell(result_fn), self.cpu(cpu_key) if cpu_key else "", compared_text, ratio_text,
                 "" if target is None else f"{target[0]} {target[1]}×", verdict, key)

    def limit_row(self, measure, key, result_fn, op, limit, target_text):
        """A figure against an absolute limit (CPU while waiting, bytes per datagram)."""
        self.add(measure, self.cell(result_fn), target=target_text,
                 verdict=self.cell(lambda: self.judge(self.r.get(key), op, limit)), load_key=key)

    def markdown(self):
        lines = ["| " + " | ".join(self.head) + " |", "|" + "---|" * len(self.head)]
        for row in self.rows:
            lines.append("| " + " | ".join(str(c).replace("|", "/") for c in row) + " |")
        return "\n".join(lines)


def write_doc(path, block):
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    if DOC_BEGIN in text and DOC_END in text:
        before = text.split(DOC_BEGIN)[0]
        after = text.split(DOC_END, 1)[1]
        text = before + DOC_BEGIN + "\n" + block + "\n" + DOC_END + after
    else:
        text = text + "\n" + DOC_BEGIN + "\n" + block + "\n" + DOC_END + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
