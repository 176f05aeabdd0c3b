"""Faults found by attacking imagecube.stack and the imagecube command from
outside: compressed images, concurrent runs, signals, a full disk, large
stacks of small files, malformed headers.  Each test holds the behaviour a
user sees (values, exit status, messages, what is left on disk), not the
mechanism behind it."""

import gc
import itertools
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


def compressed_tiles(tiles):
    """CompImageHDU's argument for tiles of (rows, columns): astropy 5.2
    takes them in FITS order, as `tile_size`."""
    return {} if tiles is None else {"tile_size": tuple(tiles[::-1])}


def stored_of(path, hdu):
    with fits.open(path, do_not_scale_image_data=True) as hdul:
        return np.array(hdul[hdu].data)


def write_image(path, stored, header, compressed, extra=(), compression="RICE_1", tiles=None):
    """An image HDU holding exactly the integers `stored` under `header`'s
    BZERO, BSCALE and BLANK: plain in the primary HDU, or tile-compressed
    (by default RICE_1, in tiles of one row, or of `tiles` (rows, columns))
    in extension 1."""
    if compressed:
        hdu = fits.CompImageHDU(stored, compression_type=compression,
                                **compressed_tiles(tiles))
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

    # (name, image shape, tiles): rows (decoded band by band), tiles that
    # divide neither axis, one tile taller than a band decodes (the frame
    # decoded once into the spill).
    LAYOUTS = [("rows", (4, 25), None), ("3x7 tiles", (4, 25), (3, 7)),
               ("one tall tile", (20, 5), (20, 5))]

    def test_integer_images_read_as_exact_values_rounded_once(self):
        for (name, dtype, bzero, bscale, values, blank), (layout, shape, tiles) in \
                itertools.product(self.CASES, self.LAYOUTS):
            with self.subTest(name, layout=layout):
                stored = self.stored_values(dtype, values).reshape(shape)
                header = {"BLANK": blank}
                if (bzero, bscale) != (0, 1):
                    header.update(BZERO=bzero, BSCALE=bscale)
                want = np.array([[np.nan if s == blank else
                                  float32_of(Fraction(bzero) + Fraction(bscale) * int(s))
                                  for s in row] for row in stored.tolist()], np.float32)
                got = {}
                for kind, hdu in (("plain", 0), ("compressed", 1)):
                    path = os.path.join(self.dir, "%s-%s-%s.fits" % (name, layout, kind))
                    write_image(path, stored, header, kind == "compressed", tiles=tiles)
                    np.testing.assert_array_equal(stored_of(path, hdu), stored)  # the fixture
                    got[kind] = stack.combine([path], niter=0, hdu=hdu, progress=False).data
                    self.assertBits(got[kind], want)
                self.assertBits(got["compressed"], got["plain"])
        self.assertEqual(self.leftovers(), [])

    def test_decoded_stored_values_are_astropys(self):
        """The core's RICE_1 decoder against astropy's decompression, as
        stored (before BZERO), for every integer type astropy writes, on
        data that takes each kind of block: flat (every difference 0),
        full-range noise (raw blocks), small noise (coded), and a mix with
        the extremes; in tile grids that divide the image or not, by row
        ranges as bands read them and whole, on one thread or several."""
        from imagecube import _core_rice
        from imagecube.stack import _fits

        rng = np.random.default_rng(2025)
        shape = (31, 47)
        for dtype, (kind, tiles) in itertools.product(
                (np.uint8, np.int8, np.int16, np.uint16, np.int32, np.uint32),
                itertools.product(("flat", "noise", "small", "mixed"),
                                  (None, (5, 13), (31, 47), (2, 1)))):
            with self.subTest(np.dtype(dtype).name, data=kind, tiles=tiles):
                info = np.iinfo(dtype)
                noise = rng.integers(info.min, info.max, shape, endpoint=True, dtype=np.int64)
                data = {"flat": np.full(shape, info.max),
                        "noise": noise,
                        "small": (info.min + info.max) // 2 + rng.integers(-3, 4, shape),
                        "mixed": np.where(rng.random(shape) < 0.5, noise, 7)}[kind]
                data = data.astype(dtype)
                if kind == "mixed":
                    data[::4, ::3] = info.min
                    data[2:9] = info.max
                path = os.path.join(self.dir, "decoded.fits")
                hdu = fits.CompImageHDU(data, compression_type="RICE_1",
                                        **compressed_tiles(tiles))
                hdu.header["BLANK"] = 7
                fits.HDUList([fits.PrimaryHDU(), hdu]).writeto(path, overwrite=True)
                want = stored_of(path, 1)
                rice = _fits._rice_image(path, 1)
                self.assertIsNotNone(rice)
                fd = os.open(path, os.O_RDONLY)
                try:
                    for (r0, r1), threads in itertools.product(
                            ((0, 31), (3, 17), (30, 31), (0, 1), (9, 9)), (1, 3)):
                        out = np.zeros((r1 - r0, shape[1]), want.dtype.newbyteorder(">"))
                        _core_rice.decode_rows(rice, fd, r0, r1, out, threads)
                        np.testing.assert_array_equal(out, want[r0:r1])
                finally:
                    os.close(fd)
        self.assertEqual(self.leftovers(), [])

    def test_other_compressions_are_left_to_astropy(self):
        """Which HDUs the core decodes, from their headers, and that every
        other one still reads as the plain image does."""
        from imagecube.stack import _fits

        rng = np.random.default_rng(11)
        stored = rng.integers(0, 250, (12, 30)).astype(np.int16)
        plain = os.path.join(self.dir, "plain.fits")
        write_image(plain, stored, {"BLANK": 5}, compressed=False)
        want = stack.combine([plain], niter=0, progress=False).data
        # (compression, the image's dtype, decoded by the core)
        cases = [("RICE_1", np.int16, True), ("RICE_1", np.uint8, True),
                 ("GZIP_1", np.int16, False), ("GZIP_2", np.int16, False),
                 ("PLIO_1", np.int16, False), ("HCOMPRESS_1", np.int16, False),
                 ("RICE_1", np.float32, False)]
        for compression, dtype, native in cases:
            with self.subTest(compression, dtype=np.dtype(dtype).name):
                path = os.path.join(self.dir, "%s-%s.fits" % (compression, np.dtype(dtype).name))
                header = {"BLANK": 5} if dtype != np.float32 else {}
                write_image(path, stored.astype(dtype), header, compressed=True,
                            compression=compression)
                self.assertEqual(_fits._rice_image(path, 1) is not None, native)
                got = stack.combine([path], hdu=1, niter=0, progress=False).data
                if dtype == np.float32:  # quantized: astropy's values, not the plain ones
                    with fits.open(path) as hdul:
                        self.assertBits(got, hdul[1].data)
                else:
                    self.assertBits(got, want)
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
        """However a compressed stack is read, each frame's tiles are
        decoded once per run (row tiles, band by band, none twice; tall
        tiles and astropy's compressions, whole frames into the spill), and
        it combines, masks and all, as the same stack plain."""
        from astropy.io.fits.hdu import compressed
        from imagecube import _core_rice

        rng = np.random.default_rng(4)
        frames = rng.normal(1000, 20, (4, 300, 256)).astype(np.int16)
        frames[:, 10:20, 30:40] = -32768  # BLANK
        dq = np.zeros((4, 300, 256), np.uint8)
        dq[:, 100:103, 50:200] = 4
        shifts = [(0, 0), (1.5, -2), (0, 3), (-1, 0)]
        plain = [os.path.join(self.dir, "p%d.fits" % i) for i in range(4)]
        for p, f, m in zip(plain, frames, dq):
            write_image(p, f, {"BLANK": -32768}, compressed=False,
                        extra=[fits.ImageHDU(m, name="DQ")])
        want = stack.combine(plain, mask_hdu="DQ", shifts=shifts, progress=False).data
        # (compression, tiles (rows, columns), astropy's decompressions, the
        # core's whole-frame decodes, a spill directory made)
        cases = [("RICE_1", None, 0, 0, False), ("RICE_1", (50, 64), 0, 8, True),
                 ("GZIP_1", None, 8, 0, True)]
        for k, (compression, tiles, by_astropy, whole, spilled) in enumerate(cases):
            with self.subTest(compression, tiles=tiles):
                paths = []
                for i, (f, m) in enumerate(zip(frames, dq)):
                    paths.append(os.path.join(self.dir, "c%d-%d.fits" % (k, i)))
                    write_image(paths[-1], f, {"BLANK": -32768}, compressed=True,
                                compression=compression, tiles=tiles,
                                extra=[fits.CompImageHDU(m, name="DQ",
                                                         compression_type=compression,
                                                         **compressed_tiles(tiles))])
                calls, decodes, rows = [], [], {}
                real, real_decode = compressed.compression.decompress_hdu, \
                    _core_rice.decode_rows

                def counting(hdu):
                    calls.append(hdu.name)
                    return real(hdu)

                def decoding(image, fd, r0, r1, out, threads=1):
                    if (r0, r1) == (0, image.nrows):
                        decodes.append(threads)
                    else:  # a band's: every row once per frame and HDU
                        for r in range(r0, r1):
                            rows[r] = rows.get(r, 0) + 1
                    return real_decode(image, fd, r0, r1, out, threads)

                with mock.patch.object(compressed.compression, "decompress_hdu", counting), \
                        mock.patch.object(_core_rice, "decode_rows", decoding):
                    # A 1 MiB budget cuts the frames into many bands.
                    result = stack.combine(paths, hdu=1, mask_hdu="DQ", memory_limit="1MiB",
                                           shifts=shifts, num_workers=3, progress=False)
                    self.assertEqual(len(calls), by_astropy)
                    self.assertEqual(len(decodes), whole)
                    if compression == "RICE_1" and tiles is None:
                        # Source rows of neighbouring bands overlap by the
                        # shifts' reach, a row or two.
                        self.assertLessEqual(max(rows.values()), 8 * 2)
                        self.assertEqual(sorted(rows), list(range(300)))
                    # A lazy result holds what it needs until it is computed.
                    del calls[:], decodes[:]
                    lazy = stack.combine(paths, hdu=1, mask_hdu="DQ", memory_limit="1MiB",
                                         shifts=shifts, compute=False, progress=False)
                    gc.collect()
                    self.assertEqual(self.leftovers() != [], spilled)
                    self.assertBits(lazy.data.compute(), result.data)
                    self.assertEqual((len(calls), len(decodes)), (by_astropy, whole))
                self.assertBits(result.data, want)
                del lazy, result
                gc.collect()
                self.assertEqual(self.leftovers(), [])

    def test_a_cluster_reads_compressed_frames(self):
        """Worker processes decode the tiles themselves (the layout travels
        to them) or share the run's spill, and give the plain stack's
        bits."""
        import warnings
        from distributed import Client, LocalCluster

        rng = np.random.default_rng(8)
        frames = rng.normal(1000, 20, (3, 120, 90)).astype(np.uint16)
        dq = (rng.random((3, 120, 90)) < 0.01).astype(np.uint8)
        shifts = [(0, 0), (0.5, 1), (-2, 0.25)]

        def files(kind, compression=None):
            paths = []
            for i, (f, m) in enumerate(zip(frames, dq)):
                paths.append(os.path.join(self.dir, "%s%d.fits" % (kind, i)))
                mask = fits.CompImageHDU(m, name="DQ", compression_type=compression) \
                    if compression else fits.ImageHDU(m, name="DQ")
                write_image(paths[-1], f, {}, compression is not None, extra=[mask],
                            compression=compression or "RICE_1")
            return paths

        want = stack.combine(files("p"), mask_hdu="DQ", shifts=shifts, progress=False).data
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            # dask's own scratch outside the private TMPDIR that is checked.
            with LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                              host="127.0.0.1", dashboard_address=None, scheduler_port=0,
                              local_directory=os.path.join(self.dir, "dask"),
                              silence_logs=50) as cluster, Client(cluster, timeout=60) as client:
                for compression in ("RICE_1", "GZIP_1"):
                    with self.subTest(compression):
                        got = stack.combine(files(compression, compression), hdu=1,
                                            mask_hdu="DQ", shifts=shifts, memory_limit="1MiB",
                                            scheduler=client, progress=False).data
                        self.assertBits(got, want)
        gc.collect()
        self.assertEqual(self.leftovers(), [])

    def test_decompressed_copies_are_private_and_removed_on_errors(self):
        """A spill is private (0700) and removed when the last result that
        needs it goes; a damaged file, whichever decoder meets it, is one
        InputError naming the file, the HDU and what is wrong, and leaves
        nothing behind."""
        image = np.arange(1200, dtype=np.int16).reshape(30, 40)
        for compression, tiles in (("GZIP_1", None), ("RICE_1", (30, 40))):
            with self.subTest("spilled", compression=compression):
                good = os.path.join(self.dir, "good-%s.fits" % compression)
                write_image(good, np.ones((30, 40), np.int16), {}, compressed=True,
                            compression=compression, tiles=tiles)
                lazy = stack.combine([good, good], hdu=1, compute=False, progress=False)
                lazy.data.compute()
                entries = self.leftovers()
                self.assertEqual(len(entries), 1)
                st = os.stat(os.path.join(self.dir, "tmp", entries[0]))
                self.assertEqual(st.st_mode & 0o777, 0o700)
                del lazy
                gc.collect()
                self.assertEqual(self.leftovers(), [])

        def overwrite_tiles(path, info):  # the tiles' bytes, the headers kept
            return info["datLoc"] + 30 * 8, b"\xff" * 600

        def descriptor(path, info, tile, field, value):  # field 0: count, 1: offset
            return info["datLoc"] + 8 * tile + 4 * field, int(value).to_bytes(4, "big")

        # (what is damaged, compression, tiles, the damage, words of the error)
        cases = [
            ("tiles", "RICE_1", None, overwrite_tiles, "HDU 1 is damaged: tile "),
            ("tiles", "RICE_1", (30, 40), overwrite_tiles, "HDU 1 is damaged: tile 0 "),
            ("tiles", "GZIP_1", None, overwrite_tiles, "cannot decompress HDU 1"),
            ("a descriptor past the heap", "RICE_1", None,
             lambda p, i: descriptor(p, i, 3, 1, 2 ** 30), "tile 3 (rows 3 to 4): its "
             "descriptor points outside the heap"),
            ("a tile's length cut", "RICE_1", None,
             lambda p, i: descriptor(p, i, 5, 0, 3), "tile 5 (rows 5 to 6): its codes run "
             "past its last byte"),
            ("a tile's length grown", "RICE_1", None,
             lambda p, i: descriptor(p, i, 0, 0, 50), "tile 0 (rows 0 to 1): bytes are left "
             "over"),
        ]
        good = os.path.join(self.dir, "good.fits")
        write_image(good, np.ones((30, 40), np.int16), {}, compressed=True)
        for what, compression, tiles, damage, message in cases:
            with self.subTest(what, compression=compression, tiles=tiles):
                bad = os.path.join(self.dir, "bad.fits")
                write_image(bad, image, {}, compressed=True, compression=compression,
                            tiles=tiles)
                with fits.open(bad) as hdul:
                    at, data = damage(bad, hdul.fileinfo(1))
                with open(bad, "r+b") as f:
                    f.seek(at)
                    f.write(data)
                with self.assertRaises(stack.InputError) as caught:
                    stack.combine([good, bad], hdu=1, progress=False)
                self.assertIn(bad, str(caught.exception))
                self.assertIn(message, str(caught.exception))
                del caught  # its traceback holds the stack, which needs the copies
                self.assertEqual(self.leftovers(), [])
                os.unlink(bad)
        # A file cut inside its tiles.
        bad = os.path.join(self.dir, "cut.fits")
        write_image(bad, image, {}, compressed=True)
        with fits.open(bad) as hdul:
            info = hdul.fileinfo(1)
        with open(bad, "r+b") as f:
            f.truncate(info["datLoc"] + 30 * 8 + 100)
        with self.assertRaises(stack.InputError) as caught:
            stack.combine([good, bad], hdu=1, progress=False)
        self.assertIn(bad, str(caught.exception))
        del caught
        self.assertEqual(self.leftovers(), [])


