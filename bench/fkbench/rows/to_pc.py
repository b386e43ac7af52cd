"""2. Board → PC, reliable, into the receive queue: board-sim's defaults
(846-byte payloads, its window 64, an ACK every 8th) without and with 1 % of its
DATA dropped, and 1396-byte payloads with window 64 and an ACK every 16th into
pc-driver and into the real window, taken round-robin; each also with a
baseline's programs when one is given."""

from ..config import HEADER_BYTES
from .transfer import reliable_from_board

TUNED = {"payload": 1400 - HEADER_BYTES, "window": 64, "block": 16}


def measure(b):
    for rep in range(b.reps.full):
        # fn(bench, key): also taken with the baseline's programs when there is one.
        rows_of_round = [
            ("recv", lambda bench, key: reliable_from_board(bench, key, [])),
            # A new seed each round, so the losses fall elsewhere each time (alike for a baseline).
            ("recv_drop", lambda bench, key, rep=rep: reliable_from_board(
                bench, key, ["--drop", "1", "--fault-data-only"], seed=rep + 1)),
            ("recv_tuned", lambda bench, key: reliable_from_board(bench, key, [], **TUNED)),
            ("recv_tuned_window", lambda bench, key: reliable_from_board(bench, key, [], through="window", **TUNED)),
        ]
        variants = [pair for row, fn in rows_of_round for pair in b.with_baseline(rep, row, fn)]
        for key, fn in variants:
            def guarded(key=key, fn=fn):
                b.budget.need(20, key)
                return fn()
            b.r.attempt([key], guarded, rep)


def rows(t, b):
    def with_resent(key):
        return lambda: (f"{t.figure(key, 1, ' MB/s')}{t.of_ceiling(key)}, {t.r.get(key + '_resent'):.0f} DATA "
                        f"resent in {t.r.get(key + '_gobacks'):.0f} go-backs")

    t.ref_row("2. board→PC reliable 846+4 B (board's window 64, ACK every 8th), into the queue", "recv",
              with_resent("recv"), "recv")
    t.ratio_row("2. board→PC reliable, 1 % of DATA dropped", "recv_drop", with_resent("recv_drop"), "recv",
                t.ref_mbs("the same without loss", "recv"), ("≥", 0.7), "recv_drop")
    t.ref_row("2. board→PC reliable 1396+4 B, window 64, ACK every 16th, into the queue", "recv_tuned",
              t.mbs("recv_tuned"), "recv_tuned")
    t.ratio_row("2. board→PC reliable 1396+4 B / 64 / 16 into the window's queue (the real program, offscreen)",
                "recv_tuned_window", t.mbs("recv_tuned_window"), "recv_tuned",
                t.ref_mbs("pc-driver, the row above", "recv_tuned"), ("≥", 0.9), "recv_tuned_window")
