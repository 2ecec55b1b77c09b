#!/usr/bin/python3
"""relumine beside the exact transform integration and OpenCV's seamlessClone, on the same gradients.

For each size (a photo resized to 4, 16 and 64 megapixels) the forward differences of the photo are
written as float gradient files; relumine integrates them in-core (one thread, eight threads and all
the processors the process may use, its default) and with its defaults (out-of-core above about a
megapixel), the discrete cosine transform integration
(scipy.fft, one worker and all workers) and seamlessClone (the photo cloned into itself through a
mask of the whole image but its border) integrate the same differences in memory. The known answer
is the photo. A seam composite (a second photo inside a disc, no difference taken across the seam)
has no closed-form answer: there the least-squares integration by the transform is the reference.

Every tool runs in a process of its own; the table gives the median of several runs of the solve
seconds (relumine's Solver Time, the peers' integration time) and megapixels per second, the whole
process's seconds, its peak resident memory (VmHWM), the RMS distance to the answer (grey levels,
0..255) and each solve time divided by relumine's in-core ones; below each table the ratios against
the transform and the speed-up from one thread to eight, and the load average of the machine before
and after the runs (other work on it slows the threaded runs most). Beside the speed-up and the
process-time ratio stand the bounds this machine sets, measured in the same run: eight one-thread
solves of an eighth of the image each, side by side (no split of one solve over eight threads
finishes sooner than the slowest of them), and dd writing the image's bytes (the in-core image
goes to the disk after the solve, since its mean needs the whole solution).

Usage: /usr/bin/python3 bench/peers.py [--build build-perf] [--sizes 4,16,64] [--runs 3] [--reference ../main/build] ...
The gradient and output files go to --work (default: build-peers/ in the source tree), removed at the end.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = {"numpy": "python3-numpy", "scipy": "python3-scipy", "cv2": "python3-opencv", "PIL": "python3-pil"}


def ensure_modules():
    missing = []
    for module, package in MODULES.items():
        try:
            __import__(module)
        except ImportError:
            missing.append(package)
    if not missing:
        return
    if sys.executable != "/usr/bin/python3" or os.geteuid() != 0:
        sys.exit("peers.py needs %s: run it as root with /usr/bin/python3, or apt-get install them" % " ".join(missing))
    print("installing " + " ".join(missing), flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-q"] + missing, check=True, env=env, stdout=subprocess.DEVNULL)


# ---- the peers, each run in a child process: python3 peers.py --peer NAME --case DIR ----

def load_case(case):
    import numpy as np
    with open(os.path.join(case, "case.json")) as f:
        meta = json.load(f)
    w, h = meta["width"], meta["height"]
    gx = np.fromfile(os.path.join(case, "x.float"), np.float32, (w - 1) * h * 3).reshape(h, w - 1, 3)
    gy = np.fromfile(os.path.join(case, "y.float"), np.float32, w * (h - 1) * 3).reshape(h - 1, w, 3)
    return meta, gx, gy


def dct_integrate(gx, gy, mean, workers):
    """The least-squares integration of forward differences with mirrored borders, exact for the
    differences of an image: the divergence diagonalised by the type-2 cosine transform."""
    import numpy as np
    import scipy.fft
    h, w = gy.shape[0] + 1, gx.shape[1] + 1
    ky = 2.0 * np.cos(np.pi * np.arange(h) / h) - 2.0
    kx = 2.0 * np.cos(np.pi * np.arange(w) / w) - 2.0
    denominator = ky[:, None] + kx[None, :]
    denominator[0, 0] = 1.0
    out = np.empty((h, w, 3), np.float32)
    for c in range(3):
        div = np.zeros((h, w))
        x = gx[:, :, c].astype(np.float64)
        y = gy[:, :, c].astype(np.float64)
        div[:, :-1] += x
        div[:, 1:] -= x
        div[:-1, :] += y
        div[1:, :] -= y
        spectrum = scipy.fft.dctn(div, type=2, norm="ortho", workers=workers)
        spectrum /= denominator
        spectrum[0, 0] = 0.0
        out[:, :, c] = scipy.fft.idctn(spectrum, type=2, norm="ortho", workers=workers) + mean[c]
    return out


def clone_integrate(case, meta):
    """seamlessClone of the source into the base: through the mask of the whole image but its border
    for a photo (source and base are the photo), through the disc for the seam composite."""
    import numpy as np
    import cv2
    source = np.load(os.path.join(case, "source.npy"))
    base = np.load(os.path.join(case, "base.npy"))
    h, w = source.shape[:2]
    mask_path = os.path.join(case, "mask.npy")
    if os.path.exists(mask_path):
        mask = np.load(mask_path)
    else:
        mask = np.zeros((h, w), np.uint8)
        mask[1:-1, 1:-1] = 255
    start = time.perf_counter()
    out = cv2.seamlessClone(source, base, mask, (w // 2, h // 2), cv2.NORMAL_CLONE)
    return time.perf_counter() - start, out.astype(np.float32)


def run_peer(name, case):
    import numpy as np
    meta, gx, gy = load_case(case)
    if name == "clone":
        seconds, out = clone_integrate(case, meta)
    else:
        start = time.perf_counter()
        out = dct_integrate(gx, gy, meta["mean"], 1 if name == "dct1" else -1)
        seconds = time.perf_counter() - start
    peak = peak_megabytes()
    np.save(os.path.join(case, "result.npy"), out)
    print(json.dumps({"seconds": seconds, "peak": peak}))


# ---- the driver ----

def run_measured(command, env=None):
    """Runs a command; returns its standard and error output and its wall seconds."""
    start = time.perf_counter()
    process = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    seconds = time.perf_counter() - start
    if process.returncode != 0:
        sys.exit("%s failed (%d):\n%s" % (" ".join(command), process.returncode, process.stdout))
    return process.stdout, seconds


def peak_megabytes():
    """This process's peak resident memory since it started its program (the kernel's VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def write_case(case, image, gx, gy, source=None, base=None):
    import numpy as np
    os.makedirs(case, exist_ok=True)
    h, w = image.shape[:2]
    mean = [float(image[:, :, c].mean(dtype=np.float64)) for c in range(3)]
    np.ascontiguousarray(gx, np.float32).tofile(os.path.join(case, "x.float"))
    np.ascontiguousarray(gy, np.float32).tofile(os.path.join(case, "y.float"))
    np.save(os.path.join(case, "answer.npy"), image.astype(np.float32))
    if source is not None:
        np.save(os.path.join(case, "source.npy"), source)
        np.save(os.path.join(case, "base.npy"), base)
    with open(os.path.join(case, "case.json"), "w") as f:
        json.dump({"width": w, "height": h, "mean": mean}, f)


