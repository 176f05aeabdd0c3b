"""One call of an export as several calls on parts of the cube, on threads.

Every element an export writes depends on its own frame only (the
resampling exports, Binning2x2) or on its own pixel of every frame
(Robust_mean).  So the export called on a run of whole frames writes the
bits the whole call writes there, and so does Binning2x2 called on a run
of rows of a frame that starts on an even row, a frame of its own to it.
These parts are contiguous ranges of the same input and output arrays,
found by pointer offsets: nothing is copied.  What the exports cannot
address, a band of rows of every frame for Robust_mean, and a run of rows
of one frame for the resampling exports (whose positions depend on the
absolute row), the tool's own core library takes by row ranges with the
same bits (`_core`); without it (the three libraries alone, as a plain
install has them) Robust_mean's bands go through copies and a resampled
frame stays whole on one thread.

The parts run on `_workers`' threads.  Handing a part to a thread costs
0.06 ms on a quiet machine and several times that on a busy one, so a
small cube keeps to fewer threads (`MIN_BYTES_PER_THREAD`).
"""

import functools
import numbers
import os

import numpy as np

from . import _core, _loader
from ._workers import run

# Below this much memory touched (input plus output) per thread, about
# 0.1 ms of a resampling export's work on one core, another thread costs
# more than it saves.  Robust_mean goes through memory 3 times as fast and
# Binning2x2 7 times (16 x 2048 x 2048 on one core: Translate 2.3 GB/s,
# Robust_mean 7, Binning2x2 17), so their parts are that much larger.
MIN_BYTES_PER_THREAD = 256 * 1024
_ROBUST_MEAN_SPEED = 3
_BINNING_SPEED = 7


def thread_count(threads):
    """The number of threads a call may use.

    Parameters
    ----------
    threads : int or None
        None for every core this process may run on, else an integer >= 1.

    Returns
    -------
    int

    Raises
    ------
    TypeError
        `threads` is not None or an integer (bool included).
    ValueError
        `threads` is below 1.
    """
    if threads is None:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except AttributeError:  # not Linux
            return os.cpu_count() or 1
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, numbers.Integral):
        raise TypeError("threads must be None (every core) or an integer >= 1, not %r"
                        % (threads,))
    if threads < 1:
        raise ValueError("threads = %d: it must be at least 1 (or None for every core)"
                         % threads)
    return int(threads)


