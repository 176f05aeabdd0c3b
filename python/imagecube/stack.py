"""Align and combine real stacks of frames: no-data aware, from files, in
bounded memory, on every core or on a dask cluster.

The kernels of `imagecube` see whole cubes and count every sample.  This
module puts them to work on stacks as they come from a telescope:

* **Inputs** are read lazily: FITS paths (one 2-D image HDU each), astropy
  ``CCDData``/``NDData``, numpy arrays or masked arrays, one 3-D array, or a
  dask array.  FITS data is converted to native float32 one band of rows at
  a time, and each file is read once per band.
* **No-data** is carried as NaN.  NaN samples, masked samples (a masked
  array's mask, ``CCDData.mask``, a DQ/MASK extension, a user mask, nonzero
  meaning bad) and samples equal to ``blank`` are all no-data.
* **Alignment** (`align`) resamples each frame with its own transform through
  the library's exports and marks as no-data every output element that a
  tap of non-zero weight takes from outside its frame or from a no-data
  pixel; the edge is not faded to 0.
* **Combination** (`combine`, `clipped_mean`) gives each pixel
  ``sigma_clip`` of its valid samples in frame order, bit for bit, and NaN
  where none is valid.  Where no sample is missing this is exactly what
  `imagecube.robust_mean` gives.

Every result is identical whatever the chunking, the number of workers or
the scheduler: pixels never mix in a combination, and frames are resampled
whole.
"""

import contextlib
import math
import numbers
import os
import re
import secrets
import shutil
import sys
import tempfile
import weakref

import numpy as np

import imagecube as _ic

__all__ = [
    "combine", "align", "bin2x2", "clipped_mean", "open_stack", "binned_header",
    "parse_memory_limit", "write_fits_atomically", "FrameStack", "CombineResult", "InputError",
]

DEFAULT_KAPPA = 3.0
DEFAULT_NITER = 5
DEFAULT_MEMORY_LIMIT = "1GiB"

# The working set of a combination band, per sample: the float32 cube, its
# compacted copy, one group's contiguous copy and the validity flags.
_BAND_BYTES_PER_SAMPLE = 14
# Resampling one frame, per pixel: input, output, positions and flags, done
# in blocks of rows so that the extended-precision temporaries stay small.
_ALIGN_BYTES_PER_PIXEL = 40
_ALIGN_ROW_BLOCK_ELEMENTS = 1 << 20
_CACHE_BAND_BYTES = 16 << 20
# Survivor counts work on blocks of this many samples, with temporaries of
# about _SURVIVOR_BYTES_PER_SAMPLE each: large blocks, because each block
# costs a few hundred numpy calls, every one a trip through the interpreter
# lock.
_SURVIVOR_BLOCK_SAMPLES = 1 << 20
_SURVIVOR_BYTES_PER_SAMPLE = 80
_RADIANS_PER_DEGREE = 0.017453292519943295
_INT32_MIN = -(2 ** 31)
# No float32 truncates to 2**24 + 1, so the kernel's blank test never fires.
_NEVER_BLANK = 2 ** 24 + 1


class InputError(ValueError):
    """An input cannot be used: a missing or unreadable file, a wrong HDU,
    a shape or type that does not fit the stack.  The message names the
    input and the reason."""


# ---------------------------------------------------------------------------
# Public interface
# ---------------------------------------------------------------------------

def open_stack(frames, *, hdu=0, mask=None, mask_hdu=None, blank=None):
    """Describe a stack of frames without reading any pixel.

    Parameters
    ----------
    frames : FrameStack, sequence of str or os.PathLike, sequence of arrays, numpy.ndarray or dask.array.Array
        The frames: FITS paths (one 2-D image HDU each), astropy
        ``CCDData``/``NDData`` objects, 2-D numpy arrays or masked arrays,
        one 3-D array of shape (nframes, nrows, ncols), or a 3-D dask array.
        A `FrameStack` is returned unchanged (the other parameters must then
        keep their defaults).
    hdu : int or str, optional
        The HDU holding the image in every FITS file, by index or name.
        Default 0 (the primary HDU).
    mask : array_like of bool, optional
        No-data flags (True or nonzero = no-data): one (nrows, ncols) mask for
        every frame, or one per frame as an (nframes, nrows, ncols) array.
        Combined with the frames' own masks.  Default None.
    mask_hdu : int or str, optional
        An HDU of every FITS file holding a data-quality or mask image of the
        frame's shape, nonzero meaning no-data (e.g. ``"DQ"`` or ``"MASK"``).
        Default None.
    blank : float, optional
        A sample value that marks no-data (compared after conversion to
        float32).  Default None.

    Returns
    -------
    FrameStack
        The stack's shape, names and first header; its pixels are read only
        when a computation needs them.

    Raises
    ------
    InputError
        A file is missing or unreadable, an HDU does not exist or is not a
        2-D numeric image, the frames differ in shape, a mask does not fit.
    TypeError
        ``frames`` is of a kind this module does not read.
    """
    if isinstance(frames, FrameStack):
        if mask is not None or mask_hdu is not None or blank is not None or hdu != 0:
            raise TypeError("frames is already a FrameStack; give hdu, mask, mask_hdu "
                            "and blank to open_stack() instead")
        return frames
    blank = _check_blank(blank)
    if isinstance(frames, (str, os.PathLike)):
        raise TypeError("frames must be a sequence of paths, not the single path %r"
                        % os.fspath(frames))
    if _is_dask_array(frames) or (isinstance(frames, np.ndarray) and frames.ndim == 3):
        return _stack_from_cube(frames, mask, blank)
    if isinstance(frames, np.ndarray):
        raise InputError("frames: an array of frames must be 3-D (nframes, nrows, ncols); "
                         "this one has shape %s" % (frames.shape,))
    try:
        items = list(frames)
    except TypeError:
        raise TypeError("frames must be a sequence of FITS paths or arrays, or a 3-D "
                        "array, not %s" % type(frames).__name__) from None
    if not items:
        raise InputError("frames: the stack is empty")
    if all(isinstance(it, (str, os.PathLike)) for it in items):
        return _stack_from_fits([os.fspath(p) for p in items], hdu, mask_hdu, mask, blank)
    if mask_hdu is not None:
        raise InputError("mask_hdu applies to FITS files only")
    return _stack_from_arrays(items, mask, blank)


