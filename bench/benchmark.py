"""Benchmark of morvanel_core.block_reduce against the memory roof and the
tools users would otherwise pick (the NumPy reshape idiom, scikit-image,
xarray), measured side by side in one run.

    python bench/benchmark.py --roof PATH_TO_memory_roof [--out DIR] [--quick]

Timings on a shared machine are noisy: read the ratios, not the times.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

# The peers' own thread pools (BLAS, OpenMP) would only add noise: every peer
# here reduces on one thread, and none of them calls into BLAS for it.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402

import morvanel_core  # noqa: E402

try:
    import skimage.measure as skimage_measure
except ImportError:  # pragma: no cover - optional peer
    skimage_measure = None
try:
    import xarray
except ImportError:  # pragma: no cover - optional peer
    xarray = None

NUMPY_REDUCERS = {"mean": np.mean, "max": np.max, "min": np.min, "sum": np.sum}
NAN_REDUCERS = {"mean": np.nanmean, "max": np.nanmax, "min": np.nanmin, "sum": np.nansum}


def best_time(fn: Callable[[], object], min_total: float = 1.0, max_runs: int = 2000) -> float:
    """Best of several runs: at least 3, more while the total stays short.
    The machine is shared: many runs give the best a chance to be a quiet one,
    and calls of a fraction of a millisecond need hundreds of them."""
    fn()  # warm-up: first touch of pages, pool start-up, imports
    times: list[float] = []
    while len(times) < 3 or (sum(times) < min_total and len(times) < max_runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


# A peer is called the way a user would call it for the case's data: the
# NaN-skipping reducers only where the data holds NaNs (`nan_aware`), the
# plain ones otherwise. block_reduce is always called with its defaults
# (skipna=True), so it pays for its NaN test even where the peer does not.
def numpy_idiom(a: np.ndarray, stride: tuple[int, ...], method: str,
                nan_aware: bool) -> np.ndarray:
    if method == "nearest":
        return a[tuple(slice(0, n // b * b, b) for n, b in zip(a.shape, stride))].copy()
    trimmed = a[tuple(slice(0, n // b * b) for n, b in zip(a.shape, stride))]
    shape: list[int] = []
    for n, b in zip(a.shape, stride):
        shape += [n // b, b]
    blocks = trimmed.reshape(shape)
    reducer = (NAN_REDUCERS if nan_aware else NUMPY_REDUCERS)[method]
    return reducer(blocks, axis=tuple(range(1, 2 * a.ndim, 2)))


def skimage_peer(a, stride, method, nan_aware):
    if skimage_measure is None or method == "nearest":
        return None
    reducer = (NAN_REDUCERS if nan_aware else NUMPY_REDUCERS)[method]
    return lambda: skimage_measure.block_reduce(a, stride, func=reducer)


def xarray_peer(a, stride, method, nan_aware):
    if xarray is None or method == "nearest":
        return None
    array = xarray.DataArray(a)
    windows = {f"dim_{i}": b for i, b in enumerate(stride) if b > 1}
    return lambda: getattr(array.coarsen(windows, boundary="trim"), method)(
        skipna=nan_aware).values


@dataclass
class Case:
    name: str
    make: Callable[[np.random.Generator], np.ndarray]
    stride: tuple[int, ...]
    method: str
    nan_aware: bool = False  # the data holds NaNs: peers use their NaN-skipping forms
    roof_target: float | None = None
    peer_target: float | None = None
    results: dict = field(default_factory=dict)


def raster(shape, dtype):
    def make(rng):
        if np.dtype(dtype).kind == "f":
            return rng.standard_normal(shape).astype(dtype)
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)
    return make


def with_nans(make, share):
    def made(rng):
        a = make(rng)
        a[rng.random(a.shape) < share] = np.nan
        return a
    return made


def transposed(make):
    return lambda rng: make(rng).T


N = 4096
CASES = [
    Case("f64 mean 2x2", raster((N, N), np.float64), (2, 2), "mean", False, 0.5, 10),
    Case("f64 mean 2x2, 10% NaN, skipna", with_nans(raster((N, N), np.float64), 0.1), (2, 2),
         "mean", True, 0.5, 30),
    Case("f32 max 4x4", raster((N, N), np.float32), (4, 4), "max", False, 0.5, 10),
    Case("u16 mean 2x2", raster((N, N), np.uint16), (2, 2), "mean", False, 0.5, 10),
    Case("f64 sum 8x8", raster((N, N), np.float64), (8, 8), "sum", False, 0.5, 3),
    Case("u8 nearest 8x8", raster((N, N), np.uint8), (8, 8), "nearest", False, None, 1),
    Case("3-D f32 mean (1,4,4) 64x1024x1024", raster((64, 1024, 1024), np.float32), (1, 4, 4),
         "mean", False, 0.4, 10),
    Case("transposed f64 mean 2x2 (window path)", transposed(raster((N, N), np.float64)), (2, 2),
         "mean", False, 0.4, 10),
    Case("64x64 f64 mean 2x2 (per-call overhead)", raster((64, 64), np.float64), (2, 2), "mean",
         False, None, 2),
]


ROOF_CACHE: dict[tuple[int, int], float] = {}


def memory_roof(roof_binary: str, nbytes: int, threads: int) -> float:
    """Best of three runs of the native reader (each the best of 10 passes)."""
    key = (nbytes, threads)
    if key not in ROOF_CACHE:
        ROOF_CACHE[key] = max(
            float(subprocess.run([roof_binary, str(nbytes), str(threads), "10"], check=True,
                                 capture_output=True, text=True).stdout)
            for _ in range(3))
    return ROOF_CACHE[key]


def check_same(ours: np.ndarray, theirs: np.ndarray, name: str, peer: str) -> bool:
    """Whether a peer computes what block_reduce computes. The peers give
    float means of integer data; block_reduce rounds them half to even."""
    theirs = np.asarray(theirs)
    if ours.dtype.kind in "iu" and theirs.dtype.kind == "f":
        info = np.iinfo(ours.dtype)
        theirs = np.clip(np.rint(theirs), info.min, info.max)
    same = ours.shape == theirs.shape and np.allclose(
        ours.astype(np.float64), theirs.astype(np.float64), rtol=1e-5, atol=1e-6,
        equal_nan=True)
    if not same:
        print(f"  warning: {peer} disagrees with morvanel_core on {name}", file=sys.stderr)
    return same


def run_cases(roof_binary: str, workers: int) -> list[dict]:
    rng = np.random.default_rng(2026)
    rows = []
    print(f"\n{'case':<42} {'ours':>9} {'numpy':>9} {'skimage':>9} {'xarray':>9}"
          f" {'peer/ours':>9} {'roof':>6}  verdict (targets: roof share, peer/ours)")
    for case in CASES:
        a = case.make(rng)
        nbytes = a.nbytes
        roof = memory_roof(roof_binary, max(nbytes, 1 << 20), workers)
        ours_fn = lambda: morvanel_core.block_reduce(a, case.stride, case.method)
        ours = ours_fn()
        t_ours = best_time(ours_fn)
        peers = {
            "numpy": lambda: numpy_idiom(a, case.stride, case.method, case.nan_aware),
            "skimage": skimage_peer(a, case.stride, case.method, case.nan_aware),
            "xarray": xarray_peer(a, case.stride, case.method, case.nan_aware),
        }
        times: dict[str, float | None] = {}
        agree: dict[str, bool] = {}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for peer, fn in peers.items():
                if fn is None:
                    times[peer] = None
                    continue
                agree[peer] = check_same(ours, fn(), case.name, peer)
                times[peer] = best_time(fn, min_total=0.3)
        fastest = min(t for t in times.values() if t is not None)
        share = nbytes / roof / t_ours
        speedup = fastest / t_ours
        roof_met = None if case.roof_target is None else share >= case.roof_target
        peer_met = None if case.peer_target is None else speedup >= case.peer_target
        row = dict(case=case.name, ours=t_ours, **times, speedup=speedup, roof_share=share,
                   input_bytes=nbytes, roof_bandwidth=roof, roof_target=case.roof_target,
                   peer_target=case.peer_target, roof_met=roof_met, peer_met=peer_met,
                   peers_agree=agree)
        rows.append(row)
        fmt = lambda t: f"{t * 1e3:7.2f}ms" if t is not None else f"{'-':>9}"
        verdict = []
        if roof_met is not None:
            verdict.append(f"roof {'met' if roof_met else 'NOT MET'} ({case.roof_target:.0%})")
        if peer_met is not None:
            verdict.append(f"peer {'met' if peer_met else 'NOT MET'} ({case.peer_target:g}x)")
        # A cache-resident input has no memory roof to speak of.
        share_text = f"{share:6.0%}" if nbytes >= 1 << 20 else f"{'-':>6}"
        print(f"{case.name:<42} {fmt(t_ours)} {fmt(times['numpy'])} {fmt(times['skimage'])}"
              f" {fmt(times['xarray'])} {speedup:8.1f}x {share_text}  {', '.join(verdict)}")
    return rows


def scaling_point(size: int) -> float:
    a = np.random.default_rng(1).standard_normal((size, size))
    return best_time(lambda: morvanel_core.block_reduce(a, (2, 2), "mean"))


def run_scaling(roof_binary: str, workers: int, sizes: list[int]) -> dict:
    counts = sorted({1, 2, 4, workers} & set(range(1, workers + 1)) | {workers})
    table: dict[int, dict[int, float]] = {}
    for count in counts:
        env = dict(os.environ, MORVANEL_NUM_THREADS=str(count))
        out = subprocess.run([sys.executable, __file__, "--scaling-worker",
                              ",".join(map(str, sizes))], env=env, check=True,
                             capture_output=True, text=True).stdout
        table[count] = {int(k): v for k, v in json.loads(out).items()}
    print("\n2x2 f64 mean, throughput in GB/s of input read (MORVANEL_NUM_THREADS)")
    print(f"{'size':>12}" + "".join(f"{c:>10}" for c in counts))
    for size in sizes:
        gbs = [size * size * 8 / table[c][size] / 1e9 for c in counts]
        print(f"{size:>7}^2   " + "".join(f"{g:10.1f}" for g in gbs))
    # Against the roof of the same number of threads, on the 4096^2 input.
    roofs = {c: memory_roof(roof_binary, N * N * 8, c) for c in counts}
    print(f"{'roof':>12}" + "".join(f"{roofs[c] / 1e9:10.1f}" for c in counts))
    print(f"{'share':>12}" + "".join(f"{N * N * 8 / roofs[c] / table[c][N]:10.0%}"
                                     for c in counts))
    return {"workers": counts, "sizes": sizes, "seconds": table, "roofs": roofs}


# A few huge windows: 16 windows of 2^23 f64 each (1 GiB), in an array laid
# out transposed (the window path: each window is one column of the memory
# rows) and in C order (the row path: each window is one memory row).
HUGE_ROWS = 16


def huge_window_inputs(length: int) -> dict[str, Callable[[], np.ndarray]]:
    return {"transposed": lambda: np.ones((length, HUGE_ROWS)).T,
            "C order": lambda: np.ones((HUGE_ROWS, length))}


def huge_window_point(length: int) -> dict[str, float]:
    times = {}
    for layout, make in huge_window_inputs(length).items():
        a = make()
        times[layout] = best_time(lambda: morvanel_core.block_reduce(a, (1, length), "sum"))
        del a
    return times


def run_huge_windows(workers: int, length: int) -> dict:
    """The speed-up from one worker to all of them on a few huge windows."""
    seconds: dict[int, dict[str, float]] = {}
    for count in sorted({1, workers}):
        env = dict(os.environ, MORVANEL_NUM_THREADS=str(count))
        out = subprocess.run([sys.executable, __file__, "--huge-worker", str(length)], env=env,
                             check=True, capture_output=True, text=True).stdout
        seconds[count] = json.loads(out)
    print(f"\nfew huge windows: sum of {HUGE_ROWS} windows of {length} f64 "
          f"({HUGE_ROWS * length * 8 / 2**20:.0f} MiB), 1 worker against {workers}")
    speedups = {}
    for layout in seconds[1]:
        one, all_ = seconds[1][layout], seconds[workers][layout]
        speedups[layout] = one / all_
        print(f"  {layout:<11} {one * 1e3:8.1f}ms {all_ * 1e3:8.1f}ms  {one / all_:5.1f}x: "
              f"target 2x {'met' if one / all_ >= 2 else 'NOT MET'}")
    return {"length": length, "seconds": seconds, "speedups": speedups}


def plot_scaling(scaling: dict, path: Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no plot")
        return
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for count in scaling["workers"]:
        sizes = scaling["sizes"]
        gbs = [s * s * 8 / scaling["seconds"][count][s] / 1e9 for s in sizes]
        ax.plot([s * s * 8 / 2**20 for s in sizes], gbs, marker="o", label=f"{count} workers")
    ax.set_xscale("log", base=2)
    ax.set_xlabel("input size (MiB, f64)")
    ax.set_ylabel("input read (GB/s)")
    ax.set_title("block_reduce 2x2 mean")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot: {path}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--roof", help="path of the memory_roof binary")
    parser.add_argument("--out", default="bench/out")
    parser.add_argument("--quick", action="store_true",
                        help="smaller scaling sizes and huge windows")
    parser.add_argument("--scaling-worker", help=argparse.SUPPRESS)
    parser.add_argument("--huge-worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scaling_worker:
        sizes = [int(s) for s in args.scaling_worker.split(",")]
        print(json.dumps({s: scaling_point(s) for s in sizes}))
        return
    if args.huge_worker:
        print(json.dumps(huge_window_point(args.huge_worker)))
        return

    workers = int(os.environ.get("MORVANEL_NUM_THREADS", "0")) or len(os.sched_getaffinity(0))
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    nbytes = N * N * 8
    roof_all = memory_roof(args.roof, nbytes, workers)
    roof_one = memory_roof(args.roof, nbytes, 1)
    print(f"memory-read roof for {nbytes / 2**20:.0f} MiB: {roof_all / 1e9:.1f} GB/s with "
          f"{workers} threads, {roof_one / 1e9:.1f} GB/s with 1 thread")
    print(f"numpy {np.__version__}, scikit-image "
          f"{getattr(skimage_measure, '__name__', None) and __import__('skimage').__version__},"
          f" xarray {getattr(xarray, '__version__', None)}; times are the best of several runs;"
          f" peer/ours is the fastest peer's time over ours")
    rows = run_cases(args.roof, workers)

    sizes = [256, 512, 1024, 2048, 4096] + ([] if args.quick else [8192])
    scaling = run_scaling(args.roof, workers, sizes)
    plot_scaling(scaling, out / "scaling.png")
    huge = run_huge_windows(workers, 2**21 if args.quick else 2**23)

    # One worker against the NumPy idiom: the 4096^2 point of the scaling run.
    t_one = scaling["seconds"][1][N]
    t_numpy = next(r["numpy"] for r in rows if r["case"] == "f64 mean 2x2")
    one_worker = t_numpy / t_one
    print(f"\none worker, f64 mean 2x2 on {N}^2: {t_one * 1e3:.2f} ms, {one_worker:.1f}x the "
          f"NumPy idiom's {t_numpy * 1e3:.2f} ms: target 5x "
          f"{'met' if one_worker >= 5 else 'NOT MET'}")
    flat_sizes = [s for s in sizes if s >= 1024]
    per_byte = [s * s / scaling["seconds"][workers][s] for s in flat_sizes]
    flatness = min(per_byte) / max(per_byte)
    print(f"all workers, throughput per byte from {flat_sizes[0]}^2 to {flat_sizes[-1]}^2: "
          f"lowest / highest = {flatness:.2f}: flat (>= 0.7) "
          f"{'met' if flatness >= 0.7 else 'NOT MET'}")
    met = [r["case"] for r in rows if False not in (r["roof_met"], r["peer_met"])]
    missed = [r["case"] for r in rows if False in (r["roof_met"], r["peer_met"])]
    print(f"cases meeting every target: {len(met)} of {len(rows)}"
          + (f"; not met: {'; '.join(missed)}" if missed else ""))

    (out / "results.json").write_text(json.dumps(
        {"roof_all": roof_all, "roof_one": roof_one, "workers": workers, "cases": rows,
         "one_worker_speedup": one_worker, "flatness": flatness, "scaling": scaling,
         "huge_windows": huge},
        indent=2))
    print(f"results: {out / 'results.json'}")


if __name__ == "__main__":
    main()
