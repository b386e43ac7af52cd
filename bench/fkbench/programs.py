"""How a run drives the PC's side (tools/pc-driver: the program's core threads
without a window; bench/window_driver: the real window) and the board
(tools/board-sim), and how it reads their JSON summaries."""

import os
import tempfile

from .config import PORT
from .procs import Fail, Proc


# ---------------------------------------------------------------- board-sim

def board_sim_argv(b, extra, program=None, json_summary=True):
    """board-sim (or another build of it) in the board's namespace, talking only to the PC's address."""
    argv = [program or b.bin("board-sim"), "--pc", b.net.target(b.net.pc_ip), "--bind", b.net.board_ip,
            "--port", str(PORT)]
    return b.net.in_board(argv + (["--json"] if json_summary else []) + list(extra))


def board_summary(proc):
    return proc.json()


def board_summary_words(proc, program):
    """The summary line of a board-sim from before its --json option
    ("board-sim: result=ok rx_datagrams=N ... sha256=HEX"), read as the
    key=value words it is made of."""
    for line in reversed(proc.output().splitlines()):
        words = line.split()
        if words and words[0] == program + ":":
            return dict(w.split("=", 1) for w in words[1:] if "=" in w)
    raise Fail(f"{program} printed no summary line")


# ---------------------------------------------------------------- pc-driver

class PcDriver:
    """tools/pc-driver: the actions of its command line (see its --help), the
    summary as JSON (--json)."""

    @staticmethod
    def argv(b, extra, net=None):
        net = net or b.net
        return net.in_pc([b.bin("pc-driver"), "--json"] + list(extra))

    @staticmethod
    def settings(b, mode, length=850, window=10, block=5, queue=10000, timeout_s=60, net=None):
        net = net or b.net
        return ["--target", net.target(net.board_ip), "--port", str(PORT), "--mode", mode,
                "--packet-length", str(length), "--buffer-size", str(window), "--block-size", str(block),
                "--queue-size", str(queue), "--timeout", str(int(timeout_s))]

    @staticmethod
    def send_args(b, mode, length, window, block, path, net=None):
        connect = ["--connect"] if mode == "reliable" else []
        return PcDriver.settings(b, mode, length, window, block, net=net) + connect + ["--send", path]

    @staticmethod
    def receive_args(b, mode, queue, expect_bytes=None, net=None):
        if mode == "reliable":
            # Then it stays, answering, until the run closes its standard input once the board
            # has ended: a board whose last ACK was lost would otherwise probe a PC that has gone.
            actions = ["--wait-connected", "--expect-queue-bytes", str(expect_bytes), "--hold"]
        else:
            actions = ["--hold"]  # until the run closes its standard input
        return PcDriver.settings(b, mode, queue=queue, timeout_s=120, net=net) + actions

    @staticmethod
    def action_ms(proc, action):
        """The time of a successful action, from the line pc-driver prints as
        each action ends ("pc-driver: send ok 123ms"; its JSON summary has no
        per-action times), or None while it has not ended so."""
        for line in proc.output().splitlines():
            words = line.split()
            if len(words) == 4 and words[:3] == ["pc-driver:", action, "ok"] and words[3].endswith("ms"):
                return int(words[3][:-2])
        return None

    @staticmethod
    def action_seconds(proc, action):
        ms = PcDriver.action_ms(proc, action)
        if ms is None:
            raise Fail(f"pc-driver reported no successful {action}")
        return max(ms, 1) / 1000.0

    @staticmethod
    def send_seconds(proc):
        return PcDriver.action_seconds(proc, "send")

    @staticmethod
    def finish_receive(proc):
        """Ends a receive run: one that holds (plain, and reliable from
        receive_args, which stays until the board has ended) ends when its
        standard input is closed; a reliable one without --hold ends by
        itself once the bytes are queued."""
        proc.close_stdin()
        proc.wait(30)
        s = proc.json()
        got = {"datagrams": int(s["queue_datagrams"]), "bytes": int(s["queue_bytes"])}
        if "--expect-queue-bytes" in proc.argv:
            proc.check()
            got["seconds"] = PcDriver.action_seconds(proc, "expect-queue-bytes")
        return got


# ---------------------------------------------------------------- the window

class WindowDriver:
    """bench/window_driver: the real MainWindow, offscreen, in the PC's
    namespace, started in a folder whose config.cfg holds the row's settings."""

    @staticmethod
    def config_dir(b, secure, length=850, window=10, block=5, queue=10000, port=PORT):
        """A fresh folder with config.cfg: the mode, this run's board, the
        port, no pause, the packet length, window, block size, queue capacity."""
        cwd = tempfile.mkdtemp(dir=b.work, prefix="window")
        lines = [1 if secure else 0, b.net.target(b.net.board_ip), port, 0, length, window, block, queue, 0]
        with open(os.path.join(cwd, "config.cfg"), "wb") as f:
            f.write("".join(f"{line}\r\n" for line in lines).encode())
        return cwd

    @staticmethod
    def start(b, cwd, actions, timeout_s):
        program = b.ui_bench_bin("window_driver")
        if not os.path.exists(program):
            raise Fail(f"{program} not built")
        runtime = os.path.join(cwd, "runtime")  # Qt wants a private runtime folder
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime)
        return Proc(b.net.in_pc([program] + list(actions) + ["--timeout", str(int(timeout_s))]), "window_driver",
                    env=env, cwd=cwd)

    @staticmethod
    def action(proc, name):
        """The first action `name` of its summary: {"ok", "ms", "cpu_ms"}; Fail when it did not succeed."""
        summary = proc.json()
        for a in summary.get("actions", []):
            if a.get("action") == name:
                if not a.get("ok"):
                    raise Fail(f"window_driver: {name} failed ({summary.get('reason', '?')}); "
                               f"messages: {summary.get('messages')}")
                return a
        raise Fail(f"window_driver did not get to {name} ({summary.get('reason', '?')})")