def combine(frames, kappa=DEFAULT_KAPPA, niter=DEFAULT_NITER, *, shifts=None, angles=None,
            factors=None, center=None, hdu=0, mask=None, mask_hdu=None, blank=None,
            counts=False, memory_limit=DEFAULT_MEMORY_LIMIT, scheduler=None,
            num_workers=None, progress=None, workdir=None, compute=True):
    """The no-data-aware sigma-clipped mean of a stack, optionally aligned.

    Each output pixel is ``imagecube.sigma_clip`` of that pixel's valid
    samples, in frame order, bit for bit, and NaN where none is valid.  Where
    no sample of a pixel is missing, this is what `imagecube.robust_mean`
    gives for it.

    Parameters
    ----------
    frames : FrameStack or anything `open_stack` takes
        The stack.
    kappa : float, optional
        Rejection threshold in (population) standard deviations.  Default 3.0.
    niter : int, optional
        Number of clipping passes.  Default 5.
    shifts, angles, factors, center : optional
        Per-frame alignment applied before combining; see `align`.  Default
        None (no alignment).
    hdu, mask, mask_hdu, blank : optional
        How the frames are read; see `open_stack`.
    counts : bool, optional
        Also give, per pixel, the number of valid samples and the number that
        survived the clipping.  Default False.
    memory_limit : str or int, optional
        Budget for the working set of one process, as bytes or a string such
        as ``"512MiB"`` or ``"2GB"``.  The band height is chosen from it and
        from the number of threads.  Default ``"1GiB"``.
    scheduler : dask.distributed.Client, str or None, optional
        Where to run: a ``Client`` (its workers load the libraries themselves,
        and FITS files must sit on a path they share), ``"threads"`` or
        ``"sync"``.  Default None: the current distributed client if there is
        one, otherwise dask's threaded scheduler on every core.
    num_workers : int, optional
        Threads of the threaded scheduler.  Default: every core.
    progress : bool, optional
        Show a progress bar on stderr.  Default None: on when stderr is a
        terminal.
    workdir : str or os.PathLike, optional
        Directory for the aligned frames, which are spilled to disk so that
        memory stays bounded.  Must be shared by a cluster's workers.
        Default: a new temporary directory, removed afterwards.
    compute : bool, optional
        Compute at once (default True).  With False the result holds lazy
        dask arrays; aligned frames are then written to ``workdir`` when it
        is computed, and a temporary ``workdir`` is removed when the result
        is garbage-collected.

    Returns
    -------
    CombineResult
        ``data`` (float32, (nrows, ncols)), and with ``counts`` ``nvalid`` and
        ``nkept`` (int32), as numpy arrays, or dask arrays when ``compute`` is
        False; ``header``, the first FITS frame's header, its WCS moved by
        that frame's shift, or None.

    Raises
    ------
    ValueError
        ``kappa`` is negative or NaN, ``niter`` is negative, or a parameter
        is malformed.
    InputError
        An input cannot be read; see `open_stack`.
    """
    kappa, niter = _check_clip_parameters(kappa, niter)
    stack = open_stack(frames, hdu=hdu, mask=mask, mask_hdu=mask_hdu, blank=blank)
    transforms = _frame_transforms(stack, shifts, angles, factors, center)
    limit = parse_memory_limit(memory_limit)
    scheduler, threads = _resolve_scheduler(scheduler, num_workers)
    nframes, nrows, ncols = stack.shape

    cleanup = None
    if any(t is not None for t in transforms):
        own_dir = workdir is None
        directory = tempfile.mkdtemp(prefix="imagecube-") if own_dir else os.fspath(workdir)
        os.makedirs(directory, exist_ok=True)
        if own_dir:
            cleanup = directory
        align_graph = _align_to_files_graph(stack, transforms, directory)
        if compute:
            # The frames are spilled in a phase of their own, with as many at
            # once as the budget holds, so that the combination sees files only.
            frame_threads = max(1, min(threads, limit // max(1, nrows * ncols
                                                              * _ALIGN_BYTES_PER_PIXEL)))
            try:
                paths = _run(align_graph, scheduler, frame_threads, progress,
                             "aligning %d frames" % nframes)
            except BaseException:
                _remove_tree(cleanup)
                raise
            sources = [_NpyFrame(p) for p in paths]
            band_input = _BandInput(sources=sources)
        else:
            band_input = _BandInput(sources=align_graph, lazy_paths=True, shape=(nrows, ncols))
    else:
        band_input = stack._band_input()

    rows, sub_rows, threads = _band_rows(limit, threads, nframes, ncols, nrows,
                                         in_memory=band_input.cube is not None,
                                         fixed_threads=not isinstance(scheduler, str),
                                         counts=counts)
    result = _combine_graph(band_input, nrows, ncols, rows, sub_rows, kappa, niter, counts)
    described = {"header": _header_after_transform(stack.header, transforms[0]),
                 "parameters": _history(kappa, niter, stack, transforms),
                 "inputs": stack.names}
    if not compute:
        combined = CombineResult(*result, **described)
        if cleanup is not None:
            weakref.finalize(combined, _remove_tree, cleanup)
        return combined
    try:
        values = _run(result, scheduler, threads, progress,
                      "combining %d frames" % nframes)
    finally:
        _remove_tree(cleanup)
    return CombineResult(*values, **described)


def align(frames, *, shifts=None, angles=None, factors=None, center=None, hdu=0, mask=None,
          mask_hdu=None, blank=None):
    """Resample every frame with its own transform, keeping track of no-data.

    Each frame is magnified by its factor about ``center`` (`imagecube.scale`),
    then turned by its angle about ``center`` (`imagecube.rotate`), then
    shifted (`imagecube.translate`); a step whose parameter is the identity
    (factor 1, angle 0, shift (0, 0)) is not applied, and each applied step
    interpolates once.  Before each step the no-data pixels are set to 0, so
    that they add nothing; after it, an element is no-data (NaN) when any tap
    of non-zero weight lay outside the frame or on a no-data pixel.  Taps of
    zero weight (the three of an integral position) do not count.  The
    positions and taps are those the kernels use, bit for bit.

    Parameters
    ----------
    frames : FrameStack or anything `open_stack` takes
        The stack.
    shifts : array_like, optional
        (nframes, 2) offsets (rows, columns) by which each frame's content
        moves, as `imagecube.translate` takes them.  Default None (no shift).
    angles : array_like or float, optional
        Rotation of each frame in degrees, one per frame or one for all.
        Default None.
    factors : array_like or float, optional
        Magnification of each frame, one per frame or one for all; 0 is
        refused.  Default None.
    center : array_like, optional
        (row, column) about which frames are turned and magnified, one pair
        for all or (nframes, 2).  Default: the frame's centre,
        ((nrows - 1) / 2, (ncols - 1) / 2).
    hdu, mask, mask_hdu, blank : optional
        How the frames are read; see `open_stack`.

    Returns
    -------
    dask.array.Array
        float32, (nframes, nrows, ncols), one chunk per frame, NaN for
        no-data.  Nothing is computed until it is.

    Raises
    ------
    ValueError
        A transform parameter is malformed or not finite.
    InputError
        An input cannot be read; see `open_stack`.
    """
    stack = open_stack(frames, hdu=hdu, mask=mask, mask_hdu=mask_hdu, blank=blank)
    transforms = _frame_transforms(stack, shifts, angles, factors, center)
    return stack._frames_array(lambda f: (_align_frame, transforms[f]))


def bin2x2(frames, *, hdu=0, mask=None, mask_hdu=None, blank=None):
    """Halve both dimensions of every frame with `imagecube.binning2x2`.

    A block holding a no-data pixel is no-data (NaN); NaN pixels would
    propagate through the kernel's mean anyway, and a ``blank`` pixel,
    which the kernel turns into a blank block, is mapped to no-data as well.
    An odd last row or column is dropped.

    Parameters
    ----------
    frames : FrameStack or anything `open_stack` takes
        The stack.
    hdu, mask, mask_hdu, blank : optional
        How the frames are read; see `open_stack`.

    Returns
    -------
    dask.array.Array
        float32, (nframes, nrows // 2, ncols // 2), one chunk per frame.

    Raises
    ------
    InputError
        An input cannot be read; see `open_stack`.
    """
    stack = open_stack(frames, hdu=hdu, mask=mask, mask_hdu=mask_hdu, blank=blank)
    return stack._frames_array(lambda f: (_bin_frame,), binned=True)


def binned_header(header):
    """A copy of ``header`` whose WCS describes the frame after `bin2x2`.

    Binned pixel k (0-based) covers pixels 2k and 2k + 1, so a position p
    becomes (p - 0.5) / 2 in 0-based terms: CRPIXi -> (CRPIXi - 0.5) / 2 +
    0.5 in FITS's 1-based terms, and the pixel scale (CDELTi, or the CD
    matrix) doubles.  NAXISi are left to the writer.

    Parameters
    ----------
    header : astropy.io.fits.Header or None
        A frame's header.

    Returns
    -------
    astropy.io.fits.Header or None
        The updated copy, or None for None.
    """
    if header is None:
        return None
    out = header.copy()
    for i in (1, 2):
        if "CRPIX%d" % i in out:
            out["CRPIX%d" % i] = (out["CRPIX%d" % i] - 0.5) / 2.0 + 0.5
        if "CDELT%d" % i in out:
            out["CDELT%d" % i] = out["CDELT%d" % i] * 2.0
        for j in (1, 2):
            key = "CD%d_%d" % (j, i)
            if key in out:
                out[key] = out[key] * 2.0
    out.add_history("imagecube: binned 2x2")
    return out


