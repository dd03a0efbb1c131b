"""The worker pool under many callers at once, every stack setting and any
rounding mode. Each case runs in a fresh interpreter: the pool and its
settings are made once per process."""

import os
import platform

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


POOL_REFUSED_SCRIPT = """
import resource
import numpy as np
import morvanel_core

a = np.ones((64, 64)).T  # any input with elements: every such call starts the pool
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20), hard))  # no room for a 1 GiB stack
for _ in range(2):
    try:
        morvanel_core.block_reduce(a, (2, 2), "mean")
        print("no error")
    except BaseException as error:
        print(type(error).__name__, error)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(morvanel_core.block_reduce(a, (2, 2), "mean").tolist() == np.ones((32, 32)).tolist())
"""


# A pool whose workers the OS will not start is a fatal error of every call
# whose input has elements (each starts the pool first, even one that then
# reduces on the calling thread), until one succeeds; nothing of the failed
# attempt is kept.
def test_a_pool_the_system_refuses_is_a_panic_until_it_can_start(fresh_python):
    run = fresh_python(POOL_REFUSED_SCRIPT, env=settings(MORVANEL_NUM_THREADS="4",
                                                         MORVANEL_MIN_STACK=str(1 << 30)))
    refused = ("PanicException the worker pool could not start worker 1 of 4 with a stack of "
               f"{1 << 30} bytes: Resource temporarily unavailable")
    assert run.stdout.splitlines() == [refused, refused, "True"]
    assert run.stderr.count("could not start worker 1 of 4") == 2


# Reads and sets the calling thread's floating-point environment.
FLOAT_ENVIRONMENT_SCRIPT = """
import ctypes

libm = ctypes.CDLL("libm.so.6")
ROUNDING = {"nearest": 0, "upward": 0x800, "downward": 0x400, "toward zero": 0xC00}
FE_DFL_ENV = ctypes.c_void_p(-1)  # glibc's


def fenv():
    # x86-64 glibc's fenv_t: the x87 environment, its control word first,
    # then MXCSR at byte 28.
    env = (ctypes.c_uint8 * 32)()
    libm.fegetenv(env)
    return env


def environment():
    # The status flags are left out of both control registers.
    env = fenv()
    return int.from_bytes(bytes(env[0:2]), "little"), int.from_bytes(bytes(env[28:32]), "little") & ~0x3F


def set_mode(name):
    libm.fesetenv(FE_DFL_ENV)
    libm.fesetround(ROUNDING.get(name, 0))
    if name == "flush to zero":  # and denormals are zero
        env = fenv()
        env[28:32] = (int.from_bytes(bytes(env[28:32]), "little") | 0x8040).to_bytes(4, "little")
        libm.fesetenv(env)
"""

ROUNDING_SCRIPT = FLOAT_ENVIRONMENT_SCRIPT + """
import numpy as np
import borrow_registry as reg
import morvanel_core

set_mode("{creator}")
morvanel_core.block_reduce(np.ones(4), [2], "sum")  # creates the pool
set_mode("nearest")

# (what, array, stride, method, fill value, every element of the result in
# round-to-nearest with subnormals kept), all built in the default mode.
cases = []
for tiles, where in (((1, 1), "on the caller"), ((256, 32), "on the workers")):
    cases += [
        (f"f64 sum to nearest, down {where}", np.tile([0.1, 5e-18], tiles), (1, 2), "sum", None, 0.1),
        (f"f64 sum to nearest, up {where}", np.tile([0.1, 0.2], tiles), (1, 2), "sum", None, 0.1 + 0.2),
        (f"f32 sum {where}", np.tile(np.array([1, 2.0**-30], np.float32), tiles), (1, 2), "sum", None, 1.0),
        (f"f64 subnormal sum {where}", np.tile([2.0**-1074] * 2, tiles), (1, 2), "sum", None, 2.0**-1073),
        (f"u8 mean skipping its fill {where}", np.tile(np.array([2, 3], np.uint8), tiles), (1, 2), "mean", 255, 2),
        (f"i32 mean {where}", np.tile(np.array([-2, -3], np.int32), tiles), (1, 2), "mean", None, -2),
    ]
# The fill value is converted on the calling thread, before any worker runs:
# to a double (by NumPy, for its own scalars), then to the element type.
one_and_a_bit = np.longdouble(1) + np.longdouble(2.0**-60)
cases += [
    ("u8 fill 2.5, rint to 2", np.array([2, 3], np.uint8), [2], "mean", 2.5, 3),
    ("f32 fill 0.1, the nearest f32", np.array([0.1, 5], np.float32), [2], "mean", 0.1, 5),
    ("f32 fill 1e300, +inf", np.array([np.inf, 1], np.float32), [2], "mean", 1e300, 1),
    ("f32 fill 2**-149, a subnormal", np.array([2.0**-149, 5], np.float32), [2], "mean", 2.0**-149, 5),
    ("i64 fill int64(2**53 + 1), a tie down", np.array([2**53, 5]), [2], "mean", np.int64(2**53 + 1), 5),
    ("i64 fill int64(2**53 + 3), a tie up", np.array([2**53 + 4, 5]), [2], "mean", np.int64(2**53 + 3), 5),
    ("f64 fill longdouble 1 + 2**-60", np.array([1.0, 5]), [2], "mean", one_and_a_bit, 5),
    ("f64 fill longdouble -1 - 2**-60", np.array([-1.0, 5]), [2], "mean", -one_and_a_bit, 5),
]
exclusively_borrowed = np.zeros(4)
huge = np.broadcast_to(np.zeros(1, np.uint8), (2**31, 2**31))
failing = [
    ("MemoryError", lambda: morvanel_core.block_reduce(huge, (1, 1), "nearest", 0.5)),
    ("PanicException", lambda: morvanel_core.block_reduce(exclusively_borrowed, [2], "sum", 0.1)),
    ("ValueError", lambda: morvanel_core.block_reduce(np.ones(4), [2], "median", 0.1)),
]

set_mode("{caller}")
caller_environment = environment()
wrong = []
results = []
for what, a, stride, method, fill_value, _ in cases:
    results.append(morvanel_core.block_reduce(a, stride, method, fill_value))
    if environment() != caller_environment:
        wrong.append(f"environment after {what}")
with reg.exclusive_borrow(exclusively_borrowed):
    for name, call in failing:
        try:
            call()
            wrong.append(f"no {name}")
        except BaseException as error:
            if type(error).__name__ != name:
                wrong.append(f"{type(error).__name__}, not {name}")
        if environment() != caller_environment:
            wrong.append(f"environment after the {name}")
set_mode("nearest")  # compared in the default mode: flush-to-zero would compare subnormals as 0
for (what, *_, expected), result in zip(cases, results):
    if set(result.ravel().tolist()) != {expected}:
        wrong.append(f"{what}: {result.ravel()[:2].tolist()}")
print(wrong)
"""


