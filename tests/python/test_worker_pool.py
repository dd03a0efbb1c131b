"""The worker pool under many callers at once, every stack setting and any
rounding mode. Each case runs in a fresh interpreter: the pool and its
settings are made once per process."""

import os

import pytest


def settings(**values):
    return dict(os.environ, **values)


MANY_CALLERS_SCRIPT = """
import threading, time
import numpy as np
import morvanel_core

callers, seconds = 512, 3.0
transposed = np.ones((900, 600)).T                 # the window path
c_ordered = np.ones((600, 900))                    # the row path
expected = np.ones((200, 300))
start = threading.Barrier(callers)
wrong = []
calls = [0] * callers

def call(index):
    start.wait()
    stop = time.monotonic() + seconds
    while time.monotonic() < stop:
        for a in (transposed, c_ordered):
            if not np.array_equal(morvanel_core.block_reduce(a, (3, 3), "mean"), expected):
                wrong.append(index)
            calls[index] += 1

threads = [threading.Thread(target=call, args=(i,)) for i in range(callers)]
[t.start() for t in threads]
[t.join() for t in threads]
print(len(wrong), min(calls) > 0)
"""


# A worker waiting in a join once ran any job it found, the root of another
# call included, so its stack grew with the number of calls in flight: a few
# hundred callers overflowed 128 KiB worker stacks.
@pytest.mark.tsan
def test_many_threads_calling_at_once_on_small_worker_stacks(fresh_python):
    run = fresh_python(MANY_CALLERS_SCRIPT, env=settings(MORVANEL_NUM_THREADS="8", MORVANEL_MIN_STACK="131072"))
    assert run.stdout.strip() == "0 True"


STACK_SETTING_SCRIPT = """
import numpy as np
import morvanel_core

a = np.arange(3000.0 * 3000).reshape(3000, 3000).T
expected = morvanel_core.block_reduce(np.ascontiguousarray(a), (3, 3), "mean")
print(all(np.array_equal(morvanel_core.block_reduce(a, (3, 3), "mean"), expected)
          for _ in range(5)))
"""


# Every setting gives a working pool: numbers are raised to the least stack the
# pool needs and lowered to the most it gives, anything else is ignored.
@pytest.mark.parametrize("setting", [
    "0", "1", "16384", "24576", "131072", "8388608",
    str(10**15), str(2**64 - 1), str(10**23),
    "", "abc", "-1", "64k",
])
def test_every_stack_setting_gives_a_working_pool(fresh_python, setting):
    run = fresh_python(STACK_SETTING_SCRIPT,
                       env=settings(MORVANEL_NUM_THREADS="8", MORVANEL_MIN_STACK=setting))
    assert run.stdout.strip() == "True"


ROUNDING_SCRIPT = """
import ctypes
import numpy as np
import morvanel_core

libm = ctypes.CDLL("libm.so.6")
FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO = 0, 0x800, 0x400, 0xC00
modes = {"upward": FE_UPWARD, "downward": FE_DOWNWARD, "toward zero": FE_TOWARDZERO}
creator_mode, caller_mode = modes.get("{creator}", FE_TONEAREST), modes.get("{caller}", FE_TONEAREST)

libm.fesetround(creator_mode)
morvanel_core.block_reduce(np.ones(4), [2], "sum")  # creates the pool
libm.fesetround(caller_mode)
results = []
for tiles in ((1, 1), (256, 32)):                    # on the caller, on the workers
    f64 = np.tile([0.1, 5e-18], tiles)
    f64_up = np.tile([0.1, 0.2], tiles)              # to nearest rounds up here
    f32 = np.tile(np.array([1, 2.0**-30], np.float32), tiles)
    u8 = np.tile(np.array([2, 3], np.uint8), tiles)
    i32 = np.tile(np.array([-2, -3], np.int32), tiles)
    results += [
        set(morvanel_core.block_reduce(f64, (1, 2), "sum").ravel().tolist()) == {0.1},
        set(morvanel_core.block_reduce(f64_up, (1, 2), "sum").ravel().tolist()) == {0.1 + 0.2},
        set(morvanel_core.block_reduce(f32, (1, 2), "sum").ravel().tolist()) == {1.0},
        set(morvanel_core.block_reduce(u8, (1, 2), "mean", 255).ravel().tolist()) == {2},
        set(morvanel_core.block_reduce(i32, (1, 2), "mean").ravel().tolist()) == {-2},
    ]
print(results, libm.fegetround() == caller_mode)
"""


# The arithmetic is defined in round-to-nearest: neither the mode of the thread
# that created the pool nor the caller's own changes a result, and the
# caller's mode is as it was afterwards.
@pytest.mark.parametrize("creator, caller", [
    ("upward", "nearest"), ("downward", "nearest"), ("toward zero", "nearest"),
    ("nearest", "upward"), ("nearest", "downward"), ("upward", "toward zero"),
])
@pytest.mark.tsan
def test_results_do_not_depend_on_rounding_modes(fresh_python, creator, caller):
    script = ROUNDING_SCRIPT.replace("{creator}", creator).replace("{caller}", caller)
    assert fresh_python(script).stdout.strip() == f"{[True] * 10} True"
