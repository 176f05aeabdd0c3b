"""The band pass: a task's output rows, for every frame read, aligned and
clipped in one go.

A task holds only its own rows.  For each frame it reads the source rows
that its output rows can reach under that frame's transform (a bound taken
from the transform), resamples them row range by row range with their
no-data flags, and clips the band.  Nothing is spilled to disk and no frame
is ever held whole, so memory follows the band, not the stack.

The row ranges give the bits of the whole-frame exports: the native core
forms every position from the absolute row and column.  Without it the
frame is aligned whole through the exports and the band cut from it, which
gives the same bits at a higher cost.
"""

import contextlib
import os
import resource
import threading

import numpy as np

from ._align import _align_frame, _native_resampler, _step_parameters
from ._checks import InputError
from ._clip import _native_clip_available
from ._methods import _combine_band, _with_count_scratch

# Descriptors the band tasks running at once may hold, as a share of the
# soft limit: the rest stays for the interpreter, dask and the output.
_DESCRIPTOR_SHARE = 0.5


def _clip_band_of_sources(sources, transforms, shape, r0, r1, kappa, niter, counts, sub_rows,
                          descriptors, method=None, out=None, shared=None, pool=None):
    """The clipped mean (and counts) of output rows r0 to r1.

    `sources` read rows of each input frame; `transforms` hold each frame's
    steps, or None.  The rows are done a sub-band of `sub_rows` at a time,
    so that the samples are clipped while in the cache.  A task holds at
    most `descriptors` files open: all of them for the whole task when that
    allows, otherwise that many at a time for each sub-band's read, so that
    hundreds of files on many threads stay within the process's limit.

    With `out`, the five results' arrays for rows r0 to r1 (None where one
    is not wanted), each sub-band is written into them in place and `out`
    is returned: no piece is held and joined.  With `shared` (a
    `_SharedDescriptors`), the files are read through its descriptors;
    with `pool` (a `_BufferPool`), the task's buffers come from there."""
    nframes, nrows, ncols = shape
    keep_open = descriptors >= nframes
    pieces = []
    bulk = all(getattr(s, "reads_in_bulk", False) for s in sources)
    with contextlib.ExitStack() as opened:
        if bulk:
            files = _OpenFiles(sources, keep_open, max(1, descriptors), shared)
            opened.callback(files.close)
        elif keep_open:
            readers = [opened.enter_context(s.rows_reader()) for s in sources]
        else:
            readers = [_reader_opening_each_time(s) for s in sources]
        buffers = opened.enter_context(pool.lend()) if pool is not None else _TaskBuffers()
        one_call = _one_call_frames(sources, transforms, files.fds) \
            if bulk and files.keep_open else None
        names = [s.path for s in sources]
        for a in range(r0, r1, sub_rows):
            b = min(r1, a + sub_rows)
            views = None if out is None else tuple(
                None if o is None else o[..., a - r0:b - r0, :] for o in out)
            if one_call is not None:
                piece = _combine_in_one_call(one_call, names, shape, a, b, kappa, niter, counts,
                                             method, buffers, views)
                if out is None:
                    pieces.append(piece)
                continue
            cube = buffers.get("cube", (nframes, b - a, ncols), np.float32)
            spans = [_source_rows(t, nrows, ncols, a, b) for t in transforms]
            windows = [cube[f] if transforms[f] is None else
                       buffers.get(("window", f), (end - first, ncols), np.float32)
                       for f, (first, end) in enumerate(spans)]
            if bulk:
                files.read(spans, windows)
            else:
                for f, read in enumerate(readers):
                    if spans[f][1] > spans[f][0]:
                        read(spans[f][0], spans[f][1], windows[f])
            _align_windows(windows, spans, transforms, nrows, ncols, a, b, cube, buffers)
            if out is None:
                pieces.append(_combine_band(cube, kappa, niter, counts, method))
            else:
                _combine_band(cube, kappa, niter, counts, method, scratch=buffers, out=views)
    if out is not None:
        return out
    # Rows are the last axis but one of every result (the rejection flags
    # are (nframes, rows, ncols)).
    return tuple(None if p[0] is None else np.concatenate(p, axis=-2) for p in zip(*pieces))