def clipped_mean(cube, kappa=DEFAULT_KAPPA, niter=DEFAULT_NITER, *, counts=False):
    """The no-data-aware clipped mean of an in-memory cube.

    Parameters
    ----------
    cube : numpy.ndarray
        float32, (nframes, nrows, ncols); NaN samples are no-data.
    kappa : float, optional
        Rejection threshold in standard deviations.  Default 3.0.
    niter : int, optional
        Number of clipping passes.  Default 5.
    counts : bool, optional
        Also return the valid and surviving sample counts.  Default False.

    Returns
    -------
    numpy.ndarray or tuple of numpy.ndarray
        The (nrows, ncols) float32 mean; with ``counts``, the tuple
        (mean, nvalid, nkept), the counts as int32.

    Raises
    ------
    ValueError
        ``kappa`` is negative or NaN, ``niter`` is negative, the cube is not
        3-D.
    TypeError
        The cube is not a float32 numpy array.
    """
    kappa, niter = _check_clip_parameters(kappa, niter)
    if not isinstance(cube, np.ndarray) or cube.dtype != np.float32:
        raise TypeError("cube must be a float32 numpy.ndarray")
    if cube.ndim != 3:
        raise ValueError("cube must be 3-D (nframes, nrows, ncols), it has shape %s"
                         % (cube.shape,))
    mean, nvalid, nkept = _clip_band(np.ascontiguousarray(cube), kappa, niter, counts)
    return (mean, nvalid, nkept) if counts else mean


def parse_memory_limit(limit):
    """Bytes from ``limit``: an int, or a string such as ``"512MiB"``, ``"2GB"``
    or ``"1.5 GiB"`` (units B, kB/KB, MB, GB, TB and KiB, MiB, GiB, TiB).

    Raises
    ------
    ValueError
        The string is not a size, or the size is below 1 MiB.
    """
    if isinstance(limit, numbers.Integral) and not isinstance(limit, bool):
        value = int(limit)
    elif isinstance(limit, str):
        m = re.fullmatch(r"\s*([0-9]*\.?[0-9]+)\s*([kKMGT]i?B|B)?\s*", limit)
        if not m:
            raise ValueError("memory_limit %r is not a size such as '512MiB' or '2GB'" % limit)
        unit = (m.group(2) or "B").upper()
        scale = {"B": 1, "KB": 10 ** 3, "MB": 10 ** 6, "GB": 10 ** 9, "TB": 10 ** 12,
                 "KIB": 2 ** 10, "MIB": 2 ** 20, "GIB": 2 ** 30, "TIB": 2 ** 40}[unit]
        value = int(float(m.group(1)) * scale)
    else:
        raise TypeError("memory_limit must be a number of bytes or a string such as "
                        "'512MiB', not %r" % (limit,))
    if value < 2 ** 20:
        raise ValueError("memory_limit %r is below 1 MiB" % (limit,))
    return value


class CombineResult:
    """What `combine` gives.

    Attributes
    ----------
    data : numpy.ndarray or dask.array.Array
        The combined (nrows, ncols) float32 frame, NaN where no sample was
        valid.
    nvalid, nkept : numpy.ndarray, dask.array.Array or None
        Per pixel, the number of valid samples and the number that survived
        the clipping (int32), when counts were asked for.
    header : astropy.io.fits.Header or None
        The first FITS frame's header, its CRPIX moved by that frame's
        shift, so that the WCS describes the combined frame.
    parameters : list of str
        What was done, as recorded in the FITS HISTORY.
    inputs : list of str
        The input files, which `to_fits` refuses to replace.
    """

    def __init__(self, data, nvalid=None, nkept=None, *, header=None, parameters=(),
                 inputs=()):
        self.data = data
        self.nvalid = nvalid
        self.nkept = nkept
        self.header = header
        self.parameters = list(parameters)
        self.inputs = [p for p in inputs if isinstance(p, (str, os.PathLike))]

    def __iter__(self):
        return iter((self.data, self.nvalid, self.nkept))

    def to_fits(self, path, *, overwrite=False):
        """Write the result as a FITS file, atomically.

        The primary HDU holds ``data`` with the first frame's header and a
        HISTORY of the parameters; ``nvalid`` and ``nkept``, when present,
        follow as image extensions NVALID and NKEPT.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        overwrite : bool, optional
            Replace an existing file.  Default False.

        Raises
        ------
        FileExistsError
            ``path`` exists and ``overwrite`` is False.
        ValueError
            ``path`` is one of the input files, which is never replaced.
        """
        from astropy.io import fits

        for p in self.inputs:
            if os.path.exists(path) and os.path.exists(p) and os.path.samefile(path, p):
                raise ValueError("%s is an input of this combination; it is never "
                                 "overwritten" % os.fspath(path))
        values = [a.compute() if _is_dask_array(a) else a
                  for a in (self.data, self.nvalid, self.nkept)]
        header = self.header.copy() if self.header is not None else fits.Header()
        _strip_data_keywords(header)
        for line in self.parameters:
            header.add_history(line)
        hdus = [fits.PrimaryHDU(values[0], header=header)]
        for name, a in (("NVALID", values[1]), ("NKEPT", values[2])):
            if a is not None:
                hdus.append(fits.ImageHDU(a, name=name))
        write_fits_atomically(fits.HDUList(hdus), path, overwrite=overwrite)


def write_fits_atomically(hdulist, path, *, overwrite=False):
    """Write ``hdulist`` to ``path`` through a temporary file in the same
    directory, renamed into place, so that a failure leaves no partial file.

    Raises
    ------
    FileExistsError
        ``path`` exists and ``overwrite`` is False.
    """
    path = os.fspath(path)
    if os.path.exists(path) and not overwrite:
        raise FileExistsError("%s exists; pass overwrite=True to replace it" % path)
    fd, tmp = _create_beside(path)
    try:
        with os.fdopen(fd, "wb") as f:
            hdulist.writeto(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _create_beside(path):
    """A new empty file next to ``path``, open for writing, with the mode any
    new file gets (0o666 less the umask): mkstemp's 0600 would leave every
    output readable by its owner alone."""
    directory = os.path.dirname(os.path.abspath(path))
    prefix = ".%s." % os.path.basename(path)
    while True:
        tmp = os.path.join(directory, prefix + secrets.token_hex(6) + ".tmp")
        try:
            return os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), tmp
        except FileExistsError:
            continue


