"""Reading many frames' FITS rows in one call of the tool's native core.

Private to the package.  One call reads and converts the rows of every
frame of a band, so that the interpreter lock is taken once per band, not
once per frame (see core/read.cpp for what that costs).
"""

import ctypes
import errno
import os

from . import _loader

__all__ = ["Rows", "raise_read_failure", "read_rows"]

_EIO = -3
_PROTOTYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))


class Rows(ctypes.Structure):
    """One frame's stored rows and where they go (core/read.h)."""

    _fields_ = [("fd", ctypes.c_int32), ("bitpix", ctypes.c_int32),
                ("has_blank", ctypes.c_int32), ("mask_fd", ctypes.c_int32),
                ("blank", ctypes.c_int64), ("offset", ctypes.c_int64),
                ("count", ctypes.c_int64), ("bscale", ctypes.c_double),
                ("bzero", ctypes.c_double), ("out", ctypes.c_void_p),
                ("mask_bitpix", ctypes.c_int32), ("mask_has_blank", ctypes.c_int32),
                ("mask_blank", ctypes.c_int64), ("mask_offset", ctypes.c_int64),
                ("mask_bscale", ctypes.c_double), ("mask_bzero", ctypes.c_double)]


def read_rows(reads, names):
    """Read and convert every entry of `reads` (a ctypes array of `Rows`,
    whose `out` buffers the caller keeps alive), without the interpreter
    lock.

    Parameters
    ----------
    reads : ctypes array of Rows
        What to read.
    names : sequence of str
        The file of each entry, for the error.

    Raises
    ------
    OSError
        A read failed, or a file ends inside its rows; the message names the
        file.
    ValueError
        An entry is malformed (a fault of the caller).
    MemoryError
        No scratch memory.
    """
    # A prototype of its own per call: setting argtypes on the library's
    # shared function object would be a write every thread makes.
    fn = _PROTOTYPE(("ic_core_read_rows", _loader.load(_loader.CORE)))
    failed, error = ctypes.c_int(-1), ctypes.c_int(0)
    rc = fn(len(reads), ctypes.addressof(reads), ctypes.byref(failed), ctypes.byref(error))
    if rc == 0:
        return
    name = names[failed.value] if 0 <= failed.value < len(names) else "?"
    raise_read_failure(rc, error.value, name)
    if rc == -2:
        raise MemoryError("no memory to read the rows of %s" % name)
    raise ValueError("ic_core_read_rows refused entry %d (%s), code %d"
                     % (failed.value, name, rc))


def raise_read_failure(rc, error, name):
    """The OSError, naming the file `name`, of a core call that failed to
    read (code IC_CORE_EIO, `error` the errno or -1 for a file that ends
    too soon); nothing for any other code."""
    if rc == _EIO and error == -1:
        raise OSError(errno.EIO, "the file ends inside the image (truncated?)", name)
    if rc == _EIO:
        raise OSError(error, os.strerror(error), name)
