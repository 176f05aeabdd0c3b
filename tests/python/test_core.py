"""The tool's native core (imagecube._core) against the numpy passes of
imagecube.stack, which it replaces, and against the exports; FITS rows
against astropy.  Bits are compared as patterns, NaN matching any NaN."""

import ctypes
import io
import math
import os
import re
import unittest
from fractions import Fraction

import numpy as np

import imagecube
from imagecube import _core
from support import BitsMixin, requires

# The stack's own passes through the exports and numpy, which the core
# replaces (its _clip_band now calls the core itself).
try:
    from imagecube.stack._clip import _clip_band_with_exports as _clip_band
except ImportError:
    from imagecube.stack._clip import _clip_band
from imagecube.stack._align import _Transform, _taps_valid, _valid_after
from imagecube.stack._align import _align_frame_with_exports as _align_frame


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


class Signatures(unittest.TestCase):
    def test_the_binding_declares_what_the_header_does(self):
        """Every ctypes prototype against core/core.h, argument by argument:
        a pointer declared as an int passes while addresses stay below
        2**31 and is cut in two in a worker thread's arena."""
        header = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "core", "core.h")
        with open(header, encoding="utf-8") as f:
            text = f.read()
        ctype = {"int": ctypes.c_int, "int64_t": ctypes.c_int64, "float": ctypes.c_float,
                 "double": ctypes.c_double}
        for name, args in _core._SIGNATURES.items():
            with self.subTest(name):
                m = re.search(r"\bint\s+%s\s*\(([^)]*)\)" % name, text)
                self.assertIsNotNone(m, "%s is not declared in core.h" % name)
                want = [ctypes.c_void_p if "*" in a else ctype[a.split()[-2]]
                        for a in (" ".join(p.split()) for p in m.group(1).split(","))]
                self.assertEqual(args, want)

    def test_the_rice_decoder_is_declared_as_its_header_says(self):
        """_core_rice's structure and prototype against core/rice.h: a field
        out of order or of another width would hand the decoder a wrong
        tile grid or file offset."""
        from imagecube import _core_rice

        header = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "core", "rice.h")
        with open(header, encoding="utf-8") as f:
            text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
        ctype = {"int32_t": ctypes.c_int32, "int64_t": ctypes.c_int64}
        body = re.search(r"typedef struct ic_core_rice_image \{(.*?)\}", text, re.S).group(1)
        fields = []
        for decl in body.split(";"):
            words = decl.replace(",", " ").split()
            fields += [(name, ctype[words[0]]) for name in words[1:]]
        self.assertEqual(fields, list(_core_rice.RiceImage._fields_))
        m = re.search(r"\bint\s+ic_core_rice_rows\s*\(([^)]*)\)", text)
        scalar = {"int": ctypes.c_int, **ctype}
        want = []
        for arg in (" ".join(p.replace("*", " * ").split()) for p in m.group(1).split(",")):
            words = arg.split()
            if "*" not in words:
                want.append(scalar[words[-2]])
            else:  # the outputs typed, the structure and the buffer as addresses
                want.append(ctypes.POINTER(scalar[words[-3]]) if words[-3] in scalar
                            else ctypes.c_void_p)
        self.assertEqual(list(_core_rice._PROTOTYPE._argtypes_), want)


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



def _single(q):
    """The rational q rounded to float32, to nearest with ties to even,
    subnormals and overflow included: the oracle of every FITS value."""
    if q == 0:
        return np.float32(0.0)
    sign, q = (-1 if q < 0 else 1), abs(q)
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    e = max(e, -126)                       # below: the subnormal spacing
    m = q / Fraction(2) ** (e - 23)
    n, r = divmod(m.numerator, m.denominator)
    if 2 * r > m.denominator or (2 * r == m.denominator and n % 2):
        n += 1
    value = n * 2.0 ** (e - 23)
    return np.float32(sign * value) if value < 2.0 ** 128 else np.float32(sign * np.inf)


