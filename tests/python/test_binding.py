"""The numpy binding: results of every export through it, and its checks of
bad input.  Expected values are derived by hand in the comments (or, where
noted, by numpy's own float32 arithmetic); results compare as bits."""

import os
import tempfile
import threading
import time
import unittest

import numpy as np
from astropy import units
from astropy.nddata import CCDData, NDData
from numpy.lib.stride_tricks import as_strided

import imagecube
from support import BitsMixin, available, f32, requires

NAN = float("nan")
INF = float("inf")


def unaligned(shape):
    """A C-contiguous float32 array one byte off alignment, as
    numpy.frombuffer gives it for a header of odd length."""
    n = int(np.prod(shape))
    a = np.frombuffer(bytearray(4 * n + 1), np.float32, count=n, offset=1).reshape(shape)
    a.flags.writeable = True
    return a


@requires("binning")
class Binning2x2(BitsMixin, unittest.TestCase):
    def test_cases(self):
        odd = np.arange(15, dtype=np.float32).reshape(3, 5)
        odd[2, :] = NAN  # the last row and column belong to no block
        odd[:, 4] = NAN
        cases = [
            # (frame, blank, expected)
            ("mean of 1 2 3 4", f32([[1, 2], [3, 4]]), -1000, f32([[2.5]])),
            ("odd edges dropped", odd, -1000, f32([[3, 5]])),  # {0,1,5,6}, {2,3,7,8}
            ("-5.7 truncates to blank -5", f32([[-5.7, 1], [2, 3]]), -5, f32([[-5]])),
            # -6 does not match -5.7; sum is exact in double here
            ("-5.7 is no -6", f32([[-5.7, 1], [2, 3]]), -6,
             f32([[(float(np.float32(-5.7)) + 6) * 0.25]])),
            ("blank 0 catches |v| < 1", f32([[0.5, -0.9], [-0.0, 7]]), 0, f32([[0.0]])),
            # 2^24 + 3 = 4 * (2^22 + 0.75): halfway, ties to the even 2^22 + 1
            ("one rounding", f32([[2 ** 24, 1], [1, 1]]), -1000, f32([[2 ** 22 + 1]])),
            ("NaN pixel", f32([[NAN, 1], [1, 1]]), -1000, f32([[NAN]])),
            ("blank -2^31 matches NaN", f32([[1, NAN], [1, 1]]), -2 ** 31, f32([[-2.0 ** 31]])),
        ]
        for name, frame, blank, want in cases:
            with self.subTest(name):
                self.assertBits(imagecube.binning2x2(frame, blank), want)

    def test_cube_keeps_frames_apart(self):
        # Two 3x3 frames of 0..17: blocks {0,1,3,4} and {9,10,12,13}.
        cube = np.arange(18, dtype=np.float32).reshape(2, 3, 3)
        self.assertBits(imagecube.binning2x2(cube, -1), f32([[[2]], [[11]]]))

    def test_out_is_filled_and_returned(self):
        out = np.full((1, 2), 7, dtype=np.float32)
        got = imagecube.binning2x2(f32([[1, 2, 5, 6], [3, 4, 7, 8]]), -1, out=out)
        self.assertIs(got, out)
        self.assertBits(out, f32([[2.5, 6.5]]))


@requires("robustmean")
class RobustMean(BitsMixin, unittest.TestCase):
    WORKED = f32([0, 2, 4, 10, 104])

    def test_worked_example(self):
        # Mean 24, sd ~40.1: 104 goes (-> 4); mean 4, sd ~3.74: 0 and 10 go
        # (-> 3); mean 3, sd 1: 2 and 4 sit on the threshold and stay.
        cube = self.WORKED.reshape(5, 1, 1)
        for niter, kappa, want in [(0, 1, 24), (1, 1, 4), (2, 1, 3), (7, 1, 3), (-3, 1, 24),
                                   # a NaN or infinite kappa rejects nothing
                                   (3, NAN, 24), (3, INF, 24)]:
            with self.subTest(niter=niter, kappa=kappa):
                self.assertBits(imagecube.robust_mean(cube, kappa, niter), f32([[want]]))
                self.assertBits(imagecube.sigma_clip(self.WORKED, kappa, niter), f32(want))

    def test_pixels(self):
        # pixel 0 holds a NaN: NaN; pixel 1, 1 2 3: mean 2, sd 0.82, kept.
        cube = f32([[[1, 1]], [[NAN, 2]], [[3, 3]]])
        self.assertBits(imagecube.robust_mean(cube, 3, 2), f32([[NAN, 2]]))
        # One frame (2-D input) is its own mean.
        frame = np.random.default_rng(5).normal(size=(4, 6)).astype(np.float32)
        self.assertBits(imagecube.robust_mean(frame, 3, 5), frame)
        # No frames: a mean of nothing.
        self.assertBits(imagecube.robust_mean(np.zeros((0, 2, 2), np.float32), 3, 1),
                        np.full((2, 2), NAN, np.float32))

    def test_single_precision_sums(self):
        # 1.7 + 1.7 + 1.7 summed in float32 and divided by 3 in float32
        # (numpy's float32 arithmetic) is one ulp above 1.7: at kappa 1 all
        # three sit on the threshold and survive, at 0.5 all three go.
        x = np.float32(1.7)
        mean = ((x + x) + x) / np.float32(3)
        self.assertEqual(mean, np.nextafter(x, np.float32(2)))
        three = f32([1.7, 1.7, 1.7])
        self.assertBits(imagecube.sigma_clip(three, 1, 1), mean)
        self.assertTrue(np.isnan(imagecube.sigma_clip(three, 0.5, 1)))
        self.assertBits(imagecube.robust_mean(three.reshape(3, 1, 1), 1, 1), f32([[mean]]))


