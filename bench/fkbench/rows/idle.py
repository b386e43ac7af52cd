"""4. CPU while nothing should happen: the program with its window idle, a
reliable send waiting on a full window that is never acknowledged, a ping
waiting out its time-outs. The three run side by side, each over its own
window of idle_seconds, from the scheduler's counters."""

import os
import tempfile
import threading
import time

from ..config import GUI_PORT, PORT
from ..procs import Fail, Proc
from ..programs import PcDriver, board_sim_argv


def idle_gui(b):
    """The real program, started offscreen, idle after start-up."""
    prog = os.path.join(b.build_ui, "bin", "fpga-komunikace")
    if not os.path.exists(prog):
        raise Fail(f"{prog} not built")
    cwd = tempfile.mkdtemp(dir=b.work, prefix="gui")
    with open(os.path.join(cwd, "config.cfg"), "wb") as f:
        # plain mode, this run's board, a port of its own, defaults otherwise
        f.write(f"0\r\n{b.net.target(b.net.board_ip)}\r\n{GUI_PORT}\r\n0\r\n850\r\n10\r\n5\r\n10000\r\n0\r\n".encode())
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    p = Proc(b.net.in_pc([prog]), "fpga-komunikace", env=env, cwd=cwd)
    try:
        b.net.wait_bound(b.net.pc, "u", GUI_PORT, 15)
        time.sleep(2.0)  # let start-up work (fonts, first paint) settle before measuring
        before = p.cpu_now_s()
        time.sleep(b.sizes.idle_seconds)
        cpu = p.cpu_now_s() - before
    finally:
        p.stop()
    return {"idle_gui": cpu * 10.0 / b.sizes.idle_seconds}


def idle_ping(b):
    """ping_driver sending one request per 5 s time-out (the board ignores echo
    requests), measured in the middle of three time-outs: a request answered
    would end the run within a few seconds, so one still running after the
    window was waiting all along."""
    p = Proc(b.net.in_pc([os.path.join(b.build, "tests", "ping_driver"), b.net.target(b.net.board_ip), "3"]),
             "ping_driver")
    try:
        time.sleep(2.5)
        before = p.cpu_now_s()
        time.sleep(b.sizes.idle_seconds)
        cpu = p.cpu_now_s() - before
        if not p.alive():
            raise Fail("the ping ended before its time-outs")
        p.wait(20).check()
    finally:
        p.stop()
    return {"idle_ping": cpu * 10.0 / b.sizes.idle_seconds}


def idle_window(b):
    """A reliable send whose window fills and is never acknowledged: the board
    answers CONNECT but drops every DATA before it sees it."""
    board = Proc(board_sim_argv(b, ["--in-drop", "100", "--fault-data-only", "--timeout", "60"]), "board-sim")
    pc = None
    try:
        b.net.wait_bound(b.net.board, "u", PORT)
        pc = Proc(PcDriver.argv(b, PcDriver.send_args(b, "reliable", 850, 10, 5, b.file)), "pc-driver")
        pc.wait_until(lambda: PcDriver.action_ms(pc, "connect") is not None, "the connection", 10)
        # The window fills within milliseconds of the send's start; then nothing comes back.
        time.sleep(1.0)
        before = pc.cpu_now_s()
        time.sleep(b.sizes.idle_seconds)
        cpu = pc.cpu_now_s() - before
        if not pc.alive():
            raise Fail("the sender ended instead of waiting on its full window")
    finally:
        if pc:
            pc.stop()
        board.stop()
    return {"idle_window": cpu * 10.0 / b.sizes.idle_seconds}


def measure(b):
    for rep in range(b.reps.slow):
        b.budget.need(b.sizes.idle_seconds + 15, "idle CPU")
        threads = []
        for key, fn in (("idle_gui", idle_gui), ("idle_ping", idle_ping), ("idle_window", idle_window)):
            t = threading.Thread(target=b.r.attempt, args=([key], lambda fn=fn: fn(b), rep), daemon=True)
            t.start()
            threads.append(t)
        for t in threads:
            t.join()


def rows(t, b):
    for key, text in (("idle_gui", "4a. CPU, program idle (window offscreen)"),
                      ("idle_window", "4b. CPU, reliable send waiting on a full window"),
                      ("idle_ping", "4c. CPU, ping waiting out its 5 s time-outs")):
        t.limit_row(text, key, lambda key=key: t.figure(key, 4, " s") + " per 10 s", "≤", 0.05, "< 0.05 s")
