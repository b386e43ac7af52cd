"""Starting, timing and ending the processes of a run, and reading what they print."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time


class Fail(Exception):
    """A figure that could not be measured; the text is the reason shown as n/a."""


def log(text):
    print(text, file=sys.stderr, flush=True)


_children = []
_children_lock = threading.Lock()
_cgroups = []  # removed at the end, also after an interrupt
# CPU seconds of processes of this run that no wait4 of ours counts (a forking
# server's children, read from their cgroup): the machine's load figures need them.
_uncounted_cpu_s = [0.0]


def uncounted_cpu_seconds():
    return _uncounted_cpu_s[0]


class Proc:
    """A child in its own process group, reaped with wait4 so that its CPU time
    is its own (and that of the children it waited for), not the script's."""

    def __init__(self, argv, name, env=None, cwd=None, stdin_pipe=False):
        self.name = name
        self.argv = argv
        self._out = tempfile.TemporaryFile(mode="w+b")
        self._err = tempfile.TemporaryFile(mode="w+b")
        self.start = time.monotonic()
        self.p = subprocess.Popen(argv, stdout=self._out, stderr=self._err,
                                  stdin=subprocess.PIPE if stdin_pipe else subprocess.DEVNULL,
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

    def wait_until(self, done, what, timeout_s):
        """Waits until `done()` holds while the process runs (a started step)."""
        deadline = time.monotonic() + timeout_s
        while not done():
            if time.monotonic() > deadline or not self.alive():
                raise Fail(f"{self.name}: {what} not seen within {timeout_s:.0f} s")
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

    def json(self):
        """The last line of its standard output that is a JSON object: the
        summary of pc-driver, board-sim, window_driver and the bench drivers."""
        for line in reversed(self.output().splitlines()):
            if line.startswith("{"):
                try:
                    return json.loads(line)
                except ValueError as e:
                    raise Fail(f"{self.name} printed a summary that is not JSON: {e}")
        raise Fail(f"{self.name} printed no JSON summary")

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
            fields = dict(line.split() for line in text.splitlines() if len(line.split()) == 2)
            return int(fields["usage_usec"]) * self.unit
        return int(text.split()[0]) * self.unit

    def remove(self):
        """After every process in it has ended; its CPU joins the run's own."""
        try:
            _uncounted_cpu_s[0] += self.seconds()
        except (OSError, KeyError, ValueError):
            pass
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


def remove_cgroups():
    for group in list(_cgroups):
        group.remove()


def run(argv, name, timeout_s, ok_codes=(0,), env=None, cwd=None):
    return Proc(argv, name, env=env, cwd=cwd).wait(timeout_s).check(ok_codes)


def sh(argv):
    """A set-up command; raises Fail with its message when it fails."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise Fail(f"{' '.join(argv)}: {r.stdout.strip()[:160]}")
    return r.stdout
