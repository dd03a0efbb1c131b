"""Validation and dispatch: the order of the checks and their exact messages,
which dtypes are accepted, the refusal of memory that cannot be read as whole
aligned elements, and the conversion of the fill value."""

import math

import numpy as np
import pytest

import borrow_registry as reg
import morvanel_core

NAMES = "'mean', 'max', 'min', 'sum', 'nearest'"
DTYPE_TAIL = "; expected one of u8, u16, i16, i32, i64, f32, f64"


def message_of(error_type, *args):
    with pytest.raises(error_type) as caught:
        morvanel_core.block_reduce(*args)
    assert type(caught.value) is error_type
    return str(caught.value)


def method_message(quoted):
    return f"method must be one of {NAMES}; got {quoted}"


BOOL_5D = np.zeros((1,) * 5, dtype=bool)
BOOL_2D = np.zeros((2, 2), dtype=bool)


@pytest.mark.parametrize(
    "args, error_type, message",
    [
        ((BOOL_5D, [0], "median"), ValueError, method_message('"median"')),
        ((BOOL_5D, [0], "mean"), ValueError, "array must have 1-4 dimensions, got 5"),
        ((BOOL_2D, [0], "mean"), ValueError, "stride length 1 does not match array ndim 2"),
        ((BOOL_2D, [0, 1], "mean"), ValueError, "stride entries must be >= 1"),
        ((BOOL_2D, [1, 1], "mean"), TypeError, "unsupported dtype bool" + DTYPE_TAIL),
        # The layout refusal comes after the dtype and before anything else.
        ((np.zeros(4, [("x", "u1"), ("y", ">f4")])["y"], [1], "mean"), TypeError, "unsupported dtype >f4" + DTYPE_TAIL),
        ((np.zeros(9, np.uint8)[1:].view(np.float64), [1], "mode"), ValueError, method_message('"mode"')),
    ],
    ids=["method", "ndim", "stride-length", "stride-entry", "dtype", "dtype-before-layout", "method-before-layout"],
)
def test_only_the_first_broken_rule_is_reported(args, error_type, message):
    assert message_of(error_type, *args) == message


@pytest.mark.parametrize(
    "method, quoted",
    [
        ("median", '"median"'),
        ("Mean", '"Mean"'),
        ("mean ", '"mean "'),
        ("mean\0", '"mean\\0"'),
        ("", '""'),
        ('me"an', '"me\\"an"'),
        ("mean\t", '"mean\\t"'),
        ("it's", '"it\'s"'),
        ("mean\u0301", '"mean\\u{301}"'),
        ("mean\u00a0", '"mean\\u{a0}"'),
        ("moyenn\u00e9", '"moyenn\u00e9"'),
        # Beyond the table: the other escapes and each class of rule 3.
        ("a\\b\nc\rd", '"a\\\\b\\nc\\rd"'),
        ("\x01\x1f\x7f\x85\x9f", '"\\u{1}\\u{1f}\\u{7f}\\u{85}\\u{9f}"'),
        ("\ue000\U000f0000\U0010fffd", '"\\u{e000}\\u{f0000}\\u{10fffd}"'),
        ("\u2028\u3000\u200b\u200d\ufeff\u00ad", '"\\u{2028}\\u{3000}\\u{200b}\\u{200d}\\u{feff}\\u{ad}"'),
        ("\u0378\U000e01ef\U0010ffff", '"\\u{378}\\u{e01ef}\\u{10ffff}"'),
        ("x\U0001f600\u4e2d\u03a9~", '"x\U0001f600\u4e2d\u03a9~"'),
        ("max\0", '"max\\0"'),
        ("nearest!", '"nearest!"'),
        ("MIN", '"MIN"'),
        ("su", '"su"'),
    ],
    ids=lambda value: repr(value),
)
def test_method_message(method, quoted):
    assert message_of(ValueError, np.zeros(4), [2], method) == method_message(quoted)


