"""Alignment: each frame's transform, its resampling through the exports,
and the no-data flags that follow the kernels' taps."""

import math

import numpy as np

import imagecube as _ic
from ._checks import _INT32_MIN


# Resampling one frame, per pixel: input, output, positions and flags, done
# in blocks of rows so that the extended-precision temporaries stay small.
_ALIGN_BYTES_PER_PIXEL = 40


_ALIGN_ROW_BLOCK_ELEMENTS = 1 << 20


_RADIANS_PER_DEGREE = 0.017453292519943295


# No float32 truncates to 2**24 + 1, so the kernel's blank test never fires.
_NEVER_BLANK = 2 ** 24 + 1


class _Transform:
    """One frame's steps: magnify, turn, shift, each about the frame's own
    positions as the kernels compute them."""

    def __init__(self, shift, angle, factor, center):
        self.shift = None if shift is None else np.asarray(shift, np.float32)
        self.angle = None if angle is None else np.float32(angle)
        self.factor = None if factor is None else np.float32(factor)
        self.center = np.asarray(center, np.float32)

    def __repr__(self):
        return "_Transform(shift=%r, angle=%r, factor=%r, center=%r)" % (
            self.shift, self.angle, self.factor, self.center)


def _frame_transforms(stack, shifts, angles, factors, center):
    nframes, nrows, ncols = stack.shape
    shifts = _per_frame(shifts, nframes, (2,), "shifts")
    angles = _per_frame(angles, nframes, (), "angles")
    factors = _per_frame(factors, nframes, (), "factors")
    default_center = ((nrows - 1) / 2.0, (ncols - 1) / 2.0)
    centers = _per_frame(center if center is not None else default_center, nframes, (2,),
                         "center")
    if factors is not None and np.any(factors == 0):
        raise ValueError("factors: a magnification of 0 maps every pixel to infinity")
    out = []
    for f in range(nframes):
        s = None if shifts is None or not np.any(shifts[f]) else shifts[f]
        a = None if angles is None or angles[f] == 0 else angles[f]
        z = None if factors is None or factors[f] == 1 else factors[f]
        out.append(None if s is None and a is None and z is None
                   else _Transform(s, a, z, centers[f]))
    return out