def photo_case(case, side):
    """A photo resized to side x side and its forward differences inside the image."""
    import numpy as np
    from PIL import Image
    photo = Image.open(os.path.join(SOURCE, "examples", "photos", "coffee.png")).convert("RGB")
    pixels = np.asarray(photo.resize((side, side), Image.LANCZOS))
    image = pixels.astype(np.float32)
    write_case(case, image, image[:, 1:] - image[:, :-1], image[1:] - image[:-1], pixels, pixels)


def seam_case(case, side):
    """A second photo inside a disc over the first; no difference is taken across the seam."""
    import numpy as np
    from PIL import Image
    photos = [np.asarray(Image.open(os.path.join(SOURCE, "examples", "photos", name)).convert("RGB")
                         .resize((side, side), Image.LANCZOS)) for name in ("coffee.png", "chelsea.png")]
    yy, xx = np.mgrid[0:side, 0:side]
    inside = (xx - side / 2) ** 2 + (yy - side / 2) ** 2 < (0.3 * side) ** 2
    labels = inside.astype(np.int8)
    a, b = (p.astype(np.float32) for p in photos)
    composite = np.where(inside[:, :, None], b, a)
    same_x = (labels[:, 1:] == labels[:, :-1])[:, :, None]
    same_y = (labels[1:] == labels[:-1])[:, :, None]
    gx = np.where(same_x, composite[:, 1:] - composite[:, :-1], 0)
    gy = np.where(same_y, composite[1:] - composite[:-1], 0)
    # The reference is the least-squares integration itself.
    mean = [float(composite[:, :, c].mean(dtype=np.float64)) for c in range(3)]
    reference = dct_integrate(gx.astype(np.float32), gy.astype(np.float32), mean, -1)
    write_case(case, reference, gx, gy, photos[1], photos[0])
    # seamlessClone clones the second photo's disc into the first, which it keeps outside the disc.
    mask = np.zeros((side, side), np.uint8)
    mask[inside] = 255
    np.save(os.path.join(case, "mask.npy"), mask)


