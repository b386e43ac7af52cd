"""The two network namespaces of a run and the veth pair between them."""

import os
import signal
import subprocess
import time

from .procs import Fail, sh


class Net:
    """namespace <id>pc  veth 10.203.x.1/30  <->  10.203.x.2/30 namespace <id>bd"""

    def __init__(self, prefix="fkbench"):
        pid = os.getpid()
        self.pc = f"{prefix}{pid}pc"
        self.board = f"{prefix}{pid}bd"
        net = f"10.203.{pid % 250 + 1}."
        self.pc_ip = net + "1"
        self.board_ip = net + "2"
        self.created = False

    def pair_steps(self):
        """Both namespaces, their loopbacks up, the veth between them and the PC's address."""
        return [
            ["ip", "netns", "add", self.pc],
            ["ip", "netns", "add", self.board],
            ["ip", "-n", self.pc, "link", "set", "lo", "up"],
            ["ip", "-n", self.board, "link", "set", "lo", "up"],
            ["ip", "-n", self.pc, "link", "add", "fkpc", "type", "veth", "peer", "name", "fkboard", "netns",
             self.board],
            ["ip", "-n", self.pc, "addr", "add", self.pc_ip + "/30", "dev", "fkpc"],
            # A link with jumbo frames, as a 10 GbE board's is: a 9000-byte
            # datagram is one frame (at 1500 it would go in seven IP fragments).
            ["ip", "-n", self.pc, "link", "set", "fkpc", "mtu", "9028"],
            ["ip", "-n", self.board, "link", "set", "fkboard", "mtu", "9028"],
        ]

    def steps(self):
        return self.pair_steps() + [
            ["ip", "-n", self.board, "addr", "add", self.board_ip + "/30", "dev", "fkboard"],
            ["ip", "-n", self.pc, "link", "set", "fkpc", "up"],
            ["ip", "-n", self.board, "link", "set", "fkboard", "up"],
            # The board ignores echo requests, so a ping from the PC waits out its time-out.
            ["ip", "netns", "exec", self.board, "sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"],
        ]

    def up(self):
        self.created = True
        for step in self.steps():
            sh(step)

    def down(self):
        if not self.created:
            return
        for ns in (self.pc, self.board):
            # Whatever still runs in them was started by this run (also a child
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


class LwipNet(Net):
    """The same pair of hosts, with the board being lwip-board on a TAP device:
    fkboard and fktap are ports of a bridge with no address, so only lwIP
    answers the board's address."""

    def __init__(self):
        super().__init__(prefix="fkbenchl")

    def steps(self):
        return self.pair_steps() + [
            ["ip", "-n", self.pc, "link", "set", "fkpc", "up"],
            ["ip", "-n", self.board, "tuntap", "add", "dev", "fktap", "mode", "tap"],
            ["ip", "-n", self.board, "link", "add", "fkbr", "type", "bridge"],
            ["ip", "-n", self.board, "link", "set", "fkboard", "master", "fkbr"],
            ["ip", "-n", self.board, "link", "set", "fktap", "master", "fkbr"],
            ["ip", "-n", self.board, "link", "set", "fkboard", "up"],
            ["ip", "-n", self.board, "link", "set", "fktap", "up"],
            ["ip", "-n", self.board, "link", "set", "fkbr", "up"],
        ]
