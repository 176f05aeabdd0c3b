"""numpy binding of the imagecube libraries (ctypes, native x86-64 build).

An image cube is a C-contiguous float32 array of shape (nframes, nrows,
ncols); a 2-D array (nrows, ncols) is taken as one frame.  Every function
returns a new float32 array, or fills and returns ``out=`` when given, and
gives bit for bit what the C export gives:

    translate(cube, shift)               shift = (rows, cols)
    rotate(cube, center, angle)          angle in degrees, center = (row, col)
    scale(cube, center, factor)
    tilt_spectrum(cube, angle, pivot)
    robust_mean(cube, kappa, niter)      -> one frame (nrows, ncols)
    binning2x2(cube, blank)              -> (nframes, nrows//2, ncols//2)
    sigma_clip(samples, kappa, niter)    -> numpy.float32

Input is checked before the library is called; what the C code cannot
survive or would get silently wrong raises instead:

* TypeError: not an ndarray, a dtype other than native float32, a masked
  array or an astropy Quantity (the C code would drop the mask or the
  unit), a parameter of the wrong type (a shift that is not a sequence or
  1-D array of two real numbers, a non-integer niter or blank).  Nothing is
  cast implicitly: convert with ``as_cube(a)``, which copies to
  C-contiguous float32 rounding to nearest.
* ValueError: a non-contiguous or unaligned array, a wrong number of
  dimensions, 2**31 elements or more in the cube or in one frame (the
  libraries index in signed 32-bit arithmetic), an ``out`` of the wrong
  shape, dtype or layout, read-only, or sharing memory with the input (two
  mappings of one file included), an integer outside the 32-bit range, a
  finite real that overflows float32.
* LibraryNotFoundError (an OSError): the library is not where the search
  looked; the message lists the places (see ``_loader``).

Real parameters are passed as float32, like the C interface: Python floats
are rounded to nearest.  NaN and infinities are valid and are passed on
unchanged; the libraries give them defined results (mostly a frame of
zeros for the resampling functions).

Calls release the GIL, so threads may work on different arrays at once.
Each call itself runs on every core by default, split over frames or rows
(``threads=``); the bits do not depend on the split, and ``threads=1``
makes the one call on the calling thread.
"""

import collections.abc
import ctypes
import math
import numbers
import sys

import numpy as np

from . import _split
from ._loader import ENV_VAR, LibraryNotFoundError, load, set_library_path
from ._memory import shares_memory
from ._version import __version__

__all__ = [
    "translate", "rotate", "scale", "tilt_spectrum", "robust_mean", "binning2x2",
    "sigma_clip", "as_cube", "set_library_path", "LibraryNotFoundError", "ENV_VAR",
]

_LIMIT = 2 ** 31  # elements, and each dimension, must stay below this
_f = ctypes.c_float
_i = ctypes.c_int
_p = ctypes.c_void_p

# name -> (library, argument types); every export returns int.
_SIGNATURES = {
    "Translate": ("bilinear", [_i, _i, _i, _p, _p, _p]),
    "Rotate": ("bilinear", [_i, _i, _i, _p, _p, _f, _p]),
    "Scale": ("bilinear", [_i, _i, _i, _p, _p, _f, _p]),
    "Tilt_spectrum": ("bilinear", [_i, _i, _i, _p, _f, _f, _p]),
    "Robust_mean": ("robustmean", [_i, _i, _i, _p, _f, _i, _p]),
    "Binning2x2": ("binning", [_i, _i, _i, _p, _p, _i]),
}
_SIGMA_CLIP = "_Z10sigma_clipPfifi"  # float sigma_clip(float*, int, float, int)


