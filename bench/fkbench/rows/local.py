"""5. Memory per queued datagram and 6. saving the queue against cat: figures
of one process, no link; they hardly vary, so they take the fewer repetitions."""

import os
import subprocess
import time

from ..procs import Fail, run


def memory(b):
    count = b.sizes.queue_datagrams
    for rep in range(b.reps.slow):
        for payload in (100, 1400):
            key = f"mem{payload}"

            def one(payload=payload, key=key):
                p = run([b.bench_bin("queue_memory"), str(count), str(payload)], "queue_memory", 60)
                s = p.json()
                if int(s["datagrams"]) != count:
                    raise Fail(f"queue holds {s['datagrams']} datagrams, not {count}")
                return {key: float(s["overhead_bytes"])}

            b.r.attempt([key], one, rep)


def saving(b):
    saved = os.path.join(b.work, "saved.bin")
    copy = os.path.join(b.work, "copy.bin")
    count, length = b.sizes.save_datagrams, b.sizes.save_length
    total = count * length
    for rep in range(b.reps.slow):
        def one():
            b.budget.need(30, "saving")
            for path in (saved, copy):
                if os.path.exists(path):
                    os.unlink(path)
            # Each timed write starts with nothing dirty in the page cache, so
            # neither pays for the other's write-back.
            os.sync()
            p = run([b.bench_bin("save_speed"), str(count), str(length), saved], "save_speed", 120)
            ours = float(p.json()["mb_per_s"])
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

        b.r.attempt(["save", "cat"], one, rep)


def memory_rows(t, b):
    count = b.sizes.queue_datagrams
    for payload in (100, 1400):
        key = f"mem{payload}"
        t.limit_row(f"5. memory, {count:,} queued datagrams of {payload} B", key,
                    lambda key=key: t.figure(key, 1, " B") + " per datagram above payload", "≤", 64, "≤ 64 B")


def saving_rows(t, b):
    count, length = b.sizes.save_datagrams, b.sizes.save_length
    t.ratio_row(f"6. saving {count:,} datagrams of {length} B", "save", t.mbs("save", of_ceiling=False), "cat",
                t.cell(lambda: f"cat of a {count * length / 1e9:g} GB file: {t.figure('cat', 1, ' MB/s')}"),
                ("≥", 0.5))
