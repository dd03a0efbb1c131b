"""What the test files share: the element types and methods, views of raw
bits, the resident set size, and running code in a fresh interpreter.

Needs NumPy only, never the module, so that the reference model and its own
tests can use it without the module being built.
"""

import os
import struct
import subprocess
import sys
import textwrap

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

METHODS = ("mean", "max", "min", "sum", "nearest")

# The seven element types by the module's names for them, in the order its
# messages list them. The C int is the 32-bit type, as NumPy names it on
# every platform the module builds for.
ELEMENT_TYPES = (
    ("u8", np.dtype(np.uint8)),
    ("u16", np.dtype(np.uint16)),
    ("i16", np.dtype(np.int16)),
    ("i32", np.dtype(np.intc)),
    ("i64", np.dtype(np.int64)),
    ("f32", np.dtype(np.float32)),
    ("f64", np.dtype(np.float64)),
)
DTYPES = tuple(dtype for _, dtype in ELEMENT_TYPES)
INTEGER_DTYPES = tuple(dtype for dtype in DTYPES if dtype.kind in "iu")
FLOAT_DTYPES = tuple(dtype for dtype in DTYPES if dtype.kind == "f")

UNSIGNED_OF_WIDTH = {1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.uint64}


def bits(values):
    """The raw bits of an array or scalar, as unsigned integers of its width:
    comparing these compares NaN payloads and the signs of zeros too."""
    arr = np.ascontiguousarray(values)
    return arr.view(UNSIGNED_OF_WIDTH[arr.dtype.itemsize])


def from_bits(patterns, dtype):
    """The array of `dtype` whose elements have the bit patterns given."""
    dtype = np.dtype(dtype)
    return np.array(patterns, dtype=UNSIGNED_OF_WIDTH[dtype.itemsize]).view(dtype)


def f64_from_bits(pattern):
    """The Python float whose bits are `pattern`."""
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]


def f64_bits(x):
    """The bits of the Python float `x`."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


MIB = 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    """This process's resident set size in bytes. The result buffers come from
    the C heap, which tracemalloc cannot see."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


# A hang is a failure, never a stuck suite; the sanitizer runs are several
# times slower than plain ones, hence the margin.
FRESH_TIMEOUT = 120


def fresh_python_env(env=None):
    """The environment of a fresh interpreter: `env` (default this process's)
    with this folder first on the import path."""
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return env


def run_fresh_python(code, *, env=None, cwd=None, check=True):
    """Runs `code` (dedented) in a new interpreter that imports the same
    module and can import this folder's helpers (borrow_registry, helpers).

    With `check`, a non-zero exit status fails the test with both outputs.
    Returns the completed process, its outputs as text.
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            cwd=cwd, env=fresh_python_env(env), timeout=FRESH_TIMEOUT)
    if check:
        assert result.returncode == 0, (
            f"exit status {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
    return result


def start_fresh_python(code, *, env=None):
    """Starts `code` as run_fresh_python does, for a test that talks to the
    process while it runs (sends it a signal, say): the Popen, its outputs as
    text pipes."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=fresh_python_env(env))
