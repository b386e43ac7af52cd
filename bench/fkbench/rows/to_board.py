"""1. PC → board: the reliable sender through pc-driver and through the real
window, the plain sender three ways, the send ceilings (850 and 1400 bytes:
the higher of an unsegmented and a segmented blast), and the reference tools
(iperf3, curl's TFTP, the tftp-hpa client), taken round-robin; the reliable
rows also with a baseline's programs when one is given."""

import json
import os
import signal
import time

from ..config import HEADER_BYTES, IPERF_PORT, PORT, TFTP_PORT
from ..procs import CpuGroup, Fail, Proc, run
from ..report import repetitions
from ..programs import PcDriver, board_sim_argv, board_summary
from .transfer import reliable_to_board


def plain_to_board(b, key, board_reads, offload=True):
    """Plain send into board-sim; with board_reads False the board's socket is
    bound but never read (board-sim stopped), which leaves the sender's own
    limit: a reading board costs the sender a wake-up per datagram on a veth."""
    size = b.sizes.file_bytes
    board = Proc(board_sim_argv(b, ["--mode", "plain", "--timeout", "60"]), "board-sim")
    try:
        b.net.wait_bound(b.net.board, "u", PORT)
        if not board_reads:
            board.signal(signal.SIGSTOP)
        args = PcDriver.send_args(b, "plain", 850, 10, 5, b.file)
        pc = run(PcDriver.argv(b, args + ([] if offload else ["--no-segment-offload"])), "pc-driver", 60)
        time.sleep(0.2)  # datagrams still in flight or in the board's socket
    finally:
        board.signal(signal.SIGCONT)
        board.stop()
    board.check()
    s = board_summary(board)
    sent = -(-size // 850)
    seconds = PcDriver.send_seconds(pc)
    return {key: size / seconds / 1e6,
            key + "_cpu_pc": pc.cpu_s / (size / 1e6),
            key + "_cpu_board": board.cpu_s / (size / 1e6),
            key + "_board_got": int(s["rx_datagrams"]) / sent * 100.0}


def iperf_to_board(b):
    size = b.sizes.file_bytes
    server = Proc(b.net.in_board(["iperf3", "-s", "-1", "-J", "-B", b.net.board_ip, "-p", str(IPERF_PORT)]),
                  "iperf3 server")
    try:
        b.net.wait_bound(b.net.board, "t", IPERF_PORT)
        client = run(b.net.in_pc(["iperf3", "-c", b.net.target(b.net.board_ip), "-p", str(IPERF_PORT), "-u", "-b",
                                  "0", "-l", "850", "-n", str(size), "-J"]), "iperf3 client", 60)
        server.wait(10)
    finally:
        server.stop()
    end = json.loads(client.output())["end"]
    sent, got = end["sum_sent"], end["sum_received"]
    return {"iperf": sent["bits_per_second"] / 8e6,
            "iperf_recv": got["bits_per_second"] / 8e6,
            "iperf_loss": got["lost_percent"],
            "iperf_cpu_pc": client.cpu_s / (size / 1e6),
            "iperf_cpu_board": server.cpu_s / (size / 1e6)}


def tftp_to_pc(b, key, client_argv, check):
    """A reference TFTP fetch: in.tftpd in the board namespace, client in the PC's."""
    size = b.sizes.file_bytes
    group = CpuGroup(f"fkbench{os.getpid()}tftpd")
    try:
        server = Proc(b.net.in_board(["in.tftpd", "-L", "-s", b.file_dir, "-a", f"{b.net.board_ip}:{TFTP_PORT}"]),
                      "in.tftpd")
        try:
            group.add(server.p.pid)
            b.net.wait_bound(b.net.board, "u", TFTP_PORT)
            client = run(b.net.in_pc(client_argv), key, 60)
        finally:
            server.stop()
        server_cpu = group.seconds()
    finally:
        group.remove()
    check(client)
    return {key: size / client.seconds() / 1e6,
            key + "_cpu_pc": client.cpu_s / (size / 1e6),
            key + "_cpu_board": server_cpu / (size / 1e6)}


def tftp_hpa(b):
    target = os.path.join(b.work, "tftp-hpa.bin")

    # The client writes where the run can look: the file's size says whether all of it came.
    def check(_client):
        got = 0
        if os.path.exists(target):
            got = os.path.getsize(target)
            os.unlink(target)
        if got != b.sizes.file_bytes:
            raise Fail(f"tftp fetched {got} bytes")
    return tftp_to_pc(b, "tftp", ["tftp", "-m", "binary", b.net.target(b.net.board_ip), "-c", "get", b.file_name,
                                  target], check)


def curl_tftp(b, blksize):
    def check(client):
        if client.output().strip() != str(b.sizes.file_bytes):
            raise Fail(f"curl fetched {client.output().strip()} bytes")
    return tftp_to_pc(b, f"curl{blksize}",
                      ["curl", "-sS", "--tftp-blksize", str(blksize), "-w", "%{size_download}", "-o", "/dev/null",
                       f"tftp://{b.net.target(b.net.board_ip)}/{b.file_name}"], check)


def measure(b):
    slow = b.reps.slow
    # fn(bench, key): also taken with the baseline's programs when there is one.
    def reliable(rep):
        return [
            ("rel_default", lambda bench, key: reliable_to_board(bench, key, 850, 10, 5)),
            ("rel_default_window", lambda bench, key: reliable_to_board(bench, key, 850, 10, 5, through="window")),
            ("rel_tuned", lambda bench, key: reliable_to_board(bench, key, 1400, 64, 16)),
            # The window-64 loss targets: every datagram type lost both ways, board-sim's own timers.
            ("rel_tuned_loss1", lambda bench, key, rep=rep: reliable_to_board(
                bench, key, 1400, 64, 16, board_extra=["--drop", "1", "--faults-both", "--seed", str(rep + 1)])),
            ("rel_tuned_loss5", lambda bench, key, rep=rep: reliable_to_board(
                bench, key, 1400, 64, 16, board_extra=["--drop", "5", "--faults-both", "--seed", str(rep + 1)])),
            # Jumbo datagrams: 9000 bytes, header included.
            ("rel_jumbo", lambda bench, key: reliable_to_board(bench, key, 9000, 64, 16)),
            # Every datagram type lost both ways, the board's timer at the porting page's 200 ms:
            # what its recovery waits cost (a lost RESEND, go-back copy or last packet).
            ("rel_tuned_loss_all", lambda bench, key: reliable_to_board(
                bench, key, 1400, 64, 16, board_extra=["--drop", "2", "--faults-both", "--probe-ms", "200",
                                                       "--seed", "1"])),
        ]
    others = [
        ("plain", lambda: plain_to_board(b, "plain", True), None),
        ("plain_nr", lambda: plain_to_board(b, "plain_nr", False), None),
        ("plain_nogso", lambda: plain_to_board(b, "plain_nogso", True, offload=False), None),
        ("iperf", lambda: iperf_to_board(b), None),
        ("curl846", lambda: curl_tftp(b, 850 - HEADER_BYTES), None),
        # Slow references no target reads: fewer repetitions.
        ("curl1396", lambda: curl_tftp(b, 1400 - HEADER_BYTES), slow),
        ("tftp", lambda: tftp_hpa(b), slow),
        ("ceiling", lambda: b.ceiling(), None),
        ("ceiling1400", lambda: b.ceiling("ceiling1400", 1400), None),
    ]
    # Round-robin, so a drift of the machine touches every variant alike.
    for rep in range(b.reps.full):
        variants = [(key, fn, None) for row, row_fn in reliable(rep) for key, fn in b.with_baseline(rep, row, row_fn)]
        for key, fn, reps in variants + others:
            if reps is not None and rep >= reps:
                continue

            def guarded(fn=fn, key=key):
                b.budget.need(15, key)
                return fn()
            b.r.attempt([key], guarded, rep)


def rows(t, b):
    for key, length in (("ceiling", 850), ("ceiling1400", 1400)):
        t.add(f"1. ceiling: udp_blast, {length}-byte datagrams, the higher of sendmmsg one per message and "
              f"segmented (UDP_SEGMENT), nothing else", t.cell(lambda key=key: t.ceiling_text(key)), t.cpu(key),
              verdict="(the most the kernel takes from one sender on this link)", load_key=key)
    t.ratio_row("1. PC→board reliable 850/10/5", "rel_default", t.mbs("rel_default"), "curl846",
                t.ref_mbs("curl tftp blksize 846", "curl846"), ("≥", 8), "rel_default")
    t.ratio_row("1. PC→board reliable 850/10/5 through the window (the real program, offscreen)",
                "rel_default_window", t.mbs("rel_default_window"), "rel_default",
                t.ref_mbs("pc-driver, the row above", "rel_default"), ("≥", 0.9), "rel_default_window")
    t.ratio_row("1. PC→board reliable 1400/64/16", "rel_tuned", t.mbs("rel_tuned", ceiling="ceiling1400"),
                "ceiling1400", t.ref_mbs("1400-byte ceiling", "ceiling1400"), ("≥", 0.8), "rel_tuned")
    for key, percent, target in (("rel_tuned_loss1", 1, 0.9), ("rel_tuned_loss5", 5, 0.7)):
        t.ratio_row(f"1. PC→board reliable 1400/64/16, {percent} % of every datagram type lost both ways "
                    f"(board-sim --drop {percent} --faults-both, its own timers)", key, t.mbs(key), "rel_tuned",
                    t.ref_mbs("lossless, 1400/64/16", "rel_tuned"), ("≥", target), key)
    t.ratio_row("1. PC→board reliable 9000/64/16 (jumbo datagrams)", "rel_jumbo", t.mbs("rel_jumbo"), "rel_tuned",
                t.ref_mbs("1400/64/16", "rel_tuned"), ("≥", 2), "rel_jumbo")
    t.ratio_row("1. PC→board reliable 1400/64/16, 2 % of every datagram type lost both ways, board timer 200 ms "
                "(board-sim --drop 2 --faults-both)", "rel_tuned_loss_all", t.mbs("rel_tuned_loss_all"), "rel_tuned",
                t.ref_mbs("lossless, 1400/64/16", "rel_tuned"), None, "rel_tuned_loss_all")
    t.ratio_row("1. PC→board plain 850, no pause, into board-sim (sender's rate)", "plain",
                lambda: f"{t.figure('plain', 1, ' MB/s')}{t.of_ceiling('plain')}, board got "
                        f"{t.figure('plain_board_got', 1, ' %')}", "iperf",
                t.ref_mbs("iperf3 sender", "iperf"), ("≥", 1.5), "plain")
    t.ratio_row("1. PC→board plain 850 against the ceiling", "plain", t.mbs("plain"), "ceiling",
                t.ref_mbs("ceiling", "ceiling"), ("≥", 0.8))
    t.ratio_row("1. PC→board plain 850 into board-sim, segmentation offload off (one datagram per message)",
                "plain_nogso", lambda: f"{t.figure('plain_nogso', 1, ' MB/s')}{t.of_ceiling('plain_nogso')}, "
                                       f"board got {t.figure('plain_nogso_board_got', 1, ' %')}", "ceiling",
                t.ref_mbs("ceiling", "ceiling"), None, "plain_nogso")
    t.ratio_row("1. PC→board plain 850, board-sim stopped (sender alone)", "plain_nr", t.mbs("plain_nr"), "iperf",
                t.ref_mbs("iperf3 sender", "iperf"), None, "plain_nr")
    t.ref_row(f"1. ref. iperf3 -u -b 0 -l 850 -n {b.sizes.file_bytes >> 20}M", "iperf",
              lambda: f"sender {t.figure('iperf', 1, ' MB/s')}{t.of_ceiling('iperf')}, receiver "
                      f"{t.figure('iperf_recv', 1, ' MB/s')}, loss {t.figure('iperf_loss', 1, ' %')}", "iperf")
    t.ref_row("1. ref. curl tftp blksize 846 (tftpd-hpa)", "curl846", t.mbs("curl846"), "curl846")
    t.ref_row(f"1. ref. curl tftp blksize 1396 (tftpd-hpa), {repetitions(b.reps.slow)}", "curl1396",
              t.mbs("curl1396"), "curl1396")
    t.ref_row(f"1. ref. tftp-hpa client, 512-byte blocks, {repetitions(b.reps.slow)}", "tftp", t.mbs("tftp"), "tftp")
