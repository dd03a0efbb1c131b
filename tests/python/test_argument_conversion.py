"""Conversion of block_reduce's bound arguments: what each accepts, the
errors it raises, the order, and that failing calls leave the arguments
as they were."""

import signal
import sys
import time

import numpy as np
import pytest

import helpers
from morvanel_core import block_reduce

A2 = np.arange(24.0).reshape(4, 6)
A2_BY_2_3 = [[24.0, 42.0], [96.0, 114.0]]


class Index:
    """An integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Raises:
    """Raises `error` from whichever hook the conversion calls."""

    def __init__(self, error):
        self.error = error

    def _raise(self, *args):
        raise self.error

    __index__ = __float__ = __bool__ = _raise


class LenLies:
    """A sequence of (2, 3) whose len() reports `length`, or raises it."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        if i < 2:
            return (2, 3)[i]
        raise IndexError(i)

    def __repr__(self):
        return f"LenLies({self.length!r})"


class Iterates:
    """A sequence that yields `items`, then raises `error` if given."""

    def __init__(self, items, error=None):
        self.items, self.error = items, error

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        raise AssertionError("iteration goes through __iter__")

    def __iter__(self):
        yield from self.items
        if self.error is not None:
            raise self.error

    def __repr__(self):
        return f"Iterates({self.items!r}, {self.error!r})"


class StrSubclass(str):
    pass


def prefix(name):
    return f"argument '{name}': "


# --- a ---------------------------------------------------------------------


class ArraySubclass(np.ndarray):
    pass


@pytest.mark.parametrize(
    "a, message",
    [
        ([1.0, 2.0], "'list' object is not an instance of 'ndarray'"),
        (None, "'None' is not an instance of 'ndarray'"),
        (3.0, "'float' object is not an instance of 'ndarray'"),
        (np.float64(3.0), "'float64' object is not an instance of 'ndarray'"),
        (memoryview(b"ab"), "'memoryview' object is not an instance of 'ndarray'"),
    ],
)
def test_a_refused(a, message):
    with pytest.raises(TypeError) as raised:
        block_reduce(a, [2], "sum")
    assert str(raised.value) == prefix("a") + message


@pytest.mark.parametrize(
    "a",
    [
        np.arange(4.0).view(ArraySubclass),
        np.ma.masked_array(np.arange(4.0), mask=[True, False, False, False]),
    ],
)
def test_a_subclass_instances_pass(a):
    result = block_reduce(a, [2], "sum")
    assert type(result) is np.ndarray
    np.testing.assert_array_equal(result, [1.0, 5.0])


# --- stride ----------------------------------------------------------------


@pytest.mark.parametrize(
    "stride",
    [
        (2, 3),
        [2, 3],
        range(2, 4),
        b"\x02\x03",
        bytearray(b"\x02\x03"),
        np.array([2, 3]),
        np.array([2, 3], dtype=np.uint64),
        (np.int8(2), np.uint64(3)),
        (Index(2), Index(3)),
        Iterates([2, 3]),
        LenLies(2**62),
        LenLies(2**59),
        LenLies(0),
        LenLies(ValueError("len refused")),
        LenLies(OverflowError("too long")),
    ],
    ids=repr,
)
def test_stride_accepted(stride):
    np.testing.assert_array_equal(block_reduce(A2, stride, "sum"), A2_BY_2_3)


def test_stride_values_come_through_exactly():
    a = np.arange(8.0).reshape(2, 4)
    # True is 1; 2**64-1 is a valid value, not an error marker; an axis
    # shorter than its block size is one block.
    np.testing.assert_array_equal(block_reduce(a, (True, 2), "sum"), [[1.0, 5.0], [9.0, 13.0]])
    np.testing.assert_array_equal(block_reduce(a, (2**64 - 1, 2), "sum"), [[10.0, 18.0]])


@pytest.mark.parametrize(
    "a, stride, message",
    [
        (np.zeros(4), (), "stride length 0 does not match array ndim 1"),
        (A2, (0, 2), "stride entries must be >= 1"),
        (A2, (False, 2), "stride entries must be >= 1"),
        (A2, [2, 2, 2], "stride length 3 does not match array ndim 2"),
    ],
)
def test_stride_values_checked_later(a, stride, message):
    # The conversion passes these; the validation after it refuses them.
    with pytest.raises(ValueError) as raised:
        block_reduce(a, stride, "sum")
    assert str(raised.value) == message


STR_REFUSAL = "a str cannot be extracted into a list of integers"