class FrameStack:
    """A stack of frames described but not read (see `open_stack`).

    Attributes
    ----------
    shape : tuple of int
        (nframes, nrows, ncols).
    names : list of str
        A name per frame: its path, or ``frame <i>``.
    headers : list of astropy.io.fits.Header or None
        Each frame's header (FITS frames; for NDData/CCDData its ``meta``),
        None where there is none.
    header : astropy.io.fits.Header or None
        The first frame's header.
    """

    def __init__(self, shape, names, headers, sources=None, cube=None):
        self.shape = tuple(shape)
        self.names = list(names)
        self.headers = list(headers) if headers is not None else [None] * self.shape[0]
        self.header = self.headers[0] if self.headers else None
        self._sources = sources  # picklable per-frame readers (FITS)
        self._cube = cube        # or one lazy dask array, NaN for no-data

    def __len__(self):
        return self.shape[0]

    def to_dask(self, rows=None):
        """The stack as a lazy float32 dask array, NaN for no-data.

        Parameters
        ----------
        rows : int, optional
            Rows per chunk; each chunk is one frame's band.  Default: whole
            frames.

        Returns
        -------
        dask.array.Array
        """
        nframes, nrows, ncols = self.shape
        rows = nrows if rows is None else max(1, min(int(rows), nrows))
        if self._cube is not None:
            return self._cube.rechunk((1, rows, ncols))
        return _array_from_sources(self._sources, nrows, ncols, rows)

    def _band_input(self):
        if self._cube is not None:
            return _BandInput(cube=self._cube)
        return _BandInput(sources=self._sources)

    def _frames_array(self, task_for_frame, binned=False):
        import dask.array as da
        from dask.highlevelgraph import HighLevelGraph

        nframes, nrows, ncols = self.shape
        frames = self.to_dask()
        name = "imagecube-frames-" + _token(frames, [task_for_frame(f) for f in range(nframes)])
        keys = frames.__dask_keys__()
        layer = {}
        for f in range(nframes):
            fn, *args = task_for_frame(f)
            layer[(name, f, 0, 0)] = (fn, keys[f][0][0], *args)
        graph = HighLevelGraph.from_collections(name, layer, dependencies=[frames])
        shape = (nrows // 2, ncols // 2) if binned else (nrows, ncols)
        chunks = ((1,) * nframes, (shape[0],), (shape[1],))
        return da.Array(graph, name, chunks, dtype=np.float32)


# ---------------------------------------------------------------------------
# Reading frames
# ---------------------------------------------------------------------------

class _FitsFrame:
    """Reads rows of one FITS image as native float32 with NaN for no-data.

    Small and picklable, so that a cluster's workers read the file
    themselves.  A plain (uncompressed) file is read by offset: the rows of
    a band are one contiguous run of bytes, converted from big-endian in one
    pass, with no header parsing per band.  Anything else goes through
    astropy's section reader."""

    def __init__(self, path, hdu, mask_hdu, blank, mask, layout=None, mask_layout=None):
        self.path, self.hdu, self.mask_hdu, self.blank, self.mask = (
            path, hdu, mask_hdu, blank, mask)
        self.layout, self.mask_layout = layout, mask_layout

    def read(self, r0, r1, out=None, fd=None, scratch=None):
        """Rows r0 to r1 as float32, into `out` when given; `fd` and
        `scratch`, from rows_reader, spare an open and a buffer per read."""
        try:
            if self.layout is not None:
                data = self.layout.read_float32(self.path, r0, r1, out, fd, scratch)
                if self.mask_layout is not None:
                    bad = self.mask_layout.read_raw(self.path, r0, r1)
                    data[bad != 0] = np.nan
            else:
                data = self._read_with_astropy(r0, r1)
                if out is not None:
                    out[...] = data
                    data = out
        except OSError as e:
            raise InputError("%s: cannot read rows %d to %d: %s" % (self.path, r0, r1, e)) from e
        _apply_blank_and_mask(data, self.blank, None if self.mask is None
                              else self.mask[r0:r1])
        return data

    @contextlib.contextmanager
    def rows_reader(self, scratch=None):
        """A function read(r0, r1, out) for one task's many reads, with the
        file opened once; `scratch` holds the raw bytes of one read."""
        layout = self.layout
        if layout is None or self.mask_layout is not None or not layout.swaps_in_place:
            yield lambda a, b, out: self.read(a, b, out)
            return
        try:
            fd = os.open(self.path, os.O_RDONLY)
        except OSError as e:
            raise InputError("%s: cannot open: %s" % (self.path, e)) from e
        try:
            yield lambda a, b, out: self.read(a, b, out, fd, scratch)
        finally:
            os.close(fd)

    def _read_with_astropy(self, r0, r1):
        from astropy.io import fits

        with fits.open(self.path, memmap=False, lazy_load_hdus=True) as hdul:
            data = np.array(_rows_of(hdul[self.hdu], r0, r1), dtype=np.float32)
            if self.mask_hdu is not None:
                data[np.asarray(_rows_of(hdul[self.mask_hdu], r0, r1)) != 0] = np.nan
        return data


def _rows_of(image, r0, r1):
    section = getattr(image, "section", None)
    return section[r0:r1, :] if section is not None else image.data[r0:r1]


class _ImageLayout:
    """Where an uncompressed image's pixels lie in its file, and how they
    scale: value = raw * BSCALE + BZERO, formed in double precision and
    rounded once to float32; an integer pixel equal to BLANK is no-data."""

    _DTYPES = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}

    def __init__(self, offset, bitpix, shape, bscale, bzero, blank):
        self.offset, self.dtype, self.shape = offset, np.dtype(self._DTYPES[bitpix]), shape
        self.bscale, self.bzero = float(bscale), float(bzero)
        self.blank = None if blank is None or bitpix < 0 else int(blank)

    def read_raw(self, path, r0, r1):
        ncols = self.shape[1]
        count = (r1 - r0) * ncols
        with open(path, "rb") as f:
            f.seek(self.offset + r0 * ncols * self.dtype.itemsize)
            raw = np.fromfile(f, dtype=self.dtype, count=count)
        if raw.size != count:
            raise InputError("%s: the file ends inside the image (truncated?)" % path)
        return raw.reshape(r1 - r0, ncols)

    @property
    def swaps_in_place(self):
        return self.dtype == np.dtype(">f4") and self.bscale == 1.0 and self.bzero == 0.0

    def read_in_place(self, fd, path, r0, r1, out, scratch=None):
        """Big-endian float32 rows into `out` through `scratch` (bytes, at
        least out.nbytes; made when None): a read and a cast, both of which
        release the interpreter lock, where an in-place byte swap would
        hold it."""
        nbytes = out.nbytes
        if scratch is None:
            scratch = np.empty(nbytes, dtype=np.uint8)
        raw = scratch[:nbytes]
        got = os.preadv(fd, [memoryview(raw)], self.offset + r0 * self.shape[1] * 4)
        if got != nbytes:
            raise InputError("%s: the file ends inside the image (truncated?)" % path)
        np.copyto(out, raw.view(">f4").reshape(out.shape), casting="unsafe")
        return out

    def read_float32(self, path, r0, r1, out=None, fd=None, scratch=None):
        if out is not None and self.swaps_in_place and out.flags.c_contiguous:
            opened = fd is None
            if opened:
                fd = os.open(path, os.O_RDONLY)
            try:
                return self.read_in_place(fd, path, r0, r1, out, scratch)
            finally:
                if opened:
                    os.close(fd)
        raw = self.read_raw(path, r0, r1)
        data = np.empty(raw.shape, np.float32) if out is None else out
        if self.bscale == 1.0 and self.bzero == 0.0:
            np.copyto(data, raw, casting="unsafe")
        else:
            np.copyto(data, raw.astype(np.float64) * self.bscale + self.bzero, casting="unsafe")
        if self.blank is not None:
            data[raw == self.blank] = np.nan
        return data


def _plain_layout(hdul, index, image, path):
    """The layout of an image HDU in a plain FITS file, or None when the file
    or the HDU is compressed."""
    from astropy.io import fits

    if isinstance(image, fits.CompImageHDU):
        return None
    with open(path, "rb") as f:
        if f.read(9) != b"SIMPLE  =":
            return None
    h = image.header
    info = hdul.fileinfo(index)
    shape = (h["NAXIS2"], h["NAXIS1"])
    return _ImageLayout(info["datLoc"], h["BITPIX"], shape, h.get("BSCALE", 1.0),
                        h.get("BZERO", 0.0), h.get("BLANK"))


class _NpyFrame:
    """Reads rows of an aligned frame spilled to a .npy file."""

    def __init__(self, path):
        self.path = path

    @contextlib.contextmanager
    def rows_reader(self, scratch=None):
        m = np.load(self.path, mmap_mode="r")
        try:
            def read(a, b, out):
                out[...] = m[a:b]
            yield read
        finally:
            del m


def _apply_blank_and_mask(data, blank, mask):
    if blank is not None:
        data[data == blank] = np.nan
    if mask is not None:
        data[np.asarray(mask) != 0] = np.nan


def _stack_from_fits(paths, hdu, mask_hdu, mask, blank):
    from astropy.io import fits

    shape = None
    headers = []
    layouts = []
    for i, path in enumerate(paths):
        if not os.path.exists(path):
            raise InputError("%s: no such file" % path)
        try:
            with fits.open(path, memmap=False, lazy_load_hdus=True) as hdul:
                image = _fits_image(hdul, hdu, path)
                s = image.shape
                layout = _plain_layout(hdul, hdul.index_of(hdu), image, path)
                mask_layout = None
                if mask_hdu is not None:
                    m = _fits_image(hdul, mask_hdu, path, what="mask HDU")
                    if m.shape != s:
                        raise InputError("%s: mask HDU %r has shape %s, the image %s"
                                         % (path, mask_hdu, m.shape, s))
                    mask_layout = _plain_layout(hdul, hdul.index_of(mask_hdu), m, path)
                    if mask_layout is None:
                        layout = None
                layouts.append((layout, mask_layout))
                headers.append(image.header.copy())
        except InputError:
            raise
        except (OSError, ValueError, TypeError) as e:
            raise InputError("%s: not a readable FITS file: %s" % (path, e)) from e
        if shape is None:
            shape = s
        elif s != shape:
            raise InputError("%s: image has shape %s, but %s has %s; every frame must "
                             "have the same shape" % (path, s, paths[0], shape))
    masks = _frame_masks(mask, len(paths), shape)
    sources = [_FitsFrame(p, hdu, mask_hdu, blank, masks[i], *layouts[i])
               for i, p in enumerate(paths)]
    return FrameStack((len(paths),) + tuple(shape), paths, headers, sources=sources)


