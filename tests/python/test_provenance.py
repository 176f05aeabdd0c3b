"""What the tool records about a combination and reports about its inputs.

A combined file must say what it is: how many frames, by which method and
parameters, read how (mask HDU, blank), each frame moved how (in the
float32 values the kernels used, written as the shortest decimals that read
back as them), with the exposure and the span of time of the whole stack,
not of its first frame.  `imagecube info` must report each faulty file in
one line that names it, and show an unsigned image as unsigned."""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from astropy.io import fits

from imagecube import stack
from support import requires

SHAPE = (20, 24)
CENTER = (9.5, 11.5)   # ((nrows - 1) / 2, (ncols - 1) / 2)
NAMES = ["f0.fits", "f1.fits", "f2.fits", "f3.fits"]
# (EXPTIME, DATE-OBS, MJD-OBS): the earliest frame is not the first, and the
# frame that starts last (f3) is not the one that ends last (f2).
TIMES = [(30.0, "2024-03-01T02:10:00.5", 60370.0903),
         (30.0, "2024-03-01T02:00:00.25", 60370.0833),
         (120.0, "2024-03-01T02:19:00", 60370.0965),
         (45.0, "2024-03-01T02:20:00", 60370.0972)]
# (dy, dx, angle, factor) per frame, as a user's table gives them.
TABLE = [(0, 0, 0, 1),
         (-3.7950809001922607, 1.2500000001, 0.3, 1),
         (0.5, 0, 0, 1.02),
         (0, 2.0, -0.125, 1)]


