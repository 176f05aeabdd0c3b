"""imagecube.stack: no-data-aware alignment and combination.

The expectations come from outside the module under test: the binding's
own sigma_clip on each pixel's valid samples, written-out survivor
arithmetic checked against the library's result, and the kernels run on
indicator frames for which taps carry weight.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

import numpy as np

import imagecube
from support import BitsMixin, bits, requires

from astropy.io import fits
from astropy.wcs import WCS

from imagecube import stack
from imagecube.stack._align import _frame_transforms

RNG = np.random.default_rng(20261222)


def sky(nframes, shape, level=200.0, sigma=10.0):
    return RNG.normal(level, sigma, (nframes,) + shape).astype(np.float32)


def clip_each_pixel(cube, kappa, niter):
    """The reference: sigma_clip of every pixel's non-NaN samples in frame
    order, NaN where there are none."""
    _, nrows, ncols = cube.shape
    out = np.empty((nrows, ncols), np.float32)
    for r in range(nrows):
        for c in range(ncols):
            s = cube[:, r, c]
            s = np.ascontiguousarray(s[~np.isnan(s)])
            out[r, c] = imagecube.sigma_clip(s, kappa, niter) if s.size else np.nan
    return out


def survivors_by_hand(samples, kappa, niter):
    """One pixel's surviving samples, pass by pass as the clipped mean is
    defined: float32 running sums, long-double deviations, an unrounded
    threshold, every pass (no early stop)."""
    ld = np.longdouble
    keep = np.ones(samples.size, bool)
    for _ in range(niter):
        total = np.float32(0)
        for v in samples[keep]:
            total = np.float32(total + v)
        n = keep.sum()
        mean = np.float32(total / np.float32(n)) if n else np.float32(np.nan)
        ss = np.float32(0)
        for v in samples[keep]:
            d = ld(v) - ld(mean)
            ss = np.float32(d * d + ld(ss))
        var = np.float32(ss / np.float32(n)) if n else np.float32(np.nan)
        threshold = ld(np.float32(kappa)) * ld(np.float32(np.sqrt(np.float64(var))))
        with np.errstate(invalid="ignore"):
            keep &= ~(np.abs(samples.astype(ld) - ld(mean)) > threshold)
    return samples[keep]


@requires("robustmean")
def float32_of_int(v):
    """The float32 nearest the integer v, ties to even, by integer arithmetic."""
    sign, m = (-1 if v < 0 else 1), abs(v)
    shift = max(0, m.bit_length() - 24)
    q, r = divmod(m, 1 << shift)
    half = 1 << shift >> 1
    if shift and (r > half or (r == half and q & 1)):
        q += 1
    return np.float32(float(sign * q << shift))


class ClippedMean(BitsMixin, unittest.TestCase):
    def test_random_masks_match_sigma_clip_of_valid_samples(self):
        cases = [  # (nframes, fraction missing, kappa, niter)
            (9, 0.3, 2.0, 5), (9, 0.0, 3.0, 5), (5, 0.6, 1.0, 3), (12, 0.1, 0.0, 1),
            (7, 0.5, 1.5, 0), (3, 0.9, 3.0, 2),
        ]
        for nframes, missing, kappa, niter in cases:
            with self.subTest(nframes=nframes, missing=missing, kappa=kappa, niter=niter):
                cube = sky(nframes, (17, 23))
                cube[RNG.random(cube.shape) < 0.03] = 1e4  # outliers to reject
                # Integer counts whose squared deviations sum beyond 2**24, where
                # float32 sums land on midpoints; and samples many binades from
                # the mean, whose deviation double cannot hold.
                cube[:, 10:12] = np.round(RNG.normal(3000, 2500, (nframes, 2, 23)))
                cube[:, 12, ::2] = RNG.choice([1e-30, -2e-25, 7e12], (nframes, 12))
                cube[RNG.random(cube.shape) < missing] = np.nan
                mean, nvalid, nkept = stack.clipped_mean(cube, kappa, niter, counts=True)
                self.assertBits(mean, clip_each_pixel(cube, kappa, niter))
                np.testing.assert_array_equal(nvalid, (~np.isnan(cube)).sum(axis=0))
                special = [(r, c) for r in (10, 11, 12) for c in range(23)]
                for r, c in special + [tuple(RNG.integers(0, (17, 23))) for _ in range(20)]:
                    s = cube[:, r, c]
                    kept = survivors_by_hand(s[~np.isnan(s)], kappa, niter)
                    self.assertEqual(nkept[r, c], kept.size, (r, c))

    def test_survivor_counts_reproduce_the_library_mean(self):
        # The mean of the counted survivors, summed in frame order, must be the
        # library's own result wherever something survives.
        cube = sky(11, (30, 40))
        cube[RNG.random(cube.shape) < 0.05] = -3e3
        cube[RNG.random(cube.shape) < 0.2] = np.nan
        mean, _, nkept = stack.clipped_mean(cube, 1.2, 4, counts=True)
        for r, c in zip(*np.nonzero(nkept)):
            s = cube[:, r, c]
            kept = survivors_by_hand(s[~np.isnan(s)], 1.2, 4)
            self.assertEqual(kept.size, nkept[r, c])
            total = np.float32(0)
            for v in kept:
                total = np.float32(total + v)
            self.assertEqual(bits(np.float32(total / np.float32(kept.size))), bits(mean[r, c]))

    def test_masks_of_every_kind_become_no_data(self):
        from astropy.nddata import CCDData

        frames = sky(5, (9, 11))
        own = RNG.random(frames.shape) < 0.2
        user = RNG.random(frames.shape[1:]) < 0.1
        frames[0, 4, 4] = -1.0  # the blank value
        want = np.where(own | user, np.float32(np.nan), frames)
        want[0, 4, 4] = np.nan
        inputs = {
            "masked arrays": [np.ma.MaskedArray(f, m) for f, m in zip(frames, own)],
            "CCDData": [CCDData(f, mask=m, unit="adu") for f, m in zip(frames, own)],
            "masked cube": np.ma.MaskedArray(frames, own),
            "NaN cube": np.where(own, np.float32(np.nan), frames),
        }
        for name, frames_in in inputs.items():
            with self.subTest(name):
                got = stack.combine(frames_in, 2.0, 3, mask=user, blank=-1.0, progress=False)
                self.assertBits(got.data, clip_each_pixel(want, 2.0, 3))

    def test_survivor_counts_where_double_alone_misjudges(self):
        # 1e-30 lies too many binades from the mean for double to hold its
        # deviation: a count taken in double alone keeps every sample here,
        # the clipped mean keeps 1.7 only.
        pixels = [
            ([1e-30, 1.7, 1e-30, -5e9, 16777216.0, 16777216.0, -5e9, 16777216.0], 1.0),
            ([16777216.0, 1.7, 16777216.0, 16777216.0, 1e-30, 0.1], 1.0),
            ([1.7, 16777216.0, 1e-30, 16777216.0, 5e9, 5e9, -5e9, 16777216.0, 1e-30], 1.0),
        ]
        for samples, kappa in pixels:
            with self.subTest(samples=samples):
                a = np.float32(samples)
                kept = survivors_by_hand(a, kappa, 5)
                mean, _, nkept = stack.clipped_mean(a.reshape(-1, 1, 1), kappa, 5, counts=True)
                self.assertEqual(nkept[0, 0], kept.size)
                self.assertBits(mean[0, 0], imagecube.sigma_clip(a, kappa, 5))

    def test_full_stack_is_robust_mean(self):
        cube = sky(8, (33, 47))
        cube[2, 3, 4] = np.inf  # infinities are data, not no-data
        self.assertBits(stack.clipped_mean(cube, 2.5, 5), imagecube.robust_mean(cube, 2.5, 5))

    def test_parameters_are_checked(self):
        cube = sky(3, (2, 2))
        for kappa, niter, error in [(-1.0, 5, ValueError), (float("nan"), 5, ValueError),
                                    (3.0, -1, ValueError), (3.0, 2.5, TypeError),
                                    ("3", 5, TypeError)]:
            with self.subTest(kappa=kappa, niter=niter):
                with self.assertRaises(error):
                    stack.clipped_mean(cube, kappa, niter)
                with self.assertRaises(error):
                    stack.combine(cube, kappa, niter, progress=False)
        for blank, error in [(float("nan"), ValueError), (1e40, ValueError), ("0", TypeError)]:
            with self.subTest(blank=blank), self.assertRaisesRegex(error, "blank"):
                stack.combine(cube, blank=blank, progress=False)


def kernel_taps_oracle(kind, param, center, bad, shape):
    """Output elements that a tap of non-zero weight takes from a bad pixel
    or from outside the frame, read off the kernels themselves: weights are
    non-negative, so the resampled indicator of the bad pixels is positive
    exactly where one carries weight; and the resampled frame of ones falls
    short of its in-frame total (1 within four roundings, 2**-22) exactly
    where a tap outside carries weight (above 2**-21, for these cases)."""
    run = {"translate": lambda a: imagecube.translate(a, param),
           "scale": lambda a: imagecube.scale(a, center, param),
           "rotate": lambda a: imagecube.rotate(a, center, param)}[kind]
    return (run(bad.astype(np.float32)) > 0) | (run(np.ones(shape, np.float32)) < 1 - 2.0 ** -21)


@requires("bilinear")
class Alignment(BitsMixin, unittest.TestCase):
    def aligned(self, frame, **kw):
        return stack.align(frame[np.newaxis], **kw).compute(scheduler="sync")[0]

    def test_no_data_follows_the_taps_of_nonzero_weight(self):
        shape = (31, 37)
        cases = [("translate", (0.37, -1.61)), ("translate", (3.0, -2.0)),
                 ("translate", (0.5, 0.5)), ("translate", (-0.25, 6.75)),
                 ("scale", 1.3), ("scale", 2.0), ("scale", 0.5), ("scale", -1.0),
                 ("rotate", 17.0), ("rotate", 90.0), ("rotate", -121.5), ("rotate", 0.5)]
        center = np.float32([14.3, 17.9])
        for kind, param in cases:
            with self.subTest(kind=kind, param=param):
                frame = sky(1, shape)[0]
                bad = RNG.random(shape) < 0.03
                frame[bad] = np.nan
                kw = {"translate": {"shifts": [param]}, "scale": {"factors": param},
                      "rotate": {"angles": param}}[kind]
                got = self.aligned(frame, center=center, **kw)
                want_nodata = kernel_taps_oracle(kind, param, center, bad, shape)
                np.testing.assert_array_equal(np.isnan(got), want_nodata)
                # Valid elements are the kernel's values on the frame with the
                # no-data pixels zeroed.
                filled = np.where(bad, np.float32(0), frame)
                run = {"translate": lambda a: imagecube.translate(a, param),
                       "scale": lambda a: imagecube.scale(a, center, param),
                       "rotate": lambda a: imagecube.rotate(a, center, param)}[kind]
                want = np.where(want_nodata, np.float32(np.nan), run(filled))
                self.assertBits(got, want)

    def test_combined_transforms_resample_once_where_an_export_can(self):
        # A shift after a rotation or a magnification is that step about
        # another centre: one interpolation, one fade of the no-data.  Only
        # a magnified and turned frame takes two steps (no export does both).
        shape = (41, 53)
        center = np.float32([20.0, 26.0])
        cases = [  # (shift, angle, factor, the exports applied)
            ((3.3, -2.7), 0.4, None, ["rotate"]),
            ((0.25, 0.5), -17.0, None, ["rotate"]),
            ((2.0, 3.0), 180.0, None, ["rotate"]),
            ((1.5, 7.0), None, 1.1, ["scale"]),
            ((2.0, -1.0), None, -1.0, ["scale"]),
            ((-4.0, 2.2), 0.3, 0.97, ["scale", "rotate"]),
            # A centre 2**24 away would cost the positions their precision.
            ((8.0, -8.0), 1e-5, None, ["rotate", "translate"]),
        ]
        r, c = np.mgrid[0:shape[0], 0:shape[1]].astype(np.float64)
        # Bilinear interpolation of a plane is exact: each valid element must
        # hold the plane at the source position the asked transform maps it
        # from (shift undone, then the turn, then the magnification).
        ramp = (0.37 * r - 0.61 * c + 100).astype(np.float32)
        for shift, angle, factor, kinds in cases:
            with self.subTest(shift=shift, angle=angle, factor=factor):
                kw = {"shifts": [shift], "center": center,
                      "angles": None if angle is None else [angle],
                      "factors": None if factor is None else [factor]}
                y, x = r - shift[0], c - shift[1]
                if angle is not None:
                    t = np.deg2rad(angle)
                    dy, dx = y - center[0], x - center[1]
                    y = center[0] + np.cos(t) * dy + np.sin(t) * dx
                    x = center[1] - np.sin(t) * dy + np.cos(t) * dx
                if factor is not None:
                    y, x = center[0] + (y - center[0]) / factor, center[1] + (x - center[1]) / factor
                got = self.aligned(ramp, **kw)
                valid = ~np.isnan(got)
                self.assertGreater(valid.sum(), 0.5 * got.size)
                np.testing.assert_allclose(got[valid], (0.37 * y - 0.61 * x + 100)[valid],
                                           rtol=0, atol=3e-5)
                # The steps are the exports named, run with the no-data rules.
                # (The indicator oracle cannot see a weight below 2**-21, which
                # a turn of 1e-5 degree leaves at the edges: no bits there.)
                steps = _frame_transforms(stack.open_stack(ramp[np.newaxis]), **{
                    "shifts": kw["shifts"], "angles": kw["angles"],
                    "factors": kw["factors"], "center": center})[0].steps
                self.assertEqual([s[0] for s in steps], kinds)
                if angle is not None and abs(angle) < 1e-3:
                    continue
                frame = sky(1, shape)[0]
                bad = RNG.random(shape) < 0.03
                frame[bad] = np.nan
                want, nodata = frame, bad
                for kind, p, ctr in steps:
                    filled = np.where(nodata, np.float32(0), want)
                    run = {"translate": lambda a: imagecube.translate(a, p),
                           "scale": lambda a: imagecube.scale(a, ctr, p),
                           "rotate": lambda a: imagecube.rotate(a, ctr, p)}[kind]
                    nodata = kernel_taps_oracle(kind, p, ctr, nodata, shape)
                    want = run(filled)
                self.assertBits(self.aligned(frame, **kw),
                                np.where(nodata, np.float32(np.nan), want))

    def test_fade_band_and_integral_shifts(self):
        frame = np.arange(1, 7 * 9 + 1, dtype=np.float32).reshape(7, 9)
        # (shift, rows that must be no-data, columns that must be no-data)
        cases = [((1.0, 0.0), [0], []),            # row 0 takes row -1 with weight 1
                 ((-1.0, 0.0), [6], []),           # the last row takes row 7
                 ((0.5, 0.0), [0], []),            # half of row -1: the fade band
                 ((0.0, -2.0), [], [7, 8]),
                 ((0.0, 0.0), [], []),             # identity: nothing is lost
                 ((2.0, 3.0), [0, 1], [0, 1, 2])]
        for shift, rows, cols in cases:
            with self.subTest(shift=shift):
                got = self.aligned(frame, shifts=[shift])
                want = np.zeros(frame.shape, bool)
                want[rows, :] = True
                want[:, cols] = True
                np.testing.assert_array_equal(np.isnan(got), want)
        # An integral shift reads three more taps of zero weight, beside the
        # frame's last row and on a no-data pixel: neither counts.
        holed = frame.copy()
        holed[3, 4] = np.nan
        got = self.aligned(holed, shifts=[(1.0, 0.0)])
        want = np.zeros(frame.shape, bool)
        want[0, :] = True
        want[4, 4] = True
        np.testing.assert_array_equal(np.isnan(got), want)
        self.assertBits(got[1:4], frame[0:3])

    def test_dithered_edges_are_not_biased(self):
        # A flat sky seen through +-6 px dithers: with the fade to 0 the edge
        # columns came out tens of ADU low; without it they are sky.
        level, sigma, nframes, shape = 200.0, 5.0, 20, (40, 64)
        shifts = np.column_stack([RNG.uniform(-6, 6, nframes), RNG.uniform(-6, 6, nframes)])
        frames = sky(nframes, shape, level, sigma)
        result = stack.combine(frames, 3.0, 5, shifts=shifts, counts=True, progress=False)
        column_median = np.nanmedian(result.data, axis=0)
        self.assertLess(np.max(np.abs(column_median - level)), 0.5 * sigma,
                        column_median[:8])
        self.assertTrue(np.all(result.nvalid[:, 0] < nframes))
        # The kernels alone, as before: zeros in the edge columns.
        plain = np.stack([imagecube.translate(f, s) for f, s in zip(frames, shifts)])
        self.assertLess(np.median(imagecube.robust_mean(plain, 3.0, 5)[:, 0]), level - 20)


@requires("robustmean")
@requires("bilinear")
class Invariance(BitsMixin, unittest.TestCase):
    """The same bits whatever the chunking, the workers or the scheduler."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="imagecube-stack-test-")
        frames = sky(6, (45, 52))
        frames[RNG.random(frames.shape) < 0.05] = np.nan
        frames[RNG.random(frames.shape) < 0.02] = 5e3
        cls.paths = []
        for i, f in enumerate(frames):
            p = os.path.join(cls.dir, "f%d.fits" % i)
            fits.PrimaryHDU(f.astype(">f4")).writeto(p)
            cls.paths.append(p)
        cls.frames = frames
        # The same frames with their no-data as a uint16 DQ extension (BZERO
        # 32768, as astropy writes it) over an ordinary value.
        cls.masked = []
        for i, f in enumerate(frames):
            p = os.path.join(cls.dir, "dq%d.fits" % i)
            bad = np.isnan(f)
            fits.HDUList([fits.PrimaryHDU(np.where(bad, np.float32(7), f).astype(">f4")),
                          fits.ImageHDU(bad.astype(np.uint16) * 3, name="DQ")]).writeto(p)
            cls.masked.append(p)
        cls.shifts = RNG.uniform(-3, 3, (6, 2))
        cls.whole = stack.clipped_mean(
            np.stack([stack.align(f[np.newaxis], shifts=[s]).compute(scheduler="sync")[0]
                      for f, s in zip(frames, cls.shifts)]), 2.0, 5, counts=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def check(self, result):
        for got, want in zip(result, self.whole):
            if want.dtype == np.float32:
                self.assertBits(got, want)
            else:
                np.testing.assert_array_equal(got, want)

    def test_threads_bands_and_inputs(self):
        # 1 MiB gives bands of a row or two; the default gives one band.
        for source in (self.paths, self.frames):
            for limit, workers in (("1MiB", 4), ("1GiB", 1), ("1MiB", 1)):
                with self.subTest(source=type(source).__name__, limit=limit, workers=workers):
                    self.check(stack.combine(source, 2.0, 5, shifts=self.shifts, counts=True,
                                             memory_limit=limit, num_workers=workers,
                                             progress=False))

    def test_turned_and_magnified_frames_in_thin_bands(self):
        # Band tasks resample row ranges of each frame; the reference is
        # align(), which resamples whole frames through the exports.
        angles = [0.0, 17.0, -0.5, 90.0, 180.0, 271.0]
        factors = [1.0, 1.1, 0.93, 1.0, -1.0, 2.0]
        # A frame moved further than a thin band is tall: some bands read
        # none of its rows.
        far = np.array(self.shifts)
        far[2] = (30.5, -0.25)
        far[4] = (-41.0, 50.75)
        cases = [("turned", {"angles": angles, "shifts": self.shifts}),
                 ("magnified", {"factors": factors}),
                 ("both", {"angles": angles, "factors": factors, "shifts": self.shifts}),
                 ("far", {"shifts": far})]
        for name, kw in cases:
            with self.subTest(name):
                whole = stack.clipped_mean(
                    stack.align(self.frames, **kw).compute(scheduler="sync"), 2.0, 5,
                    counts=True)
                for source, mask_hdu in ((self.paths, None), (self.frames, None),
                                         (self.masked, "DQ")):
                    got = stack.combine(source, 2.0, 5, counts=True, memory_limit="1MiB",
                                        num_workers=4, progress=False, mask_hdu=mask_hdu, **kw)
                    self.assertBits(got.data, whole[0])
                    np.testing.assert_array_equal(got.nvalid, whole[1])
                    np.testing.assert_array_equal(got.nkept, whole[2])

    def test_lazy_result_and_one_by_one_chunks(self):
        lazy = stack.combine(self.paths, 2.0, 5, shifts=self.shifts, counts=True,
                             memory_limit="1MiB", compute=False, progress=False)
        self.assertTrue(hasattr(lazy.data, "dask"))
        self.check([a.compute(scheduler="threads") for a in lazy])
        # A dask cube cut into 1x1 pixel chunks, combined without alignment.
        import dask.array as da

        aligned = np.stack([stack.align(f[np.newaxis], shifts=[s]).compute(scheduler="sync")[0]
                            for f, s in zip(self.frames, self.shifts)])
        tiny = da.from_array(aligned, chunks=(1, 1, 1))
        self.check(stack.combine(tiny, 2.0, 5, counts=True, memory_limit="1MiB",
                                 progress=False))

    def test_a_cluster_of_one_thread_workers_gets_a_task_for_each(self):
        from imagecube.stack._schedule import _band_rows

        # Eight one-thread workers: the band tasks must keep all eight busy,
        # not four (tasks counted from one worker's threads).
        for nrows, nframes in ((2048, 40), (300, 5), (64, 100)):
            with self.subTest(nrows=nrows, nframes=nframes):
                rows, _, _ = _band_rows(512 << 20, 1, nframes, 2048, nrows, in_memory=False,
                                        fixed_threads=True, all_threads=8)
                self.assertGreaterEqual(-(-nrows // rows), 8)

    def test_local_cluster_of_two_processes(self):
        from distributed import Client, LocalCluster

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                              host="127.0.0.1", dashboard_address=None,
                              scheduler_port=0, silence_logs=50) as cluster, \
                    Client(cluster, timeout=60) as client:
                work = tempfile.mkdtemp(dir=self.dir)
                result = stack.combine(self.paths, 2.0, 5, shifts=self.shifts, counts=True,
                                       memory_limit="1MiB", scheduler=client, workdir=work,
                                       progress=False)
                self.assertEqual(len(client.scheduler_info()["workers"]), 2)
        self.check(result)


@requires("robustmean")
class Files(BitsMixin, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="imagecube-stack-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data, header=None, extra=()):
        path = os.path.join(self.dir, name)
        fits.HDUList([fits.PrimaryHDU(data, header=header), *extra]).writeto(path)
        return path

    def wcs_header(self):
        w = WCS(naxis=2)
        w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
        w.wcs.crpix = [20.5, 11.0]
        w.wcs.crval = [150.0, 2.0]
        w.wcs.cdelt = [-1e-4, 1e-4]
        h = w.to_header()
        h["OBJECT"] = "field"
        return h

    def test_fits_round_trip_with_masks_blank_and_wcs(self):
        frames = sky(4, (22, 40))
        ints = np.round(frames).astype(np.int16)  # raw counts, read as float
        frames[:, 0, 0] = -999.0
        dq = np.zeros((22, 40), np.uint8)
        dq[5, 5] = 4
        paths = [self.write("f%d.fits" % i, f.astype(">f4"), self.wcs_header(),
                            [fits.ImageHDU(dq, name="DQ")]) for i, f in enumerate(frames)]
        out = os.path.join(self.dir, "out.fits")
        stack.combine(paths, 3.0, 5, mask_hdu="DQ", blank=-999.0, counts=True,
                      progress=False).to_fits(out)
        with fits.open(out) as hdul:
            want = frames.copy()
            want[:, 0, 0] = np.nan
            want[:, 5, 5] = np.nan
            self.assertBits(hdul[0].data.astype(np.float32), clip_each_pixel(want, 3.0, 5))
            self.assertEqual(hdul[0].header["OBJECT"], "field")
            self.assertIn("kappa=3.0", str(hdul[0].header["HISTORY"]))
            self.assertEqual(WCS(hdul[0].header).wcs.crpix.tolist(), [20.5, 11.0])
            self.assertEqual(hdul["NVALID"].data[0, 0], 0)
            self.assertEqual(hdul["NVALID"].data[1, 1], 4)
        with self.assertRaises(FileExistsError):
            stack.combine(paths, progress=False).to_fits(out)
        before = open(paths[1], "rb").read()
        with self.assertRaises(ValueError):
            stack.combine(paths, progress=False).to_fits(paths[1], overwrite=True)
        self.assertEqual(open(paths[1], "rb").read(), before)

    def test_combined_wcs_follows_the_first_frames_transform(self):
        frames = sky(3, (22, 40))
        paths = [self.write("s%d.fits" % i, f, self.wcs_header()) for i, f in enumerate(frames)]
        shifts = [(2.0, -3.0), (0.5, 1.25), (0.0, 0.0)]
        # Content at (row 5, column 9) of frame 0 goes to (7, 6) when shifted;
        # turned by 1 degree about the centre (10.5, 19.5) first, from
        # increasing column towards decreasing row, it goes to the place
        # computed here.
        t = np.deg2rad(1.0)
        turned = (10.5 + np.cos(t) * -5.5 - np.sin(t) * -10.5 + 2.0,
                  19.5 + np.sin(t) * -5.5 + np.cos(t) * -10.5 - 3.0)
        cases = [({"shifts": shifts}, (7.0, 6.0)),
                 ({"shifts": shifts, "angles": [1.0, 0.0, 0.0]}, turned)]
        for kw, (row, col) in cases:
            with self.subTest(kw=sorted(kw)):
                result = stack.combine(paths, progress=False, **kw)
                before, after = WCS(self.wcs_header()), WCS(result.header)
                np.testing.assert_allclose(after.pixel_to_world_values(col, row),
                                           before.pixel_to_world_values(9, 5), rtol=0,
                                           atol=1e-10)

    def test_integer_scaled_and_compressed_images_read_as_their_values(self):
        ints = np.round(sky(3, (12, 20))).astype(np.int16)
        ints[1, 2, 3] = -32768
        values = ints.astype(np.float32)
        unsigned = (ints.astype(np.int32) + 40000).astype(np.uint16)  # BZERO 32768
        blank_header = fits.Header({"BLANK": -32768})
        cases = [  # (name, how each frame is written, HDU, the values it holds)
            ("int16", lambda p, a: fits.PrimaryHDU(a).writeto(p), 0, values),
            ("uint16", lambda p, a: fits.PrimaryHDU(a).writeto(p), 0,
             unsigned.astype(np.float32)),
            ("BLANK", lambda p, a: fits.PrimaryHDU(a, header=blank_header).writeto(p), 0,
             np.where(ints == -32768, np.float32(np.nan), values)),
            ("compressed", lambda p, a: fits.HDUList(
                [fits.PrimaryHDU(), fits.CompImageHDU(a, compression_type="RICE_1")]).writeto(p),
             1, values),
        ]
        for name, write, hdu, want in cases:
            with self.subTest(name):
                frames = unsigned if name == "uint16" else ints
                paths = []
                for i, a in enumerate(frames):
                    paths.append(os.path.join(self.dir, "%s%d.fits" % (name, i)))
                    write(paths[-1], a)
                self.assertBits(stack.combine(paths, hdu=hdu, progress=False).data,
                                clip_each_pixel(want, 3.0, 5))

    def test_every_integer_type_reads_its_exact_value_rounded_once(self):
        # astropy stores unsigned and narrow signed types offset by BZERO.
        # 2**63 + 2**39 + 1 is the case a double in between gets wrong: it
        # rounds to the float32 midpoint 2**63 + 2**39, then to even, 2**63.
        cases = [  # (dtype, values)
            (np.uint8, [0, 1, 200, 255]),
            (np.int8, [-128, -1, 0, 127]),
            (np.int16, [-32768, -5, 0, 32767]),
            (np.uint16, [0, 1, 40000, 65535]),
            (np.int32, [-2 ** 31, -7, 2 ** 24 + 1, 2 ** 31 - 1]),
            (np.uint32, [0, 5, 2 ** 31 + 129, 2 ** 32 - 1]),
            (np.int64, [-2 ** 63, 3, 2 ** 40 + 2 ** 15 + 1, 2 ** 63 - 1]),
            (np.uint64, [1000, 5, 7, 2 ** 63 + 2 ** 39 + 1]),
        ]
        for dtype, values in cases:
            with self.subTest(dtype=dtype.__name__):
                data = np.array([values], dtype=dtype)
                path = self.write("%s.fits" % dtype.__name__, data)
                got = stack.combine([path], niter=0, progress=False).data
                self.assertBits(got, np.array([[float32_of_int(v) for v in values]],
                                              np.float32))

    def test_unsigned_mask_extensions_flag_only_their_nonzero_values(self):
        image = np.arange(8, dtype=np.float32).reshape(2, 4) + 10
        for dtype in (np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64):
            with self.subTest(dtype=dtype.__name__):
                dq = np.zeros((2, 4), dtype)
                dq[1, 2] = 1
                path = self.write("dq-%s.fits" % dtype.__name__, image,
                                  extra=[fits.ImageHDU(dq, name="DQ")])
                result = stack.combine([path], niter=0, mask_hdu="DQ", counts=True,
                                       progress=False)
                want = image.copy()
                want[1, 2] = np.nan
                self.assertBits(result.data, want)
                self.assertEqual(result.nvalid.tolist(), [[1, 1, 1, 1], [1, 1, 0, 1]])

    def test_hundreds_of_files_on_many_threads_fit_a_small_descriptor_limit(self):
        frames = sky(100, (6, 8))
        paths = [self.write("d%03d.fits" % i, f) for i, f in enumerate(frames)]
        want = clip_each_pixel(frames, 3.0, 5)
        # A child with 64 descriptors, far below the 100 files times 8
        # threads that open-per-task reading would hold.
        script = (
            "import resource, sys, numpy as np\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))\n"
            "from imagecube import stack\n"
            "paths = sys.argv[2:]\n"
            "r = stack.combine(paths, num_workers=8, memory_limit='1MiB', progress=False)\n"
            "np.save(sys.argv[1], r.data)\n")
        out = os.path.join(self.dir, "mean.npy")
        done = subprocess.run([sys.executable, "-c", script, out] + paths,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        self.assertBits(np.load(out), want)

    def test_header_blocks_give_astropys_layout_or_step_aside(self):
        """Plain files are opened from their header blocks alone: the same
        headers, data offsets and scalings as astropy's reader gives, for
        images in any HDU; anything else is left to astropy."""
        from imagecube.stack._fits import _scan_plain_images

        image = np.arange(30, dtype=np.uint16).reshape(5, 6)
        dq = fits.ImageHDU(np.eye(5, 6, dtype=np.uint16), name="DQ")
        blanked = fits.ImageHDU(np.arange(30, dtype=np.int16).reshape(5, 6), name="SCI")
        blanked.header["BLANK"] = 7
        long_header = fits.Header([("KEY%03d" % k, k) for k in range(60)])  # two blocks
        plain = [
            ("primary", self.write("p.fits", image), 0, None),
            ("long header", self.write("l.fits", image.astype(np.float32), long_header), 0, None),
            ("mask by name", self.write("m.fits", image, extra=[dq]), 0, "dq"),
            ("image by name", self.write("n.fits", None, extra=[blanked, dq]), "SCI", "DQ"),
            ("by index", self.write("i.fits", None, extra=[dq, blanked]), 2, 1),
        ]
        for name, path, hdu, mask_hdu in plain:
            with self.subTest(name):
                got = _scan_plain_images(path, hdu, mask_hdu)
                self.assertIsNotNone(got)
                with fits.open(path) as hdul:
                    for which, part in ((hdu, got[0]), (mask_hdu, got[1])):
                        if which is None:
                            self.assertIsNone(part)
                            continue
                        want = hdul[which]
                        header, layout = part
                        self.assertEqual([(c.keyword, c.value, c.comment) for c in header.cards],
                                         [(c.keyword, c.value, c.comment)
                                          for c in want.header.cards])
                        self.assertEqual(layout.offset, want.fileinfo()["datLoc"])
                        self.assertEqual((layout.bitpix, layout.shape, layout.bscale,
                                          layout.bzero, layout.blank),
                                         (want.header["BITPIX"], want.shape,
                                          want.header.get("BSCALE", 1.0),
                                          want.header.get("BZERO", 0.0), want.header.get("BLANK")))
        cube = self.write("cube.fits", np.zeros((2, 3, 4), np.float32))
        twice = self.write("twice.fits", image, extra=[dq, fits.ImageHDU(image, name="DQ")])
        squeezed = self.write("comp.fits", None, extra=[fits.CompImageHDU(image, name="SCI")])
        short = self.write("short.fits", np.zeros((40, 40), np.float32))
        with open(short, "r+b") as f:
            f.truncate(2880 + 1000)
        for name, path, hdu, mask_hdu in (("3-D", cube, 0, None), ("a name twice", twice, 0, "DQ"),
                                          ("compressed", squeezed, "SCI", None),
                                          ("no such HDU", self.write("x.fits", image), 0, "DQ"),
                                          ("truncated", short, 0, None)):
            with self.subTest(name):
                self.assertIsNone(_scan_plain_images(path, hdu, mask_hdu))

    def test_the_runs_shared_descriptors_are_closed_however_it_ends(self):
        """The band tasks of a run share one descriptor per file: every one
        is closed after the run, also when a read fails in the middle."""
        frames = sky(6, (40, 16))
        paths = [self.write("s%d.fits" % i, f) for i, f in enumerate(frames)]

        def open_fds():
            return len(os.listdir("/proc/self/fd"))

        before = open_fds()
        got = stack.combine(paths, num_workers=4, memory_limit="1MiB", progress=False)
        self.assertBits(got.data, clip_each_pixel(frames, 3.0, 5))
        self.assertEqual(open_fds(), before)
        st = stack.open_stack(paths)
        with open(paths[3], "r+b") as f:  # its rows now end before the image does
            f.truncate(os.path.getsize(paths[3]) - 2880)
        with self.assertRaisesRegex(stack.InputError, "s3.fits"):
            stack.combine(st, num_workers=4, memory_limit="1MiB", progress=False)
        self.assertEqual(open_fds(), before)

    def test_a_wcs_keyword_that_is_text_is_refused_by_name(self):
        header = self.wcs_header()
        header["CRPIX1"] = "abc"
        paths = [self.write("t%d.fits" % i, f, header) for i, f in enumerate(sky(2, (6, 8)))]
        with self.assertRaisesRegex(stack.InputError, "t0.fits.*CRPIX1"):
            stack.combine(paths, shifts=[(1.0, 0.5), (0.0, 0.0)], progress=False)
        with self.assertRaisesRegex(stack.InputError, "CRPIX1"):
            stack.binned_header(header)

    def test_binning_keeps_the_sky_position_of_each_block(self):
        frame = sky(1, (22, 40))[0]
        frame[3, 7] = np.nan
        path = self.write("f.fits", frame, self.wcs_header())
        st = stack.open_stack([path])
        binned = stack.bin2x2(st).compute(scheduler="sync")[0]
        self.assertEqual(binned.shape, (11, 20))
        self.assertTrue(np.isnan(binned[1, 3]))
        self.assertEqual(int(np.isnan(binned).sum()), 1)
        self.assertBits(binned[0, 0], imagecube.binning2x2(np.ascontiguousarray(frame[:2, :2]), 0x1000001)[0, 0])
        before, after = WCS(st.header), WCS(stack.binned_header(st.header))
        # Block (j, k) covers pixels 2j, 2j+1 and 2k, 2k+1: its centre is
        # (2j + 0.5, 2k + 0.5) in the frame (0-based, x = column first).
        for j, k in [(0, 0), (5, 13), (10, 19)]:
            np.testing.assert_allclose(after.pixel_to_world_values(k, j),
                                       before.pixel_to_world_values(2 * k + 0.5, 2 * j + 0.5),
                                       rtol=0, atol=1e-12)

    def test_bad_inputs_name_the_file_and_write_nothing(self):
        good = self.write("good.fits", sky(1, (10, 12))[0])
        other = self.write("other.fits", sky(1, (10, 13))[0])
        cube4 = self.write("cube4.fits", np.zeros((2, 1, 10, 12), np.float32))
        table = os.path.join(self.dir, "table.fits")
        fits.HDUList([fits.PrimaryHDU(), fits.BinTableHDU.from_columns(
            [fits.Column(name="a", format="E", array=np.zeros(3))])]).writeto(table)
        text = os.path.join(self.dir, "notes.fits")
        with open(text, "w") as f:
            f.write("not a FITS file\n")
        missing = os.path.join(self.dir, "missing.fits")
        cases = [([good, other], {}, "other.fits", "shape"),
                 ([good, missing], {}, "missing.fits", "no such file"),
                 ([good], {"hdu": 3}, "good.fits", "no HDU 3"),
                 ([good], {"hdu": "SCI"}, "good.fits", "no HDU 'SCI'"),
                 ([table], {"hdu": 1}, "table.fits", "not an image"),
                 ([cube4], {}, "cube4.fits", "4-D"),
                 ([text], {}, "notes.fits", "FITS"),
                 ([good], {"mask_hdu": "DQ"}, "good.fits", "mask HDU 'DQ'")]
        out = os.path.join(self.dir, "out.fits")
        for paths, kw, name, reason in cases:
            with self.subTest(name=name, reason=reason):
                with self.assertRaises(stack.InputError) as cm:
                    stack.combine(paths, progress=False, **kw).to_fits(out)
                self.assertIn(name, str(cm.exception))
                self.assertIn(reason, str(cm.exception))
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["cube4.fits", "good.fits", "notes.fits", "other.fits", "table.fits"])

    def test_failed_write_leaves_nothing(self):
        result = stack.combine([self.write("g.fits", sky(1, (4, 4))[0])], progress=False)
        result.data = np.zeros((4, 4), dtype=complex)  # astropy refuses complex images
        with self.assertRaises(Exception):
            result.to_fits(os.path.join(self.dir, "out.fits"))
        self.assertEqual(os.listdir(self.dir), ["g.fits"])


if __name__ == "__main__":
    unittest.main()
