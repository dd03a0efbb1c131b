"""What happens around a call when the process itself is in trouble: the
interpreter exiting while threads are inside block_reduce, a fork after the
worker pool exists, and one-time lookups that fail and must be retried.

Each case runs in a fresh interpreter, as the state under test belongs to the
process. Every run has a timeout: a hang is a failure, never a stuck suite.
"""

import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 120


def run(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=TIMEOUT, **kwargs)


def assert_clean_exit(result):
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr}"
    assert "terminate called" not in result.stderr and "Fatal Python error" not in result.stderr, (
        result.stderr)


# ------------------------------------------------------------ shutdown

PRELUDE = """
import os, sys, threading, time
import numpy as np
import morvanel_core

# One window of a broadcast input: no memory, a long walk without the lock.
LONG = np.broadcast_to(np.float64(1.5), (3000, 3000))
SMALL = np.arange(64.0).reshape(8, 8)

def long_calls():
    while True:
        morvanel_core.block_reduce(LONG, (3000, 3000), "sum")
        morvanel_core.block_reduce(SMALL, (2, 2), "mean")

class SlowToFinalize:
    # Frees the lock while module globals are torn down: daemon threads then
    # try to take it during finalization.
    sleep = time.sleep
    def __del__(self):
        self.sleep(0.5)
"""

SHUTDOWNS = {
    "exit right after a call": """
        print(morvanel_core.block_reduce(SMALL, (4, 4), "sum").tolist())
    """,
    "exit right after a call from another thread": """
        t = threading.Thread(target=lambda: print(morvanel_core.block_reduce(SMALL, (4, 4), "sum").tolist()))
        t.start()
    """,
    "sys.exit inside a thread after a call": """
        def work():
            print(morvanel_core.block_reduce(SMALL, (4, 4), "sum").tolist())
            sys.exit(3)  # ends the thread only
        t = threading.Thread(target=work)
        t.start()
        t.join()
    """,
    "sys.exit(0) from a conversion hook": """
        class Leave:
            def __index__(self):
                sys.exit(0)
        morvanel_core.block_reduce(SMALL, (4, 4), "sum")
        morvanel_core.block_reduce(SMALL, (Leave(), 4), "sum")
        print("not reached")
    """,
    # Daemon threads come back from the engine while the interpreter
    # finalizes; the interpreter would end them inside the module.
    "daemon threads in the middle of calls": """
        for _ in range(4):
            threading.Thread(target=long_calls, daemon=True).start()
        time.sleep(0.2)
    """,
    "daemon threads in the middle of calls, slow finalization": """
        keep = SlowToFinalize()
        for _ in range(4):
            threading.Thread(target=long_calls, daemon=True).start()
        time.sleep(0.2)
    """,
    # Python code run by a conversion gives up the lock inside the module.
    "daemon threads inside conversion hooks": """
        class Sleepy:
            def __index__(self):
                time.sleep(0.001)
                return 2
        def hook_calls():
            while True:
                morvanel_core.block_reduce(SMALL, (Sleepy(), 2), "max")
        keep = SlowToFinalize()
        for _ in range(4):
            threading.Thread(target=hook_calls, daemon=True).start()
        time.sleep(0.2)
    """,
    # The same in the first call of the process, before the module's engine
    # ever ran.
    "daemon threads inside the first call's conversion hooks": """
        class Sleepy:
            def __index__(self):
                for _ in range(300):
                    time.sleep(0.001)
                return 2
        keep = SlowToFinalize()
        for _ in range(4):
            threading.Thread(target=lambda: morvanel_core.block_reduce(SMALL, (Sleepy(), 2), "max"),
                             daemon=True).start()
        time.sleep(0.1)
    """,
    # One that never comes back must not hold the exit up for long.
    "a daemon thread blocked for good inside a conversion hook": """
        never = threading.Event()
        class Stuck:
            def __float__(self):
                entered.set()
                never.wait()
        entered = threading.Event()
        threading.Thread(target=lambda: morvanel_core.block_reduce(SMALL, (2, 2), "sum", Stuck()),
                         daemon=True).start()
        entered.wait()
    """,
    # Exit handlers that run after the module's own (registered before the
    # first call) may wait for daemon threads that keep calling.
    "an exit handler waiting for daemon threads that call": """
        import atexit, queue
        tasks, done = queue.Queue(), []
        atexit.register(lambda: print("done", len(done)))
        atexit.register(tasks.join)
        def worker():
            while True:
                tasks.get()
                done.append(morvanel_core.block_reduce(LONG[:1000], (1000, 3000), "sum"))
                tasks.task_done()
        for _ in range(2):
            threading.Thread(target=worker, daemon=True).start()
        morvanel_core.block_reduce(SMALL, (2, 2), "sum")
        for _ in range(20):
            tasks.put(None)
    """,
    # The thread that shuts the interpreter down may still call at exit, also
    # while daemon threads are parked.
    "a call from an exit handler": """
        import atexit
        atexit.register(lambda: print(morvanel_core.block_reduce(SMALL, (4, 4), "sum").tolist()))
        threading.Thread(target=long_calls, daemon=True).start()
        time.sleep(0.1)
    """,
}

