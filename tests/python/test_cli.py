"""The imagecube command, run as a user runs it: a subprocess on small FITS
files in a scratch directory.  Results must be the bits imagecube.stack
gives for the same files; every refused command must exit 1 (or 2 for a
malformed command line), name the file at fault, and leave the directory
exactly as it was."""

import os
import pty
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from astropy.io import fits

from imagecube import stack
from support import BitsMixin, requires

SHAPE = (18, 22)
FILES = ["a.fits", "b.fits", "c.fits"]


def run_cli(cwd, *args):
    """The command's exit status and stderr, with the test's environment
    (PYTHONPATH and IMAGECUBE_LIBRARY_PATH from run.sh)."""
    r = subprocess.run([sys.executable, "-m", "imagecube", *args], cwd=cwd,
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


def run_on_terminal(cwd, *args):
    """The command's exit status and what it wrote to stderr, a terminal."""
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([sys.executable, "-m", "imagecube", *args], cwd=cwd,
                             stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        chunks = []
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the child's side is closed
                break
            if not chunk:
                break
            chunks.append(chunk)
        return p.wait(timeout=120), b"".join(chunks).decode(errors="replace")
    finally:
        os.close(master)


def run_all(cwd, commands):
    """run_cli for each command, several at once (they are independent)."""
    with ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(lambda args: run_cli(cwd, *args), commands))


def read_image(path, hdu=0):
    with fits.open(path) as hdul:
        return hdul[hdu].data.astype(hdul[hdu].data.dtype.newbyteorder("="))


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


def write_frames(directory):
    """Three noisy frames with an outlier, NaN pixels and a WCS."""
    rng = np.random.default_rng(16)
    for i, name in enumerate(FILES):
        data = rng.normal(200.0, 5.0, SHAPE).astype(np.float32)
        data[4, 5] = 5000.0 if i == 1 else data[4, 5]
        data[2, 3 + i] = np.nan
        header = fits.Header()
        header["OBJECT"] = "field %d" % i
        header["CRPIX1"], header["CRPIX2"] = 11.0, 9.0
        header["CDELT1"], header["CDELT2"] = -0.001, 0.001
        fits.PrimaryHDU(data, header=header).writeto(os.path.join(directory, name))


@requires("robustmean")
@requires("bilinear")
@requires("binning")
class Commands(BitsMixin, unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="imagecube-cli-")
        self.dir = self._tmp.name
        write_frames(self.dir)
        self.paths = [os.path.join(self.dir, f) for f in FILES]

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def cli(self, *args):
        code, out, err = run_cli(self.dir, *args)
        self.assertEqual(code, 0, err)
        return out

    def test_combine_gives_the_bits_of_stack_combine(self):
        # Rows out of order, matched by name; the ECSV table has no file column.
        self.write("shifts.csv", "file,dy,dx,angle\nc.fits,-1.5,0.25,3\na.fits,0,0,0\n"
                                 "b.fits,2,-1.75,-2\n")
        self.write("shifts.ecsv", "# %ECSV 1.0\n# ---\n# datatype:\n"
                                  "# - {name: dy, datatype: float64}\n"
                                  "# - {name: dx, datatype: float64}\n"
                                  "# - {name: factor, datatype: float64}\n"
                                  "dy dx factor\n0 0 1\n0.5 1 1.02\n-3 0 0.97\n")
        cases = [
            ("defaults", [], {}),
            ("clipping parameters", ["--kappa", "1.5", "--niter", "2"],
             dict(kappa=1.5, niter=2)),
            ("CSV table by name", ["--shifts", "shifts.csv"],
             dict(shifts=[[0, 0], [2, -1.75], [-1.5, 0.25]], angles=[0, -2, 3])),
            ("ECSV table in order", ["--shifts", "shifts.ecsv", "--memory-limit", "1MiB"],
             dict(shifts=[[0, 0], [0.5, 1], [-3, 0]], factors=[1, 1.02, 0.97])),
        ]
        outputs = ["out%d.fits" % i for i in range(len(cases))]
        old_umask = os.umask(0o027)
        try:
            results = run_all(self.dir, [["combine", *FILES, "-o", out, "--counts",
                                          "--workers", "2", *args]
                                         for out, (_, args, _) in zip(outputs, cases)])
        finally:
            os.umask(old_umask)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(FILES + outputs + ["shifts.csv", "shifts.ecsv"]))
        for out, (name, _, kwargs), (code, _, err) in zip(outputs, cases, results):
            with self.subTest(name):
                self.assertEqual(code, 0, err)
                out = self.path(out)
                want = stack.combine(self.paths, counts=True, num_workers=2,
                                     progress=False, **kwargs)
                self.assertBits(read_image(out), want.data)
                np.testing.assert_array_equal(read_image(out, "NVALID"), want.nvalid)
                np.testing.assert_array_equal(read_image(out, "NKEPT"), want.nkept)
                header = fits.getheader(out)
                self.assertEqual(header["OBJECT"], "field 0")
                self.assertIn("sigma-clipped mean", str(header["HISTORY"]))
                # Created like any new file, not private to its owner.
                self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)

    def test_align_and_bin_write_each_frame(self):
        self.write("shifts.csv", "dy,dx\n0,0\n1.25,-2\n-0.5,3\n")
        self.cli("align", *FILES, "--shifts", "shifts.csv", "-o", "aligned", "--workers", "2")
        self.cli("bin", *FILES, "-o", "binned", "--workers", "2")
        aligned = stack.align(self.paths, shifts=[[0, 0], [1.25, -2], [-0.5, 3]]).compute()
        binned = stack.bin2x2(self.paths).compute()
        for f, name in enumerate(FILES):
            with self.subTest(name):
                path = self.path(os.path.join("aligned", name))
                self.assertBits(read_image(path), aligned[f])
                self.assertEqual(fits.getheader(path)["OBJECT"], "field %d" % f)
                # The WCS moves with the content: CRPIX gains the shift.
                dy, dx = [[0, 0], [1.25, -2], [-0.5, 3]][f]
                self.assertEqual((fits.getheader(path)["CRPIX1"], fits.getheader(path)["CRPIX2"]),
                                 (11.0 + dx, 9.0 + dy))
                path = self.path(os.path.join("binned", name))
                self.assertBits(read_image(path), binned[f])
                # Pixel 11 (1-based) of 22 is the first half of binned pixel 6.
                self.assertEqual(fits.getheader(path)["CRPIX1"], 5.75)
                self.assertEqual(fits.getheader(path)["CDELT2"], 0.002)
        # Frame 1 moved by -2 columns: its last two columns have no data.
        self.assertTrue(np.isnan(aligned[1][:, -2:]).all())
        for d in ("aligned", "binned"):
            self.assertEqual(sorted(os.listdir(self.path(d))), FILES)

    def test_progress_bar_only_on_a_terminal(self):
        cases = [
            # (on a terminal, arguments, a bar is expected)
            (False, ["bin", *FILES, "-o", "b1"], False),
            (False, ["bin", *FILES, "-o", "b2", "--progress"], True),
            (True, ["bin", *FILES, "-o", "b3"], True),
            (True, ["bin", *FILES, "-o", "b4", "--no-progress"], False),
            (True, ["combine", *FILES, "-o", "mean.fits"], True),
        ]
        for terminal, args, bar in cases:
            with self.subTest(" ".join(args)):
                if terminal:
                    code, err = run_on_terminal(self.dir, *args)
                else:
                    code, _, err = run_cli(self.dir, *args)
                self.assertEqual(code, 0, err)
                self.assertEqual("100%" in err, bar, err)

    def test_info_counts_blank_and_nan_pixels(self):
        raw = np.arange(40, dtype=np.int16).reshape(5, 8)
        raw[1, 1] = raw[3, 6] = -32768
        hdu = fits.PrimaryHDU(raw)
        hdu.header["BLANK"] = -32768
        hdu.writeto(self.path("int.fits"))
        os.mkdir(self.path("folder"))
        code, out, err = run_cli(self.dir, "info", "a.fits", "int.fits", "gone.fits", "folder")
        self.assertEqual(code, 1)
        self.assertIn("imagecube: error: gone.fits: no such file", err)
        self.assertIn("imagecube: error: folder: is a directory", err)
        rows = [line.split() for line in out.splitlines()]
        self.assertEqual(rows[0], ["FILE", "HDU", "SHAPE", "DTYPE", "BITPIX", "BLANK",
                                   "NBLANK", "NAN"])
        self.assertEqual(rows[1], ["a.fits", "0", "18x22", "float32", "-32", "-", "-", "1"])
        self.assertEqual(rows[2], ["int.fits", "0", "5x8", "int16", "16", "-32768", "2", "-"])
        self.assertEqual(len(rows), 3)

    def test_refused_commands_change_nothing(self):
        self.write("out.fits", "not to be replaced")
        self.write("letters.csv", "file,dy,dx\na.fits,0,0\nb.fits,one,0\nc.fits,0,0\n")
        self.write("no_dx.csv", "file,dy\na.fits,0\nb.fits,0\nc.fits,0\n")
        self.write("short.csv", "dy,dx\n0,0\n1,1\n")
        self.write("stranger.csv", "file,dy,dx\na.fits,0,0\nb.fits,0,0\nz.fits,0,0\n")
        self.write("twice.csv", "file,dy,dx\na.fits,0,0\nb.fits,0,0\na.fits,1,1\n")
        self.write("gap.csv", "file,dy,dx\na.fits,0,0\nb.fits,,0\nc.fits,0,0\n")
        self.write("nan.csv", "dy,dx\n0,0\n0,nan\n0,0\n")
        fits.PrimaryHDU(np.zeros((18, 20), np.float32)).writeto(self.path("narrow.fits"))
        with open(self.path("c.fits"), "rb") as f:
            head = f.read(4000)  # the header and part of the data
        with open(self.path("cut.fits"), "wb") as f:
            f.write(head)
        os.mkdir(self.path("sub"))
        with open(self.path(os.path.join("sub", "a.fits")), "wb") as f:
            f.write(head)
        combine = ["combine", "a.fits", "b.fits", "c.fits", "-o", "new.fits"]
        cases = [
            # (what, arguments, text the message must hold)
            ("missing input", ["combine", "a.fits", "nope.fits", "-o", "new.fits"],
             "nope.fits: no such file"),
            ("existing output", ["combine", *FILES, "-o", "out.fits"],
             "out.fits: exists; pass --overwrite"),
            ("output is an input", ["combine", *FILES, "-o", "./b.fits", "--overwrite"],
             "the output is the input b.fits"),
            ("mismatched shapes", ["combine", "a.fits", "narrow.fits", "-o", "new.fits"],
             "narrow.fits: image has shape (18, 20)"),
            ("truncated input", ["combine", "a.fits", "b.fits", "cut.fits", "-o", "new.fits"],
             "cut.fits"),
            ("missing table", combine + ["--shifts", "none.csv"], "none.csv"),
            ("non-numeric value", combine + ["--shifts", "letters.csv"],
             "letters.csv: row 2 (b.fits), column dy: 'one' is not a number"),
            ("missing column", combine + ["--shifts", "no_dx.csv"], "no_dx.csv: no column 'dx'"),
            ("row count", combine + ["--shifts", "short.csv"], "short.csv: 2 rows for 3"),
            ("unknown file", combine + ["--shifts", "stranger.csv"],
             "stranger.csv: row 3: file 'z.fits' is not among the inputs"),
            ("file named twice", combine + ["--shifts", "twice.csv"],
             "twice.csv: rows 1 and 3 both name a.fits"),
            ("missing value", combine + ["--shifts", "gap.csv"],
             "gap.csv: row 2 (b.fits), column dy: missing value"),
            ("non-finite value", combine + ["--shifts", "nan.csv"],
             "nan.csv: row 2 (b.fits), column dx: 'nan' is not a finite number"),
            ("no output directory", ["combine", *FILES, "-o", "nowhere/new.fits"],
             "nowhere/new.fits: cannot be written"),
            ("align onto its inputs", ["align", *FILES, "--shifts", "short.csv", "-o", "."],
             "would overwrite the input a.fits"),
            ("align onto an input, --overwrite", ["align", "a.fits", "-o", ".", "--shifts",
                                                  "short.csv", "--overwrite"],
             "would overwrite the input a.fits"),
            ("bin, one name twice", ["bin", "a.fits", "sub/a.fits", "-o", "binned"],
             "would both be written to binned/a.fits"),
            ("bin, truncated input", ["bin", "a.fits", "cut.fits", "-o", "binned"], "cut.fits"),
            ("bin, mismatched shapes", ["bin", "a.fits", "narrow.fits", "-o", "binned"],
             "narrow.fits: image has shape"),
        ]
        before = snapshot(self.dir)
        results = run_all(self.dir, [args for _, args, _ in cases])
        for (what, _, message), (code, _, err) in zip(cases, results):
            with self.subTest(what):
                self.assertEqual(code, 1, err)
                self.assertIn("imagecube: error: ", err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)
        self.assertEqual(sorted(snapshot(self.dir)), sorted(before))
        self.assertEqual(snapshot(self.dir), before)

    def test_existing_frame_output_is_kept(self):
        os.mkdir(self.path("aligned"))
        self.write(os.path.join("aligned", "b.fits"), "keep")
        self.write("shifts.csv", "dy,dx\n0,0\n1,1\n2,2\n")
        before = snapshot(self.dir)
        code, _, err = run_cli(self.dir, "align", *FILES, "--shifts", "shifts.csv",
                               "-o", "aligned")
        self.assertEqual(code, 1)
        self.assertIn("aligned/b.fits: exists; pass --overwrite", err)
        self.assertEqual(snapshot(self.dir), before)
        self.cli("align", *FILES, "--shifts", "shifts.csv", "-o", "aligned", "--overwrite")
        self.assertEqual(sorted(os.listdir(self.path("aligned"))), FILES)

    def test_usage_errors(self):
        cases = [
            [],
            ["combine", *FILES],                                  # no -o
            ["combine", *FILES, "-o", "x.fits", "--kappa", "-1"],
            ["combine", *FILES, "-o", "x.fits", "--niter", "2.5"],
            ["combine", *FILES, "-o", "x.fits", "--workers", "0"],
            ["combine", *FILES, "-o", "x.fits", "--memory-limit", "lots"],
            ["combine", *FILES, "-o", "x.fits", "--blank", "nan"],
            ["align", *FILES, "-o", "out"],                       # no --shifts
            ["frobnicate"],
        ]
        before = snapshot(self.dir)
        for args, (code, _, err) in zip(cases, run_all(self.dir, cases)):
            with self.subTest(" ".join(args)):
                self.assertEqual(code, 2, err)
                self.assertIn("usage: imagecube", err)
        self.assertEqual(snapshot(self.dir), before)

    def test_help_shows_an_example(self):
        for command in ("combine", "align", "bin", "info"):
            with self.subTest(command):
                out = self.cli(command, "--help")
                self.assertIn("example:\n  imagecube %s " % command, out)
        self.assertTrue(self.cli("--version").startswith("imagecube "))


@requires("robustmean")
@requires("bilinear")
class Scheduler(BitsMixin, unittest.TestCase):
    def test_combine_on_a_cluster(self):
        # Worker threads in this process, listening on loopback only.
        from distributed import LocalCluster

        with tempfile.TemporaryDirectory(prefix="imagecube-cli-") as d:
            write_frames(d)
            with open(os.path.join(d, "shifts.csv"), "w") as f:
                f.write("dy,dx\n0,0\n1.5,-1\n-2,0.5\n")
            with LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                              protocol="tcp://", host="127.0.0.1",
                              dashboard_address=None) as cluster:
                code, _, err = run_cli(d, "combine", *FILES, "--shifts", "shifts.csv",
                                       "-o", "out.fits", "--scheduler",
                                       cluster.scheduler_address)
            self.assertEqual(code, 0, err)
            want = stack.combine([os.path.join(d, f) for f in FILES],
                                 shifts=[[0, 0], [1.5, -1], [-2, 0.5]], scheduler="threads",
                                 progress=False)
            self.assertBits(read_image(os.path.join(d, "out.fits")), want.data)


if __name__ == "__main__":
    unittest.main()
