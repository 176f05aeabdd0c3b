"""Faults found by attacking imagecube.stack and the imagecube command from
outside: compressed images, concurrent runs, signals, a full disk, large
stacks of small files, malformed headers.  Each test holds the behaviour a
user sees (values, exit status, messages, what is left on disk), not the
mechanism behind it."""

import gc
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction
from unittest import mock

import numpy as np
from astropy.io import fits

from imagecube import stack
from support import BitsMixin, requires


def float32_of(value):
    """The float32 nearest the exact rational `value`, ties to even: one
    rounding, from outside numpy's casts."""
    q = Fraction(value)
    f = np.float32(float(q))
    best = None
    for c in (np.nextafter(f, np.float32(-np.inf)), f, np.nextafter(f, np.float32(np.inf))):
        d = abs(Fraction(float(c)) - q)
        even = int(np.array(c).view(np.uint32)) % 2 == 0
        if best is None or d < best[0] or (d == best[0] and even):
            best = (d, c)
    return best[1]


def run_cli(cwd, *args, env=None, timeout=180, preexec_fn=None):
    r = subprocess.run([sys.executable, "-m", "imagecube", *args], cwd=cwd, env=env,
                       capture_output=True, text=True, timeout=timeout,
                       preexec_fn=preexec_fn)
    return r.returncode, r.stdout, r.stderr


def private_tmp_env(tmpdir):
    """The test's environment with TMPDIR pointing at a directory of its own,
    so that any temporary file a run leaves behind is seen."""
    env = dict(os.environ)
    env["TMPDIR"] = tmpdir
    return env


def read_image(path, hdu=0):
    with fits.open(path) as hdul:
        return np.array(hdul[hdu].data, dtype=np.float32)


def stored_of(path, hdu):
    with fits.open(path, do_not_scale_image_data=True) as hdul:
        return np.array(hdul[hdu].data)


def write_image(path, stored, header, compressed, extra=()):
    """An image HDU holding exactly the integers `stored` under `header`'s
    BZERO, BSCALE and BLANK: plain in the primary HDU, or tile-compressed
    (RICE) in extension 1."""
    if compressed:
        hdu = fits.CompImageHDU(stored, compression_type="RICE_1")
        hdus = [fits.PrimaryHDU(), hdu]
    else:
        hdu = fits.PrimaryHDU(stored)
        hdus = [hdu]
    for key, value in header.items():
        hdu.header[key] = value
    fits.HDUList(hdus + list(extra)).writeto(path)


