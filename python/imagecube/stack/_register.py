"""Registration from the pixels: each frame's sub-pixel shift onto a
reference by phase correlation, with a quality figure per frame."""

import math
import os
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ._checks import InputError, _reference_index

__all__ = ["find_shifts", "DEFAULT_UPSAMPLE", "DEFAULT_MIN_QUALITY"]


DEFAULT_UPSAMPLE = 50


# Below this quality the correlation peak hardly stands out of the others:
# the shift is reported, with a warning naming the file.
DEFAULT_MIN_QUALITY = 3.0


# Frames larger than this (per axis) are correlated over their central
# region of this size: it holds stars enough for a shift to a few
# thousandths of a pixel, and costs a quarter of a 2048-pixel frame.
_DEFAULT_REGION = 1024


# Rows per read: the region's rows are read, and about as few others.
_READ_ROWS = 64


# The fraction of each axis over which the window tapers to 0 (a Tukey
# window): the frame's edges, where content leaves or enters, then add
# nothing to the correlation.
_TAPER = 0.1


# Pixels about the correlation peak that belong to it, at least, when the
# next highest peak is looked for.
_PEAK_RADIUS = 3


class RegistrationWarning(UserWarning):
    """A frame's correlation peak hardly stands out: its shift may be
    wrong."""


def find_shifts(stack, reference=0, *, upsample=DEFAULT_UPSAMPLE, region=None,
                min_quality=DEFAULT_MIN_QUALITY, num_workers=None, reading=None):
    """Each frame's shift onto the reference, from the pixels.

    See `imagecube.stack.find_shifts`, which opens the stack.

    Returns
    -------
    astropy.table.Table
    """
    from astropy.table import Table

    nframes, nrows, ncols = stack.shape
    upsample = _check_upsample(upsample)
    window_rows, window_cols = _region(region, nrows, ncols)
    ref_index, ref_frame, ref_name = _reference(stack, reference, reading or {})
    workers = max(1, min(nframes, num_workers or os.cpu_count() or 1))
    # Bands of a few rows, so that only the rows of the region are read.
    cube = stack.to_dask(rows=_READ_ROWS)
    taper = _window(window_rows.stop - window_rows.start, window_cols.stop - window_cols.start)
    whole = (window_rows.stop - window_rows.start, window_cols.stop - window_cols.start) \
        == (nrows, ncols)
    where = "" if whole else " in the region correlated (rows %d to %d, columns %d to %d)" % (
        window_rows.start, window_rows.stop - 1, window_cols.start, window_cols.stop - 1)

    def spectrum(frame, name):
        return _spectrum(frame, taper, name, where)

    def read(f):
        return cube[f, window_rows, window_cols].compute(scheduler="sync")

    # skimage is imported once here, not by every thread at once.
    from skimage.registration import phase_cross_correlation  # noqa: F401

    with ThreadPoolExecutor(max_workers=workers) as pool:
        ref_spectrum = spectrum(read(ref_index) if ref_frame is None
                                else ref_frame[window_rows, window_cols], ref_name)

        def register(f):
            if f == ref_index:
                return 0.0, 0.0, math.nan
            moving = spectrum(read(f), stack.names[f])
            return _phase_shift(ref_spectrum, moving, upsample)

        results = list(pool.map(register, range(nframes)))
    table = Table({"file": list(stack.names),
                   "dy": [r[0] for r in results], "dx": [r[1] for r in results],
                   "quality": [r[2] for r in results]})
    for f, (_, _, quality) in enumerate(results):
        if quality < min_quality:
            warnings.warn("%s: poor match with the reference %s (quality %.3g, below %g); "
                          "its shift may be wrong"
                          % (stack.names[f], os.path.basename(ref_name), quality, min_quality),
                          RegistrationWarning, stacklevel=3)
    return table


def _check_upsample(upsample):
    if isinstance(upsample, bool) or not isinstance(upsample, (int, np.integer)) \
            or upsample < 1:
        raise ValueError("upsample must be an integer >= 1, not %r" % (upsample,))
    return int(upsample)


def _region(region, nrows, ncols):
    """The rows and columns correlated: the central ``region`` (an int, or
    (rows, cols)), or by default the central 1024 x 1024 at most."""
    if region is None:
        size = (min(nrows, _DEFAULT_REGION), min(ncols, _DEFAULT_REGION))
    else:
        size = np.broadcast_to(np.asarray(region), (2,))
        if size.dtype.kind not in "iu" or np.any(size < 8):
            raise ValueError("region must be a number of pixels >= 8, or two, not %r"
                             % (region,))
        size = (min(nrows, int(size[0])), min(ncols, int(size[1])))
    r0, c0 = (nrows - size[0]) // 2, (ncols - size[1]) // 2
    return slice(r0, r0 + size[0]), slice(c0, c0 + size[1])


def _reference(stack, reference, reading):
    """(index in the stack or None, the frame when it is not one, its name);
    a reference file is read as the frames are (``reading``: open_stack's
    hdu, mask_hdu and blank)."""
    nframes = stack.shape[0]
    if isinstance(reference, (str, os.PathLike)):
        from . import open_stack

        path = os.fspath(reference)
        for f, name in enumerate(stack.names):
            if os.path.exists(name) and os.path.exists(path) and os.path.samefile(name, path):
                return f, None, name
        other = open_stack([path], **reading)
        if other.shape[1:] != stack.shape[1:]:
            raise InputError("%s: the reference has shape %s, the frames %s"
                             % (path, other.shape[1:], stack.shape[1:]))
        return None, other.to_dask().compute(scheduler="sync")[0], path
    f = _reference_index(reference, nframes)
    return f, None, stack.names[f]


