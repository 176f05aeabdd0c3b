"""Combination methods of imagecube.stack beside the clipped mean.

The expectations are computed here, independently of the core: numpy's
stable sort for the ranks, the stated roundings written out in numpy
(binary64 sums in frame order, one float32 rounding), astropy's
sigma_clip for the median-centred masks, numpy's std for the uncertainty.
"""

import os
import shutil
import tempfile
import unittest

import numpy as np

import imagecube
from support import BitsMixin, bits

from imagecube import stack
from imagecube._core_methods import combine_band as packed_combine_band, median_of

RNG = np.random.default_rng(20261225)


def combine_band(band, *args, **kwargs):
    """The core's combine_band with its rejection flags, which come packed
    eight frames to a byte, unpacked to one per sample."""
    got = packed_combine_band(band, *args, **kwargs)
    if got[4] is None:
        return got
    return got[:4] + (np.unpackbits(got[4], axis=0, count=band.shape[0]),)


def valid_of(cube, r, c):
    s = cube[:, r, c]
    keep = ~np.isnan(s)
    return s[keep], np.flatnonzero(keep)


def median_by_hand(v):
    """The median as stated: the middle of the values ranked by value, then
    frame; for an even count the binary64 mean of the two middle ones,
    rounded once."""
    if v.size == 0:
        return np.float32(np.nan)
    o = np.sort(v, kind="stable")
    n = v.size
    if n % 2:
        return o[n // 2]
    return np.float32((np.float64(o[n // 2 - 1]) + np.float64(o[n // 2])) * 0.5)


def frame_median_by_hand(a):
    """A frame's median unrounded: the middle valid value, or the binary64
    mean of the two middle ones."""
    v = np.sort(a[~np.isnan(a)], axis=None)
    n = v.size
    return np.float64(v[n // 2]) if n % 2 else (np.float64(v[n // 2 - 1]) + v[n // 2]) / 2


def mean_by_hand(v, w=None):
    """single(S / W): binary64 running sums in frame order."""
    s = np.float64(0)
    t = np.float64(0)
    for i, x in enumerate(v):
        wi = np.float64(1) if w is None else np.float64(w[i])
        s = s + (np.float64(x) if w is None else wi * np.float64(x))
        t = t + wi
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.float32(s / t)


def minmax_kept(v, nlow, nhigh):
    """Which values survive: ranks by value then frame (a stable sort)."""
    keep = np.zeros(v.size, bool)
    if v.size > nlow + nhigh:
        order = np.argsort(v, kind="stable")
        keep[order[nlow:v.size - nhigh]] = True
    return keep


def cube_with_ties(nframes, shape, missing):
    """Small integers (many ties), signed zeros and NaN holes."""
    cube = RNG.integers(-3, 4, (nframes,) + shape).astype(np.float32)
    cube[RNG.random(cube.shape) < 0.15] = -0.0
    cube[RNG.random(cube.shape) < 0.05] = 1e30
    cube[RNG.random(cube.shape) < missing] = np.nan
    return cube


class Median(BitsMixin, unittest.TestCase):
    def test_median_of_the_valid_samples(self):
        # Up to 64 valid samples the core counts ranks, beyond it selects.
        for nframes, missing in ((1, 0.0), (2, 0.3), (7, 0.4), (10, 0.2), (16, 0.0), (64, 0.0),
                                 (90, 0.2)):
            for cube in (cube_with_ties(nframes, (9, 11), missing),
                         RNG.normal(0, 1e3, (nframes, 9, 11)).astype(np.float32)):
                with self.subTest(nframes=nframes, missing=missing):
                    mean, nvalid, nkept, _, rej = combine_band(cube, "median", 3.0, 5,
                                                               rejected=True)
                    want = np.empty(mean.shape, np.float32)
                    for r, c in np.ndindex(mean.shape):
                        want[r, c] = median_by_hand(valid_of(cube, r, c)[0])
                    self.assertBits(mean, want)
                    np.testing.assert_array_equal(nvalid, (~np.isnan(cube)).sum(axis=0))
                    np.testing.assert_array_equal(nkept, nvalid)
                    self.assertFalse(rej.any())

    def test_even_count_rounds_the_binary64_mean_once(self):
        # Halving commutes with rounding except where a float32 sum would
        # overflow: two values near the largest float have a finite median.
        # The rest: a mean halfway between floats (ties to even), subnormals,
        # infinities of both signs, and zeros, ranked by frame among equals.
        cases = [([1.0, np.float32(1) + np.float32(2 ** -23)], 1.0),
                 ([2 ** -149, 3 * 2 ** -149], 2 ** -148),
                 ([3e38, 3e38], 3e38),                   # a float32 sum would overflow
                 ([-np.inf, np.inf], np.nan), ([-0.0, -0.0], -0.0), ([-0.0, 0.0], 0.0),
                 ([0.0, -0.0, -0.0], -0.0)]              # ranks by frame among zeros
        for values, want in cases:
            with self.subTest(values=values):
                cube = np.array(values, np.float32).reshape(-1, 1, 1)
                got = combine_band(cube, "median", 3.0, 5)[0]
                self.assertBits(got, np.full((1, 1), want, np.float32))

    def test_median_of_a_frame(self):
        v = RNG.normal(0, 1, 1001).astype(np.float32)
        self.assertEqual(median_of(v), float(np.sort(v)[500]))
        v[::4] = np.nan                       # 750 left
        rest = np.sort(v[~np.isnan(v)])
        self.assertEqual(median_of(v), (float(rest[374]) + float(rest[375])) / 2)
        self.assertTrue(np.isnan(median_of(np.full(4, np.nan, np.float32))))


class MinMax(BitsMixin, unittest.TestCase):
    def test_drops_the_lowest_and_highest_then_the_binary64_mean(self):
        cases = [(1, 1, 9, 0.3), (0, 2, 6, 0.2), (3, 0, 5, 0.5), (0, 0, 4, 0.1), (2, 2, 4, 0.0),
                 (2, 3, 80, 0.1), (0, 1, 70, 0.0)]
        for nlow, nhigh, nframes, missing in cases:
            with self.subTest(nlow=nlow, nhigh=nhigh, nframes=nframes):
                cube = cube_with_ties(nframes, (8, 9), missing)
                cube[:, :4] = RNG.normal(5, 2, (nframes, 4, 9)).astype(np.float32)
                cube[RNG.random(cube.shape) < missing] = np.nan
                mean, nvalid, nkept, _, rej = combine_band(cube, "minmax", 3.0, 5, nlow=nlow,
                                                           nhigh=nhigh, rejected=True)
                for r, c in np.ndindex(mean.shape):
                    v, frames = valid_of(cube, r, c)
                    keep = minmax_kept(v, nlow, nhigh)
                    self.assertEqual(nkept[r, c], keep.sum())
                    want_rej = np.zeros(nframes, np.uint8)
                    want_rej[frames[~keep]] = 1
                    np.testing.assert_array_equal(rej[:, r, c], want_rej, (r, c))
                    self.assertBits(mean[r, c], mean_by_hand(v[keep]) if keep.any()
                                    else np.float32(np.nan))

    def test_binary64_sum_in_frame_order(self):
        # 2**24, 1, 1: a float32 sum loses both ones; binary64 keeps them.
        cube = np.array([0.0, 2.0 ** 24, 1.0, 1.0, 1e9], np.float32).reshape(-1, 1, 1)
        got = combine_band(cube, "minmax", 3.0, 5)[0]
        self.assertBits(got, np.full((1, 1), np.float32((2.0 ** 24 + 2) / 3), np.float32))


def astropy_masks(cube, kappa, niter):
    from astropy.stats import sigma_clip

    return np.ma.getmaskarray(sigma_clip(cube, sigma=kappa, maxiters=niter, cenfunc="median",
                                         stdfunc="std", axis=0))


class MedianClip(BitsMixin, unittest.TestCase):
    def test_masks_are_astropys_on_data_without_ties(self):
        import warnings

        for kappa, niter, nframes, missing in ((3.0, 5, 9, 0.0), (2.0, 3, 15, 0.2),
                                               (1.5, 1, 6, 0.3), (1.0, 10, 12, 0.1),
                                               (2.5, 2, 8, 0.0), (3.0, 5, 75, 0.05)):
            with self.subTest(kappa=kappa, niter=niter, nframes=nframes):
                cube = RNG.normal(100, 10, (nframes, 14, 15)).astype(np.float32)
                rays = RNG.random(cube.shape) < 0.08
                cube[rays] += RNG.uniform(50, 5000, rays.sum()).astype(np.float32)
                cube[RNG.random(cube.shape) < missing] = np.nan
                mean, nvalid, nkept, _, rej = combine_band(cube, "median-clip", kappa, niter,
                                                           rejected=True)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    masks = astropy_masks(cube, kappa, niter)
                valid = ~np.isnan(cube)
                np.testing.assert_array_equal(rej.astype(bool), masks & valid)
                np.testing.assert_array_equal(nkept, (valid & ~masks).sum(axis=0))
                if kappa == 3.0:
                    self.assertTrue(rej.any())     # the rays are seen
                for r, c in np.ndindex(mean.shape):
                    s = cube[:, r, c]
                    kept = s[valid[:, r, c] & ~masks[:, r, c]]
                    self.assertBits(mean[r, c], mean_by_hand(kept) if kept.size
                                    else np.float32(np.nan))

    def test_no_pass_is_the_plain_mean(self):
        # (astropy reads maxiters=0 as "until nothing changes", so not there.)
        cube = RNG.normal(0, 1, (7, 3, 4)).astype(np.float32)
        cube[0, 0, 0] = 1e4
        mean, _, nkept, _, _ = combine_band(cube, "median-clip", 1.0, 0)
        np.testing.assert_array_equal(nkept, 7)
        want = [mean_by_hand(cube[:, r, c]) for r, c in np.ndindex(3, 4)]
        self.assertBits(mean, np.reshape(want, (3, 4)))

    def test_a_lone_ray_among_nine_is_rejected_at_kappa_3(self):
        # The clipped mean cannot reject it (sqrt(8) < 3); about the median
        # with the survivors' standard deviation it lies sqrt(80)/3 > 3 away.
        cube = np.zeros((9, 1, 1), np.float32)
        cube[4] = 1000.0
        mean, _, nkept, _, _ = combine_band(cube, "median-clip", 3.0, 5)
        self.assertEqual((mean[0, 0], nkept[0, 0]), (0.0, 8))
        self.assertEqual(stack.clipped_mean(cube, 3.0, 5)[0, 0], np.float32(1000 / 9))


class MeanClipAndExtras(BitsMixin, unittest.TestCase):
    def cube(self, nframes=11):
        cube = RNG.normal(200, 10, (nframes, 16, 17)).astype(np.float32)
        cube[RNG.random(cube.shape) < 0.05] = 3e3
        cube[RNG.random(cube.shape) < 0.2] = np.nan
        return cube

    def test_mean_clip_is_the_clipped_mean_and_flags_its_rejections(self):
        cube = self.cube()
        want, want_nvalid, want_nkept = stack.clipped_mean(cube, 1.5, 4, counts=True)
        mean, nvalid, nkept, _, rej = combine_band(cube, "mean-clip", 1.5, 4, rejected=True)
        self.assertBits(mean, want)
        np.testing.assert_array_equal(nvalid, want_nvalid)
        np.testing.assert_array_equal(nkept, want_nkept)
        np.testing.assert_array_equal(rej.sum(axis=0), nvalid - nkept)
        self.assertFalse((rej.astype(bool) & np.isnan(cube)).any())
        # The unflagged samples are the survivors: their float32 mean in frame
        # order is the result.
        for r, c in zip(*np.nonzero(nkept)):
            kept = cube[:, r, c][(rej[:, r, c] == 0) & ~np.isnan(cube[:, r, c])]
            total = np.float32(0)
            for v in kept:
                total = np.float32(total + v)
            self.assertEqual(bits(np.float32(total / np.float32(kept.size))), bits(mean[r, c]))

    def test_uncertainty_is_the_survivors_std_over_root_n(self):
        cube = self.cube()
        for method in ("mean-clip", "median", "minmax", "median-clip"):
            with self.subTest(method=method):
                _, _, nkept, unc, rej = combine_band(cube, method, 2.0, 3, uncertainty=True,
                                                     rejected=True)
                kept = np.where(np.isnan(cube) | (rej == 1), np.nan, cube).astype(np.float64)
                with np.errstate(invalid="ignore", divide="ignore"):
                    import warnings
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        want = np.nanstd(kept, axis=0) / np.sqrt(nkept)
                np.testing.assert_allclose(unc, want.astype(np.float32), rtol=3e-7, atol=0)
                np.testing.assert_array_equal(np.isnan(unc), nkept == 0)

    def test_clipped_mean_weights_and_uncertainty_bit_for_bit(self):
        # Complete pixels that lose nothing are done a frame row at a time,
        # the others one by one: both must be the stated binary64 sums in
        # frame order, rounded once.
        cube = RNG.normal(200, 10, (40, 20, 60)).astype(np.float32)
        cube[RNG.random(cube.shape) < 0.002] = 3e3
        cube[:, 3, ::7] = np.nan
        w = RNG.uniform(0.5, 2, 40)
        mean, _, nkept, unc, rej = combine_band(cube, "mean-clip", 3.0, 5, weights=w,
                                                uncertainty=True, rejected=True)
        self.assertTrue(((nkept == 40) & (rej.sum(axis=0) == 0)).any())
        self.assertTrue((rej.sum(axis=0) > 0).any())
        keep = ~np.isnan(cube) & (rej == 0)
        s = np.zeros(mean.shape)
        sw = np.zeros(mean.shape)
        t = np.zeros(mean.shape)
        for f in range(40):
            x = np.where(keep[f], cube[f].astype(np.float64), 0.0)
            s = s + x
            sw = sw + np.where(keep[f], w[f] * x, 0.0)
            t = t + np.where(keep[f], w[f], 0.0)
        m = s / nkept
        q = np.zeros(mean.shape)
        for f in range(40):
            d = cube[f].astype(np.float64) - m
            q = q + np.where(keep[f], d * d, 0.0)
        self.assertBits(mean, (sw / t).astype(np.float32))
        self.assertBits(unc, (np.sqrt(q / nkept) / np.sqrt(nkept)).astype(np.float32))

    def test_weights_scale_and_zero_by_hand(self):
        nframes = 6
        cube = RNG.normal(50, 5, (nframes, 5, 7)).astype(np.float32)
        cube[RNG.random(cube.shape) < 0.2] = np.nan
        cube[2, 1, 1] = 900.0
        w = RNG.uniform(0.5, 3, nframes)
        s = RNG.uniform(0.5, 2, nframes)
        z = RNG.uniform(-20, 20, nframes)
        scaled = (cube.astype(np.float64) * s[:, None, None] + z[:, None, None]).astype(np.float32)
        for method in ("median", "minmax", "median-clip", "mean-clip"):
            with self.subTest(method=method):
                got = combine_band(cube, method, 2.0, 3, scale=s, zero=z,
                                   weights=None if method == "median" else w, rejected=True)
                plain = combine_band(scaled, method, 2.0, 3, rejected=True)
                np.testing.assert_array_equal(got[4], plain[4])   # the same rejections
                if method == "median":
                    self.assertBits(got[0], plain[0])
                    continue
                for r, c in np.ndindex(got[0].shape):
                    keep = ~np.isnan(cube[:, r, c]) & (got[4][:, r, c] == 0)
                    self.assertBits(got[0][r, c], mean_by_hand(scaled[keep, r, c], w[keep]))
                # Weights alone (the clipped mean's vector path first, then the
                # rejecting pixels replayed) weigh the same survivors.
                self.assertBits(combine_band(scaled, method, 2.0, 3, weights=w)[0], got[0])

    def test_a_rejected_sample_and_a_no_data_sample_are_told_apart(self):
        cube = np.array([1, 2, np.nan, 3, 100, 2], np.float32).reshape(-1, 1, 1)
        _, nvalid, nkept, _, rej = combine_band(cube, "minmax", 3.0, 5, nlow=1, nhigh=1,
                                                rejected=True)
        self.assertEqual((nvalid[0, 0], nkept[0, 0]), (5, 3))
        np.testing.assert_array_equal(rej[:, 0, 0], [1, 0, 0, 0, 1, 0])
        # As numpy packs them: frame f in bit 7 - f % 8 of byte f // 8, the
        # spare bits clear; nine frames take two bytes.
        nine = np.concatenate([cube, np.full((3, 1, 1), 2, np.float32)])
        packed = packed_combine_band(nine, "minmax", 3.0, 5, nlow=1, nhigh=1, rejected=True)[4]
        np.testing.assert_array_equal(packed[:, 0, 0], [0b10001000, 0])

    def test_fewer_samples_than_dropped_give_nan(self):
        cube = np.array([[1, 2], [3, np.nan]], np.float32).reshape(2, 1, 2)
        mean, nvalid, nkept, _, rej = combine_band(cube, "minmax", 3.0, 5, nlow=1, nhigh=1,
                                                   rejected=True)
        self.assertTrue(np.isnan(mean).all())
        np.testing.assert_array_equal(nkept, [[0, 0]])
        np.testing.assert_array_equal(rej[:, 0, :], [[1, 1], [1, 0]])

    def test_arguments_are_checked(self):
        cube = self.cube(3)
        bad = [({"method": "mode"}, ValueError), ({"nlow": -1}, ValueError),
               ({"scale": np.ones(2)}, ValueError), ({"weights": np.ones(3, np.float32)},
                                                     TypeError)]
        for kwargs, error in bad:
            args = dict(method="minmax")
            args.update(kwargs)
            with self.subTest(**{k: repr(v) for k, v in kwargs.items()}):
                with self.assertRaises(error):
                    combine_band(cube, args.pop("method"), 3.0, 5, **args)


def dithered_stack_with_rays(nrows=40, ncols=44, nframes=24, seed=7):
    """A flat uint16 sky (1000 ADU, noise 10) seen through integral dithers
    of up to +-8 px, chosen so that 9 frames reach the last row and 9 the
    last column, and one cosmic ray in the stack of every pixel of that row
    and column (k rays among n samples need kappa < sqrt(n - 1) / k to go)."""
    rng = np.random.default_rng(seed)
    cube = np.round(rng.normal(1000, 10, (nframes, nrows, ncols))).astype(np.uint16)
    dy = np.concatenate([rng.integers(0, 9, 9), rng.integers(-8, 0, nframes - 9)])
    dx = np.roll(np.concatenate([rng.integers(0, 9, 9), rng.integers(-8, 0, nframes - 9)]), 6)
    shifts = np.stack([dy, dx], axis=1).astype(np.float64)
    edge = [(nrows - 1, c) for c in range(ncols)] + [(r, ncols - 1) for r in range(nrows - 1)]
    for r, c in edge:
        # frame f's content moves by (dy, dx): output (r, c) reads (r - dy, c - dx).
        reach = [f for f in range(nframes)
                 if 0 <= r - dy[f] < nrows and 0 <= c - dx[f] < ncols]
        f = reach[rng.integers(len(reach))]
        cube[f, r - dy[f], c - dx[f]] = 5000
    return cube, shifts, edge


class DitheredEdges(BitsMixin, unittest.TestCase):
    def test_median_methods_reject_the_rays_the_clipped_mean_keeps(self):
        cube, shifts, edge = dithered_stack_with_rays()
        rows, cols = zip(*edge)
        default = stack.combine(cube, shifts=shifts, counts=True, progress=False)
        # The edge pixels see 9 frames, or fewer at the far corner.
        self.assertEqual(int(default.nvalid[rows, cols].max()), 9)
        rays = {}
        for method in ("mean-clip", "median", "median-clip"):
            r = stack.combine(cube, shifts=shifts, method=method, counts=True,
                              progress=False)
            enough = r.nvalid[rows, cols] >= 8
            rays[method] = int(np.sum((r.data[rows, cols] > 1050) & enough))
            if method == "median-clip":
                self.assertGreater(r.nrej[rows, cols][enough].min(), 0)
        self.assertEqual((rays["median"], rays["median-clip"]), (0, 0))
        self.assertGreater(rays["mean-clip"], 40)
        # The clipped mean is sigma_clip of the valid samples, bit for bit,
        # with or without the native extras (which clip pixel by pixel).
        aligned = stack.align(cube, shifts=shifts).compute()
        want = np.empty(default.data.shape, np.float32)
        for r, c in np.ndindex(want.shape):
            s = aligned[:, r, c]
            s = np.ascontiguousarray(s[~np.isnan(s)])
            want[r, c] = imagecube.sigma_clip(s, 3.0, 5) if s.size else np.nan
        self.assertBits(default.data, want)
        extras = stack.combine(cube, shifts=shifts, uncertainty=True, rejected=True,
                               progress=False)
        self.assertBits(extras.data, want)
        np.testing.assert_array_equal(extras.nkept, default.nkept)
        np.testing.assert_array_equal(extras.rejected.sum(axis=0), extras.nrej)


class PerFrameAndFiles(BitsMixin, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="test_methods.")
        self.addCleanup(shutil.rmtree, self.dir)

    def write_frames(self, cube, exptimes):
        from astropy.io import fits

        paths = []
        for f, (frame, t) in enumerate(zip(cube, exptimes)):
            p = os.path.join(self.dir, "sci_%02d.fits" % f)
            h = fits.Header()
            h["EXPTIME"] = t
            fits.PrimaryHDU(frame, header=h).writeto(p)
            paths.append(p)
        return paths

    def test_keyword_scale_median_zero_and_weights_by_hand(self):
        nframes = 7
        t = np.round(RNG.uniform(10, 100, nframes), 2)      # exact through the header
        cube = (RNG.normal(300, 8, (nframes, 12, 10)) * (t / 30)[:, None, None]
                + RNG.uniform(-50, 50, nframes)[:, None, None]).astype(np.float32)
        cube[RNG.random(cube.shape) < 0.1] = np.nan
        cube[3, 5, 5] = 9000.0
        paths = self.write_frames(cube, t)
        section = (2, 9, 1, 7)
        s = t[0] / t                                   # v_0 / v_f
        m = np.array([frame_median_by_hand(f[2:9, 1:7]) for f in cube])
        z = s[0] * m[0] - s * m
        x = (cube.astype(np.float64) * s[:, None, None] + z[:, None, None]).astype(np.float32)
        for method in ("median", "minmax", "median-clip"):
            with self.subTest(method=method):
                w = None if method == "median" else "EXPTIME"
                r = stack.combine(paths, method=method, scale="EXPTIME", zero="median",
                                  weights=w, stats_section=section, rejected=True,
                                  progress=False)
                for (i, j) in np.ndindex(12, 10):
                    v, frames = valid_of(x, i, j)
                    keep = r.rejected[frames, i, j] == 0
                    want = median_by_hand(v) if method == "median" else \
                        mean_by_hand(v[keep], t[frames][keep])
                    self.assertBits(r.data[i, j], want)
                    if method == "minmax":
                        np.testing.assert_array_equal(keep, minmax_kept(v, 1, 1))
                self.assertTrue(any("scale per frame (from EXPTIME)" in p for p in r.parameters))
                self.assertTrue(any("zero per frame (from frame medians)" in p
                                    for p in r.parameters))

    def test_uncertainty_nrej_and_rejection_masks_in_files(self):
        from astropy.io import fits

        cube = RNG.normal(100, 5, (5, 9, 8)).astype(np.float32)
        cube[2, 4, 4] = 5000
        paths = self.write_frames(cube, np.ones(5))
        r = stack.combine(paths, method="minmax", uncertainty=True, rejected=True,
                          progress=False)
        out = os.path.join(self.dir, "combined.fits")
        r.to_fits(out)
        with fits.open(out) as hdul:
            self.assertBits(hdul["UNCERT"].data.astype(np.float32), r.uncertainty)
            np.testing.assert_array_equal(hdul["NREJ"].data, np.full((9, 8), 2))
            self.assertIn("NVALID", hdul)
        masks = os.path.join(self.dir, "masks")
        os.mkdir(masks)
        written = r.write_rejected(masks)
        self.assertEqual([os.path.basename(p) for p in written],
                         ["sci_%02d.rejected.fits" % f for f in range(5)])
        for f, p in enumerate(written):
            with fits.open(p) as hdul:
                self.assertEqual(hdul[0].data.dtype, np.uint8)
                np.testing.assert_array_equal(hdul[0].data, r.rejected[f])
        self.assertEqual(r.rejected[2, 4, 4], 1)
        before = os.stat(written[0]).st_mtime_ns
        with self.assertRaises(FileExistsError):
            r.write_rejected(masks)
        self.assertEqual(os.stat(written[0]).st_mtime_ns, before)
        # An input where a mask would go is never replaced, even with overwrite.
        trap = os.path.join(masks, "sci_01.rejected.fits")
        shutil.copyfile(paths[2], trap)
        r2 = stack.combine([paths[0], paths[1], trap], rejected=True, progress=False)
        with self.assertRaisesRegex(ValueError, "input"):
            r2.write_rejected(masks, overwrite=True)
        with open(trap, "rb") as f, open(paths[2], "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(sorted(os.listdir(self.dir)), ["combined.fits", "masks"]
                         + ["sci_%02d.fits" % f for f in range(5)])

    def test_the_same_whatever_the_bands(self):
        # Rejection flags are (nframes, rows, ncols): bands and sub-bands
        # join along their rows axis, not the frames'.
        cube = RNG.normal(100, 5, (9, 400, 33)).astype(np.float32)
        cube[RNG.random(cube.shape) < 0.02] = 4000
        paths = self.write_frames(cube, np.ones(9))
        kw = dict(method="median-clip", uncertainty=True, rejected=True, progress=False)
        whole = stack.combine(cube, **kw)
        for extra in (dict(memory_limit="1MiB"), dict(memory_limit="1MiB", num_workers=3),
                      dict(shifts=np.zeros((9, 2)) + [1, 0], memory_limit="1MiB")):
            with self.subTest(**{k: repr(v) for k, v in extra.items()}):
                r = stack.combine(paths, **kw, **extra)
                want = whole if "shifts" not in extra else stack.combine(
                    stack.align(cube, shifts=extra["shifts"]).compute(), **kw)
                self.assertBits(r.data, want.data)
                self.assertBits(r.uncertainty, want.uncertainty)
                np.testing.assert_array_equal(r.rejected, want.rejected)
                np.testing.assert_array_equal(r.nrej, want.nrej)

    def test_bad_parameters_name_themselves(self):
        cube = RNG.normal(100, 5, (4, 6, 6)).astype(np.float32)
        paths = self.write_frames(cube, [10, 20, 0, 40])
        cases = [(dict(method="mode"), ValueError, "method"),
                 (dict(method="minmax", nlow=-1), ValueError, "nlow"),
                 (dict(scale=[1, 2]), ValueError, "scale"),
                 (dict(scale="EXPTIME"), ValueError, "EXPTIME of frame 2"),
                 (dict(zero="AIRMASS"), stack.InputError, "AIRMASS"),
                 (dict(weights=[1, 1, -1, 1]), ValueError, "weights"),
                 (dict(weights="median"), ValueError, "weights"),
                 (dict(zero=["a", "b", "c", "d"]), ValueError, "zero"),
                 (dict(method="median", weights=[1, 1, 1, 1]), ValueError, "weights"),
                 (dict(scale="median", stats_section=(0, 9, 0, 3)), ValueError,
                  "stats_section")]
        for kwargs, error, word in cases:
            with self.subTest(**{k: repr(v) for k, v in kwargs.items()}):
                with self.assertRaisesRegex(error, word):
                    stack.combine(paths, progress=False, **kwargs)


class CommandLine(BitsMixin, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="test_methods.")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_combine_with_a_method_uncertainty_and_masks(self):
        import contextlib
        import io

        from astropy.io import fits
        from imagecube import cli

        cube = RNG.normal(100, 5, (6, 8, 9)).astype(np.float32)
        cube[1, 2, 3] = 7000
        paths = []
        for f, frame in enumerate(cube):
            paths.append(os.path.join(self.dir, "f%d.fits" % f))
            fits.PrimaryHDU(frame, header=fits.Header([("EXPTIME", 10.0 * (f + 1))])
                            ).writeto(paths[-1])
        out = os.path.join(self.dir, "out.fits")
        masks = os.path.join(self.dir, "masks")
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            # A missing mask directory is refused before any work.
            self.assertEqual(cli.main(["combine", *paths, "--method", "median-clip",
                                       "--rejected", masks, "-o", out]), 1)
        self.assertIn("masks", err.getvalue())
        self.assertFalse(os.path.exists(out))
        os.mkdir(masks)
        self.assertEqual(cli.main(["combine", *paths, "--method", "median-clip", "--kappa", "2",
                                   "--weights", "EXPTIME", "--scale", "1,1,1,1,1,1",
                                   "--uncertainty", "--rejected", masks, "-o", out,
                                   "--no-progress"]), 0)
        want = stack.combine(paths, 2.0, method="median-clip", weights="EXPTIME",
                             uncertainty=True, rejected=True, progress=False)
        with fits.open(out) as hdul:
            self.assertBits(hdul[0].data.astype(np.float32), want.data)
            self.assertBits(hdul["UNCERT"].data.astype(np.float32), want.uncertainty)
            np.testing.assert_array_equal(hdul["NREJ"].data, want.nrej)
            history = "\n".join(hdul[0].header["HISTORY"])
        self.assertIn("median-centred", history)
        self.assertIn("weight per frame (from EXPTIME)", history)
        with fits.open(os.path.join(masks, "f1.rejected.fits")) as hdul:
            self.assertEqual(hdul[0].data[2, 3], 1)
            np.testing.assert_array_equal(hdul[0].data, want.rejected[1])
        for bad in (["--method", "mode"], ["--scale", "1,x"], ["--stats-section", "1:2"]):
            with self.subTest(bad=bad), contextlib.redirect_stderr(io.StringIO()):
                with self.assertRaises(SystemExit) as e:
                    cli.main(["combine", *paths, "-o", out + "2", *bad])
                self.assertEqual(e.exception.code, 2)


if __name__ == "__main__":
    unittest.main()
