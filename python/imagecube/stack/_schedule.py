"""Scheduling: bands sized from the memory budget, the combination's dask
graph, and running it locally or on a cluster with progress."""

import numbers
import os
import sys

import numpy as np

from ._checks import _token
from ._clip import _SURVIVOR_BLOCK_SAMPLES, _SURVIVOR_BYTES_PER_SAMPLE, _native_clip_available
from ._bandpass import (_BufferPool, _SharedDescriptors, _clip_band_of_sources,
                        _clip_band_of_windows, _source_rows)
from ._methods import _combine_band


# The working set of a combination band, per sample: through the exports,
# the float32 cube, its compacted copy, one group's contiguous copy and the
# validity flags; through the native core, the cube, and with alignment the
# windows it is resampled from and their flags.
_BAND_BYTES_PER_SAMPLE = 14
_CORE_BAND_BYTES_PER_SAMPLE = 6
_CORE_ALIGNED_BYTES_PER_SAMPLE = 10


# Samples of one sub-band.  Each sub-band costs a few calls through the
# interpreter lock (the read, the resampling of every frame, the clip), and
# the sub-bands of the tasks running at once must fit the budget: the
# realistic path (40 frames of 2048^2, shifts, a mask, counts) on 15 threads
# at 512 MiB took 0.68 s in sub-bands of 8 MiB, 0.46 s of 16 and 0.59 s of
# 32, on a quiet machine.
_CACHE_BAND_BYTES = 16 << 20
# Aligning a frame's rows, per pixel of the window: samples and flags in,
# samples and flags out, for two steps at most.
_WINDOW_BYTES_PER_PIXEL = 20


class _BandInput:
    """What the band tasks read: per-frame row readers (FITS) or one lazy
    cube, and each frame's transform (None where it has none)."""

    def __init__(self, sources=None, cube=None, transforms=None):
        self.sources, self.cube, self.transforms = sources, cube, transforms

    @property
    def aligned(self):
        return self.transforms is not None and any(t is not None for t in self.transforms)


class _KeyList:
    """A graph and the keys whose values form a list."""

    def __init__(self, graph, keys, layer):
        self.graph, self.keys, self.layer = graph, keys, layer

    def __dask_graph__(self):
        return self.graph

    def __dask_layers__(self):
        return (self.layer,)

    def __dask_keys__(self):
        return self.keys


