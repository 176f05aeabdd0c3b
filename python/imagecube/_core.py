"""The tool's native core (libimagecube_core.so): the sample-level steps of
`imagecube.stack`, each one ctypes call, which releases the interpreter
lock for its whole duration.

Private to the package.  Every function checks its arrays (type, dtype,
layout, shape, overlap) and raises before the call; none converts or copies
an input.
"""

import ctypes

import numpy as np

from . import _loader

__all__ = ["clip_band", "robust_mean_rows", "fits_rows_to_float32", "fits_mask_rows",
           "resample_rows", "resample_frames", "export_rows", "source_rows"]

_i = ctypes.c_int
_i64 = ctypes.c_int64
_f = ctypes.c_float
_d = ctypes.c_double
_p = ctypes.c_void_p

_EINVAL, _ENOMEM = -1, -2
_INT32_MAX = 2 ** 31 - 1

# name -> argument types; every function returns int (0 or _EINVAL/_ENOMEM).
_SIGNATURES = {
    "ic_core_clip_band": [_i, _i64, _i64, _p, _f, _i, _p, _p, _p],
    "ic_core_robust_mean_rows": [_i, _i, _i, _p, _f, _i, _i, _i, _p],
    "ic_core_fits_to_float32": [_p, _i, _i64, _d, _d, _i, _i64, _p],
    "ic_core_fits_mask": [_p, _i, _i64, _d, _d, _i, _i64, _p],
    "ic_core_source_rows": [_i, _p, _i, _i, _i, _i, _p, _p],
    "ic_core_resample_rows": [_i, _p, _i, _i, _p, _p, _i, _i, _i, _i, _p, _p],
    "ic_core_export_rows": [_i, _p, _i, _i, _p, _i, _i, _i, _i, _p],
    "ic_core_resample_frames": [_i, _p, _p],
}

# One immutable prototype per function, bound to the loaded library at each
# call, so that threads calling at once share no mutable function object
# (setting argtypes on the library's own would be such a write).
#
# A call through CFUNCTYPE lets go of the interpreter lock and takes it back
# after, and with many threads taking it back means waiting for another to
# let go.  A function that returns in well under a microsecond (a bound on
# source rows) keeps the lock instead (PYFUNCTYPE): a band task calls it
# for every frame of every sub-band.
_KEEPS_THE_LOCK = {"ic_core_source_rows"}
_PROTOTYPES = {name: (ctypes.PYFUNCTYPE if name in _KEEPS_THE_LOCK else ctypes.CFUNCTYPE)(
    ctypes.c_int, *args) for name, args in _SIGNATURES.items()}

# The resampling steps: kind -> (code, the parameters in the order the
# library takes them).
_STEPS = {
    "translate": (0, ("shift",)),
    "rotate": (1, ("center", "angle")),
    "scale": (2, ("center", "factor")),
    "tilt": (3, ("angle", "pivot")),
}

# Bytes per stored value of each FITS BITPIX.
_FITS_ITEMSIZE = {8: 1, 16: 2, 32: 4, 64: 8, -32: 4, -64: 8}


