"""What every row family shares: the paths of the builds, the files sent, the
namespaces, the results, the repetitions and the time budget."""

import copy
import hashlib
import os
import signal
import tempfile
import time

from . import config
from .config import PORT
from .procs import Fail, Proc, run
from .programs import board_sim_argv
from .stats import Results


class Budget:
    def __init__(self, seconds):
        self.deadline = time.monotonic() + seconds

    def left(self):
        return self.deadline - time.monotonic()

    def need(self, seconds, what):
        if self.left() < seconds:
            raise Fail(f"time budget: {what} needs ~{seconds:.0f} s, {max(self.left(), 0):.0f} s left")


class Baseline:
    """Another build whose programs the reliable rows also run (--baseline): its
    folders, and what the table calls it."""

    def __init__(self, build, build_ui, name):
        self.build = os.path.abspath(build)
        self.build_ui = os.path.abspath(build_ui) if build_ui else None
        self.name = name


class Bench:
    def __init__(self, args, net):
        self.args = args
        self.root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
        self.build = os.path.abspath(args.build)
        self.build_ui = os.path.abspath(args.build_ui)
        self.net = net
        self.r = Results()
        self.budget = Budget(args.budget_s)
        self.work = os.path.join(self.build, "bench-data")
        self.smoke = args.smoke
        self.sizes = config.SMOKE if args.smoke else config.FULL
        self.reps = config.Reps.of(args.reps, args.smoke)
        self.file = self.file_sha256 = self.sweep_file = self.sweep_sha256 = None
        self.file_dir = self.file_name = None
        self.baseline = Baseline(args.baseline, args.baseline_ui, args.baseline_name) if args.baseline else None

    def with_baseline(self, rep, key, fn):
        """The (key, thunk) of one repetition of a figure, fn(bench, key): as this
        build takes it and, with a baseline, as the baseline's programs do, right
        after it (before it in odd rounds, so neither always goes first), on
        the same link with the same files, into the same results."""
        pair = [(key, lambda: fn(self, key))]
        if self.baseline:
            other = copy.copy(self)
            other.build, other.build_ui, other.baseline = self.baseline.build, self.baseline.build_ui, None
            base_key = config.BASELINE_PREFIX + key
            pair.append((base_key, lambda: fn(other, base_key)))
            if rep % 2:
                pair.reverse()
        return pair

    def bin(self, name):
        return os.path.join(self.build, "bin", name)

    def bench_bin(self, name):
        return os.path.join(self.build, "bench", name)

    def ui_bench_bin(self, name):
        if self.build_ui is None:
            raise Fail("no build with the window given for the baseline (--baseline-ui)")
        return os.path.join(self.build_ui, "bench", name)

    def prepare_files(self):
        """The random file of the transfers and its first part for the sweeps."""
        os.makedirs(self.work, exist_ok=True)
        self.file_dir = tempfile.mkdtemp(dir=self.work, prefix="files")
        os.chmod(self.file_dir, 0o755)  # in.tftpd reads as its own user
        size = self.sizes.file_bytes
        self.file_name = f"bench{size // config.MIB}m.bin"
        self.file = os.path.join(self.file_dir, self.file_name)
        data = os.urandom(size)
        with open(self.file, "wb") as f:
            f.write(data)
        os.chmod(self.file, 0o644)
        self.file_sha256 = hashlib.sha256(data).hexdigest()
        sweep = data[:self.sizes.sweep_bytes]
        self.sweep_file = os.path.join(self.file_dir, "sweep.bin")
        with open(self.sweep_file, "wb") as f:
            f.write(sweep)
        os.chmod(self.sweep_file, 0o644)
        self.sweep_sha256 = hashlib.sha256(sweep).hexdigest()

    def blast(self, length, segmented):
        """bench/udp_blast into a bound, never-read socket in the board
        namespace (a stopped board-sim): the file's size in datagrams of
        `length` bytes, nothing else; segmented as the program's own sender
        does where the kernel cuts datagrams itself."""
        size = self.sizes.file_bytes
        board = Proc(board_sim_argv(self, ["--mode", "plain", "--timeout", "60"]), "board-sim")
        count = -(-size // length)
        try:
            self.net.wait_bound(self.net.board, "u", PORT)
            board.signal(signal.SIGSTOP)
            blast = run(self.net.in_pc([self.bench_bin("udp_blast")] + (["--segmented"] if segmented else []) +
                                       [self.net.target(self.net.board_ip), self.net.pc_ip, str(PORT), str(count),
                                        str(length)]), "udp_blast", 60)
        finally:
            board.signal(signal.SIGCONT)
            board.stop()
        out = blast.json()
        return float(out["mbps"]), blast.cpu_s / (size / 1e6), bool(out.get("segmented", False))

    def ceiling(self, key="ceiling", length=850):
        """The send ceiling: the most the kernel takes from one sender, the
        higher of an unsegmented sendmmsg blast and a segmented one of
        `length`-byte datagrams (key_unseg and key_seg keep both; key_seg_won
        is 1 where the segmented one was the higher). The same figure taken
        before each family tells how steady the machine was."""
        unseg, unseg_cpu = self.blast(length, False)[:2]
        seg, seg_cpu, offloaded = self.blast(length, True)
        won = seg > unseg
        return {key: max(seg, unseg), key + "_unseg": unseg, key + "_seg": seg,
                key + "_seg_won": 1.0 if won else 0.0, key + "_seg_offloaded": 1.0 if offloaded else 0.0,
                key + "_cpu_pc": seg_cpu if won else unseg_cpu, key + "_cpu_board": 0.0}

    def receive_ceiling(self, key, length):
        """The receive ceiling: a segmented udp_blast from the board's
        namespace into bench/udp_sink in the PC's (recvmmsg with the
        program's receive buffer, nothing else), the file's size in
        `length`-byte datagrams: the most the kernel delivers to one receiver.
        The rate is what the sink got from its first datagram to its last;
        key_got the share of the datagrams that reached it."""
        size = self.sizes.file_bytes
        count = -(-size // length)
        sink = Proc(self.net.in_pc([self.bench_bin("udp_sink"), self.net.pc_ip, str(PORT), str(count), str(length),
                                    "300"]), "udp_sink")
        try:
            self.net.wait_bound(self.net.pc, "u", PORT)
            blast = run(self.net.in_board([self.bench_bin("udp_blast"), "--segmented",
                                           self.net.target(self.net.pc_ip), self.net.board_ip, str(PORT),
                                           str(count), str(length)]), "udp_blast", 60)
            sink.wait(30).check()
        finally:
            sink.stop()
        got = sink.json()
        return {key: float(got["mbps"]), key + "_got": int(got["received"]) / count * 100.0,
                key + "_cpu_pc": sink.cpu_s / (size / 1e6), key + "_cpu_board": blast.cpu_s / (size / 1e6)}

    def probe_ceiling(self, family):
        """One ceiling sample before a family (noise of the run, not a row)."""
        self.r.attempt(["ceiling_probe"], lambda: {"ceiling_probe": self.ceiling("ceiling_probe")["ceiling_probe"]},
                       f"before {family}")
