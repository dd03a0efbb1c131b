"""A slow, obviously-correct model of ``morvanel_core.block_reduce``.

Only for valid input (the module's refusals are tested elsewhere). Every rule
is spelled out element by element so that it can be checked by reading:

* windows are walked in row-major order of their own indices, index 0 on
  every axis first and the last axis fastest;
* mean and sum are plain left-to-right Python-float (IEEE double) sums from
  +0.0 in that order, mean divides once by the count, and the result is
  converted to the element type once;
* max and min compare NumPy scalars of the element type, never widened, with
  strict comparisons, so the first of equal elements stays;
* every value the model returns that is not made by arithmetic keeps its bits
  (NaN payloads and signs of zeros included).

The model needs NumPy only, never the module, so its own tests run without it.
"""

import math

import numpy as np

# The tests reach these through the model as well.
from helpers import DTYPES, METHODS, UNSIGNED_OF_WIDTH, bits
from helpers import from_bits as _array_from_bits

# The positive quiet NaN with a zero payload, the result of a window with
# nothing left when no fill value is given.
QUIET_NAN_BITS = {4: 0x7FC00000, 8: 0x7FF8000000000000}


def from_bits(pattern, dtype):
    """The scalar of a float dtype whose bits are ``pattern``."""
    return _array_from_bits([pattern], dtype)[0]


def is_float(dtype):
    return np.dtype(dtype).kind == "f"


def _integer_limits(dtype):
    """(lower limit, smallest value, upper limit, largest value) of an integer type.

    The limits are the f64 values the integer rule compares with. Every one of
    them holds the type's end exactly, except the upper limit of i64: no f64
    holds 2**63 - 1, so anything that rounds to 2**63 or more saturates.
    """
    info = np.iinfo(dtype)
    lowest, highest = int(info.min), int(info.max)
    upper = 2**63 if np.dtype(dtype).itemsize == 8 and info.min < 0 else highest
    return lowest, lowest, upper, highest


def element_from_f64(d, dtype):
    """Convert a double to the element type, as a NumPy scalar of that type."""
    dtype = np.dtype(dtype)
    d = float(d)
    if dtype == np.float64:
        return np.float64(d)  # bit for bit, NaN payloads included
    if dtype == np.float32:
        with np.errstate(all="ignore"):  # overflow to infinity is the rule, not an accident
            return np.array([d], dtype=np.float64).astype(np.float32)[0]
    if math.isnan(d):
        return dtype.type(0)
    lower, lowest, upper, highest = _integer_limits(dtype)
    if d == math.inf:
        return dtype.type(highest)
    if d == -math.inf:
        return dtype.type(lowest)
    # round() of a finite float is exact and ties to even, like rint; the
    # limits are exact f64 values, so comparing integers equals comparing in f64.
    r = round(d)
    if r <= lower:
        return dtype.type(lowest)
    if r >= upper:
        return dtype.type(highest)
    return dtype.type(r)


def element_to_f64(x):
    """Widen an element for mean and sum: exact, except i64 rounds to nearest."""
    if isinstance(x, np.floating):
        return float(x)
    return float(int(x))  # Python's int-to-float rounds to nearest, ties to even


def nothing_left(dtype):
    dtype = np.dtype(dtype)
    if is_float(dtype):
        return from_bits(QUIET_NAN_BITS[dtype.itemsize], dtype)
    return dtype.type(0)


def zero(dtype):
    return np.dtype(dtype).type(0)


def out_shape(shape, stride):
    return tuple(max(1, n // b) for n, b in zip(shape, stride))


def window(shape, stride):
    return tuple(max(1, min(n, b)) for n, b in zip(shape, stride))


def is_skipped(x, fill, skipna):
    """Whether mean, sum, max and min leave the element x out.

    ``fill`` is already a scalar of the element type (or None); equality is
    that of the element type, so a float fill of 0.0 matches both zeros and a
    NaN fill matches nothing.
    """
    if not skipna:
        return False
    if isinstance(x, np.floating) and x != x:
        return True
    return fill is not None and bool(x == fill)


def reduce_values(elements, dtype, method, fill, skipna):
    """Reduce one window's elements (in visiting order) to one element.

    Returns (value, made_by_arithmetic): the flag is true when the value is a
    NaN that came out of the f64 sum, whose payload is not fixed.
    """
    dtype = np.dtype(dtype)
    floating = is_float(dtype)

    if method == "nearest":
        for x in elements:
            return x, False
        raise AssertionError("windows are never empty")

    if method in ("mean", "sum"):
        total = 0.0
        count = 0
        for x in elements:
            if is_skipped(x, fill, skipna):
                continue
            total = total + element_to_f64(x)
            count += 1
        if count == 0:
            if method == "sum":
                return zero(dtype), False
            return (fill if fill is not None else nothing_left(dtype)), False
        value = total if method == "sum" else total / count
        return element_from_f64(value, dtype), floating and math.isnan(value)

    if method in ("max", "min"):
        best = None
        for x in elements:
            if floating and not skipna and x != x:
                return x, False  # the first NaN ends the walk, with its own bits
            if is_skipped(x, fill, skipna):
                continue
            if best is None:
                best = x
            elif method == "max" and x > best:
                best = x
            elif method == "min" and x < best:
                best = x
        if best is None:
            return (fill if fill is not None else nothing_left(dtype)), False
        return best, False

    raise ValueError(f"unknown method {method!r}")


def window_elements(block):
    """The elements of a window, row-major in its own indices, as scalars of its type."""
    for index in np.ndindex(*block.shape):
        yield block[index]


def block_reduce(a, stride, method, fill_value=None, skipna=True, *, with_arithmetic_nans=False):
    """The model of ``morvanel_core.block_reduce`` for valid arguments.

    With ``with_arithmetic_nans`` it also returns a boolean array marking the
    output elements that are NaNs produced by the mean/sum arithmetic.
    """
    dtype = a.dtype
    if dtype not in DTYPES or not dtype.isnative:
        raise ValueError(f"the model covers only the seven element types, not {dtype}")
    if not 1 <= a.ndim <= 4 or len(stride) != a.ndim or min(stride) < 1:
        raise ValueError("the model covers only valid axes and strides")
    if method not in METHODS:
        raise ValueError(f"unknown method {method!r}")
    stride = tuple(int(b) for b in stride)
    fill = None if fill_value is None else element_from_f64(fill_value, dtype)

    shape = out_shape(a.shape, stride)
    extent = window(a.shape, stride)
    if 0 in a.shape:
        empty = tuple(0 if n == 0 else m for n, m in zip(a.shape, shape))
        result = np.zeros(empty, dtype=dtype)
        return (result, np.zeros(empty, dtype=bool)) if with_arithmetic_nans else result

    result = np.zeros(shape, dtype=dtype)
    result_bits = result.view(UNSIGNED_OF_WIDTH[dtype.itemsize])
    loose = np.zeros(shape, dtype=bool)
    for out_index in np.ndindex(*shape):
        block = a[tuple(slice(j * w, j * w + w) for j, w in zip(out_index, extent))]
        value, made_by_arithmetic = reduce_values(
            window_elements(block), dtype, method, fill, skipna
        )
        # Store through the bits so that nothing on the way can touch a NaN.
        result_bits[out_index] = np.array([value], dtype=dtype).view(result_bits.dtype)[0]
        loose[out_index] = made_by_arithmetic
    return (result, loose) if with_arithmetic_nans else result
