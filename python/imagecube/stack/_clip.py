"""The no-data-aware clipped mean of a band and its survivor counts.

The band is clipped by the native core in one call that holds no
interpreter lock.  The numpy passes below compute the same bits from the
libraries' exports; they serve where the core library is absent and, in
the tests, as the oracle the core is held to.
"""

import numpy as np

import imagecube as _ic
from imagecube import _core


# Survivor counts work on blocks of this many samples, with temporaries of
# about _SURVIVOR_BYTES_PER_SAMPLE each: large blocks, because each block
# costs a few hundred numpy calls, every one a trip through the interpreter
# lock.
_SURVIVOR_BLOCK_SAMPLES = 1 << 20


_SURVIVOR_BYTES_PER_SAMPLE = 80


def _clip_band(cube, kappa, niter, counts):
    """sigma_clip of every pixel's valid samples, in frame order, as
    (mean, nvalid, nkept), the counts None unless asked for."""
    if not _native_clip_available():
        return _clip_band_with_exports(cube, kappa, niter, counts)
    mean, nvalid, nkept = _core.clip_band(cube, kappa, niter)
    return (mean, nvalid, nkept) if counts else (mean, None, None)


def _native_clip_available():
    """Whether bands are clipped by the native core."""
    return _core.provides("ic_core_clip_band")


def _clip_band_with_exports(cube, kappa, niter, counts):
    """sigma_clip of every pixel's valid samples, in frame order, through
    the exports.

    One Robust_mean call on the band as it is gives every complete pixel its
    result.  A NaN sample makes its pixel's result NaN, so only pixels whose
    result is NaN are looked at again: those with a missing sample are
    grouped by their number k of valid samples, and each group's samples
    are compacted, still in frame order, into a (k, 1, npixels) cube, so
    that one more Robust_mean call gives every pixel of the group exactly
    sigma_clip of its k samples.  No pass over the whole band looks for
    NaN."""
    nframes, h, w = cube.shape
    npix = h * w
    flat = cube.reshape(nframes, npix)
    # One thread: the band tasks are the stack's threads.
    mean = _ic.robust_mean(np.ascontiguousarray(cube), kappa, niter, threads=1).reshape(-1)
    nvalid = np.full(npix, nframes, dtype=np.int32)
    suspects = np.flatnonzero(np.isnan(mean))
    partial = suspects[:0]
    if suspects.size:
        sub = flat[:, suspects]
        sub_present = ~np.isnan(sub)
        sub_valid = sub_present.sum(axis=0, dtype=np.int32)
        nvalid[suspects] = sub_valid
        incomplete = sub_valid != nframes
        partial = suspects[incomplete]
        if partial.size:
            sub_mean, sub_kept = _clip_incomplete(np.ascontiguousarray(sub[:, incomplete]),
                                                  sub_present[:, incomplete],
                                                  sub_valid[incomplete], kappa, niter, counts)
            mean[partial] = sub_mean
    mean = mean.reshape(h, w)
    if not counts:
        return mean, None, None
    nkept = np.zeros(npix, dtype=np.int32)
    if partial.size:
        nkept[partial] = sub_kept
        complete = np.ones(npix, dtype=bool)
        complete[partial] = False
        complete = np.flatnonzero(complete)
        nkept[complete] = _survivors(np.ascontiguousarray(flat[:, complete]), kappa, niter)
    else:
        nkept[:] = _survivors(flat, kappa, niter)
    return mean, nvalid.reshape(h, w), nkept.reshape(h, w)


def _clip_incomplete(flat, valid, nvalid, kappa, niter, counts):
    """The clipped mean of each column's valid samples (`valid`, counted in
    `nvalid`), by groups of equal valid count."""
    npix = flat.shape[1]
    mean = np.full(npix, np.nan, dtype=np.float32)
    nkept = np.zeros(npix, dtype=np.int32) if counts else None
    compact = _compact_valid(flat, valid)
    for k in np.unique(nvalid):
        if k == 0:
            continue
        cols = np.flatnonzero(nvalid == k)
        group = np.ascontiguousarray(compact[:k, cols])
        mean[cols] = _ic.robust_mean(group.reshape(k, 1, cols.size), kappa, niter,
                                     threads=1).reshape(-1)
        if counts:
            nkept[cols] = _survivors(group, kappa, niter)
    return mean, nkept