def run_cli(cwd, *args):
    r = subprocess.run([sys.executable, "-m", "imagecube", *args], cwd=cwd,
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


def shortest(x):
    """The shortest decimal that reads back as float32(x), found by trying
    each number of significant digits; written with a '.0' when integral,
    as Python writes floats."""
    f = np.float32(x)
    for digits in range(1, 10):
        text = "%.*g" % (digits, f)
        if np.float32(text) == f:
            return text if any(c in text for c in ".en") else text + ".0"
    raise AssertionError("no decimal of 9 digits reads back as %r" % f)


def pair(a, b):
    return "(%s, %s)" % (shortest(a), shortest(b))


def history_lines(cards):
    """HISTORY lines as written, cards continued by an indent joined again."""
    lines = []
    for card in cards:
        if card.startswith("  ") and lines:
            lines[-1] += " " + card.strip()
        else:
            lines.append(card)
    return lines


def write_stack(directory, headers, data=None):
    """Small float32 frames with the given header cards, one file each."""
    paths = []
    for i, cards in enumerate(headers):
        path = os.path.join(directory, "h%d.fits" % i)
        frame = np.full((4, 5), float(i), np.float32) if data is None else data[i]
        fits.PrimaryHDU(frame, header=fits.Header(list(cards.items()))).writeto(path)
        paths.append(path)
    return paths


@requires("robustmean")
@requires("bilinear")
class CombinedHeader(unittest.TestCase):
    """A dithered, rotated uint16 stack with a DQ extension, a blank value,
    exposure times and dates, combined and aligned by the command."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="imagecube-prov-")
        cls.dir = cls._tmp.name
        rng = np.random.default_rng(26)
        for name, (exptime, date, mjd) in zip(NAMES, TIMES):
            header = fits.Header()
            header["OBJECT"] = "field"
            header["EXPTIME"], header["DATE-OBS"], header["MJD-OBS"] = exptime, date, mjd
            # Frame keywords that describe one frame's span only.
            header["DATE-END"], header["DATE-AVG"] = date, date
            data = rng.normal(1000, 10, SHAPE).astype(np.uint16)
            data[5, 6] = 65535
            dq = np.zeros(SHAPE, np.uint8)
            dq[7, 8] = 4
            fits.HDUList([fits.PrimaryHDU(data, header=header),
                          fits.ImageHDU(dq, name="DQ")]).writeto(os.path.join(cls.dir, name))
        with open(os.path.join(cls.dir, "shifts.csv"), "w") as f:
            f.write("file,dy,dx,angle,factor\n")
            for name, row in zip(NAMES, TABLE):
                f.write("%s,%s\n" % (name, ",".join(repr(v) for v in row)))
        common = ["--shifts", "shifts.csv", "--mask-hdu", "DQ", "--blank", "65535"]
        for args in (["combine", *NAMES, "-o", "out.fits", "--kappa", "2.5", "--niter", "3"],
                     ["align", *NAMES, "-o", "aligned"]):
            code, _, err = run_cli(cls.dir, *args, *common)
            assert code == 0, err
        cls.header = fits.getheader(os.path.join(cls.dir, "out.fits"))

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def expected_steps(self):
        (_, _, _, _), (dy1, dx1, a1, _), (dy2, dx2, _, z2), (dy3, dx3, a3, _) = TABLE
        return ["not moved",
                "rotate %s deg about %s, shift %s" % (shortest(a1), pair(*CENTER), pair(dy1, dx1)),
                "scale %s about %s, shift %s" % (shortest(z2), pair(*CENTER), pair(dy2, dx2)),
                "rotate %s deg about %s, shift %s" % (shortest(a3), pair(*CENTER), pair(dy3, dx3))]

    def test_history_names_method_reading_and_every_transform(self):
        lines = history_lines(self.header["HISTORY"])
        want = ["sigma-clipped mean of 4 frames",
                "sigma-clipped mean: kappa=2.5 niter=3",
                "frames read with hdu=0 mask_hdu='DQ' blank=%s" % shortest(65535)]
        want += ["frame %d (%s): %s" % (f, name, steps)
                 for f, (name, steps) in enumerate(zip(NAMES, self.expected_steps()))]
        self.assertTrue(any(line.endswith(want[0]) for line in lines), lines)
        for line in want[1:]:
            self.assertIn(line, lines)
        # The long double reprs of float32 values, and identity steps, never.
        text = "\n".join(lines)
        self.assertNotIn("-3.7950809", text)
        self.assertNotIn("rotate 0.0", text)
        self.assertNotIn("scale 1.0 ", text)
        self.assertTrue(all(len(card) <= 72 for card in self.header["HISTORY"]))

    def test_keywords_describe_the_whole_stack(self):
        h = self.header
        self.assertEqual(h["NCOMBINE"], 4)
        self.assertEqual(h["EXPTIME"], (30 + 30 + 120 + 45) / 4)
        self.assertEqual(h["TEXPTIME"], 30 + 30 + 120 + 45)
        # The earliest start, as written, and the latest end: f2's, though f3
        # starts later.
        self.assertEqual(h["DATE-OBS"], "2024-03-01T02:00:00.25")
        self.assertEqual(h["DATE-BEG"], "2024-03-01T02:00:00.25")
        self.assertEqual(h["DATE-END"], "2024-03-01T02:21:00")
        self.assertEqual(h["MJD-OBS"], 60370.0833)
        self.assertNotIn("DATE-AVG", h)
        self.assertEqual(h["OBJECT"], "field")

    def test_aligned_frames_record_their_own_transform(self):
        for name, steps in zip(NAMES, self.expected_steps()):
            with self.subTest(name):
                header = fits.getheader(os.path.join(self.dir, "aligned", name))
                self.assertIn("imagecube align: %s" % steps, history_lines(header["HISTORY"]))


@requires("robustmean")
class MissingKeywords(unittest.TestCase):
    """A keyword that some frames lack, or cannot be read, is left out and
    the HISTORY says why; frame 0's value is never passed off as the
    stack's."""

    def test_cases(self):
        full = {"EXPTIME": 10.0, "DATE-OBS": "2024-01-02T03:04:05"}
        later = {"EXPTIME": 20.0, "DATE-OBS": "2024-01-02T03:10:00"}
        cases = [
            # (what, headers of two frames, keywords present, absent, note)
            ("all known", [full, later], {"EXPTIME": 15.0, "TEXPTIME": 30.0,
                                          "DATE-BEG": "2024-01-02T03:04:05",
                                          "DATE-END": "2024-01-02T03:10:20"}, (), None),
            ("one lacks EXPTIME", [full, {"DATE-OBS": "2024-01-02T03:10:00"}],
             {"DATE-BEG": "2024-01-02T03:04:05"}, ("EXPTIME", "TEXPTIME", "DATE-END"),
             "EXPTIME left out: no numeric EXPTIME in h1.fits"),
            ("EXPTIME not a number", [full, dict(later, EXPTIME="twenty")], {},
             ("EXPTIME", "DATE-END"), "no numeric EXPTIME in h1.fits"),
            ("none has EXPTIME", [{"DATE-OBS": "2024-01-02T03:04:05"}] * 2, {},
             ("EXPTIME", "TEXPTIME", "DATE-END"), "DATE-END left out"),
            ("one lacks DATE-OBS", [full, {"EXPTIME": 20.0}],
             {"DATE-OBS": "2024-01-02T03:04:05", "EXPTIME": 15.0}, ("DATE-BEG", "DATE-END"),
             "DATE-BEG and DATE-END left out: no readable DATE-OBS in h1.fits; DATE-OBS is "
             "frame 0's"),
            ("DATE-OBS not a date", [full, dict(later, **{"DATE-OBS": "02/01/24"})], {},
             ("DATE-BEG", "DATE-END"), "no readable DATE-OBS in h1.fits"),
            ("time systems differ", [dict(full, TIMESYS="UTC"), dict(later, TIMESYS="TAI")],
             {}, ("DATE-BEG", "DATE-END"), "the frames' TIMESYS differ (TAI, UTC)"),
        ]
        for what, headers, present, absent, note in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                result = stack.combine(write_stack(d, headers), progress=False)
                h = result.header
                self.assertEqual(h["NCOMBINE"], 2)
                for key, value in present.items():
                    self.assertEqual(h[key], value, key)
                for key in absent:
                    self.assertNotIn(key, h)
                notes = "\n".join(history_lines(result.parameters))
                if note is None:
                    self.assertNotIn("left out", notes)
                else:
                    self.assertIn(note, notes)


@requires("robustmean")
class InfoMessages(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="imagecube-info-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_types_faults_and_warnings(self):
        types = [("u16.fits", np.uint16, "uint16", "16"), ("u32.fits", np.uint32, "uint32", "32"),
                 ("u64.fits", np.uint64, "uint64", "64"), ("i8.fits", np.int8, "int8", "8"),
                 ("i16.fits", np.int16, "int16", "16"), ("f32.fits", np.float32, "float32", "-32")]
        for name, dtype, _, _ in types:
            fits.PrimaryHDU(np.arange(12).astype(dtype).reshape(3, 4)).writeto(self.path(name))
        # BZERO 32768 with a BSCALE is a scaled int16, not a uint16.
        scaled = fits.PrimaryHDU(np.zeros((3, 4), np.int16))
        scaled.header["BSCALE"], scaled.header["BZERO"] = 2.0, 32768
        scaled.writeto(self.path("scaled.fits"))
        types.append(("scaled.fits", None, "int16", "16"))
        # Cut inside the data of an image large enough for astropy to warn.
        fits.PrimaryHDU(np.ones((300, 400), np.uint16)).writeto(self.path("full.fits"))
        with open(self.path("full.fits"), "rb") as f:
            raw = f.read()
        with open(self.path("cut.fits"), "wb") as f:
            f.write(raw[:len(raw) // 2])
        open(self.path("empty.fits"), "wb").close()
        with open(self.path("notes.txt"), "w") as f:
            f.write("not a FITS file\n" * 200)
        # A readable file whose header astropy fixes, with a warning.
        with open(self.path("warn.fits"), "wb") as f:
            f.write(raw[:2880].replace(b"%-80s" % b"END",
                                       b"%-80s%-80s" % (b"DATE-OBS= 2024-01-02 / no quotes",
                                                        b"END"), 1)[:2880] + raw[2880:])
        faulty = [("cut.fits", "the file ends inside the image"),
                  ("empty.fits", "not a readable FITS file"),
                  ("notes.txt", "not a readable FITS file"),
                  ("gone.fits", "no such file")]
        names = [t[0] for t in types] + ["warn.fits"] + [f[0] for f in faulty]
        code, out, err = run_cli(self.dir, "info", *names)
        self.assertEqual(code, 1, err)
        rows = {line.split()[0]: line.split() for line in out.splitlines()[1:]}
        self.assertEqual(sorted(rows), sorted([t[0] for t in types] + ["warn.fits"]))
        for name, _, dtype, bitpix in types:
            with self.subTest(name):
                self.assertEqual(rows[name][3:5], [dtype, bitpix])
        lines = err.splitlines()
        self.assertTrue(all(line.startswith("imagecube: ") for line in lines), err)
        errors = [line for line in lines if line.startswith("imagecube: error: ")]
        self.assertEqual(len(errors), len(faulty), err)
        for (name, reason), line in zip(faulty, errors):
            with self.subTest(name):
                self.assertTrue(line.startswith("imagecube: error: %s: " % name), line)
                self.assertIn(reason, line)
        self.assertIn("imagecube: warning: warn.fits: Card 'DATE-OBS' is not FITS standard",
                      err)
        self.assertNotIn("reshape", err)


if __name__ == "__main__":
    unittest.main()
