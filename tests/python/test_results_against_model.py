"""morvanel_core.block_reduce compared bit for bit with the reference model.

Random small arrays of every element type, in every memory layout the module
can meet (C, Fortran, reversed, stepped, transposed, sliced out of a larger
array, broadcast with zero strides), with values picked to make ties, both
zeros, NaNs with payloads and signs, infinities and i64 values beyond 2**53,
and fill values that occur in the data, are NaN, are absent or are out of the
type's range. Only NaNs that mean and sum produce by arithmetic may differ in
payload. Every case is seeded, and a failure prints all that is needed to
replay it.
"""

import math

import numpy as np
import pytest

import morvanel_core
import reference_model as model
from helpers import DTYPES, f64_bits, f64_from_bits
from helpers import from_bits as floats_from_bits

SEED = 20240917


# ---------------------------------------------------------------- values

NAN_BITS = {
    4: [0x7FC00000, 0xFFC00000, 0x7FC00ABC, 0xFFD00001, 0x7F800001, 0xFF900002],
    8: [
        0x7FF8000000000000,
        0xFFF8000000000000,
        0x7FF8000000000123,
        0xFFF800000000BEEF,
        0x7FF0000000000001,
        0xFFF4000000000000,
    ],
}

FLOAT_SPECIALS = {
    4: [0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 1.5, 2.5, float(np.float32(0.1)), 3.4028234663852886e38,
        -3.4028234663852886e38, 1e-45, -1e-45, 1.1754943508222875e-38, 16777216.0, 16777218.0],
    8: [0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 2.5, 0.1, 1e16, -1e16, 1e308, -1e308,
        1.7976931348623157e308, 5e-324, -5e-324, 2.2250738585072014e-308, 2.0**53, 2.0**53 + 2],
}