@requires("bilinear")
class Resampling(BitsMixin, unittest.TestCase):
    EVEN = f32([[2, 4], [6, 8], [10, 12]])
    FIVE = np.arange(1, 26, dtype=np.float32).reshape(5, 5)
    ZERO5 = np.zeros((5, 5), np.float32)

    def test_translate(self):
        e = self.EVEN
        cases = [
            ((0, 0), e),
            ((1, 0), f32([[0, 0], [2, 4], [6, 8]])),  # row 0 from nothing
            ((0.5, 0), f32([[1, 2], [4, 6], [8, 10]])),  # half of each row above
            ((0, 1), f32([[0, 2], [0, 6], [0, 10]])),
            ((3, 0), np.zeros((3, 2), np.float32)),  # beyond the frame
            ((NAN, 0), np.zeros((3, 2), np.float32)),  # non-finite: all +0.0
            ((0, -INF), np.zeros((3, 2), np.float32)),
        ]
        for shift, want in cases:
            with self.subTest(shift=shift):
                self.assertBits(imagecube.translate(e, shift), want)
        # Any pair of reals is a shift.
        for shift in ([1, 0], np.array([1.0, 0.0]), f32([1, 0]), (np.int64(1), np.float32(0))):
            with self.subTest(shift=repr(shift)):
                self.assertBits(imagecube.translate(e, shift), cases[1][1])

    def test_rotate(self):
        f = self.FIVE
        self.assertBits(imagecube.rotate(f, (2, 2.5), 0), f)
        # 90 degrees about (2, 2): out(1,2) = in(2,3), out(2,3) = in(3,2).
        got = imagecube.rotate(f, (2, 2), 90)
        self.assertBits(got[1, 2], f[2, 3])
        self.assertBits(got[2, 3], f[3, 2])
        for center, angle in [((2, 2), NAN), ((2, 2), INF), ((NAN, 2), 30)]:
            with self.subTest(center=center, angle=angle):
                self.assertBits(imagecube.rotate(f, center, angle), self.ZERO5)

    def test_scale(self):
        f = self.FIVE
        self.assertBits(imagecube.scale(f, (2, 2), 1), f)
        self.assertBits(imagecube.scale(f, (2, 2), -1), f[::-1, ::-1])  # point reflection
        self.assertBits(imagecube.scale(f, (2, 2), INF), np.full((5, 5), f[2, 2]))
        self.assertBits(imagecube.scale(f, (2, 2), 0), self.ZERO5)
        half = imagecube.scale(f, (2, 2), 0.5)
        self.assertBits(half[1, 1], f[0, 0])
        self.assertBits(half[0, 0], f32(0))

    def test_tilt_spectrum(self):
        f = self.FIVE
        self.assertBits(imagecube.tilt_spectrum(f, 0, 2), f)
        # tan 45 rounds to 1: out(r, c) = in(r + c - 2, c).
        got = imagecube.tilt_spectrum(f, 45, 2)
        self.assertBits(got[1, 4], f[3, 4])
        self.assertBits(got[1, 0], f32(0))
        self.assertBits(imagecube.tilt_spectrum(f, NAN, 2), self.ZERO5)

    def test_cube_is_frames_one_by_one(self):
        cube = np.random.default_rng(3).normal(size=(3, 6, 7)).astype(np.float32)
        calls = [
            (imagecube.translate, ((0.3, -0.7),)),
            (imagecube.rotate, ((2.5, 3), 17)),
            (imagecube.scale, ((2, 3.5), 1.3)),
            (imagecube.tilt_spectrum, (10, 3)),
        ]
        for fn, args in calls:
            with self.subTest(fn.__name__):
                got = fn(cube, *args)
                self.assertEqual(got.shape, cube.shape)
                for k in range(3):
                    self.assertBits(got[k], fn(cube[k], *args))