def test_every_method_name_is_accepted():
    a = np.array([1.0, 3.0, 2.0, 8.0])
    results = {m: morvanel_core.block_reduce(a, [2], m).tolist() for m in morvanel_core.METHODS}
    assert results == {
        "mean": [2.0, 5.0], "max": [3.0, 8.0], "min": [1.0, 2.0], "sum": [4.0, 10.0], "nearest": [1.0, 2.0],
    }


@pytest.mark.parametrize(
    "a, stride, message",
    [
        (np.array(1.0), [], "array must have 1-4 dimensions, got 0"),
        (np.zeros((1,) * 5), [1] * 5, "array must have 1-4 dimensions, got 5"),
        (np.zeros(3), [], "stride length 0 does not match array ndim 1"),
        (np.zeros((2, 2)), [1, 1, 1], "stride length 3 does not match array ndim 2"),
        (np.zeros((4, 4)), [2, 0], "stride entries must be >= 1"),
        (np.zeros((4, 4)), [0, 2], "stride entries must be >= 1"),
    ],
    ids=["0-d", "5-d", "no-stride", "3-strides", "zero-last", "zero-first"],
)
def test_axis_and_stride_refusals(a, stride, message):
    assert message_of(ValueError, a, stride, "mean") == message


@pytest.mark.parametrize(
    "dtype, shown",
    [
        (np.bool_, "bool"), (np.int8, "int8"), (np.float16, "float16"), (np.uint32, "uint32"),
        (np.uint64, "uint64"), (np.complex128, "complex128"), (">f4", ">f4"), (">i2", ">i2"),
        ("M8[s]", "datetime64[s]"), (object, "object"),
    ],
    ids=str,
)
def test_unsupported_dtypes(dtype, shown):
    assert message_of(TypeError, np.zeros((2, 2), dtype), [1, 1], "max") == f"unsupported dtype {shown}" + DTYPE_TAIL


@pytest.mark.parametrize(
    "dtype",
    [np.uint8, np.uint16, np.int16, np.intc, np.int32, np.int64, np.longlong, np.int_, np.float32, np.float64, "=f8"],
    ids=str,
)
def test_supported_dtypes_keep_the_input_dtype(dtype):
    a = np.arange(12).astype(dtype).reshape(3, 4)
    result = morvanel_core.block_reduce(a, (3, 2), "max")
    assert result.dtype == a.dtype
    assert result.dtype.itemsize == a.dtype.itemsize and result.dtype.kind == a.dtype.kind
    assert result.tolist() == [[9, 11]]


def test_intc_result_has_the_input_type_number():
    a = np.arange(8, dtype=np.intc)
    result = morvanel_core.block_reduce(a, [2], "sum")
    assert result.dtype.num == a.dtype.num == np.dtype(np.intc).num
    assert result.dtype == a.dtype


def packed_field(name, count=6):
    """A field of a packed structured array: byte stride 5."""
    records = np.zeros(count, dtype=[("x", "u1"), ("y", "<f4")])
    records["x"] = np.arange(count)
    records["y"] = np.arange(count) * 1.5
    return records[name]


def unaligned(dtype, count=6):
    raw = np.zeros(count * np.dtype(dtype).itemsize + 1, np.uint8)
    a = raw[1:].view(dtype)
    a[:] = np.arange(count)
    return a


def test_odd_strides_are_refused_with_the_remedy():
    a = packed_field("y")
    assert a.strides == (5,)
    message = message_of(ValueError, a, [2], "mean")
    assert "stride of 5 bytes on axis 0" in message and "4-byte" in message
    assert "numpy.ascontiguousarray(a)" in message
    reg.assert_not_borrowed(a)
    assert morvanel_core.block_reduce(np.ascontiguousarray(a), [2], "mean").tolist() == [0.75, 3.75, 6.75]


