"""Sub-interpreters. The module declares that it cannot be loaded in one,
which CPython enforces only in interpreters that check their extensions.

An interpreter with its own lock refuses every module that does not declare
support for a lock of its own, with or without that declaration; only a
shared-lock interpreter that checks extensions shows the declaration at work.
A legacy interpreter checks nothing and loads the module anyway.

All of it goes through CPython's private modules (_interpreters from 3.13 on,
_xxsubinterpreters and _testcapi on 3.12); a case skips where they are
missing.
"""

import importlib.util
import sys

import pytest

REFUSED = "does not support loading in subinterpreters"


def test_module_refuses_subinterpreters():
    # Private modules: _interpreters from 3.13 on, _xxsubinterpreters before.
    try:
        import _interpreters as interpreters
    except ImportError:
        interpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = interpreters.create()
    try:
        try:
            failure = interpreters.run_string(interpreter, "import morvanel_core")
            report = failure.formatted if failure is not None else "imported"
        except Exception as error:  # 3.12 raises where 3.13 returns
            report = str(error)
    finally:
        interpreters.destroy(interpreter)
    assert "ImportError" in report
    assert REFUSED in report


# Runs SUB in a new interpreter that shares the main interpreter's lock and
# checks its extensions or not (CHECK). The process's first call is made
# before, so that the values kept for the process are the main interpreter's.
SHARED_LOCK = '''
import sys
import numpy as np
import morvanel_core

assert morvanel_core.block_reduce(np.arange(4.0), [2], "sum").tolist() == [1.0, 5.0]
SUB = """
try:
    import morvanel_core
except ImportError as error:
    print("ImportError:", error, flush=True)
else:
    try:
        morvanel_core.block_reduce([1.0], [1], "sum")
    except Exception as error:
        print("imported; a call raised", type(error).__name__ + ":", error, flush=True)
"""
if sys.version_info >= (3, 13):
    import _interpreters
    interpreter = _interpreters.create(_interpreters.new_config("legacy", check_multi_interp_extensions=CHECK))
    try:
        failure = _interpreters.exec(interpreter, SUB)
    finally:
        _interpreters.destroy(interpreter)
    assert failure is None, failure.formatted
else:
    import _testcapi
    # gil=1 is the main interpreter's lock.
    assert _testcapi.run_in_subinterp_with_config(
        SUB, use_main_obmalloc=True, allow_fork=True, allow_exec=True, allow_threads=True,
        allow_daemon_threads=True, check_multi_interp_extensions=CHECK, gil=1) == 0
print("main interpreter:", morvanel_core.block_reduce(np.arange(4.0), [2], "sum").tolist())
'''


def shared_lock_interpreters_available():
    if sys.version_info >= (3, 13):
        if importlib.util.find_spec("_interpreters") is None:
            return False
        import _interpreters

        return hasattr(_interpreters, "new_config")
    if importlib.util.find_spec("_testcapi") is None:
        return False
    import _testcapi

    return hasattr(_testcapi, "run_in_subinterp_with_config")


@pytest.mark.parametrize(
    "check, outcome",
    [
        (True, f"ImportError: module morvanel_core {REFUSED}"),
        # Unsupported, but it must not crash: the call's argument is not an
        # instance of the process's ndarray type.
        (False, "imported; a call raised TypeError: argument 'a': 'list' object is not an instance of 'ndarray'"),
    ],
    ids=["checks extensions", "legacy"],
)
def test_shared_lock_subinterpreter(check, outcome, fresh_python):
    if not shared_lock_interpreters_available():
        pytest.skip("this CPython has no private module that makes a shared-lock sub-interpreter")
    result = fresh_python(f"CHECK = {check}\n" + SHARED_LOCK)
    assert result.stdout.splitlines() == [outcome, "main interpreter: [1.0, 5.0]"], result.stderr