def clip_band(band, kappa, niter, out=None):
    """The clipped mean of each pixel's valid samples, with its counts.

    For each pixel, `sigma_clip` of its valid (not NaN) samples in frame
    order, NaN where none is valid; where every sample is valid, exactly
    what `imagecube.robust_mean` gives.

    Parameters
    ----------
    band : numpy.ndarray
        float32 (native), shape (nframes, h, w); each frame's h x w pixels
        contiguous and row-major (``band[f]`` C-contiguous), the frames any
        whole number of elements apart, at least h * w.  So a band of rows
        of a C-contiguous cube, ``cube[:, r0:r1]``, passes without a copy.
        NaN marks no-data.  Only read.
    kappa : float
        Rejection threshold in standard deviations, rounded to float32.
    niter : int
        Number of clipping passes.
    out : tuple of three numpy.ndarray, optional
        (mean, nvalid, nkept) to write into: C-contiguous (h, w) arrays of
        float32, int32 and int32, writeable, sharing no memory with `band`
        or each other.  Default None: new arrays.

    Returns
    -------
    mean : numpy.ndarray
        float32 (h, w).
    nvalid : numpy.ndarray
        int32 (h, w), the number of valid samples of each pixel.
    nkept : numpy.ndarray
        int32 (h, w), how many of them the clip kept (0 where none is
        valid or none survives).

    Raises
    ------
    TypeError
        `band` or an output is not a numpy.ndarray of the dtype named.
    ValueError
        A shape, layout or overlap is not as described, or `niter` does
        not fit 32 bits.
    MemoryError
        The call's scratch could not be allocated.
    """
    nframes, h, w, npix, stride = _band_layout(band)
    if out is None:
        out = (np.empty((h, w), np.float32), np.empty((h, w), np.int32),
               np.empty((h, w), np.int32))
    else:
        if not isinstance(out, tuple) or len(out) != 3:
            raise TypeError("out must be a tuple (mean, nvalid, nkept)")
        for a, dtype, name in zip(out, (np.float32, np.int32, np.int32),
                                  ("out[0] (mean)", "out[1] (nvalid)", "out[2] (nkept)")):
            _check_output(a, dtype, name, (h, w), [band])
        _check_disjoint(out, "out")
    mean, nvalid, nkept = out
    _call("ic_core_clip_band", nframes, npix, stride, _ptr(band), _f32(kappa, "kappa"),
          _int32(niter, "niter"), _ptr(mean), _ptr(nvalid), _ptr(nkept))
    return mean, nvalid, nkept


def robust_mean_rows(cube, kappa, niter, r0, r1, out):
    """Rows r0 to r1 of `imagecube.robust_mean` of a whole cube, bit for bit.

    NaN is an ordinary sample, as in `robust_mean`.  Threads that each take
    their own rows of one `out` split a combination without copying.

    Parameters
    ----------
    cube : numpy.ndarray
        float32 (native), C-contiguous, (nframes, nrows, ncols).  Only read.
    kappa : float
        Rejection threshold in standard deviations, rounded to float32.
    niter : int
        Number of clipping passes.
    r0, r1 : int
        The rows, 0 <= r0 <= r1 <= nrows.
    out : numpy.ndarray
        float32, C-contiguous, writeable, (nrows, ncols), sharing no memory
        with `cube`.  Only its rows r0 to r1 are written.

    Returns
    -------
    numpy.ndarray
        `out`.

    Raises
    ------
    TypeError
        `cube` or `out` is not a float32 numpy.ndarray.
    ValueError
        A shape or layout is not as described, the rows are out of range,
        or an integer does not fit 32 bits.
    MemoryError
        The call's scratch could not be allocated.
    """
    _check_array(cube, np.float32, "cube", ndim=3)
    if not cube.flags.c_contiguous:
        raise ValueError("cube must be C-contiguous")
    nframes, nrows, ncols = cube.shape
    for n, name in ((nframes, "nframes"), (nrows, "nrows"), (ncols, "ncols")):
        _check_int32(n, "cube: " + name)
    _check_output(out, np.float32, "out", (nrows, ncols), [cube])
    r0, r1 = _int32(r0, "r0"), _int32(r1, "r1")
    if not 0 <= r0 <= r1 <= nrows:
        raise ValueError("rows %d to %d are not within 0 to %d" % (r0, r1, nrows))
    _call("ic_core_robust_mean_rows", nframes, nrows, ncols, _ptr(cube), _f32(kappa, "kappa"),
          _int32(niter, "niter"), r0, r1, _ptr(out))
    return out


