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

import os

import numpy as np

from ._align import _align_frame, _bin_frame, _frame_transforms
from ._checks import DEFAULT_KAPPA, DEFAULT_MEMORY_LIMIT, DEFAULT_NITER, InputError
from ._checks import _check_blank, _check_clip_parameters, _is_dask_array, parse_memory_limit
from ._clip import _clip_band
from ._methods import DEFAULT_METHOD, METHODS, CombineMethod, _check_method, _method_history
from ._methods import _per_frame
from ._fits import write_fits_atomically
from ._frames import FrameStack, _stack_from_arrays, _stack_from_cube, _stack_from_fits
from . import _wcs
from ._wcs import DEFAULT_WCS_TOLERANCE, wcs_shifts
from . import _register
from ._register import DEFAULT_MIN_QUALITY, DEFAULT_UPSAMPLE, RegistrationWarning
from ._headers import CombineResult, _check_wcs_numbers, _combined_header
from ._headers import _header_after_transform
from ._headers import _history
from ._bandpass import _aligns_in_one_call, _descriptors_per_task
from ._schedule import (_all_threads, _band_rows, _combine_graph, _combine_now,
                        _resolve_scheduler, _run)

__all__ = [
    "combine", "align", "bin2x2", "clipped_mean", "open_stack", "binned_header",
    "parse_memory_limit", "write_fits_atomically", "FrameStack", "CombineResult", "InputError",
    "wcs_shifts", "find_shifts", "RegistrationWarning",
]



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
            factors=None, center=None, align=None, reference=0,
            wcs_tolerance=DEFAULT_WCS_TOLERANCE, hdu=0, mask=None, mask_hdu=None, blank=None,
            counts=False, method=DEFAULT_METHOD, nlow=1, nhigh=1, scale=None, zero=None,
            weights=None, stats_section=None, uncertainty=False, rejected=False,
            memory_limit=DEFAULT_MEMORY_LIMIT, scheduler=None,
            num_workers=None, progress=None, workdir=None, compute=True):
    """The no-data-aware combination of a stack, optionally aligned: by
    default its sigma-clipped mean.

    By default each output pixel is ``imagecube.sigma_clip`` of that pixel's
    valid samples, in frame order, bit for bit, and NaN where none is valid.
    Where no sample of a pixel is missing, this is what
    `imagecube.robust_mean` gives for it.  ``method`` chooses another
    combination; docs/stack.md defines each one's roundings.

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
    align, reference, wcs_tolerance : optional
        ``align="wcs"`` fits each frame's transform onto ``reference``
        through the WCS instead; see `align`.  Each frame's largest
        residual of the fit goes into ``parameters`` (the HISTORY).
    hdu, mask, mask_hdu, blank : optional
        How the frames are read; see `open_stack`.
    counts : bool, optional
        Also give, per pixel, the number of valid samples and the number that
        survived the clipping.  Default False.
    method : {"mean-clip", "median", "minmax", "median-clip"}, optional
        How a pixel's valid samples are combined.  ``"mean-clip"`` (the
        default): the sigma-clipped mean above.  ``"median"``: their median;
        for an even number, the mean of the two middle values formed in
        binary64 and rounded once to float32.  ``"minmax"``: the mean of
        what is left after dropping the ``nlow`` lowest and ``nhigh``
        highest (NaN where no more than ``nlow + nhigh`` are valid).
        ``"median-clip"``: ``niter`` passes rejecting every sample farther
        than ``kappa`` standard deviations of the survivors from their
        median, then the mean of what survives.  The means are binary64
        sums in frame order, divided and rounded once to float32.
    nlow, nhigh : int, optional
        Samples dropped at each end by ``"minmax"``.  Default 1 and 1.
    scale, zero : sequence of float, str or None, optional
        Applied to every valid sample before combining, as
        float32(x * scale + zero) in binary64: one number per frame, a
        header keyword, or ``"median"`` (the frame's median over
        ``stats_section``, before alignment).  A keyword's or a median's
        value v_f gives, relative to the first frame, scale v_0 / v_f and
        zero s_0 v_0 - s_f v_f.  Default None (1 and 0).
    weights : sequence of float, str or None, optional
        Weights of the means (not of the median): one number per frame
        (finite, not negative) or a header keyword.  The mean of the
        survivors becomes sum(w x) / sum(w); rejection is unchanged.
    stats_section : (r0, r1, c0, c1), optional
        Rows r0:r1 and columns c0:c1 of each frame for the ``"median"``
        statistics; only those rows are read.  Default: the whole frame.
    uncertainty : bool, optional
        Also give ``uncertainty``: the population standard deviation of the
        surviving samples over the square root of their number; the counts
        come with it.  Default False.
    rejected : bool, optional
        Also give ``rejected``, (nframes, nrows, ncols) uint8, 1 where a
        frame's valid sample was rejected.  Default False.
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
        Accepted for compatibility and not used: aligned frames are no
        longer spilled to disk, each band task aligns the rows it needs.
    compute : bool, optional
        Compute at once (default True).  With False the result holds lazy
        dask arrays, which read the inputs when they are computed; nothing
        else needs to outlive the call.

    Returns
    -------
    CombineResult
        ``data`` (float32, (nrows, ncols)), and with ``counts`` ``nvalid`` and
        ``nkept`` (int32), as numpy arrays, or dask arrays when ``compute`` is
        False; ``header``, the first FITS frame's header, its WCS moved by
        that frame's shift, with NCOMBINE, EXPTIME (the mean), TEXPTIME
        (the sum), DATE-OBS, DATE-BEG and DATE-END of the combination, or
        None.  With ``uncertainty``, ``uncertainty`` (float32) and ``nrej``
        (int32, ``nvalid - nkept``); with ``rejected``, ``rejected`` (uint8,
        (nframes, nrows, ncols)).

    Raises
    ------
    ValueError
        ``kappa`` is negative or NaN, ``niter`` is negative, or a parameter
        is malformed: an unknown ``method``, a negative ``nlow`` or
        ``nhigh``, a per-frame value of the wrong length, not finite, a
        zero scale, a negative weight, weights with the median, a
        ``stats_section`` outside the frame.
    InputError
        An input cannot be read (see `open_stack`), or a frame lacks the
        header keyword named by ``scale``, ``zero`` or ``weights``.
    """
    kappa, niter = _check_clip_parameters(kappa, niter)
    method, nlow, nhigh = _check_method(method, nlow, nhigh)
    stack = open_stack(frames, hdu=hdu, mask=mask, mask_hdu=mask_hdu, blank=blank)
    shifts, angles, factors, center, registered = _wcs.alignment_parameters(
        stack, align, reference, wcs_tolerance, shifts, angles, factors, center, hdu)
    transforms = _frame_transforms(stack, shifts, angles, factors, center)
    if transforms[0] is not None:
        _check_wcs_numbers(stack.names[0], stack.header)
    limit = parse_memory_limit(memory_limit)
    scheduler, threads = _resolve_scheduler(scheduler, num_workers)
    nframes, nrows, ncols = stack.shape
    if weights is not None and method == "median":
        raise ValueError("weights apply to the means; the median takes none")
    scale, zero, weights, per_frame = _per_frame(stack, scale, zero, weights, stats_section)
    plan = CombineMethod(method, nlow=nlow, nhigh=nhigh, scale=scale, zero=zero,
                         weights=weights, uncertainty=uncertainty, rejected=rejected)
    counts = counts or bool(uncertainty)

    band_input = stack._band_input(transforms)
    # Computed here from files, the band tasks fill the results in place,
    # and where the core reads, aligns and clips a sub-band in one call no
    # frame's window is held beside the band.
    direct = compute and isinstance(scheduler, str) and band_input.cube is None
    in_one_call = direct and _aligns_in_one_call(band_input.sources, band_input.transforms)
    rows, sub_rows, threads = _band_rows(limit, threads, nframes, ncols, nrows,
                                         in_memory=band_input.cube is not None,
                                         fixed_threads=not isinstance(scheduler, str),
                                         counts=counts and plan.plain,
                                         aligned=band_input.aligned and not in_one_call,
                                         all_threads=_all_threads(scheduler, threads))
    descriptors = _descriptors_per_task(threads)
    method = None if plan.plain else plan
    if not direct:
        result = _combine_graph(band_input, stack.shape, rows, sub_rows, kappa, niter, counts,
                                descriptors, method)
    header, notes = _combined_header(_header_after_transform(stack.header, transforms[0]),
                                     stack)
    # A FrameStack given as frames does not say how it was opened.
    reading = () if isinstance(frames, FrameStack) else (
        [("hdu", hdu), ("mask_hdu", mask_hdu), ("blank", _check_blank(blank))]
        + ([("mask", True)] if mask is not None else []))
    described = {"header": header,
                 "parameters": _history(stack, transforms,
                                        *_method_history(plan, kappa, niter), reading,
                                        list(notes) + per_frame),
                 "inputs": stack.names}
    described["parameters"].extend(registered)
    described["rejected_frames"] = nframes if plan.rejected else None
    if not compute:
        return CombineResult(*result, **described)
    what = "combining %d frames" % nframes
    if direct:
        values = _combine_now(band_input, stack.shape, rows, sub_rows, kappa, niter, counts,
                              descriptors, method, scheduler, threads, progress, what)
    else:
        values = _run(result, scheduler, threads, progress, what)
    return CombineResult(*values, **described)