def _window(nrows, ncols):
    """A separable Tukey window, float32, as a (rows, 1) and a (1, cols)
    factor."""
    def taper(n):
        w = np.ones(n, np.float32)
        m = max(1, int(_TAPER * n / 2))
        ramp = 0.5 * (1 - np.cos(np.pi * (np.arange(m) + 0.5) / m))
        w[:m] = ramp
        w[n - m:] = ramp[::-1]
        return w
    return taper(nrows)[:, None], taper(ncols)[None, :]


def _spectrum(frame, taper, name, where=""):
    """The 2-D FFT of a frame prepared for correlation: the sky level (the
    median of the valid pixels) removed, no-data set to 0 so that it adds
    nothing, cosmic-ray spikes flattened, and the window applied."""
    from scipy import fft

    valid = ~np.isnan(frame)
    if not valid.any():
        raise InputError("%s: holds no valid pixel%s (all NaN, masked or blank); it cannot "
                         "be registered" % (name, where))
    sample = frame[::4, ::4]
    sample = sample[~np.isnan(sample)]
    if sample.size < 100:
        sample = frame[valid]
    level = np.median(sample)
    noise = 1.4826 * np.median(np.abs(sample - level))
    prepared = np.where(valid, frame - np.float32(level), np.float32(0))
    _flatten_spikes(prepared, noise)
    prepared *= taper[0]
    prepared *= taper[1]
    return fft.fft2(prepared, workers=1)


def _flatten_spikes(image, noise):
    """Set each single-pixel spike to the largest of its four neighbours, in
    place: a pixel above 5 noise sigma and above twice every neighbour.  A
    star sampled at 1 pixel of sigma or more never is one (its neighbours
    hold at least 60 % of its peak); a cosmic ray hit usually is, and left
    in, it correlates with stars at random offsets."""
    neighbours = np.empty_like(image)
    neighbours[1:] = image[:-1]
    neighbours[0] = image[0]
    np.maximum(neighbours[:-1], image[1:], out=neighbours[:-1])
    np.maximum(neighbours[:, 1:], image[:, :-1], out=neighbours[:, 1:])
    np.maximum(neighbours[:, :-1], image[:, 1:], out=neighbours[:, :-1])
    spike = image > np.float32(5 * noise)
    spike &= image > 2 * np.maximum(neighbours, 0)
    image[spike] = neighbours[spike]


def _phase_shift(ref, moving, upsample):
    """(dy, dx, quality): the shift that moves ``moving``'s content onto
    ``ref``'s, and how far the correlation peak stands above the next
    highest one away from it.

    The correlation is the plain one, not normalized to the phase of the
    cross-power spectrum: with noisy frames, that normalization weights
    the noise-dominated high frequencies as much as the stars' and
    scatters the sub-pixel peak (0.37 px against 0.008 px RMS on a test
    field of 300 stars), and its surface is noise, peak aside.  The peak's
    own wings (it is as wide as the stars) are left out of the search for
    the next highest: everything within three times its half width at half
    maximum, measured along its row and column."""
    from scipy import fft
    from skimage.registration import phase_cross_correlation

    shift, _, _ = phase_cross_correlation(ref, moving, space="fourier",
                                          upsample_factor=upsample, normalization=None)
    surface = fft.ifft2(ref * moving.conj(), workers=1).real
    peak = np.unravel_index(np.argmax(surface), surface.shape)
    height = surface[peak]
    if not height > 0:
        return (float(np.round(float(shift[0]) * upsample)) / upsample,
                float(np.round(float(shift[1]) * upsample)) / upsample, 0.0)
    radius = max(_PEAK_RADIUS, 3 * max(_half_width(surface[peak[0], :], peak[1], height),
                                       _half_width(surface[:, peak[1]], peak[0], height)))
    rows = np.arange(peak[0] - radius, peak[0] + radius + 1) % surface.shape[0]
    cols = np.arange(peak[1] - radius, peak[1] + radius + 1) % surface.shape[1]
    surface[np.ix_(rows, cols)] = -np.inf
    second = surface.max()
    quality = float("%.4g" % (height / second)) if second > 0 else math.inf
    # skimage gives the shift in the spectra's float32, on a grid of
    # 1/upsample: as the nearest multiple of it in double, it reads back as
    # written (-2.48, not -2.4800000190734863).
    dy, dx = (float(np.round(float(s) * upsample)) / upsample for s in shift)
    return dy, dx, quality


def _half_width(line, at, height):
    """Pixels from ``at`` until ``line`` (wrapping) first falls below half
    of ``height``, on the side where that comes later; at most a quarter of
    the line."""
    n = line.size
    widest = 1
    for step in (1, -1):
        d = 1
        while d < n // 4 and line[(at + step * d) % n] >= height / 2:
            d += 1
        widest = max(widest, d)
    return widest
