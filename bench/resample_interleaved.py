"""Resampling builds beside cv2.warpAffine, interleaved in one process.

On a shared machine the figures of separate runs drift by more than the
differences between two builds of the same path, so every contender is
called in turn, round after round, on the same cube, and each keeps its
fastest call and its median.  The load average is printed before and after.
Run it pinned to one CPU, on the cubes ``driver gen`` writes::

    taskset -c 3 /usr/bin/python3 bench/resample_interleaved.py \\
        build-bench/data images-8x1024x1024 Rotate:17,Tilt_spectrum:3 \\
        old=old/paths/libbilinear_avx2.so new=build/paths/libbilinear_avx2.so

A case is ``Kernel:parameter`` with the parameter of ``driver sweep-cases``
(a shift is ``a/b``); ``Kernel`` alone takes bench/driver.c's headline
parameter.  A contender is ``label=library`` or a library file.
Environment: ``BENCH_ROUNDS`` (25).
"""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402  (the geometry and the cv2 call of bench.sh)
from timing import interleaved  # noqa: E402

HEADLINE = {"Translate": "0.37/-1.61", "Rotate": "17", "Scale": "1.3", "Tilt_spectrum": "3"}


def main(argv):
    """Print, per case, every contender's fastest and median call and their ratio to cv2's.

    Parameters
    ----------
    argv : list of str
        The data directory, the cube's name, the comma-separated cases, then
        one or more contenders.

    Returns
    -------
    int
        0; 1 when the libraries gave different bits on some case; 2 on a
        usage error.
    """
    if len(argv) < 4:
        print("usage: resample_interleaved.py DATADIR CUBE CASES [LABEL=]LIBRARY...",
              file=sys.stderr)
        return 2
    datadir, cube_name, cases, contenders = argv[0], argv[1], argv[2], argv[3:]
    rounds = int(os.environ.get("BENCH_ROUNDS", "25"))
    cv2.setNumThreads(1)
    cube = np.ascontiguousarray(peers.read_cube(datadir, cube_name))
    libraries = [labelled(c) for c in contenders]
    print("load average before: %s; %s, %d rounds" % (load_average(), cube_name, rounds))
    status = 0
    for case in cases.split(","):
        kernel, param = parse_case(case)
        calls, outputs = {}, []
        for label, path in libraries:
            out = np.zeros_like(cube)
            outputs.append(out)
            calls[label] = peers.ours_call(path, kernel, peer_param(kernel, param), cube, out)
        warped = np.zeros_like(cube)
        calls["cv2.warpAffine"] = peers.warp_affine(cube, warped, kernel, peer_param(kernel, param))
        timing = interleaved(calls, rounds)
        same = all(np.array_equal(outputs[0].view(np.uint32), o.view(np.uint32))
                   for o in outputs[1:])
        status = status or (0 if same else 1)
        print("%s %s: libraries agree bitwise: %s" % (kernel, param, same))
        best_cv2, median_cv2 = timing["cv2.warpAffine"]
        for label, (best, median) in timing.items():
            print("  %-28s best %8.3f ms (%5.3f of cv2)  median %8.3f ms (%5.3f)"
                  % (label, 1e3 * best, best / best_cv2, 1e3 * median, median / median_cv2))
        sys.stdout.flush()
    print("load average after: %s" % load_average())
    return status


def labelled(contender):
    """``(label, path)`` of a ``label=path`` or bare path argument."""
    label, sep, path = contender.partition("=")
    return (label, path) if sep else (contender, contender)


def parse_case(case):
    """``(kernel, parameter text)`` of ``Kernel[:parameter]``."""
    kernel, _, param = case.partition(":")
    if kernel not in HEADLINE:
        raise SystemExit("resample_interleaved.py: unknown kernel %r in case %r" % (kernel, case))
    return kernel, param or HEADLINE[kernel]


def peer_param(kernel, param):
    """The parameter as peers.geometry takes it."""
    if kernel == "Translate":
        a, b = param.split("/")
        return (float(a), float(b))
    return float(param)


def load_average():
    """The three load averages, as /proc/loadavg gives them."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