def write_frames(directory, names, shape=(18, 22), seed=16):
    """Noisy float32 frames with a WCS, one per name."""
    rng = np.random.default_rng(seed)
    for i, name in enumerate(names):
        header = fits.Header()
        header["CRPIX1"], header["CRPIX2"] = 11.0, 9.0
        header["CDELT1"], header["CDELT2"] = -0.001, 0.001
        data = rng.normal(200.0, 5.0, shape).astype(np.float32)
        fits.PrimaryHDU(data, header=header).writeto(os.path.join(directory, name))


def snapshot(directory):
    """Every entry below ``directory``, hidden ones included, with its bytes."""
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs:
            out[os.path.relpath(os.path.join(root, name), directory)] = None
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, directory)] = f.read()
    return out


class _Scratch(unittest.TestCase):
    """A scratch directory with a private TMPDIR beside it."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="imagecube-rel-")
        self.dir = os.path.join(self._tmp.name, "work")
        self.tmpdir = os.path.join(self._tmp.name, "tmp")
        os.mkdir(self.dir)
        os.mkdir(self.tmpdir)
        self.env = private_tmp_env(self.tmpdir)

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def cli(self, *args, **kwargs):
        return run_cli(self.dir, *args, env=self.env, **kwargs)

    def run_at_once(self, commands):
        with ThreadPoolExecutor(max_workers=len(commands)) as pool:
            return list(pool.map(lambda args: self.cli(*args), commands))


@requires("robustmean")
@requires("bilinear")
class LazyResults(BitsMixin, _Scratch):
    def test_a_lazy_result_computes_after_the_call_and_a_collection(self):
        write_frames(self.dir, ["a.fits", "b.fits", "c.fits"])
        paths = [self.path(n) for n in ("a.fits", "b.fits", "c.fits")]
        shifts = [(0, 0), (1.5, -2.25), (-3, 1)]
        tempfile.tempdir, saved = self.tmpdir, tempfile.tempdir
        try:
            want = stack.combine(paths, shifts=shifts, counts=True, progress=False)
            lazy = stack.combine(paths, shifts=shifts, counts=True, compute=False)
            gc.collect()
            self.assertBits(lazy.data.compute(), want.data)
            np.testing.assert_array_equal(lazy.nkept.compute(), want.nkept)
            del lazy
            gc.collect()
        finally:
            tempfile.tempdir = saved
        self.assertEqual(os.listdir(self.tmpdir), [])


@requires("robustmean")
@requires("bilinear")
@requires("binning")
class ConcurrentRuns(BitsMixin, _Scratch):
    def test_two_combinations_sharing_a_workdir(self):
        names = ["a.fits", "b.fits", "c.fits", "d.fits"]
        write_frames(self.dir, names)
        self.write("one.csv", "dy,dx\n0,0\n1,1\n2,-1\n")
        self.write("two.csv", "dy,dx\n0.5,0\n-1,2\n0,3\n")
        os.mkdir(self.path("W"))
        runs = [(["a.fits", "b.fits", "c.fits"], "one.csv", [(0, 0), (1, 1), (2, -1)]),
                (["b.fits", "c.fits", "d.fits"], "two.csv", [(0.5, 0), (-1, 2), (0, 3)])]
        results = self.run_at_once([
            ["combine", *files, "--shifts", table, "--workdir", "W", "-o", "out%d.fits" % i]
            for i, (files, table, _) in enumerate(runs)])
        for i, ((files, _, shifts), (code, _, err)) in enumerate(zip(runs, results)):
            with self.subTest(run=i):
                self.assertEqual(code, 0, err)
                want = stack.combine([self.path(f) for f in files], shifts=shifts,
                                     progress=False)
                self.assertBits(read_image(self.path("out%d.fits" % i)), want.data)
        self.assertEqual(os.listdir(self.path("W")), [])
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_two_runs_writing_one_new_output(self):
        write_frames(self.dir, ["a.fits", "b.fits", "c.fits"])
        self.write("shifts.csv", "dy,dx\n0,0\n1,1\n2,2\n")
        commands = [  # (what, two commands writing the same new output, its files)
            ("combine", [["combine", "a.fits", "b.fits", "-o", "out.fits"],
                         ["combine", "b.fits", "c.fits", "-o", "out.fits"]], ["out.fits"]),
            ("bin", [["bin", "a.fits", "b.fits", "-o", "binned"],
                     ["bin", "a.fits", "b.fits", "-o", "binned", "--blank", "200"]],
             ["binned/a.fits", "binned/b.fits"]),
            ("align", [["align", "a.fits", "b.fits", "c.fits", "--shifts", "shifts.csv",
                        "-o", "aligned"]] * 2,
             ["aligned/a.fits", "aligned/b.fits", "aligned/c.fits"]),
        ]
        for what, pair, outputs in commands:
            for attempt in range(1):
                with self.subTest(what, attempt=attempt):
                    results = self.run_at_once(pair)
                    codes = sorted(code for code, _, _ in results)
                    self.assertEqual(codes, [0, 1], [err for _, _, err in results])
                    loser = next(err for code, _, err in results if code == 1)
                    self.assertRegex(loser, r"imagecube: error: .*(exists|appeared)")
                    winner = pair[[code for code, _, _ in results].index(0)]
                    # The output is the winner's, whole.
                    self.assert_output_of(winner, outputs)
                    self.assertFalse([n for n in os.listdir(self.dir) if n.startswith(".")])
                    for out in outputs:
                        os.unlink(self.path(out))

    def assert_output_of(self, command, outputs):
        os.mkdir(self.path("again"))
        try:
            args = list(command)
            if args[0] == "combine":
                args[args.index("-o") + 1] = os.path.join("again", "out.fits")
            else:
                args[args.index("-o") + 1] = os.path.join("again", "d")
            code, _, err = self.cli(*args)
            self.assertEqual(code, 0, err)
            for out in outputs:
                redo = os.path.join("again", "out.fits" if args[0] == "combine"
                                    else os.path.join("d", os.path.basename(out)))
                self.assertBits(read_image(self.path(out)), read_image(self.path(redo)))
        finally:
            import shutil

            shutil.rmtree(self.path("again"))

    def test_a_file_appearing_while_written_is_kept(self):
        target = self.path("out.fits")

        class Racing(fits.HDUList):
            def writeto(self, f, **kwargs):
                with open(target, "w") as other:  # another run finishes first
                    other.write("theirs")
                super().writeto(f, **kwargs)

        with self.assertRaises(FileExistsError):
            stack.write_fits_atomically(Racing([fits.PrimaryHDU(np.ones(3, np.float32))]),
                                        target)
        with open(target) as f:
            self.assertEqual(f.read(), "theirs")
        self.assertEqual(os.listdir(self.dir), ["out.fits"])
        stack.write_fits_atomically(fits.HDUList([fits.PrimaryHDU(np.ones(3, np.float32))]),
                                    target, overwrite=True)
        self.assertEqual(fits.getdata(target).tolist(), [1, 1, 1])
        self.assertEqual(os.listdir(self.dir), ["out.fits"])


@requires("robustmean")
@requires("bilinear")
class Signals(_Scratch):
    """SIGINT and SIGTERM in the middle of a combination: the command stops
    with one line and its status, and leaves no temporary file anywhere."""

    def test_interrupted_runs_leave_nothing(self):
        rng = np.random.default_rng(5)
        # Enough work that neither command is done a moment after it starts:
        # compressed frames, each decompressed once, and turned.
        nframes = 16
        for i in range(nframes):
            frame = rng.normal(1000, 30, (1024, 1024)).astype(np.int16)
            write_image(self.path("c%d.fits" % i), frame, {"BLANK": -32768}, compressed=True)
        self.write("shifts.csv", "dy,dx,angle\n" + "".join(
            "%d,1.5,%d\n" % (i, i) for i in range(nframes)))
        files = ["c%d.fits" % i for i in range(nframes)]
        combine = ["combine", *files, "--hdu", "1", "--shifts", "shifts.csv",
                   "--memory-limit", "4MiB", "--workers", "2", "--progress", "-o", "out.fits"]
        align = ["align", *files, "--hdu", "1", "--shifts", "shifts.csv", "--workers", "1",
                 "-o", "aligned"]
        before = snapshot(self.dir)
        cases = [  # (command, signal, status, what the one line says, when to send it)
            (combine, signal.SIGTERM, 143, "terminated", self.bands_started),
            (combine, signal.SIGINT, 130, "interrupted", self.bands_started),
            (align, signal.SIGTERM, 143, "terminated", self.frames_staged),
            (align, signal.SIGINT, 130, "interrupted", self.frames_staged),
        ]
        for args, sig, status, said, started in cases:
            with self.subTest(args[0], signal=sig.name):
                p = subprocess.Popen([sys.executable, "-m", "imagecube", *args],
                                     cwd=self.dir, env=self.env, stderr=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL)
                try:
                    seen = started(p)
                    self.assertIsNone(p.poll(), "the run ended before the signal")
                    p.send_signal(sig)
                    rest = p.communicate(timeout=300)[1]
                finally:
                    p.kill()
                    p.wait()
                self.assertEqual(p.returncode, status)
                err = (seen + rest).decode(errors="replace").replace("\r", "\n").splitlines()
                messages = [line for line in err if line.startswith("imagecube")]
                self.assertEqual(len(messages), 1, err)
                self.assertIn(said, messages[0])
                self.assertNotIn("Traceback", "\n".join(err))
                self.assertEqual(os.listdir(self.tmpdir), [])
                self.assertEqual(snapshot(self.dir), before)

    def bands_started(self, p):
        """Once the progress bar of the combination shows, half a second on."""
        seen = b""
        while b"combining" not in seen:
            chunk = p.stderr.read1(4096)
            if not chunk:
                break
            seen += chunk
        time.sleep(0.05)
        return seen

    def frames_staged(self, p):
        """Once align has made its staging directory, with frames to come."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and p.poll() is None:
            out = self.path("aligned")
            if os.path.isdir(out) and os.listdir(out):
                break
            time.sleep(0.005)
        return b""


