"""Values kept for the process are made by the first call that needs them,
and a failed attempt stores nothing, so the next call tries again: NumPy's C
API, collections.abc.Sequence.

Each case runs in a fresh interpreter, since a value once found is kept for
the process.
"""

import textwrap

import pytest


def test_numpy_is_loaded_by_the_first_call_past_binding(fresh_python):
    result = fresh_python(
        """
        import sys
        import morvanel_core
        for args, kwargs in [((), {"bogus": 1}), (([1], [2], "sum"), {})]:
            try:
                morvanel_core.block_reduce(*args, **kwargs)
            except TypeError as error:
                print("numpy" in sys.modules, error)
        """
    )
    assert result.stdout.splitlines() == [
        "False block_reduce() got an unexpected keyword argument 'bogus'",
        "True argument 'a': 'list' object is not an instance of 'ndarray'",
    ]


# NumPy is imported and the input made first; then NumPy (or only its core
# module) is made unimportable, which the module's lookup meets at its first
# call.
PREFIX = "Failed to access NumPy array API capsule: "

SCRIPT = """
import sys
import numpy as np
import morvanel_core

a = np.arange(4.0)
{block}

def attempt(*args):
    try:
        morvanel_core.block_reduce(*args)
    except Exception as error:
        print("caught as Exception:", type(error).__name__, error)
        sys.exit(1)
    except BaseException as error:
        return error
    print("the call succeeded while NumPy was unimportable")
    sys.exit(1)

first = attempt(a, [2], "mean")
Panic = type(first)
print(Panic.__name__, Panic.__bases__ == (BaseException,))
print(str(first))
# Not an array either: the lookup comes first, and a failed one stored nothing.
second = attempt([1.0], [1], "mean")
print(type(second) is Panic, str(second).startswith({prefix!r}))
{unblock}
print(morvanel_core.block_reduce(a, [2], "mean").tolist())
print(morvanel_core.block_reduce(np.arange(6, dtype=np.int16), (3,), "sum").tolist())
"""

CASES = {
    "numpy None in sys.modules": (
        'saved = sys.modules["numpy"]\nsys.modules["numpy"] = None',
        'sys.modules["numpy"] = saved',
    ),
    "numpy refused by an import hook": (
        """
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy":
            raise ImportError("numpy is switched off")
        return None
refuse = Refuse()
saved = sys.modules.pop("numpy")
sys.meta_path.insert(0, refuse)
""",
        'sys.meta_path.remove(refuse)\nsys.modules["numpy"] = saved',
    ),
    "core multiarray missing": (
        """
names = ("numpy.core.multiarray", "numpy._core.multiarray")
saved = {name: sys.modules.get(name) for name in names}
for name in names:
    sys.modules[name] = None
""",
        """
for name, module in saved.items():
    if module is None:
        del sys.modules[name]
    else:
        sys.modules[name] = module
""",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_failed_numpy_lookup_is_a_panic_and_the_next_call_retries(case, fresh_python):
    block, unblock = CASES[case]
    code = SCRIPT.format(block=textwrap.dedent(block), unblock=textwrap.dedent(unblock), prefix=PREFIX)
    run = fresh_python(code)
    lines = run.stdout.splitlines()
    assert lines[0] == "PanicException True"
    assert lines[1].startswith(PREFIX) and len(lines[1]) > len(PREFIX), lines[1]
    assert lines[2] == "True True"
    assert lines[3:] == ["[0.5, 2.5]", "[3, 12]"]
    assert PREFIX in run.stderr  # the fatal error is reported where it happened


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


@pytest.mark.tsan
def test_failed_lookups_of_collections_abc_are_retried(fresh_python):
    result = fresh_python(PANIC_CHECK + textwrap.dedent("""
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
    lines = result.stdout.splitlines()
    prefix = "PanicException: could not look up collections.abc.Sequence: "
    assert lines[0].startswith(prefix + "ModuleNotFoundError"), lines[0]
    assert lines[1].startswith(prefix + "AttributeError") and "Sequence" in lines[1], lines[1]
    assert lines[2] == prefix + "TypeError: 'int' object is not an instance of 'type'"
    assert lines[3:] == [
        "TypeError: argument 'stride': 'int' object is not an instance of 'Sequence'",
        "TypeError: argument 'stride': 'set' object is not an instance of 'Sequence'",
    ]


@pytest.mark.tsan
def test_numpy_failing_inside_its_lookup_is_retried(fresh_python):
    # Beyond an unimportable NumPy: each later step of the lookup failing.
    result = fresh_python(PANIC_CHECK + textwrap.dedent("""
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
    lines = result.stdout.splitlines()
    prefix = "PanicException: Failed to access NumPy array API capsule: "
    assert lines[0] == prefix + "RuntimeError: version parser broken"
    assert lines[1] == prefix + "TypeError: 'str' object is not an instance of 'PyCapsule'"
    assert lines[2].startswith(prefix + "AttributeError") and "_ARRAY_API" in lines[2], lines[2]
    assert lines[3:] == ["returned", "returned"]


@pytest.mark.tsan
def test_a_failed_first_lookup_raced_by_many_threads(fresh_python):
    result = fresh_python(PANIC_CHECK + textwrap.dedent("""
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
    assert result.stdout.splitlines() == ["['PanicException'] 8", "returned [6.0, 22.0]"]