def _exact(stored, bscale, bzero):
    """BZERO + BSCALE * stored, each value rounded once (the oracle)."""
    b, z = Fraction(bscale), Fraction(bzero)
    flat = np.asarray(stored).reshape(-1)
    out = np.empty(flat.size, np.float32)
    for i, s in enumerate(flat.tolist()):
        if isinstance(s, float) and not np.isfinite(s):
            out[i] = np.float32(bzero + bscale * s)
        else:
            out[i] = _single(z + b * Fraction(s))
    return out.reshape(np.shape(stored))


def _written(hdu):
    """The stored bytes and the scaling keywords of `hdu` as astropy writes
    it, and the values astropy reads back."""
    from astropy.io import fits

    buf = io.BytesIO()
    hdu.writeto(buf)
    buf.seek(0)
    with fits.open(buf, memmap=False) as hdul:
        h = hdul[0].header
        offset = hdul.fileinfo(0)["datLoc"]
        count = int(np.prod(hdul[0].shape))
        size = abs(h["BITPIX"]) // 8
        raw = np.frombuffer(buf.getvalue()[offset:offset + count * size], np.uint8).copy()
        return (raw, h["BITPIX"], h.get("BSCALE", 1.0), h.get("BZERO", 0.0), h.get("BLANK"),
                np.array(hdul[0].data))