@pytest.mark.parametrize(
    "stride, message",
    [
        ("22", STR_REFUSAL),
        ("", STR_REFUSAL),
        (StrSubclass("2"), STR_REFUSAL),
        (2, "'int' object is not an instance of 'Sequence'"),
        ({2: 2}, "'dict' object is not an instance of 'Sequence'"),
        ({2, 3}, "'set' object is not an instance of 'Sequence'"),
        (None, "'None' is not an instance of 'Sequence'"),
        ((i for i in (2, 3)), "'generator' object is not an instance of 'Sequence'"),
    ],
    ids=repr,
)
def test_stride_refused_by_type(stride, message):
    with pytest.raises(TypeError) as raised:
        block_reduce(A2, stride, "sum")
    assert type(raised.value) is TypeError
    assert str(raised.value) == prefix("stride") + message


@pytest.mark.parametrize(
    "stride",
    [(2.0, 2), ("2", 2), (np.float64(2.0), 2), (None, 2), [2, [3]]],
    ids=repr,
)
def test_stride_items_that_are_not_integers(stride):
    with pytest.raises(TypeError) as raised:
        block_reduce(A2, stride, "sum")
    assert type(raised.value) is TypeError
    assert str(raised.value).startswith(prefix("stride"))
    assert "integer" in str(raised.value)


@pytest.mark.parametrize("stride", [(-1, 2), (2, 2**64), (Index(-5), 2), (Index(2**70), 2)])
def test_stride_items_out_of_range(stride):
    with pytest.raises(OverflowError) as raised:
        block_reduce(A2, stride, "sum")
    assert not str(raised.value).startswith("argument")


# A stride sequence too long to hold: range(2**59) iterates in C, where no
# signal handler runs, and grows the list until the heap refuses it. Each
# case is a process of its own under an address-space limit, so that a read
# that does not stop ends there and not in the machine's memory. The child
# prints the space it has mapped once the call is over, beyond what it had
# before, in MiB: the list it gave up is not kept.
LONG_STRIDE_SCRIPT = """
import resource
import numpy as np
import morvanel_core

def mapped():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
before = mapped()
resource.setrlimit(resource.RLIMIT_AS, (before + {room}, hard))
print(before, flush=True)
try:
    morvanel_core.block_reduce(np.zeros(4), range(2**59), "mean")
    print("no error")
except BaseException as error:
    print(type(error).__name__, (mapped() - before) >> 20)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(morvanel_core.block_reduce(np.arange(4.0), (2,), "mean").tolist())
"""


def mapped_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm") as statm:
            return int(statm.read().split()[0]) * helpers.PAGE
    except FileNotFoundError:  # it has ended
        return 0


@pytest.mark.parametrize(
    "room, interrupt_past, error",
    [
        # The list outgrows the room: MemoryError, as for list(range(2**59)).
        (64 * helpers.MIB, None, "MemoryError"),
        # Ctrl-C once the list holds a good part of a room it never fills.
        (1024 * helpers.MIB, 64 * helpers.MIB, "KeyboardInterrupt"),
    ],
)
def test_a_stride_sequence_too_long_to_hold(room, interrupt_past, error):
    child = helpers.start_fresh_python(LONG_STRIDE_SCRIPT.replace("{room}", str(room)))
    try:
        before = int(child.stdout.readline())
        if interrupt_past is not None:
            deadline = time.monotonic() + helpers.FRESH_TIMEOUT
            while child.poll() is None and mapped_bytes(child.pid) < before + interrupt_past:
                assert time.monotonic() < deadline
                time.sleep(0.001)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=helpers.FRESH_TIMEOUT)
    finally:
        child.kill()
    assert child.returncode == 0, err
    caught, kept_mib = out.splitlines()[0].split()
    assert caught == error
    # The list had 32 MiB or more when it was given up.
    assert int(kept_mib) < 16
    assert out.splitlines()[1] == "[0.5, 2.5]"


# --- method ----------------------------------------------------------------


@pytest.mark.parametrize(
    "method, message",
    [
        (b"mean", "'bytes' object is not an instance of 'str'"),
        (None, "'None' is not an instance of 'str'"),
        (0, "'int' object is not an instance of 'str'"),
        (["mean"], "'list' object is not an instance of 'str'"),
    ],
)
def test_method_refused(method, message):
    with pytest.raises(TypeError) as raised:
        block_reduce(A2, (2, 3), method)
    assert str(raised.value) == prefix("method") + message


def test_method_text_is_not_judged_here():
    # Any str passes the conversion; the name is checked afterwards.
    for method in ["median", "MEAN", "mean\0", ""]:
        with pytest.raises(ValueError, match="^method must be one of "):
            block_reduce(A2, (2, 3), method)
    np.testing.assert_array_equal(block_reduce(A2, (2, 3), StrSubclass("sum")), A2_BY_2_3)