# The arithmetic is defined in round-to-nearest with subnormals kept: neither
# the mode of the thread that created the pool nor the caller's own changes a
# result, the fill value's conversion included, and the caller's mode is as
# it was afterwards, also after a call that fails.
@pytest.mark.skipif(platform.machine() != "x86_64", reason="reads x86-64 glibc's fenv_t")
@pytest.mark.parametrize("creator, caller", [
    ("upward", "nearest"), ("downward", "nearest"), ("toward zero", "nearest"),
    ("nearest", "upward"), ("nearest", "downward"), ("upward", "toward zero"),
    ("nearest", "flush to zero"),
])
@pytest.mark.tsan
def test_results_do_not_depend_on_rounding_modes(fresh_python, creator, caller):
    script = ROUNDING_SCRIPT.replace("{creator}", creator).replace("{caller}", caller)
    assert fresh_python(script).stdout.strip() == "[]"


CALLBACK_SCRIPT = FLOAT_ENVIRONMENT_SCRIPT + """
import numpy as np
import morvanel_core

MODES = ("nearest", "upward", "downward", "toward zero", "flush to zero")
set_mode("nearest")
default_environment = environment()
# Means that skip their fill value, 8 in the default environment. For u8
# the fill rounds half to even: 2.5 is 2, leaving 3, 10 and 10, but 3 upward
# (7); 3.5 is 4, leaving 3, 11 and 11, but 3 downward or toward zero (9).
# NumPy's int64 2**53 + 1 becomes the double 2**53 (a tie, to even), but
# 2**53 + 2 upward, and the i64 mean takes in 2**53.
ARRAYS_AND_FILLS = [
    (np.array([2, 3, 10, 10], np.uint8), 2.5),
    (np.array([3, 4, 11, 11], np.uint8), 3.5),
    (np.array([2**53, 8, 8, 8], np.int64), np.int64(2**53 + 1)),
]
seen = []


def hook(mode, value):
    # Notes the environment it is called in, then leaves `mode` set.
    def run(self):
        seen.append(environment())
        set_mode(mode)
        return value
    return run


def calls(mode, a, fill):
    index = type("Index", (), {"__index__": hook(mode, 4)})
    length = type("Length", (), {"__len__": hook(mode, 1), "__getitem__": lambda self, i: (4,)[i]})
    to_float = type("Float", (), {"__float__": hook(mode, float(fill))})
    numpy_bool = type("bool", (), {"__module__": "numpy", "__bool__": hook(mode, True)})
    return [
        ("a stride entry's __index__", (a, (index(),), "mean", fill)),
        ("the stride's __len__", (a, length(), "mean", fill)),
        ("the fill value's __float__", (a, (4,), "mean", to_float())),
        ("skipna's __bool__", (a, (4,), "mean", fill, numpy_bool())),
        ("every hook in turn", (a, (index(),), "mean", to_float(), numpy_bool())),
    ]


wrong = []
for caller in MODES:
    for mode in MODES[1:]:
        for a, fill in ARRAYS_AND_FILLS:
            for what, args in calls(mode, a, fill):
                seen.clear()
                set_mode(caller)
                caller_environment = environment()
                result = morvanel_core.block_reduce(*args).tolist()
                after = environment()
                set_mode("nearest")
                case = f"{caller} caller, {mode} from {what}, fill {fill}"
                if result != [8]:
                    wrong.append(f"{case}: {result}")
                if after != caller_environment:
                    wrong.append(f"{case}: the caller's environment is not back")
                if len(seen) == 0 or any(hooked != default_environment for hooked in seen):
                    wrong.append(f"{case}: a hook ran in another environment")
print(wrong)
"""


# Python code that the call runs (the arguments' hooks) runs in the default
# environment, and whatever mode it leaves set changes neither the fill
# value's rounding nor the caller's environment afterwards.
@pytest.mark.skipif(platform.machine() != "x86_64", reason="reads x86-64 glibc's fenv_t")
def test_modes_set_by_the_arguments_hooks_end_with_them(fresh_python):
    assert fresh_python(CALLBACK_SCRIPT).stdout.strip() == "[]"