def _compact_valid(flat, valid):
    """Each pixel's valid samples moved to the front of its column, in frame
    order; what lies behind them is never read."""
    nframes, npix = flat.shape
    compact = np.empty_like(flat)
    dest = np.zeros(npix, dtype=np.int64)
    columns = np.arange(npix, dtype=np.int64)
    out = compact.reshape(-1)
    for f in range(nframes):
        sel = valid[f]
        out[dest[sel] * npix + columns[sel]] = flat[f, sel]
        dest += sel
    return compact


def _survivors(samples, kappa, niter):
    """How many of each column's samples survive sigma_clip, a block of
    columns at a time so that the temporaries stay small and in cache."""
    n = samples.shape[1]
    step = max(1, _SURVIVOR_BLOCK_SAMPLES // max(1, samples.shape[0]))
    if n <= step:
        return _survivors_of_block(samples, kappa, niter)
    return np.concatenate([_survivors_of_block(samples[:, c:c + step], kappa, niter)
                           for c in range(0, n, step)])


def _survivors_of_block(samples, kappa, niter):
    """How many of each column's samples survive sigma_clip.

    The passes are those of sigma_clip: float32 running sums of the
    survivors, the float32 mean, a running sum of squared deviations rounded
    to float32 after each extended-precision addition, the float32 variance
    and standard deviation, and the threshold kappa * std unrounded (a
    product of two floats, exact in double).  They are computed in double,
    and each step that double could decide otherwise is taken in long double
    (the kernels' 64-bit significand) instead:

    * the deviation d = sample - mean is within 2**-53 |d| of the exact one
      in double (exact unless the two are many binades apart), within
      2**-64 |d| in long double;
    * the running sum ss' = single(d*d + ss): both terms are non-negative,
      so double leaves v = d*d + ss within (2**-51 + 2**-52) v of the exact
      value, long double within 2**-62 v.  Where single() of v(1 - 2**-50)
      and of v(1 + 2**-50) agree, both give that float; where they do not
      (a sum on or near a midpoint between floats, an infinity, NaN), the
      step is taken in long double;
    * the rejection test |d| > threshold: double and long double can differ
      only where |d|(1 - 2**-51) and |d|(1 + 2**-51) fall on either side of
      the threshold; those samples are tested in long double.

    A pass that rejects nothing leaves the mean and the threshold as they
    were, so the passes after it change nothing and are skipped."""
    k, n = samples.shape
    ld = np.longdouble
    rejected = np.zeros((k, n), dtype=bool)
    kappa64 = np.float64(np.float32(kappa))
    active = np.ones(n, dtype=bool)
    up, down = 1 + 2.0 ** -50, 1 - 2.0 ** -50
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        for _ in range(niter):
            cols = np.flatnonzero(active)
            if cols.size == 0:
                break
            s = samples[:, cols]
            rej = rejected[:, cols]
            keep = ~rej
            # A rejected sample adds +0: the same float32 sums (up to the sign
            # of a zero sum, which no threshold sees).
            kept = np.where(keep, s, np.float32(0))
            total = np.zeros(cols.size, dtype=np.float32)
            for f in range(k):
                total += kept[f]
            count = keep.sum(axis=0).astype(np.float32)
            mean = total / count
            d = np.abs(s.astype(np.float64) - mean.astype(np.float64))
            d2 = d * d
            d2[rej] = 0.0
            ss = np.zeros(cols.size, dtype=np.float32)
            for f in range(k):
                v = d2[f] + ss
                step = (v * up).astype(np.float32)
                lo = (v * down).astype(np.float32)
                if not np.array_equal(lo, step):
                    redo = np.flatnonzero((lo != step) & keep[f])
                    dl = s[f, redo].astype(ld) - mean[redo].astype(ld)
                    step[redo] = (dl * dl + ss[redo].astype(ld)).astype(np.float32)
                # A rejected sample's v is ss itself, which both casts return.
                ss = step
            var = ss / count
            std = np.sqrt(var.astype(np.float64)).astype(np.float32)
            threshold = kappa64 * std.astype(np.float64)
            far = d * (1 + 2.0 ** -51) > threshold
            near = far != (d * (1 - 2.0 ** -51) > threshold)
            if near.any():
                redo = np.nonzero(near)
                dl = np.abs(s[redo].astype(ld) - mean[redo[1]].astype(ld))
                far[redo] = dl > threshold[redo[1]].astype(ld)
            newly = far & keep
            rejected[:, cols] = rej | newly
            active[cols] = newly.any(axis=0)
    return (~rejected).sum(axis=0, dtype=np.int32)
