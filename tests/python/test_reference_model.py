"""The reference model checked against hand-worked examples.

The comparison tests trust the model, so the model must first be right on
cases whose answers are known by hand. Nothing here imports morvanel_core.
"""

import math

import numpy as np
import pytest

import reference_model as model
from helpers import DTYPES, INTEGER_DTYPES, f64_bits, f64_from_bits

U8, U16, I16, I32, I64, F32, F64 = (dtype.type for dtype in DTYPES)
INT_TYPES = tuple(dtype.type for dtype in INTEGER_DTYPES)
NAN = math.nan
INF = math.inf
P63 = 2**63


def reduce_1d(values, dtype, method, fill=None, skipna=True):
    """One window holding ``values``, reduced by the model; returns the scalar."""
    a = np.array(values, dtype=dtype)
    return model.block_reduce(a, (a.size,), method, fill, skipna)[0]


def same_bits(x, y, dtype):
    return np.array([x], dtype=dtype).view(model.UNSIGNED_OF_WIDTH[np.dtype(dtype).itemsize])[0] == (
        np.array([y], dtype=dtype).view(model.UNSIGNED_OF_WIDTH[np.dtype(dtype).itemsize])[0]
    )


# d, then the expected u8, u16, i16, i32, i64 results of the integer rule.
INTEGER_RULE = [
    (2.5, 2, 2, 2, 2, 2),
    (3.5, 4, 4, 4, 4, 4),
    (-0.5, 0, 0, 0, 0, 0),
    (-1.0, 0, 0, -1, -1, -1),
    (-1.5, 0, 0, -2, -2, -2),
    (255.5, 255, 256, 256, 256, 256),
    (300.7, 255, 301, 301, 301, 301),
    (32767.5, 255, 32768, 32767, 32768, 32768),
    (65535.5, 255, 65535, 32767, 65536, 65536),
    (2147483647.5, 255, 65535, 32767, 2147483647, 2147483648),
    (-2147483649.0, 0, 0, -32768, -2147483648, -2147483649),
    (1e30, 255, 65535, 32767, 2147483647, P63 - 1),
    (-1e30, 0, 0, -32768, -2147483648, -P63),
    (INF, 255, 65535, 32767, 2147483647, P63 - 1),
    (-INF, 0, 0, -32768, -2147483648, -P63),
    (NAN, 0, 0, 0, 0, 0),
    (f64_from_bits(0xFFF8000000000123), 0, 0, 0, 0, 0),
    (float(P63 - 1024), 255, 65535, 32767, 2147483647, P63 - 1024),
    (float(P63), 255, 65535, 32767, 2147483647, P63 - 1),
    (float(-P63), 0, 0, -32768, -2147483648, -P63),
    (-1e300, 0, 0, -32768, -2147483648, -P63),
]


@pytest.mark.parametrize("row", INTEGER_RULE, ids=lambda row: repr(row[0]))
def test_integer_rule(row):
    d, *expected = row
    for dtype, want in zip(INT_TYPES, expected):
        got = model.element_from_f64(d, dtype)
        assert type(got) is np.dtype(dtype).type
        assert int(got) == want, (dtype, d)


@pytest.mark.parametrize(
    "d, want_bits",
    [
        (0.1, 0x3DCCCCCD),
        (float(2**24 + 1), 0x4B800000),  # a tie, to even: 2**24
        (3.4028235677973362e38, 0x7F7FFFFF),  # just below the overflow bound
        (3.4028235677973366e38, 0x7F800000),
        (1e39, 0x7F800000),
        (-1e39, 0xFF800000),
        (1e300, 0x7F800000),
        (1e-46, 0x00000000),
        (-1e-46, 0x80000000),
        (-0.0, 0x80000000),
        (INF, 0x7F800000),
        (f64_from_bits(0x7FF8000000000000), 0x7FC00000),
        (f64_from_bits(0xFFF8000000000000), 0xFFC00000),
    ],
)
def test_f32_narrowing(d, want_bits):
    got = model.element_from_f64(d, F32)
    assert type(got) is np.float32
    assert int(np.array([got]).view(np.uint32)[0]) == want_bits