class BadInput(unittest.TestCase):
    """Every check, on every function whose library is built."""

    def setUp(self):
        self.cube = np.ones((2, 4, 4), np.float32)
        calls = {}
        if available("bilinear"):
            calls["translate"] = (imagecube.translate, ((1, 1),), (2, 4, 4))
            calls["rotate"] = (imagecube.rotate, ((1, 1), 10), (2, 4, 4))
            calls["scale"] = (imagecube.scale, ((1, 1), 2), (2, 4, 4))
            calls["tilt_spectrum"] = (imagecube.tilt_spectrum, (10, 1), (2, 4, 4))
        if available("robustmean"):
            calls["robust_mean"] = (imagecube.robust_mean, (3, 2), (4, 4))
        if available("binning"):
            calls["binning2x2"] = (imagecube.binning2x2, (-1,), (2, 2, 2))
        self.calls = calls

    def check(self, exc, fragment, call):
        with self.assertRaises(exc) as cm:
            call()
        self.assertIn(fragment, str(cm.exception))

    def test_cube(self):
        big = as_strided(np.zeros(1, np.float32), shape=(2 ** 11, 2 ** 10, 2 ** 10),
                         strides=(0, 0, 0))
        tall = as_strided(np.zeros(1, np.float32), shape=(0, 2 ** 31, 1), strides=(4, 0, 4))
        # no element, but robust_mean would write a frame of 2**31 + 1 pixels
        wide = as_strided(np.zeros(1, np.float32), shape=(0, 46341, 46341), strides=(4, 0, 0))
        cases = [
            (np.ones((2, 4, 4)), TypeError, "as_cube"),  # float64 is not cast
            (np.ones((2, 4, 4), ">f4"), TypeError, "as_cube"),  # byte-swapped
            (np.ones((2, 4, 4), np.int32), TypeError, "as_cube"),
            (np.ones((2, 4, 4)).tolist(), TypeError, "as_cube"),
            (np.ones((2, 4, 8), np.float32)[:, :, ::2], ValueError, "contiguous"),
            (np.asfortranarray(np.ones((2, 4, 4), np.float32)), ValueError, "contiguous"),
            (np.ones(16, np.float32), ValueError, "dimensions"),
            (np.ones((1, 2, 4, 4), np.float32), ValueError, "dimensions"),
            (big, ValueError, "2**31"),
            (tall, ValueError, "2**31"),
            (wide, ValueError, "2**31"),
            # the mask or the unit would be dropped
            (np.ma.masked_greater(np.ones((2, 4, 4), np.float32), 0.5), TypeError,
             "filled(value)"),
            (units.Quantity(np.ones((2, 4, 4), np.float32), "adu", copy=False), TypeError,
             "to_value"),
            (unaligned((2, 4, 4)), ValueError, "aligned"),
        ]
        for name, (fn, args, _) in self.calls.items():
            for cube, exc, fragment in cases:
                with self.subTest(fn=name, cube=getattr(cube, "shape", type(cube))):
                    self.check(exc, fragment, lambda: fn(cube, *args))

    def test_explicit_conversion(self):
        a = np.array([[1.0, 2.0], [3.0, 4.0 + 1e-12]])
        c = imagecube.as_cube(a[:, ::1].T)  # float64, Fortran-ordered
        self.assertEqual(c.dtype, np.float32)
        self.assertTrue(c.flags.c_contiguous)
        self.assertEqual(c.tolist(), [[1, 3], [2, 4]])
        ok = np.ones((2, 2), np.float32)
        self.assertIs(imagecube.as_cube(ok), ok)
        odd = unaligned((2, 2))
        odd[:] = [[1, 2], [3, 4]]
        c = imagecube.as_cube(odd)
        self.assertTrue(c.flags.aligned)
        self.assertEqual(c.tolist(), [[1, 2], [3, 4]])

    def test_conversion_keeps_no_silent_mask_or_unit(self):
        data = np.arange(4, dtype=np.float32).reshape(2, 2)
        ccd = CCDData(data, unit="adu")
        self.assertEqual(imagecube.as_cube(ccd).tolist(), data.tolist())
        self.assertEqual(imagecube.as_cube(NDData(data.astype(np.float64))).dtype, np.float32)
        cases = [
            (CCDData(data, unit="adu", mask=data > 2), "mask"),
            (np.ma.masked_equal(data, 1), "filled(value)"),
            (units.Quantity(data, "adu"), "to_value"),
        ]
        for a, fragment in cases:
            with self.subTest(type(a).__name__):
                self.check(TypeError, fragment, lambda: imagecube.as_cube(a))

    def test_out(self):
        for name, (fn, args, shape) in self.calls.items():
            wrong = (shape[0] + 1,) + shape[1:]
            cases = [
                (np.empty(wrong, np.float32), ValueError, "shape"),
                (np.empty(shape[1:], np.float32), ValueError, "shape"),
                (np.empty(shape), ValueError, "dtype"),
                (np.empty(shape[:-1] + (2 * shape[-1],), np.float32)[..., ::2], ValueError,
                 "contiguous"),
                (np.empty(shape, np.float32), ValueError, "read-only"),
                (np.empty(shape, np.float32).tolist(), TypeError, "ndarray"),
                # a view of the input cube itself
                (self.cube.reshape(-1)[:int(np.prod(shape))].reshape(shape), ValueError,
                 "shares memory"),
                (unaligned(shape), ValueError, "aligned"),
                (np.ma.masked_array(np.empty(shape, np.float32)), TypeError, "MaskedArray"),
            ]
            cases[4][0].flags.writeable = False
            for out, exc, fragment in cases:
                with self.subTest(fn=name, fragment=fragment):
                    self.check(exc, fragment, lambda: fn(self.cube, *args, out=out))

    def test_out_mapping_the_cube_file(self):
        """Two numpy.memmap of one file share its bytes at two addresses.
        The cube maps file bytes [0, 128); out is refused where its bytes
        overlap those, and taken where they do not."""
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "cube.f32")
            np.arange(128, dtype=np.float32).tofile(path)
            cube = np.memmap(path, np.float32, "r", shape=(2, 4, 4))
            for name, (fn, args, shape) in self.calls.items():
                want = fn(np.array(cube), *args)
                for offset, shared in [(0, True), (64, True), (124, True), (128, False)]:
                    with self.subTest(fn=name, offset=offset):
                        out = np.memmap(path, np.float32, "r+", offset=offset, shape=shape)
                        if shared:
                            self.check(ValueError, "shares memory",
                                       lambda: fn(cube, *args, out=out))
                        else:
                            np.testing.assert_array_equal(fn(cube, *args, out=out), want)
                        del out

    def test_parameters(self):
        pair_cases = [
            ((1,), ValueError, "two"), ((1, 2, 3), ValueError, "two"), (1.0, TypeError, "two"),
            ("ab", TypeError, "two"), ((1, "a"), TypeError, "real"), ((1, None), TypeError, "real"),
            ((1, 2j), TypeError, "real"), ((True, 1), TypeError, "real"), (None, TypeError, "two"),
            # no row and column order, or used up by the call
            ({1, 2}, TypeError, "sequence"), ({1: 0, 2: 0}, TypeError, "sequence"),
            ((x for x in (1, 2)), TypeError, "sequence"),
            (np.ones((2, 1)), ValueError, "1-D"),
            ((1e39, 0), ValueError, "overflows float32"),
            ((0, -10 ** 400), ValueError, "overflows float32"),
        ]
        real_cases = [("3", TypeError, "real"), (None, TypeError, "real"), ((1,), TypeError, "real"),
                      (1j, TypeError, "real"), (np.bool_(True), TypeError, "real"),
                      (-1e39, ValueError, "overflows float32"),
                      (10 ** 400, ValueError, "overflows float32")]
        int_cases = [(3.0, TypeError, "integer"), ("3", TypeError, "integer"),
                     (True, TypeError, "integer"), (None, TypeError, "integer"),
                     (np.float32(2), TypeError, "integer"), (2 ** 31, ValueError, "32-bit"),
                     (-2 ** 31 - 1, ValueError, "32-bit")]
        c = self.cube
        plan = []
        if available("bilinear"):
            for v, exc, frag in pair_cases:
                plan.append(("translate shift", lambda v=v: imagecube.translate(c, v), exc, frag))
                plan.append(("rotate center", lambda v=v: imagecube.rotate(c, v, 1), exc, frag))
                plan.append(("scale center", lambda v=v: imagecube.scale(c, v, 1), exc, frag))
            for v, exc, frag in real_cases:
                plan.append(("rotate angle", lambda v=v: imagecube.rotate(c, (1, 1), v), exc, frag))
                plan.append(("scale factor", lambda v=v: imagecube.scale(c, (1, 1), v), exc, frag))
                plan.append(("tilt angle", lambda v=v: imagecube.tilt_spectrum(c, v, 1), exc, frag))
                plan.append(("tilt pivot", lambda v=v: imagecube.tilt_spectrum(c, 1, v), exc, frag))
        if available("robustmean"):
            s = c[:, 0, 0].copy()
            for v, exc, frag in real_cases:
                plan.append(("kappa", lambda v=v: imagecube.robust_mean(c, v, 1), exc, frag))
                plan.append(("clip kappa", lambda v=v: imagecube.sigma_clip(s, v, 1), exc, frag))
            for v, exc, frag in int_cases:
                plan.append(("niter", lambda v=v: imagecube.robust_mean(c, 3, v), exc, frag))
                plan.append(("clip niter", lambda v=v: imagecube.sigma_clip(s, 3, v), exc, frag))
            plan.append(("clip 2-D", lambda: imagecube.sigma_clip(c[0], 3, 1), ValueError,
                         "dimensions"))
            plan.append(("clip float64", lambda: imagecube.sigma_clip(np.ones(3), 3, 1), TypeError,
                         "as_cube"))
        if available("binning"):
            for v, exc, frag in int_cases:
                plan.append(("blank", lambda v=v: imagecube.binning2x2(c, v), exc, frag))
        for name, call, exc, fragment in plan:
            with self.subTest(name, fragment=fragment):
                self.check(exc, fragment, call)

    def test_missing_library_says_where_it_looked(self):
        with tempfile.TemporaryDirectory() as empty:
            imagecube.set_library_path(empty)
            try:
                for name, (fn, args, _) in self.calls.items():
                    with self.subTest(name):
                        with self.assertRaises(imagecube.LibraryNotFoundError) as cm:
                            fn(self.cube, *args)
                        self.assertIn(empty, str(cm.exception))
                        self.assertIn(imagecube.ENV_VAR, str(cm.exception))
                # A file that is not a loadable library is reported as such.
                with open(os.path.join(empty, "libbinning.so.1"), "w") as junk:
                    junk.write("not an ELF object\n")
                with self.assertRaises(imagecube.LibraryNotFoundError) as cm:
                    imagecube.binning2x2(self.cube, -1)
                self.assertIn("libbinning.so.1 (", str(cm.exception))
                self.assertNotIn("no such file", str(cm.exception))
            finally:
                imagecube.set_library_path(None)
        if self.calls:
            name, (fn, args, _) = next(iter(self.calls.items()))
            fn(self.cube, *args)  # the normal search is back