def _aligns_in_one_call(sources, transforms):
    """Whether a run's band tasks, sharing their descriptors, read, align
    and clip each sub-band in one core call (`_combine_in_one_call`): not
    where a frame needs more than the core does there, two steps, a
    `blank` value or a mask of the user's (applied before the step, in
    Python)."""
    from imagecube import _core_band

    if sources is None or not all(getattr(s, "reads_in_bulk", False) for s in sources):
        return False
    transforms = transforms or [None] * len(sources)
    return (_core_band.provided() and _SharedDescriptors.fits(len(sources))
            and all(len(_steps_of(t)) <= 1 for t in transforms)
            and all(s.blank is None and s.mask is None for s in sources))


def _one_call_frames(sources, transforms, fds):
    """The core's table of the frames for `_combine_in_one_call`, or None
    where it does not apply (see `_aligns_in_one_call`)."""
    from imagecube import _core, _core_band

    if not _aligns_in_one_call(sources, transforms):
        return None
    frames = (_core_band.BandFrame * len(sources))()
    nowhere = np.empty(0, np.float32)
    for frame, source, fd, t in zip(frames, sources, fds, transforms):
        source.rows_entry(frame.rows, fd, fd, 0, 0, nowhere)
        steps = _steps_of(t)
        if steps:
            frame.kind, params = _core.step_code(steps[0][0], **_step_parameters(steps[0]))
            frame.params[:3] = [float(v) for v in params]
        else:
            frame.kind = _core_band.KINDS[None]
    return frames


def _combine_in_one_call(frames, names, shape, a, b, kappa, niter, counts, method, buffers,
                         out):
    """Rows a to b of the band read, aligned and (for the plain clipped mean)
    clipped by the core in one call; the other methods clip the band it
    fills.  Into `out` when given (as `_combine_band` takes it), else new
    arrays; returns the five results.  `names` are the frames' files."""
    from imagecube import _core_band

    nframes, nrows, ncols = shape
    cube = buffers.get("cube", (nframes, b - a, ncols), np.float32)
    plain = (method is None or method.plain) and _native_clip_available()
    clipped = None
    if plain:
        if out is None:
            rows = (b - a, ncols)
            counted = (np.empty(rows, np.int32), np.empty(rows, np.int32)) if counts \
                else (None, None)
            out = (np.empty(rows, np.float32),) + counted + (None, None)
        clipped = _with_count_scratch(out, buffers)[:3]
    try:
        _core_band.combine_rows(frames, names, nrows, ncols, a, b, cube, kappa, niter, clipped)
    except OSError as err:
        raise InputError("%s: cannot read rows %d to %d: %s" % (
            err.filename, a, b, err.strerror)) from err
    if not plain:
        return _combine_band(cube, kappa, niter, counts, method, out=out, scratch=buffers)
    return out


class _OpenFiles:
    """The frames' files for a task's bulk reads: open for the whole task,
    or opened for each read a group at a time."""

    def __init__(self, sources, keep_open, group, shared=None):
        self.sources, self.group, self.shared = sources, group, shared
        self.keep_open = keep_open or shared is not None
        if shared is not None:
            self.fds = [shared.descriptor(s) for s in sources]
        else:
            self.fds = [self._open(s) for s in sources] if keep_open else None

    def read(self, spans, windows):
        from imagecube import _core_read

        n = len(self.sources)
        step = n if self.keep_open else self.group
        for g in range(0, n, step):
            idx = [f for f in range(g, min(n, g + step)) if spans[f][1] > spans[f][0]]
            fds = self.fds if self.keep_open else {f: self._open(self.sources[f]) for f in idx}
            try:
                entries = (_core_read.Rows * len(idx))()
                for e, f in zip(entries, idx):
                    self.sources[f].rows_entry(e, fds[f], fds[f], spans[f][0], spans[f][1],
                                               windows[f])
                try:
                    _core_read.read_rows(entries, [self.sources[f].path for f in idx])
                except OSError as err:
                    raise InputError("%s: cannot read rows %d to %d: %s" % (
                        err.filename, spans[idx[0]][0], spans[idx[0]][1],
                        err.strerror)) from err
            finally:
                if not self.keep_open:
                    for fd in fds.values():
                        os.close(fd)
            for f in idx:
                self.sources[f].finish_rows(spans[f][0], spans[f][1], windows[f])

    def close(self):
        if self.shared is None:
            for fd in self.fds or ():
                os.close(fd)
        self.fds = None

    @staticmethod
    def _open(source):
        try:
            return os.open(source.path, os.O_RDONLY)
        except OSError as e:
            raise InputError("%s: cannot open: %s" % (source.path, e.strerror)) from e