def rms(case, result):
    import numpy as np
    answer = np.load(os.path.join(case, "answer.npy"))
    return float(np.sqrt(np.mean((result.astype(np.float64) - answer) ** 2)))


def read_raw_float(path):
    import numpy as np
    with open(path, "rb") as f:
        w, h = np.frombuffer(f.read(8), np.int32)
        return np.frombuffer(f.read(), np.float32, int(w) * int(h) * 3).reshape(int(h), int(w), 3)


def relumine_run(args, case, meta, in_core, threads, relumine=None):
    w, h = meta["width"], meta["height"]
    out_path = os.path.join(case, "out.float")
    command = [relumine or args.relumine, "--inX", os.path.join(case, "x.float"), "--inY", os.path.join(case, "y.float"),
               "--out", out_path, "--width", str(w), "--height", str(h), "--noPad", "--temp", case,
               "--average"] + ["%.6f" % m for m in meta["mean"]]
    if in_core:
        command += ["--inCoreRes", str(max(w, h) + 1)]
    if threads:
        command += ["--threads", str(threads)]
    out, seconds = run_measured(command)
    solver = float(re.search(r"Solver Time:\s*([0-9.]+)", out).group(1))
    peak = float(re.search(r"Peak working set: (\d+) MB", out).group(1))
    io = re.search(r"I/O \(Read/Write\): (\d+) / (\d+) MB", out)
    result = read_raw_float(out_path)
    error = rms(case, result)
    os.remove(out_path)
    return {"seconds": solver, "process": seconds, "peak": peak, "rms": error,
            "io": "%s/%s MB" % (io.group(1), io.group(2))}


def strips_run(args, case, meta, parts=8):
    """The most any split of one solve over `parts` processors could gain on this machine: the image
    cut into `parts` vertical strips, each solved in-core on one thread in a process of its own, all
    at once. The strips share nothing, so no split of the whole solve can finish sooner than the
    slowest of them (their sum on one processor is about the whole image's one-thread time); what
    slows them against one strip alone is the machine's (memory, caches, the host's other work)."""
    import numpy as np
    w, h = meta["width"], meta["height"]
    width = w // parts // 4 * 4
    _, gx, gy = load_case(case)
    commands = []
    for part in range(parts):
        left = part * width
        strip = os.path.join(case, "strip%d" % part)
        np.ascontiguousarray(gx[:, left:left + width - 1]).tofile(strip + ".x.float")
        np.ascontiguousarray(gy[:, left:left + width]).tofile(strip + ".y.float")
        commands.append([args.relumine, "--inX", strip + ".x.float", "--inY", strip + ".y.float",
                         "--out", strip + ".out.float", "--width", str(width), "--height", str(h), "--noPad",
                         "--temp", case, "--inCoreRes", str(max(width, h) + 1), "--threads", "1"])
    del gx, gy

    def once():
        children = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                    for c in commands]
        times = []
        for command, child in zip(commands, children):
            out = child.communicate()[0]
            if child.returncode != 0:
                sys.exit("%s failed (%d):\n%s" % (" ".join(command), child.returncode, out))
            times.append(float(re.search(r"Solver Time:\s*([0-9.]+)", out).group(1)))
        return {"seconds": max(times), "fastest": min(times)}

    def alone():
        return {"seconds": float(re.search(r"Solver Time:\s*([0-9.]+)", run_measured(commands[0])[0]).group(1))}

    result = median_run(args.runs, once)
    result["alone"] = median_run(args.runs, alone)["seconds"]
    for part in range(parts):
        for suffix in (".x.float", ".y.float", ".out.float"):
            os.remove(os.path.join(case, "strip%d%s" % (part, suffix)))
    return result


