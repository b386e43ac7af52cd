"""2. Board → PC, reliable, into the receive queue: board-sim's defaults
(846-byte payloads, its window 64, an ACK every 8th) without loss, with 1 % of
its DATA dropped (DATA only) and with 1 % of every datagram type lost both
ways, and 1396-byte payloads with window 64 and an ACK every 16th into
pc-driver and into the real window, taken round-robin; each also with a
baseline's programs when one is given. Beside them the receive ceilings (850
and 1400 bytes): a segmented blast from the board's namespace into a recvmmsg
sink, the most the kernel delivers to one receiver."""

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
            ("recv_drop_all", lambda bench, key, rep=rep: reliable_from_board(
                bench, key, ["--drop", "1", "--faults-both"], seed=rep + 1)),
            ("recv_tuned", lambda bench, key: reliable_from_board(bench, key, [], **TUNED)),
            ("recv_tuned_loss1", lambda bench, key, rep=rep: reliable_from_board(
                bench, key, ["--drop", "1", "--faults-both"], seed=rep + 1, **TUNED)),
            ("recv_tuned_loss5", lambda bench, key, rep=rep: reliable_from_board(
                bench, key, ["--drop", "5", "--faults-both"], seed=rep + 1, **TUNED)),
            # 8996-byte DATA toward a PC that announced 9000-byte datagrams (board-sim --jumbo-length).
            ("recv_jumbo", lambda bench, key: reliable_from_board(bench, key, ["--jumbo-length", "8996"],
                                                                  **TUNED)),
            ("recv_tuned_window", lambda bench, key: reliable_from_board(bench, key, [], through="window", **TUNED)),
        ]
        variants = [pair for row, fn in rows_of_round for pair in b.with_baseline(rep, row, fn)]
        # The kernel's own figures, no program of ours: never with the baseline's.
        variants += [("rceiling", lambda: b.receive_ceiling("rceiling", 850)),
                     ("rceiling1400", lambda: b.receive_ceiling("rceiling1400", 1400))]
        for key, fn in variants:
            def guarded(key=key, fn=fn):
                b.budget.need(20, key)
                return fn()
            b.r.attempt([key], guarded, rep)


def rows(t, b):
    def with_resent(key):
        return lambda: (f"{t.figure(key, 1, ' MB/s')}{t.of_ceiling(key, 'rceiling')}, "
                        f"{t.r.get(key + '_resent'):.0f} DATA resent in {t.r.get(key + '_gobacks'):.0f} go-backs")

    for key, length in (("rceiling", 850), ("rceiling1400", 1400)):
        t.add(f"2. receive ceiling: segmented udp_blast of {length}-byte datagrams from the board's side into a "
              f"recvmmsg sink, nothing else",
              t.cell(lambda key=key: f"{t.figure(key, 1, ' MB/s')}, the sink got {t.figure(key + '_got', 1, ' %')} "
                                     f"of the datagrams"), t.cpu(key),
              verdict="(the most the kernel delivers to one receiver on this link)", load_key=key)
    t.ref_row("2. board→PC reliable 846+4 B (board's window 64, ACK every 8th), into the queue", "recv",
              with_resent("recv"), "recv")
    t.ratio_row("2. board→PC reliable, 1 % of DATA dropped (DATA only, at the board's output)", "recv_drop",
                with_resent("recv_drop"), "recv", t.ref_mbs("the same without loss", "recv"), ("≥", 0.7),
                "recv_drop")
    t.ratio_row("2. board→PC reliable, 1 % of every datagram type lost, both ways (--drop 1 --faults-both)",
                "recv_drop_all", with_resent("recv_drop_all"), "recv", t.ref_mbs("the same without loss", "recv"),
                None, "recv_drop_all")
    t.ratio_row("2. board→PC reliable 1396+4 B, window 64, ACK every 16th, into the queue", "recv_tuned",
                t.mbs("recv_tuned", ceiling="rceiling1400"), "rceiling1400",
                t.ref_mbs("1400-byte receive ceiling", "rceiling1400"), ("≥", 0.8), "recv_tuned")
    for key, percent, target in (("recv_tuned_loss1", 1, 0.9), ("recv_tuned_loss5", 5, 0.7)):
        t.ratio_row(f"2. board→PC reliable 1396+4 B / 64 / 16, {percent} % of every datagram type lost both ways "
                    f"(--drop {percent} --faults-both)", key, with_resent(key), "recv_tuned",
                    t.ref_mbs("the same without loss", "recv_tuned"), ("≥", target), key)
    t.ratio_row("2. board→PC reliable 8996+4 B / 64 / 16 (jumbo datagrams), into the queue", "recv_jumbo",
                t.mbs("recv_jumbo"), "recv_tuned", t.ref_mbs("1396+4 B / 64 / 16", "recv_tuned"), ("≥", 2),
                "recv_jumbo")
    t.ratio_row("2. board→PC reliable 1396+4 B / 64 / 16 into the window's queue (the real program, offscreen)",
                "recv_tuned_window", t.mbs("recv_tuned_window", ceiling="rceiling1400"), "recv_tuned",
                t.ref_mbs("pc-driver, the row above", "recv_tuned"), ("≥", 0.9), "recv_tuned_window")