def worker_count(threads, nbytes, units, speed=1):
    """How many of `threads` to use on `nbytes` of memory touched, split in
    at most `units` parts: at least `speed` times `MIN_BYTES_PER_THREAD`
    each."""
    return max(1, min(threads, units, nbytes // (speed * MIN_BYTES_PER_THREAD)))


def spans(n, parts):
    """`parts` contiguous ranges (start, stop) covering range(n), their
    lengths differing by at most one."""
    q, r = divmod(n, parts)
    out = []
    start = 0
    for i in range(parts):
        stop = start + q + (i < r)
        out.append((start, stop))
        start = stop
    return out


def pieces(start, stop, per_frame):
    """The units [start, stop) of a cube of frames of `per_frame` units
    each (rows, say), counted through the frames, as calls can take them:
    a list of (f0, f1, u0, u1), either the whole frames f0 .. f1 - 1
    (u0 == 0, u1 == per_frame) or units u0 .. u1 - 1 of frame f0
    (f1 == f0 + 1)."""
    out = []
    f, u = divmod(start, per_frame)
    if u and start < stop:  # the tail of a frame begun by another part
        end = min(stop, (f + 1) * per_frame)
        out.append((f, f + 1, u, end - f * per_frame))
        f, start = f + 1, end
    whole = (stop - start) // per_frame if start < stop else 0
    if whole:
        out.append((f, f + whole, 0, per_frame))
        f += whole
        start += whole * per_frame
    if start < stop:  # the head of a frame another part ends
        out.append((f, f + 1, 0, stop - start))
    return out


# The calls of each export, split.  `fn` is the ctypes export; `dims` the
# cube's (nframes, nrows, ncols); the arrays are checked already.  Each part
# is a functools.partial holding the arrays, so they outlive its thread.

_F32 = 4  # bytes per element

# Parts per thread: threads that start late or are slowed by the machine's
# other work take fewer of them.  More parts cost more hand-overs (16 x 2048
# x 2048 on 15 threads, under load: Robust_mean 5.8 ms as 15 parts, 5.1 as
# 30, 5.3 as 60; Binning2x2 4.1, 4.2, 4.0).
PARTS_PER_THREAD = 2


def resample(fn, dims, cube, out, params, threads, step=None):
    """fn(nframes, nrows, ncols, in, *params, out), a resampling export,
    over runs of whole frames; with fewer frames than parts, and the core's
    row ranges at hand (`step`, the export's (kind, parameters) as
    `_core.export_rows` takes them), over runs of rows too."""
    nframes, nrows, ncols = dims
    n = worker_count(threads, 2 * cube.nbytes, nframes * nrows)
    if n == 1:
        fn(nframes, nrows, ncols, cube.ctypes.data, *params, out.ctypes.data)
        return
    parts = PARTS_PER_THREAD * n
    if nframes < parts and step is not None and _core_has("ic_core_export_rows"):
        units = nframes * nrows
        frames, outs = cube.reshape(dims), out.reshape(dims)
        run([functools.partial(_resample_rows, fn, frames, outs, pieces(start, stop, nrows),
                               params, step)
             for start, stop in spans(units, min(units, parts))], n)
        return
    if nframes == 1:
        fn(nframes, nrows, ncols, cube.ctypes.data, *params, out.ctypes.data)
        return
    frame = nrows * ncols * _F32
    run([functools.partial(_resample_frames, fn, cube, out, f0 * frame, f1 - f0, nrows, ncols,
                           params)
         for f0, f1 in spans(nframes, min(nframes, parts))], min(n, nframes))


def _resample_rows(fn, frames, outs, runs, params, step):
    """Whole frames through the export, rows of a frame through the core,
    each row range from the source rows it reads."""
    nframes, nrows, ncols = frames.shape
    kind, kwargs = step
    frame = nrows * ncols * _F32
    for f0, f1, u0, u1 in runs:
        if u0 == 0 and u1 == nrows:
            fn(f1 - f0, nrows, ncols, frames.ctypes.data + f0 * frame, *params,
               outs.ctypes.data + f0 * frame)
            continue
        s0, s1 = _core.source_rows(kind, nrows, ncols, u0, u1, **kwargs)
        if s1 <= s0:  # no source row reaches: the export's zeros
            outs[f0, u0:u1] = 0.0
            continue
        _core.export_rows(kind, frames[f0, s0:s1], s0, nrows, u0, u1, outs[f0, u0:u1],
                          **kwargs)


def _resample_frames(fn, cube, out, offset, nframes, nrows, ncols, params):
    fn(nframes, nrows, ncols, cube.ctypes.data + offset, *params, out.ctypes.data + offset)


def binning(fn, dims, cube, out, blank, threads):
    """Binning2x2(nframes, nrows, ncols, in, out, blank) over runs of output
    rows: an output row is the mean of two input rows, so rows 2i .. 2j - 1
    of a frame are a frame of their own for the export."""
    nframes, nrows, ncols = dims
    half = nrows // 2
    n = worker_count(threads, cube.nbytes + out.nbytes, nframes * half, _BINNING_SPEED)
    if n == 1:
        fn(nframes, nrows, ncols, cube.ctypes.data, out.ctypes.data, blank)
        return
    units = nframes * half
    run([functools.partial(_binning_rows, fn, cube, out, pieces(start, stop, half), nrows, ncols,
                           blank)
         for start, stop in spans(units, min(units, PARTS_PER_THREAD * n))], n)


def _binning_rows(fn, cube, out, runs, nrows, ncols, blank):
    in_row = ncols * _F32
    out_row = (ncols // 2) * _F32
    half = nrows // 2
    for f0, f1, u0, u1 in runs:
        src = cube.ctypes.data + (f0 * nrows + 2 * u0) * in_row
        dst = out.ctypes.data + (f0 * half + u0) * out_row
        if u0 == 0 and u1 == half:
            fn(f1 - f0, nrows, ncols, src, dst, blank)
        else:
            fn(1, 2 * (u1 - u0), ncols, src, dst, blank)


# A band of Robust_mean is copied in tiles of about this many bytes (every
# frame's rows of the tile), which stay in a core's cache for the call.
ROBUST_MEAN_TILE_BYTES = 8 * 1024 * 1024


def robust_mean(fn, dims, cube, out, kappa, niter, threads):
    """Robust_mean(nframes, nrows, ncols, in, kappa, niter, out) over bands
    of rows: the core's row ranges, or, without the core, the export on a
    contiguous copy of each band's rows of every frame, a tile at a time."""
    nframes, nrows, ncols = dims
    # With no frames there is nothing to read, however large the frame.
    n = worker_count(threads, cube.nbytes + out.nbytes, nrows if nframes else 1,
                     _ROBUST_MEAN_SPEED)
    if n == 1:
        fn(nframes, nrows, ncols, cube.ctypes.data, kappa, niter, out.ctypes.data)
        return
    frames = cube.reshape(dims)
    if _core_has("ic_core_robust_mean_rows"):
        run([functools.partial(_core.robust_mean_rows, frames, kappa, niter, r0, r1, out)
             for r0, r1 in spans(nrows, min(nrows, PARTS_PER_THREAD * n))], n)
        return
    # One band a thread: each allocates its tile buffer once.
    tile = max(1, ROBUST_MEAN_TILE_BYTES // (nframes * ncols * _F32))
    run([functools.partial(_robust_mean_band, fn, frames, out, r0, r1, tile, kappa, niter)
         for r0, r1 in spans(nrows, n)], n)


def _robust_mean_band(fn, frames, out, r0, r1, tile, kappa, niter):
    nframes, _, ncols = frames.shape
    buf = np.empty(nframes * min(tile, r1 - r0) * ncols, np.float32)
    for a in range(r0, r1, tile):
        b = min(a + tile, r1)
        band = buf[:nframes * (b - a) * ncols].reshape(nframes, b - a, ncols)
        np.copyto(band, frames[:, a:b])
        fn(nframes, b - a, ncols, band.ctypes.data, kappa, niter,
           out.ctypes.data + a * ncols * _F32)


def _core_has(name):
    """Whether the tool's core library loads and exports `name`."""
    try:
        return hasattr(_loader.load(_loader.CORE), name)
    except _loader.LibraryNotFoundError:
        return False
