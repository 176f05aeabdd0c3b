"""Times the peers on the driver's cubes, one thread, same data.

usage: /usr/bin/python3 bench/peers.py DATADIR [SAVEDIR|- [KERNEL/DIMS]]
       /usr/bin/python3 bench/peers.py DATADIR --sweep CASES [--ours LIBRARY]

The second form times cv2.warpAffine, and with --ours that build of our
resampling library (label "native"), on every case of the parameter sweep,
read from CASES (the output of `driver sweep-cases`), in the driver's
format with "case@cube" as dims: every case once a round, ours beside
cv2, for BENCH_SWEEP_REPS rounds (default 21) after one warm-up round,
median.  The machine here runs in phases up to twice apart; timed case by
case, a phase could make one case or one cube look slow.

Prints one tab-separated line per measurement, in the driver's format
(label, kernel, data, median ms, min ms, max ms, reps, agreement).  The last
field is, where SAVEDIR holds our native output of the same kernel and cube,
the RMS of (peer - ours) over the RMS of ours: it shows that the peer was
given the same geometry (a wrong matrix gives a figure near 1, the right one
a figure at the level of the peer's own interpolation arithmetic).

Each peer is called the way its documentation recommends for the task; the
resampling peers take one frame per call (they are 2-D functions), writing
into a preallocated output.  Timing: one warm-up call, then BENCH_REPS calls
(BENCH_REPS_LARGE for the 64x1024x1024 stack, BENCH_REPS_SLOW for astropy on
it), time.perf_counter around each, median.
"""

import ctypes
import math
import os
import sys
import time

import numpy as np

import cv2
import scipy.ndimage as ndi
from astropy.stats import sigma_clip

cv2.setNumThreads(1)

# The parameters of bench/driver.c.
SHIFT = (0.37, -1.61)
CENTER = (511.5, 511.5)
ROT_ANGLE = 17.0
SCALE_FACTOR = 1.3
TILT_ANGLE = 3.0
TILT_PIVOT = 511.5
BLANK = -32768
KAPPA = 3.0
NITER = 3

REPS = int(os.environ.get("BENCH_REPS", "11"))
REPS_LARGE = int(os.environ.get("BENCH_REPS_LARGE", "5"))
REPS_SLOW = int(os.environ.get("BENCH_REPS_SLOW", "3"))


def read_cube(datadir, name):
    path = os.path.join(datadir, name + ".cube")
    dims = np.fromfile(path, dtype="<i4", count=3)
    data = np.fromfile(path, dtype="<f4", offset=12)
    return data.reshape(tuple(int(d) for d in dims))


def geometry(kernel, param=None):
    """The affine map output (row, col) -> source (row, col) of each export,
    as (A, b) with source = A @ (r, c) + b, in float64 (ours rounds the
    angle and the tangent to single first; the difference is far below a
    pixel).  param: the shift (a pair) or the factor or angle, by default
    the headline one."""
    c0, c1 = CENTER
    if kernel == "Translate":
        shift = SHIFT if param is None else param
        return np.eye(2), np.array([-shift[0], -shift[1]])
    if kernel == "Rotate":
        angle = ROT_ANGLE if param is None else param
        t = np.float32(angle * 0.017453292519943295)
        ct, st = math.cos(t), math.sin(t)
        a = np.array([[ct, st], [-st, ct]])
        return a, np.array([c0, c1]) - a @ np.array([c0, c1])
    if kernel == "Scale":
        a = np.eye(2) / (SCALE_FACTOR if param is None else param)
        return a, np.array([c0, c1]) - a @ np.array([c0, c1])
    if kernel == "Tilt_spectrum":
        angle = TILT_ANGLE if param is None else param
        t = float(np.float32(math.tan(angle * 0.017453292519943295)))
        return np.array([[1.0, t], [0.0, 1.0]]), np.array([-TILT_PIVOT * t, 0.0])
    raise ValueError(kernel)


def warp_matrix(a, b):
    """cv2's inverse map works in (x, y) = (col, row) order."""
    return np.array([[a[1, 1], a[1, 0], b[1]], [a[0, 1], a[0, 0], b[0]]])


def timed(fn, reps):
    fn()  # warm-up; also touches the output pages
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times


