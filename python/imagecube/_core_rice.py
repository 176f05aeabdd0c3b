"""Rows of a RICE_1 tile-compressed integer image, decoded by the tool's
native core (core/rice.cpp) without the interpreter lock.

Private to the package.  The caller reads the table's header and says
where the tiles lie; the core reads the descriptors and the tiles of the
rows asked for, checks them, and writes the stored values big-endian, as a
plain FITS file holds them.
"""

import ctypes
import errno
import os

import numpy as np

from . import _loader

__all__ = ["RiceImage", "DamagedTile", "decode_rows", "available"]

_ENOMEM, _EIO, _EDATA = -2, -3, -4

# The core's reasons for refusing a tile (core/rice.h).
_REASONS = {
    1: "its descriptor points outside the heap",
    2: "it holds more bytes than its pixels can take (a wrong tile length)",
    3: "its codes run past its last byte (truncated)",
    4: "a block's code is none RICE_1 defines",
    5: "bytes are left over after its last pixel (a wrong tile length)",
}


class RiceImage(ctypes.Structure):
    """A RICE_1 image HDU's layout (core/rice.h): the value width and
    block size, the descriptor size (8 for P, 16 for Q), the image and
    tile shapes, and the file offsets of the table and the heap.  `fd` is
    set by each call.  Picklable (no pointers), for a cluster's workers."""

    _fields_ = [("fd", ctypes.c_int32), ("bytepix", ctypes.c_int32),
                ("blocksize", ctypes.c_int32), ("descriptor", ctypes.c_int32),
                ("nrows", ctypes.c_int64), ("ncols", ctypes.c_int64),
                ("tile_rows", ctypes.c_int64), ("tile_cols", ctypes.c_int64),
                ("table", ctypes.c_int64), ("heap", ctypes.c_int64),
                ("heap_size", ctypes.c_int64)]


class DamagedTile(ValueError):
    """A tile that cannot be what a RICE_1 encoder wrote; `tile` is its
    index and `rows` the image rows it covers."""

    def __init__(self, tile, rows, reason):
        super().__init__("tile %d (rows %d to %d): %s" % (tile, rows[0], rows[1], reason))
        self.tile, self.rows = tile, rows


_PROTOTYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64,
                              ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int64),
                              ctypes.POINTER(ctypes.c_int))


def available():
    """Whether the core library loads and decodes RICE_1 (an older or
    absent one leaves compressed images to astropy)."""
    try:
        return hasattr(_loader.load(_loader.CORE), "ic_core_rice_rows")
    except OSError:
        return False


def decode_rows(image, fd, r0, r1, out, threads=1):
    """Rows r0 to r1 of the image's stored values into `out`.

    Parameters
    ----------
    image : RiceImage
        The HDU's layout.
    fd : int
        An open descriptor of the FITS file.
    r0, r1 : int
        The rows, 0 <= r0 <= r1 <= image.nrows.
    out : numpy.ndarray
        C-contiguous and writeable, exactly ``(r1 - r0) * ncols * bytepix``
        bytes (any dtype: e.g. the bytes of the float32 rows the values
        are converted in afterwards); they get big-endian stored values.
    threads : int, optional
        Threads to decode on (default 1, the calling one).

    Returns
    -------
    numpy.ndarray
        `out`.

    Raises
    ------
    DamagedTile
        A tile is malformed.
    OSError
        A read failed, or the file ends inside the tiles.
    ValueError
        An argument is outside the function's domain.
    MemoryError
        No memory for the compressed bytes.
    """
    if not isinstance(out, np.ndarray) or not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("out must be a C-contiguous, writeable numpy.ndarray")
    if not 0 <= r0 <= r1 <= image.nrows:
        raise ValueError("rows %d to %d are not within 0 to %d" % (r0, r1, image.nrows))
    if out.nbytes != (r1 - r0) * image.ncols * image.bytepix:
        raise ValueError("out holds %d bytes; %d rows of %d values of %d bytes need %d"
                         % (out.nbytes, r1 - r0, image.ncols, image.bytepix,
                            (r1 - r0) * image.ncols * image.bytepix))
    mine = RiceImage.from_buffer_copy(image)  # fd set here: callers share `image`
    mine.fd = fd
    fn = _PROTOTYPE(("ic_core_rice_rows", _loader.load(_loader.CORE)))
    tile, error = ctypes.c_int64(-1), ctypes.c_int(0)
    rc = fn(ctypes.addressof(mine), r0, r1, out.ctypes.data, int(threads),
            ctypes.byref(tile), ctypes.byref(error))
    if rc == 0:
        return out
    if rc == _EDATA:
        t = tile.value
        ntx = -(-image.ncols // image.tile_cols)
        top = t // ntx * image.tile_rows
        raise DamagedTile(t, (top, min(top + image.tile_rows, image.nrows)),
                          _REASONS.get(error.value, "code %d" % error.value))
    if rc == _EIO and error.value == -1:
        raise OSError(errno.EIO, "the file ends inside the compressed tiles (truncated?)")
    if rc == _EIO:
        raise OSError(error.value, os.strerror(error.value))
    if rc == _ENOMEM:
        raise MemoryError("no memory for the compressed tiles of rows %d to %d" % (r0, r1))
    raise ValueError("ic_core_rice_rows refused its arguments (code %d)" % rc)