def test_method_without_utf8_form():
    with pytest.raises(UnicodeEncodeError) as raised:
        block_reduce(A2, (2, 3), "mean\udc80")
    assert not str(raised.value).startswith("argument")


# --- fill_value ------------------------------------------------------------


class Floaty:
    def __float__(self):
        return 5.0

    def __repr__(self):
        return "Floaty()"


# Blocks of two: [5, -1] and [nan, nan]. Elements equal to the fill value
# are skipped, and a block left empty gives the fill value.
FILL_DATA = np.array([5.0, -1.0, np.nan, np.nan])


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [2.0, np.nan]),
        ({"fill_value": None}, [2.0, np.nan]),
        ({"fill_value": -1.0}, [5.0, -1.0]),
        ({"fill_value": -1}, [5.0, -1.0]),
        ({"fill_value": True}, [2.0, 1.0]),
        ({"fill_value": Floaty()}, [-1.0, 5.0]),
        ({"fill_value": Index(5)}, [-1.0, 5.0]),
        ({"fill_value": np.float32(5.0)}, [-1.0, 5.0]),
    ],
    ids=repr,
)
def test_fill_value_accepted(kwargs, expected):
    np.testing.assert_array_equal(block_reduce(FILL_DATA, [2], "mean", **kwargs), expected)


def test_fill_value_refused():
    with pytest.raises(TypeError) as raised:
        block_reduce(FILL_DATA, [2], "mean", "1.0")
    assert type(raised.value) is TypeError
    assert str(raised.value).startswith(prefix("fill_value"))
    with pytest.raises(OverflowError) as raised:
        block_reduce(FILL_DATA, [2], "mean", 10**400)
    assert not str(raised.value).startswith("argument")


# --- skipna ----------------------------------------------------------------


def fake_numpy_bool(name, module="numpy", **namespace):
    """A class that passes, or nearly passes, the NumPy bool scalar test."""
    namespace.setdefault("__repr__", lambda self: f"fake {module}.{name}")
    return type(name, (), {"__module__": module, **namespace})


class CallableFalse:
    """A __bool__ that is no descriptor: called as it is."""

    def __call__(self):
        return False


SKIPNA_DATA = np.array([1.0, np.nan])  # "sum": 1.0 with skipna, NaN without


@pytest.mark.parametrize(
    "kwargs, skipna",
    [
        ({}, True),
        ({"skipna": True}, True),
        ({"skipna": False}, False),
        ({"skipna": np.True_}, True),
        ({"skipna": np.False_}, False),
        # NumPy 1 names its bool scalar bool_, NumPy 2 bool; both are known.
        ({"skipna": fake_numpy_bool("bool_", __bool__=lambda self: False)()}, False),
        ({"skipna": fake_numpy_bool("bool", __bool__=lambda self: False)()}, False),
        ({"skipna": fake_numpy_bool("bool", __bool__=lambda self: True)()}, True),
        ({"skipna": fake_numpy_bool("bool", __bool__=CallableFalse())()}, False),
    ],
    ids=repr,
)
def test_skipna_accepted(kwargs, skipna):
    result = block_reduce(SKIPNA_DATA, [2], "sum", **kwargs)
    assert np.isnan(result[0]) != skipna


@pytest.mark.parametrize(
    "skipna, message",
    [
        (0, "'int' object is not an instance of 'bool'"),
        (1, "'int' object is not an instance of 'bool'"),
        (None, "'None' is not an instance of 'bool'"),
        ("True", "'str' object is not an instance of 'bool'"),
        (np.array(True), "'ndarray' object is not an instance of 'bool'"),
        (np.array([True]), "'ndarray' object is not an instance of 'bool'"),
        (np.int8(1), "'int8' object is not an instance of 'bool'"),
        (fake_numpy_bool("Bool")(), "'Bool' object is not an instance of 'bool'"),
        (fake_numpy_bool("bool", "numpy.core")(), "'bool' object is not an instance of 'bool'"),
        (fake_numpy_bool("bool", 7)(), "'bool' object is not an instance of 'bool'"),
        (
            fake_numpy_bool("bool")(),
            "object of type '<class 'numpy.bool'>' does not define a '__bool__' conversion",
        ),
        (
            fake_numpy_bool("bool_", __bool__=lambda self: 1)(),
            "'int' object is not an instance of 'bool'",
        ),
    ],
    ids=repr,
)
def test_skipna_refused(skipna, message):
    with pytest.raises(TypeError) as raised:
        block_reduce(SKIPNA_DATA, [2], "sum", None, skipna)
    assert type(raised.value) is TypeError
    assert str(raised.value) == prefix("skipna") + message