def align(frames, *, shifts=None, angles=None, factors=None, center=None, align=None,
          reference=0, wcs_tolerance=DEFAULT_WCS_TOLERANCE, hdu=0, mask=None, mask_hdu=None,
          blank=None):
    """Resample every frame with its own transform, keeping track of no-data.

    Each frame is magnified by its factor and turned by its angle, both
    about ``center``, then shifted, with the exports `imagecube.scale`,
    `imagecube.rotate` and `imagecube.translate`; a component that is the
    identity (factor 1, angle 0, shift (0, 0)) is not applied.  Each export
    interpolates once, and a shift after a turn or a magnification is
    folded into that step (as a move of its centre), so a frame is
    resampled once unless it is both magnified and turned.  Before each step the no-data pixels are set to 0, so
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
    align : {None, "wcs"}, optional
        ``"wcs"``: find each frame's shift, rotation and magnification
        itself, by fitting the map from its pixel grid onto the reference's
        through the two celestial WCS (see `wcs_shifts`); ``shifts``,
        ``angles``, ``factors`` and ``center`` are then not given.  The fit
        is made at the call, from the headers and the first rows of each
        frame that hold a valid pixel (a frame with none is refused).
        Default None: the transforms given.
    reference : int, str or os.PathLike, optional
        With ``align="wcs"``, the frame (an index) or FITS file whose pixel
        grid the frames are mapped onto.  Default 0, the first frame.
    wcs_tolerance : float, optional
        With ``align="wcs"``, the largest residual of a frame's fit allowed,
        in pixels.  Default 0.02.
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
        An input cannot be read (see `open_stack`), or, with ``align="wcs"``,
        a frame cannot be aligned through its WCS (see `wcs_shifts`).
    """
    stack = open_stack(frames, hdu=hdu, mask=mask, mask_hdu=mask_hdu, blank=blank)
    shifts, angles, factors, center, _ = _wcs.alignment_parameters(
        stack, align, reference, wcs_tolerance, shifts, angles, factors, center, hdu)
    transforms = _frame_transforms(stack, shifts, angles, factors, center)
    return stack._frames_array(lambda f: (_align_frame, transforms[f]))