def disk_write_rate(case, size):
    """The disk's write rate beside the case in GB/s, for one stream of direct writes of about `size`
    bytes of data (dd_reference.sh, the disk reference of the benchmarks)."""
    path = os.path.join(case, "dd_probe")
    blocks = max(size >> 22, 1)
    script = 'source "%s"; dd_direct_rates "%s" %d' % (os.path.join(SOURCE, "bench", "dd_reference.sh"), path, blocks)
    out = run_measured(["bash", "-c", script])[0]
    os.remove(path)
    return float(out.split()[0])


def peer_run(case, name):
    import numpy as np
    out, process = run_measured([sys.executable, os.path.abspath(__file__), "--peer", name, "--case", case])
    measured = json.loads(out.strip().splitlines()[-1])
    seconds, peak = measured["seconds"], measured["peak"]
    result_path = os.path.join(case, "result.npy")
    error = rms(case, np.load(result_path))
    os.remove(result_path)
    return {"seconds": seconds, "process": process, "peak": peak, "rms": error}


def median_run(runs, fn):
    results = [fn() for _ in range(runs)]
    results.sort(key=lambda r: r["seconds"])
    chosen = dict(results[len(results) // 2])
    chosen["runs"] = runs
    return chosen


def report(title, megapixels, rows):
    """solve: relumine's "Solver Time" (in-core: from the gradients in memory to the solution in memory;
    out-of-core: with the file transfers), the peers' own integration time; process: the whole run."""
    print("\n== %s (%.1f MP)" % (title, megapixels))
    base1 = next((r for name, r in rows if name.startswith("relumine in-core, 1 thread")), None)
    baseN = next((r for name, r in rows if name.startswith("relumine in-core, %d threads" % default_threads())), None)
    header = "%-34s %8s %8s %9s %8s %9s %7s %7s %4s  %s" % (
        "tool", "solve s", "MP/s", "process s", "peak MB", "RMS", "/rel-1T", "/rel-nT", "runs", "notes")
    print(header)
    print("-" * len(header))
    for name, r in rows:
        ratio1 = "%.2f" % (r["seconds"] / base1["seconds"]) if base1 else "-"
        ratioN = "%.2f" % (r["seconds"] / baseN["seconds"]) if baseN else "-"
        print("%-34s %8.2f %8.2f %9.2f %8.0f %9.4f %7s %7s %4d  %s" % (
            name, r["seconds"], megapixels / r["seconds"], r["process"], r["peak"], r["rms"], ratio1, ratioN,
            r["runs"], ("I/O " + r["io"]) if "io" in r else ""))
    sys.stdout.flush()


def default_threads():
    """relumine's default thread count: the processors this process may use."""
    return max(len(os.sched_getaffinity(0)), 1)


def load_note():
    return "load average %.1f %.1f %.1f on %d processors" % (os.getloadavg() + (os.cpu_count(),))


def targets(rows, bounds):
    """The ratios the closing note quotes, each from the same run: relumine in-core with all threads
    against the transform with all workers (solve and process time), one thread against one worker,
    and the in-core speed-up from one thread to eight; beside the last two, what this machine allows
    (`bounds`: the eight strips of strips_run, the image's bytes at disk_write_rate)."""
    found = dict(rows)
    one = found.get("relumine in-core, 1 thread")
    every = found.get("relumine in-core, %d threads" % default_threads())
    eight = found.get("relumine in-core, 8 threads", every if default_threads() == 8 else None)
    dct1 = found.get("DCT (scipy.fft), 1 worker")
    dctall = found.get("DCT (scipy.fft), all workers")
    if every and dctall:
        print("in-core, %d threads vs DCT, all workers: %.2fx in solve time, %.2fx in process time (target 3x)" % (
            default_threads(), dctall["seconds"] / every["seconds"], dctall["process"] / every["process"]))
    if one and dct1:
        print("in-core, 1 thread vs DCT, 1 worker: %.2fx in solve time, %.2fx in process time (target 2x)" % (
            dct1["seconds"] / one["seconds"], dct1["process"] / one["process"]))
    reference = found.get("reference in-core, 1 thread")
    if one and reference:
        print("in-core, 1 thread vs the reference build: %.2fx in solve time" % (reference["seconds"] / one["seconds"]))
        if dct1:
            print("reference in-core, 1 thread vs DCT, 1 worker: %.2fx in solve time" % (
                dct1["seconds"] / reference["seconds"]))
    if one and eight:
        print("in-core speed-up from 1 to 8 threads: %.2fx in solve time, %.2fx in process time (target 5x)" % (
            one["seconds"] / eight["seconds"], one["process"] / eight["process"]))
    strips = bounds.get("strips")
    if one and strips:
        print("  this machine's ceiling: eight one-thread solves of an eighth of the image each take %.2f s alone "
              "and, side by side, %.2f s for the slowest (%.2f s the fastest): eight processors do %.2fx the work "
              "of one, and the slowest strip is %.2fx faster than the whole image on one thread" % (
                  strips["alone"], strips["seconds"], strips["fastest"], 8 * strips["alone"] / strips["seconds"],
                  one["seconds"] / strips["seconds"]))
    rate = bounds.get("write rate")
    if every and dctall and rate:
        write = bounds["image bytes"] / 1e9 / rate
        floor = every["seconds"] + write
        print("  the image is written after the solve, as its mean needs the whole solution: %.2f s after it here "
              "(%.2f GB/s); dd writes its %.0f MB in %.2f s (%.2f GB/s, one stream, direct I/O), so the solve and "
              "that write take %.2f s: %.2fx the transform's process time" % (
                  every["process"] - every["seconds"], bounds["image bytes"] / 1e9 / (every["process"] - every["seconds"]),
                  bounds["image bytes"] / 1e6, write, rate, floor, dctall["process"] / floor))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"), help="build directory holding relumine")
    parser.add_argument("--work", default=os.path.join(SOURCE, "build-peers"), help="directory for the data")
    parser.add_argument("--sizes", default="4,16,64", help="megapixels of the photo cases")
    parser.add_argument("--seam", type=int, default=16, help="megapixels of the seam composite (0: none)")
    parser.add_argument("--runs", type=int, default=3, help="runs per tool; the median is shown")
    parser.add_argument("--clone-runs", type=int, default=1, help="runs of seamlessClone, which is slow")
    parser.add_argument("--clone-max", type=int, default=4,
                        help="largest size in MP given to seamlessClone (it needs about 15 minutes at 16 MP)")
    parser.add_argument("--relumine-only", action="store_true", help="time relumine alone (another build, say)")
    parser.add_argument("--reference", help="another build directory whose relumine runs in-core on one thread "
                        "too, its runs taking turns with this build's, as the reference of the same run")
    parser.add_argument("--peer", help=argparse.SUPPRESS)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer:
        return run_peer(args.peer, args.case)

    ensure_modules()
    args.relumine = os.path.join(args.build, "relumine", "relumine")
    if not os.access(args.relumine, os.X_OK):
        sys.exit("no relumine at %s: build it first (cmake --build %s --target relumine)" % (args.relumine, args.build))
    if args.reference:
        args.reference_relumine = os.path.join(args.reference, "relumine", "relumine")
        if not os.access(args.reference_relumine, os.X_OK):
            sys.exit("no relumine at %s" % args.reference_relumine)
        print("reference: %s" % args.reference_relumine)
    os.makedirs(args.work, exist_ok=True)
    threads = default_threads()
    print("relumine: %s; %d processors; scipy.fft workers 1 and all; OpenCV %s" % (
        args.relumine, os.cpu_count(), __import__("cv2").__version__))
    print("solve s: relumine's Solver Time, the peers' integration from gradients in memory; process s: the "
          "whole run (relumine reads the gradient files and writes a raw float image, a peer loads them and "
          "saves its result); ratios are of solve times; RMS in grey levels")

    cases = [("photo %d MP" % mp, int(round((mp * 1024 * 1024) ** 0.5)), "photo") for mp in
             (int(s) for s in args.sizes.split(",") if s)]
    if args.seam:
        cases.append(("seam composite %d MP (reference: DCT least squares)" % args.seam,
                      int(round((args.seam * 1024 * 1024) ** 0.5)), "seam"))
    try:
        for title, side, kind in cases:
            case = os.path.join(args.work, "%s-%d" % (kind, side))
            (photo_case if kind == "photo" else seam_case)(case, side)
            with open(os.path.join(case, "case.json")) as f:
                meta = json.load(f)
            megapixels = side * side / 1e6
            print("\n%s: %s" % (title, load_note()))
            if args.reference:
                # Turn about, so that both builds see the same load.
                ours, theirs = [], []
                for _ in range(args.runs):
                    ours.append(relumine_run(args, case, meta, True, 1))
                    theirs.append(relumine_run(args, case, meta, True, 1, args.reference_relumine))
                rows = [("relumine in-core, 1 thread", median_run(args.runs, ours.pop)),
                        ("reference in-core, 1 thread", median_run(args.runs, theirs.pop))]
            else:
                rows = [("relumine in-core, 1 thread",
                         median_run(args.runs, lambda: relumine_run(args, case, meta, True, 1)))]
            if threads > 8:
                rows.append(("relumine in-core, 8 threads",
                             median_run(args.runs, lambda: relumine_run(args, case, meta, True, 8))))
            if threads > 1:
                rows.append(("relumine in-core, %d threads" % threads,
                             median_run(args.runs, lambda: relumine_run(args, case, meta, True, threads))))
            rows.append(("relumine defaults (out-of-core)",
                         median_run(args.runs, lambda: relumine_run(args, case, meta, False, 0))))
            if not args.relumine_only:
                rows.append(("DCT (scipy.fft), 1 worker", median_run(args.runs, lambda: peer_run(case, "dct1"))))
                rows.append(("DCT (scipy.fft), all workers", median_run(args.runs, lambda: peer_run(case, "dctall"))))
            if side * side <= args.clone_max * 1024 * 1024 and not args.relumine_only:
                rows.append(("OpenCV seamlessClone", median_run(args.clone_runs, lambda: peer_run(case, "clone"))))
            bounds = {}
            if not args.relumine_only:
                bounds["strips"] = strips_run(args, case, meta)
                # The raw float image: an 8-byte header and three floats per pixel.
                bounds["image bytes"] = meta["width"] * meta["height"] * 12 + 8
                bounds["write rate"] = disk_write_rate(case, bounds["image bytes"])
            report(title, megapixels, rows)
            targets(rows, bounds)
            print("after the runs: %s" % load_note())
            shutil.rmtree(case)
    finally:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