def fits_rows_to_float32(raw, bitpix, bscale=1.0, bzero=0.0, blank=None, out=None):
    """Stored FITS pixels, as they lie in the file, to float32.

    Each value is BZERO + BSCALE * stored, taken exactly and rounded once
    to float32 (nearest, ties to even), so that BZERO 2**63 over 64-bit
    integers or 2**31 over 32-bit ones loses nothing.  An integer pixel
    whose stored value equals `blank` is NaN; a NaN stays NaN.

    Parameters
    ----------
    raw : numpy.ndarray
        The big-endian stored values as bytes: any C-contiguous array (e.g.
        uint8) of exactly ``out.size * itemsize`` bytes, itemsize 1, 2, 4
        or 8 as `bitpix` says.  Only read, unless it is `out`'s own memory
        starting at its first byte, which is how rows are converted in
        place: read the bytes into ``out.view(np.uint8)`` (BITPIX 8, 16,
        32, -32) or into a buffer that `out` views from its start.
    bitpix : int
        8 (unsigned bytes), 16, 32, 64 (signed integers), -32 or -64
        (IEEE floats).
    bscale, bzero : float
        The header's BSCALE and BZERO, finite.
    blank : int, optional
        The header's BLANK, for integer images; ignored for float ones.
    out : numpy.ndarray, optional
        float32, C-contiguous, writeable; the number of values is its
        size.  Default None: a new 1-D array of ``raw.nbytes // itemsize``.

    Returns
    -------
    numpy.ndarray
        `out`.

    Raises
    ------
    TypeError
        `raw` or `out` is not a numpy.ndarray, `out` not float32, or a
        parameter is not a number.
    ValueError
        An unknown BITPIX, a non-finite BSCALE or BZERO, a BLANK beyond 64
        bits, a size or layout that does not match, or `raw` overlapping
        `out` other than from its first byte.
    """
    size, count, out = _fits_arrays(raw, bitpix, out, np.float32)
    has_blank, blank = _fits_blank(blank)
    _call("ic_core_fits_to_float32", _ptr(raw), bitpix, count, *_fits_scaling(bscale, bzero),
          has_blank, blank, _ptr(out))
    return out


def fits_mask_rows(raw, bitpix, bscale=1.0, bzero=0.0, blank=None, out=None):
    """Stored FITS mask pixels to bad-pixel flags.

    A pixel is bad where its physical value, BZERO + BSCALE * stored, is not
    zero (a NaN is not zero), or where an integer pixel's stored value
    equals `blank`.  The test is on the value: an unsigned mask stored with
    BZERO 32768 is bad only where its value is nonzero.

    Parameters
    ----------
    raw : numpy.ndarray
        The big-endian stored values as bytes, as for
        `fits_rows_to_float32`; `out`'s own memory from its first byte is
        allowed.
    bitpix : int
        8, 16, 32, 64, -32 or -64.
    bscale, bzero : float
        The header's BSCALE and BZERO, finite.
    blank : int, optional
        The header's BLANK, for integer masks.
    out : numpy.ndarray, optional
        bool (or uint8), C-contiguous, writeable; the number of values is
        its size.  Default None: a new 1-D bool array.

    Returns
    -------
    numpy.ndarray
        `out`, True (1) where bad.

    Raises
    ------
    TypeError, ValueError
        As `fits_rows_to_float32`.
    """
    if out is not None and isinstance(out, np.ndarray) and out.dtype == np.uint8:
        dtype = np.uint8
    else:
        dtype = np.bool_
    size, count, out = _fits_arrays(raw, bitpix, out, dtype)
    has_blank, blank = _fits_blank(blank)
    _call("ic_core_fits_mask", _ptr(raw), bitpix, count, *_fits_scaling(bscale, bzero),
          has_blank, blank, _ptr(out))
    return out


