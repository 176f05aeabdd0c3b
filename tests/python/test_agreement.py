"""Agreement in meaning with scipy.ndimage, astropy.stats and numpy.

These compare to float tolerance, not bits: the peers compute in double
precision and round differently.  The tolerance is a few float32 rounding
steps of the data's scale, small enough that an off-by-one pixel, a half
pixel, a sign error or a wrong weight fails by orders of magnitude.  The
differences the README lists (edge handling, mode choice) are pinned here.
"""

import unittest
import warnings

import numpy as np
from scipy import ndimage

import imagecube
from support import requires

RNG = np.random.default_rng(20261222)


def frame(shape=(40, 50)):
    """Noise on a smooth background, so interpolation errors show."""
    r, c = np.mgrid[0:shape[0], 0:shape[1]]
    smooth = 20 + 5 * np.sin(r / 4.0) * np.cos(c / 5.0)
    return (smooth + RNG.normal(0, 3, size=shape)).astype(np.float32)


class Tolerance:
    def assertAgrees(self, got, want, scale, rel=1e-5):
        # Positions are rounded to float32 (up to ~3e-6 px at 50 px) and
        # each of four taps is rounded: well below 1e-5 of the scale.
        err = np.max(np.abs(got.astype(np.float64) - want)) if got.size else 0.0
        self.assertLess(err, rel * scale, "max difference %.3g" % err)


@requires("bilinear")
class Resampling(Tolerance, unittest.TestCase):
    def test_translate_matches_shift(self):
        f = frame()
        scale = np.abs(f).max()
        for shift in [(0.3, -1.7), (2.25, 0.5), (-3.6, 4.1), (0, 7)]:
            with self.subTest(shift=shift):
                got = imagecube.translate(f, shift)
                # grid-constant: zeros outside, interpolated up to the edge,
                # which is the library's fade; the whole frame agrees.
                want = ndimage.shift(f.astype(np.float64), shift, order=1, mode="grid-constant",
                                     prefilter=False, cval=0.0)
                self.assertAgrees(got, want, scale)
                # scipy's 'constant' mode zeroes every position outside
                # [0, n-1] instead of fading: only the interior agrees.
                plain = ndimage.shift(f.astype(np.float64), shift, order=1, mode="constant",
                                      prefilter=False, cval=0.0)
                inner = (slice(5, -5), slice(9, -9))
                self.assertAgrees(got[inner], plain[inner], scale)
                if shift[0] % 1:
                    self.assertGreater(np.abs(got - plain).max(), 0.1 * scale)

    def test_rotate_matches_rotate(self):
        f = frame()
        scale = np.abs(f).max()
        centre = ((f.shape[0] - 1) / 2, (f.shape[1] - 1) / 2)  # scipy turns about the middle
        for angle in [17.0, -40.0, 90.0, 123.4]:
            with self.subTest(angle=angle):
                got = imagecube.rotate(f, centre, angle)
                # Same sign: a positive angle in both turns the column axis
                # towards smaller row indices (counter-clockwise, row 0 on top).
                want = ndimage.rotate(f.astype(np.float64), angle, order=1, reshape=False,
                                      prefilter=False)
                inner = (slice(12, -12), slice(12, -12))
                self.assertAgrees(got[inner], want[inner], scale)
                edge = ndimage.rotate(f.astype(np.float64), angle, order=1, reshape=False,
                                      prefilter=False, mode="grid-constant")
                self.assertAgrees(got, edge, scale)
                # The opposite sign is far off: the mapping is not symmetric.
                wrong = ndimage.rotate(f.astype(np.float64), -angle, order=1, reshape=False,
                                       prefilter=False)
                self.assertGreater(np.abs(got[inner] - wrong[inner]).max(), 0.1 * scale)

    def test_scale_and_tilt_match_affine_transform(self):
        # Both map output (r, c) to an affine source position.
        f = frame()
        scale = np.abs(f).max()
        f64 = f.astype(np.float64)
        for centre, factor in [((17.0, 22.5), 1.37), ((20.0, 10.0), 0.6), ((19.5, 24.5), -1.0)]:
            with self.subTest(centre=centre, factor=factor):
                m = np.eye(2) / factor
                off = np.array(centre) - m @ np.array(centre)
                want = ndimage.affine_transform(f64, m, offset=off, order=1, mode="grid-constant",
                                                prefilter=False)
                self.assertAgrees(imagecube.scale(f, centre, factor), want, scale)
        for angle, pivot in [(12.0, 20.0), (-7.5, 0.0)]:
            with self.subTest(angle=angle, pivot=pivot):
                t = np.float32(np.tan(np.radians(angle)))  # the library's t is float32
                m = np.array([[1.0, t], [0.0, 1.0]])
                want = ndimage.affine_transform(f64, m, offset=(-pivot * t, 0.0), order=1,
                                                mode="grid-constant", prefilter=False)
                self.assertAgrees(imagecube.tilt_spectrum(f, angle, pivot), want, scale)


