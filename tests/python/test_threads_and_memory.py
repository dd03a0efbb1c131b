"""block_reduce under many Python threads, and what it leaves behind.

The engine runs without the interpreter lock on a shared worker pool, reads
the caller's memory in place and hands NumPy a buffer of its own, so the
faults to look for are results that change under concurrency, a lock that is
not really released, and references or buffers that are never given back.
The result buffers come from the C heap, which tracemalloc cannot see; the
memory checks read the resident set size instead, with generous margins.
"""

import gc
import os
import sys
import threading
import time
import weakref

import numpy as np
import pytest

import morvanel_core
from helpers import MIB, bits, rss


@pytest.mark.tsan
def test_many_threads_on_one_shared_array_and_its_views():
    rng = np.random.default_rng(11)
    shared = rng.standard_normal((257, 301))
    shared[rng.random(shared.shape) < 0.1] = np.nan
    shared[rng.random(shared.shape) < 0.05] = -0.0
    small = np.nan_to_num(shared * 1000).astype(np.int32)
    views = [shared, shared.T, shared[::-1, ::2], shared[10:200, 5:], small, small[:, ::-3],
             shared.reshape(257, 7, 43)]
    jobs = []
    for view in views:
        for method in morvanel_core.METHODS:
            stride = (3, 4) if view.ndim == 2 else (1, 2, 5)
            jobs.append((view, stride, method, None, True))
            jobs.append((view, stride[::-1], method, 0.0, False))
    expected = [bits(morvanel_core.block_reduce(*job)) for job in jobs]

    threads = 16
    start = threading.Barrier(threads)
    failures = []

    def work(k):
        start.wait()
        for round_ in range(6):
            for i in range(len(jobs)):
                j = (i + k * 7 + round_) % len(jobs)  # threads meet on different jobs
                got = bits(morvanel_core.block_reduce(*jobs[j]))
                if got.shape != expected[j].shape or not np.array_equal(got, expected[j]):
                    failures.append((k, j))

    pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    assert not failures, f"results differ from the single-threaded run: (thread, job) {failures[:10]}"


WORKER_COUNT_SCRIPT = """
import hashlib
import numpy as np
import morvanel_core

rng = np.random.default_rng(5)
a = rng.standard_normal((96, 130)) * 1e3
a[rng.random(a.shape) < 0.2] = np.nan
digest = hashlib.sha256()
for view in (a, a.T, a[::-1, ::3], a.reshape(8, 12, 130), a.astype(np.float32),
             np.nan_to_num(a).astype(np.int64)[:, ::-2]):
    for method in morvanel_core.METHODS:
        for stride in ((3, 5), (1, 2), (7, 1)):
            stride = (1,) * (view.ndim - 2) + stride
            result = morvanel_core.block_reduce(view, stride, method, 0.0, method != "sum")
            digest.update(repr(result.shape).encode() + result.tobytes())
print(digest.hexdigest())
"""


@pytest.mark.tsan
def test_results_do_not_depend_on_the_worker_count(fresh_python):
    digests = {}
    for workers in ("1", "2", "7"):
        run = fresh_python(WORKER_COUNT_SCRIPT, env=dict(os.environ, MORVANEL_NUM_THREADS=workers))
        digests[workers] = run.stdout.strip()
    assert len(set(digests.values())) == 1, digests


FIRST_CALLS_SCRIPT = """
import threading
import numpy as np
import morvanel_core

a = np.arange(64.0).reshape(8, 8)
start = threading.Barrier(16)
results = []

def first_call():
    start.wait()
    results.append(morvanel_core.block_reduce(a, (4, 4), "sum").tolist())

threads = [threading.Thread(target=first_call) for _ in range(16)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(len(results), all(r == [[216.0, 280.0], [728.0, 792.0]] for r in results))
"""


@pytest.mark.tsan
def test_first_calls_of_a_process_from_many_threads_at_once(fresh_python):
    # Everything made once per process (NumPy's table, the pool, the borrow
    # registry, the holder class) is made here by racing threads.
    for _ in range(3):
        run = fresh_python(FIRST_CALLS_SCRIPT, check=False)
        assert (run.returncode, run.stdout.strip()) == (0, "16 True"), run.stderr