EXPECTED_OUTPUT = {
    "exit right after a call": "[[216.0, 280.0], [728.0, 792.0]]\n",
    "exit right after a call from another thread": "[[216.0, 280.0], [728.0, 792.0]]\n",
    "sys.exit inside a thread after a call": "[[216.0, 280.0], [728.0, 792.0]]\n",
    "sys.exit(0) from a conversion hook": "",
    "a call from an exit handler": "[[216.0, 280.0], [728.0, 792.0]]\n",
    "an exit handler waiting for daemon threads that call": "done 20\n",
}


@pytest.mark.parametrize("case", SHUTDOWNS)
def test_interpreter_exits_cleanly_with_threads_inside_the_module(case):
    # Timing decides which thread is where at exit: a few runs each.
    for _ in range(3):
        result = run(PRELUDE + textwrap.dedent(SHUTDOWNS[case]))
        assert_clean_exit(result)
        assert result.stderr == ""
        if case in EXPECTED_OUTPUT:
            assert result.stdout == EXPECTED_OUTPUT[case]


# ------------------------------------------------------------ fork

FORK_CHILD = """
import os, sys, threading
import numpy as np
import morvanel_core

a = np.random.default_rng(1).random((300, 200))
calls = [(view, stride, m) for view, stride in ((a, (3, 4)), (a.T[::-1], (4, 3)))
         for m in morvanel_core.METHODS]
expected = [morvanel_core.block_reduce(*call) for call in calls]
busy = threading.Event()

def keep_busy():
    big = np.broadcast_to(np.float64(2.0), (2000, 2000))
    while True:
        busy.set()
        morvanel_core.block_reduce(big, (2000, 2000), "sum")

if BUSY_PARENT:
    threading.Thread(target=keep_busy, daemon=True).start()
    busy.wait()
pid = os.fork()
if pid == 0:
    ok = all((morvanel_core.block_reduce(*call) == want).all() for call, want in zip(calls, expected))
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
print("parent", (morvanel_core.block_reduce(*calls[0]) == expected[0]).all())
"""


