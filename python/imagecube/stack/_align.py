"""Alignment: each frame's transform, its resampling through the exports,
and the no-data flags that follow the kernels' taps."""

import math

import numpy as np

import imagecube as _ic
from imagecube import _core
from ._checks import _INT32_MIN


# Resampling one frame, per pixel: input, output, positions and flags, done
# in blocks of rows so that the extended-precision temporaries stay small.
_ALIGN_BYTES_PER_PIXEL = 40


_ALIGN_ROW_BLOCK_ELEMENTS = 1 << 20


_RADIANS_PER_DEGREE = 0.017453292519943295


# No float32 truncates to 2**24 + 1, so the kernel's blank test never fires.
_NEVER_BLANK = 2 ** 24 + 1


# Beyond this distance from the origin a folded centre would cost the
# kernels' source positions their precision (they pass through a double); the
# shift then stays a step of its own.
_MAX_FOLDED_CENTER = 2.0 ** 24


class _Transform:
    """One frame's transform: magnify by ``factor``, turn by ``angle``, both
    about ``center``, then shift, and the resampling steps that apply it.

    Attributes
    ----------
    shift : numpy.ndarray or None
        float32 (rows, columns) by which the content moves.
    angle, factor : numpy.float32 or None
        Degrees, and the magnification.
    center : numpy.ndarray
        float32 (row, column) about which the frame is turned and magnified.
    steps : tuple of (kind, param, center)
        The exports that resample the frame, in the order they apply, each
        interpolating once: ``kind`` is ``"scale"``, ``"rotate"`` or
        ``"translate"``; ``param`` the float32 factor, the float32 angle in
        degrees or the float32[2] shift; ``center`` float32[2], None for a
        translation.  A shift after a rotation or a magnification is folded
        into that step as a move of its centre (a rotation followed by a
        shift is one rotation about another point, and so is a scale), so a
        frame is interpolated once unless it is both magnified and turned.
    """

    def __init__(self, shift, angle, factor, center):
        self.shift = None if shift is None else np.asarray(shift, np.float32)
        self.angle = None if angle is None else np.float32(angle)
        self.factor = None if factor is None else np.float32(factor)
        self.center = np.asarray(center, np.float32)
        self.steps = _compose_steps(self.shift, self.angle, self.factor, self.center)

    def __repr__(self):
        return "_Transform(shift=%r, angle=%r, factor=%r, center=%r)" % (
            self.shift, self.angle, self.factor, self.center)


def _compose_steps(shift, angle, factor, center):
    steps = []
    if factor is not None:
        steps.append(["scale", factor, center])
    if angle is not None:
        steps.append(["rotate", angle, center])
    if shift is not None:
        moved = _folded_center(*steps[-1], shift) if steps else None
        if moved is None:
            steps.append(["translate", shift, None])
        else:
            steps[-1][2] = moved
    return tuple((kind, p, c) for kind, p, c in steps)


def _folded_center(kind, param, center, shift):
    """The centre c' about which one step of ``kind`` does what the step
    about ``center`` followed by ``translate(shift)`` does, or None when
    there is none worth using.

    Both resample element p from the source position the kernels form: a
    rotation from c + M (p - c), M = [[cos, sin], [-sin, cos]] of the float32
    angle, a scale from c + (p - c) / f; after the shift, from the position
    of p - s.  Equal for every p when (I - M) c' = (I - M) c - M s, or
    c' = c - s / (f - 1).  Rounding c' to float32 moves the result by
    (I - M) dc, at most about |s| 2**-24 since |c' - c| is about |s| / angle:
    negligible however small the angle."""
    ld = np.longdouble
    s0, s1 = ld(shift[0]), ld(shift[1])
    c0, c1 = ld(center[0]), ld(center[1])
    if kind == "rotate":
        theta = np.float32(ld(param) * ld(_RADIANS_PER_DEGREE))
        ct, st = ld(math.cos(float(theta))), ld(math.sin(float(theta)))
        u = ld(1) - ct
        det = u * u + st * st
        if det == 0:
            return None
        m0, m1 = ct * s0 + st * s1, ct * s1 - st * s0
        # (I - M)^-1 = [[u, st], [-st, u]] / det
        y = c0 - (u * m0 + st * m1) / det
        x = c1 - (u * m1 - st * m0) / det
    else:
        f = ld(param)
        if f == 1:
            return None
        y, x = c0 - s0 / (f - 1), c1 - s1 / (f - 1)
    moved = np.array([y, x]).astype(np.float32)
    if not np.all(np.isfinite(moved)) or np.max(np.abs(moved)) > _MAX_FOLDED_CENTER:
        return None
    return moved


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
    """Resample one (1, nrows, ncols) frame; NaN stays the no-data mark.

    The native core resamples the frame as one row range, with the bits
    of the exports and the no-data flags of `_valid_after`; without it,
    the exports and numpy do (`_align_frame_with_exports`)."""
    core = _native_resampler()
    if core is None or transform is None:
        return _align_frame_with_exports(block, transform)
    frame = np.array(block[0], dtype=np.float32)
    nrows = frame.shape[0]
    valid = None  # the first step's no-data is its NaN
    for step in transform.steps:
        frame, valid = core.resample_rows(step[0], frame, 0, nrows, 0, nrows, window_valid=valid,
                                          **_step_parameters(step))
    return frame[np.newaxis]


def _native_resampler():
    """imagecube._core where its row-range resampler loads, else None."""
    return _core if _core.provides("ic_core_resample_rows") else None


def _step_parameters(step):
    """A step (kind, parameter, center) as the core's keyword arguments."""
    kind, p, c = step
    if kind == "translate":
        return {"shift": p}
    if kind == "rotate":
        return {"center": c, "angle": p}
    return {"center": c, "factor": p}


def _align_frame_with_exports(block, transform):
    """`_align_frame` through the exports, with `_valid_after`'s flags."""
    frame = np.array(block[0], dtype=np.float32)
    if transform is None:
        return frame[np.newaxis]
    valid = ~np.isnan(frame)
    for kind, p, c in transform.steps:
        frame[~valid] = 0.0
        if kind == "scale":
            out = _ic.scale(frame, c, p, threads=1)
        elif kind == "rotate":
            out = _ic.rotate(frame, c, p, threads=1)
        else:
            out = _ic.translate(frame, p, threads=1)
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
    out = _ic.binning2x2(frame, _NEVER_BLANK, threads=1)
    out[nodata] = np.nan
    return out[np.newaxis]