def _fits_image(hdul, hdu, path, what="HDU"):
    try:
        image = hdul[hdu]
    except (KeyError, IndexError):
        raise InputError("%s: has no %s %r (it has %s)" % (
            path, what, hdu, ", ".join("%d:%s" % (i, h.name) for i, h in enumerate(hdul))))
    if not getattr(image, "is_image", False):
        raise InputError("%s: %s %r is a %s, not an image" % (
            path, what, hdu, type(image).__name__))
    if image.header.get("NAXIS", 0) != 2:
        raise InputError("%s: %s %r is %d-D; each file must hold one 2-D image"
                         % (path, what, hdu, image.header.get("NAXIS", 0)))
    bitpix = image.header.get("BITPIX")
    if bitpix not in (8, 16, 32, 64, -32, -64):
        raise InputError("%s: %s %r has BITPIX %r, not a numeric image" % (path, what, hdu, bitpix))
    return image


def _stack_from_arrays(items, mask, blank):
    frames = []
    masks = []
    headers = []
    for i, it in enumerate(items):
        data, m, hdr = _frame_from_object(it, "frame %d" % i)
        headers.append(hdr)
        if frames and data.shape != frames[0].shape:
            raise InputError("frame %d has shape %s, frame 0 has %s; every frame must have "
                             "the same shape" % (i, data.shape, frames[0].shape))
        frames.append(data)
        masks.append(m)
    cube = np.stack(frames)
    own = None
    if any(m is not None for m in masks):
        own = np.stack([np.zeros(cube.shape[1:], bool) if m is None else m for m in masks])
    return _stack_from_cube(cube, own if mask is None else _or_masks(own, mask, cube.shape),
                            blank, headers=headers)


def _frame_from_object(obj, name):
    if isinstance(obj, np.ma.MaskedArray):
        data, m, header = np.ma.getdata(obj), np.ma.getmaskarray(obj), None
    elif hasattr(obj, "data") and hasattr(obj, "mask") and not isinstance(obj, np.ndarray):
        # NDData / CCDData: the mask, when set, marks no-data.
        data = np.asarray(obj.data)
        m = None if obj.mask is None else np.asarray(obj.mask, dtype=bool)
        meta = getattr(obj, "meta", None)
        header = _header_from_meta(meta)
    elif isinstance(obj, np.ndarray):
        data, m, header = obj, None, None
    else:
        raise TypeError("%s is a %s; give FITS paths, numpy arrays, masked arrays or "
                        "NDData/CCDData" % (name, type(obj).__name__))
    if data.ndim != 2:
        raise InputError("%s must be 2-D, it has shape %s" % (name, data.shape))
    if data.dtype.kind not in "uif":
        raise InputError("%s has dtype %s, not a numeric image" % (name, data.dtype))
    if m is not None and m.shape != data.shape:
        raise InputError("%s: mask has shape %s, the data %s" % (name, m.shape, data.shape))
    return data, m, header


def _header_from_meta(meta):
    if meta is None:
        return None
    from astropy.io import fits

    if isinstance(meta, fits.Header):
        return meta.copy()
    try:
        return fits.Header(dict(meta)) if meta else None
    except (ValueError, TypeError):
        return None


def _stack_from_cube(cube, mask, blank, headers=None):
    import dask.array as da

    if not _is_dask_array(cube) and not isinstance(cube, np.ndarray):
        raise TypeError("frames must be a numpy or dask array, not %s" % type(cube).__name__)
    if cube.ndim != 3:
        raise InputError("frames: a cube must be 3-D (nframes, nrows, ncols), it has shape %s"
                         % (cube.shape,))
    if np.dtype(cube.dtype).kind not in "uif":
        raise InputError("frames: dtype %s is not numeric" % cube.dtype)
    if isinstance(cube, np.ma.MaskedArray):
        own = np.ma.getmaskarray(cube)
        cube = np.ma.getdata(cube)
        mask = own if mask is None else _or_masks(own, mask, cube.shape)
    nframes, nrows, ncols = cube.shape
    if nframes == 0:
        raise InputError("frames: the stack is empty")
    lazy = cube if _is_dask_array(cube) else da.from_array(cube, chunks=(1, nrows, ncols))
    lazy = lazy.map_blocks(_to_float32, dtype=np.float32)
    if mask is not None:
        m = np.asarray(mask) if not _is_dask_array(mask) else mask
        if m.shape not in ((nrows, ncols), cube.shape):
            raise InputError("mask has shape %s; it must be (nrows, ncols) = %s or %s"
                             % (m.shape, (nrows, ncols), cube.shape))
        m = da.broadcast_to(m, cube.shape) if m.shape != cube.shape else m
        m = m if _is_dask_array(m) else da.from_array(m, chunks=lazy.chunks)
        lazy = da.map_blocks(_masked_to_nan, lazy, m.rechunk(lazy.chunks), dtype=np.float32)
    if blank is not None:
        lazy = lazy.map_blocks(_blank_to_nan, np.float32(blank), dtype=np.float32)
    names = ["frame %d" % i for i in range(nframes)]
    return FrameStack(cube.shape, names, headers, cube=lazy)


def _frame_masks(mask, nframes, shape):
    if mask is None:
        return [None] * nframes
    m = np.asarray(mask)
    if m.shape == tuple(shape):
        return [m] * nframes
    if m.shape == (nframes,) + tuple(shape):
        return list(m)
    raise InputError("mask has shape %s; it must be %s or %s"
                     % (m.shape, tuple(shape), (nframes,) + tuple(shape)))


def _or_masks(own, mask, shape):
    m = np.asarray(mask) != 0
    if m.shape not in (shape[1:], shape):
        raise InputError("mask has shape %s; it must be %s or %s" % (m.shape, shape[1:], shape))
    m = np.broadcast_to(m, shape)
    return m if own is None else (own | m)


def _to_float32(block):
    return np.array(block, dtype=np.float32)  # always a private, native copy


def _masked_to_nan(block, mask):
    out = np.array(block)
    out[np.asarray(mask) != 0] = np.nan
    return out


def _blank_to_nan(block, blank):
    out = np.array(block)
    out[out == blank] = np.nan
    return out


def _array_from_sources(sources, nrows, ncols, rows):
    import dask.array as da
    from dask.highlevelgraph import HighLevelGraph

    name = "imagecube-read-" + _token(sources, nrows, ncols, rows)
    starts = list(range(0, nrows, rows))
    layer = {}
    for f, s in enumerate(sources):
        for b, r0 in enumerate(starts):
            layer[(name, f, b, 0)] = (_read_as_frame_block, s, r0, min(nrows, r0 + rows))
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[])
    chunks = ((1,) * len(sources), tuple(min(rows, nrows - r0) for r0 in starts), (ncols,))
    return da.Array(graph, name, chunks, dtype=np.float32)


def _read_as_frame_block(source, r0, r1):
    return source.read(r0, r1)[np.newaxis]


# ---------------------------------------------------------------------------
# Alignment
# ---------------------------------------------------------------------------

class _Transform:
    """One frame's steps: magnify, turn, shift, each about the frame's own
    positions as the kernels compute them."""

    def __init__(self, shift, angle, factor, center):
        self.shift = None if shift is None else np.asarray(shift, np.float32)
        self.angle = None if angle is None else np.float32(angle)
        self.factor = None if factor is None else np.float32(factor)
        self.center = np.asarray(center, np.float32)

    def __repr__(self):
        return "_Transform(shift=%r, angle=%r, factor=%r, center=%r)" % (
            self.shift, self.angle, self.factor, self.center)


