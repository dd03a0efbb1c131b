"""Downsample a generated 4096 x 4096 float32 raster with NaN holes.

Every method of morvanel_core.block_reduce is run on 4 x 4 blocks and timed
against the NumPy idiom a user would otherwise write.
"""

import time

import numpy as np

import morvanel_core


def make_raster(size: int = 4096, seed: int = 7) -> np.ndarray:
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / np.float32(size)
    field = np.sin(6 * x) * np.cos(4 * y) + 0.1 * rng.standard_normal((size, size))
    raster = field.astype(np.float32)
    # Holes: a few hundred discs of missing data, as clouds leave in imagery.
    for cy, cx, r in zip(rng.integers(0, size, 300), rng.integers(0, size, 300),
                         rng.integers(4, 40, 300)):
        y0, y1 = max(cy - r, 0), min(cy + r, size)
        x0, x1 = max(cx - r, 0), min(cx + r, size)
        yy, xx = np.ogrid[y0:y1, x0:x1]
        raster[y0:y1, x0:x1][(yy - cy) ** 2 + (xx - cx) ** 2 <= r * r] = np.nan
    return raster


def best_time(fn, repeat: int = 5) -> tuple[float, object]:
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def numpy_idiom(a: np.ndarray, b: int, method: str) -> np.ndarray:
    h, w = a.shape
    if method == "nearest":
        return a[: h // b * b : b, : w // b * b : b].copy()
    blocks = a[: h // b * b, : w // b * b].reshape(h // b, b, w // b, b)
    reduce = {"mean": np.nanmean, "max": np.nanmax, "min": np.nanmin, "sum": np.nansum}[method]
    return reduce(blocks, axis=(1, 3))


def main() -> None:
    raster = make_raster()
    block = 4
    print(f"input: {raster.shape} {raster.dtype}, {np.isnan(raster).mean():.1%} NaN, "
          f"{raster.nbytes / 2**20:.0f} MiB; blocks of {block} x {block}")
    print(f"{'method':<8} {'shape':<12} {'NaN out':>8} {'ours':>9} {'NumPy':>9} {'speed-up':>9}"
          f" {'max |diff|':>11}")
    import warnings
    for method in morvanel_core.METHODS:
        ours_time, ours = best_time(lambda: morvanel_core.block_reduce(raster, (block, block), method))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN blocks
            numpy_time, reference = best_time(lambda: numpy_idiom(raster, block, method), repeat=2)
        both = ~np.isnan(reference) & ~np.isnan(ours)
        diff = float(np.max(np.abs(ours[both].astype(np.float64) - reference[both])))
        print(f"{method:<8} {str(ours.shape):<12} {int(np.isnan(ours).sum()):>8} "
              f"{ours_time * 1e3:>7.2f}ms {numpy_time * 1e3:>7.2f}ms "
              f"{numpy_time / ours_time:>8.1f}x {diff:>11.3g}")
    print("\n(sum: an all-NaN block is 0 for both; mean/max/min: NaN for both;"
          " differences in mean and sum come from NumPy's float32 accumulation,"
          " ours sums in float64)")


if __name__ == "__main__":
    main()
