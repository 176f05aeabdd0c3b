"""The tool's native core (imagecube._core) against the numpy passes of
imagecube.stack, which it replaces, and against the exports; FITS rows
against astropy.  Bits are compared as patterns, NaN matching any NaN."""

import unittest

import numpy as np

import imagecube
from imagecube import _core
from support import BitsMixin, requires

try:
    from imagecube.stack._clip import _clip_band
except ImportError:  # the numpy passes moved within the package
    from imagecube.stack import _clip_band


def _bands(rng):
    """Stacks a combination meets: sky with noise and rays, no-data at an
    edge density and far beyond, whole columns missing, infinities."""
    for nframes, h, w, nan_rate in ((1, 3, 7, 0.2), (2, 4, 9, 0.3), (7, 5, 33, 0.05),
                                    (40, 6, 70, 0.02), (25, 3, 40, 0.6), (9, 2, 5, 0.0)):
        cube = rng.normal(1000, 30, (nframes, h, w)).astype(np.float32)
        cube[rng.random(cube.shape) < 0.03] = 60000
        cube[rng.random(cube.shape) < nan_rate] = np.nan
        cube[:, 0, 1] = np.nan                       # no valid sample
        cube[0, 1, 2] = np.inf                       # an infinity among data
        cube[: nframes // 2, -1, 3] = np.nan         # half missing
        yield cube


@requires("imagecube_core")
class ClipBand(BitsMixin, unittest.TestCase):
    def test_matches_the_stack_combination_with_counts(self):
        rng = np.random.default_rng(20261225)
        for cube in _bands(rng):
            for kappa, niter in ((3.0, 5), (2.0, 2), (1.0, 10), (0.5, 1), (3.0, 0)):
                with self.subTest(shape=cube.shape, kappa=kappa, niter=niter):
                    want = _clip_band(cube, kappa, niter, True)
                    got = _core.clip_band(cube, kappa, niter)
                    self.assertBits(got[0], want[0])
                    np.testing.assert_array_equal(got[1], want[1])
                    np.testing.assert_array_equal(got[2], want[2])

    def test_rows_of_a_larger_cube_without_copying(self):
        rng = np.random.default_rng(3)
        cube = rng.normal(0, 1, (12, 40, 24)).astype(np.float32)
        cube[rng.random(cube.shape) < 0.1] = np.nan
        whole = _core.clip_band(cube, 2.5, 4)
        for r0, r1 in ((0, 1), (5, 17), (39, 40)):
            band = cube[:, r0:r1]
            self.assertFalse(band.flags.c_contiguous)
            got = _core.clip_band(band, 2.5, 4)
            for g, w in zip(got, whole):
                np.testing.assert_array_equal(g.view(np.int32), w[r0:r1].view(np.int32))

    def test_writes_into_given_arrays(self):
        cube = np.array([[[0.0, 1.0]], [[2.0, np.nan]], [[4.0, 3.0]], [[10.0, 5.0]],
                         [[104.0, 7.0]]], np.float32)
        out = (np.empty((1, 2), np.float32), np.empty((1, 2), np.int32),
               np.empty((1, 2), np.int32))
        got = _core.clip_band(cube, 1.0, 2, out=out)
        self.assertTrue(all(g is o for g, o in zip(got, out)))
        self.assertBits(out[0][0, :1], [3.0])   # the worked example: 0 and 10 go too
        np.testing.assert_array_equal(out[1], [[5, 4]])
        np.testing.assert_array_equal(out[2][0, :1], [2])

    def test_refuses_what_it_cannot_take(self):
        cube = np.zeros((3, 4, 5), np.float32)
        cases = [
            (TypeError, lambda: _core.clip_band(cube.astype(np.float64), 3, 1)),
            (TypeError, lambda: _core.clip_band(cube.astype(">f4"), 3, 1)),
            (TypeError, lambda: _core.clip_band(cube.tolist(), 3, 1)),
            (ValueError, lambda: _core.clip_band(cube[0], 3, 1)),
            (ValueError, lambda: _core.clip_band(cube[:, :, ::2], 3, 1)),
            (ValueError, lambda: _core.clip_band(cube.transpose(1, 0, 2), 3, 1)),
            (TypeError, lambda: _core.clip_band(cube, 3, 1.5)),
            (ValueError, lambda: _core.clip_band(cube, 3, 2 ** 31)),
            (ValueError, lambda: _core.clip_band(cube, 3, 1, out=(
                cube[0], np.empty((4, 5), np.int32), np.empty((4, 5), np.int32)))),
            (ValueError, lambda: _core.clip_band(cube, 3, 1, out=(
                np.empty((4, 6), np.float32), np.empty((4, 5), np.int32),
                np.empty((4, 5), np.int32)))),
        ]
        for error, call in cases:
            with self.assertRaises(error):
                call()


@requires("imagecube_core")
@requires("robustmean")
class RobustMeanRows(BitsMixin, unittest.TestCase):
    def test_any_cut_gives_robust_means_rows(self):
        rng = np.random.default_rng(5)
        cube = rng.normal(10, 1, (9, 11, 37)).astype(np.float32)
        cube[rng.random(cube.shape) < 0.05] = np.nan   # an ordinary sample here
        cube[rng.random(cube.shape) < 0.05] = -np.inf
        want = imagecube.robust_mean(cube, 2.5, 3)
        for step in (1, 4, 11):
            out = np.full((11, 37), 7.0, np.float32)
            for r0 in range(0, 11, step):
                self.assertIs(_core.robust_mean_rows(cube, 2.5, 3, r0, min(11, r0 + step), out),
                              out)
            self.assertBits(out, want)
        out = np.full((11, 37), 7.0, np.float32)
        _core.robust_mean_rows(cube, 2.5, 3, 2, 5, out)
        self.assertBits(out[:2], np.full((2, 37), 7.0))
        self.assertBits(out[2:5], want[2:5])

    def test_refuses_bad_rows_and_overlap(self):
        cube = np.zeros((2, 3, 4), np.float32)
        out = np.zeros((3, 4), np.float32)
        for r0, r1 in ((-1, 2), (2, 1), (0, 4)):
            with self.assertRaises(ValueError):
                _core.robust_mean_rows(cube, 3, 1, r0, r1, out)
        with self.assertRaises(ValueError):
            _core.robust_mean_rows(cube, 3, 1, 0, 3, cube[0])
        with self.assertRaises(ValueError):
            _core.robust_mean_rows(cube[:, :, :2], 3, 1, 0, 3, out[:, :2].copy())


if __name__ == "__main__":
    unittest.main()