def _combine_graph(band_input, shape, rows, sub_rows, kappa, niter, counts, descriptors=64,
                   method=None):
    import dask.array as da
    from dask.highlevelgraph import HighLevelGraph

    nframes, nrows, ncols = shape
    starts = list(range(0, nrows, rows))
    heights = tuple(min(rows, nrows - r0) for r0 in starts)
    transforms = band_input.transforms or [None] * nframes
    token = _token(id(band_input), shape, rows, sub_rows, kappa, niter, counts, descriptors,
                   band_input.sources, transforms, method)
    band = "imagecube-band-" + token
    layer = {}
    deps = []
    if band_input.cube is not None and not band_input.aligned:
        cube = band_input.cube.rechunk((-1, rows, ncols))
        deps.append(cube)
        keys = cube.__dask_keys__()
        for b in range(len(starts)):
            layer[(band, b)] = (_combine_band, keys[0][b][0], kappa, niter, counts, method)
    elif band_input.cube is not None:
        # Each band task takes, per frame, the row chunks its window covers.
        cube = band_input.cube.rechunk((1, rows, ncols))
        deps.append(cube)
        keys = cube.__dask_keys__()
        for b, r0 in enumerate(starts):
            windows = []
            for f in range(nframes):
                first, end = _source_rows(transforms[f], nrows, ncols, r0, r0 + heights[b])
                chunks = [keys[f][j][0] for j in range(first // rows, -(-end // rows))]
                windows.append((_window_of_chunks, (first // rows) * rows, first, end, chunks))
            layer[(band, b)] = (_clip_band_of_windows, windows, transforms, shape,
                                r0, r0 + heights[b], kappa, niter, counts, method)
    else:
        for b, r0 in enumerate(starts):
            layer[(band, b)] = (_clip_band_of_sources, band_input.sources, transforms, shape,
                                r0, r0 + heights[b], kappa, niter, counts, sub_rows, descriptors,
                                method)
    # data, nvalid, nkept, uncertainty, and the rejection flags of every
    # frame, eight frames to a byte (ceil(nframes / 8), nrows, ncols).
    wanted = _wanted(counts, method)
    outputs = []
    for i, what in enumerate(("data", "nvalid", "nkept", "uncertainty", "rejected")):
        if not wanted[i]:
            outputs.append(None)
            continue
        name = "imagecube-%s-%s" % (what, token)
        for b in range(len(starts)):
            layer[(name, 0, b, 0) if what == "rejected" else (name, b, 0)] = \
                (_item, (band, b), i)
        outputs.append(name)
    graph = HighLevelGraph.from_collections(band, layer, dependencies=deps)
    arrays = []
    for name, dtype in zip(outputs, _DTYPES):
        if name is None:
            arrays.append(None)
        elif dtype == np.uint8:
            arrays.append(da.Array(graph, name, ((-(-nframes // 8),), heights, (ncols,)),
                                   dtype=dtype))
        else:
            arrays.append(da.Array(graph, name, (heights, (ncols,)), dtype=dtype))
    return arrays


def _combine_now(band_input, shape, rows, sub_rows, kappa, niter, counts, descriptors, method,
                 scheduler, threads, progress, what):
    """The combination of a stack read from its files, computed at once on
    the local scheduler: each band task writes its rows straight into the
    result arrays, so no band is held twice and nothing is joined after.
    The tasks share one descriptor per file, closed when the run ends
    however it ends, and reuse each other's buffers.  The same bits as
    `_combine_graph`'s arrays computed."""
    nframes, nrows, ncols = shape
    wanted = _wanted(counts, method)
    out = []
    for i, (w, dtype) in enumerate(zip(wanted, _DTYPES)):
        # the rejection flags: eight frames to a byte, along the frames
        planes = (-(-nframes // 8),) if i == 4 else ()
        out.append(np.empty(planes + (nrows, ncols), dtype) if w else None)
    transforms = band_input.transforms or [None] * nframes
    token = _token(id(band_input), shape, rows, sub_rows, kappa, niter, counts, descriptors,
                   band_input.sources, transforms, method)
    band = "imagecube-band-" + token
    shared = _SharedDescriptors() if _SharedDescriptors.fits(nframes) else None
    pool = _BufferPool()
    graph = {}
    for b, r0 in enumerate(range(0, nrows, rows)):
        r1 = min(nrows, r0 + rows)
        views = tuple(None if o is None else o[..., r0:r1, :] for o in out)
        graph[(band, b)] = (_clip_band_of_sources, band_input.sources, transforms, shape, r0, r1,
                            kappa, niter, counts, sub_rows, descriptors, method, views, shared,
                            pool)
    try:
        _run(_KeyList(graph, list(graph), band), scheduler, threads, progress, what)
    finally:
        if shared is not None:
            shared.close()
    return out


def _wanted(counts, method):
    """Which of (data, nvalid, nkept, uncertainty, rejected) a combination gives."""
    return (True, counts, counts, method is not None and method.uncertainty,
            method is not None and method.rejected)


_DTYPES = (np.float32, np.int32, np.int32, np.float32, np.uint8)


def _item(t, i):
    return t[i]


def _window_of_chunks(chunk_first, first, end, chunks):
    """(first, rows first to end) of one frame, from its row chunks."""
    if not chunks:
        return first, np.empty((0, 0), dtype=np.float32)
    rows = np.concatenate([c[0] for c in chunks]) if len(chunks) > 1 else chunks[0][0]
    return first, rows[first - chunk_first:end - chunk_first]


def _band_rows(limit, threads, nframes, ncols, nrows, in_memory, fixed_threads, counts=False,
               aligned=False, all_threads=None):
    """Rows per task, rows per sub-band, and how many tasks may run at once.

    A task reads its rows a sub-band at a time, each about _CACHE_BAND_BYTES
    of samples, and holds one
    sub-band's working set (_BAND_BYTES_PER_SAMPLE per sample) besides its
    results: the sub-bands of the tasks running at once must fit `limit`.
    Tasks span several sub-bands, so that per-task work stays small beside
    the clipping, yet number several per thread.  A dask array's chunks are
    held whole, so there a task is one sub-band.  The local scheduler runs
    only as many tasks at once as full sub-bands fit the budget; a
    cluster's threads are its own (fixed_threads), so there the sub-bands
    shrink instead, to a row at the least.  Survivor counts add their
    temporaries, a fixed amount per task, where the exports compute them;
    the native core needs none.  `threads`
    are one process's, which share its budget; `all_threads` are every
    process's (a cluster's workers together), and each gets tasks."""
    native = _native_clip_available()
    if native:
        per_sample = _CORE_ALIGNED_BYTES_PER_SAMPLE if aligned else _CORE_BAND_BYTES_PER_SAMPLE
        per_row = max(1, nframes * ncols * per_sample)
        extra = 0
    else:
        per_row = max(1, nframes * ncols * _BAND_BYTES_PER_SAMPLE
                      + (ncols * _WINDOW_BYTES_PER_PIXEL if aligned else 0))
        extra = _SURVIVOR_BLOCK_SAMPLES * _SURVIVOR_BYTES_PER_SAMPLE if counts else 0
    threads = max(1, threads)
    cache_rows = max(1, min(nrows, _CACHE_BAND_BYTES // max(1, nframes * ncols * 4)))
    if not fixed_threads:
        # Full sub-bands on fewer threads rather than thin ones on all: each
        # sub-band costs a few calls through the interpreter lock per frame.
        threads = max(1, min(threads, int(limit // (cache_rows * per_row + extra))))
    fit = int((limit - threads * extra) // (threads * per_row))
    workers = max(threads, all_threads or 1)
    sub_rows = max(1, min(fit, cache_rows))
    if fixed_threads:
        # A short stack still gives every thread of every worker a task.
        sub_rows = max(1, min(sub_rows, nrows // workers))
    if in_memory:
        return sub_rows, sub_rows, threads
    per_task = -(-nrows // (4 * workers))
    task_rows = max(sub_rows, min(nrows, -(-per_task // sub_rows) * sub_rows))
    return task_rows, sub_rows, threads


def _resolve_scheduler(scheduler, num_workers):
    if num_workers is not None:
        if isinstance(num_workers, bool) or not isinstance(num_workers, numbers.Integral) \
                or num_workers < 1:
            raise ValueError("num_workers must be a positive integer, not %r" % (num_workers,))
    if scheduler is None:
        client = _current_client()
        if client is not None:
            scheduler = client
        else:
            scheduler = "threads"
    if isinstance(scheduler, str):
        if scheduler not in ("threads", "sync", "synchronous"):
            raise ValueError("scheduler must be a dask.distributed.Client, 'threads' or "
                             "'sync', not %r" % scheduler)
        threads = 1 if scheduler != "threads" else (num_workers or os.cpu_count() or 1)
        return scheduler, threads
    nthreads = scheduler.nthreads()
    return scheduler, max(nthreads.values()) if nthreads else 1


def _all_threads(scheduler, threads):
    """Threads of every process: a cluster's workers together."""
    if isinstance(scheduler, str):
        return threads
    return max(1, sum(scheduler.nthreads().values()))


def _current_client():
    # A client exists only where distributed was imported; importing it here
    # would cost every threaded run its start-up time and memory.
    if "distributed" not in sys.modules:
        return None
    from distributed import default_client

    try:
        return default_client()
    except ValueError:
        return None


def _run(collections, scheduler, threads, progress, what):
    if isinstance(collections, _KeyList):
        return _run_graph(collections, scheduler, threads, progress, what)
    wanted = [c for c in collections if c is not None]
    values = iter(_compute(wanted, scheduler, threads, progress, what))
    return [None if c is None else next(values) for c in collections]


def _run_graph(keylist, scheduler, threads, progress, what):
    import dask
    import dask.threaded

    graph = dict(keylist.graph)
    if isinstance(scheduler, str):
        get = dask.threaded.get if scheduler == "threads" else dask.get
        kwargs = {"num_workers": threads} if scheduler == "threads" else {}
        with _progress_bar(progress, what, len(graph)):
            return list(get(graph, keylist.keys, **kwargs))
    futures = scheduler.get(graph, keylist.keys, sync=False)
    return _gather_with_progress(scheduler, futures, progress, what)


def _compute(collections, scheduler, threads, progress, what):
    import dask

    if isinstance(scheduler, str):
        kwargs = {"num_workers": threads} if scheduler == "threads" else {}
        ntasks = sum(len(c.__dask_graph__()) for c in collections)
        with _progress_bar(progress, what, ntasks):
            return dask.compute(*collections, scheduler=scheduler, **kwargs)
    futures = scheduler.compute(list(collections))
    return _gather_with_progress(scheduler, futures, progress, what)


def _gather_with_progress(client, futures, progress, what):
    if _show_progress(progress):
        from distributed import as_completed
        from tqdm import tqdm

        with tqdm(total=len(futures), desc=what, file=sys.stderr, unit="part") as bar:
            for _ in as_completed(futures):
                bar.update(1)
    return client.gather(futures)


def _show_progress(progress):
    if progress is None:
        return bool(getattr(sys.stderr, "isatty", lambda: False)())
    return bool(progress)


class _progress_bar:
    """A tqdm bar on stderr fed by dask's local-scheduler callbacks."""

    def __init__(self, progress, what, ntasks):
        self.enabled = _show_progress(progress)
        self.what, self.ntasks = what, ntasks

    def __enter__(self):
        if not self.enabled:
            return self
        from dask.callbacks import Callback
        from tqdm import tqdm

        bar = tqdm(total=self.ntasks, desc=self.what, file=sys.stderr, unit="task")
        self.bar = bar

        class _Ticks(Callback):
            def _posttask(self, key, result, dsk, state, id):
                bar.update(1)

        self.callback = _Ticks()
        self.callback.__enter__()
        return self

    def __exit__(self, *exc):
        if self.enabled:
            self.callback.__exit__(*exc)
            self.bar.close()
        return False