def test_f64_conversion_keeps_every_bit():
    for pattern in (0x7FF0000000000001, 0xFFF8000000000abc, 0x8000000000000000, 0x0000000000000001):
        assert f64_bits(float(model.element_from_f64(f64_from_bits(pattern), F64))) == pattern


def test_i64_widening_rounds_to_nearest():
    assert model.element_to_f64(np.int64(2**53 + 1)) == 2.0**53
    assert model.element_to_f64(np.int64(2**53 + 3)) == 2.0**53 + 4
    assert model.element_to_f64(np.int64(P63 - 1)) == 2.0**63
    assert int(reduce_1d([2**53 + 1, 2**53], I64, "sum")) == 2**54


# (values, dtype, method, fill, skipna, expected); expected None means the
# positive quiet NaN, compared by bits.
REDUCER_CASES = [
    ([1.0, NAN, 3.0], F64, "mean", None, True, 2.0),
    ([1.0, NAN, 3.0], F64, "sum", None, True, 4.0),
    ([1.0, NAN, 3.0], F64, "max", None, True, 3.0),
    ([1.0, NAN, 3.0], F64, "min", None, True, 1.0),
    ([1.0, NAN, 3.0], F64, "nearest", None, True, 1.0),
    ([1.0, NAN, 3.0], F64, "nearest", None, False, 1.0),
    ([NAN, NAN], F64, "mean", None, True, None),
    ([NAN, NAN], F64, "max", None, True, None),
    ([NAN, NAN], F64, "min", None, True, None),
    ([NAN, NAN], F32, "mean", None, True, None),
    ([NAN, NAN], F64, "sum", None, True, 0.0),
    ([NAN, NAN], F64, "mean", 7.0, True, 7.0),
    ([NAN, NAN], F64, "max", 7.0, True, 7.0),
    ([NAN, NAN], F64, "sum", 7.0, True, 0.0),
    ([0.0, -0.0, 5.0], F64, "mean", 0.0, True, 5.0),
    ([0.0, -0.0, 5.0], F64, "min", 0.0, True, 5.0),
    ([0.0, -0.0, 5.0], F64, "min", -0.0, True, 5.0),
    ([-0.0, 0.0], F64, "max", None, True, -0.0),
    ([0.0, -0.0], F64, "min", None, True, 0.0),
    ([-0.0, 0.0], F32, "min", None, True, -0.0),
    ([-0.0], F64, "sum", None, True, 0.0),
    ([-0.0], F64, "mean", None, True, 0.0),
    ([-0.0], F64, "nearest", None, True, -0.0),
    ([NAN, 1.0], F64, "nearest", None, True, NAN),
    ([7.0, 1.0], F64, "nearest", 7.0, True, 7.0),
    ([9, 1], U8, "mean", 9, False, 5),
    ([9, 1], U8, "sum", 9, False, 10),
    ([9, 1], U8, "min", 9, False, 1),
    ([9, 9], U8, "mean", 9, True, 9),
    ([9, 9], U8, "max", 9, True, 9),
    ([9, 9], U8, "min", 9, True, 9),
    ([9, 9], U8, "sum", 9, True, 0),
    ([0, 0, 4], U8, "mean", None, True, 1),  # nothing skipped without a fill value
    ([0, 0, 4], U8, "mean", NAN, True, 4),  # a NaN fill becomes 0 for integers
    ([255, 255, 255, 255], U8, "sum", None, True, 255),
    ([255, 255, 255, 255], U8, "mean", None, True, 255),
    ([255, 7], U8, "mean", 255.5, True, 7),  # 255.5 becomes the fill value 255
    ([0, 7], U8, "mean", -1.0, True, 7),  # -1 becomes the fill value 0
    ([0, 7], U16, "mean", -1.0, True, 7),
    ([2, 3], U8, "mean", None, True, 2),
    ([3, 4], U8, "mean", None, True, 4),
    ([-1, -2], I16, "mean", None, True, -2),
    ([2**53, 1], I64, "sum", None, True, 2**53),
    ([2**53, 2**53 + 1], I64, "max", None, True, 2**53 + 1),
    ([2**53 + 1, 2**53], I64, "min", None, True, 2**53),
    ([65535, 0], U16, "max", None, True, 65535),
    ([255, 0], U8, "max", None, True, 255),
    ([-1, 1], I16, "max", None, True, 1),
    ([-1, 1], I16, "min", None, True, -1),
    ([-(2**31), 2**31 - 1], I32, "sum", None, True, -1),
    ([P63 - 1, P63 - 1], I64, "sum", None, True, P63 - 1),
    ([-P63, -P63], I64, "mean", None, True, -P63),
    ([3.4028234663852886e38] * 2, F32, "sum", None, True, INF),
    ([3.4028234663852886e38] * 2, F32, "mean", None, True, 3.4028234663852886e38),
    ([1.0, 2.0], F32, "mean", 1e300, True, 1.5),  # the fill becomes +inf and matches nothing
    ([INF, 1.0], F32, "mean", 1e300, True, 1.0),  # ... except +inf itself
    ([float(F32(0.1)), 3.0], F32, "mean", 0.1, True, 3.0),  # fill narrowed before comparing
    ([0.1, 3.0], F64, "mean", float(F32(0.1)), True, 1.55),
    ([INF, -INF], F64, "max", None, True, INF),
    ([1e16, 1.0, -1e16, 1.0], F64, "sum", None, True, 1.0),
]


