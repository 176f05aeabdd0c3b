"""Time stack.combine's methods against the default clipped mean: the
median, the min/max mean, the median-centred clip, and the clipped mean
with its uncertainty plane and with its rejection flags.

40 float32 FITS frames of 2048^2 (the defaults), written once to a private
temporary directory that is removed at the end; each method is timed on
every core (dask's threaded scheduler), the fastest of --repeat rounds
(each round times every case once) and the median round, in this one
process, the files in the
page cache after the first read.  Each time is given over the default's
and over the same clip with its counts, which the uncertainty needs.  The
load average is printed before and after, since the machine is shared.

    /usr/bin/python3 bench/methods_bench.py [--frames 40] [--size 2048] [--repeat 3]

Run from a checkout with PYTHONPATH=python and IMAGECUBE_LIBRARY_PATH naming
the build's library directories (core/ included).
"""

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np


CASES = [  # (label, combine keyword arguments)
    ("mean-clip (default)", {}),
    ("median", {"method": "median"}),
    ("minmax", {"method": "minmax"}),
    ("median-clip", {"method": "median-clip"}),
    ("mean-clip + uncertainty", {"uncertainty": True}),
    ("mean-clip + counts", {"counts": True}),
    ("median + uncertainty", {"method": "median", "uncertainty": True}),
    ("mean-clip + rejected", {"rejected": True}),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=40)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--memory-limit", default="1GiB")
    args = parser.parse_args()

    from astropy.io import fits
    from imagecube import stack

    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    work = tempfile.mkdtemp(prefix="methods_bench.")
    try:
        rng = np.random.default_rng(1)
        paths = []
        for f in range(args.frames):
            frame = rng.normal(1000, 10, (args.size, args.size)).astype(np.float32)
            frame[rng.random(frame.shape) < 1e-3] = 30000.0       # cosmic rays
            paths.append(os.path.join(work, "f%03d.fits" % f))
            fits.PrimaryHDU(frame).writeto(paths[-1])
        stack.combine(paths, progress=False, memory_limit=args.memory_limit)   # warm the cache
        # Round after round, every case once per round, so that a drift in
        # the machine's load shifts every case alike and none is timed cold.
        runs = {label: [] for label, _ in CASES}
        for _ in range(args.repeat):
            for label, kwargs in CASES:
                t0 = time.perf_counter()
                stack.combine(paths, progress=False, memory_limit=args.memory_limit, **kwargs)
                runs[label].append(time.perf_counter() - t0)
        for stat in (min, statistics.median):
            times = {label: stat(runs[label]) for label in runs}
            default, counted = times[CASES[0][0]], times["mean-clip + counts"]
            print("%s of %d rounds:" % ("fastest" if stat is min else "median", args.repeat))
            for label, _ in CASES:
                print("  %-26s %7.3f s  %5.2fx the default  %5.2fx with counts"
                      % (label, times[label], times[label] / default, times[label] / counted))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d frames of %d^2, %d cores, memory_limit %s"
          % (args.frames, args.size, os.cpu_count(), args.memory_limit))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
