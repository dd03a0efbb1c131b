"""Two builds of morvanel_core side by side over the benchmark's cases.

    python bench/compare_builds.py DIR_A DIR_B [--rounds N] [--cases 0,3,...]

Each DIR holds a morvanel_core module (an unpacked wheel, or a CMake build
directory); run it with an interpreter that has NumPy. Each case is timed
in a fresh interpreter per build, the builds alternating case by case and
their order swapped every round, so that both see the same machine. The
best wall time and the best process CPU time (all threads, without the
time spent waiting for a core) of each build are kept, and B/A printed.
On a shared machine read the CPU-time ratios; set MORVANEL_NUM_THREADS=1
to time one worker.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent

# Runs in a fresh interpreter: argv = module dir, bench dir, case, seconds.
WORKER = r"""
import json, sys, time
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import numpy as np
import morvanel_core
import benchmark
if not morvanel_core.__file__.startswith(sys.argv[1]):
    sys.exit(f"imported {morvanel_core.__file__}, not the module in {sys.argv[1]}")
case = benchmark.CASES[int(sys.argv[3])]
a = case.make(np.random.default_rng(2026))
call = lambda: morvanel_core.block_reduce(a, case.stride, case.method)
call()
walls, cpus = [], []
while len(walls) < 5 or (sum(walls) < float(sys.argv[4]) and len(walls) < 2000):
    cpu, wall = time.process_time(), time.perf_counter()
    call()
    walls.append(time.perf_counter() - wall)
    cpus.append(time.process_time() - cpu)
print(json.dumps([min(walls), min(cpus)]))
"""


def time_case(module_dir: str, case: int, seconds: float) -> tuple[float, float]:
    out = subprocess.run([sys.executable, "-c", WORKER, module_dir, str(BENCH), str(case),
                          str(seconds)], capture_output=True, text=True, check=True).stdout
    wall, cpu = json.loads(out)
    return wall, cpu


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("a", help="directory of build A (the reference)")
    parser.add_argument("b", help="directory of build B")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cases", help="comma-separated case numbers (default: all)")
    parser.add_argument("--seconds", type=float, default=0.5, help="timing per case and round")
    args = parser.parse_args()
    dirs = {"a": str(Path(args.a).resolve()), "b": str(Path(args.b).resolve())}
    names = subprocess.run(
        [sys.executable, "-c", "import sys; sys.path[:0] = sys.argv[1:3]; import benchmark; "
         "print('\\n'.join(case.name for case in benchmark.CASES))", dirs["a"], str(BENCH)],
        capture_output=True, text=True, check=True).stdout.splitlines()
    cases = range(len(names)) if args.cases is None else [int(c) for c in args.cases.split(",")]
    best = {(case, build): (float("inf"), float("inf")) for case in cases for build in "ab"}
    for round_ in range(args.rounds):
        for case in cases:
            for build in ("ab" if round_ % 2 == 0 else "ba"):
                wall, cpu = time_case(dirs[build], case, args.seconds)
                old_wall, old_cpu = best[(case, build)]
                best[(case, build)] = (min(old_wall, wall), min(old_cpu, cpu))
    print(f"{'case':<42} {'A wall':>9} {'B wall':>9} {'B/A':>5} {'A cpu':>9} {'B cpu':>9} {'B/A':>5}")
    for case in cases:
        (wall_a, cpu_a), (wall_b, cpu_b) = best[(case, "a")], best[(case, "b")]
        print(f"{names[case]:<42} {wall_a * 1e3:7.3f}ms {wall_b * 1e3:7.3f}ms {wall_b / wall_a:5.2f}"
              f" {cpu_a * 1e3:7.3f}ms {cpu_b * 1e3:7.3f}ms {cpu_b / cpu_a:5.2f}")


if __name__ == "__main__":
    main()
