"""NumPy's C API is located by the first call, and a failed attempt is retried.

Each case runs in a fresh interpreter, since the table is kept for the
process once found. NumPy is imported and the input made first; then NumPy
(or only its core module) is made unimportable, which the module's lookup
meets at its first call.
"""

import subprocess
import sys
import textwrap

import pytest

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
def test_failed_numpy_lookup_is_a_panic_and_the_next_call_retries(case):
    block, unblock = CASES[case]
    code = SCRIPT.format(block=textwrap.dedent(block), unblock=textwrap.dedent(unblock), prefix=PREFIX)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "PanicException True"
    assert lines[1].startswith(PREFIX) and len(lines[1]) > len(PREFIX), lines[1]
    assert lines[2] == "True True"
    assert lines[3:] == ["[0.5, 2.5]", "[3, 12]"]
    assert PREFIX in run.stderr  # the fatal error is reported where it happened
