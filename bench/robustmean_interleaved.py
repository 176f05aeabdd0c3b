"""Robust_mean builds timed in turn in one process, round after round.

On a shared machine the figures of separate runs drift by more than the
differences worth measuring, so every contender is called in turn on the
same cube and each keeps its fastest call.  Run it pinned to one CPU, on
the cubes ``driver gen`` writes::

    taskset -c 3 /usr/bin/python3 bench/robustmean_interleaved.py \\
        build-bench/data build-bench/linux-x86_64/robustmean/librobustmean.so.1 other.so

The cube and the output are numpy's own arrays (``np.fromfile``,
``np.empty``), placed as numpy places them.  The mean over the frames
(``np.mean``, one read of the cube) is timed beside them.  kappa 3 and 3
passes, as in bench/driver.c.

Environment: ``BENCH_ROUNDS`` (15), ``BENCH_CUBES`` (both stacks,
comma-separated).
"""
import ctypes
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402  (the driver's cube files)
from timing import interleaved_minimum  # noqa: E402

KAPPA, NITER = 3.0, 3  # bench/driver.c
CUBES = "stack-32x512x512,stack-64x1024x1024"


def main(argv):
    """Print, per cube, every contender's fastest call.

    Parameters
    ----------
    argv : list of str
        The data directory, then one or more library files exporting
        ``Robust_mean``.

    Returns
    -------
    int
        0; 1 when the libraries gave different bits; 2 on a usage error.
    """
    if len(argv) < 2:
        print("usage: robustmean_interleaved.py DATADIR LIBRARY...", file=sys.stderr)
        return 2
    datadir, libraries = argv[0], argv[1:]
    rounds = int(os.environ.get("BENCH_ROUNDS", "15"))
    status = 0
    for name in os.environ.get("BENCH_CUBES", CUBES).split(","):
        cube = peers.read_cube(datadir, name)
        dims = cube.shape
        calls, outputs = {}, []
        for library in libraries:
            out = np.empty(dims[1:], dtype=np.float32)
            out[:] = 0
            outputs.append(out)
            calls[library] = robust_mean_call(library, cube, out)
        mean = np.empty(dims[1:], dtype=np.float32)
        calls["np.mean over the frames"] = lambda: np.mean(cube, axis=0, out=mean)
        load_before = os.getloadavg()
        fastest = interleaved_minimum(calls, rounds)
        load_after = os.getloadavg()
        same = all(np.array_equal(outputs[0].view(np.uint32), o.view(np.uint32))
                   for o in outputs[1:])
        status = status or (0 if same else 1)
        print("%s: %d rounds; libraries agree bitwise: %s; load average %s before, %s after"
              % (name, rounds, same, " ".join("%.2f" % x for x in load_before),
                 " ".join("%.2f" % x for x in load_after)))
        first = fastest[libraries[0]]
        for label, seconds in fastest.items():
            print("  %-60s %8.2f ms  %5.3f of the first" % (label, 1e3 * seconds, seconds / first))
    return status


def robust_mean_call(path, cube, out):
    """A call of the ``Robust_mean`` of one library file on `cube` into `out`.

    Parameters
    ----------
    path : str
        The library file.
    cube : numpy.ndarray
        The input cube, C-contiguous float32.
    out : numpy.ndarray
        The output frame, C-contiguous float32.

    Returns
    -------
    callable
        No arguments, no result.
    """
    fn = ctypes.CDLL(os.path.abspath(path)).Robust_mean
    fn.argtypes = [ctypes.c_int] * 3 + [ctypes.c_void_p, ctypes.c_float, ctypes.c_int,
                                        ctypes.c_void_p]
    nframes, nrows, ncols = cube.shape
    return lambda: fn(nframes, nrows, ncols, cube.ctypes.data, KAPPA, NITER, out.ctypes.data)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