@requires("binning")
class Threads(BitsMixin, unittest.TestCase):
    def test_concurrent_calls_on_different_arrays(self):
        rng = np.random.default_rng(11)
        cubes = [rng.normal(size=(4, 256, 256)).astype(np.float32) for _ in range(8)]
        jobs = [lambda c=c: imagecube.binning2x2(c, -1000) for c in cubes]
        if available("robustmean"):
            jobs += [lambda c=c: imagecube.robust_mean(c, 2, 3) for c in cubes]
        if available("bilinear"):
            jobs += [lambda c=c: imagecube.rotate(c, (100.5, 120), 33) for c in cubes]
        want = [job() for job in jobs]
        got = [None] * len(jobs)

        def work(i):
            got[i] = jobs[i]()

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(len(jobs)):
            self.assertBits(got[i], want[i])

    def test_gil_is_released(self):
        # While one thread is inside a long call (one export call: threads=1),
        # this thread keeps running:
        # the longest pause between its loop iterations stays far below the
        # call's duration.  Holding the GIL would stall it for the whole call,
        # on every attempt; a second attempt only forgives a busy machine.
        cube = np.ones((12, 2048, 2048), np.float32)
        report = []
        for _ in range(3):
            start = time.perf_counter()
            imagecube.binning2x2(cube, -1, threads=1)
            duration = time.perf_counter() - start
            worker = threading.Thread(target=imagecube.binning2x2, args=(cube, -1),
                                      kwargs={"threads": 1})
            last = time.perf_counter()
            worker.start()
            longest = 0.0
            while worker.is_alive():
                now = time.perf_counter()
                longest = max(longest, now - last)
                last = now
            worker.join()
            if longest < duration / 2:
                return
            report.append("paused %.3f s during a %.3f s call" % (longest, duration))
        self.fail("; ".join(report))


if __name__ == "__main__":
    unittest.main()
