"""Random Python objects for each argument of block_reduce.

Every call is predicted first by `predict`, a model of the argument rules
written out in Python: the conversions in their order, which errors are named
after their argument, the checks of the dispatch in theirs, with the
interpreter's own messages taken from the very C-API functions the module
calls (through ctypes). A call then either returns the array the reference
model computes, bit for bit, or raises exactly the predicted exception with
the predicted message. No call may change the reference count of anything it
was given, and the interpreter must survive them all.

Hooks (__index__, __float__, __bool__, __len__, __iter__, __getitem__) are
deterministic, so that the prediction and the call see the same behaviour.
"""

import ctypes
import decimal
import fractions
import gc
import os
import sys
import unicodedata

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import borrow_registry as reg
import morvanel_core
import reference_model as model
from helpers import DTYPES, ELEMENT_TYPES


# scripts/soak.sh multiplies the examples and lets them be random.
SCALE = int(os.environ.get("MORVANEL_FUZZ_SCALE", "1"))


def fuzz_settings(examples):
    # Derandomized and without a database: CI runs the same examples every time.
    return settings(max_examples=examples * SCALE, derandomize=SCALE == 1, database=None,
                    deadline=None, print_blob=SCALE != 1,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])


MISSING = object()
NAMES = ("a", "stride", "method", "fill_value", "skipna")
METHOD_PREFIX = "method must be one of 'mean', 'max', 'min', 'sum', 'nearest'; got "
UNSUPPORTED = "; expected one of u8, u16, i16, i32, i64, f32, f64"
# Results this large can never be allocated (more than the address space).
UNALLOCATABLE = 1 << 50


def capi(name, restype, *argtypes):
    function = getattr(ctypes.pythonapi, name)
    function.restype, function.argtypes = restype, list(argtypes)
    return function


