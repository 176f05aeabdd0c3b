#!/usr/bin/python3
"""Star-field example of the numpy binding.

Builds a synthetic cube of dithered, slightly rotated exposures of one star
field with noise and cosmic rays, aligns the frames with translate and
rotate, combines them with robust_mean (and, for comparison, a plain mean),
bins the result 2x2 and writes a PNG of the steps.

    python examples/python/star_field.py [out.png]

with the package installed (see the README), or in a checkout after
./scripts/build.sh as

    PYTHONPATH=python /usr/bin/python3 examples/python/star_field.py [out.png]

The default output is docs/example.png.  Needs numpy and matplotlib
(Debian's python3-numpy and python3-matplotlib).
"""

import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import imagecube  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NFRAMES, NROWS, NCOLS = 15, 128, 128
CENTRE = ((NROWS - 1) / 2, (NCOLS - 1) / 2)


def render(stars, offset, angle):
    """One exposure, noise-free: each star a Gaussian at the position where
    rotate(scene, CENTRE, angle) followed by translate(.., offset) puts it.
    rotate samples the input at CENTRE + M (q - CENTRE), M = [[cos, sin],
    [-sin, cos]], so content at p lands on q = CENTRE + M^T (p - CENTRE)."""
    t = np.radians(angle)
    mt = np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])
    r, c = np.mgrid[0:NROWS, 0:NCOLS].astype(np.float64)
    image = np.zeros((NROWS, NCOLS))
    for y, x, flux in stars:
        q = np.array(CENTRE) + mt @ (np.array([y, x]) - CENTRE) + offset
        image += flux * np.exp(-((r - q[0]) ** 2 + (c - q[1]) ** 2) / (2 * 1.6 ** 2))
    return image


def main(path):
    rng = np.random.default_rng(7)
    stars = [(rng.uniform(10, NROWS - 10), rng.uniform(10, NCOLS - 10), rng.uniform(20, 400))
             for _ in range(70)]
    offsets = rng.uniform(-4, 4, size=(NFRAMES, 2))
    angles = rng.uniform(-3, 3, size=NFRAMES)

    truth = render(stars, (0.0, 0.0), 0.0) + 10.0
    cube = np.empty((NFRAMES, NROWS, NCOLS), np.float32)
    for f in range(NFRAMES):
        frame = render(stars, offsets[f], angles[f]) + 10.0 + rng.normal(0, 2, (NROWS, NCOLS))
        hits = rng.integers(0, NROWS * NCOLS, size=40)  # cosmic rays
        frame.flat[hits] += rng.uniform(300, 3000, size=hits.size)
        cube[f] = imagecube.as_cube(frame)  # the explicit float64 -> float32 step

    # Align: undo the shift, then the rotation (out= reuses one buffer).
    aligned = np.empty_like(cube)
    shifted = np.empty((NROWS, NCOLS), np.float32)
    for f in range(NFRAMES):
        imagecube.translate(cube[f], -offsets[f], out=shifted)
        imagecube.rotate(shifted, CENTRE, -angles[f], out=aligned[f])

    plain = imagecube.robust_mean(aligned, 3.0, 0)  # niter 0: the plain mean
    clipped = imagecube.robust_mean(aligned, 3.0, 5)
    binned = imagecube.binning2x2(clipped, -1000)

    inner = (slice(12, -12), slice(12, -12))  # away from the edges the dither uncovers
    rms = [np.sqrt(np.mean((m[inner] - truth[inner]) ** 2)) for m in (plain, clipped)]
    print("rms error against the noise-free field: plain mean %.2f, clipped mean %.2f" % tuple(rms))

    panels = [
        (cube[0], "frame 0 as observed"),
        (cube[4], "frame 4 as observed"),
        (aligned[4], "frame 4 aligned\n(translate, rotate)"),
        (plain, "plain mean of %d frames\nrms error %.2f" % (NFRAMES, rms[0])),
        (clipped, "robust_mean, kappa 3, 5 passes\nrms error %.2f" % rms[1]),
        (binned, "robust_mean binned 2x2\n(%d x %d)" % binned.shape),
    ]
    lo, hi = np.percentile(clipped, [5, 99.7])
    fig, axes = plt.subplots(2, 3, figsize=(11, 7.6))
    for ax, (image, title) in zip(axes.flat, panels):
        ax.imshow(np.arcsinh((image - lo) / (hi - lo) * 10), cmap="gray", origin="upper",
                  vmin=0, vmax=np.arcsinh(10), interpolation="nearest")
        ax.set_title(title, fontsize=10)
        ax.set_xticks([])
        ax.set_yticks([])
    fig.suptitle("imagecube: dithered star field with cosmic rays", fontsize=12)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    print("wrote", path)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "example.png"))
