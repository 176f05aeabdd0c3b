"""Calls split over threads (threads=): the bits of the one call whatever
the split, the threads argument's checks, and what happens when a part
fails or the call is interrupted."""

import contextlib
import os
import signal
import tempfile
import threading
import time
import unittest
from unittest import mock

import numpy as np

import imagecube
from imagecube import _split, _workers
from support import BitsMixin, available

NAN = float("nan")
RESAMPLING = ("translate", "rotate", "scale", "tilt_spectrum")


def calls():
    """name -> (function, its parameters, the cube's shape -> the result's),
    for every function whose library is built."""
    found = {}
    if available("bilinear"):
        same = lambda shape: shape
        found["translate"] = (imagecube.translate, ((0.3, -1.7),), same)
        found["rotate"] = (imagecube.rotate, ((10.5, 13), 17), same)
        found["scale"] = (imagecube.scale, ((11, 9.25), 1.3), same)
        found["tilt_spectrum"] = (imagecube.tilt_spectrum, (10, 6.5), same)
    if available("robustmean"):
        frame = lambda shape: shape[-2:]
        found["robust_mean"] = (imagecube.robust_mean, (1.5, 3), frame)
        # no pass; a kappa that rejects everything; one that rejects nothing
        found["robust_mean 0 passes"] = (imagecube.robust_mean, (1.5, 0), frame)
        found["robust_mean kappa 0"] = (imagecube.robust_mean, (0, 2), frame)
        found["robust_mean kappa NaN"] = (imagecube.robust_mean, (NAN, 2), frame)
    if available("binning"):
        found["binning2x2"] = (imagecube.binning2x2, (-7,),
                               lambda shape: shape[:-2] + (shape[-2] // 2, shape[-1] // 2))
    return found


def sample_cube(shape, seed):
    """Noise with what each export treats apart: NaNs, infinities, zeros of
    both signs, subnormals, outliers for the clipping, values that
    truncate to binning2x2's blank (-7)."""
    rng = np.random.default_rng(seed)
    cube = rng.normal(100, 10, shape).astype(np.float32)
    flat = cube.reshape(-1)
    specials = [NAN, 5000, -7.5, float("inf"), -float("inf"), -0.0, 1e-40, 3e38]
    if flat.size:
        picks = rng.choice(flat.size, size=len(specials) * max(1, flat.size // 100))
        for i, v in enumerate(specials):
            flat[picks[i::len(specials)]] = v
    return cube


@contextlib.contextmanager
def three_libraries_only():
    """The libraries loaded from a directory that holds the three alone, as
    a plain install of them does: no core library, no row ranges."""
    with tempfile.TemporaryDirectory() as d:
        for name in ("bilinear", "robustmean", "binning"):
            if available(name):
                path = imagecube._loader.load(name)._name
                os.symlink(os.path.abspath(path), os.path.join(d, os.path.basename(path)))
        imagecube.set_library_path(d)
        try:
            yield
        finally:
            imagecube.set_library_path(None)


def library_sets():
    """(label, context) for each set of libraries to split with: the three
    alone, and with the core when it is built."""
    sets = [("three libraries", three_libraries_only)]
    if available("imagecube_core"):
        sets.append(("with the core", contextlib.nullcontext))
    return sets


class Recorder:
    """Wraps _split.run to note the threads each split call runs on."""

    def __init__(self):
        self.threads = []
        self._run = _split.run

    def __call__(self, parts, threads):
        self.threads.append(min(threads, len(parts)))
        return self._run(parts, threads)


class SameBits(BitsMixin, unittest.TestCase):
    def test_every_split_gives_the_bits_of_one_call(self):
        # Frames of 23 x 37: an odd row for binning2x2 to drop, 11 output
        # rows a frame, so 7 threads split inside frames and across them.
        # With the size floor lowered every case splits as far as it can,
        # and robust_mean's bands without the core go through copies of 1
        # to 6 rows.
        shapes = [(23, 37), (1, 23, 37), (2, 23, 37), (5, 23, 37), (16, 23, 37)]
        cubes = {shape: sample_cube(shape, seed=len(shape) + shape[0]) for shape in shapes}
        wants = {(name, shape): fn(cube, *args, threads=1)
                 for name, (fn, args, _) in calls().items() for shape, cube in cubes.items()}
        for label, libraries in library_sets():
            with libraries():
                core = _split._core_has("ic_core_robust_mean_rows")
                self.assertEqual(core, label == "with the core")
                for name, (fn, args, result) in calls().items():
                    for shape, cube in cubes.items():
                        for threads in (2, 3, 7, None):
                            for given_out in (False, True):
                                with self.subTest(libraries=label, fn=name, shape=shape,
                                                  threads=threads, out=given_out):
                                    self.check_split(fn, args, cube, result(shape), threads,
                                                     given_out, wants[name, shape],
                                                     splits=name not in RESAMPLING
                                                     or cube.ndim == 3 and shape[0] > 1)

    def check_split(self, fn, args, cube, shape, threads, given_out, want, splits):
        out = np.full(shape, 123, np.float32) if given_out else None
        record = Recorder()
        with mock.patch.object(_split, "MIN_BYTES_PER_THREAD", 1), \
                mock.patch.object(_split, "ROBUST_MEAN_TILE_BYTES", 1000), \
                mock.patch.object(_split, "run", record):
            got = fn(cube, *args, out=out, threads=threads)
        if given_out:
            self.assertIs(got, out)
        self.assertBits(got, want)
        # Split, unless there is one unit of work: one frame to resample.
        if splits:
            self.assertGreater(max(record.threads, default=1), 1)

    def test_default_floor_on_a_larger_cube(self):
        # Without lowering the floor: 3 frames of 601 x 515 split over 7
        # threads, inside frames for binning2x2 and robust_mean.
        cube = sample_cube((3, 601, 515), seed=9)
        for name, (fn, args, _) in calls().items():
            with self.subTest(name):
                record = Recorder()
                with mock.patch.object(_split, "run", record):
                    got = fn(cube, *args, threads=7)
                self.assertGreater(record.threads[0], 1)
                self.assertBits(got, fn(cube, *args, threads=1))

    def test_concurrent_split_calls(self):
        # Calls from several threads at once share the workers: each still
        # gets its own bits, whichever thread ran which of its parts.
        jobs = []
        for i, (name, (fn, args, _)) in enumerate(calls().items()):
            for j in range(3):
                cube = sample_cube((5, 23, 37), seed=100 + 3 * i + j)
                jobs.append((name, lambda fn=fn, args=args, cube=cube, th=None:
                             fn(cube, *args, threads=th)))
        wants = [job(th=1) for _, job in jobs]
        got = [None] * len(jobs)

        def work(i):
            for _ in range(5):
                got[i] = jobs[i][1]()

        with mock.patch.object(_split, "MIN_BYTES_PER_THREAD", 1):
            threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        for (name, _), want, result in zip(jobs, wants, got):
            with self.subTest(name):
                self.assertBits(result, want)

    def test_empty_cubes(self):
        for name, (fn, args, result) in calls().items():
            for shape in [(0, 23, 37), (4, 1, 37), (4, 23, 0), (4, 0, 0)]:
                with self.subTest(fn=name, shape=shape):
                    cube = np.zeros(shape, np.float32)
                    with mock.patch.object(_split, "MIN_BYTES_PER_THREAD", 1):
                        got = fn(cube, *args, threads=5)
                    self.assertBits(got, fn(cube, *args, threads=1))


class ThreadCount(unittest.TestCase):
    def test_bad_threads(self):
        cube = np.ones((2, 4, 4), np.float32)
        cases = [(0, ValueError), (-1, ValueError), (np.int64(0), ValueError),
                 (True, TypeError), (False, TypeError), (np.bool_(True), TypeError),
                 (2.0, TypeError), ("2", TypeError), ((2,), TypeError)]
        for name, (fn, args, _) in calls().items():
            for threads, exc in cases:
                with self.subTest(fn=name, threads=threads):
                    with self.assertRaises(exc) as cm:
                        fn(cube, *args, threads=threads)
                    self.assertIn("threads", str(cm.exception))
            with self.subTest(fn=name, threads="np.int64(2)"):
                fn(cube, *args, threads=np.int64(2))

    def test_default_is_the_cores_this_process_may_use(self):
        cube = np.ones((16, 256, 256), np.float32)
        for affinity, cpus, want in [({0, 3, 5}, 15, 3), (AttributeError, 4, 4)]:
            with self.subTest(affinity=affinity, cpus=cpus):
                record = Recorder()
                get = mock.Mock(side_effect=affinity) if affinity is AttributeError \
                    else mock.Mock(return_value=affinity)
                with mock.patch.object(_split.os, "sched_getaffinity", get, create=True), \
                        mock.patch.object(_split.os, "cpu_count", return_value=cpus), \
                        mock.patch.object(_split, "MIN_BYTES_PER_THREAD", 1), \
                        mock.patch.object(_split, "run", record):
                    imagecube.binning2x2(cube, -1)
                self.assertEqual(record.threads, [want])

    def test_one_thread_is_one_direct_call(self):
        # threads=1 and a small cube at the default: one call of the export
        # on the whole cube, on this thread, and no pool.
        big = np.ones((16, 128, 128), np.float32)
        small = np.ones((2, 8, 8), np.float32)
        for name, (fn, args, _) in calls().items():
            for cube, threads in [(big, 1), (small, None)]:
                with self.subTest(fn=name, shape=cube.shape, threads=threads):
                    seen = []
                    real = imagecube._export

                    def export(export_name):
                        c_fn = real(export_name)

                        def call(*a):
                            seen.append((a[:3], threading.get_ident()))
                            return c_fn(*a)
                        return call

                    pool = mock.Mock(side_effect=AssertionError("the pool was used"))
                    with mock.patch.object(imagecube, "_export", export), \
                            mock.patch.object(_workers, "_shared_workers", pool):
                        fn(cube, *args, threads=threads)
                    self.assertEqual(seen, [(cube.shape, threading.get_ident())])


class Fork(BitsMixin, unittest.TestCase):
    @unittest.skipUnless(hasattr(os, "fork"), "no fork on this platform")
    def test_a_forked_child_splits_calls(self):
        # The parent's pool has idle threads, which the child lacks: a
        # child that used the parent's pool would wait for them forever.
        cube = sample_cube((16, 128, 128), seed=6)
        want = imagecube.binning2x2(cube, -7, threads=1)
        imagecube.binning2x2(cube, -7, threads=4)  # the pool now exists
        pid = os.fork()
        if pid == 0:
            try:
                got = imagecube.binning2x2(cube, -7, threads=4)
                os._exit(0 if np.array_equal(got.view(np.uint32), want.view(np.uint32)) else 1)
            finally:
                os._exit(2)
        deadline = time.monotonic() + 20
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                self.fail("the forked child's threaded call did not return")
            time.sleep(0.01)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)


class Failures(unittest.TestCase):
    """A part that raises, and an interruption: the call raises only once
    no part is running any more."""

    @contextlib.contextmanager
    def slow_parts(self, fail):
        """In place of the exports and the core's row ranges, parts that
        take 50 ms each, counted while they run (the state yielded); with
        `fail`, every part but the first raises.  Any cube splits."""
        state = {"running": 0, "most": 0, "first": None}
        lock = threading.Lock()

        def part(where):
            with lock:
                state["running"] += 1
                state["most"] = max(state["most"], state["running"])
                if state["first"] is None:
                    state["first"] = where
            try:
                time.sleep(0.05)
                if fail and where != state["first"]:
                    raise RuntimeError("part failed")
            finally:
                with lock:
                    state["running"] -= 1

        def export(_name):
            return lambda nframes, nrows, ncols, src, *rest: part(src)

        def rows(cube, kappa, niter, r0, r1, out):
            part(r0)

        with mock.patch.object(imagecube, "_export", export), \
                mock.patch.object(imagecube._core, "robust_mean_rows", rows), \
                mock.patch.object(_split, "MIN_BYTES_PER_THREAD", 1):
            yield state

    def test_a_failing_part_raises_after_the_others_return(self):
        cube = np.ones((8, 16, 16), np.float32)
        for name, (fn, args, _) in calls().items():
            with self.subTest(name):
                with self.slow_parts(fail=True) as state:
                    with self.assertRaisesRegex(RuntimeError, "part failed"):
                        fn(cube, *args, threads=4)
                self.assertGreater(state["most"], 1)
                self.assertLessEqual(state["most"], 4)
                self.assertEqual(state["running"], 0)

    def test_interruption_raises_after_the_parts_return(self):
        cube = np.ones((8, 16, 16), np.float32)
        main = threading.get_ident()
        timer = threading.Timer(0.02, signal.pthread_kill, (main, signal.SIGINT))
        with self.slow_parts(fail=False) as state:
            timer.start()
            with self.assertRaises(KeyboardInterrupt):
                imagecube.binning2x2(cube, -1, threads=8)
                time.sleep(5)  # the signal came after the call: raised here
        timer.join()
        self.assertEqual(state["running"], 0)

    @unittest.skipUnless(available("bilinear"), "libbilinear.so.1 is not built in this tree")
    def test_interrupted_real_calls_then_a_whole_one(self):
        cube = sample_cube((16, 256, 256), seed=4)
        want = imagecube.rotate(cube, (100, 120), 33, threads=1)
        timer = threading.Timer(0.01, signal.pthread_kill,
                                (threading.get_ident(), signal.SIGINT))
        timer.start()
        with self.assertRaises(KeyboardInterrupt):
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                imagecube.rotate(cube, (100, 120), 33, threads=4)
        timer.join()
        got = imagecube.rotate(cube, (100, 120), 33, threads=4)
        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


class Pieces(unittest.TestCase):
    def test_pieces_cover_each_unit_once(self):
        # Every split of 5 frames of 11 units into n parts: the pieces, in
        # order, are each unit exactly once, whole frames merged.
        for n in (1, 2, 3, 7, 55, 60):
            with self.subTest(parts=n):
                units = []
                for start, stop in _split.spans(55, n):
                    for f0, f1, u0, u1 in _split.pieces(start, stop, 11):
                        self.assertTrue(f1 == f0 + 1 or (u0, u1) == (0, 11))
                        units += [(f, u) for f in range(f0, f1) for u in range(u0, u1)]
                self.assertEqual(units, [(f, u) for f in range(5) for u in range(11)])


if __name__ == "__main__":
    unittest.main()