def agreement(savedir, kernel, data, result, mask=None):
    if not savedir:
        return "-"
    path = os.path.join(savedir, "%s-%s.f32" % (kernel, data))
    if not os.path.exists(path):
        return "-"
    ours = np.fromfile(path, dtype="<f4").astype(np.float64)
    theirs = np.asarray(result, dtype=np.float64).ravel()
    if ours.shape != theirs.shape:
        return "shape"
    keep = np.isfinite(ours) & np.isfinite(theirs)
    if mask is not None:
        keep &= mask.ravel()
    ours, theirs = ours[keep], theirs[keep]
    scale = math.sqrt(np.mean(ours * ours))
    return "%.3g" % (math.sqrt(np.mean((theirs - ours) ** 2)) / scale if scale else 0.0)


def report(label, kernel, data, times, agree="-"):
    n = len(times)
    median = times[n // 2] if n % 2 else 0.5 * (times[n // 2 - 1] + times[n // 2])
    print("%s\t%s\t%s\t%.6f\t%.6f\t%.6f\t%d\t%s" % (label, kernel, data, 1e3 * median,
                                                  1e3 * times[0], 1e3 * times[-1], n, agree))
    sys.stdout.flush()


def warp_affine(images, out, kernel, param=None):
    """cv2.warpAffine of every frame with the geometry of the export."""
    nframes, nrows, ncols = images.shape
    m = warp_matrix(*geometry(kernel, param))

    def warp():
        for f in range(nframes):
            cv2.warpAffine(images[f], m, (ncols, nrows), dst=out[f],
                           flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                           borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    return warp


def ours_call(path, kernel, param, cube, out):
    """A call of one of our resampling exports, from a library file, on `cube` into `out`.

    Parameters
    ----------
    path : str
        The library file.
    kernel : str
        The export.
    param : float or tuple of float
        The shift (a pair), or the angle or factor, as `geometry` takes it.
    cube, out : numpy.ndarray
        Input and output, C-contiguous float32 of the same shape.

    Returns
    -------
    callable
        No arguments, no result.
    """
    fn = getattr(ctypes.CDLL(os.path.abspath(path)), kernel)
    nframes, nrows, ncols = cube.shape
    src, dst = cube.ctypes.data, out.ctypes.data
    dims = [ctypes.c_int] * 3 + [ctypes.c_void_p]
    if kernel == "Translate":
        fn.argtypes = dims + [ctypes.c_void_p, ctypes.c_void_p]
        shift = (ctypes.c_float * 2)(*param)
        return lambda: fn(nframes, nrows, ncols, src, shift, dst)
    if kernel == "Tilt_spectrum":
        fn.argtypes = dims + [ctypes.c_float, ctypes.c_float, ctypes.c_void_p]
        return lambda: fn(nframes, nrows, ncols, src, float(param), TILT_PIVOT, dst)
    fn.argtypes = dims + [ctypes.c_void_p, ctypes.c_float, ctypes.c_void_p]
    center = (ctypes.c_float * 2)(*CENTER)
    return lambda: fn(nframes, nrows, ncols, src, center, float(param), dst)


def resampling(images, kernel, savedir):
    data = "8x1024x1024"
    out = np.empty_like(images)
    a, b = geometry(kernel)
    nframes = images.shape[0]

    report("cv2.warpAffine", kernel, data, timed(warp_affine(images, out, kernel), REPS),
           agreement(savedir, kernel, data, out))

    if kernel == "Translate":
        def scipy_call():
            for f in range(nframes):
                ndi.shift(images[f], SHIFT, output=out[f], order=1,
                          mode="grid-constant", cval=0.0, prefilter=False)
    else:
        def scipy_call():
            for f in range(nframes):
                ndi.affine_transform(images[f], a, offset=b, output=out[f], order=1,
                                     mode="grid-constant", cval=0.0, prefilter=False)

    report("scipy.ndimage", kernel, data, timed(scipy_call, REPS),
           agreement(savedir, kernel, data, out))


def binning(cube, data, reps, savedir):
    nframes, nrows, ncols = cube.shape
    h, w = nrows // 2, ncols // 2
    out = np.empty((nframes, h, w), dtype=np.float32)
    # Our blank blocks hold the blank value, which neither peer knows of:
    # the agreement leaves those blocks out.
    blocks = cube[:, :2 * h, :2 * w].reshape(nframes, h, 2, w, 2)
    mask = ~(np.trunc(blocks) == BLANK).any(axis=(2, 4))

    def area():
        for f in range(nframes):
            cv2.resize(cube[f], (w, h), dst=out[f], interpolation=cv2.INTER_AREA)

    report("cv2.resize AREA", "Binning2x2", data, timed(area, reps),
           agreement(savedir, "Binning2x2", data, out, mask))

    def reshape_mean():
        np.mean(cube[:, :2 * h, :2 * w].reshape(nframes, h, 2, w, 2), axis=(2, 4), out=out)

    report("numpy reshape-mean", "Binning2x2", data, timed(reshape_mean, reps),
           agreement(savedir, "Binning2x2", data, out, mask))


def clipped_mean(stack, data, reps, savedir):
    result = [None]

    def clip():
        clipped = sigma_clip(stack, sigma=KAPPA, maxiters=NITER, cenfunc="mean",
                             stdfunc="std", axis=0)
        result[0] = clipped.mean(axis=0)

    report("astropy sigma_clip", "Robust_mean", data, timed(clip, reps),
           agreement(savedir, "Robust_mean", data, np.ma.filled(result[0], np.nan)))


def copy(cube, data, reps):
    out = np.empty_like(cube)
    report("np.copyto", "copy", data, timed(lambda: np.copyto(out, cube), reps))


# Every measurement, by the driver's names (driver list): the cube it reads
# and what it runs.
MEASUREMENTS = [
    ("copy/8x1024x1024", "images-8x1024x1024", lambda c, s: copy(c, "8x1024x1024", REPS)),
    ("Translate/8x1024x1024", "images-8x1024x1024", lambda c, s: resampling(c, "Translate", s)),
    ("Rotate/8x1024x1024", "images-8x1024x1024", lambda c, s: resampling(c, "Rotate", s)),
    ("Scale/8x1024x1024", "images-8x1024x1024", lambda c, s: resampling(c, "Scale", s)),
    ("Tilt_spectrum/8x1024x1024", "images-8x1024x1024",
     lambda c, s: resampling(c, "Tilt_spectrum", s)),
    ("Binning2x2/8x1024x1024", "images-8x1024x1024",
     lambda c, s: binning(c, "8x1024x1024", REPS, s)),
    ("Robust_mean/32x512x512", "stack-32x512x512",
     lambda c, s: clipped_mean(c, "32x512x512", REPS, s)),
    ("copy/64x1024x1024", "stack-64x1024x1024", lambda c, s: copy(c, "64x1024x1024", REPS_LARGE)),
    ("Binning2x2/64x1024x1024", "stack-64x1024x1024",
     lambda c, s: binning(c, "64x1024x1024", REPS_LARGE, s)),
    ("Robust_mean/64x1024x1024", "stack-64x1024x1024",
     lambda c, s: clipped_mean(c, "64x1024x1024", REPS_SLOW, s)),
]


def sweep(datadir, cases_path, ours=None):
    """cv2.warpAffine, and ours where given, on every case of the driver's sweep, interleaved."""
    rounds = int(os.environ.get("BENCH_SWEEP_REPS", "21"))
    cases = [line.rstrip("\n").split("\t") for line in open(cases_path) if line.strip()]
    cubes = {}  # name -> (input, cv2's output, ours)
    calls = []  # (label, kernel, dims, call), cube by cube so that a round reads each once
    for kernel, name, a, b, cube in cases:
        if cube not in cubes:
            images = read_cube(datadir, cube)
            cubes[cube] = (images, np.empty_like(images), np.empty_like(images))
        images, theirs, mine = cubes[cube]
        param = (float(a), float(b)) if kernel == "Translate" else float(a)
        dims = "%s@%s" % (name, cube)
        if ours:
            calls.append(("native", kernel, dims, ours_call(ours, kernel, param, images, mine)))
        calls.append(("cv2.warpAffine", kernel, dims, warp_affine(images, theirs, kernel, param)))
    times = [[] for _ in calls]
    for _, _, _, call in calls:
        call()  # warm-up; also touches the output pages
    for _ in range(rounds):
        for spent, (_, _, _, call) in zip(times, calls):
            t0 = time.perf_counter()
            call()
            spent.append(time.perf_counter() - t0)
    for (label, kernel, dims, _), spent in zip(calls, times):
        report(label, kernel, dims, sorted(spent))


def main():
    datadir = sys.argv[1]
    if len(sys.argv) > 3 and sys.argv[2] == "--sweep":
        ours = sys.argv[5] if len(sys.argv) > 5 and sys.argv[4] == "--ours" else None
        sweep(datadir, sys.argv[3], ours)
        return
    savedir = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] != "-" else None
    only = sys.argv[3] if len(sys.argv) > 3 else None
    chosen = [m for m in MEASUREMENTS if only is None or m[0] == only]
    if not chosen:
        sys.exit("peers: no such measurement: %s" % only)
    for _, cube, run in chosen:
        run(read_cube(datadir, cube), savedir)


if __name__ == "__main__":
    main()
