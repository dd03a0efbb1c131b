"""The benchmark's cases: what each one reduces and how its input is made.

Shared by benchmark.py and compare_builds.py, so it needs NumPy alone. An
input is made afresh in the process that times it, from a seed of the case's
name: every process, every build and every subset of the cases sees the same
values, and only one case's arrays are alive at a time.
"""

from __future__ import annotations

import hashlib
import zlib
from dataclasses import dataclass

import numpy as np

DTYPES = {"u8": np.uint8, "u16": np.uint16, "i16": np.int16, "i32": np.int32,
          "i64": np.int64, "f32": np.float32, "f64": np.float64}
METHODS = ("mean", "max", "min", "sum", "nearest")
LAYOUTS = ("C", "F", "transposed", "reversed", "stepped", "HWC")

# A case is judged against the memory roof when its input is at least this
# large; smaller ones are partly served from the caches.
ROOF_MIN_BYTES = 32 << 20
MIB = 1 << 20


@dataclass(frozen=True)
class Case:
    dtype: str
    shape: tuple[int, ...]  # of the array block_reduce is given (the view)
    layout: str
    stride: tuple[int, ...]
    method: str
    skipna: bool = True
    fill: float | None = None
    nan_share: float = 0.0  # elements made NaN (and a band of rows, all NaN)
    source: str = "matrix"  # "issue": a case of the issue's table
    quick: bool = False  # in the --quick subset
    note: str = ""

    @property
    def name(self) -> str:
        flags = [self.note] if self.note else []
        if self.nan_share:
            flags.append(f"{self.nan_share:.0%} NaN")
        if self.fill is not None:
            flags.append(f"fill={self.fill:g}")
        if not self.skipna:
            flags.append("skipna=False")
        stride = str(self.stride).replace(" ", "")
        return (f"{self.dtype} {'x'.join(map(str, self.shape))} {self.layout} {stride} "
                f"{self.method}" + (f", {', '.join(flags)}" if flags else ""))

    @property
    def input_bytes(self) -> int:
        return int(np.prod(self.shape)) * np.dtype(DTYPES[self.dtype]).itemsize

    @property
    def read_bytes(self) -> int:
        """The input's whole blocks: the elements of a trailing partial block
        are never read."""
        whole = [n // b * b if n >= b else n for n, b in zip(self.shape, self.stride)]
        return int(np.prod(whole)) * np.dtype(DTYPES[self.dtype]).itemsize

    @property
    def kwargs(self) -> dict:
        """block_reduce's keyword arguments: its defaults unless the case sets them."""
        kwargs: dict = {}
        if self.fill is not None:
            kwargs["fill_value"] = self.fill
        if not self.skipna:
            kwargs["skipna"] = False
        return kwargs

    @property
    def roof_judged(self) -> bool:
        # Nearest reads one element of each block: it is held to the peers alone.
        return self.method != "nearest" and self.input_bytes >= ROOF_MIN_BYTES

    @property
    def blocks(self) -> str:
        """Which axes the blocks span, as the benchmark's matrix names them."""
        spanned = tuple(i for i, b in enumerate(self.stride) if b > 1)
        ndim = len(self.shape)
        if ndim == 2:
            return {(0,): "leading", (1,): "last", (0, 1): "both"}[spanned]
        if self.layout == "HWC" and spanned == (0, 1):
            return "HWC (b,b,1)"
        if ndim == 3 and spanned == (0,):
            return "time (k,1,1)"
        if ndim == 3 and spanned == (0, 1, 2):
            return "3-D (2,2,2)" if self.stride == (2, 2, 2) else "3-D"
        return f"{ndim}-D {spanned}"


def _values(rng: np.random.Generator, shape: tuple[int, ...], dtype: str) -> np.ndarray:
    t = DTYPES[dtype]
    if np.dtype(t).kind == "f":
        return rng.random(shape, dtype=t)
    if dtype == "i64":
        # Sums of these stay exact in float64 and in NumPy's int64, so that
        # a peer's sum can be compared with ours.
        return rng.integers(-(2**40), 2**40, size=shape, dtype=t)
    info = np.iinfo(t)
    return rng.integers(info.min, info.max, size=shape, dtype=t, endpoint=True)


def make_input(case: Case) -> np.ndarray:
    """The case's input, a view in the case's layout over fresh memory."""
    rng = np.random.default_rng(zlib.crc32(case.name.encode()))
    shape = case.shape
    if case.layout in ("C", "HWC"):
        a = _values(rng, shape, case.dtype)
    elif case.layout == "F":
        a = _values(rng, shape[::-1], case.dtype).T
    elif case.layout == "transposed":
        # The first two axes swapped: for 2-D the memory order of F, for 3-D
        # neither C nor F.
        base = _values(rng, (shape[1], shape[0]) + shape[2:], case.dtype)
        a = base.swapaxes(0, 1)
    elif case.layout == "reversed":
        a = _values(rng, shape, case.dtype)[(slice(None, None, -1),) * len(shape)]
    elif case.layout == "stepped":
        # Every other element of every other row of the last two axes.
        stepped = min(2, len(shape))
        base_shape = shape[:-stepped] + tuple(2 * n for n in shape[-stepped:])
        a = _values(rng, base_shape, case.dtype)[(Ellipsis,) + (slice(None, None, 2),) * stepped]
    else:
        raise ValueError(f"unknown layout {case.layout}")
    assert a.shape == shape, (a.shape, shape)
    hole = np.nan if case.nan_share else case.fill
    if hole is not None:
        share = case.nan_share or 0.1
        a[rng.random(shape) < share] = hole
        # A band of rows of nothing but holes: some blocks are all skipped.
        a[: max(1, shape[0] // 16)] = hole
    return a


def trimmed(a: np.ndarray, stride: tuple[int, ...]) -> np.ndarray:
    """The view cut to whole blocks: what the peers are given."""
    return a[tuple(slice(0, n // b * b if n >= b else n) for n, b in zip(a.shape, stride))]


def result_digest(result: np.ndarray) -> str:
    """The result's bits, element type and shape, as one hash."""
    h = hashlib.sha256(f"{result.dtype.str} {result.shape}".encode())
    h.update(np.ascontiguousarray(result).tobytes())
    return h.hexdigest()


def _issue(*args, quick: bool = False, **kwargs) -> Case:
    return Case(*args, source="issue", quick=quick, **kwargs)


N = 4096
ISSUE_CASES = [
    _issue("u8", (N, N, 3), "HWC", (2, 2, 1), "mean", quick=True),
    _issue("f32", (N, N, 3), "HWC", (2, 2, 1), "mean"),
    _issue("f32", (64, 1024, 1024), "C", (4, 1, 1), "mean", quick=True),
    _issue("f64", (N, N), "F", (2, 2), "mean", quick=True),
    _issue("f64", (N, N), "C", (2, 2), "mean", quick=True),
    _issue("u8", (N, N), "C", (2, 2), "mean"),
    _issue("u16", (N, N), "C", (2, 2), "mean"),
    _issue("f32", (N, N), "C", (2, 2), "mean", quick=True),
    _issue("u8", (N - 1, N - 1), "C", (3, 3), "mean", quick=True),
    _issue("f32", (N, N), "C", (8, 8), "mean"),
    _issue("u8", (N, N), "C", (8, 8), "nearest", quick=True),
    _issue("f32", (N, N), "C", (4, 4), "max", quick=True),
    _issue("f32", (N, N), "stepped", (2, 2), "mean"),
    _issue("f64", (N, N), "transposed", (3, 3), "mean"),
    _issue("f32", (N, N), "C", (16, 16), "mean"),
    _issue("f32", (N, N), "C", (64, 64), "mean"),
    _issue("i16", (N, N), "C", (5, 5), "mean"),
    _issue("f64", (64, 1024, 1024), "C", (8, 1, 1), "mean"),
    _issue("f64", (64, 64), "C", (2, 2), "mean", quick=True, note="per-call overhead"),
]

# Every element type with every method once (35 rows), each row on another
# layout, set of blocked axes and block size, with skipna off or a fill value
# on some; then a few rows the issue's table lacks. Inputs are 32 MiB or more
# (mostly about 64 MiB), and most axes are no multiple of their block.
MATRIX_CASES = [
    Case("u8", (8192, 8192), "C", (2, 2), "mean", quick=True),
    Case("u8", (4801, 4803, 3), "HWC", (3, 3, 1), "max"),
    Case("u8", (8191, 8193), "reversed", (4, 4), "min"),
    Case("u8", (8192, 8191), "C", (1, 16), "sum", skipna=False),
    Case("u8", (4096, 4097, 3), "HWC", (2, 2, 1), "nearest"),
    Case("u16", (8192, 8192), "C", (2, 2), "mean"),
    Case("u16", (5795, 5797), "F", (5, 5), "max"),
    Case("u16", (33, 1024, 1023), "C", (3, 1, 1), "min"),
    Case("u16", (5793, 5795), "stepped", (2, 2), "sum", fill=0),
    Case("u16", (8191, 8192), "C", (1, 4), "nearest"),
    Case("i16", (5793, 5795), "transposed", (2, 2), "mean", fill=-32768),
    Case("i16", (5800, 5801), "C", (7, 7), "max"),
    Case("i16", (257, 257, 511), "C", (2, 2, 2), "min"),
    Case("i16", (5801, 5800), "C", (8, 1), "sum", skipna=False),
    Case("i16", (5793, 5795), "reversed", (3, 3), "nearest"),
    Case("i32", (4096, 4099), "C", (1, 6), "mean", skipna=False),
    Case("i32", (4099, 4097), "stepped", (4, 4), "max"),
    Case("i32", (2365, 2367, 3), "HWC", (2, 2, 1), "min", fill=-9999),
    Case("i32", (4097, 4095), "F", (32, 32), "sum"),
    Case("i32", (64, 512, 513), "C", (8, 1, 1), "nearest"),
    Case("i64", (65, 512, 257), "C", (2, 1, 1), "mean"),
    Case("i64", (2900, 2899), "C", (16, 1), "max"),
    Case("i64", (2897, 2899), "transposed", (3, 3), "min"),
    Case("i64", (2897, 2895), "C", (2, 2), "sum", fill=-1),
    Case("i64", (2899, 2897), "F", (4, 4), "nearest"),
    Case("f32", (4095, 4097), "reversed", (3, 3), "mean", nan_share=0.1),
    Case("f32", (2365, 2367, 3), "HWC", (4, 4, 1), "max", skipna=False),
    Case("f32", (4096, 4097), "C", (1, 64), "min"),
    Case("f32", (257, 255, 257), "C", (2, 2, 2), "sum"),
    Case("f32", (4097, 4095), "stepped", (2, 2), "nearest"),
    Case("f64", (N, N), "C", (2, 2), "mean", nan_share=0.1),
    Case("f64", (33, 512, 513), "C", (5, 1, 1), "max"),
    Case("f64", (2897, 2899), "F", (7, 1), "min"),
    Case("f64", (N, N), "C", (8, 8), "sum"),
    Case("f64", (1673, 1675, 3), "HWC", (2, 2, 1), "nearest"),
    # The issue's main case with skipna off and with a fill value, to show
    # what the NaN test and the fill test cost.
    Case("f32", (N, N), "C", (2, 2), "mean", skipna=False, quick=True),
    Case("f64", (N, N), "C", (2, 2), "mean", fill=-9999, quick=True),
    Case("u16", (5793, 5795), "C", (2, 8), "mean"),
    Case("f32", (64, 1024, 1024), "C", (1, 4, 4), "mean"),
    Case("f32", (16_777_217,), "C", (4,), "mean"),
    Case("f32", (8, 4, 1024, 1024), "C", (2, 1, 2, 2), "mean"),
]

CASES = ISSUE_CASES + MATRIX_CASES
QUICK_CASES = [case for case in CASES if case.quick]

assert len({case.name for case in CASES}) == len(CASES), "case names must differ"


def uncovered() -> list[str]:
    """The values of the matrix's dimensions that no case takes."""
    wanted = {
        "dtype": set(DTYPES), "method": set(METHODS), "layout": set(LAYOUTS),
        "blocks": {"leading", "last", "both", "HWC (b,b,1)", "time (k,1,1)", "3-D (2,2,2)"},
        "block size": {"2", "odd", "even > 2", "large (>= 32)"},
        "skipna": {"False"}, "fill": {"on"}, "not a multiple": {"yes"},
    }
    seen: dict[str, set[str]] = {key: set() for key in wanted}
    for case in CASES:
        seen["dtype"].add(case.dtype)
        seen["method"].add(case.method)
        seen["layout"].add(case.layout)
        seen["blocks"].add(case.blocks)
        for b in case.stride:
            if b > 1:
                seen["block size"].add("2" if b == 2 else "odd" if b % 2 else "even > 2")
            if b >= 32:
                seen["block size"].add("large (>= 32)")
        seen["skipna"].add(str(case.skipna))
        seen["fill"].add("on" if case.fill is not None else "off")
        if any(n % b for n, b in zip(case.shape, case.stride)):
            seen["not a multiple"].add("yes")
    return [f"{key}: {value}" for key in wanted for value in sorted(wanted[key] - seen[key])]
