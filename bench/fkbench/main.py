"""The command line, the order of the row families, and the table at the end."""

import argparse
import datetime
import os
import shutil
import signal
import sys
import time

from . import machine, plots
from .context import Bench
from .netns import Net
from .procs import Fail, kill_all_children, log, remove_cgroups
from .report import Noise, Table, write_doc
from .rows import board_kit, idle, local, plain_receive, sweeps, to_board, to_pc

# (step name for --only, what the log calls it, how it is measured, its rows in the table)
STEPS = (
    ("memory", "memory per queued datagram", local.memory, local.memory_rows),
    ("saving", "saving speed", local.saving, local.saving_rows),
    ("idle", "idle CPU", idle.measure, idle.rows),
    ("to_board", "PC to board", to_board.measure, to_board.rows),
    ("to_pc", "board to PC", to_pc.measure, to_pc.rows),
    ("sweeps", "sweeps of loss and window", sweeps.measure, sweeps.rows),
    ("plain_receive", "plain receive at fixed rates", plain_receive.measure, plain_receive.rows),
    ("board_kit", "board kit", board_kit.measure, board_kit.rows),
)
# The table's sections in order.
SECTIONS = ("to_board", "to_pc", "plain_receive", "idle", "memory", "saving", "sweeps", "board_kit")


def parse_args(argv=None):
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="Release build with FK_BENCH=ON")
    parser.add_argument("--build-ui", required=True, help="Release build with the window and FK_BENCH=ON")
    parser.add_argument("--budget-s", type=float, default=840.0,
                        help="seconds the measurements may take (bench/run: what 15 minutes leave after the build)")
    parser.add_argument("--reps", type=int, default=3,
                        help="repetitions per figure with a target (median and min–max; default 3); slow references "
                             "and steady figures take at most 3, each loss point at least 3")
    parser.add_argument("--only", default="", help="comma list of steps: " + ",".join(s[0] for s in STEPS) +
                                                     " (a partial run; the doc is not written)")
    parser.add_argument("--smoke", action="store_true",
                        help="every family once with tiny sizes (1 repetition unless --reps is given), the table "
                             "printed, the doc left alone, the plots drawn into the build folder")
    parser.add_argument("--no-docs", action="store_true", help="print the table, leave docs/performance.md alone")
    parser.add_argument("--baseline", metavar="DIR",
                        help="another Release build with FK_BENCH=ON (its bin/pc-driver and bin/board-sim): each "
                             "reliable row of to_board and to_pc is also measured with its programs, the two taken "
                             "back to back in every round, and a last column gives this build / the baseline; the "
                             "doc is not written (bench/run --baseline-rev REV builds a commit for this)")
    parser.add_argument("--baseline-ui", metavar="DIR",
                        help="the baseline's build with the window (its bench/window_driver), for the window rows")
    parser.add_argument("--baseline-name", metavar="TEXT", help="what the table calls the baseline (default: DIR)")
    parser.add_argument("--command", default="bench/run", help="the command line shown in the doc")
    args = parser.parse_args(argv)
    if args.smoke and "--reps" not in (argv if argv is not None else sys.argv):
        args.reps = 1
    if args.reps < 1:
        parser.error("--reps must be at least 1")
    check_baseline(parser, args)
    return args


def check_baseline(parser, args):
    """A baseline that could not run would only fill its column with n/a: refused before anything is measured."""
    if not args.baseline:
        for option, value in (("--baseline-ui", args.baseline_ui), ("--baseline-name", args.baseline_name)):
            if value:
                parser.error(f"{option} needs --baseline")
        return
    for folder, programs in ((args.baseline, ("bin/pc-driver", "bin/board-sim")),
                             (args.baseline_ui, ("bench/window_driver",))):
        for program in programs if folder else ():
            if not os.access(os.path.join(folder, program), os.X_OK):
                parser.error(f"the baseline {folder} has no {program}")
    if not args.baseline_name:
        args.baseline_name = args.baseline


