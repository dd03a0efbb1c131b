"""Two builds of morvanel_core side by side over the benchmark's cases: their
times, and whether their results are bit-identical.

    python bench/compare_builds.py DIR_A DIR_B [--rounds N] [--cases 0,3,...]
                                   [--quick] [--seconds S] [--threads N] [--check]

Each DIR holds a morvanel_core module (an unpacked wheel, or a CMake build
directory); run it with an interpreter that has NumPy. Each build runs in an
interpreter of its own for the whole comparison. Case by case, both make the
case's input (from the same seed) and hash their result's bytes, element
type and shape; then the builds are timed in turn, their order swapped every
round, so that both see the same machine. The best wall time and the best
process CPU time (all threads, without the time spent waiting for a core)
of each build are kept, and B/A printed. On a shared machine read the
CPU-time ratios. --threads sets MORVANEL_NUM_THREADS for both (default: as
the environment has it). --check only compares the results. The exit status
is 1 if any case's results differ.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent


def serve(module_dir: str) -> None:
    """A build's interpreter: makes cases and times them as the parent asks,
    one JSON line in and one out. Only the current case's input is kept."""
    sys.path.insert(0, module_dir)
    import morvanel_core
    if not morvanel_core.__file__.startswith(module_dir):
        sys.exit(f"imported {morvanel_core.__file__}, not the module in {module_dir}")
    from cases import CASES, make_input, result_digest
    call = None
    for line in sys.stdin:
        request = json.loads(line)
        if "case" in request:
            call = None  # frees the last case's input before the next is made
            case = CASES[request["case"]]
            a = make_input(case)
            call = (lambda a=a, case=case:
                    morvanel_core.block_reduce(a, case.stride, case.method, **case.kwargs))
            del a
            reply = {"digest": result_digest(call())}
        else:
            walls, cpus = [], []
            while len(walls) < 5 or (sum(walls) < request["seconds"] and len(walls) < 2000):
                cpu, wall = time.process_time(), time.perf_counter()
                call()
                walls.append(time.perf_counter() - wall)
                cpus.append(time.process_time() - cpu)
            reply = {"wall": min(walls), "cpu": min(cpus)}
        print(json.dumps(reply), flush=True)


class Build:
    def __init__(self, module_dir: str, env: dict):
        self.process = subprocess.Popen(
            [sys.executable, str(BENCH / "compare_builds.py"), "--serve", module_dir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def send(self, request: dict) -> None:
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()

    def reply(self) -> dict:
        line = self.process.stdout.readline()
        if not line:
            sys.exit(f"a build's interpreter ended (status {self.process.wait()})")
        return json.loads(line)

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("a", nargs="?", help="directory of build A (the reference)")
    parser.add_argument("b", nargs="?", help="directory of build B")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cases", help="comma-separated case numbers (benchmark.py --list)")
    parser.add_argument("--quick", action="store_true", help="the benchmark's quick subset")
    parser.add_argument("--seconds", type=float, default=0.5, help="timing per case and round")
    parser.add_argument("--threads", type=int, help="MORVANEL_NUM_THREADS of both builds")
    parser.add_argument("--check", action="store_true", help="compare the results only")
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve)
        return
    if not (args.a and args.b):
        parser.error("two build directories are needed")

    from benchmark import fmt_time
    from cases import CASES, QUICK_CASES
    if args.cases:
        cases = [int(c) for c in args.cases.split(",")]
    else:
        cases = [CASES.index(c) for c in (QUICK_CASES if args.quick else CASES)]
    env = dict(os.environ)
    if args.threads:
        env["MORVANEL_NUM_THREADS"] = str(args.threads)
    builds = {key: Build(str(Path(d).resolve()), env) for key, d in (("a", args.a), ("b", args.b))}
    width = max(len(CASES[i].name) for i in cases)
    if not args.check:
        print(f"{'case':<{width}} {'A wall':>8} {'B wall':>8} {'B/A':>5} {'A cpu':>8} "
              f"{'B cpu':>8} {'B/A':>5}  result")
    differ = []
    for number, index in enumerate(cases):
        name = CASES[index].name
        for build in builds.values():  # both make the input at once
            build.send({"case": index})
        digests = {key: build.reply()["digest"] for key, build in builds.items()}
        same = digests["a"] == digests["b"]
        if not same:
            differ.append(name)
        verdict = "same bits" if same else "DIFFERS"
        if args.check:
            print(f"{name:<{width}}  {verdict}", flush=True)
            continue
        best = {key: (float("inf"), float("inf")) for key in builds}
        for round_ in range(args.rounds):
            for key in ("ab" if (round_ + number) % 2 == 0 else "ba"):
                builds[key].send({"seconds": args.seconds})
                times = builds[key].reply()
                best[key] = (min(best[key][0], times["wall"]), min(best[key][1], times["cpu"]))
        (wall_a, cpu_a), (wall_b, cpu_b) = best["a"], best["b"]
        print(f"{name:<{width}} {fmt_time(wall_a)} {fmt_time(wall_b)} {wall_b / wall_a:5.2f} "
              f"{fmt_time(cpu_a)} {fmt_time(cpu_b)} {cpu_b / cpu_a:5.2f}  {verdict}", flush=True)
    for build in builds.values():
        build.close()
    if differ:
        print(f"results differ in {len(differ)} of {len(cases)} cases: {'; '.join(differ)}",
              file=sys.stderr)
        sys.exit(1)
    print(f"results bit-identical in all {len(cases)} cases")


if __name__ == "__main__":
    main()
