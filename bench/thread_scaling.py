#!/usr/bin/python3
"""relumine's solve time by thread count, in-core and out-of-core, beside a reference build in the same run.

For each size (the photo of bench/peers.py resized to side x side) relumine integrates the forward
differences of the photo in-core and out-of-core with --threads 1, 2, 4, 8 and all the processors
the process may use (its default); with --reference, a second build (say one of main) runs every
case too, interleaved with this one, so that both meet the same load. Each figure is the median of
--runs runs: relumine's Solver Time and the whole process's wall seconds. --cpus runs everything
under taskset on those processors (--cpus 0,1 gives a two-processor machine; "all" then means two).
The load average of the machine is printed before and after each size: other work on it slows the
threaded runs most.

Usage: /usr/bin/python3 bench/thread_scaling.py [--build build] [--reference /path/to/other/build]
           [--sizes 16,64] [--runs 3] [--threads 1,2,4,8,all] [--cpus 0,1] [--perf]
--perf records the in-core and out-of-core runs with all threads under `perf record` and prints the
top functions of each.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402  (the photo case, the measured runs and the load note)


def relumine(binary, case, meta, in_core, threads, cpus, prefix=()):
    w, h = meta["width"], meta["height"]
    out_path = os.path.join(case, "out.float")
    command = list(prefix)
    if cpus:
        command += ["taskset", "-c", cpus]
    command += [binary, "--inX", os.path.join(case, "x.float"), "--inY", os.path.join(case, "y.float"),
                "--out", out_path, "--width", str(w), "--height", str(h), "--noPad", "--temp", case,
                "--threads", str(threads), "--average"] + ["%.6f" % m for m in meta["mean"]]
    command += ["--inCoreRes", str(max(w, h) + 1)] if in_core else ["--inCoreRes", "1024"]
    out, seconds = peers.run_measured(command)
    solver = re.search(r"Solver Time:\s*([0-9.]+)", out)
    with open(out_path, "rb") as f:
        digest = hash(f.read())
    os.remove(out_path)
    return {"seconds": float(solver.group(1)) if solver else float("nan"), "process": seconds, "digest": digest,
            "output": out}


def median(results, key):
    values = sorted(r[key] for r in results)
    return values[len(values) // 2]


def perf_top(binary, case, meta, in_core, threads, cpus):
    data = os.path.join(case, "perf.data")
    relumine(binary, case, meta, in_core, threads, cpus, ["perf", "record", "-q", "-o", data])
    report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "symbol", "--stdio"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    lines = [line for line in report.splitlines() if "%" in line and not line.startswith("#")]
    print("perf, %s, %d threads: top functions" % ("in-core" if in_core else "out-of-core", threads))
    for line in lines[:15]:
        print("    " + re.sub(r"\s{2,}", "  ", line.strip())[:110])
    os.remove(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(peers.SOURCE, "build"), help="build directory holding relumine")
    parser.add_argument("--reference", help="another build directory, run beside it")
    parser.add_argument("--work", default=os.path.join(peers.SOURCE, "build-scaling"), help="directory for the data")
    parser.add_argument("--sizes", default="16,64", help="megapixels of the cases")
    parser.add_argument("--runs", type=int, default=3, help="runs per figure; the median is shown")
    parser.add_argument("--threads", default="1,2,4,8,all", help="thread counts ('all': the default)")
    parser.add_argument("--cpus", help="processors to run on (taskset -c)")
    parser.add_argument("--modes", default="in,out", help="in-core, out-of-core or both")
    parser.add_argument("--perf", action="store_true", help="perf top functions of the runs with all threads")
    args = parser.parse_args()
    peers.ensure_modules()

    builds = [("this", os.path.join(args.build, "relumine", "relumine"))]
    if args.reference:
        builds.append(("reference", os.path.join(args.reference, "relumine", "relumine")))
    for name, binary in builds:
        if not os.access(binary, os.X_OK):
            sys.exit("no relumine at %s: build it first" % binary)
    available = len(args.cpus.split(",")) if args.cpus else peers.default_threads()
    counts = []
    for t in args.threads.split(","):
        n = available if t == "all" else int(t)
        if n <= available and n not in counts:
            counts.append(n)
    modes = [m == "in" for m in args.modes.split(",")]
    print("builds: %s; threads %s of %d processors%s; medians of %d runs" % (
        ", ".join("%s %s" % b for b in builds), counts, available, " (taskset -c %s)" % args.cpus if args.cpus else "",
        args.runs))
    os.makedirs(args.work, exist_ok=True)
    try:
        for mp in (int(s) for s in args.sizes.split(",") if s):
            side = int(round((mp * 1024 * 1024) ** 0.5))
            case = os.path.join(args.work, "photo-%d" % side)
            peers.photo_case(case, side)
            meta = peers.json.load(open(os.path.join(case, "case.json")))
            print("\n== photo %d x %d (%.1f MP); before: %s" % (side, side, side * side / 1e6, peers.load_note()))
            header = "%-12s %7s" % ("mode", "threads")
            for name, _ in builds:
                header += " %10s %10s %8s" % (name + " solve", "process", "speed-up")
            if len(builds) == 2:
                header += " %9s" % "ref/this"
            print(header)
            print("-" * len(header))
            for in_core in modes:
                single = {}
                digests = set()
                for threads in counts:
                    results = {name: [] for name, _ in builds}
                    for _ in range(args.runs):
                        for name, binary in builds:
                            results[name].append(relumine(binary, case, meta, in_core, threads, args.cpus))
                    for r in results["this"]:
                        digests.add(r["digest"])
                    line = "%-12s %7d" % ("in-core" if in_core else "out-of-core", threads)
                    solves = {}
                    for name, _ in builds:
                        solve, process = median(results[name], "seconds"), median(results[name], "process")
                        single.setdefault(name, solve)
                        solves[name] = solve
                        line += " %10.2f %10.2f %7.2fx" % (solve, process, single[name] / solve)
                    if len(builds) == 2:
                        line += " %8.2fx" % (solves["reference"] / solves["this"])
                    print(line)
                    sys.stdout.flush()
                print("%s: %s for every thread count" % (
                    "in-core" if in_core else "out-of-core",
                    "the same output bytes" if len(digests) == 1 else "DIFFERENT output bytes"))
            print("after: %s" % peers.load_note())
            if args.perf:
                for in_core in modes:
                    perf_top(builds[0][1], case, meta, in_core, available, args.cpus)
            shutil.rmtree(case)
    finally:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