@pytest.mark.tsan
def test_other_python_threads_run_during_a_long_reduction():
    # One window over a broadcast input: no memory, a long walk with the lock released.
    side = 4096
    while True:
        a = np.broadcast_to(np.float64(1.5), (side, side))
        began = time.perf_counter()
        morvanel_core.block_reduce(a, (side, side), "sum")
        if time.perf_counter() - began >= 0.3 or side >= 65536:
            break
        side *= 2

    stamps = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.05)
    began = time.perf_counter()
    result = morvanel_core.block_reduce(a, (side, side), "sum")
    ended = time.perf_counter()
    stop.set()
    ticker.join()

    assert result.tolist() == [[1.5 * side * side]]
    middle = [t for t in stamps if began + 0.25 * (ended - began) < t < began + 0.75 * (ended - began)]
    assert len(middle) >= 5, (
        f"the ticking thread ran {len(middle)} times in the middle half of a "
        f"{ended - began:.3f} s call: the interpreter lock was held"
    )


@pytest.mark.tsan
def test_reference_counts_of_the_arguments_are_unchanged():
    # Fresh objects only: interned strings and NumPy 2's built-in descriptors
    # are immortal, and their counts never move.
    descr = np.dtype(np.float64).newbyteorder("=")
    a = np.arange(48.0).reshape(6, 8).astype(descr)
    assert a.dtype is descr
    stride = [2, 3]
    method = "".join(["me", "an"])
    fill = float("3.5")
    skipna = np.bool_(True)
    watched = [a, stride, method, fill, skipna, descr]
    before = [sys.getrefcount(x) for x in watched]

    for _ in range(2000):
        morvanel_core.block_reduce(a, stride, method, fill, skipna)
        morvanel_core.block_reduce(a=a, stride=stride, method=method, fill_value=fill, skipna=skipna)
        morvanel_core.block_reduce(a.T, stride[::-1], method)
        for bad in [(a, stride, "median"), (a, [2], method), (a, [2, 0], method), (a, stride, method, "x"),
                    (a.astype(bool), stride, method)]:
            try:
                morvanel_core.block_reduce(*bad)
            except (TypeError, ValueError):
                pass
    del bad  # it holds the arguments too

    assert [sys.getrefcount(x) for x in watched] == before
    result = morvanel_core.block_reduce(a, stride, method)
    # Counted outside the asserts, whose rewriting keeps temporaries alive.
    result_refs = sys.getrefcount(result)  # the name and the call's argument
    holder_refs = sys.getrefcount(result.base)  # the result and the call's argument
    assert (result_refs, holder_refs) == (2, 2)


def test_memory_does_not_grow_over_many_calls():
    a = np.random.default_rng(3).random((512, 512))  # 2 MiB
    calls = [(a, (2, 2), "mean"), (a.T, (4, 1), "max"), (a[::-1, ::2], (1, 1), "nearest"),
             (a.astype(np.uint16), (3, 3), "sum"), (a.reshape(4, 128, 512), (1, 2, 2), "min")]

    def round_():
        for call in calls:
            result = morvanel_core.block_reduce(*call)
            del result

    for _ in range(30):
        round_()
    gc.collect()
    before = rss()
    for _ in range(400):  # about 3 MiB of results per round: a leak would be gigabytes
        round_()
    gc.collect()
    grown = rss() - before
    assert grown < 64 * MIB, f"resident set grew by {grown / MIB:.1f} MiB over 2000 calls"


@pytest.mark.tsan
def test_a_dropped_result_frees_its_buffer():
    src = np.broadcast_to(np.uint8(7), (8192, 8192))  # 64 MiB of logical elements, no memory
    gc.collect()
    before = rss()
    result = morvanel_core.block_reduce(src, (1, 1), "nearest")
    assert result.nbytes == 64 * MIB and int(result[8191, 8191]) == 7
    assert not result.flags.owndata and result.base is not None and result.flags.writeable
    held = rss()
    assert held - before > 48 * MIB, "the result's pages should be resident once written"

    gone = weakref.ref(result)
    del result
    gc.collect()
    assert gone() is None
    assert rss() < held - 48 * MIB, "the result buffer was not given back when the result was freed"


@pytest.mark.tsan
def test_the_result_does_not_keep_the_input_alive():
    a = np.arange(24.0).reshape(4, 6)
    result = morvanel_core.block_reduce(a, (2, 3), "sum")
    input_gone = weakref.ref(a)
    del a
    gc.collect()
    assert input_gone() is None
    assert result.tolist() == [[24.0, 42.0], [96.0, 114.0]]
    result[0, 0] = -1.0  # writeable and its own memory
    assert result.tolist() == [[-1.0, 42.0], [96.0, 114.0]]