# Docstring sections every function shares, filled in by _doc.
_DOC = {
    "cube": """cube : numpy.ndarray
        float32 (native byte order), C-contiguous, of shape (nframes, nrows,
        ncols), or (nrows, ncols) for one frame; fewer than 2**31 elements.
        Only read.""",
    "out": """out : numpy.ndarray, optional
        Where to write the result: float32, C-contiguous, writeable, of the
        result's shape, sharing no memory with `cube`.  Default None: a new
        array.""",
    "raises": """TypeError
        `cube` (or `out`) is not a numpy.ndarray, or is a masked array or
        an astropy Quantity, or `cube` is not native float32 (convert with
        `as_cube`); a parameter is not of the type given above (bool is
        refused where a number is taken; a pair must be a sequence or a
        1-D array).
    ValueError
        `cube` has the wrong number of dimensions, is not C-contiguous or
        aligned, or has 2**31 elements or more, in all or in one frame;
        `out` has the wrong shape, dtype or layout, is read-only or shares
        memory with `cube`; a pair does not have two items; an integer
        does not fit 32 bits; a finite real overflows float32.
    LibraryNotFoundError
        The native library cannot be loaded (see `set_library_path`).""",
    "center": """center : pair of real
        (row, column) of the fixed point, each rounded to float32.""",
    "threads": """threads : int, optional
        How many threads the call may split over: None (the default) for
        every core the process may run on, 1 for one call on the calling
        thread.  The result is the same bits for every number; a small cube
        keeps to fewer.  The threads are started on first use and kept,
        idle, for later calls.  An interrupted call (KeyboardInterrupt)
        raises once the parts already running have returned, and the
        output's contents are then undefined.""",
}
# The functions that take threads= also refuse a bad one.
_DOC["raises_threads"] = (_DOC["raises"]
                          .replace("1-D array).", "1-D array); `threads` is not None or an integer.")
                          .replace("overflows float32.",
                                   "overflows float32;\n        `threads` is below 1."))
# The four resampling functions return what they are given.
_DOC["resampled"] = """Returns
    -------
    numpy.ndarray
        float32, the shape of `cube` (or `out` itself).

    Raises
    ------
    """ + _DOC["raises_threads"]


def _doc(fn):
    fn.__doc__ = fn.__doc__.format(**_DOC)
    return fn


def _export(name):
    lib_name, argtypes = _SIGNATURES[name]
    fn = getattr(load(lib_name), name)
    fn.argtypes = argtypes
    fn.restype = ctypes.c_int
    return fn


def as_cube(a):
    """`a` as the functions take it: a C-contiguous, aligned, native float32
    array.

    The functions never convert on their own; this is the conversion to
    call first.

    Parameters
    ----------
    a : array_like or NDData
        Any array numpy can convert, or an object holding its array in
        ``.data``, such as astropy's ``NDData`` and ``CCDData`` (its unit
        and metadata are not carried over).

    Returns
    -------
    numpy.ndarray
        `a` itself when it already qualifies, otherwise a C-contiguous
        float32 copy; float64 values are rounded to the nearest float32,
        overflowing to infinity.

    Raises
    ------
    TypeError
        `a` is a ``numpy.ma.MaskedArray``, or an NDData with a mask, whose
        mask would be lost, or an astropy ``Quantity``, whose unit would
        be.
    """
    if not isinstance(a, np.ndarray) and isinstance(getattr(a, "data", None), np.ndarray):
        if getattr(a, "mask", None) is not None:
            raise TypeError("%s has a mask, which as_cube would drop; set the masked samples "
                            "to NaN and use the no-data-aware imagecube.stack.combine, or "
                            "pass the data explicitly (.data)" % type(a).__name__)
        a = a.data
    _refuse_dropped_meaning(a, "a")
    return np.require(a, np.float32, ["C_CONTIGUOUS", "ALIGNED"])


def _refuse_dropped_meaning(a, name):
    """Refuses the ndarray subclasses whose extra meaning the C code cannot
    see: a mask (numpy.ma) and a unit (astropy.units.Quantity)."""
    if isinstance(a, np.ma.MaskedArray):
        raise TypeError("%s is a numpy.ma.MaskedArray, whose mask the libraries would ignore; "
                        "set the masked samples to NaN and use the no-data-aware "
                        "imagecube.stack.combine, or pass %s.filled(value) explicitly"
                        % (name, name))
    units = sys.modules.get("astropy.units")  # no Quantity exists before it is imported
    if units is not None and isinstance(a, units.Quantity):
        raise TypeError("%s is an astropy Quantity, whose unit the libraries would drop; "
                        "pass %s.to_value(unit) explicitly" % (name, name))