def _per_frame(values, nframes, item_shape, name):
    if values is None:
        return None
    try:
        a = np.array(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("%s must be numbers, not %r" % (name, values)) from None
    if a.shape == item_shape:
        a = np.broadcast_to(a, (nframes,) + item_shape)
    if a.shape != (nframes,) + item_shape:
        raise ValueError("%s has shape %s; it needs %s for %d frames" % (
            name, a.shape, (nframes,) + item_shape, nframes))
    if not np.all(np.isfinite(a)):
        raise ValueError("%s must be finite" % name)
    with np.errstate(over="ignore"):
        a32 = a.astype(np.float32)
    if not np.all(np.isfinite(a32)):
        raise ValueError("%s overflows float32" % name)
    return a32


def _align_frame(block, transform):
    """Resample one (1, nrows, ncols) frame; NaN stays the no-data mark."""
    frame = np.array(block[0], dtype=np.float32)
    if transform is None:
        return frame[np.newaxis]
    valid = ~np.isnan(frame)
    steps = []
    if transform.factor is not None:
        steps.append(("scale", transform.factor))
    if transform.angle is not None:
        steps.append(("rotate", transform.angle))
    if transform.shift is not None:
        steps.append(("translate", transform.shift))
    c = transform.center
    for kind, p in steps:
        frame[~valid] = 0.0
        if kind == "scale":
            out = _ic.scale(frame, c, p)
        elif kind == "rotate":
            out = _ic.rotate(frame, c, p)
        else:
            out = _ic.translate(frame, p)
        valid = _valid_after(valid, kind, p, c)
        frame = out
    frame[~valid] = np.nan
    return frame[np.newaxis]


def _valid_after(valid, kind, param, center):
    """Which output elements of one resampling step have every tap of
    non-zero weight inside the frame and on a valid pixel.

    The source positions are formed exactly as the kernels form them, with
    numpy's long double, which on x86 is the same 64-bit-significand format
    and rounds each operation the same way; casts to float32 and float64
    round once, to nearest.  cos, sin and tan come from the same C library
    the kernels call (Python's math module)."""
    nrows, ncols = valid.shape
    ld = np.longdouble
    r = np.arange(nrows, dtype=ld)
    c = np.arange(ncols, dtype=ld)
    out = np.empty_like(valid)
    if kind == "translate":
        y = (r - ld(param[0])).astype(np.float32)[:, None]
        x = (c - ld(param[1])).astype(np.float32)[None, :]
        out[:] = _taps_valid(valid, y, x)
        return out
    if kind == "scale":
        y = ((r - ld(center[0])) / ld(param) + ld(center[0])).astype(np.float32)[:, None]
        x = ((c - ld(center[1])) / ld(param) + ld(center[1])).astype(np.float32)[None, :]
        out[:] = _taps_valid(valid, y, x)
        return out
    # rotate
    theta = np.float32(ld(param) * ld(_RADIANS_PER_DEGREE))
    ct, st = ld(math.cos(float(theta))), ld(math.sin(float(theta)))
    c0, c1 = ld(center[0]), ld(center[1])
    dc = c - c1
    block = max(1, _ALIGN_ROW_BLOCK_ELEMENTS // max(1, ncols))
    for r0 in range(0, nrows, block):
        dr = r[r0:r0 + block] - c0
        a = (ct * dr + c0).astype(np.float64).astype(ld)[:, None]
        b = (c1 - st * dr).astype(np.float64).astype(ld)[:, None]
        y = (st * dc[None, :] + a).astype(np.float32)
        x = (ct * dc[None, :] + b).astype(np.float32)
        out[r0:r0 + block] = _taps_valid(valid, y, x)
    return out


def _taps_valid(valid, y, x):
    """The sampler's cell and fractions at (y, x) (broadcast against each
    other): a tap counts when its row and column factors are both nonzero,
    and then it must lie in the frame on a valid pixel."""
    nrows, ncols = valid.shape
    i0, row_lo, row_hi = _cell(y, nrows)
    j0, col_lo, col_hi = _cell(x, ncols)
    ok = np.ones(np.broadcast(y, x).shape, dtype=bool)
    for di, need_r in ((0, row_lo), (1, row_hi)):
        rows = i0 + di
        r_in = (rows >= 0) & (rows <= nrows - 1)
        rows_c = np.clip(rows, 0, nrows - 1)
        for dj, need_c in ((0, col_lo), (1, col_hi)):
            cols = j0 + dj
            c_in = (cols >= 0) & (cols <= ncols - 1)
            cols_c = np.clip(cols, 0, ncols - 1)
            need = need_r & need_c
            good = r_in & c_in & valid[rows_c, cols_c]
            ok &= ~need | good
    return ok


def _cell(v, n):
    """floor(v) as the kernels convert it, and whether the low and high taps
    have nonzero factors: 1 - d and d, d = single(v - floor(v))."""
    v64 = v.astype(np.float64)
    with np.errstate(invalid="ignore"):
        fl = np.floor(v64)
        in_range = np.isfinite(fl) & (fl >= _INT32_MIN) & (fl < 2.0 ** 31)
        i0 = np.where(in_range, fl, _INT32_MIN).astype(np.int64)
        d = (v64 - fl).astype(np.float32)
    # For a NaN position d is NaN: both factors "nonzero", both taps outside.
    return i0, d != 1, d != 0


def _bin_frame(block):
    frame = np.array(block[0], dtype=np.float32)
    nrows, ncols = frame.shape
    h, w = nrows // 2, ncols // 2
    nodata = np.isnan(frame[:2 * h, :2 * w]).reshape(h, 2, w, 2).any(axis=(1, 3))
    frame[np.isnan(frame)] = 0.0
    out = _ic.binning2x2(frame, _NEVER_BLANK)
    out[nodata] = np.nan
    return out[np.newaxis]