class _SharedDescriptors:
    """One read-only descriptor per input file for every band task of a
    combination that runs now, each opened at its first use and closed
    with `close`.  Positioned reads need no file position of their own,
    so tasks share them; opening and closing each file per sub-band and
    task cost a trip through the interpreter lock per file, and those
    queued the threads.  A stack of more files than `fits` takes keeps
    the per-task descriptors."""

    def __init__(self):
        self._fds = {}
        self._lock = threading.Lock()

    @staticmethod
    def fits(nframes):
        """Whether `nframes` files may stay open together: within the share
        of the soft limit that the band tasks get."""
        return nframes <= _descriptors_per_task(1)

    def descriptor(self, source):
        with self._lock:
            fd = self._fds.get(source.path)
            if fd is None:
                fd = self._fds[source.path] = _OpenFiles._open(source)
            return fd

    def close(self):
        with self._lock:
            fds, self._fds = list(self._fds.values()), {}
        for fd in fds:
            os.close(fd)


def _clip_band_of_windows(windows, transforms, shape, r0, r1, kappa, niter, counts,
                          method=None):
    """The same for a stack held as a dask array: `windows[f]` is the
    (first_row, rows) of frame f that the graph handed in, covering every
    row that output rows r0 to r1 read."""
    nframes, nrows, ncols = shape
    cube = np.empty((nframes, r1 - r0, ncols), dtype=np.float32)
    for f, (first, rows) in enumerate(windows):
        if transforms[f] is None:
            cube[f] = rows[r0 - first:r1 - first]
        else:
            _align_window(np.ascontiguousarray(rows, dtype=np.float32), first, transforms[f],
                          nrows, ncols, r0, r1, cube[f], _TaskBuffers())
    return _combine_band(cube, kappa, niter, counts, method)


def _source_rows(transform, nrows, ncols, r0, r1):
    """The rows of the input frame that output rows r0 to r1 can read
    through every step of `transform`, as (first, end); whole frames when
    the native core is absent."""
    steps = _steps_of(transform)
    if steps and _native_resampler() is None:
        return 0, nrows
    a, b = r0, r1
    for step in reversed(steps):
        a, b = _step_source_rows(step, nrows, ncols, a, b)
        if a >= b:
            return 0, 0
    return a, b


