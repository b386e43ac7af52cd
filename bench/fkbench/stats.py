"""Repetitions of each figure: the median with its min–max, and the ratio of
two figures as the median of the ratios of pairs taken in the same round."""

import dataclasses
import statistics
import threading

from . import machine
from .procs import Fail, log


@dataclasses.dataclass(frozen=True)
class Figure:
    median: float
    low: float
    high: float
    count: int  # repetitions (for a ratio: pairs; 0 for a ratio of medians)

    def spread(self):
        """(max − min) / median: how far the repetitions disagreed."""
        return (self.high - self.low) / self.median if self.median else 0.0

    @staticmethod
    def of(values):
        values = list(values)
        return Figure(statistics.median(values), min(values), max(values), len(values))


class Results:
    """Every repetition of every figure, by the round it was taken in; a figure
    with no successful repetition keeps its last reason. Each attempt also
    notes what the machine did meanwhile (machine.CpuUse), for its row."""

    def __init__(self):
        self.samples = {}  # key -> {round: value}
        self.reasons = {}
        self.cpu = {}  # key -> machine.CpuUse summed over its attempts
        self._lock = threading.Lock()  # the idle rows run their attempts side by side

    def add(self, key, value, rep):
        with self._lock:
            self.samples.setdefault(key, {})[rep] = value

    def fail(self, key, reason):
        with self._lock:
            self.reasons[key] = str(reason)

    def tried(self, key):
        """Whether any repetition of `key` was attempted (measured or failed)."""
        return key in self.samples or key in self.reasons

    def has(self, key):
        return bool(self.samples.get(key))

    def values(self, key):
        return list(self.samples.get(key, {}).values())

    def figure(self, key):
        if self.has(key):
            return Figure.of(self.values(key))
        raise Fail(self.reasons.get(key, "not measured"))

    def get(self, key):
        return self.figure(key).median

    def ratio(self, key, ref_key):
        """The median and min–max of the ratios of the rounds in which both were
        measured (a pair taken seconds apart shares the machine's mood); without
        such a round, the ratio of the medians (count 0)."""
        ours, ref = self.samples.get(key, {}), self.samples.get(ref_key, {})
        pairs = [ours[rep] / ref[rep] for rep in ours if rep in ref and ref[rep]]
        if pairs:
            return Figure.of(pairs)
        value = self.get(key) / self.get(ref_key)
        return Figure(value, value, value, 0)

    def cpu_use(self, key):
        return self.cpu.get(key)

    def attempt(self, keys, fn, rep):
        """Runs one repetition that yields {key: value}; a Fail marks all of `keys`.
        The machine's CPU counters before and after are charged to every key."""
        before = machine.sample()
        try:
            values = fn()
            for key, value in values.items():
                self.add(key, value, rep)
            log("  " + " ".join(f"{k}={v:.4g}" if isinstance(v, float) else f"{k}={v}" for k, v in values.items()))
        except Fail as e:
            for key in keys:
                self.fail(key, e)
            log(f"  n/a: {e}")
        finally:
            use = machine.sample() - before
            with self._lock:
                for key in keys:
                    self.cpu.setdefault(key, machine.CpuUse()).__iadd__(use)