def resample_rows(kind, window, first, nrows, r0, r1, *, shift=None, center=None, angle=None,
                  factor=None, pivot=None, window_valid=None, out=None, out_valid=None):
    """Output rows r0 to r1 of one resampling step, with their validity.

    The values are those of the export (`imagecube.translate`, `rotate`,
    `scale`, `tilt_spectrum`) for those rows of the frame, bit for bit,
    computed with every invalid pixel of the window set to 0.  An output
    element is valid when every tap of non-zero weight lies in the frame on
    a valid pixel; invalid elements are NaN in `out`.

    Parameters
    ----------
    kind : {'translate', 'rotate', 'scale', 'tilt'}
        The step.
    window : numpy.ndarray
        float32 (native), C-contiguous, (count, ncols): rows `first` to
        ``first + count`` of the frame, holding at least the rows
        `source_rows` gives for r0 to r1.  Only read.
    first : int
        The frame row of ``window[0]``.
    nrows : int
        The frame's number of rows.
    r0, r1 : int
        The output rows, 0 <= r0 <= r1 <= nrows.
    shift : pair of float
        (rows, columns), for 'translate'.
    center : pair of float
        (row, column), for 'rotate' and 'scale'.
    angle : float
        Degrees, for 'rotate' and 'tilt'.
    factor : float
        For 'scale'.
    pivot : float
        For 'tilt'.
    window_valid : numpy.ndarray, optional
        bool, C-contiguous, the window's shape: which pixels are valid.
        Default None: those that are not NaN.
    out : numpy.ndarray, optional
        float32, C-contiguous, writeable, (r1 - r0, ncols), sharing no
        memory with the window.  Default None: a new array.
    out_valid : numpy.ndarray, optional
        bool, C-contiguous, writeable, (r1 - r0, ncols).  Default None: a
        new array.

    Returns
    -------
    out, out_valid : numpy.ndarray
        The values (NaN where invalid) and the validity.

    Raises
    ------
    TypeError
        An array is not a numpy.ndarray of the dtype named, or a parameter
        is not a number.
    ValueError
        An unknown kind, a missing or extra parameter, a shape, layout or
        overlap not as described, rows out of range, or a window that lacks
        rows the output reads.
    """
    code, params = _step(kind, shift, center, angle, factor, pivot)
    _check_array(window, np.float32, "window", ndim=2)
    if not window.flags.c_contiguous:
        raise ValueError("window must be C-contiguous")
    count, ncols = window.shape
    first, nrows = _int32(first, "first"), _int32(nrows, "nrows")
    r0, r1 = _int32(r0, "r0"), _int32(r1, "r1")
    if nrows < 1 or ncols < 1:
        raise ValueError("the frame must have rows and columns (nrows %d, ncols %d)"
                         % (nrows, ncols))
    if not 0 <= first <= nrows - count:
        raise ValueError("window rows %d to %d are not within the frame's %d"
                         % (first, first + count, nrows))
    if not 0 <= r0 <= r1 <= nrows:
        raise ValueError("rows %d to %d are not within 0 to %d" % (r0, r1, nrows))
    if window_valid is not None:
        _check_array(window_valid, np.bool_, "window_valid")
        if window_valid.shape != window.shape or not window_valid.flags.c_contiguous:
            raise ValueError("window_valid must be C-contiguous of the window's shape %s"
                             % (window.shape,))
    shape = (r1 - r0, ncols)
    if out is None:
        out = np.empty(shape, np.float32)
    else:
        _check_output(out, np.float32, "out", shape, [window])
    if out_valid is None:
        out_valid = np.empty(shape, np.bool_)
    else:
        _check_output(out_valid, np.bool_, "out_valid", shape, [window, out])
    s0, s1 = _source_rows(code, params, nrows, ncols, r0, r1)
    if s0 < s1 and (s0 < first or s1 > first + count):
        raise ValueError("output rows %d to %d read frame rows %d to %d; the window holds "
                         "%d to %d" % (r0, r1, s0, s1, first, first + count))
    _call("ic_core_resample_rows", code, params.ctypes.data, nrows, ncols, _ptr(window),
          None if window_valid is None else _ptr(window_valid), first, count, r0, r1,
          _ptr(out), _ptr(out_valid))
    return out, out_valid


class _FrameRows(ctypes.Structure):
    """One frame's step for ic_core_resample_frames (core.h)."""

    _fields_ = [("kind", ctypes.c_int32), ("nrows", ctypes.c_int32),
                ("ncols", ctypes.c_int32), ("first", ctypes.c_int32),
                ("count", ctypes.c_int32), ("r0", ctypes.c_int32), ("r1", ctypes.c_int32),
                ("pad", ctypes.c_int32), ("params", ctypes.c_float * 4),
                ("window", ctypes.c_void_p), ("out", ctypes.c_void_p)]


