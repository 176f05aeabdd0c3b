"""The combination methods of the native core (core/methods.h): the median,
the min/max rejected mean and the median-centred clip, with scale, zero,
weights, uncertainty and rejection flags.  Each is one ctypes call, which
releases the interpreter lock for its whole duration.

Private to the package.  The arguments are checked before the call; no
input is converted or copied.
"""

import ctypes

import numpy as np

from . import _core
from ._core import _band_layout, _check_array, _check_output, _f32, _int32, _ptr

__all__ = ["combine_band", "median_of", "METHOD_CODES"]

# The method names and the core's codes for them (IC_CORE_* in methods.h).
METHOD_CODES = {"mean-clip": 0, "median": 1, "minmax": 2, "median-clip": 3}

_i, _i64, _f, _p = ctypes.c_int, ctypes.c_int64, ctypes.c_float, ctypes.c_void_p

_SIGNATURES = {
    "ic_core_combine_band": [_i, _i64, _i64, _p, _i, _f, _i, _i, _i, _p, _p, _p,
                             _p, _p, _p, _p, _p],
    "ic_core_median_of": [_i64, _p, _p],
}
# One prototype per function, bound at each call, as _core binds its own.
_PROTOTYPES = {name: ctypes.CFUNCTYPE(ctypes.c_int, *args) for name, args in _SIGNATURES.items()}


def combine_band(band, method, kappa, niter, *, nlow=1, nhigh=1, scale=None, zero=None,
                 weights=None, uncertainty=False, rejected=False, out=None):
    """Each pixel's valid samples combined by one of the core's methods.

    Parameters
    ----------
    band : numpy.ndarray
        float32 (native), (nframes, h, w), each frame's pixels C-contiguous,
        the frames a whole number of elements apart (as `_core.clip_band`
        takes it).  NaN marks no-data.  Only read.
    method : str
        ``"mean-clip"``, ``"median"``, ``"minmax"`` or ``"median-clip"``.
    kappa : float
        Rejection threshold of the clipping methods, rounded to float32.
    niter : int
        Number of clipping passes.
    nlow, nhigh : int, optional
        Samples the minmax method drops at each end.  Default 1 and 1.
    scale, zero, weights : numpy.ndarray, optional
        float64, one per frame, C-contiguous.  Default None: 1, 0 and 1.
    uncertainty, rejected : bool, optional
        Also give the uncertainty plane, or the per-sample rejection flags,
        packed eight frames to a byte as ``numpy.packbits(flags, axis=0)``
        packs them.
    out : tuple, optional
        (mean, nvalid, nkept, uncertainty) arrays to write into, any of them
        None for a new one: C-contiguous (h, w), float32, int32, int32 and
        float32, writeable, sharing no memory with `band`.

    Returns
    -------
    tuple
        (mean float32 (h, w), nvalid int32 (h, w), nkept int32 (h, w),
        uncertainty float32 (h, w) or None, rejected uint8
        (ceil(nframes / 8), h, w) or None).

    Raises
    ------
    TypeError, ValueError
        An argument is not of the type, dtype, layout or range described.
    MemoryError
        The call's scratch could not be allocated.
    """
    nframes, h, w, npix, stride = _band_layout(band)
    if method not in METHOD_CODES:
        raise ValueError("method must be one of %s, not %r" % (", ".join(METHOD_CODES), method))
    nlow, nhigh = _int32(nlow, "nlow"), _int32(nhigh, "nhigh")
    if nlow < 0 or nhigh < 0:
        raise ValueError("nlow and nhigh must not be negative (%d, %d)" % (nlow, nhigh))
    per_frame = []
    for a, name in ((scale, "scale"), (zero, "zero"), (weights, "weights")):
        if a is not None:
            _check_array(a, np.float64, name, ndim=1)
            if a.shape != (nframes,) or not a.flags.c_contiguous:
                raise ValueError("%s must be a contiguous array of %d values" % (name, nframes))
        per_frame.append(None if a is None else _ptr(a))
    given = tuple(out) if out is not None else (None,) * 4
    if len(given) != 4:
        raise ValueError("out must hold four arrays or None, not %d" % len(given))
    mean, nvalid, nkept, unc = (
        g if g is not None else np.empty((h, w), dtype) if want else None
        for g, dtype, want in zip(given, (np.float32, np.int32, np.int32, np.float32),
                                  (True, True, True, uncertainty)))
    if not uncertainty:
        unc = None
    rej = np.empty(((nframes + 7) // 8, h, w), np.uint8) if rejected else None
    for a, name in ((mean, "mean"), (nvalid, "nvalid"), (nkept, "nkept"), (unc, "uncertainty"),
                    (rej, "rejected")):
        if a is not None:
            _check_output(a, a.dtype, name, a.shape, [band])
    _call("ic_core_combine_band", nframes, npix, stride, _ptr(band), METHOD_CODES[method],
          _f32(kappa, "kappa"), _int32(niter, "niter"), nlow, nhigh, *per_frame, _ptr(mean),
          _ptr(nvalid), _ptr(nkept), None if unc is None else _ptr(unc),
          None if rej is None else _ptr(rej))
    return mean, nvalid, nkept, unc, rej


def median_of(values):
    """The median of the non-NaN values of a float32 array, unrounded.

    The middle value, or for an even number the binary64 sum of the two
    middle values halved; NaN when no value is valid.

    Parameters
    ----------
    values : numpy.ndarray
        float32 (native), C-contiguous, any shape.  Only read.

    Returns
    -------
    float
    """
    _check_array(values, np.float32, "values")
    if not values.flags.c_contiguous:
        raise ValueError("values must be C-contiguous")
    out = ctypes.c_double()
    _call("ic_core_median_of", values.size, _ptr(values), ctypes.addressof(out))
    return out.value


def _call(name, *args):
    _core._call(name, *args, prototypes=_PROTOTYPES)