# The interpreter's conversions, called as the module calls them; ctypes
# raises whatever Python error they set.
as_unsigned = capi("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, ctypes.py_object)
number_index = capi("PyNumber_Index", ctypes.py_object, ctypes.py_object)
as_double = capi("PyFloat_AsDouble", ctypes.c_double, ctypes.py_object)
sequence_check = capi("PySequence_Check", ctypes.c_int, ctypes.py_object)
object_size = capi("PyObject_Size", ctypes.c_ssize_t, ctypes.py_object)


_panic = []


def panic_type():
    """PanicException, which the module does not export: made to appear by a
    borrow that a writer in another module holds."""
    if not _panic:
        held = np.zeros(2)
        morvanel_core.block_reduce(held, [1], "sum")  # the registry exists from here on
        with reg.exclusive_borrow(held):
            try:
                morvanel_core.block_reduce(held, [1], "sum")
            except BaseException as error:  # noqa: B036 - that is the point
                _panic.append(type(error))
    return _panic[0]


# ------------------------------------------------------------------ prediction


class Outcome:
    """A predicted or observed call: a result array, or an exception's type,
    text and cause (type and text)."""

    def __init__(self, result=None, error_type=None, text=None, cause=None):
        self.result, self.error_type, self.text, self.cause = result, error_type, text, cause

    @classmethod
    def of_exception(cls, error):
        cause = error.__cause__
        return cls(error_type=type(error), text=str(error),
                   cause=None if cause is None else (type(cause), str(cause)))

    def __repr__(self):
        if self.error_type is None:
            return f"result {self.result!r}"
        return f"{self.error_type.__name__}({self.text!r}) cause {self.cause}"


class Refused(Exception):
    """Carries the predicted outcome out of the prediction."""

    def __init__(self, outcome):
        self.outcome = outcome


def refuse(error_type, text):
    raise Refused(Outcome(error_type=error_type, text=text))


def qualname(obj):
    return type.__dict__["__qualname__"].__get__(type(obj))


def cast_text(obj, target):
    if obj is None:
        return f"'None' is not an instance of '{target}'"
    return f"'{qualname(obj)}' object is not an instance of '{target}'"


def pass_on(name, error):
    """What the module makes of an exception raised while converting `name`."""
    if type(error) is panic_type():
        # Not an argument error: the fatal error it carries is resumed.
        raise Refused(Outcome(error_type=panic_type(), text=str(error)))
    if type(error) is TypeError:
        cause = error.__cause__
        raise Refused(Outcome(error_type=TypeError, text=f"argument '{name}': {error}",
                              cause=None if cause is None else (type(cause), str(cause))))
    raise Refused(Outcome.of_exception(error))


def predict_stride(stride):
    if issubclass(type(stride), str):
        refuse(TypeError, "argument 'stride': a str cannot be extracted into a list of integers")
    if sequence_check(stride) == 0:
        refuse(TypeError, "argument 'stride': " + cast_text(stride, "Sequence"))
    try:
        object_size(stride)  # only a sizing hint: its errors are dropped...
    except BaseException as error:  # noqa: B036
        if type(error) is panic_type():  # ...but a panic is resumed wherever it is fetched
            pass_on("stride", error)
    entries = []
    try:
        for item in iter(stride):
            entries.append(as_unsigned(item if issubclass(type(item), int) else number_index(item)))
    except Refused:
        raise
    except BaseException as error:  # noqa: B036
        pass_on("stride", error)
    return entries


def text_of(obj):
    """The UTF-8 text of a str, or None when it has none."""
    try:
        return str.encode(obj, "utf-8")
    except UnicodeEncodeError:
        return None


def predict_skipna(skipna):
    if skipna is MISSING:
        return True
    kind = type(skipna)
    if kind is bool:
        return skipna
    try:
        module = getattr(kind, "__module__")
    except BaseException as error:  # noqa: B036
        if type(error) is panic_type():
            pass_on("skipna", error)
        module = None
    name = type.__dict__["__name__"].__get__(kind)
    numpy_bool = (isinstance(module, str) and text_of(module) == b"numpy"
                  and text_of(name) in (b"bool_", b"bool"))
    if not numpy_bool:
        refuse(TypeError, "argument 'skipna': " + cast_text(skipna, "bool"))
    try:
        found = getattr(kind, "__bool__")
    except BaseException as error:  # noqa: B036
        if type(error) is panic_type():
            pass_on("skipna", error)
        refuse(TypeError, f"argument 'skipna': object of type '{kind}' does not define a '__bool__' conversion")
    try:
        getter = getattr(type(found), "__get__", None)
        value = (found if getter is None else getter(found, skipna, kind))()
    except BaseException as error:  # noqa: B036
        pass_on("skipna", error)
    if type(value) is not bool:
        refuse(TypeError, "argument 'skipna': " + cast_text(value, "bool"))
    return value


def predict(args):
    """The outcome of block_reduce(**args), args holding MISSING for what is
    not given."""
    try:
        a = args["a"]
        if not issubclass(type(a), np.ndarray):
            refuse(TypeError, "argument 'a': " + cast_text(a, "ndarray"))
        stride = predict_stride(args["stride"])
        method = args["method"]
        if not issubclass(type(method), str):
            refuse(TypeError, "argument 'method': " + cast_text(method, "str"))
        try:
            method_text = str.encode(method, "utf-8")
        except UnicodeEncodeError as error:
            pass_on("method", error)
        fill = args["fill_value"]
        if fill is not MISSING and fill is not None:
            try:
                fill = as_double(fill)
            except BaseException as error:  # noqa: B036
                pass_on("fill_value", error)
        else:
            fill = None
        skipna = predict_skipna(args["skipna"])

        # The dispatch, in its order.
        if method_text.decode() not in model.METHODS:
            refuse(ValueError, ("method", method_text.decode()))
        if not 1 <= a.ndim <= 4:
            refuse(ValueError, f"array must have 1-4 dimensions, got {a.ndim}")
        if len(stride) != a.ndim:
            refuse(ValueError, f"stride length {len(stride)} does not match array ndim {a.ndim}")
        if 0 in stride:
            refuse(ValueError, "stride entries must be >= 1")
        # Equivalence is by kind and size, so at most one type matches.
        matched = [name for name, dtype in ELEMENT_TYPES if a.dtype == dtype]
        if not matched:
            refuse(TypeError, f"unsupported dtype {a.dtype}{UNSUPPORTED}")
        name, size = matched[0], a.dtype.itemsize
        if 0 not in a.shape:
            for axis, (n, step) in enumerate(zip(a.shape, a.strides)):
                if n > 1 and step % size:
                    refuse(ValueError, f"array stride of {step} bytes on axis {axis} is not a multiple "
                           f"of the {size}-byte size of its {name} elements; pass "
                           "numpy.ascontiguousarray(a), a contiguous copy, instead")
            if a.ctypes.data % size:
                refuse(ValueError, f"array data is not aligned for its {name} elements; pass an "
                       "aligned copy such as numpy.array(a) instead (numpy.ascontiguousarray(a) "
                       "copies only an array that is not C-contiguous)")
            out_bytes = size * int(np.prod(model.out_shape(a.shape, stride), dtype=object))
            if out_bytes >= UNALLOCATABLE:
                refuse(MemoryError, f"cannot allocate {out_bytes} bytes for the result array")
        return Outcome(result=(a.view(np.ndarray), stride, method_text.decode(), fill, skipna))
    except Refused as refused:
        return refused.outcome


# ------------------------------------------------------------------ checking


def unquote(quoted):
    """The text behind the method message's quoted form, checking on the way
    that what must be escaped is and what must not be is not."""
    assert quoted.startswith('"') and quoted.endswith('"') and len(quoted) >= 2, quoted
    out, i, body = [], 0, quoted[1:-1]
    simple = {"0": "\0", "t": "\t", "n": "\n", "r": "\r", '"': '"', "\\": "\\"}
    while i < len(body):
        c = body[i]
        if c == "\\":
            nxt = body[i + 1]
            if nxt in simple:
                out.append(simple[nxt])
                i += 2
                continue
            assert nxt == "u" and body[i + 2] == "{", quoted
            end = body.index("}", i)
            digits = body[i + 3:end]
            assert digits == f"{int(digits, 16):x}", quoted  # lowercase, no leading zeros
            code = int(digits, 16)
            assert not 0x20 <= code <= 0x7E and code not in (0, 9, 10, 13), quoted
            out.append(chr(code))
            i = end + 1
            continue
        assert c not in '\0\t\n\r"', quoted
        # Controls, private use, white space, combining marks and format
        # characters are always escaped, whatever Unicode version the tables have.
        category = unicodedata.category(c)
        assert c == " " or category not in ("Cc", "Co", "Zs", "Zl", "Zp", "Mn", "Me", "Cf"), (c, quoted)
        out.append(c)
        i += 1
    return "".join(out)


def assert_same_bits(got, a, stride, method, fill, skipna):
    want, arithmetic_nan = model.block_reduce(a, stride, method, fill, skipna, with_arithmetic_nans=True)
    assert type(got) is np.ndarray and got.dtype == a.dtype and got.shape == want.shape
    assert got.flags.c_contiguous and got.flags.writeable and not got.flags.owndata
    if 0 in want.shape:
        return
    differ = model.bits(got) != model.bits(want)
    if model.is_float(a.dtype):
        differ &= ~(arithmetic_nan & np.isnan(got))  # only "both NaN" is fixed there
    assert not differ.any(), f"module {got!r}\nmodel  {want!r}"


def watched_objects(args):
    objects = [value for value in args.values() if value is not MISSING]
    for value in list(objects):
        if type(value) in (list, tuple):
            objects.extend(value)
    return objects


def call(args, positional):
    """Calls block_reduce with the first `positional` arguments by position
    and the rest by keyword, and observes the outcome. The exception is not
    kept: its traceback would hold the hooks' frames and so their objects."""
    by_position = [args[name] for name in NAMES[:positional]]
    by_keyword = {name: args[name] for name in NAMES[positional:] if args[name] is not MISSING}
    try:
        return Outcome(result=morvanel_core.block_reduce(*by_position, **by_keyword))
    except BaseException as error:  # noqa: B036 - a PanicException is an outcome too
        return Outcome.of_exception(error)


def check(args, positional=3):
    panic_type()  # made before anything is counted
    expected = predict(args)
    watched = watched_objects(args)
    before = [sys.getrefcount(x) for x in watched]
    gc.disable()  # no collection of other examples' garbage while counting
    try:
        observed = call(args, positional)
    finally:
        gc.enable()
    after = [sys.getrefcount(x) for x in watched]
    assert after == before, f"reference counts changed: {list(zip(watched, before, after))}"

    if expected.error_type is None:
        assert observed.error_type is None, f"expected a result, got {observed}"
        assert_same_bits(observed.result, *expected.result)
        return
    assert observed.error_type is expected.error_type, f"expected {expected}, got {observed}"
    if isinstance(expected.text, tuple):  # the method message
        assert observed.text.startswith(METHOD_PREFIX), observed.text
        assert unquote(observed.text[len(METHOD_PREFIX):]) == expected.text[1]
    else:
        assert observed.text == expected.text
    assert observed.cause == expected.cause


# ------------------------------------------------------------------ objects


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class HookTypeError(TypeError):
    pass


class Raise:
    """A hook behaviour: raise a new exception of a kind each time."""

    def __init__(self, label):
        self.label = label

    def make(self):
        if self.label == "panic":
            return panic_type()("panic raised by a hook")
        if self.label == "TypeError from KeyError":
            error = TypeError("refused because of a key")
            error.__cause__ = KeyError("the key")
            return error
        return {"TypeError": TypeError, "TypeError subclass": HookTypeError, "ValueError": ValueError,
                "OverflowError": OverflowError, "ZeroDivisionError": ZeroDivisionError}[self.label](
                    "raised by a hook")

    def __call__(self, *args):
        raise self.make()

    def __repr__(self):
        return f"Raise({self.label!r})"


class Return:
    def __init__(self, value):
        self.value = value

    def __call__(self, *args):
        return self.value

    def __repr__(self):
        return f"Return({self.value!r})"


class Items:
    """__iter__ giving a fresh iterator, or __getitem__ indexing, over items;
    indexing past them calls `end` (IndexError ends the iteration)."""

    def __init__(self, items, indexing=False, end=None):
        self.items, self.indexing, self.end = items, indexing, end

    def __call__(self, *args):
        if self.indexing:
            (i,) = args
            if i < len(self.items):
                return self.items[i]
            if self.end is not None:
                self.end()
            raise IndexError(i)
        return iter(self.items)

    def __repr__(self):
        return f"Items({self.items!r})"


_odd_classes = {}


def odd(**hooks):
    """An object of class 'Odd' defining exactly the given protocol methods,
    each doing what its behaviour says."""
    names = tuple(sorted(hooks))
    cls = _odd_classes.get(names)
    if cls is None:
        def dunder(name):
            return lambda self, *args: self.hooks[name](*args)
        namespace = {f"__{name}__": dunder(name) for name in names}
        namespace["__repr__"] = lambda self: f"Odd({self.hooks})"
        cls = _odd_classes[names] = type("Odd", (), namespace)
    obj = cls()
    obj.hooks = hooks
    return obj


_fake_bool_classes = {}


def fake_numpy_bool(name, module, bool_kind, behaviour):
    """A class that passes, or nearly passes, for NumPy's bool scalar type."""
    key = (name, repr(module), bool_kind)
    cls = _fake_bool_classes.get(key)
    if cls is None:
        namespace = {"__module__": module, "__repr__": lambda self: f"{name}({self.behaviour})"}
        if bool_kind == "method":
            namespace["__bool__"] = lambda self: self.behaviour()
        elif bool_kind == "staticmethod":
            namespace["__bool__"] = staticmethod(lambda: True)
        elif bool_kind == "classmethod":
            namespace["__bool__"] = classmethod(lambda cls: False)
        elif bool_kind == "builtin":
            namespace["__bool__"] = bool  # called with no arguments: False
        elif bool_kind == "none":
            namespace["__bool__"] = None
        cls = _fake_bool_classes[key] = type(name, (), namespace)
    obj = cls()
    obj.behaviour = behaviour
    return obj


def weighted(*choices):
    """One of the strategies, picked with the given weights (a nested one_of
    would weigh every leaf alike)."""
    total = sum(weight for weight, _ in choices)

    def pick(k):
        for weight, strategy in choices:
            if k < weight:
                return strategy
            k -= weight

    return st.integers(0, total - 1).flatmap(pick)


raises = st.sampled_from(["TypeError", "TypeError from KeyError", "TypeError subclass", "ValueError",
                          "OverflowError", "ZeroDivisionError", "panic"]).map(Raise)

big_ints = st.sampled_from([0, 1, 2, 3, 4, 255, 256, 2**31, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1,
                            2**64, 2**100, 10**400, -1, -2, -(2**63), -(10**400)])
ints = st.one_of(st.integers(-5, 8), big_ints, st.integers())
floats = st.one_of(st.floats(), st.floats(width=32), st.sampled_from(
    [float("nan"), -float("nan"), float("inf"), -float("inf"), -0.0, 5e-324, 1e300, 255.5, 2.5]))
numpy_scalars = st.one_of(
    st.builds(np.float64, floats), st.builds(np.float32, st.floats(width=32)),
    st.builds(np.float16, st.floats(width=16)), st.builds(np.int64, st.integers(-(2**63), 2**63 - 1)),
    st.builds(np.uint64, st.integers(0, 2**64 - 1)), st.builds(np.int8, st.integers(-128, 127)),
    st.builds(np.uint8, st.integers(0, 255)), st.sampled_from([np.True_, np.False_]),
    st.builds(np.complex128, st.complex_numbers(allow_nan=True)),
    st.builds(np.datetime64, st.sampled_from(["2024-01-01", "NaT"])))
zero_dim = st.one_of(st.builds(np.array, ints.filter(lambda i: -(2**63) <= i < 2**63)),
                     st.builds(np.array, floats), st.sampled_from([np.array(True), np.array("x"), np.array(None)]))
texts = st.text(alphabet=st.one_of(st.characters(), st.sampled_from(
    ["\ud800", "\udfff", "\x00", '"', "\\", "\t", "'", "\u0301", "\u00a0", "\u200b", "\ue000", "\U000e0001"])),
    max_size=8)
plain_objects = st.one_of(st.none(), st.booleans(), ints, floats, texts, st.binary(max_size=4),
                          numpy_scalars, zero_dim, st.sampled_from([object(), [1], (2,), {}, {3}, 1j]))

# What an __index__ or __float__ hook may hand back.
hook_values = st.one_of(ints, ints.map(IntSub), st.booleans(), floats, floats.map(FloatSub), st.none(),
                        st.just("2"), numpy_scalars)
behaviours = weighted((3, hook_values.map(Return)), (2, raises))


def items_of(element, size=None):
    if size is None:
        return st.lists(element, max_size=6)
    return st.lists(element, min_size=size, max_size=size)


# ------------------------------------------------------------------ stride

stride_items = weighted(
    (8, st.integers(1, 5)), (1, st.just(0)), (2, ints), (1, st.booleans()), (1, ints.map(IntSub)),
    (1, st.one_of(floats, st.none(), st.just("3"))), (1, numpy_scalars), (1, zero_dim),
    (2, behaviours.map(lambda b: odd(index=b))),
    (1, st.tuples(behaviours, behaviours).map(lambda b: odd(index=b[0], float=b[1]))))
odd_sequences = st.one_of(
    # The old protocol: __getitem__ until IndexError, no __iter__.
    st.tuples(items_of(stride_items), st.one_of(st.none(), behaviours, raises)).map(
        lambda t: odd(getitem=Items(t[0], indexing=True)) if t[1] is None
        else odd(getitem=Items(t[0], indexing=True), len=t[1])),
    st.tuples(items_of(stride_items), st.one_of(ints.map(Return), st.just(Return("5")), raises)).map(
        lambda t: odd(getitem=Items(t[0], indexing=True), len=t[1], iter=Items(t[0]))),
    # __iter__ that raises or returns what is no iterator.
    st.tuples(raises, items_of(stride_items)).map(lambda t: odd(getitem=Items(t[1], True), iter=t[0])),
    st.sampled_from([5, [1, 2], None]).map(lambda v: odd(getitem=Items([1], True), iter=Return(v))),
    st.tuples(items_of(stride_items), raises).map(lambda t: odd(getitem=Items(t[0], True, end=t[1]))))
int_arrays = st.sampled_from([np.int8, np.uint8, np.int64, np.uint64, np.float64, np.bool_]).flatmap(
    lambda dtype: hnp.arrays(dtype, hnp.array_shapes(min_dims=1, max_dims=2, max_side=4)))
not_sequences = st.one_of(
    st.none(), ints, floats, texts, texts.map(StrSub), st.dictionaries(st.integers(), st.integers(), max_size=2),
    st.sets(st.integers(0, 3), max_size=3), st.just(iter([1, 2])), st.just(x for x in [2]),
    behaviours.map(lambda b: odd(index=b)), behaviours.map(lambda b: odd(len=b)))
strides_any = weighted(
    (3, items_of(stride_items)), (2, items_of(stride_items).map(tuple)),
    (2, items_of(st.integers(0, 4)).map(tuple)),
    (1, st.one_of(st.builds(range, st.integers(-2, 5), st.integers(-2, 8)), st.sampled_from(
        [range(0, 2**70, 2**68), range(2**64 - 2, 2**64 + 2), range(2, 0, -1)]))),
    (1, st.one_of(st.binary(max_size=5), st.binary(max_size=5).map(bytearray),
                  st.builds(memoryview, st.binary(max_size=4)))),
    (1, int_arrays), (2, odd_sequences), (2, not_sequences), (1, st.deferred(lambda: anything)))


def matching_stride(shape, wild=2):
    """Valid block sizes for `shape` mostly, sometimes any item or anything."""
    valid = st.tuples(*[st.integers(1, max(n, 1) + 2) for n in shape])
    return weighted((5, valid), (3, valid.map(list)), (wild, items_of(stride_items, len(shape))),
                    (1, strides_any))


# ------------------------------------------------------------------ arrays

SUPPORTED = list(DTYPES)
UNSUPPORTED_DTYPES = [np.dtype(t) for t in (
    np.bool_, np.int8, np.uint32, np.uint64, np.float16, np.longdouble, np.complex64, np.complex128,
    object, "U3", "S2", "V4", "M8[s]", "m8[ms]", ">f4", ">f8", ">i2", ">u2", ">i8",
    [("x", "f4"), ("y", "i2")], [("v", "f8")])]
# Memory for views with chosen strides: its pages are only touched where a
# view's elements lie, so huge strides cost nothing.
BUFFER = np.zeros(1 << 25, np.uint8)


class Sub(np.ndarray):
    pass


small_shapes = hnp.array_shapes(min_dims=1, max_dims=4, min_side=0, max_side=6).filter(
    lambda shape: np.prod(shape) <= 128)


def values(dtype, shape):
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        elements = st.one_of(st.floats(width=dtype.itemsize * 8), st.sampled_from(
            [0.0, -0.0, 1.0, 2.5, float("nan"), float("inf")]))
    else:
        info = np.iinfo(dtype)
        elements = st.one_of(st.integers(int(info.min), int(info.max)), st.integers(0, 3))
    return hnp.arrays(dtype, shape, elements=elements)


@st.composite
def laid_out(draw, logical):
    """`logical` in one of the layouts the module meets, same values."""
    layout = draw(st.sampled_from(["C", "F", "reversed", "stepped", "transposed", "broadcast",
                                   "subclass", "masked"]))
    ndim = logical.ndim
    if layout == "C":
        return logical.copy()
    if layout == "F":
        return np.asfortranarray(logical)
    if layout == "reversed":
        flips = tuple(slice(None, None, draw(st.sampled_from([1, -1]))) for _ in range(ndim))
        return logical[flips].copy()[flips]
    if layout == "stepped":
        steps = [draw(st.integers(1, 3)) for _ in range(ndim)]
        memory = np.zeros([max(n, 1) * s + 1 for n, s in zip(logical.shape, steps)], logical.dtype)
        view = memory[tuple(slice(1, 1 + n * s, s) for n, s in zip(logical.shape, steps))]
        view[...] = logical
        return view
    if layout == "transposed":
        perm = draw(st.permutations(range(ndim)))
        return logical.transpose(perm).copy().transpose(np.argsort(perm))
    if layout == "broadcast":
        source = logical[tuple(slice(0, min(n, 1)) if draw(st.booleans()) else slice(None)
                               for n in logical.shape)]
        return np.broadcast_to(source, logical.shape)
    if layout == "subclass":
        return logical.copy().view(Sub)
    return np.ma.masked_array(logical.copy(), mask=np.zeros(logical.shape, bool))


@st.composite
def strided_views(draw, dtype):
    """An as_strided view over BUFFER with zero, negative, huge or odd byte
    strides and any offset, kept inside the buffer."""
    dtype = np.dtype(dtype)
    size = dtype.itemsize
    shape = draw(hnp.array_shapes(min_dims=1, max_dims=4, min_side=1, max_side=5))
    odd_strides = size > 1 and draw(st.integers(0, 3)) == 0
    unit = 1 if odd_strides else size
    strides = []
    for n in shape:
        step = draw(st.one_of(st.sampled_from([0, 1, -1, 2, -3, 7]), st.integers(-(1 << 20), 1 << 20)))
        # A length-1 axis is never stepped along, so any stride will do.
        strides.append(step * unit if n > 1 else draw(st.integers(-(1 << 40), 1 << 40)))

    def span(strides):
        reach = [(n - 1) * s for n, s in zip(shape, strides)]
        return sum(r for r in reach if r < 0), sum(r for r in reach if r > 0) + size

    low, high = span(strides)
    if high - low > BUFFER.size:
        strides = [s if n == 1 else s // 4096 for n, s in zip(shape, strides)]
        low, high = span(strides)
    misalign = draw(st.integers(1, size - 1)) if size > 1 and draw(st.integers(0, 4)) == 0 else 0
    slack = (BUFFER.size - (high - low) - size) // size
    start = -low + draw(st.integers(0, slack)) * size + misalign
    start = min(start, BUFFER.size - high)
    first = BUFFER[start:start + size].view(dtype)
    view = np.lib.stride_tricks.as_strided(first, shape=shape, strides=strides)
    if not odd_strides and not misalign:
        view[...] = draw(values(dtype, shape))
    return view


@st.composite
def huge_broadcasts(draw):
    """Views of 2**56 elements with small blocks: their results lie far
    beyond any address space, so the call must end in MemoryError at once
    (larger blocks would make one window walk for ages)."""
    dtype = draw(st.sampled_from(SUPPORTED))
    shape = draw(st.sampled_from([(2**28, 2**28), (2**20, 2**20, 2**16), (2**56,), (0, 2**56)]))
    stride = draw(st.lists(st.integers(1, 3), min_size=len(shape), max_size=len(shape)))
    return np.broadcast_to(np.zeros(1, dtype), shape), stride


valid_arrays = st.sampled_from(SUPPORTED + [np.dtype("l"), np.dtype("=f4")]).flatmap(
    lambda dtype: small_shapes.flatmap(lambda shape: values(dtype, shape)).flatmap(laid_out))
arrays_any = weighted(
    (6, valid_arrays),
    (4, st.sampled_from(SUPPORTED).flatmap(strided_views)),
    (2, st.builds(np.zeros, hnp.array_shapes(min_dims=0, max_dims=6, min_side=0, max_side=2),
                  st.sampled_from(SUPPORTED + UNSUPPORTED_DTYPES))),
    (1, st.sampled_from(SUPPORTED).map(lambda dtype: BUFFER[1:65].view(dtype))),  # unaligned (but u8)
    (2, st.deferred(lambda: anything)), (1, st.just(np.matrix([[1.0, 2.0], [3.0, 4.0]]))))


# Whatever may turn up for any argument.
anything = weighted(
    (4, plain_objects),
    (2, st.sampled_from(["index", "float", "bool", "len", "iter", "getitem"]).flatmap(
        lambda hook: behaviours.map(lambda b: odd(**{hook: b})))),
    (1, st.builds(np.zeros, hnp.array_shapes(min_dims=0, max_dims=3, max_side=2),
                  st.sampled_from(SUPPORTED + UNSUPPORTED_DTYPES))),
    (1, st.lists(plain_objects, max_size=4)), (1, st.lists(plain_objects, max_size=4).map(tuple)))

# ------------------------------------------------------------------ the others

methods_any = weighted(
    (3, st.sampled_from(model.METHODS)), (1, st.sampled_from(model.METHODS).map(StrSub)),
    (2, st.sampled_from(["Mean", "mean ", "mean\0", "", "me\"an", "mean\t", "it's", "mean\u0301",
                         "mean\u00a0", "moyenné", "nearest\ud800", "\ud800"])),
    (3, texts), (1, texts.map(StrSub)), (1, st.binary(max_size=4)), (2, anything))

fills_any = weighted(
    (2, st.none()), (3, floats), (2, ints), (1, st.booleans()), (2, numpy_scalars), (1, zero_dim),
    (1, st.sampled_from([np.array([1.5]), np.array([1.0, 2.0]), decimal.Decimal("2.5"),
                         fractions.Fraction(7, 2), "1.0", b"1", object(), [1.0]])),
    (1, behaviours.map(lambda b: odd(float=b))), (1, behaviours.map(lambda b: odd(index=b))),
    (1, st.tuples(behaviours, behaviours).map(lambda b: odd(float=b[0], index=b[1]))),
    (1, texts), (2, anything))

fake_bools = st.builds(
    fake_numpy_bool, st.sampled_from(["bool", "bool_", "bool", "bool_", "Bool", "bool8"]),
    st.sampled_from(["numpy", "numpy", StrSub("numpy"), "numpy.core", "numpy\0", "nump\udc80", 5, None]),
    st.sampled_from(["method", "method", "staticmethod", "classmethod", "builtin", "none", "missing"]),
    st.one_of(st.sampled_from([True, False, 1, 0, None, np.True_]).map(Return), raises))
skipnas_any = weighted(
    (2, st.booleans()), (2, st.sampled_from([np.True_, np.False_, np.array(True), np.array([False])])),
    (1, st.integers(0, 1)), (1, st.one_of(st.none(), texts)), (5, fake_bools),
    (1, behaviours.map(lambda b: odd(bool=b))), (1, numpy_scalars), (2, anything))

valid_fill = st.one_of(st.none(), floats, st.integers(-300, 70000))
valid_skipna = st.one_of(st.just(MISSING), st.booleans(), st.sampled_from([np.True_, np.False_]))


@st.composite
def fill_from_data(draw, a):
    """A fill value that occurs in the data half of the time."""
    if draw(st.booleans()) and a.size:
        return float(np.asarray(a).reshape(-1)[draw(st.integers(0, a.size - 1))])
    return draw(valid_fill)


# ------------------------------------------------------------------ the tests


def run(data, args):
    # Positional arguments end at the first one not given.
    given_in_order = [args[name] is not MISSING for name in NAMES] + [False]
    positional = data.draw(st.integers(3, given_in_order.index(False)), "positional")
    check(args, positional)


@fuzz_settings(500)
@given(st.data())
def test_fuzz_a(data):
    if data.draw(st.integers(0, 30), "huge") == 0:
        a, stride = data.draw(huge_broadcasts(), "a and stride")
    else:
        a = data.draw(arrays_any, "a")
        shape = getattr(a, "shape", ())
        stride = data.draw(matching_stride(shape, wild=0) if isinstance(a, np.ndarray) else strides_any,
                           "stride")
    numeric = isinstance(a, np.ndarray) and a.dtype.kind in "iuf" and a.size <= 128
    fill = data.draw(fill_from_data(a) if numeric else valid_fill, "fill_value")
    run(data, {"a": a, "stride": stride, "method": data.draw(st.sampled_from(model.METHODS)),
               "fill_value": fill, "skipna": data.draw(valid_skipna)})


@fuzz_settings(400)
@given(st.data())
def test_fuzz_stride(data):
    a = data.draw(valid_arrays, "a")
    stride = data.draw(weighted((3, items_of(stride_items, a.ndim)), (1, items_of(stride_items, a.ndim).map(tuple)),
                                (3, strides_any)), "stride")
    run(data, {"a": a, "stride": stride, "method": data.draw(st.sampled_from(model.METHODS)),
               "fill_value": MISSING, "skipna": data.draw(valid_skipna)})


@fuzz_settings(300)
@given(st.data())
def test_fuzz_method(data):
    a = data.draw(valid_arrays, "a")
    run(data, {"a": a, "stride": data.draw(matching_stride(a.shape, wild=0)),
               "method": data.draw(methods_any, "method"), "fill_value": data.draw(valid_fill),
               "skipna": data.draw(valid_skipna)})


@fuzz_settings(300)
@given(st.data())
def test_fuzz_fill_value(data):
    a = data.draw(valid_arrays, "a")
    run(data, {"a": a, "stride": data.draw(matching_stride(a.shape, wild=0)),
               "method": data.draw(st.sampled_from(model.METHODS)),
               "fill_value": data.draw(fills_any, "fill_value"), "skipna": data.draw(valid_skipna)})


@fuzz_settings(300)
@given(st.data())
def test_fuzz_skipna(data):
    a = data.draw(valid_arrays, "a")
    run(data, {"a": a, "stride": data.draw(matching_stride(a.shape, wild=0)),
               "method": data.draw(st.sampled_from(model.METHODS)), "fill_value": data.draw(valid_fill),
               "skipna": data.draw(skipnas_any, "skipna")})


@fuzz_settings(400)
@given(st.data())
def test_fuzz_every_argument_at_once(data):
    a = data.draw(arrays_any, "a")
    shape = a.shape if isinstance(a, np.ndarray) else (1,)
    run(data, {"a": a, "stride": data.draw(matching_stride(shape), "stride"),
               "method": data.draw(methods_any, "method"),
               "fill_value": data.draw(st.one_of(st.just(MISSING), fills_any), "fill_value"),
               "skipna": data.draw(st.one_of(st.just(MISSING), skipnas_any), "skipna")})


def test_the_module_is_unharmed_after_fuzzing():
    a = np.arange(24.0).reshape(4, 6)
    assert morvanel_core.block_reduce(a, (2, 3), "sum").tolist() == [[24.0, 42.0], [96.0, 114.0]]
    reg.assert_not_borrowed(a)
    reg.assert_not_borrowed(BUFFER)
