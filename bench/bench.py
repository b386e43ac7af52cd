#!/usr/bin/env python3
"""The benchmarks of the program against the tools a user would otherwise use,
measured side by side in one run on one veth pair between two network
namespaces that this script creates (10.203.x.1 and 10.203.x.2 only).

Started by bench/run (which installs the tools and builds Release); run as root.
Prints one table and, unless --no-docs, writes it into docs/performance.md.
Every row that cannot be measured shows "n/a" with its reason; the others go on.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
FILE_BYTES = 50 * MIB
PORT = 32222
GUI_PORT = 32223  # the idle window must not take the port the other idle rows use
TFTP_PORT = 69
IPERF_PORT = 5201
HEADER_BYTES = 4  # reliable header; a tftp DATA header has the same size
RECV_DATAGRAMS = 1_000_000
RECV_LENGTH = 850
MAX_TRIAL_S = 55  # the slowest plain-receive trial: 1,000,000 datagrams at ~18,000/s
QUEUE_PAKETS = 1_000_000
SAVE_PAKETS = 1_000_000
SAVE_LENGTH = 1000
IDLE_SECONDS = 10.0
SWEEP_BYTES = 10 * MIB  # each point of the loss and window sweeps
SWEEP_LOSSES = (0, 0.1, 1, 5)  # percent of DATA dropped
SWEEP_WINDOWS = (1, 4, 16, 64, 256)
IPERF_BUFFER = "4M"  # iperf3 -w: the receive buffer our endpoint asks for
TIME_BUDGET_S = 570.0  # bench/run passes what is left of 9.5 minutes after its build

DOC_BEGIN = "<!-- bench/run: table begin -->"
DOC_END = "<!-- bench/run: table end -->"


class Fail(Exception):
    """A figure that could not be measured; the text is the reason shown as n/a."""


# ---------------------------------------------------------------- processes

_children = []
_children_lock = threading.Lock()
_cgroups = []  # removed at the end, also after an interrupt


class Proc:
    """A child in its own process group, reaped with wait4 so that its CPU time
    is its own (and that of the children it waited for), not the script's."""

    def __init__(self, argv, name, env=None, cwd=None, stdin_pipe=False):
        self.name = name
        self.argv = argv
        self._out = tempfile.TemporaryFile(mode="w+b")
        self._err = tempfile.TemporaryFile(mode="w+b")
        self.start = time.monotonic()
        self.p = subprocess.Popen(argv, stdout=self._out, stderr=self._err, stdin=subprocess.PIPE if stdin_pipe else subprocess.DEVNULL,
                                  start_new_session=True, env=env, cwd=cwd)
        self.end = None
        self.status = None
        self.cpu_s = None
        self.maxrss_kib = None
        with _children_lock:
            _children.append(self)
        self._reaper = threading.Thread(target=self._reap, daemon=True)
        self._reaper.start()

    def _reap(self):
        _, status, usage = os.wait4(self.p.pid, 0)
        self.end = time.monotonic()
        self.status = os.waitstatus_to_exitcode(status)
        self.cpu_s = usage.ru_utime + usage.ru_stime
        self.maxrss_kib = usage.ru_maxrss
        self.p.returncode = self.status  # reaped here; Popen must not wait for it again

    def alive(self):
        return self._reaper.is_alive()

    def close_stdin(self):
        if self.p.stdin:
            self.p.stdin.close()

    def wait_output(self, text, timeout_s):
        """Waits until `text` appears on its standard output (a started step)."""
        deadline = time.monotonic() + timeout_s
        while text not in self.output():
            if time.monotonic() > deadline or not self.alive():
                raise Fail(f"{self.name} did not print '{text}' within {timeout_s:.0f} s")
            time.sleep(0.02)

    def signal(self, sig):
        if self.alive():
            try:
                os.killpg(self.p.pid, sig)
            except ProcessLookupError:
                pass

    def wait(self, timeout_s):
        """Waits for the end; kills the group and raises Fail after timeout_s."""
        self._reaper.join(timeout_s)
        if self._reaper.is_alive():
            self.signal(signal.SIGKILL)
            self._reaper.join(5)
            raise Fail(f"{self.name} did not finish within {timeout_s:.0f} s")
        return self

    def stop(self, timeout_s=10.0):
        """SIGTERM, then waits (SIGKILL after timeout_s)."""
        self.signal(signal.SIGTERM)
        return self.wait(timeout_s)

    def seconds(self):
        return self.end - self.start

    def output(self):
        self._out.seek(0)
        return self._out.read().decode("utf-8", "replace")

    def errors(self):
        self._err.seek(0)
        return self._err.read().decode("utf-8", "replace").strip()

    def check(self, ok_codes=(0,)):
        if self.status not in ok_codes:
            text = self.errors().splitlines()[-1:] or self.output().strip().splitlines()[-1:] or [""]
            raise Fail(f"{self.name} exited with {self.status}: {text[0][:120]}")
        return self

    def cpu_now_s(self):
        """CPU time of all threads so far, from the scheduler's nanosecond counters."""
        total = 0
        try:
            for task in os.listdir(f"/proc/{self.p.pid}/task"):
                with open(f"/proc/{self.p.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            raise Fail(f"{self.name} ended before the measurement was over")
        return total / 1e9


class CpuGroup:
    """CPU time of a process and every child it forks, also of children it never
    waits for (in.tftpd serves each request in such a child): a cgroup of our own."""

    ROOTS = (("/sys/fs/cgroup/cpuacct", "cpuacct.usage", 1e-9),  # cgroup v1
             ("/sys/fs/cgroup/unified", "cpu.stat", 1e-6),         # v2 beside v1
             ("/sys/fs/cgroup", "cpu.stat", 1e-6))                 # v2 only

    def __init__(self, name):
        self.path = None
        for root, counter, unit in self.ROOTS:
            if os.path.exists(os.path.join(root, counter)):
                path = os.path.join(root, name)
                try:
                    os.mkdir(path)
                except OSError:
                    continue
                self.path, self.counter, self.unit = path, counter, unit
                _cgroups.append(self)
                return
        raise Fail("no cgroup to count a forking server's CPU in")

    def add(self, pid):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def seconds(self):
        with open(os.path.join(self.path, self.counter)) as f:
            text = f.read()
        if self.counter == "cpu.stat":
            text = re.search(r"usage_usec (\d+)", text).group(1)
        return int(text.split()[0]) * self.unit

    def remove(self):
        """After every process in it has ended."""
        for _ in range(50):
            try:
                os.rmdir(self.path)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.02)
        else:
            return
        if self in _cgroups:
            _cgroups.remove(self)


def kill_all_children():
    with _children_lock:
        children = list(_children)
    for child in children:
        child.signal(signal.SIGKILL)


def run(argv, name, timeout_s, ok_codes=(0,), env=None, cwd=None):
    return Proc(argv, name, env=env, cwd=cwd).wait(timeout_s).check(ok_codes)