def _case_id(case):
    values, dtype, method, fill, skipna, _ = case
    return f"{np.dtype(dtype)}-{method}-{values}-fill={fill}-skipna={skipna}"


@pytest.mark.parametrize("case", REDUCER_CASES, ids=_case_id)
def test_reducer_examples(case):
    values, dtype, method, fill, skipna, expected = case
    got = reduce_1d(values, dtype, method, fill, skipna)
    assert type(got) is np.dtype(dtype).type
    if expected is None:
        assert same_bits(got, model.nothing_left(dtype), dtype)
    elif isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(got)
    elif model.is_float(dtype):
        assert same_bits(got, expected, dtype)  # the sign of zero counts
    else:
        assert int(got) == expected


def test_nans_without_skipna():
    a = np.array([1.0, NAN, 3.0])
    for method in ("mean", "sum", "max", "min"):
        assert math.isnan(model.block_reduce(a, (3,), method, skipna=False)[0])
    # Opposite infinities make NaN too, also with skipna; mean and sum NaNs are
    # the arithmetic's and are marked as such.
    for skipna in (True, False):
        result, loose = model.block_reduce(
            np.array([INF, -INF]), (2,), "sum", skipna=skipna, with_arithmetic_nans=True
        )
        assert math.isnan(result[0]) and loose[0]
    result, loose = model.block_reduce(np.array([NAN, NAN]), (2,), "mean", with_arithmetic_nans=True)
    assert not loose[0]


def test_first_nan_ends_the_walk_with_its_bits():
    a_bits, b_bits = 0x7FF8000000000005, 0xFFF0000000000009
    a = np.array([[1.0, f64_from_bits(a_bits)], [f64_from_bits(b_bits), 5.0]])
    for method in ("max", "min"):
        got = model.block_reduce(a, (2, 2), method, skipna=False)
        assert int(model.bits(got)[0, 0]) == a_bits
    # In a reversed view the first NaN in visiting order is b.
    got = model.block_reduce(a[::-1], (2, 2), "max", skipna=False)
    assert int(model.bits(got)[0, 0]) == b_bits