# --- errors raised by the arguments' own hooks -------------------------------


class TypeErrorSubclass(TypeError):
    pass


def arguments_with(position, hook_object):
    """Arguments whose conversion at `position` runs `hook_object`'s hooks."""
    args = [SKIPNA_DATA, [2], "sum", None, True]
    args[position] = [hook_object] if position == 1 else hook_object
    return args


@pytest.mark.parametrize("position, name", [(1, "stride"), (3, "fill_value"), (4, "skipna")])
def test_errors_from_hooks(position, name):
    def call(error):
        raiser = hook = Raises(error)
        if position == 4:
            hook = fake_numpy_bool("bool", __bool__=lambda self: raiser._raise())()
        with pytest.raises(BaseException) as raised:
            block_reduce(*arguments_with(position, hook))
        return raised.value

    # A TypeError is raised anew with the argument's name, keeping the cause
    # but not the context.
    cause = KeyError("inner cause")
    original = TypeError("hook refused")
    original.__cause__ = cause
    wrapped = call(original)
    assert type(wrapped) is TypeError and wrapped is not original
    assert str(wrapped) == prefix(name) + "hook refused"
    assert wrapped.__cause__ is cause
    assert wrapped.__context__ is not original

    plain = call(TypeError("plain"))
    assert str(plain) == prefix(name) + "plain" and plain.__cause__ is None

    # Every other type, TypeError subclasses included, passes unchanged.
    for error in [TypeErrorSubclass("sub"), ValueError("value"), KeyboardInterrupt()]:
        assert call(error) is error


@pytest.mark.parametrize(
    "stride, error",
    [
        (Iterates([2], ValueError("next refused")), ValueError),
        (Iterates([2], TypeErrorSubclass("next refused")), TypeErrorSubclass),
    ],
)
def test_errors_from_iteration(stride, error):
    with pytest.raises(error, match="^next refused$"):
        block_reduce(SKIPNA_DATA, stride, "sum")


def test_iteration_type_error_is_named():
    with pytest.raises(TypeError) as raised:
        block_reduce(SKIPNA_DATA, Iterates([2], TypeError("next refused")), "sum")
    assert str(raised.value) == prefix("stride") + "next refused"


# --- order -------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, name",
    [
        (([1], "22", 0, "x", 0), "a"),
        ((SKIPNA_DATA, "22", 0, "x", 0), "stride"),
        ((SKIPNA_DATA, [2], 0, "x", 0), "method"),
        ((SKIPNA_DATA, [2], "no such method", "x", 0), "fill_value"),
        ((SKIPNA_DATA, [0, 0, 0], "no such method", None, 0), "skipna"),
    ],
)
def test_first_bad_argument_is_reported(args, name):
    with pytest.raises(TypeError) as raised:
        block_reduce(*args)
    assert str(raised.value).startswith(prefix(name))


# --- references ----------------------------------------------------------------


def test_failing_calls_keep_reference_counts():
    items = [Index(2), Index(-1), Index(3)]
    cases = [
        ([object()], [2], "sum"),
        (SKIPNA_DATA, object(), "sum"),
        (SKIPNA_DATA, "22", "sum"),
        (SKIPNA_DATA, items, "sum"),
        # Hooks that raise a new exception each time: one kept in the hook
        # would hold the hook through its traceback.
        (SKIPNA_DATA, [Index(2), Index("not an int")], "sum"),
        (SKIPNA_DATA, Iterates([Index(2)], ValueError), "sum"),
        (SKIPNA_DATA, [2], object()),
        (SKIPNA_DATA, [2], "sum", object()),
        (SKIPNA_DATA, [2], "sum", None, object()),
        (SKIPNA_DATA, [2], "sum", None, fake_numpy_bool("bool", __bool__=lambda s: 1)()),
        (SKIPNA_DATA, [2], "no such method", Floaty(), np.False_),
        ([object()], [2], "sum", Floaty(), object(), 6),
        ([object()],),
    ]
    for args in cases:
        watched = list(args) + [x for arg in args if isinstance(arg, list) for x in arg]
        if len(args) > 1 and isinstance(args[1], Iterates):
            watched += args[1].items
        before = [sys.getrefcount(x) for x in watched]
        with pytest.raises(BaseException):
            block_reduce(*args)
        assert [sys.getrefcount(x) for x in watched] == before, args