def find_shifts(frames, reference=0, *, upsample=DEFAULT_UPSAMPLE, region=None,
                min_quality=DEFAULT_MIN_QUALITY, num_workers=None, hdu=0, mask=None,
                mask_hdu=None, blank=None):
    """Each frame's sub-pixel shift onto a reference, from the pixels.

    Each frame is correlated with the reference by upsampled phase
    correlation (`skimage.registration.phase_cross_correlation`): the sky
    level (the median of the valid pixels) is removed, no-data (NaN, masks,
    ``blank``) is set to 0 so that it adds nothing, and a Tukey window
    tapers the edges, where content leaves or enters the frame.  Frames run
    in a pool of threads (the FFTs release the interpreter lock).

    Parameters
    ----------
    frames : FrameStack or anything `open_stack` takes
        The stack.
    reference : int, str or os.PathLike, optional
        The frame the others are registered onto: an index, or a FITS file
        (one of the frames, or another image of their shape).  Default 0.
    upsample : int, optional
        The correlation peak is located to 1/upsample of a pixel.  Default
        50.
    region : int or (int, int), optional
        Correlate over the central region of this many rows and columns.
        Default: the whole frame, up to 1024 x 1024.
    min_quality : float, optional
        A frame whose quality is below this is warned about
        (`RegistrationWarning`), by file name.  Default 3.
    num_workers : int, optional
        Threads.  Default: every core.
    hdu, mask, mask_hdu, blank : optional
        How the frames are read; see `open_stack`.

    Returns
    -------
    astropy.table.Table
        One row per frame: ``file``; ``dy``, ``dx``, the rows and columns by
        which the frame's content moves onto the reference (the shifts
        table ``imagecube combine --shifts`` reads, and `align`'s
        ``shifts``); ``quality``, the height of the correlation peak over
        that of the next highest peak away from it (NaN for the reference
        itself; a clear match gives tens, noise about 1).

    Raises
    ------
    InputError
        A frame (or the reference) holds no valid pixel, or cannot be read;
        see `open_stack`.
    ValueError
        ``upsample`` or ``region`` is malformed, ``reference`` is not a
        frame.
    """
    stack = open_stack(frames, hdu=hdu, mask=mask, mask_hdu=mask_hdu, blank=blank)
    return _register.find_shifts(stack, reference, upsample=upsample, region=region,
                                 min_quality=min_quality, num_workers=num_workers,
                                 reading={"hdu": hdu, "mask_hdu": mask_hdu, "blank": blank})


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
    _check_wcs_numbers("header", header)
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