def test_nan_fill_gives_its_own_bits_when_nothing_is_left():
    fill = f64_from_bits(0xFFF8000000000abc)
    a = np.array([NAN, NAN])
    for method in ("mean", "max", "min"):
        assert int(model.bits(model.block_reduce(a, (2,), method, fill))[0]) == 0xFFF8000000000abc
    assert int(model.bits(model.block_reduce(a, (2,), "sum", fill))[0]) == 0
    # A NaN fill skips exactly what no fill skips.
    b = np.array([NAN, 2.0, 4.0])
    assert model.block_reduce(b, (3,), "mean", fill)[0] == 3.0


def test_geometry():
    assert model.out_shape((7,), (3,)) == (2,) and model.window((7,), (3,)) == (3,)
    assert model.out_shape((5,), (10,)) == (1,) and model.window((5,), (10,)) == (5,)
    # The last element of (7,) with blocks of 3 is never read.
    a = np.array([1.0, 2, 3, 4, 5, 6, NAN])
    assert model.block_reduce(a, (3,), "mean", skipna=False).tolist() == [2.0, 5.0]
    assert model.block_reduce(np.arange(5.0), (10,), "sum").tolist() == [10.0]
    b = np.arange(24.0).reshape(4, 6)
    assert model.block_reduce(b, (4, 6), "max").tolist() == [[23.0]]
    assert np.array_equal(model.block_reduce(b, (1, 1), "nearest"), b)
    assert model.block_reduce(np.arange(6.0).reshape(3, 2), (5, 5), "sum").tolist() == [[15.0]]


def test_contiguous_examples():
    a = np.arange(24.0).reshape(4, 6)
    assert model.block_reduce(a, (2, 3), "mean").tolist() == [[4, 7], [16, 19]]
    assert model.block_reduce(a, (2, 3), "sum").tolist() == [[24, 42], [96, 114]]
    assert model.block_reduce(a, (2, 3), "nearest").tolist() == [[0, 3], [12, 15]]
    assert np.array_equal(model.block_reduce(np.asfortranarray(a), (2, 3), "sum"), [[24, 42], [96, 114]])
    c = np.arange(32.0).reshape(2, 4, 4)
    assert model.block_reduce(c, (1, 2, 2), "sum").tolist() == [
        [[10, 18], [42, 50]],
        [[74, 82], [106, 114]],
    ]
    # Row-major order inside the window fixes the rounding: columns first would give 2.0.
    d = np.array([[1e16, 1.0], [-1e16, 1.0]])
    assert model.block_reduce(d, (2, 2), "sum")[0, 0] == 1.0
    assert model.block_reduce(np.asfortranarray(d), (2, 2), "sum")[0, 0] == 1.0
    assert model.block_reduce(np.ascontiguousarray(d.T).T, (2, 2), "mean")[0, 0] == 0.25


def test_trailing_partial_blocks_are_never_read():
    a = np.arange(35.0).reshape(5, 7)
    a[4, :] = NAN
    a[:, 6] = NAN
    for method in model.METHODS:
        got = model.block_reduce(a, (2, 3), method, skipna=False)
        assert got.shape == (2, 2) and not np.isnan(got).any()


def test_reversed_view_in_logical_order():
    a = np.arange(6.0)[::-1]
    assert model.block_reduce(a, (2,), "mean").tolist() == [4.5, 2.5, 0.5]
    assert model.block_reduce(a, (2,), "nearest").tolist() == [5.0, 3.0, 1.0]


def test_zero_length_axes():
    for shape, stride, want in [
        ((0,), (2,), (0,)),
        ((0, 5), (2, 2), (0, 2)),
        ((3, 0, 7), (1, 4, 3), (3, 0, 2)),
        ((4, 0), (10, 1), (1, 0)),
    ]:
        got = model.block_reduce(np.zeros(shape, np.int16), stride, "mean")
        assert got.shape == want and got.dtype == np.int16


def test_result_keeps_the_input_type():
    for dtype in model.DTYPES:
        got = model.block_reduce(np.ones((3, 4), dtype), (2, 2), "mean")
        assert got.dtype == dtype and got.shape == (1, 2) and got.flags.c_contiguous
