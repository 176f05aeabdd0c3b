"""Registration on a full-size stack: 24 frames of 2048 x 2048 with stars,
cosmic rays, a bad column (flagged in a DQ extension) and a TAN WCS per
frame, dithered by up to +-8 px and turned by up to +-0.5 degree.

* ``combine(files, align="wcs")``: the combined stars against their true
  positions on the reference's grid, and through the output WCS against
  their true sky positions; once onto frame 0, once with frame 0 turned and
  another frame as the reference.
* ``find_shifts`` on the unturned stack (cosmic rays and masks included):
  the shifts against the truth, and the time.
* One interpolation: a turned and shifted star's PSF sigma after `align`,
  against scipy.ndimage.affine_transform's single step (order=1) and
  against rotate-then-translate.

Prints os.getloadavg() beside the figures: the machine may be shared.

    PYTHONPATH=python IMAGECUBE_LIBRARY_PATH=... /usr/bin/python3 bench/register_bench.py
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from astropy.io import fits  # noqa: E402
from astropy.wcs import WCS  # noqa: E402

import imagecube  # noqa: E402
from imagecube import stack  # noqa: E402
from test_register import measure, render, sky_error_px, tan_header  # noqa: E402


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def star_grid(rng, shape, spacing=40, margin=24):
    """Stars on a jittered grid: isolated, so that each fit sees one."""
    rows = np.arange(margin, shape[0] - margin, spacing, dtype=float)
    cols = np.arange(margin, shape[1] - margin, spacing, dtype=float)
    r, c = (a.ravel() for a in np.meshgrid(rows, cols, indexing="ij"))
    return (r + rng.uniform(-spacing / 4, spacing / 4, r.size),
            c + rng.uniform(-spacing / 4, spacing / 4, c.size))


def make_stack(directory, prefix, rng, nframes, shape, max_angle, rotate_first,
               cosmics=4000, bad_column=1001):
    """Write the frames; return their paths, headers and the stars' sky
    positions."""
    base = WCS(tan_header(shape, (150.0, 2.0)))
    ys, xs = star_grid(rng, shape)
    ra, dec = base.wcs_pix2world(xs, ys, 0)
    fluxes = rng.uniform(3000, 30000, ys.size)
    dq = np.zeros(shape, np.uint8)
    dq[:, bad_column] = 1
    paths, headers = [], []
    for k in range(nframes):
        if k == 0 and not rotate_first:
            dy = dx = angle = 0.0
        else:
            dy, dx = rng.uniform(-8, 8, 2)
            angle = rng.uniform(-max_angle, max_angle) if max_angle else 0.0
        cra, cdec = base.wcs_pix2world([(shape[1] - 1) / 2 + dx], [(shape[0] - 1) / 2 + dy], 0)
        header = tan_header(shape, (cra[0], cdec[0]), angle)
        x, y = WCS(header).wcs_world2pix(ra, dec, 0)
        img = rng.normal(100.0 + render(shape, y, x, fluxes), 3.0).astype(np.float32)
        hit = rng.integers(0, shape, (cosmics, 2))
        img[hit[:, 0], hit[:, 1]] += rng.uniform(300, 5000, cosmics).astype(np.float32)
        img[:, bad_column] = 6e4  # hot, and flagged in DQ
        paths.append(os.path.join(directory, "%s%02d.fits" % (prefix, k)))
        fits.HDUList([fits.PrimaryHDU(img, header=header),
                      fits.ImageHDU(dq, name="DQ")]).writeto(paths[-1])
        headers.append(header)
    return paths, headers, ra, dec


def pixels(header, ra, dec):
    x, y = WCS(header).wcs_world2pix(ra, dec, 0)
    return y, x


def check_wcs_route(paths, headers, ra, dec, reference, shape, nstars, rng):
    t = time.perf_counter()
    result = stack.combine(paths, 2.5, align="wcs", reference=reference, mask_hdu="DQ",
                           progress=False)
    elapsed = time.perf_counter() - t
    rows, cols = pixels(headers[reference], ra, dec)
    keep = (rows > 20) & (rows < shape[0] - 21) & (cols > 20) & (cols < shape[1] - 21)
    pick = rng.choice(np.flatnonzero(keep), min(nstars, keep.sum()), replace=False)
    got = measure(result.data, rows[pick], cols[pick])
    ok = np.isfinite(got[:, 0])
    err = np.hypot(got[ok, 0] - rows[pick][ok], got[ok, 1] - cols[pick][ok])
    sky = sky_error_px(result.header, got[ok, 0], got[ok, 1], ra[pick][ok], dec[pick][ok])
    residuals = [line for line in result.parameters if "WCS fit residual" in line]
    worst = max(float(line.split("residual ")[1].split(" px")[0]) for line in residuals)
    print("  %d stars: pixel RMS %.4f px (max %.4f), sky RMS %.4f px (max %.4f); "
          "largest fit residual %.2g px; %.1f s; %s"
          % (ok.sum(), np.sqrt(np.mean(err ** 2)), err.max(), np.sqrt(np.mean(sky ** 2)),
             sky.max(), worst, elapsed, load()))


def check_find_shifts(paths, headers, ra, dec, repeats):
    ry, rx = pixels(headers[0], ra, dec)
    truth = np.array([(np.mean(ry - y), np.mean(rx - x))
                      for y, x in (pixels(h, ra, dec) for h in headers)])
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("error", stack.RegistrationWarning)
            table = stack.find_shifts(paths, mask_hdu="DQ")
        times.append(time.perf_counter() - t)
        print("  %.2f s; %s" % (times[-1], load()))
    got = np.column_stack([table["dy"], table["dx"]])
    err = np.hypot(*(got - truth).T)[1:]
    print("  %d frames: RMS %.4f px, max %.4f px; quality %.1f to %.1f; best %.2f s, "
          "median %.2f s on %d cores"
          % (len(paths), np.sqrt(np.mean(err ** 2)), err.max(), np.nanmin(table["quality"]),
             np.nanmax(table["quality"]), min(times), float(np.median(times)),
             os.cpu_count()))


def check_psf(rng):
    from scipy import ndimage

    shape = (256, 256)
    ys, xs = star_grid(rng, shape, spacing=32)
    img = render(shape, ys, xs, np.full(ys.size, 1e4)).astype(np.float32)
    center = np.array([(shape[0] - 1) / 2, (shape[1] - 1) / 2])
    for angle, shift in [(0.4, (0.5, 0.5)), (0.3, (2.37, -5.61))]:
        t = np.deg2rad(angle)
        m = np.array([[np.cos(t), np.sin(t)], [-np.sin(t), np.cos(t)]])
        moved = np.linalg.inv(m) @ (np.vstack([ys, xs]) - center[:, None])
        y, x = moved + (center + np.array(shift))[:, None]
        ours = stack.align(img[np.newaxis], shifts=[shift], angles=[angle]).compute()[0]
        single = ndimage.affine_transform(img.astype(np.float64), m, order=1,
                                          offset=center - m @ (np.array(shift) + center))
        two = imagecube.translate(imagecube.rotate(img, center, angle), shift)
        sig = [np.nanmedian(measure(img, ys, xs)[:, 2])]
        sig += [np.nanmedian(measure(a, y, x)[:, 2]) for a in (ours, single, two)]
        print("  angle %g, shift %s: sigma %.3f -> align %.3f, affine_transform %.3f, "
              "rotate then translate %.3f" % (angle, shift, *sig))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frames", type=int, default=24)
    p.add_argument("--size", type=int, default=2048)
    p.add_argument("--stars", type=int, default=400, help="stars measured per check")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--checks", default="wcs,shifts,psf",
                   help="which to run, comma-separated, of wcs, shifts, psf")
    args = p.parse_args()
    checks = set(args.checks.split(","))
    shape = (args.size, args.size)
    rng = np.random.default_rng(2026)
    directory = tempfile.mkdtemp(prefix="imagecube-register-bench-")
    try:
        print("imagecube %s, %d frames of %d x %d, %d cores; %s"
              % (imagecube.__version__, args.frames, args.size, args.size, os.cpu_count(),
                 load()))
        t = time.perf_counter()
        if "wcs" in checks:
            turned = make_stack(directory, "t", rng, args.frames, shape, 0.5, False)
            first_turned = make_stack(directory, "r", rng, args.frames, shape, 0.5, True)
        if "shifts" in checks:
            flat = make_stack(directory, "f", rng, args.frames, shape, 0.0, False)
        print("stacks written in %.0f s" % (time.perf_counter() - t))
        if "wcs" in checks:
            print("combine(align='wcs'), reference frame 0:")
            check_wcs_route(*turned, 0, shape, args.stars, rng)
            print("combine(align='wcs'), frame 0 turned, reference frame 5:")
            check_wcs_route(*first_turned, 5, shape, args.stars, rng)
        if "shifts" in checks:
            print("find_shifts, unturned, cosmic rays and a DQ-flagged bad column:")
            check_find_shifts(*flat, args.repeats)
        if "psf" in checks:
            print("PSF after one resampling:")
            check_psf(rng)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
