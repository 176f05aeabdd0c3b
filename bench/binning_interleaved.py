"""Binning2x2 builds beside cv2.resize INTER_AREA, interleaved in one process.

On a shared machine the figures of separate runs drift by more than the
differences worth measuring, so every contender is called in turn, round
after round, on the same cube, and each keeps its fastest call.  Run it
pinned to one CPU, on the cubes ``driver gen`` writes::

    taskset -c 3 /usr/bin/python3 bench/binning_interleaved.py \\
        build-bench/data build-bench/linux-x86_64/binning/libbinning.so.1 other.so

A contender named ``LIBRARY:SYMBOL`` calls that export, of the Binning2x2
signature, and is timed but left out of the bitwise comparison: the floors
of bench/binning_floor.c, for instance.  ``np.copyto`` of the input (one
read and one write of its bytes) is timed beside them.

Environment: ``BENCH_ROUNDS`` (40), ``BENCH_CUBES`` (both binning cubes,
comma-separated), ``BENCH_PLACEMENT`` and ``BENCH_IN_OFFSET``,
``BENCH_OUT_OFFSET``.  Placement ``numpy`` (the default) takes every array
from ``np.empty``, as numpy places a large array of its own: 16 bytes past
a 4 KiB boundary, with numpy's advice for transparent huge pages from the
next page boundary on, so all but the first and last 2 MiB lie on huge
pages.  ``zeros`` takes them from ``np.zeros``, which numpy gets from
calloc without that advice (4 KiB pages).  ``driver`` puts them on a 2 MiB
boundary inside advised memory, as bench/driver.c does.  The offsets (16
for numpy, 0 otherwise) are bytes past the 4 KiB (for driver, 2 MiB)
boundary.
"""
import ctypes
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved_minimum  # noqa: E402

BLANK = -32768  # bench/driver.c
CUBES = "images-8x1024x1024,stack-64x1024x1024"


def main(argv):
    """Print, per cube, every contender's fastest call and its ratio to cv2.

    Parameters
    ----------
    argv : list of str
        The data directory, then one or more library files exporting
        ``Binning2x2``.

    Returns
    -------
    int
        0; 1 when the libraries gave different bits; 2 on a usage error.
    """
    if len(argv) < 2:
        print("usage: binning_interleaved.py DATADIR LIBRARY...", file=sys.stderr)
        return 2
    datadir, libraries = argv[0], argv[1:]
    rounds = int(os.environ.get("BENCH_ROUNDS", "40"))
    placement = os.environ.get("BENCH_PLACEMENT", "numpy")
    if placement not in ALLOCATORS:
        print("BENCH_PLACEMENT: one of %s" % ", ".join(ALLOCATORS), file=sys.stderr)
        return 2
    default_offset = "16" if placement == "numpy" else "0"
    in_offset = int(os.environ.get("BENCH_IN_OFFSET", default_offset))
    out_offset = int(os.environ.get("BENCH_OUT_OFFSET", default_offset))
    cv2.setNumThreads(1)
    status = 0
    for name in os.environ.get("BENCH_CUBES", CUBES).split(","):
        cube = read_cube(datadir, name, placement, in_offset)
        nframes, nrows, ncols = cube.shape
        shape = (nframes, nrows // 2, ncols // 2)
        calls, outputs = {}, []
        for path in libraries:
            out = placed_array(shape, placement, out_offset)
            if ":" not in path:
                outputs.append(out)
            calls[path] = binning_call(path, cube, out)
        area = placed_array(shape, placement, out_offset)
        copy = placed_array(cube.shape, placement, out_offset)

        def resize_area():
            for f in range(nframes):
                cv2.resize(cube[f], shape[:0:-1], dst=area[f], interpolation=cv2.INTER_AREA)

        calls["cv2.resize INTER_AREA"] = resize_area
        calls["np.copyto of the input"] = lambda: np.copyto(copy, cube)
        load_before = os.getloadavg()
        fastest = interleaved_minimum(calls, rounds)
        load_after = os.getloadavg()
        same = all(np.array_equal(outputs[0].view(np.uint32), o.view(np.uint32))
                   for o in outputs[1:])
        status = status or (0 if same else 1)
        print("%s: %d rounds, %s placement, input at %d, outputs at %d; libraries agree "
              "bitwise: %s; load average %s before, %s after"
              % (name, rounds, placement, in_offset, out_offset, same,
                 " ".join("%.2f" % x for x in load_before),
                 " ".join("%.2f" % x for x in load_after)))
        reference = fastest["cv2.resize INTER_AREA"]
        for label, seconds in fastest.items():
            print("  %-60s %8.3f ms  %5.3f of cv2" % (label, 1e3 * seconds, seconds / reference))
    return status


def read_cube(datadir, name, placement, offset):
    """Load one of ``driver gen``'s cubes into memory at a chosen offset.

    Parameters
    ----------
    datadir : str
        The directory ``driver gen`` wrote.
    name : str
        The cube's name, without ``.cube``.
    placement : str
        ``numpy``, ``zeros`` or ``driver`` (see the module's description).
    offset : int
        Bytes from the placement's boundary to the first pixel (a multiple of 4).

    Returns
    -------
    numpy.ndarray
        The float32 cube, frames by rows by columns.
    """
    path = os.path.join(datadir, name + ".cube")
    raw = np.fromfile(path, dtype=np.uint8)
    dims = tuple(int(d) for d in raw[:12].view(np.int32))
    cube = placed_array(dims, placement, offset)
    cube.reshape(-1)[:] = raw[12:].view(np.float32)
    return cube


ALLOCATORS = {"numpy": np.empty, "zeros": np.zeros, "driver": np.empty}
HUGE_PAGE = 2 << 20


def placed_array(shape, placement, offset):
    """A float32 array whose first element lies `offset` bytes past a boundary.

    Parameters
    ----------
    shape : tuple of int
        The array's shape.
    placement : str
        ``numpy`` and ``zeros``: a 4 KiB boundary in memory from ``np.empty``
        and ``np.zeros``; ``driver``: a 2 MiB boundary in memory from
        ``np.empty``, which numpy advises for huge pages.
    offset : int
        Bytes past the boundary (a multiple of 4, below 4096).

    Returns
    -------
    numpy.ndarray
        A view into a slightly larger buffer, every page touched once.
    """
    size = int(np.prod(shape))
    align = HUGE_PAGE if placement == "driver" else 4096
    buffer = ALLOCATORS[placement](size + (align + 4096) // 4, dtype=np.float32)
    buffer[:] = 0
    start = ((-buffer.ctypes.data) % align + offset) // 4
    return buffer[start:start + size].reshape(shape)


def binning_call(path, cube, out):
    """A call of the ``Binning2x2`` of one library file on `cube` into `out`.

    Parameters
    ----------
    path : str
        The library file, or ``LIBRARY:SYMBOL`` for another export of the
        same signature.
    cube : numpy.ndarray
        The input cube, C-contiguous float32.
    out : numpy.ndarray
        The output, C-contiguous float32, of the binned shape.

    Returns
    -------
    callable
        No arguments, no result.
    """
    library, _, symbol = path.partition(":")
    fn = getattr(ctypes.CDLL(os.path.abspath(library)), symbol or "Binning2x2")
    fn.argtypes = [ctypes.c_int] * 3 + [ctypes.c_void_p] * 2 + [ctypes.c_int]
    nframes, nrows, ncols = cube.shape
    return lambda: fn(nframes, nrows, ncols, cube.ctypes.data, out.ctypes.data, BLANK)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
