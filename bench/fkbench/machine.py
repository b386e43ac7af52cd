"""The machine: its description for the table's heading, and its CPU counters,
which tell how much of the CPU time a row did not get: what the hypervisor
took (steal, in /proc/stat) and what processes outside this run used."""

import dataclasses
import os
import platform
import resource
import subprocess
import time

from .procs import uncounted_cpu_seconds

_TICK_S = 1.0 / os.sysconf("SC_CLK_TCK")
_CPUS = os.cpu_count() or 1


def describe():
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


@dataclasses.dataclass(frozen=True)
class CpuSample:
    wall_s: float
    steal_s: float  # summed over all CPUs
    busy_s: float  # user, nice, system, irq and softirq of all CPUs
    ours_s: float  # this script and every child it reaped, and the cgroups it read

    def __sub__(self, other):
        return CpuUse(wall_s=self.wall_s - other.wall_s, steal_s=self.steal_s - other.steal_s,
                      busy_s=self.busy_s - other.busy_s, ours_s=self.ours_s - other.ours_s)


@dataclasses.dataclass
class CpuUse:
    """CPU time over a span of wall time, all CPUs together."""
    wall_s: float = 0.0
    steal_s: float = 0.0
    busy_s: float = 0.0
    ours_s: float = 0.0

    def __iadd__(self, other):
        self.wall_s += other.wall_s
        self.steal_s += other.steal_s
        self.busy_s += other.busy_s
        self.ours_s += other.ours_s
        return self

    def capacity_s(self):
        return self.wall_s * _CPUS

    def steal_share(self):
        """The share of all CPUs' time the hypervisor gave to others."""
        return self.steal_s / self.capacity_s() if self.capacity_s() > 0 else 0.0

    def others_share(self):
        """The share of all CPUs' time used by processes outside this run. An
        estimate: work the kernel does for our datagrams in softirq context may
        be counted here where the kernel does not charge it to a process."""
        if self.capacity_s() <= 0:
            return 0.0
        return max(0.0, self.busy_s - self.ours_s) / self.capacity_s()


def sample():
    with open("/proc/stat") as f:
        fields = f.readline().split()
    # cpu user nice system idle iowait irq softirq steal guest guest_nice
    user, nice, system, _idle, _iowait, irq, softirq, steal = (int(x) for x in fields[1:9])
    me = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    ours = me.ru_utime + me.ru_stime + children.ru_utime + children.ru_stime + uncounted_cpu_seconds()
    return CpuSample(wall_s=time.monotonic(), steal_s=steal * _TICK_S,
                     busy_s=(user + nice + system + irq + softirq) * _TICK_S, ours_s=ours)
