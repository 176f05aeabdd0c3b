#!/usr/bin/python3
"""A tile-compressed stack against the same stack plain.

    bench/compressed_bench.py [--frames 8] [--size 4096] [--memory-limit 256MiB]
                              [--repeat 3] [--data DIR] [--variants plain rice ...]

Writes --frames seeded uint16 frames of --size squared (sky noise about
1000 with a few hundred stars, as astropy writes uint16: BITPIX 16, BZERO
32768) once into --data (default: a private temporary directory, removed at
the end), in each layout asked for:

* plain:      an uncompressed FITS file;
* rice:       RICE_1 in tiles of one row, astropy's default (the core
              decodes each band's tiles);
* rice-tall:  RICE_1 in tiles of 64 rows (the core decodes each frame once
              into the run's spill);
* gzip:       GZIP_1 (astropy decompresses each frame once into the spill).

Every file is read once to warm the page cache.  Then, for each layout, the
fastest of --repeat runs of ``stack.combine(files, hdu=..., memory_limit=...)``,
each in a fresh process so that its peak RSS is its own (os.wait4): its
first combine, as the command line meets it (astropy's compressed-HDU
machinery loads then), and a second one in the same process (warm); each
with its ratio to the plain stack, and os.getloadavg() taken just before
the runs printed beside the figures.  The peak RSS of an interpreter that
imports the same and reads nothing is printed as the floor.  The libraries are those
IMAGECUBE_LIBRARY_PATH names (or the package's default search).  A
benchmark, not a test: it asserts nothing.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 2 ** 20
LAYOUTS = {"plain": (None, None), "rice": ("RICE_1", None),
           "rice-tall": ("RICE_1", 64), "gzip": ("GZIP_1", None)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=8)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--memory-limit", default="256MiB")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--data", help="where the frames are written (kept)")
    parser.add_argument("--variants", nargs="+", default=["plain", "rice"],
                        choices=sorted(LAYOUTS))
    parser.add_argument("--one", nargs=2, metavar=("LAYOUT", "DIR"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        return run_one(args, *args.one)
    data = args.data or tempfile.mkdtemp(prefix="imagecube-bench-")
    os.makedirs(data, exist_ok=True)
    try:
        report(args, data)
    finally:
        if not args.data:
            shutil.rmtree(data, ignore_errors=True)


def report(args, data):
    names = ["plain"] + [v for v in args.variants if v != "plain"]
    for name in names:
        write_frames(data, name, args.frames, args.size)
    print("%d frames of %d^2 uint16, memory_limit=%s, fastest of %d, %d CPUs"
          % (args.frames, args.size, args.memory_limit, args.repeat, os.cpu_count()))
    print("interpreter with the imports alone: peak RSS %.0f MiB" % (baseline_rss() / MIB))
    print("| layout | first combine, s | vs plain | warm, s | vs plain | peak RSS MiB "
          "| load average before |")
    print("|---|---:|---:|---:|---:|---:|---|")
    results = {}
    for name in names:
        for path in frame_paths(data, name, args.frames):  # warm the page cache
            with open(path, "rb") as f:
                while f.read(16 * MIB):
                    pass
        load = os.getloadavg()
        runs = [run_child(args, name, data) for _ in range(args.repeat)]
        best = min(r["seconds"] for r in runs), min(r["warm"] for r in runs)
        rss = max(r["rss"] for r in runs)
        results[name] = best
        print("| %s | %.3f | %.2fx | %.3f | %.2fx | %.0f | %.2f %.2f %.2f |"
              % (name, best[0], best[0] / results["plain"][0], best[1],
                 best[1] / results["plain"][1], rss / MIB, *load), flush=True)


def baseline_rss():
    code = "import numpy, astropy.io.fits, dask.array; from imagecube import stack"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(ROOT, "python") + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.Popen([sys.executable, "-c", code], env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    return usage.ru_maxrss * 1024


def frame_paths(data, name, n):
    return [os.path.join(data, "%s-%d.fits" % (name, i)) for i in range(n)]


def write_frames(data, name, n, size):
    import numpy as np
    from astropy.io import fits

    compression, tile_rows = LAYOUTS[name]
    for i, path in enumerate(frame_paths(data, name, n)):
        if os.path.exists(path):
            continue
        rng = np.random.default_rng(1000 + i)  # the same pixels in every layout
        frame = rng.normal(1000.0, 30.0, (size, size))
        ys, xs = rng.integers(0, size, (2, 300))
        frame[ys, xs] += rng.uniform(1000, 30000, 300)
        frame = np.clip(frame, 0, 65535).astype(np.uint16)
        if compression is None:
            hdus = [fits.PrimaryHDU(frame)]
        else:
            tiles = {} if tile_rows is None else {"tile_size": (size, tile_rows)}
            hdus = [fits.PrimaryHDU(),
                    fits.CompImageHDU(frame, compression_type=compression, **tiles)]
        tmp = path + ".part"
        fits.HDUList(hdus).writeto(tmp, overwrite=True)
        os.replace(tmp, path)


def run_child(args, name, data):
    cmd = [sys.executable, os.path.abspath(__file__), "--frames", str(args.frames),
           "--memory-limit", args.memory_limit, "--one", name, data]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(ROOT, "python") + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        raise SystemExit("the %s run failed (status %d)" % (name, status))
    result = json.loads(out)
    result["rss"] = usage.ru_maxrss * 1024
    return result


def run_one(args, name, data):
    from imagecube import stack

    paths = frame_paths(data, name, args.frames)
    hdu = 0 if LAYOUTS[name][0] is None else 1
    times = []
    for _ in range(2):
        start = time.perf_counter()
        result = stack.combine(paths, hdu=hdu, memory_limit=args.memory_limit, progress=False)
        result.data.sum()
        times.append(time.perf_counter() - start)
        del result
    print(json.dumps({"seconds": times[0], "warm": times[1]}))


if __name__ == "__main__":
    main()
