"""The stack's parameters and errors: defaults, the checks of the clip
parameters, the blank and the memory budget."""

import math
import numbers
import re

import numpy as np



DEFAULT_KAPPA = 3.0


DEFAULT_NITER = 5


DEFAULT_MEMORY_LIMIT = "1GiB"


_INT32_MIN = -(2 ** 31)


class InputError(ValueError):
    """An input cannot be used: a missing or unreadable file, a wrong HDU,
    a shape or type that does not fit the stack.  The message names the
    input and the reason."""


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
    with np.errstate(over="ignore"):
        value = np.float32(blank)
    if np.isinf(value) and not math.isinf(blank):
        # Samples are float32: such a blank would mark every infinity instead.
        raise ValueError("blank = %r overflows float32, which the samples are compared in"
                         % (blank,))
    return value


def _is_dask_array(a):
    return type(a).__module__.startswith("dask.array")


def _token(*args):
    from dask.base import tokenize

    return tokenize(*args)


def _reference_index(reference, nframes):
    """The frame a `reference` index names among `nframes`, negative ones
    counted from the end."""
    if isinstance(reference, bool) or not isinstance(reference, (int, np.integer)):
        raise TypeError("reference must be a frame's index or a FITS path, not %r"
                        % (reference,))
    if not -nframes <= reference < nframes:
        raise ValueError("reference %d is not a frame of this stack of %d"
                         % (reference, nframes))
    return int(reference) % nframes