def test_unaligned_data_is_refused_with_a_remedy_that_works():
    a = unaligned(np.float64)
    assert not a.flags.aligned and a.flags.c_contiguous
    message = message_of(ValueError, a, [3], "sum")
    assert "not aligned" in message and "f64" in message and "numpy.array(a)" in message
    reg.assert_not_borrowed(a)
    # ascontiguousarray hands back the same unaligned array here; a copy is aligned.
    assert np.ascontiguousarray(a) is a
    assert morvanel_core.block_reduce(np.array(a), [3], "sum").tolist() == [3.0, 12.0]


def test_layouts_that_read_whole_elements_are_accepted():
    # One-byte elements are never misaligned or odd-strided.
    x = packed_field("x")
    assert morvanel_core.block_reduce(x, [2], "sum").tolist() == [1, 5, 9]
    # The stride of an axis of length 1 is never stepped along.
    raw = np.arange(8, dtype=np.float32)
    odd = np.lib.stride_tricks.as_strided(raw, shape=(1, 4), strides=(3, 4))
    assert morvanel_core.block_reduce(odd, (1, 2), "sum").tolist() == [[1.0, 5.0]]
    # An array without elements is not read at all.
    assert morvanel_core.block_reduce(unaligned(np.float64, 0), [1], "sum").shape == (0,)
    # Negative and zero byte strides that are whole elements are fine.
    assert morvanel_core.block_reduce(raw[::-2], [2], "mean").tolist() == [6.0, 2.0]
    wide = np.broadcast_to(np.float32(2.5), (3, 4))
    assert morvanel_core.block_reduce(wide, (3, 4), "sum").tolist() == [[30.0]]


@pytest.mark.parametrize(
    "values, dtype, fill, method, expected",
    [
        # NaN becomes 0 for integers, so the zeros are skipped.
        ([0, 0, 7, 0], np.uint8, math.nan, "mean", [7]),
        ([0, 0], np.uint8, math.nan, "max", [0]),
        # 255.5 rounds to 256 and saturates at 255.
        ([255, 255, 4, 255], np.uint8, 255.5, "mean", [4]),
        ([255, 255], np.uint8, 255.5, "mean", [255]),
        ([0, 3], np.uint16, -1.0, "sum", [3]),
        ([2, 2, 3], np.int16, 2.5, "sum", [3]),  # ties to even: 2
        # 1e300 overflows f32 to +inf, which then matches the infinities.
        ([math.inf, math.inf], np.float32, 1e300, "sum", [0.0]),
        ([math.inf, 1.0], np.float32, 1e300, "max", [1.0]),
        ([math.inf, 1.0], np.float64, 1e300, "max", [math.inf]),
        # 0.1 is narrowed before it is compared with f32 elements.
        ([0.1, 2.0], np.float32, 0.1, "sum", [2.0]),
        ([0.1, 2.0], np.float64, np.float32(0.1).item(), "sum", [2.1]),
    ],
)
def test_fill_value_is_converted_to_the_element_type(values, dtype, fill, method, expected):
    a = np.array(values, dtype=dtype)
    result = morvanel_core.block_reduce(a, [len(values)], method, fill)
    assert result.dtype == a.dtype
    assert result.tolist() == pytest.approx(expected)


def test_no_borrow_is_left_after_any_refusal():
    a = np.arange(16.0).reshape(4, 4)
    for args in [(a, [2, 2], "median"), (a, [2], "mean"), (a, [2, 0], "mean"), (a.astype(np.int8), [2, 2], "mean"),
                 (a, [2, 2], "mean", "x"), (a, [2, 2], "mean", None, 1)]:
        with pytest.raises((TypeError, ValueError)):
            morvanel_core.block_reduce(*args)
        reg.assert_not_borrowed(a)
        assert morvanel_core.block_reduce(a, [2, 2], "mean").tolist() == [[2.5, 4.5], [10.5, 12.5]]
    reg.assert_not_borrowed(a)