@requires("robustmean")
@requires("bilinear")
@requires("binning")
class BadInputs(_Scratch):
    def test_each_bad_input_is_one_line_and_each_bad_usage_exit_2(self):
        write_frames(self.dir, ["a.fits", "b.fits", "c.fits"])
        fits.PrimaryHDU(np.zeros((4, 0), np.float32)).writeto(self.path("empty.fits"))
        fits.PrimaryHDU(np.zeros((0, 5), np.int16)).writeto(self.path("norows.fits"))
        header = fits.getheader(self.path("a.fits"))
        header["CRPIX1"] = "abc"
        fits.PrimaryHDU(fits.getdata(self.path("a.fits")), header=header).writeto(
            self.path("text.fits"))
        with open(self.path("b.fits"), "rb") as f:
            head = f.read(4000)  # the header and part of the data
        with open(self.path("cut.fits"), "wb") as f:
            f.write(head)
        self.write("shifts.csv", "dy,dx\n1,0.5\n0,0\n2,2\n")
        self.write("two.csv", "dy,dx\n1,0.5\n0,0\n")

        def small_files():
            # Every file written beyond 20 kB fails, as on a full disk (Python
            # ignores SIGXFSZ, so the write returns the error).
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        big = ["big%d.fits" % i for i in range(2)]
        write_frames(self.dir, big, shape=(200, 300))
        huge = "1" + "0" * 400
        cases = [
            # (what, arguments, exit status, text the message must hold, run with)
            ("bin, an empty axis", ["bin", "empty.fits", "-o", "binned"], 1,
             "empty.fits: HDU 0 has NAXIS1 = 0", None),
            ("combine, no rows", ["combine", "norows.fits", "-o", "out.fits"], 1,
             "norows.fits: HDU 0 has NAXIS2 = 0", None),
            ("bin, text CRPIX1", ["bin", "a.fits", "text.fits", "-o", "binned"], 1,
             "text.fits: header keyword CRPIX1 = 'abc' is not a number", None),
            ("align, text CRPIX1", ["align", "text.fits", "b.fits", "--shifts", "two.csv",
                                    "-o", "aligned"], 1, "text.fits: header keyword CRPIX1",
             None),
            # The header is refused before any pixel is read: the truncated
            # frame is never reached.
            ("combine, text CRPIX1 first", ["combine", "text.fits", "b.fits", "cut.fits",
                                            "--shifts", "shifts.csv", "-o", "out.fits"], 1,
             "text.fits: header keyword CRPIX1", None),
            # astropy's reader warned of the short file before the one line.
            ("combine, a truncated frame", ["combine", "a.fits", "cut.fits", "-o", "out.fits"],
             1, "cut.fits: cannot read rows", None),
            ("combine, a full disk", ["combine", *big, "-o", "out.fits"], 1,
             "out.fits: cannot be written", small_files),
            ("bin, a full disk", ["bin", *big, "-o", "binned"], 1, "cannot be written",
             small_files),
            ("align, a full disk", ["align", *big, "--shifts", "two.csv", "-o", "aligned"], 1,
             "cannot be written", small_files),
            ("a 400-digit memory limit", ["combine", *big, "-o", "out.fits",
                                          "--memory-limit", huge], 2, "too large", None),
            ("a 400-digit memory limit, bin", ["bin", *big, "-o", "binned",
                                               "--memory-limit", huge + "MiB"], 2,
             "too large", None),
            # It would become an infinity and blank every infinite pixel.
            ("a blank beyond float32", ["combine", *big, "-o", "out.fits", "--blank", "1e40"],
             2, "within float32's range", None),
            # Taken before as that many threads; dask made as many as it had tasks.
            ("a 20-digit worker count", ["combine", *big, "-o", "out.fits",
                                         "--workers", "99999999999999999999"], 2,
             "argument --workers: '99999999999999999999' is not", None),
            ("a worker count past the bound, align", ["align", *big, "--shifts", "two.csv",
                                                      "-o", "aligned", "--workers", "4097"],
             2, "argument --workers: '4097' is not", None),
        ]
        before = snapshot(self.dir)
        for what, args, status, message, limit in cases:
            with self.subTest(what):
                code, _, err = self.cli(*args, preexec_fn=limit)
                self.assertEqual(code, status, err)
                self.assertNotIn("Traceback", err)
                self.assertIn(message, err)
                if status == 1:
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertTrue(err.startswith("imagecube: error: "), err)
                else:
                    self.assertIn("usage: imagecube", err)
                self.assertEqual(snapshot(self.dir), before)
                self.assertEqual(os.listdir(self.tmpdir), [])

    def test_info_lists_every_file_and_names_the_one_it_cannot_read(self):
        stored = np.arange(1200, dtype=np.int16).reshape(30, 40)
        write_image(self.path("c.fits"), stored, {"BLANK": 5}, compressed=True)
        write_image(self.path("bad.fits"), stored, {}, compressed=True)
        with fits.open(self.path("bad.fits")) as hdul:
            tiles = hdul.fileinfo(1)["datLoc"] + 30 * 8
        with open(self.path("bad.fits"), "r+b") as f:
            f.seek(tiles)
            f.write(b"\xff" * 600)
        write_image(self.path("p.fits"), stored, {"BLANK": 5}, compressed=False)
        code, out, err = self.cli("info", "--hdu", "1", "c.fits", "bad.fits", "c.fits")
        self.assertEqual(code, 1, err)
        self.assertEqual([line.split()[:7] for line in out.splitlines()[1:]],
                         [["c.fits", "1", "30x40", "int16", "16", "5", "1"]] * 2)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn("imagecube: error: bad.fits", err)
        self.assertNotIn("Traceback", err)

    def test_no_table_is_replaced_by_an_output(self):
        write_frames(self.dir, ["a.fits", "b.fits"])
        self.write("t.csv", "dy,dx\n0,0\n1,1\n")
        os.mkdir(self.path("out"))
        self.write(os.path.join("out", "a.fits"), "file,dy,dx\na.fits,0,0\nb.fits,1,1\n")
        cases = [
            ("combine onto its table", ["combine", "a.fits", "b.fits", "--shifts", "t.csv",
                                        "-o", "t.csv", "--overwrite"],
             "t.csv: the output is the input t.csv"),
            ("combine onto its table by another path", ["combine", "a.fits", "b.fits",
                                                        "--shifts", "t.csv", "-o", "./t.csv",
                                                        "--overwrite"], "the input t.csv"),
            ("align onto its table", ["align", "a.fits", "b.fits", "--shifts", "out/a.fits",
                                      "-o", "out", "--overwrite"],
             "out/a.fits: would overwrite the input out/a.fits"),
        ]
        before = snapshot(self.dir)
        for what, args, message in cases:
            with self.subTest(what):
                code, _, err = self.cli(*args)
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)
                self.assertEqual(snapshot(self.dir), before)