def _check_array(a, name, ndims):
    if not isinstance(a, np.ndarray):
        raise TypeError("%s must be a numpy.ndarray of float32, not %s; convert with "
                        "imagecube.as_cube()" % (name, type(a).__name__))
    _refuse_dropped_meaning(a, name)
    if a.ndim not in ndims:
        raise ValueError("%s must have %s dimensions, it has %d (shape %s)"
                         % (name, " or ".join(str(n) for n in ndims), a.ndim, a.shape))
    size = 1
    for n in a.shape:
        size *= n
    if size >= _LIMIT or any(n >= _LIMIT for n in a.shape):
        raise ValueError("%s has shape %s: the libraries index in 32 bits and take fewer "
                         "than 2**31 elements" % (name, a.shape))
    if a.dtype != np.float32:
        raise TypeError("%s has dtype %s, the libraries take native float32; convert "
                        "explicitly with imagecube.as_cube()" % (name, a.dtype))
    if not a.flags.c_contiguous:
        raise ValueError("%s is not C-contiguous; copy it with imagecube.as_cube() "
                         "(or numpy.ascontiguousarray)" % name)
    if not a.flags.aligned:
        raise ValueError("%s is not aligned to 4 bytes (a buffer read at an odd offset?), "
                         "which C cannot take; copy it with imagecube.as_cube()" % name)


def _dims(cube):
    _check_array(cube, "cube", (2, 3))
    nrows, ncols = cube.shape[-2:]
    # An empty cube can still have a huge frame, and Robust_mean writes one.
    if nrows * ncols >= _LIMIT:
        raise ValueError("cube has frames of %d x %d pixels: the libraries index in 32 bits "
                         "and take fewer than 2**31 elements in a frame" % (nrows, ncols))
    if cube.ndim == 2:
        return (1,) + cube.shape
    return cube.shape


def _output(out, shape, cube):
    if out is None:
        return np.empty(shape, dtype=np.float32)
    if not isinstance(out, np.ndarray):
        raise TypeError("out must be a numpy.ndarray, not %s" % type(out).__name__)
    _refuse_dropped_meaning(out, "out")
    if out.shape != shape:
        raise ValueError("out has shape %s, this call writes %s" % (out.shape, shape))
    if out.dtype != np.float32:
        raise ValueError("out has dtype %s, it must be native float32" % out.dtype)
    if not out.flags.c_contiguous:
        raise ValueError("out is not C-contiguous")
    if not out.flags.aligned:
        raise ValueError("out is not aligned to 4 bytes, which C cannot take")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    # By the memory itself: two mappings of one file share bytes at
    # different addresses, which numpy's bookkeeping does not see.
    if shares_memory(out, cube):
        raise ValueError("out shares memory with the input cube; pass a separate array")
    return out


def _real(v, name):
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
        raise TypeError("%s must be a real number, not %r" % (name, v))
    # NaN and infinities pass; a finite value beyond float32 is an error,
    # not an infinity.
    try:
        with np.errstate(over="ignore"):
            x = np.float32(v)
        overflows = bool(np.isinf(x)) and not math.isinf(v)
    except OverflowError:
        overflows = True
    if overflows:
        raise ValueError("%s = %s overflows float32 (largest finite value 3.4028235e+38)"
                         % (name, _short(v)))
    return x


def _short(v):
    """repr(v), cut short: an int such as 10**400 has 401 digits."""
    r = repr(v)
    return r if len(r) <= 40 else r[:37] + "..."


def _int32(v, name):
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Integral):
        raise TypeError("%s must be an integer, not %r" % (name, v))
    v = int(v)
    if not -_LIMIT <= v < _LIMIT:
        raise ValueError("%s = %d does not fit a 32-bit signed integer" % (name, v))
    return v


