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

* TypeError: not an ndarray, a dtype other than native float32, a
  parameter of the wrong type (a shift that is not two real numbers, a
  non-integer niter or blank).  Nothing is cast implicitly: convert with
  ``as_cube(a)``, which copies to C-contiguous float32 rounding to nearest.
* ValueError: a non-contiguous array, a wrong number of dimensions, 2**31
  elements or more (the libraries index in signed 32-bit arithmetic), an
  ``out`` of the wrong shape, dtype or layout, read-only, or sharing memory
  with the input, an integer outside the 32-bit range.
* LibraryNotFoundError (an OSError): the library is not where the search
  looked; the message lists the places (see ``_loader``).

Real parameters are passed as float32, like the C interface: Python floats
are rounded to nearest.  NaN and infinities are valid and are passed on
unchanged; the libraries give them defined results (mostly a frame of
zeros for the resampling functions).

Calls release the GIL, so threads may work on different arrays at once.
"""

import ctypes
import numbers

import numpy as np

from ._loader import ENV_VAR, LibraryNotFoundError, load, set_library_path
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


def _export(name):
    lib_name, argtypes = _SIGNATURES[name]
    fn = getattr(load(lib_name), name)
    fn.argtypes = argtypes
    fn.restype = ctypes.c_int
    return fn


def as_cube(a):
    """`a` as a C-contiguous native float32 array: the conversion the
    functions never do on their own.  float64 values are rounded to the
    nearest float32 (overflowing to infinity); no copy when `a` already
    qualifies."""
    return np.ascontiguousarray(a, dtype=np.float32)


def _check_array(a, name, ndims):
    if not isinstance(a, np.ndarray):
        raise TypeError("%s must be a numpy.ndarray of float32, not %s; convert with "
                        "imagecube.as_cube()" % (name, type(a).__name__))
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


def _dims(cube):
    _check_array(cube, "cube", (2, 3))
    if cube.ndim == 2:
        return (1,) + cube.shape
    return cube.shape


def _output(out, shape, cube):
    if out is None:
        return np.empty(shape, dtype=np.float32)
    if not isinstance(out, np.ndarray):
        raise TypeError("out must be a numpy.ndarray, not %s" % type(out).__name__)
    if out.shape != shape:
        raise ValueError("out has shape %s, this call writes %s" % (out.shape, shape))
    if out.dtype != np.float32:
        raise ValueError("out has dtype %s, it must be native float32" % out.dtype)
    if not out.flags.c_contiguous:
        raise ValueError("out is not C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    # Both are contiguous, so overlapping bounds mean shared elements.
    if np.may_share_memory(out, cube):
        raise ValueError("out shares memory with the input cube; pass a separate array")
    return out


def _real(v, name):
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
        raise TypeError("%s must be a real number, not %r" % (name, v))
    with np.errstate(over="ignore"):
        return np.float32(v)


def _int32(v, name):
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Integral):
        raise TypeError("%s must be an integer, not %r" % (name, v))
    v = int(v)
    if not -_LIMIT <= v < _LIMIT:
        raise ValueError("%s = %d does not fit a 32-bit signed integer" % (name, v))
    return v


def _pair(v, name):
    """Two real numbers, row first, as a float32[2] array."""
    if isinstance(v, (str, bytes)):
        raise TypeError("%s must be two real numbers (row, column), not %r" % (name, v))
    try:
        items = list(v)
    except TypeError:
        raise TypeError("%s must be two real numbers (row, column), not %r" % (name, v)) from None
    if len(items) != 2:
        raise ValueError("%s must be two numbers (row, column), got %d" % (name, len(items)))
    return np.array([_real(items[0], name + "[0]"), _real(items[1], name + "[1]")],
                    dtype=np.float32)


def _ptr(a):
    return a.ctypes.data


def _resample(export, cube, out, *params):
    nframes, nrows, ncols = _dims(cube)
    fn = _export(export)
    out = _output(out, cube.shape, cube)
    fn(nframes, nrows, ncols, _ptr(cube), *params, _ptr(out))
    return out


def translate(cube, shift, out=None):
    """Shifts every frame by shift = (rows, cols), towards larger indices for
    positive values, with bilinear interpolation; pixels whose source lies
    outside the frame are 0, and the frame fades to 0 over the last pixel."""
    s = _pair(shift, "shift")
    return _resample("Translate", cube, out, _ptr(s))


def rotate(cube, center, angle, out=None):
    """Turns every frame by `angle` degrees about center = (row, col).  A
    positive angle turns content from increasing column towards decreasing
    row (counter-clockwise with row 0 on top), the sense of
    scipy.ndimage.rotate(frame, angle), which turns about
    ((nrows - 1) / 2, (ncols - 1) / 2)."""
    c = _pair(center, "center")
    a = _real(angle, "angle")
    return _resample("Rotate", cube, out, _ptr(c), a)


def scale(cube, center, factor, out=None):
    """Magnifies every frame by `factor` about center = (row, col); a factor
    in (0, 1) shrinks and leaves a border of zeros, a negative one mirrors
    through the centre."""
    c = _pair(center, "center")
    f = _real(factor, "factor")
    return _resample("Scale", cube, out, _ptr(c), f)


def tilt_spectrum(cube, angle, pivot, out=None):
    """Shears every column along the rows: output (r, c) takes input row
    r + (c - pivot) * tan(angle) of column c, which straightens a trace
    tilted by `angle` degrees."""
    a = _real(angle, "angle")
    p = _real(pivot, "pivot")
    return _resample("Tilt_spectrum", cube, out, a, p)


def robust_mean(cube, kappa, niter, out=None):
    """Per-pixel mean across the frames after `niter` passes that reject
    values more than `kappa` standard deviations from the mean of the
    survivors; NaN where nothing survives.  Returns one (nrows, ncols)
    frame; a 2-D input is one frame."""
    k = _real(kappa, "kappa")
    n = _int32(niter, "niter")
    nframes, nrows, ncols = _dims(cube)
    fn = _export("Robust_mean")
    out = _output(out, (nrows, ncols), cube)
    fn(nframes, nrows, ncols, _ptr(cube), k, n, _ptr(out))
    return out


def binning2x2(cube, blank, out=None):
    """Averages 2x2 blocks, halving both dimensions (an odd last row or
    column is dropped).  A block holding a pixel that truncates to the
    integer `blank` yields float(blank) instead of a mean."""
    b = _int32(blank, "blank")
    nframes, nrows, ncols = _dims(cube)
    shape = cube.shape[:-2] + (nrows // 2, ncols // 2)
    fn = _export("Binning2x2")
    out = _output(out, shape, cube)
    fn(nframes, nrows, ncols, _ptr(cube), _ptr(out), b)
    return out


def sigma_clip(samples, kappa, niter):
    """The clipped mean of one 1-D float32 vector, as robust_mean computes it
    for each pixel (the C++ function of librobustmean.so.1)."""
    _check_array(samples, "samples", (1,))
    k = _real(kappa, "kappa")
    n = _int32(niter, "niter")
    fn = getattr(load("robustmean"), _SIGMA_CLIP)
    fn.argtypes = [_p, _i, _f, _i]
    fn.restype = ctypes.c_float
    return np.float32(fn(_ptr(samples), samples.shape[0], k, n))
