"""A fork after the worker pool exists, or while another thread is making a
value kept for the process: the child must get a working module of its own.

Each case runs in a fresh interpreter, which forks.
"""

import os

import pytest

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
def test_a_forked_child_gets_a_working_pool(busy_parent, fresh_python):
    result = fresh_python(f"BUSY_PARENT = {busy_parent}\n" + FORK_CHILD,
                          env=dict(os.environ, MORVANEL_NUM_THREADS="4"))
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


def test_a_fork_while_another_thread_makes_a_one_time_value(fresh_python):
    # The child has no thread to finish the lookup, nor to give up its lock.
    result = fresh_python(FORK_DURING_FIRST_CALL)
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


def test_multiprocessing_with_the_fork_start_method(fresh_python):
    result = fresh_python(MULTIPROCESSING_FORK)
    assert result.stdout == "True\n"
