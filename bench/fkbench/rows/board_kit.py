"""8. The board kit (board-kit/): its code size on the boards it is made for;
its lwIP board (lwip-board) against board-sim in the same run; and board-sim
on the kit against the previous board-sim, built from git, on the board-sim
rows of this table, pairs taken seconds apart."""

import os
import shutil
import subprocess
import time

from ..config import HEADER_BYTES, PORT
from ..netns import LwipNet
from ..procs import Fail, Proc, log, run, sh
from ..programs import PcDriver, board_summary_words

# The last board-sim with its own protocol engine, before it ran on board-kit/.
PREVIOUS_BOARD_SIM_COMMIT = "edb54f60f611cab567b1f8d1deb6f9d8ccc37c12"
FOOTPRINT_TARGETS = ("Cortex-M4", "Cortex-R5", "RV32IMAC")
COMPARED = (("rel_default", "PC→board reliable 850/10/5"), ("rel_tuned", "PC→board reliable 1400/64/16"),
            ("plain", "PC→board plain 850, bytes the board took per second"), ("recv", "board→PC reliable"),
            ("recv_drop", "board→PC reliable, 1 % of DATA dropped"))


class BoardKit:
    def __init__(self, b):
        self.b = b
        self.r = b.r

    def run(self):
        self.r.attempt(["bk_text_Cortex-M4", "bk_text_ext_Cortex-M4", "bk_link_Cortex-M4"], self.footprint, 0)
        try:
            previous = self.previous_board_sim()
        except Fail as e:
            previous = None
            log(f"  n/a: {e}")
            for row, _ in COMPARED:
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
            for rep in range(self.b.reps.slow):
                for key, fn in self.variants(previous, lwip, lwip_net):
                    def guarded(fn=fn, key=key):
                        self.b.budget.need(15, key)
                        return fn()
                    self.r.attempt([key], guarded, rep)
        finally:
            lwip_net.down()

    def variants(self, previous, lwip, lwip_net):
        out = []
        for name, program in (("now", self.b.bin("board-sim")), ("prev", previous)):
            if not program:
                continue
            out += [
                (f"bk_{name}_rel_default", lambda p=program, n=name: self.to_board(p, f"bk_{n}_rel_default", 850, 10,
                                                                                   5)),
                (f"bk_{name}_rel_tuned", lambda p=program, n=name: self.to_board(p, f"bk_{n}_rel_tuned", 1400, 64,
                                                                                 16)),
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
        # Its Markdown table, its columns found by their heads: target | .text | .data | .bss | ... |
        # .text, `BK_NO_EXTENSIONS` | `bk_link` | ...
        column = {}
        for line in p.stdout.splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if cells and cells[0].startswith("Target"):
                column = {head: i for i, head in enumerate(cells)}
                continue
            need = (".text", ".data", ".bss", ".text, `BK_NO_EXTENSIONS`", "`bk_link`")
            if not all(head in column for head in need) or len(cells) != len(column):
                continue
            for target in FOOTPRINT_TARGETS:
                if cells[0].startswith(target):
                    values[f"bk_text_ext_{target}"] = int(cells[column[".text"]])
                    values[f"bk_text_{target}"] = int(cells[column[".text, `BK_NO_EXTENSIONS`"]])
                    values[f"bk_data_bss_{target}"] = int(cells[column[".data"]]) + int(cells[column[".bss"]])
                    values[f"bk_link_{target}"] = int(cells[column["`bk_link`"]])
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
        sh(["cmake", "--build", os.path.join(out, "build"), "-j", str(min(os.cpu_count() or 2, 2)), "--target",
            "board-sim"])
        return binary

    def lwip_board(self):
        binary = self.b.bin("lwip-board")
        if not os.path.exists(binary):
            self.b.budget.need(60, "building lwip-board")
            sh(["cmake", "--build", self.b.build, "-j", str(min(os.cpu_count() or 2, 2)), "--target", "lwip-board"])
        if not os.path.exists(binary):
            raise Fail("lwip-board not built (liblwip-dev missing?)")
        return binary

    def is_previous(self, program):
        return "previous-board-sim" in program

    def board(self, program, net, extra, lwip=False):
        argv = [program, "--pc", net.target(net.pc_ip), "--port", str(PORT)]
        argv += ["--tap", "fktap", "--bind", net.board_ip, "--prefix-length", "30"] if lwip else \
            ["--bind", net.board_ip]
        # The board-sim from before the kit has no --json.
        if not self.is_previous(program):
            argv.append("--json")
        return Proc(net.in_board(argv + extra), os.path.basename(program))

    def summary(self, proc):
        program = proc.argv[4]  # after "ip netns exec NS"
        if self.is_previous(program):
            return board_summary_words(proc, os.path.basename(program))
        return proc.json()

    def pc_driver(self, net, extra):
        return PcDriver.argv(self.b, ["--target", net.target(net.board_ip), "--port", str(PORT), "--timeout", "60"] +
                             extra, net)

    # ------------------------------------------------------------ transfers

    def send(self, board, net, key, length, window, block, wait_board):
        size = self.b.sizes.file_bytes
        try:
            wait_board()
            pc = run(self.pc_driver(net, ["--mode", "reliable", "--packet-length", str(length), "--buffer-size",
                                          str(window), "--block-size", str(block), "--connect", "--send",
                                          self.b.file]), "pc-driver", 60)
            board.wait(10).check()
        finally:
            board.stop()
        if self.summary(board).get("sha256") != self.b.file_sha256:
            raise Fail("the board received other bytes than the file")
        return {key: size / PcDriver.send_seconds(pc) / 1e6}

    def receive(self, net, key, start_board):
        size = self.b.sizes.file_bytes
        queue = -(-size // (850 - HEADER_BYTES)) + 16
        pc = Proc(self.pc_driver(net, ["--mode", "reliable", "--queue-size", str(queue), "--wait-connected",
                                       "--expect-queue-bytes", str(size)]), "pc-driver")
        board = None
        try:
            net.wait_bound(net.pc, "u", PORT)
            board = start_board()
            board.wait(70).check()
            got = PcDriver.finish_receive(pc)
        finally:
            if board:
                board.stop()
            pc.stop()
        if got["bytes"] != size:
            raise Fail(f"the PC queued {got['bytes']} bytes, not the {size} sent")
        return {key: size / got["seconds"] / 1e6}

    def to_board(self, program, key, length, window, block):
        board = self.board(program, self.b.net, ["--expect-bytes", str(self.b.sizes.file_bytes), "--linger-ms", "100",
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
        # Plain mode has no flow control: the PC sends at its own pace and a
        # board that keeps up makes the kernel deliver (and the sender pay for)
        # every datagram, where one that falls behind has the rest dropped
        # cheaply. What the board took is the figure that compares boards.
        taken = int(self.summary(board)["rx_bytes"])
        return {key: taken / PcDriver.send_seconds(pc) / 1e6}

    def random_send_args(self):
        return ["--connect", "--send-random", str(self.b.sizes.file_bytes), "--seed", "7", "--length",
                str(850 - HEADER_BYTES), "--timeout", "60"]

    def to_pc(self, program, key, faults):
        return self.receive(self.b.net, key, lambda: self.board(program, self.b.net,
                                                                self.random_send_args() + faults))

    def lwip_to_board(self, program, net):
        board = self.board(program, net, ["--expect-bytes", str(self.b.sizes.file_bytes), "--linger-ms", "100",
                                          "--timeout", "60"], lwip=True)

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
        return self.receive(net, "bk_lwip_to_pc", lambda: self.board(program, net, self.random_send_args(),
                                                                     lwip=True))


def measure(b):
    BoardKit(b).run()


def rows(t, b):
    r = t.r

    def size_text(key):
        def text():
            others = ", ".join(f"{target} {r.get(f'{key}_{target}'):.0f} B" for target in FOOTPRINT_TARGETS[1:]
                               if r.has(f"{key}_{target}"))
            return f"{r.get(f'{key}_Cortex-M4'):.0f} B .text, {r.get('bk_data_bss_Cortex-M4'):.0f} B .data+.bss" + \
                (f" ({others})" if others else "")
        return text

    t.limit_row("8. board kit, Cortex-M4 -Os, reliable and plain, adapters excluded, built without the extensions "
                "(BK_NO_EXTENSIONS)", "bk_text_Cortex-M4", size_text("bk_text"), "≤", 4096, "≤ 4096 B")
    t.limit_row("8. the same with the extensions", "bk_text_ext_Cortex-M4", size_text("bk_text_ext"), "≤", 6656,
                "≤ 6656 B")
    t.limit_row("8. board kit RAM: fixed part (bk_link, Cortex-M4)", "bk_link_Cortex-M4",
                lambda: f"{r.get('bk_link_Cortex-M4'):.0f} B + (window + queue) × (payload + 4)", "≤", 256, "≤ 256 B")
    t.ratio_row("8. PC→board reliable 1400/64/16 into lwip-board (the kit on lwIP, TAP)", "bk_lwip_to_board",
                t.mbs("bk_lwip_to_board"), "bk_now_rel_tuned", t.ref_mbs("board-sim", "bk_now_rel_tuned"), None)
    t.ratio_row("8. board→PC reliable 846+4 B from lwip-board", "bk_lwip_to_pc", t.mbs("bk_lwip_to_pc"),
                "bk_now_recv", t.ref_mbs("board-sim", "bk_now_recv"), None)
    for key, text in COMPARED:
        t.ratio_row(f"8. board-sim on the kit, {text}", f"bk_now_{key}", t.mbs(f"bk_now_{key}"), f"bk_prev_{key}",
                    t.ref_mbs("board-sim before the kit", f"bk_prev_{key}"), ("≥", 0.95))