def _descriptors_per_task(threads):
    """How many files one of `threads` band tasks may hold open at once:
    an equal share of half the soft descriptor limit, the other half left
    to the interpreter, dask and the output."""
    try:
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (OSError, ValueError):
        soft = 1024
    if soft == resource.RLIM_INFINITY:
        soft = 1 << 20
    return max(1, int(soft * _DESCRIPTOR_SHARE) // max(1, threads))


# ---------------------------------------------------------------------------
# Alignment of a row range
# ---------------------------------------------------------------------------

def _align_windows(windows, spans, transforms, nrows, ncols, r0, r1, cube, buffers):
    """Rows r0 to r1 of every transformed frame f into cube[f], from
    windows[f], its rows spans[f].  Frames of one step go to the core in a
    single call, which spares a trip through the interpreter lock per
    frame; the others take `_align_window`."""
    core = _native_resampler()
    batch = core is not None and core.provides("ic_core_resample_frames")
    jobs = []
    for f, t in enumerate(transforms):
        if t is None:
            continue
        steps = _steps_of(t)
        first, end = spans[f]
        if batch and len(steps) == 1 and end > first:
            jobs.append((steps[0][0], _step_parameters(steps[0]), windows[f], first, nrows, r0, r1,
                         cube[f]))
        else:
            _align_window(windows[f], first, t, nrows, ncols, r0, r1, cube[f], buffers)
    if jobs:
        core.resample_frames(jobs)


def _align_window(window, first, transform, nrows, ncols, r0, r1, out, buffers):
    """Output rows r0 to r1 of one frame after its transform, NaN for
    no-data, into `out` (C-contiguous), from `window`, the frame's rows
    from `first` on: at least those `_source_rows` names, the whole frame
    without the native core.  Steps before the last write into `buffers`."""
    core = _native_resampler()
    if core is None:
        out[...] = _align_frame(window[np.newaxis], transform)[0, r0:r1]
        return
    steps = _steps_of(transform)
    # Each step's output rows, from the last step back to the input.
    spans = [(r0, r1)]
    for step in reversed(steps):
        spans.append(_step_source_rows(step, nrows, ncols, *spans[-1]))
    spans.reverse()
    lo, hi = spans[0]
    window = window[lo - first:hi - first] if hi > lo else window[:0]
    first, valid = lo, None  # the first step's no-data is its NaN
    last = len(steps) - 1
    for i, (step, (a, b)) in enumerate(zip(steps, spans[1:])):
        into = out if i == last else buffers.get(("step", i % 2), (b - a, ncols), np.float32)
        if window.shape[0] == 0:
            # No source row reaches these rows: every tap lies outside.
            into[...] = np.nan
            window, valid = into, None
        else:
            window, valid = core.resample_rows(
                step[0], window, first, nrows, a, b, window_valid=valid, out=into,
                out_valid=buffers.get(("valid", i % 2), (b - a, ncols), np.bool_),
                **_step_parameters(step))
        first = a


class _TaskBuffers:
    """Arrays a task reuses from one sub-band to the next.  A fresh large
    array costs a page fault per page on first touch and an unmapping when
    freed, and in many threads at once those queue on the process's memory
    map."""

    def __init__(self):
        self._spare = {}

    def get(self, key, shape, dtype):
        n = 1
        for d in shape:
            n *= d
        buf = self._spare.get(key)
        if buf is None or buf.size < n or buf.dtype != dtype:
            buf = self._spare[key] = np.empty(max(n, 1), dtype)
        return buf[:n].reshape(shape)


class _BufferPool:
    """The `_TaskBuffers` of one combination's band tasks, each lent to one
    task at a time, so that as many are made as tasks run at once.  A
    buffer per task faults in every page of its sub-band again, and in a
    fresh process threads faulting at once queue on the memory map."""

    def __init__(self):
        self._free = []
        self._lock = threading.Lock()

    @contextlib.contextmanager
    def lend(self):
        with self._lock:
            lent = self._free.pop() if self._free else _TaskBuffers()
        try:
            yield lent
        finally:
            with self._lock:
                self._free.append(lent)


def _steps_of(transform):
    """A transform's resampling steps, each (kind, parameter, center), in
    the order they apply; none for None."""
    return () if transform is None else tuple(transform.steps)


def _step_source_rows(step, nrows, ncols, r0, r1):
    """The source rows one step's output rows r0 to r1 read, by the core's
    own bound (called only where the core loads)."""
    if r1 <= r0:
        return 0, 0
    return _native_resampler().source_rows(step[0], nrows, ncols, r0, r1,
                                           **_step_parameters(step))


def _reader_opening_each_time(source):
    def read(a, b, out):
        with source.rows_reader() as r:
            r(a, b, out)
    return read
