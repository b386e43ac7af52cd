"""One reliable transfer in each direction, through pc-driver or through the
window, into board-sim or from it: what sections 1, 2 and 7 repeat."""

from ..config import HEADER_BYTES, PORT
from ..procs import Fail, Proc, log, run
from ..programs import PcDriver, WindowDriver, board_sim_argv, board_summary


def reliable_to_board(b, key, length, window, block, path=None, sha=None, size=None, board_extra=(), through=None):
    """A reliable send of `path` into board-sim, which checks the SHA-256 of
    what it received. through "window": the real window presses the buttons;
    otherwise pc-driver. The time is the send action, connection set-up excluded."""
    path, sha, size = path or b.file, sha or b.file_sha256, size or b.sizes.file_bytes
    timeout = b.sizes.transfer_timeout_s
    board = Proc(board_sim_argv(b, ["--expect-bytes", str(size), "--linger-ms", "100", "--timeout",
                                    str(int(timeout))] + list(board_extra)), "board-sim")
    try:
        b.net.wait_bound(b.net.board, "u", PORT)
        if through == "window":
            cwd = WindowDriver.config_dir(b, True, length, window, block)
            pc = WindowDriver.start(b, cwd, ["--connect", "--send", path], timeout).wait(timeout + 30)
            send = WindowDriver.action(pc, "send")
            seconds = max(send["ms"], 1.0) / 1000.0
            cpu_pc = send["cpu_ms"] / 1000.0
        else:
            pc = run(PcDriver.argv(b, PcDriver.send_args(b, "reliable", length, window, block, path)), "pc-driver",
                     timeout)
            seconds = PcDriver.send_seconds(pc)
            cpu_pc = pc.cpu_s
        board.wait(10).check()
    finally:
        board.stop()
    s = board_summary(board)
    if s.get("sha256") != sha:
        raise Fail("the board received other bytes than the file")
    log(f"  board: resend_asked={s.get('resend_asked')} gobacks={s.get('gobacks')} "
        f"rx_datagrams={s.get('rx_datagrams')}")
    return {key: size / seconds / 1e6,
            key + "_cpu_pc": cpu_pc / (size / 1e6),
            key + "_cpu_board": board.cpu_s / (size / 1e6)}


def reliable_from_board(b, key, faults, size=None, payload=850 - HEADER_BYTES, window=None, block=None,
                        through=None, seed=7):
    """board-sim sends `size` random bytes reliably (--connect, its own
    window and block when given); the PC waits until they are all in its
    receive queue. The time is from the link being up until the last byte is in
    the queue, as the PC sees it (pc-driver's expect-queue-bytes, or the
    window_driver's, which looks at the window's queue as often)."""
    size = size or b.sizes.file_bytes
    timeout = b.sizes.transfer_timeout_s
    queue = -(-size // payload) + 16
    if through == "window":
        cwd = WindowDriver.config_dir(b, True, queue=queue)
        pc = WindowDriver.start(b, cwd, ["--wait-connected", "--expect-queue-bytes", str(size)], timeout * 2)
    else:
        pc = Proc(PcDriver.argv(b, PcDriver.receive_args(b, "reliable", queue, size)), "pc-driver", stdin_pipe=True)
    board = None
    extra = []
    if window:
        extra += ["--window", str(window)]
    if block:
        extra += ["--block", str(block)]
    try:
        b.net.wait_bound(b.net.pc, "u", PORT, 15)
        board = Proc(board_sim_argv(b, ["--connect", "--send-random", str(size), "--seed", str(seed), "--length",
                                        str(payload), "--timeout", str(int(timeout))] + extra + list(faults)),
                     "board-sim")
        board.wait(timeout + 10).check()
        if through == "window":
            pc.wait(30)
            wait = WindowDriver.action(pc, "expect-queue-bytes")
            got = {"bytes": int(pc.json()["queue_bytes"]), "seconds": max(wait["ms"], 1.0) / 1000.0}
            cpu_pc = wait["cpu_ms"] / 1000.0
        else:
            got = PcDriver.finish_receive(pc)
            cpu_pc = pc.cpu_s
    finally:
        if board:
            board.stop()
        pc.stop()
    s = board_summary(board)
    if got["bytes"] != size:
        raise Fail(f"the PC queued {got['bytes']} bytes, not the {size} sent")
    return {key: size / got["seconds"] / 1e6,
            key + "_cpu_pc": cpu_pc / (size / 1e6),
            key + "_cpu_board": board.cpu_s / (size / 1e6),
            key + "_resent": int(s["retransmitted"]),
            key + "_gobacks": int(s["resend_served"]) + int(s["gobacks"])}
