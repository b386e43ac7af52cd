"""The sweeps as pictures: docs/perf-loss.png (throughput against loss, both
directions, windows 16 and 64) and docs/perf-window.png (against the window).
Each point is the median of its repetitions; the error bar spans min–max."""

import os

from .config import SWEEP_LOSS_WINDOWS, SWEEP_LOSSES, SWEEP_WINDOWS
from .procs import Fail, log
from .rows.sweeps import DIRECTIONS, block, key


def curve(r, keys_by_x):
    xs, ys, lows, highs = [], [], [], []
    for x, k in keys_by_x:
        try:
            fig = r.figure(k)
        except Fail:
            continue
        xs.append(x)
        ys.append(fig.median)
        lows.append(fig.median - fig.low)
        highs.append(fig.high - fig.median)
    return xs, ys, [lows, highs]


def draw(r, docs_dir, sweep_mib, reps):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        log(f"no plots: {e} (python3-matplotlib)")
        return
    markers = {"to_board": "o", "to_pc": "s"}
    colors = {"to_board": "tab:blue", "to_pc": "tab:red"}
    styles = {64: "-", 16: "--"}
    figures = []
    fig, ax = plt.subplots(figsize=(7.0, 4.4), dpi=100)
    drawn = False
    for direction, arrow in DIRECTIONS:
        for window in SWEEP_LOSS_WINDOWS:
            xs, ys, err = curve(r, [(loss, key(direction, window, loss)) for loss in SWEEP_LOSSES])
            if xs:
                ax.errorbar(xs, ys, yerr=err, marker=markers[direction], linestyle=styles.get(window, "-"),
                            color=colors[direction], mfc="white" if window != 64 else colors[direction], capsize=3,
                            label=f"{arrow}, window {window}, ACK every {block(window)}")
                drawn = True
    ax.set_xscale("symlog", linthresh=0.1)
    ax.set_xticks(list(SWEEP_LOSSES))
    ax.set_xticklabels([str(v) for v in SWEEP_LOSSES])
    ax.set_title(f"Reliable throughput against loss ({sweep_mib} MiB, median of {reps}, bars min–max)")
    ax.set_xlabel("DATA datagrams dropped (%)")
    figures.append((fig, ax, drawn, "perf-loss.png"))

    fig, ax = plt.subplots(figsize=(7.0, 4.4), dpi=100)
    drawn = False
    for direction, arrow in DIRECTIONS:
        xs, ys, err = curve(r, [(w, key(direction, w, 0)) for w in SWEEP_WINDOWS])
        if xs:
            ax.errorbar(xs, ys, yerr=err, marker=markers[direction], color=colors[direction], capsize=3,
                        label=f"{arrow} (850 B, ACK every quarter window)")
            drawn = True
    ax.set_xscale("log", base=2)
    ax.set_xticks(list(SWEEP_WINDOWS))
    ax.set_xticklabels([str(v) for v in SWEEP_WINDOWS])
    ax.set_title(f"Reliable throughput against window (no loss, {sweep_mib} MiB, bars min–max)")
    ax.set_xlabel("window (packets unacknowledged at once)")
    figures.append((fig, ax, drawn, "perf-window.png"))

    for fig, ax, drawn, name in figures:
        if not drawn:
            plt.close(fig)
            continue
        # The send ceiling for PC → board, the receive ceiling for board → PC (both 850 bytes).
        for ceiling_key, text, style in (("ceiling", "send ceiling", ":"), ("rceiling", "receive ceiling", "--")):
            try:
                ceiling = r.get(ceiling_key)
                ax.axhline(ceiling, color="grey", linestyle=style, linewidth=1, label=f"{text} {ceiling:.0f} MB/s")
            except Fail:
                pass
        ax.set_ylabel("MB/s (10^6 bytes)")
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize="small")
        fig.tight_layout()
        path = os.path.join(docs_dir, name)
        fig.savefig(path)
        plt.close(fig)
        log(f"plot written to {path}")