@requires("robustmean")
class CompressedImages(BitsMixin, unittest.TestCase):
    """A tile-compressed integer image holds the same values as the plain
    one: BZERO + BSCALE * stored, rounded once to float32, and BLANK (a
    stored integer) is no-data."""

    # (name, stored dtype, BZERO, BSCALE, stored values, BLANK): the
    # BZERO astropy writes for each unsigned and signed type, and scalings.
    CASES = [
        ("uint8", np.uint8, 0, 1, [0, 1, 7, 200, 255], 7),
        ("int8", np.uint8, -128, 1, [0, 1, 127, 128, 255], 0),
        ("int16", np.int16, 0, 1, [-32768, -5, 0, 3, 32767], -32768),
        ("uint16", np.int16, 32768, 1, [-32768, -1, 0, 7232, 32767], 32767),
        ("int32", np.int32, 0, 1, [-2 ** 31, -7, 2 ** 24 + 1, 2 ** 31 - 1, 3], -2 ** 31),
        ("uint32", np.int32, 2 ** 31, 1, [-2 ** 31, 5, 129, 2 ** 31 - 1, -2 ** 31 + 3],
         -2 ** 31 + 3),
        ("int16 scaled", np.int16, 3.3, 0.1, [-32768, -5, 0, 1, 32767], 1),
        ("int32 scaled", np.int32, -7.25, 2.5, [-2 ** 31, -3, 0, 2 ** 30 + 1, 2 ** 31 - 1],
         -3),
    ]

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="imagecube-rel-")
        self.dir = self._tmp.name
        self._tempdir = tempfile.tempdir
        tempfile.tempdir = os.path.join(self.dir, "tmp")  # this process's private TMPDIR
        os.mkdir(tempfile.tempdir)

    def tearDown(self):
        tempfile.tempdir = self._tempdir
        self._tmp.cleanup()

    def leftovers(self):
        gc.collect()
        return os.listdir(os.path.join(self.dir, "tmp"))

    def stored_values(self, dtype, values):
        """The listed values and 95 random ones of the stored type."""
        rng = np.random.default_rng(25)
        info = np.iinfo(dtype)
        extra = rng.integers(info.min, info.max, 95, dtype=np.int64, endpoint=True)
        return np.concatenate([np.array(values, np.int64), extra]).astype(dtype).reshape(4, 25)

    def test_integer_images_read_as_exact_values_rounded_once(self):
        for name, dtype, bzero, bscale, values, blank in self.CASES:
            with self.subTest(name):
                stored = self.stored_values(dtype, values)
                header = {"BLANK": blank}
                if (bzero, bscale) != (0, 1):
                    header.update(BZERO=bzero, BSCALE=bscale)
                want = np.array([[np.nan if s == blank else
                                  float32_of(Fraction(bzero) + Fraction(bscale) * int(s))
                                  for s in row] for row in stored.tolist()], np.float32)
                got = {}
                for kind, hdu in (("plain", 0), ("compressed", 1)):
                    path = os.path.join(self.dir, "%s-%s.fits" % (name, kind))
                    write_image(path, stored, header, kind == "compressed")
                    np.testing.assert_array_equal(stored_of(path, hdu), stored)  # the fixture
                    got[kind] = stack.combine([path], niter=0, hdu=hdu, progress=False).data
                    self.assertBits(got[kind], want)
                self.assertBits(got["compressed"], got["plain"])
        self.assertEqual(self.leftovers(), [])

    def test_compressed_masks_flag_nonzero_values(self):
        image = (np.arange(100, dtype=np.int16).reshape(4, 25) * 7 - 300)
        scaled = {"BZERO": 3.3, "BSCALE": 0.1}
        values = np.array(
            [[float32_of(Fraction(3.3) + Fraction(0.1) * int(s)) for s in row]
             for row in image.tolist()], np.float32)
        # (mask dtype as stored, BZERO, stored values of its bad pixels, of
        # its good pixels): an unsigned mask's zero is stored as -BZERO.
        cases = [
            ("uint8", np.uint8, 0, [1, 255], 0),
            ("int8", np.uint8, -128, [0, 127, 255], 128),
            ("int16", np.int16, 0, [-32768, 1], 0),
            ("uint16", np.int16, 32768, [0, 1, 32767], -32768),
            ("int32", np.int32, 0, [-1, 2 ** 31 - 1], 0),
            ("uint32", np.int32, 2 ** 31, [0, -2 ** 31 + 1], -2 ** 31),
        ]
        for name, dtype, bzero, bad_values, good in cases:
            with self.subTest(name):
                dq = np.full((4, 25), good, dtype)
                dq[1, :len(bad_values)] = bad_values
                mask = fits.CompImageHDU(dq, name="DQ", compression_type="RICE_1")
                if bzero:
                    mask.header["BZERO"], mask.header["BSCALE"] = bzero, 1
                path = os.path.join(self.dir, "dq-%s.fits" % name)
                write_image(path, image, scaled, compressed=False, extra=[mask])
                np.testing.assert_array_equal(stored_of(path, "DQ"), dq)
                got = stack.combine([path], niter=0, mask_hdu="DQ", progress=False).data
                want = values.copy()
                want[1, :len(bad_values)] = np.nan
                self.assertBits(got, want)
        # An all-zero compressed mask changes nothing, the plain image's
        # scaling included.
        path = os.path.join(self.dir, "zero-dq.fits")
        write_image(path, image, scaled, compressed=False,
                    extra=[fits.CompImageHDU(np.zeros((4, 25), np.int16), name="DQ",
                                             compression_type="RICE_1")])
        self.assertBits(stack.combine([path], niter=0, mask_hdu="DQ", progress=False).data,
                        values)
        self.assertBits(stack.combine([path], niter=0, progress=False).data, values)
        self.assertEqual(self.leftovers(), [])

    def test_each_frame_is_decompressed_once_per_run(self):
        from astropy.io.fits.hdu import compressed

        rng = np.random.default_rng(4)
        frames = rng.normal(1000, 20, (4, 300, 256)).astype(np.int16)
        paths = []
        for i, f in enumerate(frames):
            paths.append(os.path.join(self.dir, "c%d.fits" % i))
            write_image(paths[-1], f, {"BLANK": -32768}, compressed=True,
                        extra=[fits.CompImageHDU(np.zeros(f.shape, np.uint8), name="DQ",
                                                 compression_type="RICE_1")])
        calls = []
        real = compressed.compression.decompress_hdu

        def counting(hdu):
            calls.append(hdu.name)
            return real(hdu)

        with mock.patch.object(compressed.compression, "decompress_hdu", counting):
            # A 1 MiB budget cuts the frames into many bands.
            result = stack.combine(paths, hdu=1, mask_hdu="DQ", memory_limit="1MiB",
                                   shifts=[(0, 0), (1.5, -2), (0, 3), (-1, 0)],
                                   num_workers=3, progress=False)
            self.assertEqual(sorted(calls), ["COMPRESSED_IMAGE"] * 4 + ["DQ"] * 4)
            # A lazy result holds what it needs until it is computed.
            calls.clear()
            lazy = stack.combine(paths, hdu=1, mask_hdu="DQ", memory_limit="1MiB",
                                 shifts=[(0, 0), (1.5, -2), (0, 3), (-1, 0)],
                                 compute=False, progress=False)
            gc.collect()
            self.assertBits(lazy.data.compute(), result.data)
            self.assertEqual(len(calls), 8)
        plain = [os.path.join(self.dir, "p%d.fits" % i) for i in range(4)]
        for p, f in zip(plain, frames):
            write_image(p, f, {"BLANK": -32768}, compressed=False)
        self.assertBits(result.data, stack.combine(
            plain, shifts=[(0, 0), (1.5, -2), (0, 3), (-1, 0)], progress=False).data)
        del lazy
        gc.collect()
        self.assertEqual(self.leftovers(), [])

    def test_decompressed_copies_are_private_and_removed_on_errors(self):
        good = os.path.join(self.dir, "good.fits")
        write_image(good, np.ones((30, 40), np.int16), {}, compressed=True)
        bad = os.path.join(self.dir, "bad.fits")
        write_image(bad, np.arange(1200, dtype=np.int16).reshape(30, 40), {}, compressed=True)
        with fits.open(bad) as hdul:
            tiles = hdul.fileinfo(1)["datLoc"] + 30 * 8  # past the table of tiles
        with open(bad, "r+b") as f:  # damage the tiles, keep the headers
            f.seek(tiles)
            f.write(b"\xff" * 600)
        lazy = stack.combine([good, good], hdu=1, compute=False, progress=False)
        lazy.data.compute()
        entries = self.leftovers()
        self.assertEqual(len(entries), 1)
        st = os.stat(os.path.join(self.dir, "tmp", entries[0]))
        self.assertEqual(st.st_mode & 0o777, 0o700)
        del lazy
        gc.collect()
        self.assertEqual(self.leftovers(), [])
        with self.assertRaises(stack.InputError) as caught:
            stack.combine([good, bad], hdu=1, progress=False)
        self.assertIn("bad.fits", str(caught.exception))
        del caught  # its traceback holds the stack, which needs the copies
        self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