@pytest.mark.parametrize("busy_parent", [False, True], ids=["idle pool", "pool busy in the parent"])
def test_a_forked_child_gets_a_working_pool(busy_parent):
    result = run(f"BUSY_PARENT = {busy_parent}\n" + FORK_CHILD,
                 env=dict(os.environ, MORVANEL_NUM_THREADS="4"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["child 0", "parent True"], result.stderr


FORK_DURING_FIRST_CALL = """
import os, signal, sys, threading, time
import numpy as np
import morvanel_core

class SlowVersion:
    # The first call parses NumPy's version with this class: slowed down, the
    # one-time lookup of NumPy's table is still being made when the main
    # thread forks.
    def __init__(self, version):
        self.major = int(version.split(".")[0])
        started.set()
        time.sleep(0.5)

np.lib.NumpyVersion = SlowVersion
started = threading.Event()
a = np.arange(8.0)
first = threading.Thread(target=lambda: print("thread", morvanel_core.block_reduce(a, [4], "sum").tolist()))
first.start()
started.wait()
pid = os.fork()
if pid == 0:
    print("child", morvanel_core.block_reduce(a, [4], "sum").tolist(), flush=True)
    os._exit(0)
first.join()
for _ in range(300):
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child status", os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.1)
else:
    os.kill(pid, signal.SIGKILL)
    print("child hung")
"""


def test_a_fork_while_another_thread_makes_a_one_time_value():
    # The child has no thread to finish the lookup, nor to give up its lock.
    result = run(FORK_DURING_FIRST_CALL)
    assert result.returncode == 0, result.stderr
    assert sorted(result.stdout.splitlines()) == ["child [6.0, 22.0]", "child status 0", "thread [6.0, 22.0]"]


MULTIPROCESSING_FORK = """
import multiprocessing
import numpy as np
import morvanel_core

def reduce(seed):
    a = np.random.default_rng(seed).random((64, 96)).astype(np.float32)
    return seed, morvanel_core.block_reduce(a, (4, 8), "mean").tobytes()

if __name__ == "__main__":
    parent = dict(reduce(seed) for seed in range(8))  # the pool exists before the fork
    with multiprocessing.get_context("fork").Pool(3) as workers:
        children = dict(workers.map(reduce, range(8)))
    print(children == parent)
"""


def test_multiprocessing_with_the_fork_start_method():
    result = run(MULTIPROCESSING_FORK)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n"


# ------------------------------------------------------------ failed lookups

PANIC_CHECK = """
import sys, types
import numpy as np
import morvanel_core

def outcome(*args):
    try:
        morvanel_core.block_reduce(*args)
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    except BaseException as error:
        assert type(error).__bases__ == (BaseException,)
        return f"{type(error).__name__}: {error}"
    return "returned"
"""


def outcomes(result):
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_failed_lookups_of_collections_abc_are_retried():
    result = run(PANIC_CHECK + textwrap.dedent("""
        a = np.zeros(4)
        real = sys.modules["collections.abc"]
        no_sequence = types.ModuleType("collections.abc")
        not_a_type = types.ModuleType("collections.abc")
        not_a_type.Sequence = 5
        for stand_in in (None, no_sequence, not_a_type, real):
            sys.modules["collections.abc"] = stand_in
            print(outcome(a, 2, "mean"))
        # Found once, kept: the module no longer matters.
        sys.modules["collections.abc"] = None
        print(outcome(a, {2}, "mean"))
        sys.modules["collections.abc"] = real
    """))
    lines = outcomes(result)
    prefix = "PanicException: could not look up collections.abc.Sequence: "
    assert lines[0].startswith(prefix + "ModuleNotFoundError"), lines[0]
    assert lines[1].startswith(prefix + "AttributeError") and "Sequence" in lines[1], lines[1]
    assert lines[2] == prefix + "TypeError: 'int' object is not an instance of 'type'"
    assert lines[3:] == [
        "TypeError: argument 'stride': 'int' object is not an instance of 'Sequence'",
        "TypeError: argument 'stride': 'set' object is not an instance of 'Sequence'",
    ]


def test_numpy_failing_inside_its_lookup_is_retried():
    # Beyond an unimportable NumPy: each later step of the lookup failing.
    result = run(PANIC_CHECK + textwrap.dedent("""
        a = np.arange(4.0)
        core = sys.modules["numpy._core.multiarray" if np.__version__ >= "2" else "numpy.core.multiarray"]
        real_api = core._ARRAY_API
        real_version_class = np.lib.NumpyVersion

        class Broken:
            def __init__(self, version):
                raise RuntimeError("version parser broken")

        steps = [
            lambda: setattr(np.lib, "NumpyVersion", Broken),
            lambda: (setattr(np.lib, "NumpyVersion", real_version_class),
                     setattr(core, "_ARRAY_API", "not a capsule")),
            lambda: delattr(core, "_ARRAY_API"),
            lambda: setattr(core, "_ARRAY_API", real_api),
            # Found once, kept: the attribute no longer matters.
            lambda: setattr(core, "_ARRAY_API", "not a capsule"),
        ]
        for step in steps:
            step()
            print(outcome(a, [2], "mean"))
        core._ARRAY_API = real_api
    """))
    lines = outcomes(result)
    prefix = "PanicException: Failed to access NumPy array API capsule: "
    assert lines[0] == prefix + "RuntimeError: version parser broken"
    assert lines[1] == prefix + "TypeError: 'str' object is not an instance of 'PyCapsule'"
    assert lines[2].startswith(prefix + "AttributeError") and "_ARRAY_API" in lines[2], lines[2]
    assert lines[3:] == ["returned", "returned"]


def test_a_failed_first_lookup_raced_by_many_threads():
    result = run(PANIC_CHECK + textwrap.dedent("""
        import threading
        a = np.arange(8.0)
        saved = sys.modules["numpy"]
        sys.modules["numpy"] = None
        start = threading.Barrier(8)
        seen = []
        def first_call():
            start.wait()
            seen.append(outcome(a, [2], "sum").split(":")[0])
        threads = [threading.Thread(target=first_call) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        sys.modules["numpy"] = saved
        print(sorted(set(seen)), len(seen))
        print(outcome(a, [2], "sum"), morvanel_core.block_reduce(a, [4], "sum").tolist())
    """))
    assert outcomes(result) == ["['PanicException'] 8", "returned [6.0, 22.0]"]


NESTED_PANIC = """
import sys
import numpy as np
import morvanel_core
from borrow_registry import exclusive_borrow

data = np.arange(4.0)
held = np.zeros(3)
morvanel_core.block_reduce(data, [1], "sum")  # the registry exists from here on
with exclusive_borrow(held):
    try:
        morvanel_core.block_reduce(held, [1], "sum")
    except BaseException as error:
        panic = error

class Inner:
    def __index__(self):
        raise panic

class Outer:
    # A call made from a hook of another call, whose own hook raises.
    def __index__(self):
        morvanel_core.block_reduce(data, [Inner()], "sum")
        return 2

try:
    morvanel_core.block_reduce(data, [Outer()], "sum")
except Exception:
    print("caught as Exception")
except BaseException as error:
    print(type(error) is type(panic), error is not panic, str(error) == str(panic))
print(morvanel_core.block_reduce(data, [2], "sum").tolist())
"""


def test_a_panic_resumed_through_nested_calls():
    here = os.path.dirname(os.path.abspath(__file__))
    result = run(NESTED_PANIC, env=dict(os.environ, PYTHONPATH=os.pathsep.join(
        [here] + os.environ.get("PYTHONPATH", "").split(os.pathsep))))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True True True", "[1.0, 5.0]"]
    # Resumed once per level, each time with the traceback of the hook.
    assert result.stderr.count("Python stack trace below:") == 2
    assert result.stderr.count("fatal error in thread") == 1  # only where it first arose