def sh(argv):
    """A set-up command; raises Fail with its message when it fails."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise Fail(f"{' '.join(argv)}: {r.stdout.strip()[:160]}")
    return r.stdout


# ---------------------------------------------------------------- network

class Net:
    """namespace <id>pc  veth 10.203.x.1/30  <->  10.203.x.2/30 namespace <id>bd"""

    def __init__(self):
        pid = os.getpid()
        self.pc = f"fkbench{pid}pc"
        self.board = f"fkbench{pid}bd"
        net = f"10.203.{pid % 250 + 1}."
        self.pc_ip = net + "1"
        self.board_ip = net + "2"
        self.created = False

    def up(self):
        self.created = True
        for step in (
            ["ip", "netns", "add", self.pc],
            ["ip", "netns", "add", self.board],
            ["ip", "-n", self.pc, "link", "set", "lo", "up"],
            ["ip", "-n", self.board, "link", "set", "lo", "up"],
            ["ip", "-n", self.pc, "link", "add", "fkpc", "type", "veth", "peer", "name", "fkboard", "netns",
             self.board],
            ["ip", "-n", self.pc, "addr", "add", self.pc_ip + "/30", "dev", "fkpc"],
            ["ip", "-n", self.board, "addr", "add", self.board_ip + "/30", "dev", "fkboard"],
            ["ip", "-n", self.pc, "link", "set", "fkpc", "up"],
            ["ip", "-n", self.board, "link", "set", "fkboard", "up"],
            # The board ignores echo requests, so a ping from the PC waits out its time-out.
            ["ip", "netns", "exec", self.board, "sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"],
        ):
            sh(step)

    def down(self):
        if not self.created:
            return
        for ns in (self.pc, self.board):
            # Whatever still runs in them was started by this script (also a child
            # that an interrupt caught between its start and its registration).
            pids = subprocess.run(["ip", "netns", "pids", ns], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.created = False

    def in_pc(self, argv):
        return ["ip", "netns", "exec", self.pc] + argv

    def in_board(self, argv):
        return ["ip", "netns", "exec", self.board] + argv

    def target(self, ip):
        """Every address handed to a sender passes here: only this run's pair."""
        if ip not in (self.pc_ip, self.board_ip):
            raise RuntimeError(f"refusing to send to {ip}")
        return ip

    def wait_bound(self, ns, proto, port, timeout_s=5.0):
        """Waits until a socket in `ns` is bound to `port` (proto "u" or "t")."""
        deadline = time.monotonic() + timeout_s
        flag = "-lun" if proto == "u" else "-ltn"
        while time.monotonic() < deadline:
            out = subprocess.run(["ip", "netns", "exec", ns, "ss", "-H", flag, f"sport = :{port}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
            if out.strip():
                return
            time.sleep(0.01)
        raise Fail(f"nothing bound {'UDP' if proto == 'u' else 'TCP'} port {port} in {ns} within {timeout_s:.0f} s")


# ---------------------------------------------------------------- helpers

def median(values):
    return statistics.median(values)


def parse_fields(line):
    """key=value words of a summary line."""
    return dict(m.groups() for m in re.finditer(r"(\w+)=(\S+)", line))


def last_line_with(text, prefix):
    lines = [l for l in text.splitlines() if l.startswith(prefix)]
    if not lines:
        raise Fail(f"no line starting with '{prefix}' in the output")
    return lines[-1]


def board_summary(proc):
    return parse_fields(last_line_with(proc.output(), "board-sim:"))


class Budget:
    def __init__(self, seconds):
        self.deadline = time.monotonic() + seconds

    def left(self):
        return self.deadline - time.monotonic()

    def need(self, seconds, what):
        if self.left() < seconds:
            raise Fail(f"time budget: {what} needs ~{seconds:.0f} s, {max(self.left(), 0):.0f} s left")


class Results:
    """Repetitions per figure; a figure with no successful repetition keeps its last reason."""

    def __init__(self):
        self.values = {}
        self.reasons = {}

    def add(self, key, value):
        self.values.setdefault(key, []).append(value)

    def fail(self, key, reason):
        self.reasons[key] = str(reason)

    def get(self, key):
        if self.values.get(key):
            return median(self.values[key])
        raise Fail(self.reasons.get(key, "not measured"))

    def ratio(self, key, ref_key):
        """Median of the per-repetition ratios when every repetition of both
        succeeded (a pair taken seconds apart shares the machine's mood), else
        the ratio of the medians."""
        ours, ref = self.values.get(key, []), self.values.get(ref_key, [])
        if ours and len(ours) == len(ref) and key not in self.reasons and ref_key not in self.reasons:
            return median([a / b for a, b in zip(ours, ref)])
        return self.get(key) / self.get(ref_key)

    def attempt(self, keys, fn):
        """Runs one repetition that yields {key: value}; a Fail marks all of `keys`."""
        try:
            values = fn()
            for key, value in values.items():
                self.add(key, value)
            log("  " + " ".join(f"{k}={v:.4g}" if isinstance(v, float) else f"{k}={v}" for k, v in values.items()))
        except Fail as e:
            for key in keys:
                self.fail(key, e)
            log(f"  n/a: {e}")


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- the bench

class Bench:
    def __init__(self, args):
        self.args = args
        self.root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
        self.build = os.path.abspath(args.build)
        self.build_ui = os.path.abspath(args.build_ui)
        self.bin = lambda name: os.path.join(self.build, "bin", name)
        self.bench_bin = lambda name: os.path.join(self.build, "bench", name)
        self.net = Net()
        self.r = Results()
        self.budget = Budget(args.budget_s)
        self.work = os.path.join(self.build, "bench-data")
        self.reps = args.reps

    # ------------------------------------------------------------ programs

    def pc_driver(self, extra):
        return self.net.in_pc([self.bin("pc-driver")] + extra)

    def board_sim(self, extra):
        return self.net.in_board([self.bin("board-sim"), "--pc", self.net.target(self.net.pc_ip),
                                  "--bind", self.net.board_ip, "--port", str(PORT)] + extra)

    # ------------------------------------------------------------ 5. memory

    def memory(self):
        for rep in range(self.reps):
            for payload in (100, 1400):
                key = f"mem{payload}"

                def one(payload=payload, key=key):
                    p = run([self.bench_bin("queue_memory"), str(QUEUE_PAKETS), str(payload)], "queue_memory", 60)
                    f = parse_fields(p.output())
                    if int(f["datagrams"]) != QUEUE_PAKETS:
                        raise Fail(f"queue holds {f['datagrams']} datagrams, not {QUEUE_PAKETS}")
                    return {key: float(f["overhead_bytes"])}

                self.r.attempt([key], one)

    # ------------------------------------------------------------ 6. saving

    def saving(self):
        saved = os.path.join(self.work, "saved.bin")
        copy = os.path.join(self.work, "copy.bin")
        total = SAVE_PAKETS * SAVE_LENGTH
        for rep in range(self.reps):
            def one():
                self.budget.need(30, "saving")
                for path in (saved, copy):
                    if os.path.exists(path):
                        os.unlink(path)
                # Each timed write starts with nothing dirty in the page cache, so
                # neither pays for the other's write-back.
                os.sync()
                p = run([self.bench_bin("save_speed"), str(SAVE_PAKETS), str(SAVE_LENGTH), saved], "save_speed", 120)
                ours = float(parse_fields(p.output())["mb_per_s"])
                os.sync()
                with open(copy, "wb") as out:
                    start = time.monotonic()
                    c = subprocess.run(["cat", saved], stdout=out)
                    seconds = time.monotonic() - start
                if c.returncode != 0 or os.path.getsize(copy) != total:
                    raise Fail("cat did not copy the whole file")
                for path in (saved, copy):
                    os.unlink(path)
                return {"save": ours, "cat": total / seconds / 1e6}

            self.r.attempt(["save", "cat"], one)

    # ------------------------------------------------------------ 4. idle CPU

    def idle_gui(self):
        """The real program, started offscreen, idle after start-up."""
        prog = os.path.join(self.build_ui, "bin", "fpga-komunikace")
        if not os.path.exists(prog):
            raise Fail(f"{prog} not built")
        cwd = tempfile.mkdtemp(dir=self.work, prefix="gui")
        with open(os.path.join(cwd, "config.cfg"), "wb") as f:
            # plain mode, this run's board, a port of its own, defaults otherwise
            f.write(f"0\r\n{self.net.target(self.net.board_ip)}\r\n{GUI_PORT}\r\n0\r\n850\r\n10\r\n5\r\n10000\r\n0\r\n"
                    .encode())
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        p = Proc(self.net.in_pc([prog]), "fpga-komunikace", env=env, cwd=cwd)
        try:
            self.net.wait_bound(self.net.pc, "u", GUI_PORT, 15)
            time.sleep(2.0)  # let start-up work (fonts, first paint) settle before measuring
            before = p.cpu_now_s()
            time.sleep(IDLE_SECONDS)
            cpu = p.cpu_now_s() - before
        finally:
            p.stop()
        return {"idle_gui": cpu * 10.0 / IDLE_SECONDS}

    def idle_ping(self):
        """ping_driver sending one request per 5 s time-out (the board ignores echo
        requests), measured over 10 s in the middle of three time-outs."""
        p = Proc(self.net.in_pc([os.path.join(self.build, "tests", "ping_driver"), self.net.target(self.net.board_ip),
                                 "3"]), "ping_driver")
        try:
            time.sleep(2.5)
            before = p.cpu_now_s()
            time.sleep(IDLE_SECONDS)
            cpu = p.cpu_now_s() - before
            p.wait(10).check()
        finally:
            p.stop()
        if p.output().count("Vypršel časový limit.") != 3:
            raise Fail("the requests did not all time out")
        return {"idle_ping": cpu * 10.0 / IDLE_SECONDS}

    def idle_window(self):
        """A reliable send whose window fills and is never acknowledged: the board
        answers CONNECT but drops every DATA before it sees it."""
        board = Proc(self.board_sim(["--in-drop", "100", "--fault-data-only", "--timeout", "60"]), "board-sim")
        pc = None
        try:
            self.net.wait_bound(self.net.board, "u", PORT)
            pc = Proc(self.pc_driver(PcDriver.send_args(self, "reliable", 850, 10, 5, self.file)), "pc-driver")
            PcDriver.wait_window_full(self, pc)
            before = pc.cpu_now_s()
            time.sleep(IDLE_SECONDS)
            cpu = pc.cpu_now_s() - before
            if not pc.alive():
                raise Fail("the sender ended instead of waiting on its full window")
        finally:
            if pc:
                pc.stop()
            board.stop()
        return {"idle_window": cpu * 10.0 / IDLE_SECONDS}

    def idle(self):
        for rep in range(self.reps):
            self.budget.need(IDLE_SECONDS + 10, "idle CPU")
            threads = []
            for keys, fn in ((["idle_gui"], self.idle_gui), (["idle_ping"], self.idle_ping),
                             (["idle_window"], self.idle_window)):
                t = threading.Thread(target=self.r.attempt, args=(keys, fn), daemon=True)
                t.start()
                threads.append(t)
            for t in threads:
                t.join()

    # ------------------------------------------------------------ 1. PC to board

    def reliable_to_board(self, key, length, window, block, path=None, sha=None, size=FILE_BYTES, board_extra=()):
        path, sha = path or self.file, sha or self.file_sha256
        board = Proc(self.board_sim(["--expect-bytes", str(size), "--linger-ms", "100", "--timeout", "60"] +
                                    list(board_extra)), "board-sim")
        try:
            self.net.wait_bound(self.net.board, "u", PORT)
            pc = run(self.pc_driver(PcDriver.send_args(self, "reliable", length, window, block, path)),
                     "pc-driver", 60)
            board.wait(10).check()
        finally:
            board.stop()
        s = board_summary(board)
        if s.get("sha256") != sha:
            raise Fail("the board received other bytes than the file")
        log(f"  board: resend_asked={s.get('resend_asked')} gobacks={s.get('gobacks')} "
            f"rx_datagrams={s.get('rx_datagrams')}")
        seconds = PcDriver.send_seconds(pc)
        return {key: size / seconds / 1e6,
                key + "_cpu_pc": pc.cpu_s / (size / 1e6),
                key + "_cpu_board": board.cpu_s / (size / 1e6)}

    def ceiling(self):
        """udp_blast into a bound, never-read socket in the board namespace (a
        stopped board-sim): 850-byte datagrams by sendmmsg, nothing else."""
        board = Proc(self.board_sim(["--mode", "plain", "--timeout", "60"]), "board-sim")
        count = -(-FILE_BYTES // 850)
        try:
            self.net.wait_bound(self.net.board, "u", PORT)
            board.signal(signal.SIGSTOP)
            blast = run(self.net.in_pc([self.bench_bin("udp_blast"), self.net.target(self.net.board_ip),
                                        self.net.pc_ip, str(PORT), str(count), "850"]), "udp_blast", 60)
        finally:
            board.signal(signal.SIGCONT)
            board.stop()
        f = parse_fields(blast.output())
        return {"ceiling": float(f["mbps"]), "ceiling_cpu_pc": blast.cpu_s / (FILE_BYTES / 1e6),
                "ceiling_cpu_board": 0.0}

    def plain_to_board(self, key, board_reads, offload=True):
        """Plain send into board-sim; with board_reads False the board's socket is
        bound but never read (board-sim stopped), which leaves the sender's own
        limit: a reading board costs the sender a wake-up per datagram on a veth."""
        board = Proc(self.board_sim(["--mode", "plain", "--timeout", "60"]), "board-sim")
        try:
            self.net.wait_bound(self.net.board, "u", PORT)
            if not board_reads:
                board.signal(signal.SIGSTOP)
            args = PcDriver.send_args(self, "plain", 850, 10, 5, self.file)
            pc = run(self.pc_driver(args + ([] if offload else ["--no-segment-offload"])), "pc-driver", 60)
            time.sleep(0.2)  # datagrams still in flight or in the board's socket
        finally:
            board.signal(signal.SIGCONT)
            board.stop()
        board.check()
        s = board_summary(board)
        sent = -(-FILE_BYTES // 850)
        seconds = PcDriver.send_seconds(pc)
        return {key: FILE_BYTES / seconds / 1e6,
                key + "_cpu_pc": pc.cpu_s / (FILE_BYTES / 1e6),
                key + "_cpu_board": board.cpu_s / (FILE_BYTES / 1e6),
                key + "_board_got": int(s["rx_datagrams"]) / sent * 100.0}

    def iperf_to_board(self):
        server = Proc(self.net.in_board(["iperf3", "-s", "-1", "-J", "-B", self.net.board_ip, "-p", str(IPERF_PORT)]),
                      "iperf3 server")
        try:
            self.net.wait_bound(self.net.board, "t", IPERF_PORT)
            client = run(self.net.in_pc(["iperf3", "-c", self.net.target(self.net.board_ip), "-p", str(IPERF_PORT),
                                         "-u", "-b", "0", "-l", "850", "-n", "50M", "-J"]), "iperf3 client", 60)
            server.wait(10)
        finally:
            server.stop()
        end = json.loads(client.output())["end"]
        sent, got = end["sum_sent"], end["sum_received"]
        return {"iperf": sent["bits_per_second"] / 8e6,
                "iperf_recv": got["bits_per_second"] / 8e6,
                "iperf_loss": got["lost_percent"],
                "iperf_cpu_pc": client.cpu_s / (FILE_BYTES / 1e6),
                "iperf_cpu_board": server.cpu_s / (FILE_BYTES / 1e6)}

    def tftp_to_pc(self, key, client_argv, check):
        """A reference tftp fetch: in.tftpd in the board namespace, client in the PC's."""
        group = CpuGroup(f"fkbench{os.getpid()}tftpd")
        try:
            server = Proc(self.net.in_board(["in.tftpd", "-L", "-s", self.file_dir, "-a",
                                             f"{self.net.board_ip}:{TFTP_PORT}"]), "in.tftpd")
            try:
                group.add(server.p.pid)
                self.net.wait_bound(self.net.board, "u", TFTP_PORT)
                client = run(self.net.in_pc(client_argv), key, 60)
            finally:
                server.stop()
            server_cpu = group.seconds()
        finally:
            group.remove()
        check(client)
        return {key: FILE_BYTES / client.seconds() / 1e6,
                key + "_cpu_pc": client.cpu_s / (FILE_BYTES / 1e6),
                key + "_cpu_board": server_cpu / (FILE_BYTES / 1e6)}

    def tftp_hpa(self):
        def check(client):
            m = re.search(r"Received (\d+) bytes", client.output() + client.errors())
            if not m or int(m.group(1)) != FILE_BYTES:
                raise Fail("tftp did not receive the whole file")
        return self.tftp_to_pc("tftp", ["tftp", "-v", "-m", "binary", self.net.target(self.net.board_ip),
                                        "-c", "get", self.file_name, "/dev/null"], check)

    def curl_tftp(self, blksize):
        def check(client):
            if client.output().strip() != str(FILE_BYTES):
                raise Fail(f"curl fetched {client.output().strip()} bytes")
        return self.tftp_to_pc(f"curl{blksize}",
                               ["curl", "-sS", "--tftp-blksize", str(blksize), "-w", "%{size_download}", "-o",
                                "/dev/null", f"tftp://{self.net.target(self.net.board_ip)}/{self.file_name}"], check)

    def to_board(self):
        variants = [
            (["rel_default", "rel_default_cpu_pc", "rel_default_cpu_board"],
             lambda: self.reliable_to_board("rel_default", 850, 10, 5)),
            (["rel_tuned", "rel_tuned_cpu_pc", "rel_tuned_cpu_board"],
             lambda: self.reliable_to_board("rel_tuned", 1400, 64, 16)),
            (["plain", "plain_cpu_pc", "plain_cpu_board", "plain_board_got"],
             lambda: self.plain_to_board("plain", True)),
            (["plain_nr", "plain_nr_cpu_pc", "plain_nr_cpu_board", "plain_nr_board_got"],
             lambda: self.plain_to_board("plain_nr", False)),
            (["plain_nogso", "plain_nogso_cpu_pc", "plain_nogso_cpu_board", "plain_nogso_board_got"],
             lambda: self.plain_to_board("plain_nogso", True, offload=False)),
            (["iperf", "iperf_recv", "iperf_loss", "iperf_cpu_pc", "iperf_cpu_board"], self.iperf_to_board),
            (["curl846", "curl846_cpu_pc", "curl846_cpu_board"], lambda: self.curl_tftp(850 - HEADER_BYTES)),
            (["curl1396", "curl1396_cpu_pc", "curl1396_cpu_board"], lambda: self.curl_tftp(1400 - HEADER_BYTES)),
            (["tftp", "tftp_cpu_pc", "tftp_cpu_board"], self.tftp_hpa),
            (["ceiling", "ceiling_cpu_pc", "ceiling_cpu_board"], self.ceiling),
        ]
        # Round-robin, so a drift of the machine touches every variant alike.
        for rep in range(self.reps):
            for keys, fn in variants:
                def guarded(fn=fn, keys=keys):
                    self.budget.need(15, keys[0])
                    return fn()
                self.r.attempt(keys, guarded)

    # ------------------------------------------------------------ 2. board to PC

    def from_board(self, key, faults, size=FILE_BYTES, window=None):
        queue = -(-size // (850 - HEADER_BYTES)) + 16
        pc = Proc(self.pc_driver(PcDriver.receive_args(self, "reliable", queue, size)), "pc-driver")
        board = None
        extra = ["--window", str(window), "--block", str(max(1, min(8, window)))] if window else []
        try:
            self.net.wait_bound(self.net.pc, "u", PORT)
            board = Proc(self.board_sim(["--connect", "--send-random", str(size), "--seed", "7", "--length",
                                         str(850 - HEADER_BYTES), "--timeout", "60"] + extra + faults), "board-sim")
            board.wait(70).check()
            got = PcDriver.finish_receive(self, pc)
        finally:
            if board:
                board.stop()
            pc.stop()
        s = board_summary(board)
        if got["bytes"] != size:
            raise Fail(f"the PC queued {got['bytes']} bytes, not the {size} sent")
        # From the moment the link is up until the last byte is in the queue, as the PC sees it.
        return {key: size / got["seconds"] / 1e6,
                key + "_cpu_pc": pc.cpu_s / (size / 1e6),
                key + "_cpu_board": board.cpu_s / (size / 1e6),
                key + "_resent": int(s["retransmitted"]),
                key + "_gobacks": int(s["resend_served"]) + int(s["gobacks"])}

    def to_pc(self):
        for rep in range(self.reps):
            for key, faults in (("recv", []), ("recv_drop", ["--drop", "1", "--fault-data-only", "--seed", str(rep + 1)])):
                def guarded(key=key, faults=faults):
                    self.budget.need(20, key)
                    return self.from_board(key, faults)
                self.r.attempt([key, key + "_cpu_pc", key + "_cpu_board", key + "_resent", key + "_gobacks"],
                               guarded)

    # ------------------------------------------------------------ 7. sweeps

    def sweeps(self):
        """Reliable throughput of a 10 MiB file against the share of DATA lost
        (window 64) and against the window (no loss), in both directions; one
        repetition per point. PC→board: 850-byte packets, an ACK every 16th (or
        every packet of a smaller window), DATA dropped at the board's input;
        board→PC: board-sim's 846-byte payloads, an ACK every 8th, DATA dropped
        at its output."""
        points = []
        for loss in SWEEP_LOSSES:
            points.append((f"sweep_loss_to_board_{loss}", 64, loss, "to_board"))
            points.append((f"sweep_loss_to_pc_{loss}", 64, loss, "to_pc"))
        for window in SWEEP_WINDOWS:
            points.append((f"sweep_window_to_board_{window}", window, 0, "to_board"))
            points.append((f"sweep_window_to_pc_{window}", window, 0, "to_pc"))
        for key, window, loss, direction in points:
            def one(key=key, window=window, loss=loss, direction=direction):
                self.budget.need(15, key)
                faults = ["--fault-data-only", "--seed", "3"] if loss else []
                if direction == "to_board":
                    if loss:
                        faults += ["--in-drop", str(loss)]
                    return self.reliable_to_board(key, 850, window, max(1, min(16, window)), self.sweep_file,
                                                  self.sweep_sha256, SWEEP_BYTES, faults)
                if loss:
                    faults += ["--drop", str(loss)]
                return self.from_board(key, faults, SWEEP_BYTES, window)
            self.r.attempt([key], one)

    # ------------------------------------------------------------ 3. plain receive

    @staticmethod
    def trial_timeout(rate):
        return 1.5 * RECV_DATAGRAMS / (rate if 0 < rate < 2e5 else 2e5) + 30

    def ours_at(self, rate, single=False):
        """Our receiver (plain mode, into the queue) against udp_pace at `rate`
        datagrams/s: (rate achieved, datagrams lost, CPU s/MB receiver, sender).
        `single`: the receiver's old path, one datagram per call and lock hold."""
        extra = ["--single-receive"] if single else []
        pc = Proc(self.pc_driver(extra + PcDriver.receive_args(self, "plain", RECV_DATAGRAMS + 16)), "pc-driver",
                  stdin_pipe=True)
        try:
            self.net.wait_bound(self.net.pc, "u", PORT)
            sender = run(self.net.in_board([self.bench_bin("udp_pace"), self.net.target(self.net.pc_ip),
                                            self.net.board_ip, str(PORT), str(RECV_DATAGRAMS), str(RECV_LENGTH),
                                            str(int(rate))]), "udp_pace", self.trial_timeout(rate))
            time.sleep(0.3)  # the last datagrams are still in the socket buffer
            got = PcDriver.finish_receive(self, pc)
        finally:
            pc.stop()
        mb = RECV_DATAGRAMS * RECV_LENGTH / 1e6
        return (float(parse_fields(sender.output())["rate"]), RECV_DATAGRAMS - got["datagrams"], pc.cpu_s / mb,
                sender.cpu_s / mb)

    def iperf_at(self, rate, buffer=None):
        """iperf3's receiver at `rate` datagrams/s (iperf3's own pacing; a rate above
        1e8 means -b 0): as ours_at. `buffer`: iperf3 -w, the sockets' buffer size."""
        server = Proc(self.net.in_pc(["iperf3", "-s", "-1", "-J", "-B", self.net.pc_ip, "-p", str(IPERF_PORT)]),
                      "iperf3 server")
        try:
            self.net.wait_bound(self.net.pc, "t", IPERF_PORT)
            bits = "0" if rate > 1e8 else str(int(rate * RECV_LENGTH * 8))
            client = run(self.net.in_board(["iperf3", "-c", self.net.target(self.net.pc_ip), "-p", str(IPERF_PORT),
                                            "-u", "-b", bits, "-l", str(RECV_LENGTH),
                                            "-n", str(RECV_DATAGRAMS * RECV_LENGTH), "-J"] +
                                           (["-w", buffer] if buffer else [])),
                         "iperf3 client", self.trial_timeout(rate))
            server.wait(10)
        finally:
            server.stop()
        end = json.loads(client.output())["end"]
        sent = end["sum_sent"]
        mb = RECV_DATAGRAMS * RECV_LENGTH / 1e6
        return (sent["bytes"] / RECV_LENGTH / sent["seconds"], end["sum_received"]["lost_packets"],
                server.cpu_s / mb, client.cpu_s / mb)

    class Search:
        """The highest rate at which all RECV_DATAGRAMS arrive: unlimited first,
        then halving until none is lost, then bisecting (in log space) between the
        best clean and the lowest lossy rate; no trial longer than MAX_TRIAL_S."""

        def __init__(self, key, trial, steps):
            self.key, self.trial, self.steps_left = key, trial, steps + 1
            self.tried = []  # (achieved, lost, cpu receiver, cpu sender)
            self.good = self.bad = None
            self.rate = 1e9  # unlimited
            self.error = None

        def done(self):
            return self.error is not None or self.steps_left == 0 or (self.tried and self.bad is None) or \
                RECV_DATAGRAMS / self.rate > MAX_TRIAL_S

        def step(self):
            try:
                result = self.trial(self.rate)
            except Fail as e:
                self.error = str(e)
                return
            self.tried.append(result)
            self.steps_left -= 1
            achieved, lost = result[0], result[1]
            log(f"  {self.key}: asked {'unlimited' if self.rate > 1e8 else f'{self.rate:.0f}/s'}, "
                f"sent {achieved:.0f}/s, lost {lost}")
            if lost == 0:
                self.good = achieved if self.good is None else max(self.good, achieved)
            else:
                self.bad = achieved if self.bad is None else min(self.bad, achieved)
            if self.bad is not None:
                self.rate = (self.good * self.bad) ** 0.5 if self.good else self.bad / 2

        def summary(self):
            return ", ".join(f"{t[1] / RECV_DATAGRAMS * 100:.2f} % lost at {t[0]:.0f}/s" for t in self.tried)

        def results(self):
            """The figures; CPU is that of the reported trial (the best clean one,
            else the slowest); raises Fail when no rate was loss-free."""
            if not self.tried:
                raise Fail(self.error or "no trial ran")
            clean = [t for t in self.tried if t[1] == 0]
            shown = max(clean) if clean else min(self.tried)
            cpu = {self.key + "_cpu_pc": shown[2], self.key + "_cpu_board": shown[3]}
            if not clean:
                return cpu, Fail(f"none loss-free: {self.summary()}")
            return dict(cpu, **{self.key: self.good,
                                self.key + "_bound": "sender" if self.bad is None else f"{self.bad:.0f}"}), None

    def plain_receive(self):
        # iperf3 -w asks with SO_RCVBUF, which the kernel caps at rmem_max; our
        # endpoint forces its 4 MiB. For the same buffer the cap is raised while
        # the searches run and put back after.
        rmem = "/proc/sys/net/core/rmem_max"
        before = open(rmem).read().strip()
        try:
            if int(before) < 4 * MIB:
                with open(rmem, "w") as f:
                    f.write(str(4 * MIB))
                log(f"  net.core.rmem_max {before} -> {4 * MIB} for iperf3 -w {IPERF_BUFFER}")
            self.plain_receive_searches()
        finally:
            with open(rmem, "w") as f:
                f.write(before)

    def plain_receive_searches(self):
        # The searches take turns, so all get their share of the time budget and
        # of whatever else the machine is doing.
        searches = [self.Search("precv", self.ours_at, self.args.search_steps),
                    self.Search("precv_single", lambda rate: self.ours_at(rate, single=True),
                                self.args.search_steps),
                    self.Search("precv_iperf", self.iperf_at, self.args.search_steps),
                    self.Search("precv_iperf_w", lambda rate: self.iperf_at(rate, IPERF_BUFFER),
                                self.args.search_steps)]
        first_round = True
        while True:
            if not first_round and all(x.tried and x.good is None for x in searches) and \
                    all(len(x.tried) == 1 for x in searches):
                # Both lost some even unlimited: halve from the same rate, so the
                # losses of the two stand side by side at equal rates.
                common = min(x.bad for x in searches)
                for x in searches:
                    x.rate = common / 2
            first_round = False
            ready = [x for x in searches if not x.done()]
            if not ready:
                break
            for search in ready:
                if self.budget.left() < RECV_DATAGRAMS / min(search.rate, 2e5) * len(ready) + 30:
                    search.error = search.error or "time budget"
                    search.steps_left = 0
                    continue
                search.step()
        for search in searches:
            try:
                values, failed = search.results()
            except Fail as e:
                values, failed = {}, e
            for k, v in values.items():
                self.r.add(k, v)
            if failed:
                self.r.fail(search.key, failed)
                log(f"  n/a: {failed}")

    # ------------------------------------------------------------ all

    def prepare(self):
        os.makedirs(self.work, exist_ok=True)
        self.file_dir = tempfile.mkdtemp(dir=self.work, prefix="files")
        os.chmod(self.file_dir, 0o755)  # in.tftpd reads as its own user
        self.file_name = "bench50m.bin"
        self.file = os.path.join(self.file_dir, self.file_name)
        data = os.urandom(FILE_BYTES)
        with open(self.file, "wb") as f:
            f.write(data)
        os.chmod(self.file, 0o644)
        self.file_sha256 = hashlib.sha256(data).hexdigest()
        self.sweep_file = os.path.join(self.file_dir, "bench10m.bin")
        with open(self.sweep_file, "wb") as f:
            f.write(data[:SWEEP_BYTES])
        os.chmod(self.sweep_file, 0o644)
        self.sweep_sha256 = hashlib.sha256(data[:SWEEP_BYTES]).hexdigest()

    def board_kit(self):
        BoardKitBench(self).run()

    def run_all(self):
        steps = [("memory per queued datagram", self.memory), ("saving speed", self.saving),
                 ("idle CPU", self.idle), ("PC to board", self.to_board), ("board to PC", self.to_pc),
                 ("sweeps of loss and window", self.sweeps), ("plain receive", self.plain_receive),
                 ("board kit", self.board_kit)]
        only = set(self.args.only.split(",")) if self.args.only else None
        for name, fn in steps:
            if only and fn.__name__ not in only:
                continue
            log(f"== {name} ({self.budget.left():.0f} s of the budget left)")
            fn()


# ---------------------------------------------------------------- 8. the board kit

# The last board-sim with its own protocol engine, before it ran on board-kit/.
PREVIOUS_BOARD_SIM_COMMIT = "edb54f60f611cab567b1f8d1deb6f9d8ccc37c12"
BOARD_KIT_FOOTPRINT_TARGETS = ("Cortex-M4", "Cortex-R5", "RV32IMAC")


class LwipNet(Net):
    """The same pair of hosts, with the board being lwip-board on a TAP device:
    fkboard and fktap are ports of a bridge with no address, so only lwIP
    answers the board's address."""

    def __init__(self):
        super().__init__()
        pid = os.getpid()
        self.pc = f"fkbenchl{pid}pc"
        self.board = f"fkbenchl{pid}bd"

    def up(self):
        self.created = True
        for step in (
            ["ip", "netns", "add", self.pc],
            ["ip", "netns", "add", self.board],
            ["ip", "-n", self.pc, "link", "set", "lo", "up"],
            ["ip", "-n", self.board, "link", "set", "lo", "up"],
            ["ip", "-n", self.pc, "link", "add", "fkpc", "type", "veth", "peer", "name", "fkboard", "netns",
             self.board],
            ["ip", "-n", self.pc, "addr", "add", self.pc_ip + "/30", "dev", "fkpc"],
            ["ip", "-n", self.pc, "link", "set", "fkpc", "up"],
            ["ip", "-n", self.board, "tuntap", "add", "dev", "fktap", "mode", "tap"],
            ["ip", "-n", self.board, "link", "add", "fkbr", "type", "bridge"],
            ["ip", "-n", self.board, "link", "set", "fkboard", "master", "fkbr"],
            ["ip", "-n", self.board, "link", "set", "fktap", "master", "fkbr"],
            ["ip", "-n", self.board, "link", "set", "fkboard", "up"],
            ["ip", "-n", self.board, "link", "set", "fktap", "up"],
            ["ip", "-n", self.board, "link", "set", "fkbr", "up"],
        ):
            sh(step)


class BoardKitBench:
    """The board kit (board-kit/): its code size on the boards it is made for;
    its lwIP board (lwip-board) against board-sim in the same run; and
    board-sim on the kit against the previous board-sim, built from git, on the
    board-sim rows of this table, pairs taken seconds apart."""

    def __init__(self, bench):
        self.b = bench
        self.r = bench.r

    def run(self):
        self.r.attempt(["bk_text_Cortex-M4", "bk_link_Cortex-M4"], self.footprint)
        try:
            previous = self.previous_board_sim()
        except Fail as e:
            previous = None
            log(f"  n/a: {e}")
            for row in ("rel_default", "rel_tuned", "plain", "recv", "recv_drop"):
                self.r.fail("bk_prev_" + row, e)
        try:
            lwip = self.lwip_board()
        except Fail as e:
            lwip = None
            log(f"  n/a: {e}")
            for key in ("bk_lwip_to_board", "bk_lwip_to_pc"):
                self.r.fail(key, e)
        lwip_net = LwipNet()
        try:
            if lwip:
                lwip_net.up()
            for rep in range(self.b.reps):
                for key, fn in self.variants(previous, lwip, lwip_net):
                    def guarded(fn=fn, key=key):
                        self.b.budget.need(15, key)
                        return fn()
                    self.r.attempt([key], guarded)
        finally:
            lwip_net.down()

    def variants(self, previous, lwip, lwip_net):
        now = self.b.bin("board-sim")
        out = []
        for name, program in (("now", now), ("prev", previous)):
            if not program:
                continue
            out += [
                (f"bk_{name}_rel_default", lambda p=program, n=name: self.to_board(p, f"bk_{n}_rel_default", 850, 10, 5)),
                (f"bk_{name}_rel_tuned", lambda p=program, n=name: self.to_board(p, f"bk_{n}_rel_tuned", 1400, 64, 16)),
                (f"bk_{name}_plain", lambda p=program, n=name: self.plain(p, f"bk_{n}_plain")),
                (f"bk_{name}_recv", lambda p=program, n=name: self.to_pc(p, f"bk_{n}_recv", [])),
                (f"bk_{name}_recv_drop", lambda p=program, n=name: self.to_pc(
                    p, f"bk_{n}_recv_drop", ["--drop", "1", "--fault-data-only", "--seed", "1"])),
            ]
        if lwip:
            out += [("bk_lwip_to_board", lambda: self.lwip_to_board(lwip, lwip_net)),
                    ("bk_lwip_to_pc", lambda: self.lwip_to_pc(lwip, lwip_net))]
        return out

    # ------------------------------------------------------------ programs

    def footprint(self):
        script = os.path.join(self.b.root, "board-kit", "scripts", "footprint")
        p = subprocess.run([script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            raise Fail(p.stdout.strip().splitlines()[-1][:160] if p.stdout.strip() else "footprint failed")
        values = {}
        for line in p.stdout.splitlines():
            cells = [c.strip() for c in line.strip("|").split("|")]
            for target in BOARD_KIT_FOOTPRINT_TARGETS:
                if len(cells) == 7 and cells[0].startswith(target):
                    values[f"bk_text_{target}"] = int(cells[1])
                    values[f"bk_data_bss_{target}"] = int(cells[2]) + int(cells[3])
                    values[f"bk_link_{target}"] = int(cells[5])
        if "bk_text_Cortex-M4" not in values:
            raise Fail("the footprint script printed no Cortex-M4 row")
        return values

    def previous_board_sim(self):
        """board-sim as it was before the board kit, built once into the build folder."""
        out = os.path.join(self.b.build, "previous-board-sim", PREVIOUS_BOARD_SIM_COMMIT[:12])
        binary = os.path.join(out, "build", "bin", "board-sim")
        if os.path.exists(binary):
            return binary
        self.b.budget.need(200, "building the previous board-sim")
        log(f"  building board-sim of {PREVIOUS_BOARD_SIM_COMMIT[:12]} into {out}")
        src = os.path.join(out, "src")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(src)
        archive = subprocess.run(["git", "-C", self.b.root, "archive", PREVIOUS_BOARD_SIM_COMMIT],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if archive.returncode != 0:
            raise Fail(f"git archive {PREVIOUS_BOARD_SIM_COMMIT[:12]}: {archive.stderr.decode()[:120]}")
        subprocess.run(["tar", "-x", "-C", src], input=archive.stdout, check=True)
        sh(["cmake", "-S", src, "-B", os.path.join(out, "build"), "-DCMAKE_BUILD_TYPE=Release", "-DFK_WITH_UI=OFF"])
        sh(["cmake", "--build", os.path.join(out, "build"), "-j", str(os.cpu_count() or 2), "--target", "board-sim"])
        return binary

    def lwip_board(self):
        binary = self.b.bin("lwip-board")
        if not os.path.exists(binary):
            self.b.budget.need(60, "building lwip-board")
            sh(["cmake", "--build", self.b.build, "-j", str(os.cpu_count() or 2), "--target", "lwip-board"])
        if not os.path.exists(binary):
            raise Fail("lwip-board not built (liblwip-dev missing?)")
        return binary

    def board(self, program, net, extra, lwip=False):
        argv = [program, "--pc", net.target(net.pc_ip), "--port", str(PORT)]
        argv += ["--tap", "fktap", "--bind", net.board_ip, "--prefix-length", "30"] if lwip else \
            ["--bind", net.board_ip]
        return Proc(net.in_board(argv + extra), os.path.basename(program))

    def pc_driver(self, net, extra):
        return net.in_pc([self.b.bin("pc-driver"), "--target", net.target(net.board_ip), "--port", str(PORT),
                          "--timeout", "60"] + extra)

    @staticmethod
    def summary(proc):
        return parse_fields(last_line_with(proc.output(), os.path.basename(proc.argv[4]) + ":"))

    # ------------------------------------------------------------ transfers

    def send(self, board, net, key, length, window, block, wait_board):
        try:
            wait_board()
            pc = run(self.pc_driver(net, ["--packet-length", str(length), "--buffer-size", str(window),
                                          "--block-size", str(block), "--connect", "--send", self.b.file]),
                     "pc-driver", 60)
            board.wait(10).check()
        finally:
            board.stop()
        if self.summary(board).get("sha256") != self.b.file_sha256:
            raise Fail("the board received other bytes than the file")
        return {key: FILE_BYTES / PcDriver.send_seconds(pc) / 1e6}

    def receive(self, net, key, start_board):
        queue = -(-FILE_BYTES // (850 - HEADER_BYTES)) + 16
        pc = Proc(self.pc_driver(net, ["--queue-size", str(queue), "--wait-connected", "--expect-queue-bytes",
                                       str(FILE_BYTES)]), "pc-driver")
        board = None
        try:
            net.wait_bound(net.pc, "u", PORT)
            board = start_board()
            board.wait(70).check()
            got = PcDriver.finish_receive(self.b, pc)
        finally:
            if board:
                board.stop()
            pc.stop()
        if got["bytes"] != FILE_BYTES:
            raise Fail(f"the PC queued {got['bytes']} bytes, not the {FILE_BYTES} sent")
        return {key: FILE_BYTES / got["seconds"] / 1e6}

    def to_board(self, program, key, length, window, block):
        board = self.board(program, self.b.net, ["--expect-bytes", str(FILE_BYTES), "--linger-ms", "100",
                                                 "--timeout", "60"])
        return self.send(board, self.b.net, key, length, window, block,
                         lambda: self.b.net.wait_bound(self.b.net.board, "u", PORT))

    def plain(self, program, key):
        board = self.board(program, self.b.net, ["--mode", "plain", "--timeout", "60"])
        try:
            self.b.net.wait_bound(self.b.net.board, "u", PORT)
            pc = run(self.pc_driver(self.b.net, ["--mode", "plain", "--packet-length", "850", "--send", self.b.file]),
                     "pc-driver", 60)
            time.sleep(0.2)
        finally:
            board.stop()
        board.check()
        return {key: FILE_BYTES / PcDriver.send_seconds(pc) / 1e6}

    def to_pc(self, program, key, faults):
        return self.receive(self.b.net, key, lambda: self.board(program, self.b.net, [
            "--connect", "--send-random", str(FILE_BYTES), "--seed", "7", "--length", str(850 - HEADER_BYTES),
            "--timeout", "60"] + faults))

    def lwip_to_board(self, program, net):
        board = self.board(program, net, ["--expect-bytes", str(FILE_BYTES), "--linger-ms", "100", "--timeout", "60"],
                           lwip=True)

        def ready():
            # lwIP asks for the PC's address before its job starts: then it listens.
            deadline = time.monotonic() + 10
            while not subprocess.run(["ip", "-n", net.pc, "neigh", "show", net.board_ip], stdout=subprocess.PIPE,
                                     text=True).stdout.strip():
                if time.monotonic() > deadline or not board.alive():
                    raise Fail("lwip-board did not come up")
                time.sleep(0.02)
        return self.send(board, net, "bk_lwip_to_board", 1400, 64, 16, ready)

    def lwip_to_pc(self, program, net):
        return self.receive(net, "bk_lwip_to_pc", lambda: self.board(program, net, [
            "--connect", "--send-random", str(FILE_BYTES), "--seed", "7", "--length", str(850 - HEADER_BYTES),
            "--timeout", "60"], lwip=True))


def board_kit_rows(r, rows, cell, ratio_row, mbs):
    """The rows of section 8 (BoardKitBench's figures)."""
    def size_text():
        others = ", ".join(f"{t} {r.get(f'bk_text_{t}'):.0f} B" for t in BOARD_KIT_FOOTPRINT_TARGETS[1:]
                           if r.values.get(f"bk_text_{t}"))
        return f"{r.get('bk_text_Cortex-M4'):.0f} B .text, {r.get('bk_data_bss_Cortex-M4'):.0f} B .data+.bss" + \
            (f" ({others})" if others else "")

    def verdict(key, limit):
        return "met" if r.get(key) <= limit else f"missed by {(r.get(key) / limit - 1) * 100:.0f} %"

    rows.append(("8. board kit, Cortex-M4 -Os, reliable and plain, adapters excluded", cell(size_text), "", "", "",
                 "≤ 4096 B", cell(lambda: verdict("bk_text_Cortex-M4", 4096))))
    rows.append(("8. board kit RAM: fixed part (bk_link, Cortex-M4)",
                 cell(lambda: f"{r.get('bk_link_Cortex-M4'):.0f} B + (window + queue) × (payload + 4)"), "", "", "",
                 "≤ 256 B", cell(lambda: verdict("bk_link_Cortex-M4", 256))))
    ratio_row("8. PC→board reliable 1400/64/16 into lwip-board (the kit on lwIP, TAP)", "bk_lwip_to_board",
              mbs("bk_lwip_to_board"), "bk_now_rel_tuned",
              cell(lambda: f"board-sim: {fmt(r.get('bk_now_rel_tuned'))} MB/s"), None)
    ratio_row("8. board→PC reliable 846+4 B from lwip-board", "bk_lwip_to_pc", mbs("bk_lwip_to_pc"), "bk_now_recv",
              cell(lambda: f"board-sim: {fmt(r.get('bk_now_recv'))} MB/s"), None)
    for key, text in (("rel_default", "PC→board reliable 850/10/5"), ("rel_tuned", "PC→board reliable 1400/64/16"),
                      ("plain", "PC→board plain 850"), ("recv", "board→PC reliable"),
                      ("recv_drop", "board→PC reliable, 1 % of DATA dropped")):
        ratio_row(f"8. board-sim on the kit, {text}", f"bk_now_{key}", mbs(f"bk_now_{key}"), f"bk_prev_{key}",
                  cell(lambda key=key: f"board-sim before the kit: {fmt(r.get(f'bk_prev_{key}'))} MB/s"), 0.95)


class PcDriver:
    """How the benchmark drives tools/pc-driver, the program's core threads
    without a window (its --help describes the actions)."""

    @staticmethod
    def settings(bench, mode, length=850, window=10, block=5, queue=10000, timeout_s=60):
        return ["--target", bench.net.target(bench.net.board_ip), "--port", str(PORT), "--mode", mode,
                "--packet-length", str(length), "--buffer-size", str(window), "--block-size", str(block),
                "--queue-size", str(queue), "--timeout", str(timeout_s)]

    @staticmethod
    def send_args(bench, mode, length, window, block, path):
        connect = ["--connect"] if mode == "reliable" else []
        return PcDriver.settings(bench, mode, length, window, block) + connect + ["--send", path]

    @staticmethod
    def receive_args(bench, mode, queue, expect_bytes=None):
        if mode == "reliable":
            actions = ["--wait-connected", "--expect-queue-bytes", str(expect_bytes)]
        else:
            actions = ["--hold"]  # until the script closes its standard input
        return PcDriver.settings(bench, mode, queue=queue, timeout_s=120) + actions

    @staticmethod
    def wait_window_full(bench, proc):
        proc.wait_output("pc-driver: connect ok", 10)
        # The window fills within milliseconds of the send's start; then nothing comes back.
        time.sleep(1.0)

    @staticmethod
    def action_seconds(proc, action):
        m = re.search(rf"^pc-driver: {re.escape(action)} ok (\d+)ms$", proc.output(), re.M)
        if not m:
            raise Fail(f"pc-driver reported no successful {action}")
        return max(int(m.group(1)), 1) / 1000.0

    @staticmethod
    def send_seconds(proc):
        return PcDriver.action_seconds(proc, "send")

    @staticmethod
    def summary(proc):
        return parse_fields(last_line_with(proc.output(), "pc-driver: result="))

    @staticmethod
    def finish_receive(bench, proc):
        """Ends a receive run: reliable runs end by themselves once the bytes are
        queued; a plain one holds until its standard input is closed."""
        proc.close_stdin()
        proc.wait(30)
        s = PcDriver.summary(proc)
        got = {"datagrams": int(s["queue_datagrams"]), "bytes": int(s["queue_bytes"])}
        if "--expect-queue-bytes" in proc.argv:
            proc.check()
            got["seconds"] = PcDriver.action_seconds(proc, "expect-queue-bytes")
        return got


# ---------------------------------------------------------------- the table

def fmt(value, digits=1):
    return f"{value:.{digits}f}"


def table(r):
    rows = []  # (measure, result, cpu, compared, ratio, target, verdict)

    def cell(fn):
        try:
            return fn()
        except Fail as e:
            return f"n/a ({e})"
        except (KeyError, ValueError, ZeroDivisionError, TypeError) as e:
            return f"n/a ({type(e).__name__}: {e})"

    def cpu(key):
        return cell(lambda: f"{fmt(r.get(key + '_cpu_pc'), 4)} / {fmt(r.get(key + '_cpu_board'), 4)}")

    def ratio_row(measure, key, result_fn, ref_key, ref_text, target, cpu_text=""):
        """A figure of ours against a reference; target None: the ratio is for information."""
        result = cell(result_fn)
        try:
            ratio = r.ratio(key, ref_key)
            ratio_text = f"{ratio:.2f}×"
            if target is None:
                verdict = "(information)"
            elif ratio >= target:
                verdict = "met"
            else:
                short = (target - ratio) / target * 100
                verdict = f"missed by {short:.0f} %" if short >= 1 else f"missed by {short:.1f} %"
        except Fail:
            ratio_text, verdict = "n/a", "n/a"
        rows.append((measure, result, cpu_text, ref_text, ratio_text, "" if target is None else f"≥ {target}×",
                     verdict))

    def ref_row(measure, result_fn, cpu_text):
        rows.append((measure, cell(result_fn), cpu_text, "", "", "", ""))

    def of_ceiling(value):
        try:
            return f" = {value / r.get('ceiling'):.2f} of the ceiling"
        except Fail:
            return ""

    mbs = lambda key: lambda: f"{fmt(r.get(key))} MB/s{of_ceiling(r.get(key))}"
    bare_mbs = lambda key: lambda: f"{fmt(r.get(key))} MB/s"  # not a transfer over the link
    ref_mbs = lambda text, key: cell(lambda: f"{text}: {fmt(r.get(key))} MB/s")

    # 1. PC to board
    rows.append(("1. ceiling: udp_blast, sendmmsg of 850-byte datagrams, nothing else", cell(bare_mbs("ceiling")),
                 cpu("ceiling"), "", "", "", "(the most sendmmsg carries on this link)"))
    ratio_row("1. PC→board reliable 850/10/5", "rel_default", mbs("rel_default"), "curl846",
              ref_mbs("curl tftp blksize 846", "curl846"), 5, cpu("rel_default"))
    ratio_row("1. PC→board reliable 1400/64/16", "rel_tuned", mbs("rel_tuned"), "plain",
              ref_mbs("plain 850 into board-sim", "plain"), 0.95, cpu("rel_tuned"))
    ratio_row("1. PC→board plain 850, no pause, into board-sim (sender's rate)", "plain",
              lambda: f"{fmt(r.get('plain'))} MB/s{of_ceiling(r.get('plain'))}, board got "
                      f"{fmt(r.get('plain_board_got'))} %", "iperf",
              ref_mbs("iperf3 sender", "iperf"), 1.5, cpu("plain"))
    ratio_row("1. PC→board plain 850 against the ceiling", "plain", mbs("plain"), "ceiling",
              ref_mbs("ceiling", "ceiling"), 0.8)
    ratio_row("1. PC→board plain 850 into board-sim, segmentation offload off (one datagram per message)",
              "plain_nogso", lambda: f"{fmt(r.get('plain_nogso'))} MB/s{of_ceiling(r.get('plain_nogso'))}, board got "
                                     f"{fmt(r.get('plain_nogso_board_got'))} %", "ceiling",
              ref_mbs("ceiling", "ceiling"), None, cpu("plain_nogso"))
    ratio_row("1. PC→board plain 850, board-sim stopped (sender alone)", "plain_nr", mbs("plain_nr"), "iperf",
              ref_mbs("iperf3 sender", "iperf"), None, cpu("plain_nr"))
    ref_row("1. ref. iperf3 -u -b 0 -l 850 -n 50M",
            lambda: f"sender {fmt(r.get('iperf'))} MB/s{of_ceiling(r.get('iperf'))}, receiver "
                    f"{fmt(r.get('iperf_recv'))} MB/s, loss {fmt(r.get('iperf_loss'))} %", cpu("iperf"))
    ref_row("1. ref. curl tftp blksize 846 (tftpd-hpa)", mbs("curl846"), cpu("curl846"))
    ref_row("1. ref. curl tftp blksize 1396 (tftpd-hpa)", mbs("curl1396"), cpu("curl1396"))
    ref_row("1. ref. tftp-hpa client, 512-byte blocks", mbs("tftp"), cpu("tftp"))
    # 2. board to PC
    ref_row("2. board→PC reliable 846+4 B, into the queue",
            lambda: f"{fmt(r.get('recv'))} MB/s{of_ceiling(r.get('recv'))}, {r.get('recv_resent'):.0f} DATA resent "
                    f"in {r.get('recv_gobacks'):.0f} go-backs", cpu("recv"))
    ratio_row("2. board→PC reliable, 1 % of DATA dropped", "recv_drop",
              lambda: f"{fmt(r.get('recv_drop'))} MB/s{of_ceiling(r.get('recv_drop'))}, "
                      f"{r.get('recv_drop_resent'):.0f} DATA resent in {r.get('recv_drop_gobacks'):.0f} go-backs",
              "recv", ref_mbs("the same without loss", "recv"), 0.5, cpu("recv_drop"))

    # 3. plain receive
    def precv(key):
        def text():
            value = r.get(key)
            bound = r.values.get(key + "_bound", ["?"])[-1]
            upper = "the sender's top rate" if bound == "sender" else f"lost some at {bound}/s"
            return f"{value:.0f} datagrams/s = {value * RECV_LENGTH / 1e6:.1f} MB/s ({upper})"
        return text
    ratio_row("3. plain receive into the queue, loss-free rate, 1,000,000 × 850 B", "precv", precv("precv"),
              "precv_single", "one datagram per call (--single-receive), next row", 1.3, cpu("precv"))
    ref_row("3. ref. our receiver, one datagram per call and lock hold", precv("precv_single"), cpu("precv_single"))
    ratio_row("3. plain receive against iperf3 with the same buffer", "precv", precv("precv"), "precv_iperf_w",
              f"iperf3's receiver, -w {IPERF_BUFFER}, next row", 1.0)
    ref_row(f"3. ref. iperf3 receiver -w {IPERF_BUFFER}, the same search", precv("precv_iperf_w"),
            cpu("precv_iperf_w"))
    ref_row("3. ref. iperf3 receiver, default buffer, the same search", precv("precv_iperf"), cpu("precv_iperf"))
    # 7. sweeps (drawn in docs/perf-loss.png and docs/perf-window.png)
    for what, values, unit in (("loss", SWEEP_LOSSES, " %"), ("window", SWEEP_WINDOWS, "")):
        for direction, arrow in (("to_board", "PC→board"), ("to_pc", "board→PC")):
            def sweep_text(what=what, values=values, unit=unit, direction=direction):
                parts = []
                for v in values:
                    try:
                        parts.append(f"{v}{unit}: {fmt(r.get(f'sweep_{what}_{direction}_{v}'))}")
                    except Fail:
                        parts.append(f"{v}{unit}: n/a")
                return ", ".join(parts) + " MB/s"
            rows.append((f"7. {arrow} reliable 10 MiB against {what}", cell(sweep_text), "", "", "", "", ""))
    # 4. CPU while waiting
    for key, text in (("idle_gui", "4a. CPU, program idle (window offscreen)"),
                      ("idle_window", "4b. CPU, reliable send waiting on a full window"),
                      ("idle_ping", "4c. CPU, ping waiting out its 5 s time-outs")):
        def verdict(key=key):
            return "met" if r.get(key) < 0.05 else f"missed by {(r.get(key) / 0.05 - 1) * 100:.0f} %"
        rows.append((text, cell(lambda key=key: f"{fmt(r.get(key), 4)} s per 10 s"), "", "", "", "< 0.05 s",
                     cell(verdict)))
    # 5. memory
    for payload in (100, 1400):
        key = f"mem{payload}"
        def verdict(key=key):
            return "met" if r.get(key) <= 64 else f"missed by {(r.get(key) / 64 - 1) * 100:.0f} %"
        rows.append((f"5. memory, 1,000,000 queued datagrams of {payload} B",
                     cell(lambda key=key: f"{fmt(r.get(key))} B per datagram above payload"), "", "", "", "≤ 64 B",
                     cell(verdict)))
    # 6. saving
    ratio_row("6. saving 1,000,000 datagrams of 1000 B", "save", bare_mbs("save"), "cat",
              cell(lambda: f"cat of a 1 GB file: {fmt(r.get('cat'))} MB/s"), 0.5)
    board_kit_rows(r, rows, cell, ratio_row, mbs)

    head = ("Measure", "Result (median)", "CPU s/MB PC / board", "Compared with", "Ratio (median)", "Target",
            "Verdict")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in rows:
        lines.append("| " + " | ".join(c.replace("|", "/") for c in row) + " |")
    return "\n".join(lines)


def machine():
    model = cores = "?"
    try:
        out = subprocess.run(["lscpu"], stdout=subprocess.PIPE, text=True).stdout
        for line in out.splitlines():
            k, _, v = line.partition(":")
            if k.strip() == "Model name":
                model = v.strip()
            elif k.strip() == "CPU(s)":
                cores = v.strip()
    except OSError:
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            mem = f"{int(f.readline().split()[1]) // 1024 // 1024 + 1} GiB"
    except OSError:
        pass
    return f"{model}, {cores} CPUs, {mem} RAM, Linux {platform.release()}"


def plots(r, docs_dir):
    """Draws the sweeps: docs/perf-loss.png and docs/perf-window.png."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        log(f"no plots: {e} (python3-matplotlib)")
        return
    for what, values, xlabel, name in (
            ("loss", SWEEP_LOSSES, "DATA datagrams dropped (%)", "perf-loss.png"),
            ("window", SWEEP_WINDOWS, "window (packets unacknowledged at once)", "perf-window.png")):
        fig, ax = plt.subplots(figsize=(6.4, 4.0), dpi=100)
        drawn = False
        for direction, label, marker in (("to_board", "PC → board (850 B, ACK every 16th)", "o"),
                                         ("to_pc", "board → PC (850 B, ACK every 8th)", "s")):
            xs, ys = [], []
            for v in values:
                try:
                    ys.append(r.get(f"sweep_{what}_{direction}_{v}"))
                    xs.append(v)
                except Fail:
                    pass
            if xs:
                ax.plot(xs, ys, marker=marker, label=label)
                drawn = True
        if not drawn:
            plt.close(fig)
            continue
        if what == "loss":
            ax.set_xscale("symlog", linthresh=0.1)
            ax.set_xticks(list(values))
            ax.set_xticklabels([str(v) for v in values])
            ax.set_title("Reliable throughput against loss (window 64, 10 MiB)")
        else:
            ax.set_xscale("log", base=2)
            ax.set_xticks(list(values))
            ax.set_xticklabels([str(v) for v in values])
            ax.set_title("Reliable throughput against window (no loss, 10 MiB)")
        try:
            ceiling = r.get("ceiling")
            ax.axhline(ceiling, color="grey", linestyle="--", linewidth=1, label=f"ceiling {ceiling:.0f} MB/s")
        except Fail:
            pass
        ax.set_xlabel(xlabel)
        ax.set_ylabel("MB/s (10^6 bytes)")
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize="small")
        fig.tight_layout()
        fig.savefig(os.path.join(docs_dir, name))
        plt.close(fig)
        log(f"plot written to docs/{name}")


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="Release build with FK_BENCH=ON")
    parser.add_argument("--build-ui", required=True, help="Release build with the window, for the idle row")
    parser.add_argument("--budget-s", type=float, default=TIME_BUDGET_S,
                        help="seconds the measurements may take (default 570)")
    parser.add_argument("--reps", type=int, default=3, help="repetitions per figure (median; default 3)")
    parser.add_argument("--search-steps", type=int, default=5, help="trials per loss-free rate search (default 5)")
    parser.add_argument("--only", default="", help="comma list of steps: memory,saving,idle,to_board,to_pc,"
                                                     "sweeps,plain_receive,board_kit (a partial run; the doc is "
                                                     "not written)")
    parser.add_argument("--no-docs", action="store_true", help="print the table, leave docs/performance.md alone")
    parser.add_argument("--command", default="bench/run", help="the command line shown in the doc")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/run needs root: it creates a pair of network namespaces")

    bench = Bench(args)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    started = time.monotonic()
    try:
        bench.prepare()
        bench.net.up()
        bench.run_all()
    except KeyboardInterrupt:
        log("interrupted: cleaning up")
        kill_all_children()
        bench.net.down()
        raise SystemExit(130)
    except Fail as e:
        log(f"set-up failed: {e}")
    finally:
        kill_all_children()
        bench.net.down()
        for group in list(_cgroups):
            group.remove()
        shutil.rmtree(bench.work, ignore_errors=True)

    minutes = (time.monotonic() - started) / 60
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    block = (f"Measured {stamp} on {machine()}; command `{args.command}` "
             f"(median of {args.reps} repetitions, measurements took {minutes:.1f} min). "
             f"MB = 10^6 bytes; a transfer is a 50 MiB file.\n\n" + table(bench.r))
    print(block)
    if not args.no_docs and not args.only:
        write_doc(os.path.join(bench.root, "docs", "performance.md"), block)
        log("table written to docs/performance.md")
        plots(bench.r, os.path.join(bench.root, "docs"))


if __name__ == "__main__":
    main()