def _pair(v, name):
    """Two real numbers, row first, as a float32[2] array.  Only a sequence
    or a 1-D array: a set or a dict has no row and column order, and a
    generator is used up by the call."""
    if isinstance(v, np.ndarray):
        if v.ndim != 1:
            raise ValueError("%s must be two numbers (row, column), a 1-D array, not one of "
                             "shape %s" % (name, v.shape))
    elif isinstance(v, (str, bytes)) or not isinstance(v, collections.abc.Sequence):
        raise TypeError("%s must be two real numbers (row, column) in a sequence or a 1-D "
                        "array, not %s" % (name, _short(v)))
    items = list(v)
    if len(items) != 2:
        raise ValueError("%s must be two numbers (row, column), got %d" % (name, len(items)))
    return np.array([_real(items[0], name + "[0]"), _real(items[1], name + "[1]")],
                    dtype=np.float32)


def _ptr(a):
    return a.ctypes.data


def _resample(export, cube, out, threads, step, *params):
    # A pair comes as its array's .ctypes, which keeps the array alive as
    # long as a part of the call may read it.  `step` names the export and
    # its parameters to the core, which can split a frame's rows.
    threads = _split.thread_count(threads)
    dims = _dims(cube)
    fn = _export(export)
    out = _output(out, cube.shape, cube)
    _split.resample(fn, dims, cube, out, params, threads, step)
    return out


@_doc
def translate(cube, shift, out=None, *, threads=None):
    """Shift every frame by a fraction of a pixel, bilinearly.

    Element (r, c) of the result is the input frame interpolated at
    (r - shift[0], c - shift[1]): content moves towards larger indices for
    positive shifts.  Taps outside the frame count as 0, so the frame fades
    to 0 over its last pixel.  The source position is rounded to float32.

    Parameters
    ----------
    {cube}
    shift : pair of real
        (rows, columns), each rounded to float32.
    {out}
    {threads}

    {resampled}
    """
    s = _pair(shift, "shift")
    return _resample("Translate", cube, out, threads, ("translate", {"shift": s}), s.ctypes)


@_doc
def rotate(cube, center, angle, out=None, *, threads=None):
    """Turn every frame about a centre, bilinearly.

    A positive angle turns content from increasing column towards
    decreasing row (counter-clockwise with row 0 on top), the sense of
    ``scipy.ndimage.rotate(frame, angle)``, which turns about
    ((nrows - 1) / 2, (ncols - 1) / 2).  The angle is rounded to float32
    radians, and sine and cosine come from the platform's maths library.

    Parameters
    ----------
    {cube}
    {center}
    angle : real
        Degrees, rounded to float32.
    {out}
    {threads}

    {resampled}
    """
    c = _pair(center, "center")
    a = _real(angle, "angle")
    return _resample("Rotate", cube, out, threads, ("rotate", {"center": c, "angle": a}),
                     c.ctypes, a)


@_doc
def scale(cube, center, factor, out=None, *, threads=None):
    """Magnify every frame about a centre, bilinearly.

    Element (r, c) is the input at ((r - center[0]) / factor + center[0],
    (c - center[1]) / factor + center[1]).  A factor in (0, 1) shrinks and
    leaves a border of zeros; a negative one also mirrors through the
    centre.

    Parameters
    ----------
    {cube}
    {center}
    factor : real
        Magnification, rounded to float32.
    {out}
    {threads}

    {resampled}
    """
    c = _pair(center, "center")
    f = _real(factor, "factor")
    return _resample("Scale", cube, out, threads, ("scale", {"center": c, "factor": f}),
                     c.ctypes, f)


