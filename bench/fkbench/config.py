"""What a run measures: sizes, ports, rates, and how many repetitions each kind
of row takes. The one place to change them."""

import dataclasses

MIB = 1 << 20
PORT = 32222
GUI_PORT = 32223  # the idle window must not take the port the other idle rows use
TFTP_PORT = 69
IPERF_PORT = 5201
HEADER_BYTES = 4  # reliable header; a TFTP DATA header has the same size
IPERF_BUFFER = "4M"  # iperf3 -w: the receive buffer our endpoint asks for

# A figure taken with the baseline's programs (--baseline) is stored under its key with this prefix.
BASELINE_PREFIX = "baseline_"

PRECV_LENGTH = 850
PRECV_RATES = (50_000, 100_000, 150_000)  # offered datagrams per second
SWEEP_LOSSES = (0, 0.1, 1, 5)  # percent of DATA dropped
SWEEP_LOSS_WINDOWS = (16, 64)
# Percent of every datagram type lost both ways (CONNECT, ACK, RESEND and
# DISCONNECT too), at window 64: what the timers and the recovery of control
# datagrams cost, beside go-back-N's cost of lost DATA.
SWEEP_ALL_LOSSES = (1, 5)
SWEEP_ALL_WINDOW = 64
SWEEP_WINDOWS = (1, 4, 16, 64, 256)  # against the window, no loss

# A run whose ceiling varies more than this across its samples measured the
# machine's mood more than the program: its verdicts are marked.
NOISY_CEILING_SPREAD = 0.20
# The same when the hypervisor took more of the CPU time than this (steal), or
# processes outside the run used more than this share of the CPUs.
NOISY_STEAL_SHARE = 0.05
NOISY_OTHERS_SHARE = 0.25


@dataclasses.dataclass(frozen=True)
class Sizes:
    file_bytes: int = 50 * MIB  # the transfers of sections 1, 2 and 8
    sweep_bytes: int = 10 * MIB  # each point of the sweeps
    precv_seconds: float = 10.0  # each trial of the plain receive at a fixed rate
    queue_datagrams: int = 1_000_000  # memory per queued datagram
    save_datagrams: int = 1_000_000
    save_length: int = 1000
    idle_seconds: float = 10.0
    transfer_timeout_s: float = 60.0


FULL = Sizes()
# --smoke: every row family once, in seconds rather than minutes.
SMOKE = Sizes(file_bytes=4 * MIB, sweep_bytes=1 * MIB, precv_seconds=1.0, queue_datagrams=200_000,
              save_datagrams=100_000, idle_seconds=2.0, transfer_timeout_s=30.0)


@dataclasses.dataclass(frozen=True)
class Reps:
    """How many repetitions each kind of row takes.

    full:  rows with a target, and the references they are compared with;
    slow:  slow references that no target reads (tftp-hpa, curl at 1396), and
           figures that hardly vary (memory, saving, idle CPU, the plain
           receive trials of 10 s each, the board kit's comparisons): at most 3;
    sweep: each loss point, at least 3 (a single 10 MiB point told nothing);
    sweep_window: the points of the window sweep that no target reads: at most 3.
    """
    full: int
    slow: int
    sweep: int
    sweep_window: int

    @staticmethod
    def of(reps, smoke):
        sweep = reps if smoke else max(3, reps)
        return Reps(full=reps, slow=min(reps, 3), sweep=sweep, sweep_window=min(sweep, 3))
