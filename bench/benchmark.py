"""Benchmark of morvanel_core.block_reduce against the memory roof and the
tools users would otherwise pick (NumPy's reshape and strided idioms,
OpenCV's resize, scikit-image, xarray), measured side by side in one run.

    python bench/benchmark.py --roof PATH_TO_memory_roof [--out DIR] [--quick]
                              [--cases 0,3,...]

The worker count of block_reduce is fixed by the first call in a process, so
the cases run in two processes of their own: one with MORVANEL_NUM_THREADS=1
and one with all of the machine's processors. In each, a case's input is
made, block_reduce and the peers are timed one after the other, and the
input is freed before the next case. GB/s and the share of the roof count
the bytes of the input's whole blocks once, as the elements read: a view
stepped along its last axis moves more than that through the caches. Timings
on a shared machine are noisy: read the ratios and the shares, not the times.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

# NumPy's peers never call into BLAS here; its threads would only add noise.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402

from cases import CASES, MIB, QUICK_CASES, Case, make_input, result_digest, trimmed  # noqa: E402

ROOF_BYTES = 256 * MIB
ROOF_TARGETS = {"one": 0.4, "all": 0.5}  # share of the roof of as many threads
OUR_RUNS = 15  # the issue's tables are the best of 15

NUMPY_REDUCERS = {"mean": np.mean, "max": np.max, "min": np.min, "sum": np.sum}
NAN_REDUCERS = {"mean": np.nanmean, "max": np.nanmax, "min": np.nanmin, "sum": np.nansum}


def timings(fn: Callable[[], object], runs: int, min_seconds: float = 0.0,
            max_runs: int = 2000) -> list[float]:
    """At least `runs` calls, more while their total stays short: calls of a
    fraction of a millisecond need hundreds for a quiet one."""
    times: list[float] = []
    while len(times) < runs or (sum(times) < min_seconds and len(times) < max_runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def best_of(fn: Callable[[], object], runs: int, min_seconds: float = 0.0,
            max_runs: int = 2000) -> float:
    return min(timings(fn, runs, min_seconds, max_runs))


# ---------------------------------------------------------------- the peers
#
# A peer is called the way a user would call it for the case's data: the
# NaN-skipping forms only where the data holds NaNs or fill values to skip,
# the plain ones otherwise, while block_reduce is called with its defaults
# (skipna=True) unless the case sets skipna or a fill value, so it pays for
# its NaN test even where the peer does not. Every peer is given the view
# trimmed to whole blocks (a view, not a copy). Where a user would have to
# convert or copy the data first, that is inside the timed call.


def _skips(case: Case) -> bool:
    return case.nan_share > 0 or case.fill is not None


def _unmasked(case: Case, t: np.ndarray) -> Callable[[], np.ndarray]:
    """The data a NaN-skipping peer reduces: fill values made NaN (timed)."""
    if case.fill is None:
        return lambda: t
    return lambda: np.where(t == case.fill, np.nan, t)


def numpy_reshape(case: Case, a: np.ndarray):
    if case.method == "nearest":
        return None
    t = trimmed(a, case.stride)
    shape: list[int] = []
    for n, b in zip(t.shape, case.stride):
        shape += [n // b, b]
    reducer = (NAN_REDUCERS if _skips(case) else NUMPY_REDUCERS)[case.method]
    data = _unmasked(case, t)
    # A view that is not C-contiguous is copied by the reshape.
    return lambda: reducer(data().reshape(shape), axis=tuple(range(1, 2 * t.ndim, 2)))


def numpy_step_copy(case: Case, a: np.ndarray):
    if case.method != "nearest":
        return None
    t = trimmed(a, case.stride)
    step = tuple(slice(None, None, b) for b in case.stride)
    return lambda: t[step].copy()


# The sum accumulates integers in a type that holds the sum of 16 elements.
WIDER = {np.dtype(np.uint8): np.uint16, np.dtype(np.uint16): np.uint32,
         np.dtype(np.int16): np.int32, np.dtype(np.int32): np.int64,
         np.dtype(np.int64): np.int64}
STRIDED_MAX_TERMS = 16  # beyond this a user writes the reshape instead


def numpy_strided(case: Case, a: np.ndarray):
    """One strided view per offset in the block, added (or np.maximum'd) into
    the first, in place: `a[0::2, 0::2] + a[0::2, 1::2] + ...`."""
    terms = int(np.prod(case.stride))
    if case.method == "nearest" or case.fill is not None or not 1 < terms <= STRIDED_MAX_TERMS:
        return None
    if case.nan_share and case.method in ("mean", "sum"):
        return None
    t = trimmed(a, case.stride)
    views = [t[tuple(slice(o, None, b) for o, b in zip(offset, case.stride))]
             for offset in itertools.product(*(range(b) for b in case.stride))]
    if case.method in ("max", "min"):
        # fmax and fmin pass over NaNs; maximum and minimum keep them.
        op = {("max", False): np.maximum, ("min", False): np.minimum,
              ("max", True): np.fmax, ("min", True): np.fmin}[(case.method, case.nan_share > 0)]

        def extreme():
            acc = views[0].copy()
            for v in views[1:]:
                op(acc, v, out=acc)
            return acc
        return extreme
    wide = WIDER.get(t.dtype, t.dtype)

    def total():
        acc = views[0].astype(wide)
        for v in views[1:]:
            np.add(acc, v, out=acc)
        if case.method == "sum":
            return acc
        if acc.dtype.kind == "f":
            acc /= terms
            return acc
        return acc / terms
    return total


def _image(case: Case, a: np.ndarray):
    """The trimmed view and the size OpenCV resizes it to, where the case is
    an image to OpenCV: (rows, cols) or (rows, cols, channels) blocked on the
    rows and columns only."""
    if a.ndim == 2 or (a.ndim == 3 and case.layout == "HWC" and case.stride[2] == 1):
        t = trimmed(a, case.stride)
        return t, (t.shape[1] // case.stride[1], t.shape[0] // case.stride[0])
    return None, None


# The element types each interpolation takes, found by trying: INTER_AREA
# refuses i32 and i64, INTER_NEAREST gives i64 back as i32.
CV_AREA_TYPES = {"u8", "u16", "i16", "f32", "f64"}
CV_NEAREST_TYPES = {"u8", "u16", "i16", "i32", "f32", "f64"}


# OpenCV takes every layout here as it is (transposed, reversed and stepped
# views included) and copies what it cannot read in place itself, inside the
# timed call; nothing is copied for it beforehand.
def opencv_area(case: Case, a: np.ndarray):
    import cv2
    if case.method != "mean" or _skips(case) or case.dtype not in CV_AREA_TYPES:
        return None
    t, size = _image(case, a)
    if t is None:
        return None
    return lambda: cv2.resize(t, size, interpolation=cv2.INTER_AREA)


def opencv_nearest(case: Case, a: np.ndarray):
    import cv2
    if case.method != "nearest" or case.dtype not in CV_NEAREST_TYPES:
        return None
    t, size = _image(case, a)
    if t is None:
        return None
    return lambda: cv2.resize(t, size, interpolation=cv2.INTER_NEAREST)


def skimage_peer(case: Case, a: np.ndarray):
    if case.method == "nearest":
        return None
    import skimage.measure
    t = trimmed(a, case.stride)
    reducer = (NAN_REDUCERS if _skips(case) else NUMPY_REDUCERS)[case.method]
    data = _unmasked(case, t)
    return lambda: skimage.measure.block_reduce(data(), case.stride, func=reducer)


def xarray_peer(case: Case, a: np.ndarray):
    if case.method == "nearest":
        return None
    import xarray
    t = trimmed(a, case.stride)
    array = xarray.DataArray(t)
    windows = {f"dim_{i}": b for i, b in enumerate(case.stride) if b > 1}
    if case.fill is None:
        data = lambda: array
    else:
        data = lambda: array.where(array != case.fill)
    return lambda: getattr(data().coarsen(windows, boundary="trim"), case.method)(
        skipna=_skips(case)).values


@dataclass(frozen=True)
class Peer:
    name: str
    make: Callable[[Case, np.ndarray], Callable[[], object] | None]
    threaded: bool = False  # runs on the run's thread count; the others on one thread
    slow: bool = False  # left out with --quick


# The usually fastest first: a slower peer is then seen to be slower at once.
PEERS = [
    Peer("cv2.area", opencv_area, threaded=True),
    Peer("cv2.nearest", opencv_nearest, threaded=True),
    Peer("np.strided", numpy_strided),
    Peer("np.stepcopy", numpy_step_copy),
    Peer("np.reshape", numpy_reshape),
    Peer("skimage", skimage_peer, slow=True),
    Peer("xarray", xarray_peer, slow=True),
]


def check_same(case: Case, ours: np.ndarray, theirs) -> bool:
    """Whether a peer computes what block_reduce computes, beyond float
    rounding. The peers give float means of integer data, which block_reduce
    rounds half to even, and OpenCV rounds its integer means its own way:
    those may differ by one."""
    theirs = np.asarray(theirs)
    if ours.shape != theirs.shape:
        return False
    theirs = theirs.astype(np.float64)
    if case.fill is not None and case.method in ("mean", "max", "min"):
        # An all-skipped block: NaN from the peers, the fill value from us.
        theirs = np.where(np.isnan(theirs), np.asarray(case.fill).astype(ours.dtype), theirs)
    if ours.dtype.kind in "iu":
        info = np.iinfo(ours.dtype)
        theirs = np.clip(np.rint(theirs), info.min, info.max)
        return bool(np.all(np.abs(ours.astype(np.float64) - theirs)
                           <= (1 if case.method == "mean" else 0)))
    return bool(np.allclose(ours.astype(np.float64), theirs, rtol=1e-5, atol=1e-6,
                            equal_nan=True))


# ----------------------------------------------------- one process's cases


def measure_case(case: Case, threads: int, quick: bool, carried: dict | None) -> dict:
    import morvanel_core
    start = time.perf_counter()
    a = make_input(case)
    made = time.perf_counter() - start
    call = lambda: morvanel_core.block_reduce(a, case.stride, case.method, **case.kwargs)
    ours_result = call()  # warm-up: first touch of pages, pool start-up
    ours = best_of(call, OUR_RUNS, min_seconds=0.5)
    peers: dict[str, dict] = {}
    fns: dict[str, Callable[[], object]] = {}
    with warnings.catch_warnings():
        # The NaN-skipping reducers warn of all-NaN blocks.
        warnings.simplefilter("ignore", RuntimeWarning)
        for peer in PEERS:
            if quick and peer.slow:
                continue
            try:
                fn = peer.make(case, a)
            except ImportError:  # a peer not installed here
                continue
            if fn is None:
                continue
            # A peer on one thread is timed in the one-worker process, and
            # again beside all workers only if it was the fastest of those.
            if carried is not None and not peer.threaded and peer.name in carried \
                    and not carried[peer.name]["contender"]:
                peers[peer.name] = dict(carried[peer.name], carried=True)
                continue
            start = time.perf_counter()
            agrees = check_same(case, ours_result, fn())  # the peer's warm-up too
            warm_up = time.perf_counter() - start
            # Two runs, or one for a peer already twice as slow as another.
            fastest = min((p["time"] for p in peers.values()), default=float("inf"))
            times = timings(fn, 1 if warm_up > 2 * fastest else 2)
            peers[peer.name] = {"time": min(times), "runs": len(times), "agrees": agrees,
                                "carried": False}
            fns[peer.name] = fn
        # The fastest, and any within 10% of it, get up to as many runs as
        # we do, in a second or so.
        fastest = min((p["time"] for p in peers.values()), default=None)
        for name, fn in fns.items():
            p = peers[name]
            if p["time"] <= 1.1 * fastest:
                times = timings(fn, 1, min_seconds=1.0, max_runs=OUR_RUNS - p["runs"])
                p["time"] = min([p["time"]] + times)
                p["runs"] += len(times)
    threaded = {peer.name for peer in PEERS if peer.threaded}
    fastest_unthreaded = min((p["time"] for n, p in peers.items() if n not in threaded),
                             default=None)
    for p in peers.values():
        p.setdefault("contender", p["time"] == fastest_unthreaded)
    row = {"case": case.name, "threads": threads, "ours": ours,
           "digest": result_digest(ours_result), "peers": peers, "make_seconds": made}
    del a, ours_result
    return row


def worker_cases(indices: list[int], threads: int, quick: bool, carry: str | None) -> None:
    """One process's share: every case in turn, one JSON line each."""
    if any(p.threaded for p in PEERS):
        try:
            import cv2
            cv2.setNumThreads(threads)
        except ImportError:
            pass
    carried = json.loads(Path(carry).read_text()) if carry else {}
    for number, index in enumerate(indices, 1):
        case = CASES[index]
        row = measure_case(case, threads, quick, carried.get(case.name) if carry else None)
        row["index"] = index
        print(json.dumps(row), flush=True)
        fastest = min(row["peers"].items(), key=lambda p: p[1]["time"], default=None)
        peer = f", {fastest[0]} {fmt_time(fastest[1]['time'])}" if fastest else ""
        print(f"  [{workers_label(threads)}] {number}/{len(indices)} "
              f"{case.name}: ours {fmt_time(row['ours'])}{peer}", file=sys.stderr, flush=True)


def run_worker_process(indices: list[int], threads: int, quick: bool,
                       carried: dict | None) -> dict[str, dict]:
    env = dict(os.environ, MORVANEL_NUM_THREADS=str(threads))
    command = [sys.executable, __file__, "--worker", ",".join(map(str, indices)),
               "--threads", str(threads)] + (["--quick"] if quick else [])
    with tempfile.NamedTemporaryFile("w", suffix=".json") as carry:
        if carried is not None:
            json.dump(carried, carry)
            carry.flush()
            command += ["--carry", carry.name]
        out = subprocess.run(command, env=env, check=True, stdout=subprocess.PIPE,
                             text=True).stdout
    rows = [json.loads(line) for line in out.splitlines() if line.strip()]
    return {row["case"]: row for row in rows}


# ------------------------------------------------------------------- roof


ROOF_SAMPLES: dict[int, list[float]] = {}


def read_roof(roof_binary: str, threads: int) -> float:
    """The best of three runs of the native reader, each the best of 10 passes."""
    return max(float(subprocess.run([roof_binary, str(ROOF_BYTES), str(threads), "10"],
                                    check=True, capture_output=True, text=True).stdout)
               for _ in range(3))


def measure_roof(roof_binary: str, threads: int) -> None:
    """A sample of the roof for the cases: the best of the run's samples is it."""
    ROOF_SAMPLES.setdefault(threads, []).append(read_roof(roof_binary, threads))


def roof(threads: int) -> float:
    return max(ROOF_SAMPLES[threads])


# ------------------------------------------------------------ the report


def fmt_time(t: float | None) -> str:
    if t is None:
        return f"{'-':>8}"
    return f"{t * 1e6:6.1f}us" if t < 1e-3 else f"{t * 1e3:6.2f}ms"


def summarise(case: Case, row: dict, threads: int, target: float) -> dict:
    """One thread count's columns of a case."""
    gbs = case.read_bytes / row["ours"]
    share = gbs / roof(threads)
    fastest = min(row["peers"].items(), key=lambda p: p[1]["time"], default=None)
    return {
        "threads": threads, "ours": row["ours"], "gb_per_s": gbs / 1e9, "roof_share": share,
        "roof_bandwidth": roof(threads), "roof_target": target if case.roof_judged else None,
        "roof_met": share >= target if case.roof_judged else None,
        "fastest_peer": fastest[0] if fastest else None,
        "fastest_peer_time": fastest[1]["time"] if fastest else None,
        "peer_over_ours": fastest[1]["time"] / row["ours"] if fastest else None,
        "peers": row["peers"], "digest": row["digest"],
    }


def print_table(rows: list[dict], counts: dict[str, int]) -> None:
    width = max(len(r["case"]) for r in rows)
    head = "".join(f" | {f'{n} worker' + ('s' if n > 1 else ''):<9}{'ours':>8} {'GB/s':>5} "
                   f"{'roof':>5} {'fastest peer':>20} {'p/ours':>6}" for n in counts.values())
    print(f"\n{'case':<{width}} {'MiB':>6}{head}")
    source = None
    for r in rows:
        if r["source"] != source:
            source = r["source"]
            print(f"-- {'the issue' if source == 'issue' else 'the matrix'}'s cases")
        line = f"{r['case']:<{width}} {r['input_bytes'] / MIB:6.1f}"
        for key in counts:
            s = r[key]
            if s is None:
                continue
            # A cache-resident input has no memory roof to speak of; "!" marks
            # a share under its target, "~" a case held to the peers alone.
            if r["input_bytes"] < MIB:
                share = f"{'-':>5}"
            else:
                mark = "!" if s["roof_met"] is False else "~" if s["roof_met"] is None else " "
                share = f"{s['roof_share']:4.0%}{mark}"
            peer = (f"{s['fastest_peer']:>11} {fmt_time(s['fastest_peer_time'])}"
                    if s["fastest_peer"] else f"{'-':>20}")
            ratio = f"{s['peer_over_ours']:5.1f}x" if s["peer_over_ours"] else f"{'-':>6}"
            line += f" | {'':<9}{fmt_time(s['ours'])} {s['gb_per_s']:5.1f} {share} {peer} {ratio}"
        print(line)
    print("roof: share of the memory-read roof of as many threads; ! under the target "
          f"({ROOF_TARGETS['one']:.0%} one worker, {ROOF_TARGETS['all']:.0%} all), ~ not judged "
          "(nearest, or input under 32 MiB); p/ours: the fastest peer's time over ours")


def workers_label(n: int) -> str:
    return f"{n} worker{'s' if n > 1 else ''}"


def plot_shares(rows: list[dict], counts: dict[str, int], path: Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no plot")
        return
    shown = [r for r in rows if r["input_bytes"] >= MIB]
    colours = {"one": "tab:blue", "all": "tab:orange"}
    fig, ax = plt.subplots(figsize=(11, 1.5 + 0.3 * len(shown)))
    height = 0.38
    judged = [r[k]["roof_share"] for r in shown for k in counts if r[k]["roof_target"]]
    right = max([0.6] + judged) * 1.1
    for k, key in enumerate(k for k in ("one", "all") if k in counts):
        for i, r in enumerate(shown):
            s = r[key]
            judged = s["roof_target"] is not None
            # Nearest reads a fraction of its input: its bar may pass the edge.
            ax.barh(i + (k - 0.5) * height, min(s["roof_share"], right), height,
                    color=colours[key] if judged else "lightgrey",
                    edgecolor=colours[key], hatch=None if judged else "//",
                    label=workers_label(counts[key]) if i == 0 else None)
            clipped = s["roof_share"] > right
            ax.text(right - 0.005 if clipped else s["roof_share"] + 0.005,
                    i + (k - 0.5) * height, f"{s['roof_share']:.0%}" + (" >" if clipped else ""),
                    va="center", ha="right" if clipped else "left", fontsize=6.5,
                    bbox=dict(facecolor="white", edgecolor="none", pad=0.3) if clipped else None)
        ax.axvline(ROOF_TARGETS[key], color=colours[key], linestyle="--", linewidth=1.2,
                   label=f"target, {workers_label(counts[key])}: {ROOF_TARGETS[key]:.0%}")

    def label(r):
        if r["method"] == "nearest":
            return r["case"] + "  [peers only]"
        if r["input_bytes"] < 32 * MIB:
            return r["case"] + "  [< 32 MiB, not judged]"
        return r["case"]
    ax.set_yticks(range(len(shown)), [label(r) for r in shown], fontsize=7.5)
    for i in range(1, len(shown)):
        if shown[i]["source"] != shown[i - 1]["source"]:  # the issue's table ends
            ax.axhline(i - 0.5, color="black", linewidth=0.8)
    ax.set_ylim(len(shown) - 0.5, -0.5)
    ax.set_xlim(0, right)
    ax.xaxis.set_major_formatter(matplotlib.ticker.PercentFormatter(1.0))
    ax.set_xlabel("input read per second, as a share of the memory-read roof of as many threads"
                  f" ({roof(counts['one']) / 1e9:.0f} GB/s with 1 thread"
                  + (f", {roof(counts['all']) / 1e9:.0f} GB/s with {counts['all']}"
                     if "all" in counts else "") + ")")
    ax.set_title("block_reduce: share of the memory-read roof per case\n"
                 "(grey, hatched: not judged; inputs under 1 MiB left out)", fontsize=10)
    ax.grid(True, axis="x", alpha=0.3)
    ax.legend(loc="lower right", fontsize=8)
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    print(f"plot: {path}")


# -------------------------------------------- scaling and few huge windows


def scaling_point(size: int) -> float:
    import morvanel_core
    a = np.random.default_rng(1).standard_normal((size, size))
    morvanel_core.block_reduce(a, (2, 2), "mean")
    return best_of(lambda: morvanel_core.block_reduce(a, (2, 2), "mean"), 3, min_seconds=1.0)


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
    roofs = {c: read_roof(roof_binary, c) for c in counts}
    largest = sizes[-1]
    print(f"{'roof':>12}" + "".join(f"{roofs[c] / 1e9:10.1f}" for c in counts))
    print(f"{f'share {largest}^2':>12}" + "".join(
        f"{largest * largest * 8 / roofs[c] / table[c][largest]:10.0%}" for c in counts))
    return {"workers": counts, "sizes": sizes, "seconds": table, "roofs": roofs}


# A few huge windows: 16 windows of 2^23 f64 each (1 GiB), in an array laid
# out transposed (the window path: each window is one column of the memory
# rows) and in C order (the row path: each window is one memory row).
HUGE_ROWS = 16


def huge_window_point(length: int) -> dict[str, float]:
    import morvanel_core
    inputs = {"transposed": lambda: np.ones((length, HUGE_ROWS)).T,
              "C order": lambda: np.ones((HUGE_ROWS, length))}
    times = {}
    for layout, make in inputs.items():
        a = make()
        call = lambda: morvanel_core.block_reduce(a, (1, length), "sum")
        call()
        times[layout] = best_of(call, 3, min_seconds=1.0)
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
          f"({HUGE_ROWS * length * 8 / MIB:.0f} MiB), 1 worker against {workers}")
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
        return
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for count in scaling["workers"]:
        sizes = scaling["sizes"]
        gbs = [s * s * 8 / scaling["seconds"][count][s] / 1e9 for s in sizes]
        ax.plot([s * s * 8 / MIB for s in sizes], gbs, marker="o", label=f"{count} workers")
    ax.set_xscale("log", base=2)
    ax.set_xlabel("input size (MiB, f64)")
    ax.set_ylabel("input read (GB/s)")
    ax.set_title("block_reduce 2x2 mean")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    print(f"plot: {path}")


# ------------------------------------------------------------------ main


def versions() -> str:
    found = [f"numpy {np.__version__}"]
    for module in ("cv2", "skimage", "xarray"):
        try:
            found.append(f"{module} {__import__(module).__version__}")
        except ImportError:
            found.append(f"{module} missing")
    return ", ".join(found)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--roof", help="path of the memory_roof binary")
    parser.add_argument("--out", default="bench/out")
    parser.add_argument("--quick", action="store_true",
                        help="a subset of the cases, without scikit-image and xarray, "
                             "and smaller scaling sizes and huge windows")
    parser.add_argument("--cases", help="comma-separated case numbers (default: all, or "
                                        "the quick subset)")
    parser.add_argument("--list", action="store_true", help="print the case numbers and names")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--carry", help=argparse.SUPPRESS)
    parser.add_argument("--scaling-worker", help=argparse.SUPPRESS)
    parser.add_argument("--huge-worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker_cases([int(i) for i in args.worker.split(",")], args.threads, args.quick,
                     args.carry)
        return
    if args.scaling_worker:
        sizes = [int(s) for s in args.scaling_worker.split(",")]
        print(json.dumps({s: scaling_point(s) for s in sizes}))
        return
    if args.huge_worker:
        print(json.dumps(huge_window_point(args.huge_worker)))
        return
    if args.list:
        for i, case in enumerate(CASES):
            print(f"{i:3} {case.name}" + ("  (quick)" if case.quick else ""))
        return
    if not args.roof:
        parser.error("--roof is needed")

    started = time.perf_counter()
    workers = int(os.environ.get("MORVANEL_NUM_THREADS", "0")) or len(os.sched_getaffinity(0))
    counts = {"one": 1, "all": workers} if workers > 1 else {"one": 1}
    if args.cases:
        indices = [int(c) for c in args.cases.split(",")]
    else:
        chosen = QUICK_CASES if args.quick else CASES
        indices = [CASES.index(case) for case in chosen]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for n in counts.values():
        measure_roof(args.roof, n)
    print(f"memory-read roof, one pass over {ROOF_BYTES // MIB} MiB: "
          + ", ".join(f"{roof(n) / 1e9:.1f} GB/s with {n} thread{'s' if n > 1 else ''}"
                      for n in counts.values()))
    print(f"{versions()}; {len(indices)} cases, each in a process of 1 worker and one of "
          f"{workers}; ours is the best of {OUR_RUNS} or more calls, a peer's of 3 to {OUR_RUNS}")

    # One worker first: the peers that run on one thread are timed there,
    # and only the fastest of them again beside all workers.
    measured = {"one": run_worker_process(indices, 1, args.quick, None)}
    if "all" in counts:
        measure_roof(args.roof, 1)
        measure_roof(args.roof, workers)
        carried = {name: row["peers"] for name, row in measured["one"].items()}
        measured["all"] = run_worker_process(indices, workers, args.quick, carried)
    for n in counts.values():
        measure_roof(args.roof, n)
    cases_seconds = time.perf_counter() - started

    rows = []
    for index in indices:
        case = CASES[index]
        row = {"case": case.name, "index": index, "source": case.source, "dtype": case.dtype,
               "shape": case.shape, "layout": case.layout, "stride": case.stride,
               "method": case.method, "skipna": case.skipna, "fill": case.fill,
               "nan_share": case.nan_share, "blocks": case.blocks,
               "input_bytes": case.input_bytes, "read_bytes": case.read_bytes,
               "roof_judged": case.roof_judged}
        for key, n in counts.items():
            row[key] = summarise(case, measured[key][case.name], n, ROOF_TARGETS[key])
        if "all" in counts and row["one"]["digest"] != row["all"]["digest"]:
            print(f"  error: 1 worker and {workers} give different results on {case.name}",
                  file=sys.stderr)
        rows.append(row)
    print(f"\nroof: {', '.join(f'{roof(n) / 1e9:.1f} GB/s with {n}' for n in counts.values())}"
          f" thread(s), the best of {3 * len(ROOF_SAMPLES[1])} runs over the run")
    print_table(rows, counts)

    print()
    for key, n in counts.items():
        judged = [r for r in rows if r[key]["roof_met"] is not None]
        met = sum(r[key]["roof_met"] for r in judged)
        slower = sum((r[key]["peer_over_ours"] or 2) < 1 for r in rows)
        print(f"{n} worker{'s' if n > 1 else ''}: roof share {ROOF_TARGETS[key]:.0%} met in "
              f"{met} of {len(judged)} judged cases; a peer faster than ours in {slower} of "
              f"{len(rows)}")
    disagree = sorted({f"{p} on {r['case']}" for r in rows for key in counts
                       for p, v in r[key]["peers"].items() if not v["agrees"]})
    if disagree:
        print(f"warning: results differ from ours: {'; '.join(disagree)}", file=sys.stderr)

    scaling = huge = None
    if not args.cases:
        sizes = [256, 512, 1024, 2048, 4096] + ([] if args.quick else [8192])
        scaling = run_scaling(args.roof, workers, sizes)
        plot_scaling(scaling, out / "scaling.png")
        if workers > 1:
            huge = run_huge_windows(workers, 2**21 if args.quick else 2**23)
        flat_sizes = [s for s in sizes if s >= 1024]
        per_byte = [s * s / scaling["seconds"][workers][s] for s in flat_sizes]
        flatness = min(per_byte) / max(per_byte)
        print(f"all workers, throughput per byte from {flat_sizes[0]}^2 to {flat_sizes[-1]}^2: "
              f"lowest / highest = {flatness:.2f}: flat (>= 0.7) "
              f"{'met' if flatness >= 0.7 else 'NOT MET'}")
    plot_shares(rows, counts, out / "roof_share.png")
    total = time.perf_counter() - started
    (out / "results.json").write_text(json.dumps(
        {"workers": workers, "versions": versions(), "quick": args.quick,
         "roof": {str(n): roof(n) for n in counts.values()}, "roof_bytes": ROOF_BYTES,
         "roof_samples": {str(k): v for k, v in ROOF_SAMPLES.items()},
         "roof_targets": {str(counts[k]): v for k, v in ROOF_TARGETS.items() if k in counts},
         "cases": rows, "scaling": scaling, "huge_windows": huge,
         "seconds": {"cases": cases_seconds, "total": total}},
        indent=1))
    minutes, seconds = divmod(round(total), 60)
    print(f"results: {out / 'results.json'}; took {minutes} min {seconds} s")


if __name__ == "__main__":
    main()
