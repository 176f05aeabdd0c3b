"""Whether two arrays share memory, told from the memory itself.

``numpy.may_share_memory`` compares the address ranges of the arrays, and
so misses the one kind of sharing that has two addresses: two mappings of
the same bytes of one file, such as two ``numpy.memmap`` of one file.  A
write through one shows in the other, so an ``out`` mapped that way
overwrites the input while the kernel still reads it.

`shares_memory` compares the address ranges and, when both buffers lie in
memory that numpy did not allocate itself, the file bytes that the
process's mappings (``/proc/self/maps``) put at those addresses.  Memory
numpy allocated is private to its one address range, so the common case
costs no system call.
"""

import numpy as np

_MAPS = "/proc/self/maps"


def shares_memory(a, b):
    """Whether the C-contiguous arrays `a` and `b` have a byte in common.

    Parameters
    ----------
    a, b : numpy.ndarray
        C-contiguous arrays.

    Returns
    -------
    bool
        True when their address ranges overlap, or when both lie in
        mappings of one file and the file bytes they map overlap.
    """
    if a.nbytes == 0 or b.nbytes == 0:
        return False
    ra, rb = _span(a), _span(b)
    if ra[0] < rb[1] and rb[0] < ra[1]:
        return True
    if _numpy_owned(a) or _numpy_owned(b):
        return False
    fa, fb = _file_ranges([ra, rb])
    return any(ka == kb and sa < eb and sb < ea
               for ka, sa, ea in fa for kb, sb, eb in fb)


def _span(a):
    start = a.__array_interface__["data"][0]
    return start, start + a.nbytes


def _numpy_owned(a):
    """Whether `a`'s memory came from numpy's own allocator."""
    while isinstance(a.base, np.ndarray):
        a = a.base
    return a.base is None and a.flags.owndata


def _file_ranges(spans):
    """For each (start, end) address range, the file bytes mapped inside it,
    as a list of ((device, inode), first, last) with last exclusive.  Empty
    lists where the process's mappings cannot be read (not Linux)."""
    found = [[] for _ in spans]
    try:
        with open(_MAPS, "rb") as f:
            lines = f.read().splitlines()
    except OSError:
        return found
    for line in lines:
        fields = line.split(None, 5)
        lo, hi = (int(x, 16) for x in fields[0].split(b"-"))
        for i, (start, end) in enumerate(spans):
            if lo < end and start < hi and int(fields[4]) != 0:
                offset = int(fields[2], 16)
                first = offset + max(start, lo) - lo
                last = offset + min(end, hi) - lo
                found[i].append(((fields[3], int(fields[4])), first, last))
    return found