def close_calls(samples, kappa, niter, rel=1e-4):
    """True when, in a float64 run of the same clipping, some sample of some
    pass lies within `rel` of its threshold: the float32 library and a
    float64 peer may then decide that sample differently."""
    keep = np.ones(samples.shape, bool)
    x = samples.astype(np.float64)
    for _ in range(niter):
        if not keep.any():
            return False
        mean = x[keep].mean()
        limit = kappa * x[keep].std()
        dist = np.abs(x - mean)
        if np.any(np.abs(dist - limit) <= rel * max(limit, 1e-30)):
            return True
        keep &= ~(dist > limit)
    return False


@requires("robustmean")
class RobustMean(Tolerance, unittest.TestCase):
    def test_matches_astropy_sigma_clip(self):
        from astropy.stats import sigma_clip

        cube = RNG.normal(100, 5, size=(15, 64, 64)).astype(np.float32)
        hit = RNG.random(cube.shape) < 0.05  # cosmic-ray-like outliers
        cube[hit] += RNG.uniform(50, 500, size=hit.sum()).astype(np.float32)
        for kappa, niter in [(3.0, 5), (2.0, 3), (1.5, 10), (2.5, 1)]:
            with self.subTest(kappa=kappa, niter=niter):
                got = imagecube.robust_mean(cube, kappa, niter)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    clipped = sigma_clip(cube.astype(np.float64), sigma=kappa, maxiters=niter,
                                         cenfunc="mean", stdfunc="std", axis=0)
                want = clipped.mean(axis=0).filled(np.nan)
                # float32 sums of ~15 values near 100: within 1e-6 of 500.
                differ = ~(np.abs(got - want) <= 5e-4)
                excused = [close_calls(cube[:, r, c], kappa, niter) for r, c in np.argwhere(differ)]
                self.assertTrue(all(excused), "%d pixels differ, %d of them without a sample "
                                "near the threshold" % (differ.sum(), excused.count(False)))
                self.assertLess(differ.mean(), 0.01)
                # The outliers matter: a plain mean is far off.
                self.assertGreater(np.abs(cube.mean(axis=0) - want).max(), 10)

    def test_nan_samples_differ(self):
        # astropy drops a NaN sample; here it makes the pixel NaN.
        from astropy.stats import sigma_clip

        cube = np.array([1, 2, 3, np.nan, 2.5], np.float32).reshape(5, 1, 1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = sigma_clip(cube.astype(np.float64), sigma=3, maxiters=2, cenfunc="mean",
                                stdfunc="std", axis=0).mean(axis=0)
        self.assertAlmostEqual(float(theirs[0, 0]), 2.125)
        self.assertTrue(np.isnan(imagecube.robust_mean(cube, 3, 2)[0, 0]))

    def test_close_call_detector_fires(self):
        # Samples -1 and 1, kappa 1: both sit exactly on the threshold.
        self.assertTrue(close_calls(np.array([-1.0, 1.0]), 1.0, 1))
        # 0 2 4 10 104, kappa 1: the first two passes decide with margins
        # of 7% or more; in the third, 2 and 4 lie exactly on mean +- sd.
        worked = np.array([0.0, 2, 4, 10, 104])
        self.assertFalse(close_calls(worked, 1.0, 2))
        self.assertTrue(close_calls(worked, 1.0, 3))


@requires("binning")
class Binning(Tolerance, unittest.TestCase):
    def test_matches_reshape_mean(self):
        for shape in [(3, 8, 10), (2, 7, 9), (1, 64, 32)]:
            with self.subTest(shape=shape):
                cube = (RNG.normal(0, 1000, size=shape)).astype(np.float32)
                nf, nr, nc = shape
                h, w = nr // 2, nc // 2
                blocks = cube[:, :2 * h, :2 * w].astype(np.float64).reshape(nf, h, 2, w, 2)
                want = blocks.mean(axis=(2, 4))
                got = imagecube.binning2x2(cube, -2 ** 31)  # no finite pixel here matches
                self.assertAgrees(got, want, np.abs(want).max(), rel=1e-7)


if __name__ == "__main__":
    unittest.main()