def _frame_transforms(stack, shifts, angles, factors, center):
    nframes, nrows, ncols = stack.shape
    shifts = _per_frame(shifts, nframes, (2,), "shifts")
    angles = _per_frame(angles, nframes, (), "angles")
    factors = _per_frame(factors, nframes, (), "factors")
    default_center = ((nrows - 1) / 2.0, (ncols - 1) / 2.0)
    centers = _per_frame(center if center is not None else default_center, nframes, (2,),
                         "center")
    if factors is not None and np.any(factors == 0):
        raise ValueError("factors: a magnification of 0 maps every pixel to infinity")
    out = []
    for f in range(nframes):
        s = None if shifts is None or not np.any(shifts[f]) else shifts[f]
        a = None if angles is None or angles[f] == 0 else angles[f]
        z = None if factors is None or factors[f] == 1 else factors[f]
        out.append(None if s is None and a is None and z is None
                   else _Transform(s, a, z, centers[f]))
    return out


def _per_frame(values, nframes, item_shape, name):
    if values is None:
        return None
    try:
        a = np.array(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("%s must be numbers, not %r" % (name, values)) from None
    if a.shape == item_shape:
        a = np.broadcast_to(a, (nframes,) + item_shape)
    if a.shape != (nframes,) + item_shape:
        raise ValueError("%s has shape %s; it needs %s for %d frames" % (
            name, a.shape, (nframes,) + item_shape, nframes))
    if not np.all(np.isfinite(a)):
        raise ValueError("%s must be finite" % name)
    with np.errstate(over="ignore"):
        a32 = a.astype(np.float32)
    if not np.all(np.isfinite(a32)):
        raise ValueError("%s overflows float32" % name)
    return a32


def _align_frame(block, transform):
    """Resample one (1, nrows, ncols) frame; NaN stays the no-data mark."""
    frame = np.array(block[0], dtype=np.float32)
    if transform is None:
        return frame[np.newaxis]
    valid = ~np.isnan(frame)
    steps = []
    if transform.factor is not None:
        steps.append(("scale", transform.factor))
    if transform.angle is not None:
        steps.append(("rotate", transform.angle))
    if transform.shift is not None:
        steps.append(("translate", transform.shift))
    c = transform.center
    for kind, p in steps:
        frame[~valid] = 0.0
        if kind == "scale":
            out = _ic.scale(frame, c, p)
        elif kind == "rotate":
            out = _ic.rotate(frame, c, p)
        else:
            out = _ic.translate(frame, p)
        valid = _valid_after(valid, kind, p, c)
        frame = out
    frame[~valid] = np.nan
    return frame[np.newaxis]


def _align_to_files_graph(stack, transforms, directory):
    """A graph whose keys are the paths of the frames, aligned and spilled."""
    frames = stack.to_dask()
    name = "imagecube-spill-" + _token(frames, transforms, directory)
    keys = frames.__dask_keys__()
    layer = {}
    for f in range(len(transforms)):
        path = os.path.join(directory, "frame-%05d.npy" % f)
        layer[(name, f)] = (_align_and_spill, keys[f][0][0], transforms[f], path)
    from dask.highlevelgraph import HighLevelGraph

    graph = HighLevelGraph.from_collections(name, layer, dependencies=[frames])
    return _KeyList(graph, [(name, f) for f in range(len(transforms))], name)


def _align_and_spill(block, transform, path):
    frame = _align_frame(block, transform)[0]
    tmp = path + ".tmp.npy"
    np.save(tmp, frame)
    os.replace(tmp, path)
    return path


def _valid_after(valid, kind, param, center):
    """Which output elements of one resampling step have every tap of
    non-zero weight inside the frame and on a valid pixel.

    The source positions are formed exactly as the kernels form them, with
    numpy's long double, which on x86 is the same 64-bit-significand format
    and rounds each operation the same way; casts to float32 and float64
    round once, to nearest.  cos, sin and tan come from the same C library
    the kernels call (Python's math module)."""
    nrows, ncols = valid.shape
    ld = np.longdouble
    r = np.arange(nrows, dtype=ld)
    c = np.arange(ncols, dtype=ld)
    out = np.empty_like(valid)
    if kind == "translate":
        y = (r - ld(param[0])).astype(np.float32)[:, None]
        x = (c - ld(param[1])).astype(np.float32)[None, :]
        out[:] = _taps_valid(valid, y, x)
        return out
    if kind == "scale":
        y = ((r - ld(center[0])) / ld(param) + ld(center[0])).astype(np.float32)[:, None]
        x = ((c - ld(center[1])) / ld(param) + ld(center[1])).astype(np.float32)[None, :]
        out[:] = _taps_valid(valid, y, x)
        return out
    # rotate
    theta = np.float32(ld(param) * ld(_RADIANS_PER_DEGREE))
    ct, st = ld(math.cos(float(theta))), ld(math.sin(float(theta)))
    c0, c1 = ld(center[0]), ld(center[1])
    dc = c - c1
    block = max(1, _ALIGN_ROW_BLOCK_ELEMENTS // max(1, ncols))
    for r0 in range(0, nrows, block):
        dr = r[r0:r0 + block] - c0
        a = (ct * dr + c0).astype(np.float64).astype(ld)[:, None]
        b = (c1 - st * dr).astype(np.float64).astype(ld)[:, None]
        y = (st * dc[None, :] + a).astype(np.float32)
        x = (ct * dc[None, :] + b).astype(np.float32)
        out[r0:r0 + block] = _taps_valid(valid, y, x)
    return out


def _taps_valid(valid, y, x):
    """The sampler's cell and fractions at (y, x) (broadcast against each
    other): a tap counts when its row and column factors are both nonzero,
    and then it must lie in the frame on a valid pixel."""
    nrows, ncols = valid.shape
    i0, row_lo, row_hi = _cell(y, nrows)
    j0, col_lo, col_hi = _cell(x, ncols)
    ok = np.ones(np.broadcast(y, x).shape, dtype=bool)
    for di, need_r in ((0, row_lo), (1, row_hi)):
        rows = i0 + di
        r_in = (rows >= 0) & (rows <= nrows - 1)
        rows_c = np.clip(rows, 0, nrows - 1)
        for dj, need_c in ((0, col_lo), (1, col_hi)):
            cols = j0 + dj
            c_in = (cols >= 0) & (cols <= ncols - 1)
            cols_c = np.clip(cols, 0, ncols - 1)
            need = need_r & need_c
            good = r_in & c_in & valid[rows_c, cols_c]
            ok &= ~need | good
    return ok


def _cell(v, n):
    """floor(v) as the kernels convert it, and whether the low and high taps
    have nonzero factors: 1 - d and d, d = single(v - floor(v))."""
    v64 = v.astype(np.float64)
    with np.errstate(invalid="ignore"):
        fl = np.floor(v64)
        in_range = np.isfinite(fl) & (fl >= _INT32_MIN) & (fl < 2.0 ** 31)
        i0 = np.where(in_range, fl, _INT32_MIN).astype(np.int64)
        d = (v64 - fl).astype(np.float32)
    # For a NaN position d is NaN: both factors "nonzero", both taps outside.
    return i0, d != 1, d != 0


# ---------------------------------------------------------------------------
# Combination
# ---------------------------------------------------------------------------

class _BandInput:
    def __init__(self, sources=None, cube=None, lazy_paths=False, shape=None):
        self.sources, self.cube, self.lazy_paths, self.shape = sources, cube, lazy_paths, shape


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


def _combine_graph(band_input, nrows, ncols, rows, sub_rows, kappa, niter, counts):
    import dask.array as da
    from dask.highlevelgraph import HighLevelGraph

    starts = list(range(0, nrows, rows))
    heights = tuple(min(rows, nrows - r0) for r0 in starts)
    token = _token(id(band_input), nrows, ncols, rows, kappa, niter, counts,
                   band_input.sources if not band_input.lazy_paths else band_input.sources.keys)
    band = "imagecube-band-" + token
    layer = {}
    deps = []
    if band_input.cube is not None:
        cube = band_input.cube.rechunk((-1, rows, ncols))
        deps.append(cube)
        keys = cube.__dask_keys__()
        for b in range(len(starts)):
            layer[(band, b)] = (_clip_band, keys[0][b][0], kappa, niter, counts)
    elif band_input.lazy_paths:
        spilled = band_input.sources
        deps.append(spilled)
        for b, r0 in enumerate(starts):
            layer[(band, b)] = (_clip_spilled_rows, list(spilled.keys), band_input.shape,
                                r0, r0 + heights[b], kappa, niter, counts, sub_rows)
    else:
        for b, r0 in enumerate(starts):
            layer[(band, b)] = (_clip_rows, band_input.sources, r0, r0 + heights[b],
                                ncols, kappa, niter, counts, sub_rows)
    outputs = []
    for i, (what, dtype) in enumerate((("data", np.float32), ("nvalid", np.int32),
                                       ("nkept", np.int32))):
        if i > 0 and not counts:
            outputs.append(None)
            continue
        name = "imagecube-%s-%s" % (what, token)
        for b in range(len(starts)):
            layer[(name, b, 0)] = (_item, (band, b), i)
        outputs.append(name)
    graph = HighLevelGraph.from_collections(band, layer, dependencies=deps)
    arrays = []
    for name, dtype in zip(outputs, (np.float32, np.int32, np.int32)):
        arrays.append(None if name is None else
                      da.Array(graph, name, (heights, (ncols,)), dtype=dtype))
    return arrays


def _item(t, i):
    return t[i]


def _clip_rows(sources, r0, r1, ncols, kappa, niter, counts, sub_rows):
    """The clipped mean of rows r0 to r1, read from `sources`.

    Each file is opened once for the task and read a sub-band of `sub_rows`
    rows at a time, small enough for the cache, so that the byte swap, the
    clipping and the search for missing samples all find the samples there
    and only the reading goes to memory."""
    nframes = len(sources)
    pieces = []
    with contextlib.ExitStack() as opened:
        scratch = np.empty(min(sub_rows, r1 - r0) * ncols * 8, dtype=np.uint8)
        readers = [opened.enter_context(s.rows_reader(scratch)) for s in sources]
        cube = np.empty((nframes, min(sub_rows, r1 - r0), ncols), dtype=np.float32)
        for a in range(r0, r1, sub_rows):
            b = min(r1, a + sub_rows)
            if b - a != cube.shape[1]:
                cube = np.empty((nframes, b - a, ncols), dtype=np.float32)
            for f, read in enumerate(readers):
                read(a, b, cube[f])
            pieces.append(_clip_band(cube, kappa, niter, counts))
    return tuple(None if p[0] is None else np.concatenate(p)
                 for p in zip(*pieces))


def _clip_spilled_rows(paths, shape, r0, r1, kappa, niter, counts, sub_rows):
    return _clip_rows([_NpyFrame(p) for p in paths], r0, r1, shape[1], kappa, niter,
                      counts, sub_rows)


def _clip_band(cube, kappa, niter, counts):
    """sigma_clip of every pixel's valid samples, in frame order.

    One Robust_mean call on the band as it is gives every complete pixel its
    result.  A NaN sample makes its pixel's result NaN, so only pixels whose
    result is NaN are looked at again: those with a missing sample are
    grouped by their number k of valid samples, and each group's samples
    are compacted, still in frame order, into a (k, 1, npixels) cube, so
    that one more Robust_mean call gives every pixel of the group exactly
    sigma_clip of its k samples.  No pass over the whole band looks for
    NaN."""
    nframes, h, w = cube.shape
    npix = h * w
    flat = cube.reshape(nframes, npix)
    mean = _ic.robust_mean(np.ascontiguousarray(cube), kappa, niter).reshape(-1)
    nvalid = np.full(npix, nframes, dtype=np.int32)
    suspects = np.flatnonzero(np.isnan(mean))
    partial = suspects[:0]
    if suspects.size:
        sub = flat[:, suspects]
        sub_present = ~np.isnan(sub)
        sub_valid = sub_present.sum(axis=0, dtype=np.int32)
        nvalid[suspects] = sub_valid
        incomplete = sub_valid != nframes
        partial = suspects[incomplete]
        if partial.size:
            sub_mean, sub_kept = _clip_incomplete(np.ascontiguousarray(sub[:, incomplete]),
                                                  sub_present[:, incomplete],
                                                  sub_valid[incomplete], kappa, niter, counts)
            mean[partial] = sub_mean
    mean = mean.reshape(h, w)
    if not counts:
        return mean, None, None
    nkept = np.zeros(npix, dtype=np.int32)
    if partial.size:
        nkept[partial] = sub_kept
        complete = np.ones(npix, dtype=bool)
        complete[partial] = False
        complete = np.flatnonzero(complete)
        nkept[complete] = _survivors(np.ascontiguousarray(flat[:, complete]), kappa, niter)
    else:
        nkept[:] = _survivors(flat, kappa, niter)
    return mean, nvalid.reshape(h, w), nkept.reshape(h, w)


def _clip_incomplete(flat, valid, nvalid, kappa, niter, counts):
    """The clipped mean of each column's valid samples (`valid`, counted in
    `nvalid`), by groups of equal valid count."""
    npix = flat.shape[1]
    mean = np.full(npix, np.nan, dtype=np.float32)
    nkept = np.zeros(npix, dtype=np.int32) if counts else None
    compact = _compact_valid(flat, valid)
    for k in np.unique(nvalid):
        if k == 0:
            continue
        cols = np.flatnonzero(nvalid == k)
        group = np.ascontiguousarray(compact[:k, cols])
        mean[cols] = _ic.robust_mean(group.reshape(k, 1, cols.size), kappa, niter).reshape(-1)
        if counts:
            nkept[cols] = _survivors(group, kappa, niter)
    return mean, nkept


def _compact_valid(flat, valid):
    """Each pixel's valid samples moved to the front of its column, in frame
    order; what lies behind them is never read."""
    nframes, npix = flat.shape
    compact = np.empty_like(flat)
    dest = np.zeros(npix, dtype=np.int64)
    columns = np.arange(npix, dtype=np.int64)
    out = compact.reshape(-1)
    for f in range(nframes):
        sel = valid[f]
        out[dest[sel] * npix + columns[sel]] = flat[f, sel]
        dest += sel
    return compact


def _survivors(samples, kappa, niter):
    """How many of each column's samples survive sigma_clip, a block of
    columns at a time so that the temporaries stay small and in cache."""
    n = samples.shape[1]
    step = max(1, _SURVIVOR_BLOCK_SAMPLES // max(1, samples.shape[0]))
    if n <= step:
        return _survivors_of_block(samples, kappa, niter)
    return np.concatenate([_survivors_of_block(samples[:, c:c + step], kappa, niter)
                           for c in range(0, n, step)])


def _survivors_of_block(samples, kappa, niter):
    """How many of each column's samples survive sigma_clip.

    The passes are those of sigma_clip: float32 running sums of the
    survivors, the float32 mean, a running sum of squared deviations rounded
    to float32 after each extended-precision addition, the float32 variance
    and standard deviation, and the threshold kappa * std unrounded (a
    product of two floats, exact in double).  They are computed in double,
    and each step that double could decide otherwise is taken in long double
    (the kernels' 64-bit significand) instead:

    * the deviation d = sample - mean is within 2**-53 |d| of the exact one
      in double (exact unless the two are many binades apart), within
      2**-64 |d| in long double;
    * the running sum ss' = single(d*d + ss): both terms are non-negative,
      so double leaves v = d*d + ss within (2**-51 + 2**-52) v of the exact
      value, long double within 2**-62 v.  Where single() of v(1 - 2**-50)
      and of v(1 + 2**-50) agree, both give that float; where they do not
      (a sum on or near a midpoint between floats, an infinity, NaN), the
      step is taken in long double;
    * the rejection test |d| > threshold: double and long double can differ
      only where |d|(1 - 2**-51) and |d|(1 + 2**-51) fall on either side of
      the threshold; those samples are tested in long double.

    A pass that rejects nothing leaves the mean and the threshold as they
    were, so the passes after it change nothing and are skipped."""
    k, n = samples.shape
    ld = np.longdouble
    rejected = np.zeros((k, n), dtype=bool)
    kappa64 = np.float64(np.float32(kappa))
    active = np.ones(n, dtype=bool)
    up, down = 1 + 2.0 ** -50, 1 - 2.0 ** -50
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        for _ in range(niter):
            cols = np.flatnonzero(active)
            if cols.size == 0:
                break
            s = samples[:, cols]
            rej = rejected[:, cols]
            keep = ~rej
            # A rejected sample adds +0: the same float32 sums (up to the sign
            # of a zero sum, which no threshold sees).
            kept = np.where(keep, s, np.float32(0))
            total = np.zeros(cols.size, dtype=np.float32)
            for f in range(k):
                total += kept[f]
            count = keep.sum(axis=0).astype(np.float32)
            mean = total / count
            d = np.abs(s.astype(np.float64) - mean.astype(np.float64))
            d2 = d * d
            d2[rej] = 0.0
            ss = np.zeros(cols.size, dtype=np.float32)
            for f in range(k):
                v = d2[f] + ss
                step = (v * up).astype(np.float32)
                lo = (v * down).astype(np.float32)
                if not np.array_equal(lo, step):
                    redo = np.flatnonzero((lo != step) & keep[f])
                    dl = s[f, redo].astype(ld) - mean[redo].astype(ld)
                    step[redo] = (dl * dl + ss[redo].astype(ld)).astype(np.float32)
                # A rejected sample's v is ss itself, which both casts return.
                ss = step
            var = ss / count
            std = np.sqrt(var.astype(np.float64)).astype(np.float32)
            threshold = kappa64 * std.astype(np.float64)
            far = d * (1 + 2.0 ** -51) > threshold
            near = far != (d * (1 - 2.0 ** -51) > threshold)
            if near.any():
                redo = np.nonzero(near)
                dl = np.abs(s[redo].astype(ld) - mean[redo[1]].astype(ld))
                far[redo] = dl > threshold[redo[1]].astype(ld)
            newly = far & keep
            rejected[:, cols] = rej | newly
            active[cols] = newly.any(axis=0)
    return (~rejected).sum(axis=0, dtype=np.int32)


def _bin_frame(block):
    frame = np.array(block[0], dtype=np.float32)
    nrows, ncols = frame.shape
    h, w = nrows // 2, ncols // 2
    nodata = np.isnan(frame[:2 * h, :2 * w]).reshape(h, 2, w, 2).any(axis=(1, 3))
    frame[np.isnan(frame)] = 0.0
    out = _ic.binning2x2(frame, _NEVER_BLANK)
    out[nodata] = np.nan
    return out[np.newaxis]


# ---------------------------------------------------------------------------
# Execution
# ---------------------------------------------------------------------------

def _band_rows(limit, threads, nframes, ncols, nrows, in_memory, fixed_threads, counts=False):
    """Rows per task, rows per sub-band, and how many tasks may run at once.

    A task reads its rows a sub-band at a time, each about _CACHE_BAND_BYTES
    of samples so that it is clipped while in the cache, and holds one
    sub-band's working set (_BAND_BYTES_PER_SAMPLE per sample) besides its
    results: the sub-bands of the tasks running at once must fit `limit`.
    Tasks span several sub-bands, so that per-task work stays small beside
    the clipping, yet number several per thread.  A dask array's chunks are
    held whole, so there a task is one sub-band.  The local scheduler runs
    only as many tasks at once as full sub-bands fit the budget; a
    cluster's threads are its own (fixed_threads), so there the sub-bands
    shrink instead, to a row at the least.  Survivor counts add their
    temporaries, a fixed amount per task."""
    per_row = max(1, nframes * ncols * _BAND_BYTES_PER_SAMPLE)
    threads = max(1, threads)
    extra = _SURVIVOR_BLOCK_SAMPLES * _SURVIVOR_BYTES_PER_SAMPLE if counts else 0
    cache_rows = max(1, min(nrows, _CACHE_BAND_BYTES // max(1, nframes * ncols * 4)))
    if not fixed_threads:
        # Full sub-bands on fewer threads beat thin ones on all: the reading
        # is bound by memory bandwidth and thin sub-bands cost more passes
        # through the interpreter lock.
        threads = max(1, min(threads, int(limit // (cache_rows * per_row + extra))))
    fit = int((limit - threads * extra) // (threads * per_row))
    sub_rows = max(1, min(fit, cache_rows))
    if in_memory:
        return sub_rows, sub_rows, threads
    per_task = -(-nrows // (4 * threads))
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


# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------

def _check_clip_parameters(kappa, niter):
    if isinstance(kappa, bool) or not isinstance(kappa, numbers.Real):
        raise TypeError("kappa must be a real number, not %r" % (kappa,))
    if isinstance(niter, bool) or not isinstance(niter, numbers.Integral):
        raise TypeError("niter must be an integer, not %r" % (niter,))
    if not kappa >= 0:
        raise ValueError("kappa must be a number >= 0, not %r" % (kappa,))
    if niter < 0:
        raise ValueError("niter must be >= 0, not %r" % (niter,))
    if niter >= 2 ** 31:
        raise ValueError("niter = %d does not fit a 32-bit signed integer" % niter)
    return float(kappa), int(niter)


def _check_blank(blank):
    if blank is None:
        return None
    if isinstance(blank, bool) or not isinstance(blank, numbers.Real):
        raise TypeError("blank must be a real number, not %r" % (blank,))
    if math.isnan(blank):
        raise ValueError("blank must not be NaN: NaN samples are no-data already")
    return np.float32(blank)


def _history(kappa, niter, stack, transforms):
    lines = ["imagecube %s: sigma-clipped mean of %d frames, kappa=%r niter=%d"
             % (getattr(_ic, "__version__", ""), stack.shape[0], kappa, niter)]
    for f, t in enumerate(transforms):
        if t is None:
            continue
        parts = []
        if t.factor is not None:
            parts.append("scale %r" % float(t.factor))
        if t.angle is not None:
            parts.append("rotate %r deg" % float(t.angle))
        if t.factor is not None or t.angle is not None:
            parts.append("about (%r, %r)" % tuple(float(v) for v in t.center))
        if t.shift is not None:
            parts.append("shift (%r, %r)" % tuple(float(v) for v in t.shift))
        lines.append("frame %d (%s): %s" % (f, os.path.basename(stack.names[f]), ", ".join(parts)))
    return lines


def _header_after_transform(header, transform):
    """``header`` (a copy) with its WCS moved as `align` moves the frame.

    A shift moves content by (rows, columns): a sky position at pixel p lies
    at p + shift afterwards, so CRPIX1 gains the column shift and CRPIX2 the
    row shift.  A rotation or a magnification would change the pixel matrix
    too; it is recorded in the HISTORY instead, and the WCS left as it
    was."""
    if header is None or transform is None:
        return header
    out = header.copy()
    if transform.angle is not None or transform.factor is not None:
        out.add_history("imagecube: WCS not adjusted for this frame's rotation or scale")
        return out
    if transform.shift is not None:
        for axis, offset in ((1, transform.shift[1]), (2, transform.shift[0])):
            key = "CRPIX%d" % axis
            if key in out:
                out[key] = float(out[key]) + float(offset)
    return out


def _strip_data_keywords(header):
    for key in ("XTENSION", "PCOUNT", "GCOUNT", "EXTNAME", "EXTVER", "BSCALE", "BZERO",
                "BLANK", "CHECKSUM", "DATASUM"):
        header.remove(key, ignore_missing=True, remove_all=True)


def _remove_tree(path):
    if path is not None:
        shutil.rmtree(path, ignore_errors=True)


def _is_dask_array(a):
    return type(a).__module__.startswith("dask.array")


def _token(*args):
    from dask.base import tokenize

    return tokenize(*args)
