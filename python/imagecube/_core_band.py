"""A sub-band of a combination in one call of the tool's native core.

Private to the package.  For every frame the core reads the rows its step
reads, converts them, resamples them with their no-data, and then clips
the band (core/band.cpp): the same functions as `_core_read.read_rows`,
`_core.resample_frames` and `_core.clip_band` in the same order, so the
same bits, with one trip through the interpreter lock where a band task
made three and several per frame.
"""

import ctypes

from . import _loader
from ._core_read import Rows, raise_read_failure

__all__ = ["BandFrame", "combine_rows", "provided"]

_ENOMEM = -2
_NAME = "ic_core_combine_rows"
_PROTOTYPE = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
    ctypes.c_int, ctypes.c_void_p, ctypes.c_int64, ctypes.c_float, ctypes.c_int, ctypes.c_void_p,
    ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))

# The steps, as core/core.h numbers them; -1 for a frame without one.
KINDS = {None: -1, "translate": 0, "rotate": 1, "scale": 2, "tilt": 3}


class BandFrame(ctypes.Structure):
    """One frame of a band (core/core.h): its reads at row 0 and its step."""

    _fields_ = [("rows", Rows), ("kind", ctypes.c_int32), ("pad", ctypes.c_int32),
                ("params", ctypes.c_float * 4)]


def provided():
    """Whether the core library loads and has the one-call band."""
    try:
        getattr(_loader.load(_loader.CORE), _NAME)
    except (AttributeError, OSError):
        return False
    return True


def combine_rows(frames, names, nrows, ncols, r0, r1, cube, kappa=3.0, niter=5, out=None):
    """Rows r0 to r1 of every frame into `cube`, clipped into `out`.

    Parameters
    ----------
    frames : ctypes array of BandFrame
        Every frame's reads (offsets of row 0) and step.
    names : sequence of str
        The file of each frame, for the errors.
    nrows, ncols : int
        The frames' shape.
    r0, r1 : int
        The output rows.
    cube : numpy.ndarray
        float32 (nframes, r1 - r0, ncols), each frame's rows C-contiguous,
        the frames a whole number of elements apart: written.
    kappa, niter
        The clip, as `_core.clip_band` takes them.
    out : tuple of three numpy.ndarray, optional
        (mean, nvalid, nkept), C-contiguous (r1 - r0, ncols) float32,
        int32, int32, to clip into; None to fill the cube alone.

    Raises
    ------
    OSError
        A read failed, or a file ends inside its rows; the message names the
        file.
    ValueError
        An argument is malformed (a fault of the caller).
    MemoryError
        No scratch memory.
    """
    nframes = len(frames)
    if cube.shape != (nframes, r1 - r0, ncols) or cube.dtype.name != "float32" \
            or not (nframes == 0 or cube[0].flags.c_contiguous) \
            or cube.strides[0] % cube.itemsize:
        raise ValueError("cube: (nframes, rows, ncols) float32 with contiguous frames, not %s %s"
                         % (cube.shape, cube.dtype))
    if out is not None:
        for a, dtype in zip(out, ("float32", "int32", "int32")):
            if a.shape != (r1 - r0, ncols) or a.dtype.name != dtype or not a.flags.c_contiguous:
                raise ValueError("out: C-contiguous %s (%d, %d) arrays"
                                 % (dtype, r1 - r0, ncols))
    ptrs = [None] * 3 if out is None else [a.ctypes.data for a in out]
    fn = _PROTOTYPE((_NAME, _loader.load(_loader.CORE)))
    failed, error = ctypes.c_int(-1), ctypes.c_int(0)
    rc = fn(nframes, ctypes.addressof(frames), nrows, ncols, r0, r1, cube.ctypes.data,
            cube.strides[0] // cube.itemsize if nframes > 1 else (r1 - r0) * ncols,
            kappa, niter, ptrs[0], ptrs[1], ptrs[2], ctypes.byref(failed), ctypes.byref(error))
    if rc == 0:
        return
    name = names[failed.value] if 0 <= failed.value < len(names) else "the band"
    raise_read_failure(rc, error.value, name)
    if rc == _ENOMEM:
        raise MemoryError("no memory to combine rows %d to %d of %s" % (r0, r1, name))
    raise ValueError("%s refused frame %d (%s), code %d" % (_NAME, failed.value, name, rc))
