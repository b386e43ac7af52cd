"""7. Sweeps of a reliable 10 MiB transfer, both directions: against the share
of DATA lost (0, 0.1, 1, 5 %) at windows 16 and 64, against the share of every
datagram type lost both ways (1, 5 %) at window 64, and against the window (1,
4, 16, 64, 256; no loss). An ACK is asked every quarter window (block =
window / 4, at least 1) on both sides. PC → board: pc-driver sends 850-byte
datagrams, board-sim drops the PC's DATA at its input (--in-drop
--fault-data-only); board → PC: board-sim sends 846-byte payloads and drops
its own DATA at its output (--drop --fault-data-only). Loss of every type:
board-sim drops that share of whatever it sends and receives (--drop
--faults-both), in either direction. Each point is the median of its
repetitions, taken round-robin with a new loss pattern (seed) each round."""

from ..config import SWEEP_ALL_LOSSES, SWEEP_ALL_WINDOW, SWEEP_LOSS_WINDOWS, SWEEP_LOSSES, SWEEP_WINDOWS
from ..procs import Fail
from .transfer import reliable_from_board, reliable_to_board

DIRECTIONS = (("to_board", "PC→board"), ("to_pc", "board→PC"))


def key(direction, window, loss, every_type=False):
    return f"sweep_{direction}_w{window}_loss{loss}" + ("_all" if every_type else "")


def block(window):
    return max(1, window // 4)


def points():
    """(key, direction, window, loss, every datagram type lost, counted by a target or a loss curve)"""
    out = []
    for loss in SWEEP_LOSSES:
        for window in SWEEP_LOSS_WINDOWS:
            for direction, _ in DIRECTIONS:
                out.append((key(direction, window, loss), direction, window, loss, False, True))
    for loss in SWEEP_ALL_LOSSES:
        for direction, _ in DIRECTIONS:
            out.append((key(direction, SWEEP_ALL_WINDOW, loss, True), direction, SWEEP_ALL_WINDOW, loss, True, True))
    for window in SWEEP_WINDOWS:
        if window in SWEEP_LOSS_WINDOWS:
            continue  # its lossless point is one of the loss sweep's
        for direction, _ in DIRECTIONS:
            out.append((key(direction, window, 0), direction, window, 0, False, False))
    return out


def one(b, direction, window, loss, rep, every_type=False):
    k = key(direction, window, loss, every_type)
    if every_type:
        faults = ["--drop", str(loss), "--faults-both", "--seed", str(rep + 1)]
        if direction == "to_board":
            return reliable_to_board(b, k, 850, window, block(window), b.sweep_file, b.sweep_sha256,
                                     b.sizes.sweep_bytes, faults)
        return reliable_from_board(b, k, faults[:-2], b.sizes.sweep_bytes, window=window, block=block(window),
                                   seed=rep + 1)
    faults = ["--fault-data-only"] if loss else []
    if direction == "to_board":
        if loss:
            faults += ["--in-drop", str(loss), "--seed", str(rep + 1)]
        return reliable_to_board(b, k, 850, window, block(window), b.sweep_file, b.sweep_sha256,
                                 b.sizes.sweep_bytes, faults)
    if loss:
        faults += ["--drop", str(loss)]
    return reliable_from_board(b, k, faults, b.sizes.sweep_bytes, window=window, block=block(window), seed=rep + 1)


def measure(b):
    for rep in range(b.reps.sweep):
        for k, direction, window, loss, every_type, counted in points():
            if not counted and rep >= b.reps.sweep_window:
                continue

            def guarded(k=k, direction=direction, window=window, loss=loss, rep=rep, every_type=every_type):
                b.budget.need(15, k)
                return one(b, direction, window, loss, rep, every_type)
            b.r.attempt([k], guarded, rep)


def curve_text(t, keys_and_labels):
    parts = []
    for k, label in keys_and_labels:
        try:
            parts.append(f"{label}: {t.figure(k)}")
        except Fail:  # a point that failed shows its n/a, the rest stand
            parts.append(f"{label}: n/a")
    return ", ".join(parts) + " MB/s"


def rows(t, b):
    mib = b.sizes.sweep_bytes >> 20
    for direction, arrow in DIRECTIONS:
        for window in SWEEP_LOSS_WINDOWS:
            t.add(f"7. {arrow} reliable {mib} MiB, window {window} (ACK every {block(window)}th), against loss of "
                  f"DATA only",
                  t.cell(lambda direction=direction, window=window: curve_text(
                      t, [(key(direction, window, loss), f"{loss} %") for loss in SWEEP_LOSSES])),
                  load_key=key(direction, window, 0))
    # The targets read the PC → board curve at window 64.
    base = key("to_board", 64, 0)
    for loss, target in ((1, 0.5), (5, 0.25)):
        k = key("to_board", 64, loss)
        t.ratio_row(f"7. PC→board reliable {mib} MiB, window 64, {loss} % of DATA dropped (DATA only)", k,
                    t.mbs(k), base, t.ref_mbs("the same without loss", base), ("≥", target), k)
    # Loss of every datagram type both ways, against the lossless point of the same direction.
    for direction, arrow in DIRECTIONS:
        base = key(direction, SWEEP_ALL_WINDOW, 0)
        ceiling = "ceiling" if direction == "to_board" else "rceiling"
        for loss, target in zip(SWEEP_ALL_LOSSES, (0.9, 0.7)):
            k = key(direction, SWEEP_ALL_WINDOW, loss, True)
            t.ratio_row(f"7. {arrow} reliable {mib} MiB, window {SWEEP_ALL_WINDOW}, {loss} % of every datagram type "
                        f"lost, both ways (--drop {loss} --faults-both)", k, t.mbs(k, ceiling=ceiling), base,
                        t.ref_mbs("the same without loss", base), ("≥", target), k)
    for direction, arrow in DIRECTIONS:
        t.add(f"7. {arrow} reliable {mib} MiB against the window (no loss, ACK every quarter window)",
              t.cell(lambda direction=direction: curve_text(
                  t, [(key(direction, w, 0), str(w)) for w in SWEEP_WINDOWS])))
