"""Registration: alignment found from the WCS (stack.wcs_shifts, combine
and align with align="wcs"), from the pixels (stack.find_shifts, imagecube
register), the WCS carried through a transform, and one interpolation per
frame.

The truth comes from outside the code under test: stars rendered
analytically at the positions astropy.wcs gives each frame, measured back
by Gaussian fits; sky positions through astropy; the single-step
resampling of scipy.ndimage.affine_transform.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

import numpy as np
from astropy.io import fits
from astropy.wcs import WCS

from imagecube import stack
from imagecube.stack._align import _Transform
from imagecube.stack._headers import _header_after_transform
from support import requires

SCALE = 0.2 / 3600  # degrees per pixel
SHAPE = (160, 192)


def tan_header(shape, crval, angle=0.0, scale=SCALE):
    """A TAN WCS with a CD matrix, its pixel grid turned by ``angle``
    degrees on the sky: aligned onto an unturned frame, its content turns
    by -angle (align's sense: positive from increasing column towards
    decreasing row)."""
    t = np.deg2rad(angle)
    h = fits.Header()
    h["CTYPE1"], h["CTYPE2"] = "RA---TAN", "DEC--TAN"
    h["CRPIX1"], h["CRPIX2"] = (shape[1] + 1) / 2, (shape[0] + 1) / 2
    h["CRVAL1"], h["CRVAL2"] = crval
    h["CD1_1"], h["CD1_2"] = -scale * np.cos(t), scale * np.sin(t)
    h["CD2_1"], h["CD2_2"] = scale * np.sin(t), scale * np.cos(t)
    return h


def isolated(rng, shape, n, margin=18, apart=15.0):
    ys, xs = [], []
    while len(ys) < n:
        y, x = rng.uniform(margin, shape[0] - margin), rng.uniform(margin, shape[1] - margin)
        if all((y - a) ** 2 + (x - b) ** 2 > apart ** 2 for a, b in zip(ys, xs)):
            ys.append(y)
            xs.append(x)
    return np.array(ys), np.array(xs)


def render(shape, rows, cols, fluxes, sigma=1.5):
    """Gaussian stars of total ``fluxes`` sampled at pixel centres."""
    img = np.zeros(shape)
    r = np.arange(shape[0])[:, None]
    c = np.arange(shape[1])[None, :]
    h = int(np.ceil(5 * sigma))
    for y, x, f in zip(rows, cols, fluxes):
        rs = slice(max(0, int(round(y)) - h), min(shape[0], int(round(y)) + h + 1))
        cs = slice(max(0, int(round(x)) - h), min(shape[1], int(round(x)) + h + 1))
        img[rs, cs] += f / (2 * np.pi * sigma ** 2) * np.exp(
            -((r[rs] - y) ** 2 + (c[:, cs] - x) ** 2) / (2 * sigma ** 2))
    return img


def measure(img, rows, cols, half=5):
    """(row, column, sigma) of a Gaussian fitted to each star near (rows,
    cols); NaN where the window leaves the frame or holds no-data."""
    from scipy.optimize import least_squares

    out = []
    for y0, x0 in zip(rows, cols):
        r0, c0 = int(round(y0)), int(round(x0))
        if r0 < half or c0 < half:
            out.append((np.nan,) * 3)
            continue
        win = np.asarray(img[r0 - half:r0 + half + 1, c0 - half:c0 + half + 1], np.float64)
        if win.shape != (2 * half + 1,) * 2 or not np.isfinite(win).all():
            out.append((np.nan,) * 3)
            continue
        rr, cc = np.mgrid[r0 - half:r0 + half + 1, c0 - half:c0 + half + 1]

        def residual(p):
            a, y, x, s, b = p
            return (a * np.exp(-((rr - y) ** 2 + (cc - x) ** 2) / (2 * s * s)) + b - win).ravel()

        fit = least_squares(residual, [win.max() - np.median(win), y0, x0, 1.5, np.median(win)])
        out.append(tuple(fit.x[1:4]))
    return np.array(out)


def sky_error_px(header, rows, cols, ra, dec):
    """How far, in pixels, the sky positions that ``header``'s WCS gives to
    (rows, cols) lie from (ra, dec)."""
    from astropy.coordinates import SkyCoord
    import astropy.units as u

    w = WCS(header)
    sra, sdec = w.all_pix2world(cols, rows, 0)
    sep = SkyCoord(sra * u.deg, sdec * u.deg).separation(SkyCoord(ra * u.deg, dec * u.deg))
    return sep.deg / SCALE


class StarField:
    """A dithered, turned stack of one star field, each frame with its own
    TAN WCS: frame k points (dy, dx) pixels away from frame 0's centre and
    is turned by its angle; the stars sit where that WCS puts them."""

    def __init__(self, seed, nframes, shape=SHAPE, nstars=30, dither=8.0, max_angle=0.5,
                 noise=2.0, cosmics=0, bad_column=None, rotate_first=False):
        rng = np.random.default_rng(seed)
        self.shape = shape
        base = WCS(tan_header(shape, (150.0, 2.0)))
        ys, xs = isolated(rng, shape, nstars)
        self.ra, self.dec = base.wcs_pix2world(xs, ys, 0)
        fluxes = rng.uniform(3000, 20000, nstars)
        self.frames, self.headers, self.offsets, self.angles = [], [], [], []
        for k in range(nframes):
            if k == 0 and not rotate_first:
                dy = dx = angle = 0.0
            else:
                dy, dx = rng.uniform(-dither, dither, 2)
                angle = rng.uniform(-max_angle, max_angle) if max_angle else 0.0
            cra, cdec = base.wcs_pix2world([(shape[1] - 1) / 2 + dx], [(shape[0] - 1) / 2 + dy], 0)
            header = tan_header(shape, (cra[0], cdec[0]), angle)
            x, y = WCS(header).wcs_world2pix(self.ra, self.dec, 0)
            img = rng.normal(100.0 + render(shape, y, x, fluxes), noise).astype(np.float32)
            if cosmics:
                hit = rng.integers(0, shape, (cosmics, 2))
                img[hit[:, 0], hit[:, 1]] += rng.uniform(300, 3000, cosmics).astype(np.float32)
            if bad_column is not None:
                img[:, bad_column] = np.nan
            self.frames.append(img)
            self.headers.append(header)
            self.offsets.append((dy, dx))
            self.angles.append(angle)

    def pixels(self, f):
        """The stars' (rows, cols) in frame f's pixels, through its WCS."""
        x, y = WCS(self.headers[f]).wcs_world2pix(self.ra, self.dec, 0)
        return y, x

    def write(self, directory, prefix="f"):
        paths = []
        for k, (img, h) in enumerate(zip(self.frames, self.headers)):
            paths.append(os.path.join(directory, "%s%02d.fits" % (prefix, k)))
            fits.PrimaryHDU(img, header=h).writeto(paths[-1])
        return paths


def inside(shape, rows, cols, margin=12):
    return (rows > margin) & (rows < shape[0] - 1 - margin) & (cols > margin) & \
        (cols < shape[1] - 1 - margin)


def forward(q_rows, q_cols, center, shift=(0.0, 0.0), angle=0.0, factor=1.0):
    """Where align moves the content at (q_rows, q_cols): magnified and
    turned about center (positive angle: from increasing column towards
    decreasing row), then shifted."""
    t = np.deg2rad(angle)
    dr, dc = np.asarray(q_rows) - center[0], np.asarray(q_cols) - center[1]
    return (center[0] + factor * (np.cos(t) * dr - np.sin(t) * dc) + shift[0],
            center[1] + factor * (np.sin(t) * dr + np.cos(t) * dc) + shift[1])


@requires("robustmean")
@requires("bilinear")
class WcsAlignment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="imagecube-register-test-")
        # A single cosmic ray among n samples lies at most (n - 1) / sqrt(n)
        # standard deviations out: 10 frames and kappa 2.5 can reject it.
        cls.field = StarField(7, 10, cosmics=40, bad_column=57)
        cls.paths = cls.field.write(cls.dir)
        cls.turned = StarField(8, 5, rotate_first=True)
        cls.turned_paths = cls.turned.write(cls.dir, prefix="t")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_combined_stars_land_on_the_reference_and_on_the_sky(self):
        # (field, paths, reference): frame 0 unturned; frame 0 turned and the
        # grid that of frame 2, given by index and by path.
        cases = [("first frame", self.field, self.paths, 0),
                 ("turned first frame, index", self.turned, self.turned_paths, 2),
                 ("turned first frame, path", self.turned, self.turned_paths,
                  self.turned_paths[2])]
        for name, field, paths, reference in cases:
            with self.subTest(name):
                result = stack.combine(paths, 2.5, align="wcs", reference=reference,
                                       progress=False)
                index = reference if isinstance(reference, int) else paths.index(reference)
                rows, cols = field.pixels(index)
                got = measure(result.data, rows, cols)
                ok = inside(field.shape, rows, cols) & np.isfinite(got[:, 0])
                self.assertGreater(ok.sum(), 15)
                err = np.hypot(got[ok, 0] - rows[ok], got[ok, 1] - cols[ok])
                self.assertLess(np.sqrt(np.mean(err ** 2)), 0.02, err)
                # Through the output WCS, frame 0's carried through its turn.
                sky = sky_error_px(result.header, got[ok, 0], got[ok, 1], field.ra[ok],
                                   field.dec[ok])
                self.assertLess(np.max(sky), 0.02 + np.max(err), sky)
                self.assertLess(np.sqrt(np.mean(sky ** 2)), 0.02, sky)
                history = "\n".join(result.parameters)
                self.assertIn("aligned through the WCS onto %s" % os.path.basename(paths[index]),
                              history)
                self.assertIn("frame 1 (%s): WCS fit residual" % os.path.basename(paths[1]),
                              history)

    def test_fitted_transforms_are_those_the_wcs_imply(self):
        table = stack.wcs_shifts(self.turned_paths, reference=2)
        self.assertEqual(table.colnames, ["file", "dy", "dx", "angle", "factor", "residual"])
        rows2, cols2 = self.turned.pixels(2)
        center = ((SHAPE[0] - 1) / 2, (SHAPE[1] - 1) / 2)
        for f in range(len(self.turned_paths)):
            with self.subTest(frame=f):
                row = table[f]
                self.assertEqual(row["file"], self.turned_paths[f])
                # Moving frame f's stars by the table's transform puts them
                # where frame 2's WCS has them.
                rows, cols = self.turned.pixels(f)
                y, x = forward(rows, cols, center, (row["dy"], row["dx"]), row["angle"],
                               row["factor"])
                np.testing.assert_allclose(y, rows2, atol=1e-3)
                np.testing.assert_allclose(x, cols2, atol=1e-3)
                want = self.turned.angles[2] - self.turned.angles[f]
                self.assertAlmostEqual(row["angle"], want, places=4)
                self.assertLess(row["residual"], 1e-3)
        self.assertEqual(tuple(table[2]["dy", "dx", "angle", "factor", "residual"]),
                         (0.0, 0.0, 0.0, 1.0, 0.0))
        # The same grid described in galactic coordinates: aligned onto the
        # equatorial reference as if it were equatorial.
        from astropy.coordinates import SkyCoord
        from astropy.wcs.utils import fit_wcs_from_points

        equatorial = WCS(fits.getheader(self.turned_paths[1]))
        centre = SkyCoord(*equatorial.wcs.crval, unit="deg").galactic
        # North turns between the two systems: a galactic TAN WCS fitted so
        # that frame 1's pixels see the same sky.
        r, c = np.mgrid[0:SHAPE[0]:20, 0:SHAPE[1]:20]
        sky = SkyCoord(*equatorial.wcs_pix2world(c.ravel(), r.ravel(), 0), unit="deg")
        galactic = fit_wcs_from_points((c.ravel(), r.ravel()), sky.galactic, proj_point=centre,
                                       projection="TAN")
        path = os.path.join(self.dir, "galactic.fits")
        fits.PrimaryHDU(np.ones(SHAPE, np.float32), header=galactic.to_header()).writeto(path)
        pair = stack.wcs_shifts([self.turned_paths[0], path, self.turned_paths[1]])
        for column in ("dy", "dx", "angle", "factor"):
            self.assertAlmostEqual(pair[column][1], pair[column][2], places=3)
        # Pixels 2 % larger on the sky (and turned, and pointing elsewhere):
        # magnified by 1.02 onto the reference.
        coarse = os.path.join(self.dir, "coarse.fits")
        header = tan_header(SHAPE, (150.0003, 2.0002), angle=0.3, scale=SCALE * 1.02)
        fits.PrimaryHDU(np.ones(SHAPE, np.float32), header=header).writeto(coarse)
        table = stack.wcs_shifts([self.turned_paths[0], coarse])
        self.assertAlmostEqual(table["factor"][1], 1.02, places=6)
        self.assertAlmostEqual(table["angle"][1], self.turned.angles[0] - 0.3, places=4)
        x, y = WCS(header).wcs_world2pix(self.turned.ra, self.turned.dec, 0)
        rows0, cols0 = self.turned.pixels(0)
        fy, fx = forward(y, x, center, (table["dy"][1], table["dx"][1]), table["angle"][1],
                         table["factor"][1])
        np.testing.assert_allclose(np.column_stack([fy, fx]), np.column_stack([rows0, cols0]),
                                   atol=1e-3)

    def test_aligned_frames_and_their_headers(self):
        cube = stack.align(self.turned_paths, align="wcs", reference=1).compute()
        rows1, cols1 = self.turned.pixels(1)
        for f in (0, 3):
            with self.subTest(frame=f):
                got = measure(cube[f], rows1, cols1)
                ok = inside(SHAPE, rows1, cols1) & np.isfinite(got[:, 0])
                err = np.hypot(got[ok, 0] - rows1[ok], got[ok, 1] - cols1[ok])
                self.assertLess(np.sqrt(np.mean(err ** 2)), 0.03, err)

    def test_refused_stacks_name_the_file_and_the_figure(self):
        d = tempfile.mkdtemp(dir=self.dir)
        good = StarField(9, 2, max_angle=0.0).write(d)
        plain = os.path.join(d, "plain.fits")
        fits.PrimaryHDU(np.zeros(SHAPE, np.float32)).writeto(plain)
        far = os.path.join(d, "far.fits")
        fits.PrimaryHDU(np.zeros(SHAPE, np.float32),
                        header=tan_header(SHAPE, (150.0, 2.5))).writeto(far)
        empty = os.path.join(d, "empty.fits")
        fits.PrimaryHDU(np.full(SHAPE, np.nan, np.float32),
                        header=tan_header(SHAPE, (150.0, 2.0))).writeto(empty)
        stretched = os.path.join(d, "stretched.fits")
        h = tan_header(SHAPE, (150.0, 2.0))
        h["CD2_2"] *= 1.001  # 0.1 % taller pixels: about 0.06 px off at the corners
        fits.PrimaryHDU(np.zeros(SHAPE, np.float32), header=h).writeto(stretched)
        # A SIP distortion of a few tenths of a pixel at the edges: astropy's
        # all_pix2world sees it, and no similarity absorbs it.
        sip = os.path.join(d, "sip.fits")
        h = tan_header(SHAPE, (150.0, 2.0))
        h["CTYPE1"], h["CTYPE2"] = "RA---TAN-SIP", "DEC--TAN-SIP"
        h["A_ORDER"] = h["B_ORDER"] = 2
        h["A_2_0"], h["B_0_2"] = 5e-5, -4e-5
        fits.PrimaryHDU(np.zeros(SHAPE, np.float32), header=h).writeto(sip)
        mirrored = os.path.join(d, "mirrored.fits")
        h = tan_header(SHAPE, (150.0, 2.0))
        h["CD1_1"] *= -1
        fits.PrimaryHDU(np.zeros(SHAPE, np.float32), header=h).writeto(mirrored)
        cases = [  # (frames, keywords, message)
            ([good[0], plain], {}, "plain.fits: no celestial WCS"),
            ([good[0], far], {}, "far.fits: does not overlap the reference"),
            ([good[0], empty], {}, "empty.fits: holds no valid pixel"),
            ([good[0], stretched], {}, "stretched.fits: its map onto the reference"),
            ([good[0], stretched], {"wcs_tolerance": 0.05},
             "above the tolerance of 0.05 px"),
            ([good[0], mirrored], {}, "mirrored.fits: its WCS is mirrored"),
            ([good[0], sip], {"wcs_tolerance": 0.1}, "sip.fits: its map onto the reference"),
            ([good[0], good[1]], {"reference": os.path.join(d, "none.fits")},
             "none.fits: no such file"),
        ]
        before = sorted(os.listdir(d))
        for frames, kw, message in cases:
            with self.subTest(message):
                with self.assertRaises(stack.InputError) as cm:
                    stack.combine(frames, align="wcs", progress=False, **kw)
                self.assertIn(message, str(cm.exception))
        # A tolerance the residual fits passes.
        stack.combine([good[0], stretched], align="wcs", wcs_tolerance=0.1, progress=False)
        self.assertEqual(sorted(os.listdir(d)), before)
        for kw, error in [({"align": "sky"}, ValueError), ({"shifts": [(0, 0)] * 2}, ValueError),
                          ({"wcs_tolerance": 0}, ValueError), ({"reference": 5}, ValueError),
                          ({"reference": 1.5}, TypeError)]:
            with self.subTest(kw=kw):
                with self.assertRaises(error):
                    stack.combine(good, progress=False, **{"align": "wcs", **kw})


@requires("bilinear")
class OneInterpolation(unittest.TestCase):
    def test_turned_and_shifted_star_is_as_sharp_as_one_affine_step(self):
        from scipy import ndimage

        import imagecube

        rng = np.random.default_rng(3)
        shape = (128, 128)
        ys, xs = isolated(rng, shape, 20)
        img = render(shape, ys, xs, np.full(20, 1e4)).astype(np.float32)
        center = np.array([(shape[0] - 1) / 2, (shape[1] - 1) / 2])
        for angle, shift in [(0.4, (0.5, 0.5)), (-0.3, (3.25, -6.6)), (12.0, (0.5, -0.5))]:
            with self.subTest(angle=angle, shift=shift):
                y, x = forward(ys, xs, center, shift, angle)
                ours = measure(stack.align(img[np.newaxis], shifts=[shift], angles=[angle])
                               .compute(scheduler="sync")[0], y, x)
                t = np.deg2rad(angle)
                m = np.array([[np.cos(t), np.sin(t)], [-np.sin(t), np.cos(t)]])
                single = ndimage.affine_transform(img.astype(np.float64), m, order=1,
                                                  offset=center - m @ (np.array(shift) + center))
                theirs = measure(single, y, x)
                ok = np.isfinite(ours[:, 2]) & np.isfinite(theirs[:, 2])
                self.assertGreater(ok.sum(), 10)
                self.assertLessEqual(np.median(ours[ok, 2]), np.median(theirs[ok, 2]) + 0.01)
                # Both single steps put the stars at the same places, within
                # bilinear interpolation's own bias of their true ones.
                np.testing.assert_allclose(ours[ok, :2], theirs[ok, :2], atol=1e-3)
                np.testing.assert_allclose(ours[ok, :2], np.column_stack([y, x])[ok], atol=0.03)
                # Two steps (the rotation, then the shift) widen the star
                # beyond that bound: the test tells them apart.
                if shift[0] % 1 == 0.5:
                    two = imagecube.translate(imagecube.rotate(img, center, angle), shift)
                    self.assertGreater(np.nanmedian(measure(two, y, x)[ok, 2]),
                                       np.median(theirs[ok, 2]) + 0.01)


def true_shifts(field, reference=0):
    """The (dy, dx) that move each frame's stars onto the reference's,
    through the WCS (the frames are not turned)."""
    ry, rx = field.pixels(reference)
    return np.array([(np.mean(ry - field.pixels(f)[0]), np.mean(rx - field.pixels(f)[1]))
                     for f in range(len(field.frames))])


@requires("robustmean")
@requires("bilinear")
class PixelShifts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="imagecube-register-test-")
        cls.field = StarField(21, 8, shape=(256, 320), nstars=60, max_angle=0.0, cosmics=150,
                              bad_column=101)
        cls.paths = cls.field.write(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_shifts_match_the_truth_with_cosmic_rays_and_masks(self):
        frames = np.stack(self.field.frames)
        mask = np.zeros(frames.shape, bool)
        mask[3, 40:90, 60:200] = True      # a masked region in one frame
        mask[:, :, 250] = True             # a bad column in all
        cases = [("files", self.paths, {}, 0),
                 ("masked cube, reference 3", np.ma.MaskedArray(frames, mask), {}, 3),
                 ("reference by path", self.paths, {}, self.paths[5]),
                 ("central 200 x 200", self.paths, {"region": 200}, 0)]
        for name, source, kw, reference in cases:
            with self.subTest(name):
                table = stack.find_shifts(source, reference, **kw)
                index = reference if isinstance(reference, int) else self.paths.index(reference)
                truth = true_shifts(self.field, index)
                got = np.column_stack([table["dy"], table["dx"]])
                err = np.hypot(*(got - truth).T)
                self.assertLess(np.sqrt(np.mean(err ** 2)), 0.05, err)
                self.assertEqual(tuple(got[index]), (0.0, 0.0))
                self.assertTrue(np.isnan(table["quality"][index]))
                others = np.delete(np.asarray(table["quality"]), index)
                self.assertTrue(np.all(others > stack.DEFAULT_MIN_QUALITY), others)
        # A reference outside the stack: a copy of frame 5, by its own name.
        outside = os.path.join(self.dir, "reference-copy.fits")
        shutil.copyfile(self.paths[5], outside)
        table = stack.find_shifts(self.paths[:4], outside)
        err = np.hypot(*(np.column_stack([table["dy"], table["dx"]])
                         - true_shifts(self.field, 5)[:4]).T)
        self.assertLess(np.sqrt(np.mean(err ** 2)), 0.05, err)
        # The shifts align: the combined stars sit where the reference has them.
        result = stack.combine(self.paths, 2.5, shifts=got, progress=False)
        rows, cols = self.field.pixels(0)
        m = measure(result.data, rows, cols)
        ok = inside(self.field.shape, rows, cols) & np.isfinite(m[:, 0])
        err = np.hypot(m[ok, 0] - rows[ok], m[ok, 1] - cols[ok])
        self.assertLess(np.sqrt(np.mean(err ** 2)), 0.05, err)

    def test_a_poor_match_is_warned_about_by_name(self):
        other = StarField(22, 1, shape=(256, 320), nstars=60, max_angle=0.0)
        noise = np.random.default_rng(4).normal(100, 2, (256, 320)).astype(np.float32)
        frames = [self.field.frames[0], self.field.frames[1], other.frames[0], noise]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            table = stack.find_shifts(frames)
        poor = [str(w.message) for w in caught if w.category is stack.RegistrationWarning]
        self.assertEqual(len(poor), 2, poor)
        self.assertIn("frame 2: poor match with the reference frame 0", poor[0])
        self.assertIn("frame 3: poor match", poor[1])
        self.assertGreater(table["quality"][1], 10)
        self.assertLess(max(table["quality"][2:]), 2)

    def test_refusals(self):
        empty = np.full((256, 320), np.nan, np.float32)
        cases = [  # (frames, keywords, error, message)
            ([self.field.frames[0], empty], {}, stack.InputError, "frame 1: holds no valid pixel"),
            ([empty, self.field.frames[0]], {}, stack.InputError, "frame 0: holds no valid"),
            (self.paths[:2], {"upsample": 0}, ValueError, "upsample"),
            (self.paths[:2], {"region": 4}, ValueError, "region"),
            (self.paths[:2], {"reference": 2}, ValueError, "reference 2"),
        ]
        for frames, kw, error, message in cases:
            with self.subTest(message):
                with self.assertRaises(error) as cm:
                    stack.find_shifts(frames, **kw)
                self.assertIn(message, str(cm.exception))


def run_cli(cwd, *args):
    r = subprocess.run([sys.executable, "-m", "imagecube", *args], cwd=cwd,
                       capture_output=True, text=True, timeout=300)
    return r.returncode, r.stdout, r.stderr


def snapshot(directory):
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, directory)] = f.read()
        for name in dirs:
            out[os.path.relpath(os.path.join(root, name), directory)] = None
    return out


@requires("robustmean")
@requires("bilinear")
class Command(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="imagecube-register-cli-")
        self.dir = self._tmp.name
        self.field = StarField(31, 4, shape=(128, 160), nstars=20, max_angle=0.4)
        self.names = [os.path.basename(p) for p in self.field.write(self.dir)]
        self.paths = [os.path.join(self.dir, n) for n in self.names]

    def tearDown(self):
        self._tmp.cleanup()

    def test_register_writes_the_table_combine_reads(self):
        flat = StarField(32, 4, shape=(128, 160), nstars=20, max_angle=0.0)
        names = [os.path.basename(p) for p in flat.write(self.dir, prefix="g")]
        code, _, err = run_cli(self.dir, "register", *names, "-o", "offsets.csv", "--workers", "2")
        self.assertEqual(code, 0, err)
        from astropy.table import Table

        table = Table.read(os.path.join(self.dir, "offsets.csv"), format="ascii.csv")
        self.assertEqual(table.colnames, ["file", "dy", "dx", "quality"])
        self.assertEqual(list(table["file"]), names)
        want = stack.find_shifts([os.path.join(self.dir, n) for n in names])
        np.testing.assert_array_equal(table["dy"], want["dy"])
        np.testing.assert_array_equal(table["dx"], want["dx"])
        truth = true_shifts(flat)
        self.assertLess(np.hypot(table["dy"] - truth[:, 0], table["dx"] - truth[:, 1]).max(), 0.05)
        code, _, err = run_cli(self.dir, "combine", *names, "--shifts", "offsets.csv",
                               "-o", "c.fits")
        self.assertEqual(code, 0, err)
        got = fits.getdata(os.path.join(self.dir, "c.fits"))
        expected = stack.combine([os.path.join(self.dir, n) for n in names],
                                 shifts=np.column_stack([want["dy"], want["dx"]]), progress=False)
        np.testing.assert_array_equal(got, expected.data)
        # Written once: an existing table is kept without --overwrite.
        before = snapshot(self.dir)
        code, _, err = run_cli(self.dir, "register", *names, "-o", "offsets.csv")
        self.assertEqual(code, 1)
        self.assertIn("offsets.csv: exists; pass --overwrite", err)
        self.assertEqual(snapshot(self.dir), before)
        code, _, err = run_cli(self.dir, "register", *names, "-o", "offsets.csv", "--overwrite",
                               "--reference", names[2])
        self.assertEqual(code, 0, err)
        table = Table.read(os.path.join(self.dir, "offsets.csv"), format="ascii.csv")
        self.assertEqual((table["dy"][2], table["dx"][2]), (0.0, 0.0))
        # A frame of noise: its row is written, and it is named on stderr.
        noise = np.random.default_rng(6).normal(100, 2, (128, 160)).astype(np.float32)
        fits.PrimaryHDU(noise).writeto(os.path.join(self.dir, "noise.fits"))
        code, _, err = run_cli(self.dir, "register", *names, "noise.fits", "-o", "n.csv")
        self.assertEqual(code, 0, err)
        self.assertEqual(err.count("imagecube: warning: "), 1, err)
        self.assertIn("imagecube: warning: noise.fits: poor match", err)
        table = Table.read(os.path.join(self.dir, "n.csv"), format="ascii.csv")
        self.assertEqual(list(table["file"]), names + ["noise.fits"])

    def test_register_reads_the_frames_as_combine_does(self):
        # Frames in an extension named SCI, a DQ extension masking a hot
        # block that would otherwise pull every shift towards 0.
        names = []
        for k, (img, h) in enumerate(zip(self.field.frames, self.field.headers)):
            img = img.copy()
            img[50:60, 70:90] = 5e4
            dq = np.zeros(img.shape, np.uint8)
            dq[50:60, 70:90] = 1
            names.append("x%d.fits" % k)
            fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(img, header=h, name="SCI"),
                          fits.ImageHDU(dq, name="DQ")]).writeto(os.path.join(self.dir, names[-1]))
        code, _, err = run_cli(self.dir, "register", *names, "--hdu", "SCI", "--mask-hdu", "DQ",
                               "--reference", names[1], "-o", "s.ecsv")
        self.assertEqual(code, 0, err)
        from astropy.table import Table

        table = Table.read(os.path.join(self.dir, "s.ecsv"), format="ascii.ecsv")
        want = stack.find_shifts([os.path.join(self.dir, n) for n in names], 1, hdu="SCI",
                                 mask_hdu="DQ")
        np.testing.assert_array_equal(table["dy"], want["dy"])
        ry, rx = self.field.pixels(1)
        for f in (0, 2, 3):
            # The frames are turned a little: compare at the centre.
            y, x = self.field.pixels(f)
            near = np.argsort(np.hypot(ry - 64, rx - 80))[:5]
            self.assertLess(abs(table["dy"][f] - np.mean(ry[near] - y[near])), 0.5)
            self.assertLess(abs(table["dx"][f] - np.mean(rx[near] - x[near])), 0.5)

    def test_combine_and_align_through_the_wcs(self):
        code, _, err = run_cli(self.dir, "combine", *self.names, "--align", "wcs",
                               "--reference", "2", "--wcs-tolerance", "0.05", "-o", "c.fits")
        self.assertEqual(code, 0, err)
        want = stack.combine(self.paths, align="wcs", reference=2, wcs_tolerance=0.05,
                             progress=False)
        with fits.open(os.path.join(self.dir, "c.fits")) as hdul:
            np.testing.assert_array_equal(hdul[0].data, want.data)
            self.assertIn("WCS fit residual", str(hdul[0].header["HISTORY"]))
        code, _, err = run_cli(self.dir, "align", *self.names, "--align", "wcs",
                               "--reference", self.names[1], "-o", "aligned")
        self.assertEqual(code, 0, err)
        cube = stack.align(self.paths, align="wcs", reference=self.paths[1]).compute()
        rows, cols = self.field.pixels(1)
        for f, name in enumerate(self.names):
            path = os.path.join(self.dir, "aligned", name)
            np.testing.assert_array_equal(fits.getdata(path), cube[f])
            header = fits.getheader(path)
            self.assertIn("fit residual", str(header["HISTORY"]))
            # Every aligned frame's WCS is now (nearly) the reference's.
            ok = inside((128, 160), rows, cols)
            sky = sky_error_px(header, rows[ok], cols[ok], self.field.ra[ok],
                               self.field.dec[ok])
            self.assertLess(sky.max(), 0.01)

    def test_register_through_the_wcs_writes_the_table_of_align_wcs(self):
        code, _, err = run_cli(self.dir, "register", *self.names, "--wcs", "--reference", "2",
                               "-o", "w.ecsv")
        self.assertEqual(code, 0, err)
        from astropy.table import Table

        table = Table.read(os.path.join(self.dir, "w.ecsv"), format="ascii.ecsv")
        self.assertEqual(table.colnames, ["file", "dy", "dx", "angle", "factor", "residual"])
        self.assertEqual(list(table["file"]), self.names)
        code, _, err = run_cli(self.dir, "combine", *self.names, "--shifts", "w.ecsv",
                               "-o", "c.fits")
        self.assertEqual(code, 0, err)
        want = stack.combine(self.paths, align="wcs", reference=2, progress=False)
        np.testing.assert_array_equal(fits.getdata(os.path.join(self.dir, "c.fits")), want.data)

    def test_refused_commands_name_the_file_and_write_nothing(self):
        fits.PrimaryHDU(np.zeros((128, 160), np.float32)).writeto(
            os.path.join(self.dir, "plain.fits"))
        fits.PrimaryHDU(np.full((128, 160), np.nan, np.float32),
                        header=self.field.headers[0]).writeto(os.path.join(self.dir, "nan.fits"))
        with open(os.path.join(self.dir, "t.csv"), "w") as f:
            f.write("dy,dx\n0,0\n0,0\n")
        a, b = self.names[:2]
        cases = [  # (arguments, exit status, text the message must hold)
            (["combine", a, "plain.fits", "--align", "wcs", "-o", "o.fits"], 1,
             "plain.fits: no celestial WCS"),
            (["combine", a, "nan.fits", "--align", "wcs", "-o", "o.fits"], 1,
             "nan.fits: holds no valid pixel"),
            (["combine", a, b, "--align", "wcs", "--wcs-tolerance", "1e-9", "-o", "o.fits"], 1,
             "above the tolerance of 1e-09 px"),
            (["align", a, "plain.fits", "--align", "wcs", "-o", "out"], 1,
             "plain.fits: no celestial WCS"),
            (["register", a, "nan.fits", "-o", "s.csv"], 1, "nan.fits: holds no valid pixel"),
            (["register", a, b, "-o", a, "--overwrite"], 1, "the output is the input"),
            (["register", a, b, "-o", "s.csv", "--reference", "nope.fits"], 1, "nope.fits"),
            (["combine", a, b, "-o", "o.fits", "--reference", "1"], 1,
             "--reference and --wcs-tolerance apply to --align wcs"),
            (["combine", a, b, "-o", b, "--align", "wcs", "--reference", "o.fits"], 1,
             "the output is the input"),
            (["combine", a, b, "--align", "wcs", "--shifts", "t.csv", "-o", "o.fits"], 2,
             "not allowed with argument"),
            (["align", a, b, "-o", "out"], 2, "one of the arguments --shifts --align"),
            (["combine", a, b, "--align", "sky", "-o", "o.fits"], 2, "invalid choice"),
            (["register", a, b, "-o", "s.csv", "--upsample", "0"], 2, "positive integer"),
            (["register", a, "plain.fits", "--wcs", "-o", "s.csv"], 1,
             "plain.fits: no celestial WCS"),
            (["register", a, b, "--wcs-tolerance", "0.1", "-o", "s.csv"], 1,
             "--wcs-tolerance applies to register --wcs"),
        ]
        before = snapshot(self.dir)
        # The commands are independent: a few at once.
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda c: run_cli(self.dir, *c[0]), cases))
        for (args, status, message), (code, _, err) in zip(cases, results):
            with self.subTest(" ".join(args)):
                self.assertEqual(code, status, err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)
                if status == 1:
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertEqual(snapshot(self.dir), before)

    def test_help_shows_an_example(self):
        code, out, err = run_cli(self.dir, "register", "--help")
        self.assertEqual(code, 0, err)
        self.assertIn("example:\n  imagecube register ", out)
        self.assertIn("--align wcs", out)


def carried(header, shift=None, angle=None, factor=None, center=(79.5, 95.5)):
    return _header_after_transform(header, _Transform(shift, angle, factor, center))


class CarriedWcs(unittest.TestCase):
    """The WCS after a transform gives each moved pixel the sky position
    its source had."""

    def check(self, before, after, shift, angle, factor, center=(79.5, 95.5), key=" ",
              atol_px=1e-4):
        r, c = (a.ravel() for a in np.meshgrid(np.linspace(0, SHAPE[0] - 1, 7),
                                              np.linspace(0, SHAPE[1] - 1, 7), indexing="ij"))
        y, x = forward(r, c, center, shift or (0, 0), angle or 0.0, factor or 1.0)
        old = WCS(before, key=key).all_pix2world(c, r, 0)
        new = WCS(after, key=key).all_pix2world(x, y, 0)
        # Angles in pixels: degrees of the coordinate over the pixel scale.
        err = np.hypot((new[0] - old[0]) * np.cos(np.deg2rad(old[1])), new[1] - old[1]) / SCALE
        self.assertLess(err.max(), atol_px, err)

    def headers(self):
        cd = tan_header(SHAPE, (150.0, 2.0), angle=20.0)
        pc = WCS(cd).to_header()  # astropy writes PC and CDELT
        w = WCS(naxis=2)
        w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
        w.wcs.crpix, w.wcs.crval = [90.0, 70.0], [150.0, 2.0]
        w.wcs.cdelt = [-SCALE, SCALE]
        crota = w.to_header()
        crota["CROTA2"] = 12.5
        sip = fits.Header(cd)
        sip["CTYPE1"], sip["CTYPE2"] = "RA---TAN-SIP", "DEC--TAN-SIP"
        sip["A_ORDER"] = sip["B_ORDER"] = 3
        sip["A_2_0"], sip["A_1_1"], sip["A_0_3"] = 2e-5, -1e-5, 3e-7
        sip["B_0_2"], sip["B_2_1"] = 1.5e-5, -4e-7
        sip["AP_ORDER"] = sip["BP_ORDER"] = 3
        sip["AP_2_0"], sip["AP_1_1"], sip["AP_0_3"] = -2e-5, 1e-5, -3e-7
        sip["BP_0_2"], sip["BP_2_1"] = -1.5e-5, 4e-7
        alternate = fits.Header(cd)
        for k, v in tan_header(SHAPE, (10.0, -30.0), angle=-5.0).items():
            if k[-1].isdigit() or k in ("CRPIX1", "CRPIX2"):
                alternate[k + "A"] = v
        return {"CD": cd, "PC": pc, "CROTA2": crota, "SIP": sip, "alternate": alternate}

    def test_pixel_matrix_forms_and_sip(self):
        transforms = [((2.5, -3.25), None, None), ((1.5, 0.25), 0.7, None),
                      ((0.0, 0.0), None, 1.05), ((-4.0, 6.0), -30.0, 0.9), (None, 180.0, None),
                      ((1.0, 2.0), None, -1.0)]
        for name, header in self.headers().items():
            for shift, angle, factor in transforms:
                with self.subTest(form=name, shift=shift, angle=angle, factor=factor):
                    with warnings.catch_warnings():
                        warnings.simplefilter("error")  # nothing is dropped
                        after = carried(header, shift, angle, factor)
                    # SIP moves positions by pixels; the inverse polynomials
                    # round-trip to about 1e-4 px, so positions are compared
                    # through the forward ones only.
                    self.check(header, after, shift, angle, factor)
                    if name == "alternate":
                        self.check(header, after, shift, angle, factor, key="A")
                    if name == "CROTA2" and factor != -1.0:
                        self.assertIn("CROTA2", after)
                    self.assertNotIn("WCS not adjusted", str(after.get("HISTORY", "")))
        # A shift alone moves CRPIX and nothing else.
        after = carried(self.headers()["CD"], (2.5, -3.25))
        self.assertEqual((after["CRPIX1"], after["CRPIX2"]), (96.5 - 3.25, 80.5 + 2.5))
        self.assertEqual(after["CD1_1"], self.headers()["CD"]["CD1_1"])

    def test_what_cannot_be_carried_is_dropped_and_said(self):
        header = self.headers()["CD"]
        header["CPDIS1"] = "LOOKUP"
        header["DP1"] = "EXTVER: 1"
        with self.assertWarns(RuntimeWarning) as cm:
            after = carried(header, (1.0, 1.0), 2.0)
        self.assertIn("lookup-table", str(cm.warning))
        self.assertNotIn("CPDIS1", after)
        self.assertIn("lookup-table distortion", str(after["HISTORY"]))
        # A WCS that comes out wrong is removed, not kept: here the carried
        # matrix is undone behind the check's back.
        from unittest import mock

        from imagecube.stack import _wcs

        with mock.patch.object(_wcs, "_set_matrix", lambda *a: None):
            with self.assertWarns(RuntimeWarning):
                after = carried(self.headers()["CD"], (1.0, 1.0), 2.0)
        self.assertNotIn("CTYPE1", after)
        self.assertNotIn("CD1_1", after)
        self.assertIn("WCS removed", str(after["HISTORY"]))


if __name__ == "__main__":
    unittest.main()
