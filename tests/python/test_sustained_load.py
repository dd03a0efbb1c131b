"""block_reduce under sustained load from 16 Python threads.

For a bounded time every thread calls block_reduce over and over on a mix of
arrays: views of one shared base array (so that many shared borrows of one
memory coexist), shared arrays of every element type, and arrays private to
the thread; every method, with and without fill values and skipna, on inputs
from a few elements to a few megabytes. Every result must equal, bit for bit,
the result of the same call made before on a single thread, and the resident
set must stay flat once the process has warmed up (result buffers come from
the C heap, which tracemalloc cannot see).

MORVANEL_LOAD_SECONDS sets the duration (scripts/soak.sh runs it for long).
"""

import gc
import os
import threading
import time

import numpy as np
import pytest

import borrow_registry as reg
import morvanel_core
from helpers import DTYPES, MIB, bits, rss

THREADS = 16
SECONDS = float(os.environ.get("MORVANEL_LOAD_SECONDS", "3"))
WARM_UP = min(1.0, SECONDS / 3)


def shared_jobs(rng):
    base = rng.standard_normal((384, 512)) * 1e3
    base[rng.random(base.shape) < 0.1] = np.nan
    base[rng.random(base.shape) < 0.05] = -0.0
    views = [base, base.T, base[::-1, ::2], base[10:300, 7:], base.reshape(48, 8, 512),
             base.reshape(4, 96, 8, 64), base[::3, ::-5], base[100:101]]
    typed = [base.astype(np.float32), np.nan_to_num(base).astype(np.int16),
             np.nan_to_num(base).astype(np.uint8), np.nan_to_num(base).astype(np.int64)[:, ::-1],
             np.nan_to_num(base).astype(np.uint16).T, np.nan_to_num(base).astype(np.intc)]
    large = rng.random((1024, 1024), dtype=np.float32)  # 4 MiB, a 4 MiB result at (1, 1)
    tiny = np.arange(12.0).reshape(3, 4)
    jobs = []
    for view in views + typed + [large, tiny]:
        trailing = [(2, 3), (1, 1), (7, 4), (5, 64)]
        for k, method in enumerate(morvanel_core.METHODS):
            stride = (1,) * (view.ndim - 2) + trailing[k % len(trailing)][-view.ndim:]
            fill = None if k % 2 else float(np.nan_to_num(view.flat[k]))
            jobs.append((view, stride, method, fill, k % 3 != 0))
    return base, jobs


def private_jobs(seed):
    rng = np.random.default_rng(seed)
    dtype = DTYPES[seed % len(DTYPES)]
    if dtype.kind == "f":
        own = (rng.standard_normal((97, 130, 3)) * 100).astype(dtype)
        own[rng.random(own.shape) < 0.2] = np.nan
    else:
        own = rng.integers(0, 100, (97, 130, 3)).astype(dtype)
    return [(own, (2, 5, 1), "mean", None, True), (own[::-1], (3, 3, 3), "max", 7.0, False),
            (own.transpose(2, 0, 1), (1, 4, 4), "sum", None, False),
            (own[:, ::2, 1], (8, 1), "nearest", None, True), (own[5:6], (1, 130, 2), "min", 3.0, True)]


@pytest.mark.tsan
def test_sixteen_threads_under_load():
    rng = np.random.default_rng(2024)
    base, shared = shared_jobs(rng)
    private = [private_jobs(seed) for seed in range(THREADS)]
    # The single-threaded reference run.
    expected_shared = [bits(morvanel_core.block_reduce(*job)).copy() for job in shared]
    expected_private = [[bits(morvanel_core.block_reduce(*job)).copy() for job in jobs] for jobs in private]

    start = threading.Barrier(THREADS + 1)
    stop = threading.Event()
    calls = [0] * THREADS
    failures = []

    def work(k):
        pick = np.random.default_rng(k)
        own, own_expected = private[k], expected_private[k]
        start.wait()
        while not stop.is_set():
            if pick.random() < 0.25:
                i = int(pick.integers(len(own)))
                job, want = own[i], own_expected[i]
            else:
                i = int(pick.integers(len(shared)))
                job, want = shared[i], expected_shared[i]
            try:
                got = bits(morvanel_core.block_reduce(*job))
            except BaseException as error:  # noqa: B036 - a panic must be reported, not end the thread
                failures.append((k, repr(error)))
                return
            if got.shape != want.shape or not np.array_equal(got, want):
                failures.append((k, job[1:], "differs from the single-threaded result"))
            calls[k] += 1
            del got

    threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
    for thread in threads:
        thread.start()
    start.wait()
    time.sleep(WARM_UP)
    gc.collect()
    warm_calls, warm_rss = sum(calls), rss()
    time.sleep(SECONDS - WARM_UP)
    gc.collect()
    end_calls, end_rss = sum(calls), rss()
    stop.set()
    for thread in threads:
        thread.join()

    print(f"\nload: {sum(calls)} calls by {THREADS} threads in {SECONDS:.1f} s "
          f"(per thread {min(calls)}-{max(calls)}); resident set {warm_rss / MIB:.1f} MiB after "
          f"{WARM_UP:.1f} s warm-up ({warm_calls} calls), {end_rss / MIB:.1f} MiB at the end "
          f"({end_calls - warm_calls} calls later)")
    assert not failures, failures[:10]
    assert min(calls) > 0, calls
    grown = end_rss - warm_rss
    assert grown < 96 * MIB, f"resident set grew by {grown / MIB:.1f} MiB under load after warm-up"
    # Every shared borrow of the base array's memory was given back.
    reg.assert_not_borrowed(base)