@_doc
def tilt_spectrum(cube, angle, pivot, out=None, *, threads=None):
    """Shear every column along the rows, bilinearly.

    Element (r, c) is the input at (r + (c - pivot) * tan(angle), c), which
    straightens a trace tilted by `angle`; column `pivot` stays in place.
    tan(angle) is rounded to float32 and comes from the platform's maths
    library.

    Parameters
    ----------
    {cube}
    angle : real
        Degrees, rounded to float32.
    pivot : real
        The column that does not move, rounded to float32.
    {out}
    {threads}

    {resampled}
    """
    a = _real(angle, "angle")
    p = _real(pivot, "pivot")
    return _resample("Tilt_spectrum", cube, out, threads, ("tilt", {"angle": a, "pivot": p}),
                     a, p)


@_doc
def robust_mean(cube, kappa, niter, out=None, *, threads=None):
    """Per-pixel sigma-clipped mean across the frames.

    Each pass takes the mean and the population standard deviation of a
    pixel's surviving samples and rejects those more than `kappa`
    deviations from the mean; exactly `niter` passes run.  A single outlier
    among n samples is at most sqrt(n - 1) deviations from the mean, so a
    `kappa` of sqrt(n - 1) or more never rejects it.  A NaN sample makes the pixel NaN.

    Parameters
    ----------
    {cube}
    kappa : real
        Rejection threshold in standard deviations, rounded to float32.
    niter : int
        Number of rejection passes; 0 gives the plain mean.
    out : numpy.ndarray, optional
        Where to write the result: float32, C-contiguous, writeable, of
        shape (nrows, ncols), sharing no memory with `cube`.  Default None:
        a new array.
    {threads}

    Returns
    -------
    numpy.ndarray
        float32 of shape (nrows, ncols) (or `out` itself); NaN where no
        sample survives.

    Raises
    ------
    {raises_threads}
    """
    k = _real(kappa, "kappa")
    n = _int32(niter, "niter")
    threads = _split.thread_count(threads)
    dims = _dims(cube)
    fn = _export("Robust_mean")
    out = _output(out, dims[1:], cube)
    _split.robust_mean(fn, dims, cube, out, k, n, threads)
    return out


@_doc
def binning2x2(cube, blank, out=None, *, threads=None):
    """Average 2x2 blocks, halving both dimensions.

    An odd last row or column is dropped.  A block holding a pixel that
    truncates to the integer `blank` (NaN and out-of-range values truncate
    to -2**31) yields float(blank) instead of a mean.

    Parameters
    ----------
    {cube}
    blank : int
        The sentinel, a 32-bit signed integer.
    out : numpy.ndarray, optional
        Where to write the result: float32, C-contiguous, writeable, of
        shape (..., nrows // 2, ncols // 2), sharing no memory with `cube`.
        Default None: a new array.
    {threads}

    Returns
    -------
    numpy.ndarray
        float32 of shape (nframes, nrows // 2, ncols // 2), or
        (nrows // 2, ncols // 2) for a 2-D `cube` (or `out` itself).

    Raises
    ------
    {raises_threads}
    """
    b = _int32(blank, "blank")
    threads = _split.thread_count(threads)
    dims = _dims(cube)
    shape = cube.shape[:-2] + (dims[1] // 2, dims[2] // 2)
    fn = _export("Binning2x2")
    out = _output(out, shape, cube)
    _split.binning(fn, dims, cube, out, b, threads)
    return out


@_doc
def sigma_clip(samples, kappa, niter):
    """The clipped mean of one vector, as `robust_mean` computes each pixel.

    Parameters
    ----------
    samples : numpy.ndarray
        1-D, float32 (native byte order), C-contiguous, fewer than 2**31
        elements.  Only read.
    kappa : real
        Rejection threshold in standard deviations, rounded to float32.
    niter : int
        Number of rejection passes.

    Returns
    -------
    numpy.float32
        The mean of the surviving samples; NaN when none survives.

    Raises
    ------
    {raises}
    """
    _check_array(samples, "samples", (1,))
    k = _real(kappa, "kappa")
    n = _int32(niter, "niter")
    fn = getattr(load("robustmean"), _SIGMA_CLIP)
    fn.argtypes = [_p, _i, _f, _i]
    fn.restype = ctypes.c_float
    return np.float32(fn(_ptr(samples), samples.shape[0], k, n))