class ManyFiles(unittest.TestCase):
    """The checks before any work grow with the number of files, not its
    square: 1200 files took 45.6 s."""

    def test_output_checks_and_table_matching_of_1200_files(self):
        from imagecube import cli

        with tempfile.TemporaryDirectory(prefix="imagecube-rel-") as d:
            names = [os.path.join(d, "in", "f%04d.fits" % i) for i in range(1200)]
            os.mkdir(os.path.join(d, "in"))
            for n in names:
                open(n, "w").close()
            table = os.path.join(d, "shifts.csv")
            with open(table, "w") as f:
                f.write("file,dy,dx\n")
                for i, n in reversed(list(enumerate(names))):
                    # by basename, by relative path and by absolute path
                    name = [os.path.basename(n), os.path.join("in", os.path.basename(n)),
                            n][i % 3]
                    f.write("%s,%d,0\n" % (name, i))
            t = time.perf_counter()
            targets = cli._output_paths(os.path.join(d, "out"), names, False)
            checked = time.perf_counter() - t
            t = time.perf_counter()
            rows = cli._read_shift_table(table, names)
            matched = time.perf_counter() - t
            self.assertEqual(len(targets), 1200)
            self.assertEqual(rows.shifts[:, 0].tolist(), list(range(1200)))
            self.assertLess(checked, 1.0)
            self.assertLess(matched, 1.0)


if __name__ == "__main__":
    unittest.main()