def resample_frames(jobs):
    """`resample_rows` of many frames in one call, each window's no-data
    marked by NaN, without returning to the interpreter between frames.

    Parameters
    ----------
    jobs : sequence of tuple
        (kind, parameters, window, first, nrows, r0, r1, out) per frame:
        `kind` and `parameters` (a dict of ``shift``, ``center``, ``angle``,
        ``factor`` or ``pivot``) as `resample_rows` takes them; `window` a
        C-contiguous float32 (count, ncols) array of the frame's rows from
        `first`, holding those `source_rows` names; `out` a C-contiguous
        writeable float32 (r1 - r0, ncols) array sharing no memory with any
        window.

    Raises
    ------
    TypeError, ValueError
        As `resample_rows`, naming the job.
    MemoryError
        The call's scratch could not be allocated.
    """
    items = (_FrameRows * len(jobs))()
    keep = []
    for i, (it, job) in enumerate(zip(items, jobs)):
        kind, kw, window, first, nrows, r0, r1, out = job
        code, params = _step(kind, kw.get("shift"), kw.get("center"), kw.get("angle"),
                             kw.get("factor"), kw.get("pivot"))
        for a, name in ((window, "window"), (out, "out")):
            if not isinstance(a, np.ndarray) or a.dtype != np.float32 or a.ndim != 2 \
                    or not a.flags.c_contiguous:
                raise TypeError("job %d: %s must be a C-contiguous 2-D float32 array" % (i, name))
        count, ncols = window.shape
        if out.shape != (r1 - r0, ncols) or not out.flags.writeable:
            raise ValueError("job %d: out has shape %s, rows %d to %d of %d columns need %s"
                             % (i, out.shape, r0, r1, ncols, (r1 - r0, ncols)))
        it.kind, it.nrows, it.ncols = code, _int32(nrows, "nrows"), ncols
        it.first, it.count, it.r0, it.r1 = first, count, r0, r1
        it.params[:3] = [float(v) for v in params[:3]]
        it.window, it.out = window.ctypes.data, out.ctypes.data
        keep.append((window, out))
    failed = ctypes.c_int(-1)
    rc = _function("ic_core_resample_frames")(len(jobs), ctypes.addressof(items),
                                              ctypes.addressof(failed))
    if rc == _ENOMEM:
        raise MemoryError("ic_core_resample_frames: no memory for its scratch")
    if rc != 0:
        raise ValueError("job %d: rows %d to %d were refused (a window without the rows "
                         "they read, or rows outside the frame)"
                         % (failed.value, jobs[failed.value][5], jobs[failed.value][6]))


def export_rows(kind, window, first, nrows, r0, r1, out, *, shift=None, center=None,
                angle=None, factor=None, pivot=None):
    """Output rows r0 to r1 of one resampling step, exactly as the export
    (`imagecube.translate`, `rotate`, `scale`, `tilt_spectrum`) writes them
    for those rows of the frame: no validity, taps outside the frame count
    as nothing.  This is what lets the binding split one frame's rows over
    threads.

    Parameters
    ----------
    kind, window, first, nrows, r0, r1, shift, center, angle, factor, pivot
        As `resample_rows`; the window must hold the rows `source_rows`
        gives.
    out : numpy.ndarray
        float32, C-contiguous, writeable, (r1 - r0, ncols), sharing no
        memory with the window.

    Returns
    -------
    numpy.ndarray
        `out`.

    Raises
    ------
    TypeError, ValueError
        As `resample_rows`.
    """
    code, params = _step(kind, shift, center, angle, factor, pivot)
    _check_array(window, np.float32, "window", ndim=2)
    if not window.flags.c_contiguous:
        raise ValueError("window must be C-contiguous")
    count, ncols = window.shape
    first, nrows = _int32(first, "first"), _int32(nrows, "nrows")
    r0, r1 = _int32(r0, "r0"), _int32(r1, "r1")
    if nrows < 1 or ncols < 1 or not 0 <= first <= nrows - count or not 0 <= r0 <= r1 <= nrows:
        raise ValueError("rows %d to %d from window rows %d to %d do not fit a frame of %d rows"
                         % (r0, r1, first, first + count, nrows))
    _check_output(out, np.float32, "out", (r1 - r0, ncols), [window])
    _call("ic_core_export_rows", code, params.ctypes.data, nrows, ncols, _ptr(window), first,
          count, r0, r1, _ptr(out))
    return out


