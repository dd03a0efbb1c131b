"""PanicException: a fatal error of a call raised to Python, where it was
reported, and one that comes back through Python code the module runs
(conversion hooks, nested calls) resumed, not reported again.

The class is no module attribute: each case gets hold of it by provoking a
fatal error, in a fresh interpreter, so that what it breaks on the way (a
one-time lookup, a borrow) belongs to that process alone.
"""

import pytest


def test_fatal_error_becomes_panic_exception(fresh_python):
    # The first refusal of a non-sequence stride looks up
    # collections.abc.Sequence; making that import fail is a fatal error of
    # the call.
    result = fresh_python(
        """
        import sys
        import numpy as np
        import morvanel_core

        saved = sys.modules["collections.abc"]
        sys.modules["collections.abc"] = None
        try:
            try:
                morvanel_core.block_reduce(np.zeros(4), 2, "mean")
            except Exception:
                print("caught as Exception")
        except BaseException as error:
            panic = error
        sys.modules["collections.abc"] = saved
        cls = type(panic)
        print(cls.__module__, cls.__qualname__, [c.__name__ for c in cls.__mro__])
        print(str(panic))
        print(len(panic.args))
        sys.stdout.flush()
        # The failed lookup stored nothing: the next call makes it again.
        try:
            morvanel_core.block_reduce(np.zeros(4), 2, "mean")
        except TypeError as error:
            print(error)
        """
    )
    lines = result.stdout.splitlines()
    assert lines[0] == "morvanel_runtime PanicException ['PanicException', 'BaseException', 'object']"
    assert lines[1].startswith("could not look up collections.abc.Sequence: ModuleNotFoundError")
    assert lines[2] == "1"
    assert lines[3] == "argument 'stride': 'int' object is not an instance of 'Sequence'"
    # Reported where it was raised, with the one-time note on stack traces.
    assert "morvanel_core: fatal error in thread 'main'" in result.stderr
    assert "argument_conversion.cpp:" in result.stderr
    assert lines[1] in result.stderr
    assert result.stderr.count("MORVANEL_BACKTRACE") == 1


# Gets hold of PanicException, which is no module attribute, by making the
# first lookup of collections.abc.Sequence fail.
PANIC_PRELUDE = """
import sys
import numpy as np
import morvanel_core

saved = sys.modules["collections.abc"]
sys.modules["collections.abc"] = None
try:
    morvanel_core.block_reduce(np.zeros(4), 2, "mean")
except BaseException as error:
    PanicException = type(error)
sys.modules["collections.abc"] = saved
print("--- setup done", flush=True)
print("--- setup done", file=sys.stderr, flush=True)

class Hooks:
    def __init__(self, error):
        self.error = error
    def _raise(self, *args):
        raise self.error
    __index__ = __float__ = __len__ = __iter__ = _raise
    def __getitem__(self, i):
        raise IndexError

class bool:
    __module__ = "numpy"
    def __init__(self, error):
        self.error = error
    def __bool__(self):
        raise self.error

data = np.array([1.0, 2.0])
CALLS = {
    "__index__": lambda e: morvanel_core.block_reduce(data, [Hooks(e)], "sum"),
    "__len__": lambda e: morvanel_core.block_reduce(data, Hooks(e), "sum"),
    "__float__": lambda e: morvanel_core.block_reduce(data, [2], "sum", Hooks(e)),
    "__bool__": lambda e: morvanel_core.block_reduce(data, [2], "sum", None, bool(e)),
}
"""


@pytest.mark.parametrize("hook", ["__index__", "__len__", "__float__", "__bool__"])
def test_panic_exception_from_python_code_is_resumed(hook, fresh_python):
    result = fresh_python(
        PANIC_PRELUDE
        + f"""
original = PanicException("raised in {hook}")
try:
    try:
        CALLS["{hook}"](original)
    except Exception:
        print("caught as Exception")
except BaseException as error:
    print(type(error) is PanicException, error is original, str(error))
print(morvanel_core.block_reduce(data, [2], "sum"))
"""
    )
    stdout = result.stdout.split("--- setup done\n", 1)[1]
    stderr = result.stderr.split("--- setup done\n", 1)[1]
    assert stdout.splitlines() == [f"True False raised in {hook}", "[3.]"]
    # The notice, then the exception that came back from Python with its
    # traceback; the resumed fatal error is not reported a second time.
    notice, trace = stderr.split("Python stack trace below:\n", 1)
    assert "PanicException" in notice
    assert "Traceback (most recent call last)" in trace
    assert f"PanicException: raised in {hook}" in trace
    assert "fatal error in thread" not in stderr


def test_panic_exception_subclass_is_an_ordinary_error(fresh_python):
    result = fresh_python(
        PANIC_PRELUDE
        + """
class Subclass(PanicException):
    pass
original = Subclass("not resumed")
try:
    CALLS["__index__"](original)
except BaseException as error:
    print(error is original)
"""
    )
    assert result.stdout.split("--- setup done\n", 1)[1] == "True\n"
    assert result.stderr.split("--- setup done\n", 1)[1] == ""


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


@pytest.mark.tsan
def test_a_panic_resumed_through_nested_calls(fresh_python):
    result = fresh_python(NESTED_PANIC)
    assert result.stdout.splitlines() == ["True True True", "[1.0, 5.0]"]
    # Resumed once per level, each time with the traceback of the hook.
    assert result.stderr.count("Python stack trace below:") == 2
    assert result.stderr.count("fatal error in thread") == 1  # only where it first arose