def run_steps(b, only):
    for name, title, fn, _ in STEPS:
        if only and name not in only:
            continue
        log(f"== {title} ({b.budget.left():.0f} s of the budget left)")
        started = time.monotonic()
        if name != "to_board":  # its rounds take the ceiling themselves
            b.probe_ceiling(name)
        fn(b)
        log(f"   {title}: {time.monotonic() - started:.0f} s")


def times(n):
    return "once" if n == 1 else "twice" if n == 2 else f"{n} times"


def table_block(b, args, minutes, run_use, only):
    noise = Noise(b.r, run_use)
    t = Table(b.r, noise, b.baseline.name if b.baseline else None)
    t.add("0. noise of this run (the ceiling before each family and in section 1's rounds; /proc/stat)",
          noise.result_text(), verdict=noise.verdict_text())
    rows_of = {name: rows for name, _, _, rows in STEPS}
    for name in SECTIONS:
        if not only or name in only:  # a partial run shows its own rows only
            rows_of[name](t, b)
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    reps = b.reps
    size = b.sizes.file_bytes
    head = (f"Measured {stamp} on {machine.describe()}; command `{args.command}`; {times(reps.full)} each "
            f"figure a target reads, {times(reps.slow)} slow references and steady figures, {times(reps.sweep)} each "
            f"loss point (median, min–max in brackets); measurements took {minutes:.1f} min. "
            f"MB = 10^6 bytes; a transfer is a {size // (1 << 20)} MiB file. Over the run the hypervisor took "
            f"{run_use.steal_share() * 100:.1f} % of the CPU time (steal) and other processes about "
            f"{run_use.others_share() * 100:.0f} %; the {'column before the last' if b.baseline else 'last column'} "
            f"gives both for each row's own repetitions.")
    if b.baseline:
        head += (f" The last column compares this build with the baseline {b.baseline.name}: the median and min–max "
                 f"of this build's rate / the baseline's over the rounds (above 1× this build is faster), the "
                 f"baseline's rate, and the PC's CPU time per MB of this build / the baseline's; each round takes "
                 f"both builds' programs back to back (which goes first alternates from round to round).")
    if noise.noisy:
        head += f" **This run was too noisy for verdicts** ({'; '.join(noise.reasons)}): they say what they would be."
    return head + "\n\n" + t.markdown()


def main():
    args = parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/run needs root: it creates a pair of network namespaces")
    b = Bench(args, Net())

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    only = set(filter(None, args.only.split(",")))
    unknown = only - {s[0] for s in STEPS}
    if unknown:
        sys.exit(f"unknown step(s) for --only: {', '.join(sorted(unknown))}")
    started = time.monotonic()
    at_start = machine.sample()
    try:
        b.prepare_files()
        b.net.up()
        run_steps(b, only)
    except KeyboardInterrupt:
        log("interrupted: cleaning up")
        kill_all_children()
        b.net.down()
        raise SystemExit(130)
    except Fail as e:
        log(f"set-up failed: {e}")
    finally:
        kill_all_children()
        b.net.down()
        remove_cgroups()
        shutil.rmtree(b.work, ignore_errors=True)
    run_use = machine.sample() - at_start
    block = table_block(b, args, (time.monotonic() - started) / 60, run_use, only)
    print(block)
    if args.smoke:
        out = os.path.join(b.build, "bench-smoke")
        os.makedirs(out, exist_ok=True)
        plots.draw(b.r, out, b.sizes.sweep_bytes >> 20, b.reps.sweep)
    elif not args.no_docs and not only and not args.baseline:
        docs = os.path.join(b.root, "docs")
        write_doc(os.path.join(docs, "performance.md"), block)
        log("table written to docs/performance.md")
        plots.draw(b.r, docs, b.sizes.sweep_bytes >> 20, b.reps.sweep)