def source_rows(kind, nrows, ncols, r0, r1, *, shift=None, center=None, angle=None,
                factor=None, pivot=None):
    """The frame rows that output rows r0 to r1 of a step read.

    Parameters
    ----------
    kind, shift, center, angle, factor, pivot
        As `resample_rows`.
    nrows, ncols : int
        The frame's shape.
    r0, r1 : int
        The output rows, 0 <= r0 <= r1 <= nrows.

    Returns
    -------
    (s0, s1) : tuple of int
        Rows s0 to s1 of the frame (s0 == s1 when none), which a window
        must hold.

    Raises
    ------
    TypeError, ValueError
        As `resample_rows`.
    """
    code, params = _step(kind, shift, center, angle, factor, pivot)
    nrows, ncols = _int32(nrows, "nrows"), _int32(ncols, "ncols")
    r0, r1 = _int32(r0, "r0"), _int32(r1, "r1")
    if nrows < 1 or ncols < 1:
        raise ValueError("the frame must have rows and columns (nrows %d, ncols %d)"
                         % (nrows, ncols))
    if not 0 <= r0 <= r1 <= nrows:
        raise ValueError("rows %d to %d are not within 0 to %d" % (r0, r1, nrows))
    return _source_rows(code, params, nrows, ncols, r0, r1)