def integer_specials(dtype):
    info = np.iinfo(dtype)
    lo, hi = int(info.min), int(info.max)
    values = [0, 1, 2, 3, hi, hi - 1, lo, lo + 1, hi // 2, hi // 2 + 1]
    if lo < 0:
        values += [-1, -2, -3]
    if np.dtype(dtype).itemsize == 8:
        values += [2**53, 2**53 + 1, 2**53 + 3, -(2**53) - 1, 2**62 + 1, 2**63 - 1025, -(2**63) + 1]
    return values


def random_floats(rng, count, dtype):
    width = np.dtype(dtype).itemsize
    nans = floats_from_bits(NAN_BITS[width], dtype)
    specials = np.array(FLOAT_SPECIALS[width] + [math.inf, -math.inf], dtype=dtype)
    mode = rng.choice(["ties", "mixed", "plain"], p=[0.35, 0.45, 0.2])
    if mode == "ties":
        pool = np.concatenate([specials[:8], nans[:3], specials[-2:]])
        palette = pool[rng.choice(pool.size, size=rng.integers(1, 5), replace=False)]
        return palette[rng.integers(0, palette.size, size=count)]
    scale = rng.choice([1.0, 1e3, 1e30])
    with np.errstate(over="ignore"):
        values = (rng.standard_normal(count) * scale).astype(dtype)
    if mode == "plain":
        return values
    kind = rng.random(count)
    values[kind < 0.15] = nans[rng.integers(0, nans.size, size=int((kind < 0.15).sum()))]
    pick = (kind >= 0.15) & (kind < 0.4)
    values[pick] = specials[rng.integers(0, specials.size, size=int(pick.sum()))]
    return values


def random_integers(rng, count, dtype):
    specials = np.array(integer_specials(dtype), dtype=dtype)
    info = np.iinfo(dtype)
    mode = rng.choice(["ties", "mixed", "small"], p=[0.35, 0.4, 0.25])
    if mode == "ties":
        palette = specials[rng.choice(specials.size, size=rng.integers(1, 4), replace=False)]
        return palette[rng.integers(0, palette.size, size=count)]
    if mode == "small":
        return rng.integers(0, 6, size=count).astype(dtype)
    values = rng.integers(int(info.min), int(info.max), size=count, dtype=dtype, endpoint=True)
    pick = rng.random(count) < 0.3
    values[pick] = specials[rng.integers(0, specials.size, size=int(pick.sum()))]
    return values


def random_values(rng, shape, dtype):
    count = int(np.prod(shape))
    if model.is_float(dtype):
        values = random_floats(rng, count, dtype)
    else:
        values = random_integers(rng, count, dtype)
    return np.asarray(values, dtype=dtype).reshape(shape)


def junk(dtype):
    """What surrounds a view in its larger array: reading it would show."""
    if model.is_float(dtype):
        return floats_from_bits([NAN_BITS[np.dtype(dtype).itemsize][3]], dtype)[0]
    return np.iinfo(dtype).max


def fill_candidates(dtype):
    out_of_range = {
        "u1": [300.7, -1.0, 255.5, 256.0, 1e30],
        "u2": [65535.5, 70000.0, -3.0, 1e30],
        "i2": [32767.5, -40000.0, 1e30],
        "i4": [2147483647.5, -1e10, -1e30],
        "i8": [2.0**63, -(2.0**64), 9.3e18, float(2**53 + 1)],
        "f4": [1e300, -1e300, 3.4028235677973366e38, 0.1, 1e-46, -1e-46],
        "f8": [0.1, 1e308],
    }[np.dtype(dtype).str[1:]]
    common = [math.nan, f64_from_bits(0xFFF8000000000ABC), 2.5, -0.5, 0.0, -0.0, math.inf, -math.inf]
    return out_of_range + common


def random_fill(rng, dtype, data):
    if data.size and rng.random() < 0.5:
        return float(data.reshape(-1)[rng.integers(0, data.size)])  # one that occurs
    candidates = fill_candidates(dtype)
    return candidates[rng.integers(0, len(candidates))]


# ---------------------------------------------------------------- layouts


def place(logical, rng, *, perm=None, steps=None, signs=None, pads=None):
    """A view whose logical content is ``logical``, laid out in memory as asked.

    The memory is a C-ordered array whose axes are the logical axes in the
    order ``perm``; each logical axis is walked with |step| and direction
    ``sign``, inside padding filled with junk.
    """
    ndim = logical.ndim
    perm = list(range(ndim)) if perm is None else list(perm)
    steps = [1] * ndim if steps is None else steps
    signs = [1] * ndim if signs is None else signs
    pads = [0] * ndim if pads is None else pads
    mem_shape, mem_slices = [], []
    for axis in perm:
        n, s, pad = logical.shape[axis], steps[axis], pads[axis]
        start = int(rng.integers(0, pad + 1))
        mem_shape.append(max(n, 1) * s + pad)
        if signs[axis] > 0 or n == 0:
            mem_slices.append(slice(start, start + n * s, s))
        else:
            first = start + (n - 1) * s
            mem_slices.append(slice(first, None if first - n * s < 0 else first - n * s, -s))
    memory = np.full(mem_shape, junk(logical.dtype), dtype=logical.dtype)
    view = memory[tuple(mem_slices)].transpose(np.argsort(perm))
    assert view.shape == logical.shape
    # Through the bits, so that no NaN is touched on the way.
    view.view(model.UNSIGNED_OF_WIDTH[logical.dtype.itemsize])[...] = model.bits(logical)
    return view


LAYOUTS = ("C", "F", "reversed", "stepped", "transposed", "sliced", "mixed", "broadcast")


def make_layout(name, logical, rng):
    ndim = logical.ndim
    if name == "C":
        return place(logical, rng)
    if name == "F":
        return place(logical, rng, perm=range(ndim)[::-1])
    if name == "reversed":
        signs = [-1 if rng.random() < 0.6 else 1 for _ in range(ndim)]
        signs[int(rng.integers(0, ndim))] = -1
        return place(logical, rng, signs=signs)
    if name == "stepped":
        return place(logical, rng, steps=[int(rng.integers(1, 4)) for _ in range(ndim)],
                     pads=[int(rng.integers(0, 3)) for _ in range(ndim)])
    if name == "transposed":
        return place(logical, rng, perm=rng.permutation(ndim))
    if name == "sliced":
        return place(logical, rng, pads=[int(rng.integers(0, 4)) for _ in range(ndim)])
    if name == "mixed":
        return place(logical, rng, perm=rng.permutation(ndim),
                     steps=[int(rng.integers(1, 4)) for _ in range(ndim)],
                     signs=[int(rng.choice([-1, 1])) for _ in range(ndim)],
                     pads=[int(rng.integers(0, 3)) for _ in range(ndim)])
    raise ValueError(name)


def random_shape(rng):
    ndim = int(rng.integers(1, 5))
    longest = {1: 40, 2: 12, 3: 7, 4: 5}[ndim]
    shape = [int(rng.integers(1, longest + 1)) for _ in range(ndim)]
    if rng.random() < 0.05:
        shape[int(rng.integers(0, ndim))] = 0
    return tuple(shape)


def random_stride(rng, shape):
    stride = []
    for n in shape:
        choice = rng.integers(0, 6)
        stride.append(
            [1, max(n, 1), max(n, 1) + int(rng.integers(1, 4)), int(rng.integers(1, max(n, 1) + 1)), 2, 3][choice]
        )
    if len(shape) > 2 and rng.random() < 0.4:
        stride[: len(shape) - 2] = [1] * (len(shape) - 2)  # blocks only in the last two axes
    return stride


def random_case(rng, dtype):
    """(input view, layout name, stride)."""
    shape = random_shape(rng)
    layout = LAYOUTS[int(rng.integers(0, len(LAYOUTS)))]
    if layout == "broadcast":
        source_shape = tuple(1 if rng.random() < 0.5 else n for n in shape)
        source = place(random_values(rng, source_shape, dtype), rng,
                       signs=[int(rng.choice([-1, 1])) for _ in shape])
        a = np.broadcast_to(source, shape)
    else:
        a = make_layout(layout, random_values(rng, shape, dtype), rng)
    return a, layout, random_stride(rng, shape)


# ---------------------------------------------------------------- comparison


def describe(a, layout, stride, method, fill, skipna, got=None, want=None, seed=None):
    fill_text = "None" if fill is None else f"{fill!r} (bits {f64_bits(fill):#018x})"
    lines = [
        f"seed {seed}" if seed is not None else "",
        f"dtype {a.dtype}, shape {a.shape}, byte strides {a.strides}, layout {layout}",
        f"stride {stride}, method {method!r}, fill_value {fill_text}, skipna {skipna}",
        f"input (C-order copy): {np.ascontiguousarray(a).tolist()}",
        f"input bits: {[hex(int(b)) for b in model.bits(a).reshape(-1)]}",
    ]
    if want is not None:
        lines.append(f"model: {want.tolist()}  bits {[hex(int(b)) for b in model.bits(want).reshape(-1)]}")
    if got is not None:
        lines.append(f"module: {np.asarray(got).tolist()}  bits {[hex(int(b)) for b in model.bits(got).reshape(-1)]}")
    return "\n".join(line for line in lines if line)


def compare(a, layout, stride, method, fill, skipna, seed=None):
    want, arithmetic_nan = model.block_reduce(a, stride, method, fill, skipna, with_arithmetic_nans=True)
    try:
        got = morvanel_core.block_reduce(a, stride, method, fill, skipna)
    except BaseException as error:  # noqa: B036 - a PanicException must be reported with its case
        pytest.fail(f"raised {type(error).__name__}: {error}\n" + describe(a, layout, stride, method, fill, skipna, want=want, seed=seed))
    ok = (
        type(got) is np.ndarray
        and got.dtype == a.dtype
        and got.shape == want.shape
        and got.flags.c_contiguous
    )
    if ok:
        differ = model.bits(got) != model.bits(want)
        if model.is_float(a.dtype):
            differ &= ~(arithmetic_nan & np.isnan(got))  # only "both NaN" is fixed there
        ok = not differ.any()
    if not ok:
        pytest.fail("module and model differ\n" + describe(a, layout, stride, method, fill, skipna, got, want, seed))


def run_case(a, layout, stride, fills, seed=None):
    for method in model.METHODS:
        for skipna in (True, False):
            for fill in fills:
                compare(a, layout, stride, method, fill, skipna, seed)


# ---------------------------------------------------------------- tests


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_random_small_arrays(dtype):
    dtype_index = DTYPES.index(dtype)
    for case in range(300):
        seed = (SEED, dtype_index, case)
        rng = np.random.default_rng(seed)
        a, layout, stride = random_case(rng, dtype)
        if rng.random() < 0.5:
            stride = tuple(stride)
        run_case(a, layout, stride, [None, random_fill(rng, dtype, a)], seed)


def crafted_arrays():
    """Small arrays whose windows hold the cases where a wrong order or a
    wrong comparison shows: rounding that depends on the order, equal
    elements of different bits, NaNs of different payloads, saturation."""
    nan_a, nan_b = f64_from_bits(0x7FF8000000000005), f64_from_bits(0xFFF0000000000009)
    yield np.array([[1e16, 1.0, 1e16, -0.0], [-1e16, 1.0, -1e16, 0.0],
                    [-0.0, 0.0, 1.0, nan_a], [0.0, -0.0, nan_b, 5.0]], dtype=np.float64)
    yield np.array([[math.inf, -math.inf, 2.5, 2.5], [1.0, 3.0, -2.5, 0.5]], dtype=np.float64)
    yield floats_from_bits([[0x80000000, 0x00000000, 0x7F7FFFFF, 0x7F7FFFFF],
                            [0x00000000, 0x80000000, 0x7FC00ABC, 0xFF800001],
                            [0x00000001, 0x80000001, 0x3DCCCCCD, 0x3DCCCCCD]], np.float32)
    yield np.array([[2**53, 1, 2**53 + 1, 2**53], [1, 2**53, 2**63 - 1, 2**63 - 1],
                    [-(2**63), -(2**63), 3, 4]], dtype=np.int64)
    yield np.array([[255, 255, 2, 3], [255, 255, 3, 4], [0, 9, 9, 9]], dtype=np.uint8)
    yield np.array([[65535, 0, 1, 1], [0, 65535, 1, 2]], dtype=np.uint16)
    yield np.array([[-1, 1, -32768, -32768], [-2, 1, 32767, 32767]], dtype=np.int16)
    yield np.array([[2**31 - 1, 2**31 - 1, -1, -2], [-(2**31), 5, -3, -2]], dtype=np.intc)


@pytest.mark.parametrize("layout", LAYOUTS[:-1])
def test_crafted_windows_in_every_layout(layout):
    rng = np.random.default_rng((SEED, LAYOUTS.index(layout)))
    for logical in crafted_arrays():
        a = make_layout(layout, logical, rng)
        rows, cols = logical.shape
        for stride in [(2, 2), (1, 2), (2, 1), (rows, cols), (1, 1), (rows + 1, 3), (1, cols + 5)]:
            fills = [None, math.nan, 0.0, float(logical[0, 0]), 2.5, 300.7, 1e300]
            run_case(a, layout, stride, fills)
        flat = np.ascontiguousarray(logical).reshape(-1)
        run_case(make_layout(layout, flat, rng), layout, (4,), [None, float(flat[1])])
        # A leading axis of 1 with any memory distance still reads in logical order.
        run_case(make_layout(layout, flat.reshape(1, 1, -1, 2), rng), layout, (1, 1, 2, 2), [None])


def test_medium_arrays_split_across_workers():
    """Enough output elements and rows that the work is cut into many pieces."""
    rng = np.random.default_rng((SEED, 99))
    for case, (shape, stride, dtype) in enumerate(
        [((64, 48), (3, 4), np.float32), ((9, 40, 30), (1, 4, 3), np.float64),
         ((5, 6, 20, 22), (1, 1, 3, 2), np.int64), ((50, 60), (7, 5), np.uint16),
         ((3, 30, 40), (2, 3, 3), np.int16), ((400,), (3,), np.float64)]
    ):
        logical = random_values(rng, shape, dtype)
        for layout in ("C", "mixed"):
            a = make_layout(layout, logical, rng)
            for method in model.METHODS:
                compare(a, layout, stride, method, None, True, (SEED, 99, case))
                compare(a, layout, stride, method, random_fill(rng, dtype, logical), False, (SEED, 99, case))


def test_length_one_axes_with_any_stride():
    """NumPy gives an axis of length 1 any stride at all, even one that is no
    multiple of the element size; it must be read as if it were absent."""
    rng = np.random.default_rng((SEED, 77))
    for dtype in (np.float64, np.float32, np.int16, np.uint8):
        base = random_values(rng, (24,), dtype)
        size = base.itemsize
        for odd in (3, -8000, 0, 1 << 40):
            shapes = [((1, 24), (odd, size)), ((24, 1), (size, odd)), ((2, 1, 12), (12 * size, odd, size)),
                      ((1, 4, 1, 6), (odd, 6 * size, odd, size))]
            for shape, strides in shapes:
                a = np.lib.stride_tricks.as_strided(base, shape=shape, strides=strides)
                for stride in [tuple(min(n, 2) for n in shape), tuple([1] * (len(shape) - 1) + [4])]:
                    run_case(a, f"as_strided {strides}", stride, [None, float(base[3])])
