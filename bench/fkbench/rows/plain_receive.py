"""3. Plain receive at fixed offered rates: 850-byte datagrams at each rate of
config.PRECV_RATES for the trial's seconds, into our receiver (batched), our
receiver with --single-receive (one datagram per call and lock hold) and
iperf3's receiver with the buffer our endpoint asks for (-w 4M). Each trial
gives the share lost and the receiving process's CPU time per datagram it
received, from the first datagram sent until 0.3 s after the last."""

import json
import time

from ..config import IPERF_BUFFER, IPERF_PORT, MIB, PORT, PRECV_LENGTH, PRECV_RATES
from ..procs import Proc, log, run
from ..programs import PcDriver

KINDS = (("ours", "our receiver, batched (recvmmsg)"),
         ("single", "our receiver, --single-receive"),
         ("iperf", f"iperf3's receiver, -w {IPERF_BUFFER}"))
TAIL_S = 0.3  # the last datagrams are still in the socket buffer


def key(rate, kind):
    return f"precv_{rate}_{kind}"


def trial_ours(b, rate, single):
    seconds = b.sizes.precv_seconds
    count = int(rate * seconds)
    extra = ["--single-receive"] if single else []
    pc = Proc(PcDriver.argv(b, extra + PcDriver.receive_args(b, "plain", count + 16)), "pc-driver", stdin_pipe=True)
    try:
        b.net.wait_bound(b.net.pc, "u", PORT)
        before = pc.cpu_now_s()
        sender = run(b.net.in_board([b.bench_bin("udp_pace"), b.net.target(b.net.pc_ip), b.net.board_ip, str(PORT),
                                     str(count), str(PRECV_LENGTH), str(rate)]), "udp_pace", seconds * 1.5 + 30,
                     ok_codes=(0, 1))
        time.sleep(TAIL_S)
        cpu = pc.cpu_now_s() - before
        got = PcDriver.finish_receive(pc)
    finally:
        pc.stop()
    pace = sender.json()
    return int(pace["sent"]), got["datagrams"], cpu, float(pace["rate"])


def trial_iperf(b, rate):
    seconds = b.sizes.precv_seconds
    count = int(rate * seconds)
    # Without -1, the server outlives its test, so its CPU can be read after it.
    server = Proc(b.net.in_pc(["iperf3", "-s", "-J", "-B", b.net.pc_ip, "-p", str(IPERF_PORT)]), "iperf3 server")
    try:
        b.net.wait_bound(b.net.pc, "t", IPERF_PORT)
        before = server.cpu_now_s()
        client = run(b.net.in_board(["iperf3", "-c", b.net.target(b.net.pc_ip), "-p", str(IPERF_PORT), "-u",
                                     "-b", str(int(rate * PRECV_LENGTH * 8)), "-l", str(PRECV_LENGTH),
                                     "-n", str(count * PRECV_LENGTH), "-w", IPERF_BUFFER, "-J"]),
                     "iperf3 client", seconds * 1.5 + 30)
        time.sleep(TAIL_S)
        cpu = server.cpu_now_s() - before
    finally:
        server.stop()
    end = json.loads(client.output())["end"]
    sent = end["sum_sent"]
    received = end["sum_received"]
    sent_datagrams = int(sent.get("packets") or round(sent["bytes"] / PRECV_LENGTH))
    lost = int(received["lost_packets"])
    return sent_datagrams, sent_datagrams - lost, cpu, sent_datagrams / sent["seconds"]


def one(b, rate, kind):
    if kind == "iperf":
        sent, received, cpu, achieved = trial_iperf(b, rate)
    else:
        sent, received, cpu, achieved = trial_ours(b, rate, kind == "single")
    k = key(rate, kind)
    return {k + "_loss": max(sent - received, 0) / sent * 100.0,
            k + "_cpu_us": cpu / max(received, 1) * 1e6,
            k + "_rate": achieved}


def measure(b):
    # iperf3 -w asks with SO_RCVBUF, which the kernel caps at rmem_max; our
    # endpoint forces its 4 MiB. For the same buffer the cap is raised while
    # the trials run and put back after.
    rmem = "/proc/sys/net/core/rmem_max"
    before = open(rmem).read().strip()
    try:
        if int(before) < 4 * MIB:
            with open(rmem, "w") as f:
                f.write(str(4 * MIB))
            log(f"  net.core.rmem_max {before} -> {4 * MIB} for iperf3 -w {IPERF_BUFFER}")
        # Rounds of every rate and receiver, so a drift touches them alike.
        for rep in range(b.reps.slow):
            for rate in PRECV_RATES:
                for kind, _ in KINDS:
                    k = key(rate, kind)

                    def guarded(rate=rate, kind=kind):
                        b.budget.need(b.sizes.precv_seconds + 10, f"plain receive at {rate}/s")
                        return one(b, rate, kind)
                    b.r.attempt([k + "_loss", k + "_cpu_us"], guarded, rep)
    finally:
        with open(rmem, "w") as f:
            f.write(before)


def rows(t, b):
    seconds = b.sizes.precv_seconds
    for rate in PRECV_RATES:
        ours, single, iperf = key(rate, "ours"), key(rate, "single"), key(rate, "iperf")
        head = f"3. plain receive, {rate:,} datagrams/s of {PRECV_LENGTH} B for {seconds:g} s"

        def loss_verdict(ours=ours, iperf=iperf):
            # iperf3's own sender may fall short of the rate on a busy machine: then
            # its trial says nothing about ours at the full rate.
            if t.r.get(iperf + "_rate") < 0.9 * t.r.get(ours + "_rate"):
                return f"not comparable: iperf3's sender reached only {t.r.get(iperf + '_rate'):,.0f}/s"
            lost = t.r.get(ours + "_loss")
            if t.r.get(iperf + "_loss") > 0:
                return t.mark("met (iperf3 lost some too)")
            return t.mark("met" if lost == 0 else f"missed: lost {lost:.2f} %")

        def sent_at(k):
            return f"sent at {t.figure(k + '_rate', 0, '/s')}"

        t.add(f"{head}: lost", t.cell(lambda ours=ours, single=single: (
                  f"batched {t.figure(ours + '_loss', 2, ' %')} {sent_at(ours)}; --single-receive "
                  f"{t.figure(single + '_loss', 2, ' %')} {sent_at(single)}")), "",
              t.cell(lambda iperf=iperf: f"iperf3 -w {IPERF_BUFFER}: {t.figure(iperf + '_loss', 2, ' %')} "
                                         f"{sent_at(iperf)}"), "",
              "no loss where iperf3 has none", t.cell(loss_verdict), ours + "_loss")
        t.ratio_row(f"{head}: CPU per datagram received", ours + "_cpu_us",
                    lambda ours=ours: t.figure(ours + "_cpu_us", 2, " µs"), single + "_cpu_us",
                    t.cell(lambda single=single: f"--single-receive: {t.figure(single + '_cpu_us', 2, ' µs')}"),
                    ("≤", 0.7))
        t.ref_row(f"3. ref. iperf3 receiver -w {IPERF_BUFFER} at {rate:,}/s", iperf + "_loss",
                  lambda iperf=iperf: f"{t.figure(iperf + '_cpu_us', 2, ' µs')} CPU per datagram received")