def _fits_arrays(raw, bitpix, out, dtype):
    if isinstance(bitpix, (bool, np.bool_)) or bitpix not in _FITS_ITEMSIZE:
        raise ValueError("bitpix must be one of 8, 16, 32, 64, -32, -64, not %r" % (bitpix,))
    size = _FITS_ITEMSIZE[bitpix]
    if not isinstance(raw, np.ndarray) or isinstance(raw, np.ma.MaskedArray):
        raise TypeError("raw must be a numpy.ndarray of bytes, not %s" % type(raw).__name__)
    if not raw.flags.c_contiguous:
        raise ValueError("raw must be C-contiguous")
    if out is None:
        if raw.nbytes % size:
            raise ValueError("raw holds %d bytes, not a whole number of %d-byte values"
                             % (raw.nbytes, size))
        out = np.empty(raw.nbytes // size, dtype)
    else:
        _check_array(out, dtype, "out")
        if not out.flags.c_contiguous:
            raise ValueError("out must be C-contiguous")
        if not out.flags.writeable:
            raise ValueError("out is read-only")
        if raw.nbytes != out.size * size:
            raise ValueError("raw holds %d bytes; %d values of BITPIX %d need %d"
                             % (raw.nbytes, out.size, bitpix, out.size * size))
        if np.shares_memory(raw, out) and raw.ctypes.data != out.ctypes.data:
            raise ValueError("raw overlaps out other than from its first byte")
    return size, out.size, out


def _fits_scaling(bscale, bzero):
    values = []
    for v, name in ((bscale, "bscale"), (bzero, "bzero")):
        if isinstance(v, (bool, np.bool_)) or not isinstance(
                v, (int, float, np.integer, np.floating)):
            raise TypeError("%s must be a real number, not %r" % (name, v))
        d = float(v)
        if not np.isfinite(d):
            raise ValueError("%s must be finite, not %r" % (name, v))
        if isinstance(v, (int, np.integer)) and d != v:
            raise ValueError("%s = %d is not exact in double precision" % (name, v))
        values.append(d)
    return values


def _fits_blank(blank):
    if blank is None:
        return 0, 0
    if isinstance(blank, (bool, np.bool_)) or not isinstance(blank, (int, np.integer)):
        raise TypeError("blank must be an integer or None, not %r" % (blank,))
    if not -2 ** 63 <= int(blank) < 2 ** 63:
        raise ValueError("blank = %d does not fit 64 bits" % blank)
    return 1, int(blank)


def _step(kind, shift, center, angle, factor, pivot):
    if kind not in _STEPS:
        raise ValueError("kind must be one of %s, not %r" % (", ".join(_STEPS), kind))
    code, names = _STEPS[kind]
    given = {"shift": shift, "center": center, "angle": angle, "factor": factor,
             "pivot": pivot}
    for name, value in given.items():
        if (value is None) == (name in names):
            raise ValueError("%s %s %s" % (kind, "needs" if value is None else "takes no",
                                           name))
    params = []
    for name in names:
        value = given[name]
        if name in ("shift", "center"):
            if isinstance(value, (str, bytes)) or np.ndim(value) != 1 or len(value) != 2:
                raise ValueError("%s must be a pair (row, column), not %r" % (name, value))
            params += [_f32(v, name) for v in value]
        else:
            params.append(_f32(value, name))
    return code, np.array(params + [0.0] * (3 - len(params)), np.float32)


def _source_rows(code, params, nrows, ncols, r0, r1):
    s0, s1 = ctypes.c_int(), ctypes.c_int()
    _call("ic_core_source_rows", code, params.ctypes.data, nrows, ncols, r0, r1,
          ctypes.byref(s0), ctypes.byref(s1))
    return s0.value, s1.value


def step_code(kind, *, shift=None, center=None, angle=None, factor=None, pivot=None):
    """A step as the core takes it: (its code, its parameters as a float32
    array of three), checked as `resample_rows` checks them."""
    return _step(kind, shift, center, angle, factor, pivot)


def provides(name):
    """Whether the core library loads and has the function `name` (an older
    or absent library leaves the stack and the binding to their fallbacks)."""
    try:
        _function(name)
    except (AttributeError, KeyError, OSError):
        return False
    return True


def _function(name, prototypes=None):
    """The library's `name`, typed by `prototypes` (default this module's);
    AttributeError when it lacks it."""
    return (_PROTOTYPES if prototypes is None else prototypes)[name](
        (name, _loader.load(_loader.CORE)))


def _call(name, *args, prototypes=None):
    rc = _function(name, prototypes)(*args)
    if rc == _ENOMEM:
        raise MemoryError("%s: no memory for its scratch" % name)
    if rc != 0:
        # The wrappers check every argument first; this is a fault of theirs.
        raise ValueError("%s refused its arguments (code %d)" % (name, rc))


def _ptr(a):
    return a.ctypes.data


def _band_layout(band):
    """(nframes, h, w, npix, frame stride in elements) of a band as the
    core's band functions take it, each frame's pixels C-contiguous and the
    frames a whole number of elements apart, at least h * w."""
    _check_array(band, np.float32, "band", ndim=3)
    nframes, h, w = band.shape
    npix = h * w
    if nframes and not band[0].flags.c_contiguous:
        raise ValueError("band: each frame's pixels must be contiguous and row-major")
    stride = band.strides[0] // band.itemsize if nframes > 1 else npix
    if nframes > 1 and (band.strides[0] % band.itemsize or stride < npix):
        raise ValueError("band: frames must lie a whole number of elements apart, "
                         "at least h * w = %d (the stride is %d bytes)" % (npix, band.strides[0]))
    _check_int32(nframes, "band: the number of frames")
    return nframes, h, w, npix, stride


def _check_array(a, dtype, name, ndim=None):
    if not isinstance(a, np.ndarray) or isinstance(a, np.ma.MaskedArray):
        raise TypeError("%s must be a numpy.ndarray, not %s" % (name, type(a).__name__))
    if a.dtype != np.dtype(dtype) or not a.dtype.isnative:
        raise TypeError("%s must be native %s, not %s" % (name, np.dtype(dtype), a.dtype))
    if ndim is not None and a.ndim != ndim:
        raise ValueError("%s must be %d-D, it has shape %s" % (name, ndim, a.shape))
    if not a.flags.aligned:
        raise ValueError("%s is not aligned" % name)


def _check_output(a, dtype, name, shape, inputs):
    _check_array(a, dtype, name)
    if a.shape != tuple(shape):
        raise ValueError("%s has shape %s, it needs %s" % (name, a.shape, tuple(shape)))
    if not a.flags.c_contiguous:
        raise ValueError("%s must be C-contiguous" % name)
    if not a.flags.writeable:
        raise ValueError("%s is read-only" % name)
    for x in inputs:
        if np.shares_memory(a, x):
            raise ValueError("%s shares memory with the input" % name)


def _check_disjoint(arrays, name):
    for i in range(len(arrays)):
        for j in range(i + 1, len(arrays)):
            if np.shares_memory(arrays[i], arrays[j]):
                raise ValueError("%s: items %d and %d share memory" % (name, i, j))


def _check_int32(n, name):
    if n > _INT32_MAX:
        raise ValueError("%s is %d; it must stay below 2**31" % (name, n))


def _int32(v, name):
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
        raise TypeError("%s must be an integer, not %r" % (name, v))
    v = int(v)
    if not -2 ** 31 <= v <= _INT32_MAX:
        raise ValueError("%s = %d does not fit 32 bits" % (name, v))
    return v


def _f32(v, name):
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, float, np.integer, np.floating)):
        raise TypeError("%s must be a real number, not %r" % (name, v))
    return float(np.float32(v))
