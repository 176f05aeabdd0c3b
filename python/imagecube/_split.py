"""One call of an export as several calls on parts of the cube, on threads.

Every element an export writes depends on its own frame only (the
resampling exports, Binning2x2) or on its own pixel of every frame
(Robust_mean), so the same export called on a run of whole frames, on a
band of rows, or on a pair-aligned run of rows (Binning2x2) writes the
bits the whole call writes there.  The parts are contiguous ranges of the
same input and output arrays, found by pointer offsets, so nothing is
copied.  What the exports cannot address, a band of rows of every frame,
the tool's own core library takes by row ranges with the same bits
(`_core`); without it (the three libraries alone, as a plain install
has them) Robust_mean's bands go through copies.

Each call waits for all its parts before it returns, so no data is kept
between calls; the threads themselves are (`_shared_pool`).  Handing a
part to a thread costs about 0.06 ms, so a small cube keeps to one thread
(`MIN_BYTES_PER_THREAD`).
"""

import concurrent.futures
import functools
import numbers
import os
import threading

import numpy as np

from . import _core, _loader

# Below this much memory touched (input plus output) per thread, starting
# a thread costs more than it saves.
MIN_BYTES_PER_THREAD = 256 * 1024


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


def worker_count(threads, nbytes, units):
    """How many of `threads` to use on `nbytes` of memory touched, split in
    at most `units` parts: at least `MIN_BYTES_PER_THREAD` each."""
    return max(1, min(threads, units, nbytes // MIN_BYTES_PER_THREAD))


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


def run(calls):
    """Call each of `calls` (callables of no argument) on its own thread,
    the first on this one, and return once all have returned.

    The first exception a call raises is raised again once the calls still
    running have returned; calls not yet started are dropped.  So is a
    KeyboardInterrupt, and one during that wait is held back until it is
    over, so the wait is bounded by one call and no thread is left writing
    into an array after this returns.  (The calls hold references to the
    arrays they use, so even a thread abandoned by an interruption at the
    wrong moment writes into live memory.)  An interrupted call leaves its
    output partly written: its contents are undefined.
    """
    if len(calls) == 1:
        calls[0]()
        return
    pool = _shared_pool(len(calls) - 1)
    futures = []
    try:
        for call in calls[1:]:
            futures.append(pool.submit(call))
        calls[0]()
        for future in futures:
            future.result()
    finally:
        _wind_down(futures)


def _wind_down(futures):
    """Drop the calls not started and wait for the others, through
    interruptions; then raise the last interruption, if any."""
    interrupted = None
    while True:
        try:
            for future in futures:
                future.cancel()
            concurrent.futures.wait(futures)
            break
        except KeyboardInterrupt as e:
            interrupted = e
    if interrupted is not None:
        raise interrupted


# The worker threads, shared by the calls: the one piece of module state,
# a cache of threads and nothing else.  A pool made per call starts its
# threads one after another, each start waiting for the new thread to take
# the interpreter lock: on this 15-core machine the last of 14 parts began
# 3 ms into the call, against 0.9 ms with threads already waiting, and 3 ms
# is the whole of a 16 x 2048 x 2048 binning2x2 on 15 cores.  The pool is
# made on first use and holds no data: each call submits its own parts and
# waits for them, so calls on different threads only queue behind each
# other's parts, and a part never waits for anything, so none can deadlock.
# It is replaced by a larger one when a call asks for more threads (the old
# one's threads leave once the calls holding it are done), and forgotten in
# the child of a fork, where its threads do not exist; the child makes its
# own on first use.
_pool = None  # (ThreadPoolExecutor, its number of threads)
_pool_lock = threading.Lock()


def _shared_pool(workers):
    """The shared ThreadPoolExecutor, with at least `workers` threads
    (made as the parts need them)."""
    global _pool
    with _pool_lock:
        if _pool is None or _pool[1] < workers:
            size = max(workers, thread_count(None) - 1)
            _pool = (concurrent.futures.ThreadPoolExecutor(size, thread_name_prefix="imagecube"),
                     size)
        return _pool[0]


def _forget_pool():
    global _pool, _pool_lock
    _pool = None
    _pool_lock = threading.Lock()  # a thread of the parent may have held it


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pool)


# The calls of each export, split.  `fn` is the ctypes export; `dims` the
# cube's (nframes, nrows, ncols); the arrays are checked already.  Each part
# is a functools.partial holding the arrays, so they outlive its thread.

_F32 = 4  # bytes per element


def resample(fn, dims, cube, out, params, threads):
    """fn(nframes, nrows, ncols, in, *params, out), a resampling export,
    over runs of whole frames."""
    nframes, nrows, ncols = dims
    n = worker_count(threads, 2 * cube.nbytes, nframes)
    if n == 1:
        fn(nframes, nrows, ncols, cube.ctypes.data, *params, out.ctypes.data)
        return
    frame = nrows * ncols * _F32
    run([functools.partial(_resample_frames, fn, cube, out, f0 * frame, f1 - f0, nrows, ncols,
                           params)
         for f0, f1 in spans(nframes, n)])


def _resample_frames(fn, cube, out, offset, nframes, nrows, ncols, params):
    fn(nframes, nrows, ncols, cube.ctypes.data + offset, *params, out.ctypes.data + offset)


def binning(fn, dims, cube, out, blank, threads):
    """Binning2x2(nframes, nrows, ncols, in, out, blank) over runs of output
    rows: an output row is the mean of two input rows, so rows 2i .. 2j - 1
    of a frame are a frame of their own for the export."""
    nframes, nrows, ncols = dims
    half = nrows // 2
    n = worker_count(threads, cube.nbytes + out.nbytes, nframes * half)
    if n == 1:
        fn(nframes, nrows, ncols, cube.ctypes.data, out.ctypes.data, blank)
        return
    run([functools.partial(_binning_rows, fn, cube, out, pieces(start, stop, half), nrows, ncols,
                           blank)
         for start, stop in spans(nframes * half, n)])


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
    n = worker_count(threads, cube.nbytes + out.nbytes, nrows if nframes else 1)
    if n == 1:
        fn(nframes, nrows, ncols, cube.ctypes.data, kappa, niter, out.ctypes.data)
        return
    frames = cube.reshape(dims)
    if _core_has("ic_core_robust_mean_rows"):
        run([functools.partial(_core.robust_mean_rows, frames, kappa, niter, r0, r1, out)
             for r0, r1 in spans(nrows, n)])
        return
    tile = max(1, ROBUST_MEAN_TILE_BYTES // (nframes * ncols * _F32))
    run([functools.partial(_robust_mean_band, fn, frames, out, r0, r1, tile, kappa, niter)
         for r0, r1 in spans(nrows, n)])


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
