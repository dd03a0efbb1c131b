"""The interpreter exiting while threads are inside block_reduce, are about
to enter it or call it from exit handlers.

Each case runs in a fresh interpreter, as the state under test belongs to the
process; a hang is a failure (see helpers.run_fresh_python).
"""

import textwrap

import pytest


def assert_clean_exit(result):
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr}"
    assert "terminate called" not in result.stderr and "Fatal Python error" not in result.stderr, (
        result.stderr)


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


@pytest.mark.tsan
@pytest.mark.parametrize("case", SHUTDOWNS)
def test_interpreter_exits_cleanly_with_threads_inside_the_module(case, fresh_python):
    # Timing decides which thread is where at exit: a few runs each.
    for _ in range(3):
        result = fresh_python(PRELUDE + textwrap.dedent(SHUTDOWNS[case]), check=False)
        assert_clean_exit(result)
        assert result.stderr == ""
        if case in EXPECTED_OUTPUT:
            assert result.stdout == EXPECTED_OUTPUT[case]