@requires("imagecube_core")
class FitsRows(BitsMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            from astropy.io import fits
        except ImportError:
            raise unittest.SkipTest("astropy is not installed")
        cls.fits = fits

    def convert(self, raw, bitpix, bscale, bzero, blank, shape):
        out = np.empty(shape, np.float32)
        self.assertIs(_core.fits_rows_to_float32(raw, bitpix, bscale, bzero, blank, out), out)
        return out

    def test_every_bitpix_as_astropy_writes_it(self):
        """astropy stores unsigned and int8 data offset by BZERO; the values
        come back exact, rounded once (16777217 to 16777216, 2**63 + 7 to
        2**63)."""
        cases = {
            "uint8": np.array([[0, 1, 127, 255]], np.uint8),
            "int8": np.array([[-128, -1, 0, 127]], np.int8),
            "int16": np.array([[-32768, -1, 0, 32767]], np.int16),
            "uint16": np.array([[0, 1, 32768, 65535]], np.uint16),
            "int32": np.array([[-2 ** 31, -1, 16777217, 2 ** 31 - 1]], np.int32),
            "uint32": np.array([[0, 16777217, 2 ** 31, 2 ** 32 - 1]], np.uint32),
            "int64": np.array([[-2 ** 63, -1, 2 ** 53 + 1, 2 ** 63 - 1]], np.int64),
            "uint64": np.array([[1000, 5, 7, 2 ** 63 + 7]], np.uint64),
            "float32": np.array([[-0.0, 1.5, np.inf, 1e-45]], np.float32),
            "float64": np.array([[1 + 2.0 ** -24, 1 + 2.0 ** -24 + 2.0 ** -52, 1e300, -1e-50]]),
        }
        for name, data in cases.items():
            with self.subTest(name):
                raw, bitpix, bscale, bzero, blank, read = _written(self.fits.PrimaryHDU(data))
                got = self.convert(raw, bitpix, bscale, bzero, blank, data.shape)
                # astropy gives the exact integers (unsigned types restored)
                # or the floats: one rounding of those is the answer.
                self.assertBits(got, read.astype(np.float32))
                if data.dtype.kind in "iu":
                    self.assertBits(got, _exact(data.astype(object), 1.0, 0.0))
        raw, bitpix, bscale, bzero, blank, read = _written(
            self.fits.PrimaryHDU(np.array([1000, 5, 7], np.uint64)))
        self.assertEqual((bitpix, bzero), (64, 2 ** 63))
        self.assertEqual(self.convert(raw, 64, bscale, bzero, blank, 3).tolist(), [1000, 5, 7])

    def test_blank_and_scaling(self):
        """BLANK is matched on the stored integer, before scaling; a
        non-trivial BSCALE and BZERO round once from the exact value, where
        the double astropy forms may round twice."""
        rng = np.random.default_rng(9)
        for dtype, bitpix in ((">i2", 16), (">i4", 32), (">i8", 64), ("u1", 8)):
            info = np.iinfo(dtype)
            stored = rng.integers(info.min, info.max, 500, dtype=np.int64, endpoint=True)
            stored[:3] = (info.min, info.max, 0)
            blank = int(stored[7])
            for bscale, bzero in ((0.1, 0.0), (2.5e-3, 1234.5), (-3.0, 2.0 ** 70), (1.0, 0.5),
                                  (1.0 + 2.0 ** -40, -7.0)):
                with self.subTest(bitpix=bitpix, bscale=bscale, bzero=bzero):
                    hdu = self.fits.PrimaryHDU(stored.astype(dtype), do_not_scale_image_data=True)
                    hdu.header["BSCALE"], hdu.header["BZERO"] = bscale, bzero
                    hdu.header["BLANK"] = blank
                    raw, bp, bs, bz, bl, read = _written(hdu)
                    got = self.convert(raw, bp, bs, bz, bl, stored.shape)
                    # The keywords as written (a card holds 16 digits).
                    want = _exact(stored.astype(object), bs, bz)
                    want[stored == blank] = np.nan
                    self.assertBits(got, want)
                    np.testing.assert_array_equal(np.isnan(got), np.isnan(read))
                    # astropy forms the value in float32 (BITPIX 8, 16) or
                    # float64: it agrees within what that format loses.
                    eps = 2.0 ** -22 if bitpix <= 16 else 2.0 ** -50
                    size = abs(bz) + abs(bs * stored.astype(np.float64))
                    ok = np.isnan(got) | (np.abs(got - read) <= eps * size + 2.0 ** -23 * np.abs(got))
                    self.assertTrue(ok.all(), np.flatnonzero(~ok)[:5])

    def test_values_next_to_a_rounding_boundary(self):
        """Values a hair from a midpoint between floats, where a long double
        (or double) sum rounds onto the midpoint and then the wrong way:
        2**62 + 2**40 + 2**38 is one, and BZERO 0.25 moves it off by less
        than the long double's ulp, as -0.25 does 2**62 + 2**39 + 2**38
        (and 2**62 + 2**38 next to a power of two).  Also a zero, a
        subnormal and an overflow."""
        m, up, down = 2 ** 62 + 2 ** 38, 2 ** 62 + 2 ** 40 + 2 ** 38, 2 ** 62 + 2 ** 39 + 2 ** 38
        cases = [
            (64, [m, -m, up, -up, down, m + 1, 2 ** 24 + 1], 1.0, 0.25),
            (64, [m, -m, up, down, -down, 3, 2 ** 63 - 1], 1.0, -0.25),
            (64, [m, 1, -1, 2 ** 40 + 1], 1.0 + 2.0 ** -52, 0.5),
            (32, [2 ** 24 + 1, 3, -3, 0], 1.0, 0.5 + 2.0 ** -30),
            (32, [2 ** 24 + 3, -2 ** 24 - 3, 2 ** 25 + 6, 7], 1.0, -2.0 ** -30),  # in double
            (32, [1, 3, 10, -10], 0.1, -0.3),            # 3 * 0.1 - 0.3 is 2**-55
            (16, [1, 2, 3, 7], 2.0 ** -140, 0.0),          # subnormal results
            (16, [32767, -32768, 1, 0], 1e35, 0.0),        # overflow to infinity
            (8, [255, 0, 1, 2], -2.0 ** 100, 2.0 ** 100),
        ]
        dtypes = {64: ">i8", 32: ">i4", 16: ">i2", 8: "u1"}
        for bitpix, stored, bscale, bzero in cases:
            with self.subTest(bitpix=bitpix, bscale=bscale, bzero=bzero):
                raw = np.array(stored, dtypes[bitpix]).view(np.uint8)
                got = _core.fits_rows_to_float32(raw, bitpix, bscale, bzero)
                with np.errstate(over="ignore"):
                    self.assertBits(got, _exact(np.array(stored, dtype=object), bscale, bzero))

    def test_scaled_and_special_floats(self):
        """Float images: NaN (signalling or not) stays NaN with no trap,
        infinities and signed zeros survive the identity, and a scaled
        float rounds once."""
        bits = np.array([0x7fc00000, 0x7f800001, 0xff800000, 0x80000000, 0x00000001,
                         0x3f800001, 0x4b800001], np.uint32)
        raw32 = bits.astype(">u4").view(np.uint8)
        with np.errstate(all="raise"):
            got = self.convert(raw32, -32, 1.0, 0.0, None, bits.size)
        self.assertBits(got[2:], bits[2:].view(np.float32))
        self.assertTrue(np.isnan(got[:2]).all())
        with np.errstate(all="raise"):
            got = self.convert(raw32, -32, 3.0, -1.0, 5, bits.size)
        self.assertTrue(np.isnan(got[:2]).all())
        finite = bits[3:].view(np.float32).astype(np.float64)
        self.assertBits(got[3:], _exact(finite, 3.0, -1.0))
        self.assertBits(got[2:3], [-np.inf])
        doubles = np.array([np.nan, -np.inf, 1 + 2.0 ** -24, 1 + 2.0 ** -24 + 2.0 ** -60, 1e-46])
        got = self.convert(doubles.astype(">f8").view(np.uint8), -64, 1.0, 0.0, None, 5)
        self.assertBits(got[1:], doubles[1:].astype(np.float32))
        got = self.convert(doubles.astype(">f8").view(np.uint8), -64, 0.5, 2.0 ** -30, None, 5)
        self.assertBits(got[2:], _exact(doubles[2:], 0.5, 2.0 ** -30))

    def test_in_place(self):
        """Rows read into the output's own memory convert there: for 1- and
        2-byte values from the end, for 8-byte ones (a buffer the output
        views from its start) from the beginning."""
        rng = np.random.default_rng(2)
        for dtype, bitpix, bzero in ((">u1", 8, -128.0), (">i2", 16, 32768.0),
                                     (">i4", 32, 2.0 ** 31), (">f4", -32, 0.0),
                                     (">i8", 64, 2.0 ** 63), (">f8", -64, 0.0)):
            with self.subTest(bitpix=bitpix):
                n = 5000                                  # more than one block
                if dtype.startswith(">f"):
                    stored = rng.normal(0, 1e3, n).astype(dtype)
                else:
                    info = np.iinfo(dtype)
                    stored = rng.integers(info.min, info.max, n, endpoint=True).astype(dtype)
                want = _core.fits_rows_to_float32(stored.view(np.uint8).copy(), bitpix, 1.0,
                                                  bzero)
                size = stored.itemsize
                buffer = np.zeros(n * max(size, 4), np.uint8)
                buffer[:n * size] = stored.view(np.uint8)
                out = buffer.view(np.float32)[:n]
                _core.fits_rows_to_float32(buffer[:n * size], bitpix, 1.0, bzero, None, out)
                self.assertBits(out, want)

    def test_refuses_what_it_cannot_take(self):
        raw = np.zeros(8, np.uint8)
        out = np.empty(4, np.float32)
        cases = [
            (ValueError, lambda: _core.fits_rows_to_float32(raw, 12)),
            (ValueError, lambda: _core.fits_rows_to_float32(raw, 16, 1.0, np.inf)),
            (ValueError, lambda: _core.fits_rows_to_float32(raw, 16, np.nan)),
            (ValueError, lambda: _core.fits_rows_to_float32(raw, 32, out=out)),  # 8 bytes, 4 values
            (ValueError, lambda: _core.fits_rows_to_float32(raw[:7], 16)),
            (ValueError, lambda: _core.fits_rows_to_float32(
                out.view(np.uint8)[4:12], 16, out=out)),                      # overlap, shifted
            (ValueError, lambda: _core.fits_rows_to_float32(raw, 16, blank=2 ** 63)),
            (TypeError, lambda: _core.fits_rows_to_float32(raw, 16, blank=1.5)),
            (TypeError, lambda: _core.fits_rows_to_float32(raw, 16, out=np.empty(4))),
            (TypeError, lambda: _core.fits_rows_to_float32(bytes(8), 16)),
            (ValueError, lambda: _core.fits_rows_to_float32(raw, 8, out=out[::2])),
        ]
        for error, call in cases:
            with self.assertRaises(error):
                call()


@requires("imagecube_core")
class FitsMask(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            from astropy.io import fits
        except ImportError:
            raise unittest.SkipTest("astropy is not installed")
        cls.fits = fits

    def test_bad_where_the_value_is_nonzero(self):
        """Unsigned and int8 masks are stored offset by BZERO: only their
        nonzero values are bad, as astropy reads them."""
        for data in (np.array([0, 1, 0, 65535, 32768], np.uint16),
                     np.array([0, 1, 0, 2 ** 32 - 1, 2 ** 31], np.uint32),
                     np.array([0, 1, 0, 2 ** 64 - 1, 2 ** 63], np.uint64),
                     np.array([0, -128, 0, 127, -1], np.int8),
                     np.array([0, 255, 0, 1, 128], np.uint8),
                     np.array([0, -1, 0, 2, -32768], np.int16),
                     np.array([0.0, np.nan, -0.0, np.inf, 1e-45], np.float32),
                     np.array([0.0, np.nan, -0.0, -1.0, 5e-324])):
            with self.subTest(dtype=data.dtype.name):
                raw, bitpix, bscale, bzero, blank, read = _written(self.fits.PrimaryHDU(data))
                got = _core.fits_mask_rows(raw, bitpix, bscale, bzero, blank)
                self.assertEqual(got.dtype, np.bool_)
                np.testing.assert_array_equal(got, np.asarray(read) != 0)

    def test_scaled_mask_and_blank(self):
        stored = np.array([2, 0, 3, 7, 2], ">i2")
        # value = -1 + 0.5 * stored: 0 at stored 2; BLANK 7 is bad whatever it scales to
        got = _core.fits_mask_rows(stored.view(np.uint8), 16, 0.5, -1.0, 7)
        np.testing.assert_array_equal(got, [False, True, True, True, False])
        # an offset that no stored byte or short cancels: every value is nonzero
        for stored, bitpix, bzero in ((np.array([0, 5, 255], np.uint8), 8, 1000.0),
                                      (np.array([0, 5, -1], ">i2"), 16, 40000.0)):
            got = _core.fits_mask_rows(stored.view(np.uint8), bitpix, 1.0, bzero)
            np.testing.assert_array_equal(got, [True, True, True])
        # a value exactly zero only through exact arithmetic: 0.1 * 10 - 1
        stored = np.array([10, 11], ">i8")
        got = _core.fits_mask_rows(stored.view(np.uint8), 64, 0.1, -1.0)
        want = [Fraction(0.1) * 10 - 1 != 0, True]
        np.testing.assert_array_equal(got, want)
        # in place: the flags over the stored bytes
        stored = np.array([0, 5, 0, 9], ">i4")
        raw = stored.view(np.uint8)
        out = raw[:4].view(np.bool_)
        _core.fits_mask_rows(raw, 32, 1.0, 0.0, None, out)
        np.testing.assert_array_equal(out, [False, True, False, True])



def _step_kwargs(kind, p, center):
    if kind == "translate":
        return {"shift": p}
    if kind == "rotate":
        return {"center": center, "angle": p}
    if kind == "scale":
        return {"center": center, "factor": p}
    return {"angle": p, "pivot": center}


def _export(kind, frame, p, center):
    if kind == "translate":
        return imagecube.translate(frame, p)
    if kind == "rotate":
        return imagecube.rotate(frame, center, p)
    if kind == "scale":
        return imagecube.scale(frame, center, p)
    return imagecube.tilt_spectrum(frame, p, center)


def _tilt_valid(valid, angle, pivot):
    """Tilt_spectrum's taps, positions formed as the kernel forms them:
    y = single(r + (c - pivot) t), t = single(tan(double(angle K))), x = c."""
    ld = np.longdouble
    nrows, ncols = valid.shape
    t = ld(np.float32(math.tan(float(np.float64(ld(np.float32(angle)) * ld(_RADIANS))))))
    r = np.arange(nrows, dtype=ld)[:, None]
    c = np.arange(ncols, dtype=ld)[None, :]
    y = (r + (c - ld(np.float32(pivot))) * t).astype(np.float32)
    return _taps_valid(valid, y, np.arange(ncols, dtype=np.float32)[None, :])


_RADIANS = 0.017453292519943295


def _steps(rng, nrows, ncols):
    """Each kind with the parameters that reach its edges: integral, far
    and tiny negative shifts (a fraction that rounds to 1), turns next to a
    quarter, negative, small and large factors, steep and flat tilts."""
    f32 = np.float32
    c = (f32((nrows - 1) / 2), f32((ncols - 1) / 2))
    off = (f32(rng.normal(0, 8)), f32(rng.normal(0, 8)))
    return [
        ("translate", (f32(rng.normal(0, 4)), f32(rng.normal(0, 4))), None),
        ("translate", (f32(2), f32(-3)), None),
        ("translate", (f32(0.5), f32(1e9)), None),
        ("translate", (f32(-2.0 ** -26), f32(2.0 ** -27)), None),
        ("rotate", f32(rng.normal(0, 40)), off),
        ("rotate", f32(90), c), ("rotate", f32(-89.99999), c), ("rotate", f32(180.00002), off),
        ("rotate", f32(270), c), ("rotate", f32(180), (f32(c[0] + 0.5), c[1])),
        ("scale", f32(rng.uniform(0.5, 2)), off), ("scale", f32(-0.7), c),
        ("scale", f32(1e-3), c), ("scale", f32(-1), off),
        ("tilt", f32(rng.normal(0, 20)), f32(ncols / 3)), ("tilt", f32(45), f32(0)),
        ("tilt", f32(-89.9), f32(ncols - 1)),
    ]


@requires("imagecube_core")
@requires("bilinear")
class ResampleRows(BitsMixin, unittest.TestCase):
    def test_matches_the_alignment_passes(self):
        """Values: the export on the frame with no-data set to 0; validity:
        the numpy passes' (_valid_after, or the taps for Tilt), row range
        by row range, each from the window source_rows names."""
        rng = np.random.default_rng(20261225)
        for trial in range(12):
            nrows, ncols = int(rng.integers(1, 30)), int(rng.integers(1, 30))
            frame = rng.normal(0, 10, (nrows, ncols)).astype(np.float32)
            frame[rng.random(frame.shape) < (0.0, 0.02, 0.3)[trial % 3]] = np.nan
            valid = ~np.isnan(frame)
            zeroed = np.where(valid, frame, np.float32(0))
            for kind, p, center in _steps(rng, nrows, ncols):
                with self.subTest(shape=frame.shape, kind=kind, param=p, center=center):
                    want_valid = (_tilt_valid(valid, p, center) if kind == "tilt"
                                  else _valid_after(valid, kind, p, center))
                    want = _export(kind, zeroed, p, center)
                    want[~want_valid] = np.nan
                    kw = _step_kwargs(kind, p, center)
                    for step in (1, 5, nrows):
                        for r0 in range(0, nrows, step):
                            r1 = min(nrows, r0 + step)
                            s0, s1 = _core.source_rows(kind, nrows, ncols, r0, r1, **kw)
                            got, ok = _core.resample_rows(kind, frame[s0:s1], s0, nrows, r0, r1,
                                                          **kw)
                            np.testing.assert_array_equal(ok, want_valid[r0:r1])
                            self.assertBits(got, want[r0:r1])

    def test_a_frame_through_its_transform(self):
        """Scale, rotate and translate in turn, each step's validity handed
        to the next, equal _align_frame; with infinities among the data,
        whose zero-weight taps make NaN values at valid elements, so the
        validity must travel beside the values."""
        rng = np.random.default_rng(8)
        frame = rng.normal(0, 1, (23, 31)).astype(np.float32)
        frame[rng.random(frame.shape) < 0.05] = np.nan
        frame[3, 4] = np.inf
        t = _Transform((np.float32(1.25), np.float32(-2.5)), np.float32(12.5), np.float32(0.9),
                       (np.float32(11), np.float32(15)))
        want = _align_frame(frame[np.newaxis], t)[0]
        values, valid = frame, ~np.isnan(frame)
        for kind, p, c in t.steps:
            values, valid = _core.resample_rows(kind, np.ascontiguousarray(values), 0, 23, 0, 23,
                                                window_valid=valid, **_step_kwargs(kind, p, c))
        self.assertBits(values, want)

    def test_refuses_what_it_cannot_take(self):
        frame = np.zeros((6, 5), np.float32)
        cases = [
            (ValueError, lambda: _core.resample_rows("shear", frame, 0, 6, 0, 6, shift=(1, 1))),
            (ValueError, lambda: _core.resample_rows("translate", frame, 0, 6, 0, 6)),
            (ValueError, lambda: _core.resample_rows("translate", frame, 0, 6, 0, 6,
                                                     shift=(1, 1), angle=3)),
            (ValueError, lambda: _core.resample_rows("translate", frame, 0, 6, 0, 6, shift=(1,))),
            (ValueError, lambda: _core.resample_rows("translate", frame, 0, 6, 2, 7, shift=(1, 1))),
            (ValueError, lambda: _core.resample_rows("translate", frame, 1, 6, 0, 6, shift=(1, 1))),
            # the window lacks rows the output reads
            (ValueError, lambda: _core.resample_rows("translate", frame[2:], 2, 6, 0, 6,
                                                     shift=(0.5, 0))),
            (TypeError, lambda: _core.resample_rows("translate", frame.astype(np.float64), 0, 6,
                                                    0, 6, shift=(1, 1))),
            (ValueError, lambda: _core.resample_rows("translate", frame, 0, 6, 0, 6,
                                                     shift=(1, 1), out=frame)),
            (ValueError, lambda: _core.resample_rows("translate", frame, 0, 6, 0, 6, shift=(1, 1),
                                                     window_valid=np.ones((6, 4), bool))),
        ]
        for error, call in cases:
            with self.assertRaises(error):
                call()


    def test_many_frames_in_one_call_as_one_at_a_time(self):
        rng = np.random.default_rng(25)
        jobs, wants = [], []
        for kind, p, center in _steps(rng, 40, 33):
            frame = rng.normal(0, 10, (40, 33)).astype(np.float32)
            frame[rng.random(frame.shape) < 0.05] = np.nan
            kw = _step_kwargs(kind, p, center)
            s0, s1 = _core.source_rows(kind, 40, 33, 7, 19, **kw)
            if s1 <= s0:
                continue
            window = np.ascontiguousarray(frame[s0:s1])
            wants.append(_core.resample_rows(kind, window, s0, 40, 7, 19, **kw)[0])
            jobs.append((kind, kw, window, s0, 40, 7, 19, np.empty((12, 33), np.float32)))
        _core.resample_frames(jobs)
        for job, want in zip(jobs, wants):
            self.assertBits(job[7], want)
        short = list(jobs[0])
        short[2], short[3] = short[2][1:], short[3] + 1  # a window one row short
        with self.assertRaisesRegex(ValueError, "job 1"):
            _core.resample_frames([jobs[0], tuple(short)])
        wrong = list(jobs[0])
        wrong[7] = np.empty((11, 33), np.float32)
        with self.assertRaisesRegex(ValueError, "job 0"):
            _core.resample_frames([tuple(wrong)])


if __name__ == "__main__":
    unittest.main()
