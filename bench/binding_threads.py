"""The binding's calls at their defaults (every core) against cv2 at its
defaults (its own threads), on one 16 x 2048 x 2048 float32 cube.

usage: /usr/bin/python3 bench/binding_threads.py [REPS]

Each figure is the fastest of REPS calls (default 5) after a warm-up call,
into a preallocated output; the calls of one export (ours on one thread,
ours at the default, cv2) are taken in turn.  cv2 is a 2-D library, so it takes one frame
per call, with the geometry of our call (bench/peers.py's matrices).
Robust_mean has no cv2 counterpart: it is timed at threads=1 and at the
default, with the tool's core library (row ranges) and, as a plain install
of the three libraries has it, without (band copies).  The load average is printed beside the figures: the machine is
shared, and a busy one slows the threaded calls most.

Run from a checkout (PYTHONPATH=python) with IMAGECUBE_LIBRARY_PATH naming
the build to time, or with the package installed.
"""

import contextlib
import math
import os
import sys
import tempfile
import time

import numpy as np

import cv2
import imagecube

NFRAMES, NROWS, NCOLS = 16, 2048, 2048
SHIFT = (0.37, -1.61)
CENTER = ((NROWS - 1) / 2, (NCOLS - 1) / 2)
ANGLE = 17.0
FACTOR = 1.3
BLANK = -32768
KAPPA, NITER = 3.0, 3


def fastest(fns, reps):
    """The fastest of `reps` calls of each of `fns`, taken in turn, so that
    a change in the machine's load falls on all of them alike."""
    for fn in fns:
        fn()  # warm-up; also touches the output pages
    best = [math.inf] * len(fns)
    for _ in range(reps):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def warp(cube, out, a, b):
    """cv2.warpAffine of every frame with source = a @ (r, c) + b; cv2's
    inverse map works in (x, y) = (col, row) order."""
    m = np.array([[a[1, 1], a[1, 0], b[1]], [a[0, 1], a[0, 0], b[0]]])

    def call():
        for f in range(cube.shape[0]):
            cv2.warpAffine(cube[f], m, (cube.shape[2], cube.shape[1]), dst=out[f],
                           flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                           borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    return call


def about_center(a):
    c = np.array(CENTER)
    return a, c - a @ c


def area(cube, out):
    def call():
        for f in range(cube.shape[0]):
            cv2.resize(cube[f], (out.shape[2], out.shape[1]), dst=out[f],
                       interpolation=cv2.INTER_AREA)
    return call


@contextlib.contextmanager
def three_libraries_only():
    """The three libraries loaded from a directory that holds them alone."""
    with tempfile.TemporaryDirectory() as d:
        for name in ("bilinear", "robustmean", "binning"):
            path = imagecube._loader.load(name)._name
            os.symlink(os.path.abspath(path), os.path.join(d, os.path.basename(path)))
        imagecube.set_library_path(d)
        try:
            yield
        finally:
            imagecube.set_library_path(None)


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rng = np.random.default_rng(1)
    cube = rng.normal(1000, 30, (NFRAMES, NROWS, NCOLS)).astype(np.float32)
    out = np.empty_like(cube)
    half = np.empty((NFRAMES, NROWS // 2, NCOLS // 2), np.float32)
    mean = np.empty((NROWS, NCOLS), np.float32)
    t = np.float32(ANGLE * math.pi / 180)
    rot = np.array([[math.cos(t), math.sin(t)], [-math.sin(t), math.cos(t)]])

    rows = [
        ("Translate",
         lambda th: lambda: imagecube.translate(cube, SHIFT, out=out, threads=th),
         warp(cube, out, np.eye(2), -np.array(SHIFT))),
        ("Rotate",
         lambda th: lambda: imagecube.rotate(cube, CENTER, ANGLE, out=out, threads=th),
         warp(cube, out, *about_center(rot))),
        ("Scale",
         lambda th: lambda: imagecube.scale(cube, CENTER, FACTOR, out=out, threads=th),
         warp(cube, out, *about_center(np.eye(2) / FACTOR))),
        ("Binning2x2",
         lambda th: lambda: imagecube.binning2x2(cube, BLANK, out=half, threads=th),
         area(cube, half)),
        ("Robust_mean",
         lambda th: lambda: imagecube.robust_mean(cube, KAPPA, NITER, out=mean, threads=th),
         None),
        ("Robust_mean, three libraries",
         lambda th: lambda: imagecube.robust_mean(cube, KAPPA, NITER, out=mean, threads=th),
         None),
    ]
    print("%d x %d x %d float32, fastest of %d; cv2 %s on %d threads; %d cores"
          % (NFRAMES, NROWS, NCOLS, reps, cv2.__version__, cv2.getNumThreads(),
             imagecube._split.thread_count(None)))
    core = imagecube._split._core_has("ic_core_robust_mean_rows")
    print("the tool's core library %s" % ("loaded" if core else "absent"))
    print("%-28s %10s %10s %10s %12s %14s  %s" % ("export", "threads=1", "default", "cv2",
                                                 "default/cv2", "1/default", "load average"))
    for name, ours, peer in rows:
        alone = name.endswith("three libraries")
        if alone and not core:
            continue
        with three_libraries_only() if alone else contextlib.nullcontext():
            one, default, theirs = fastest([ours(1), ours(None), peer or (lambda: None)], reps)
        if peer is None:
            theirs = math.nan
        print("%-28s %8.1f ms %7.1f ms %7.1f ms %12.2f %13.1fx  %.2f %.2f %.2f"
              % (name, 1e3 * one, 1e3 * default, 1e3 * theirs, default / theirs,
                 one / default, *os.getloadavg()))


if __name__ == "__main__":
    main()
