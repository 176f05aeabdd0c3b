#!/usr/bin/python3
"""The dithered-edge bias, before and after no-data handling.

    bench/stack_edges.py [--frames 20] [--size 512] [--plot docs/stack_edges.png]

20 frames of a flat sky (200 ADU, noise 10) dithered by up to +-6 pixels,
aligned and combined at kappa 3:

* before: `imagecube.translate` fades the frame edge to 0 and
  `imagecube.robust_mean` counts those zeros as data;
* after: `imagecube.stack.combine(frames, shifts=...)` marks what the shift
  brings in from outside as no-data;
* astropy, for reference: `scipy.ndimage.shift(cval=nan)` and
  `astropy.stats.sigma_clip` ignoring NaN.

Prints the median error of the combined image in the first and last six
columns and plots the column medians.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--frames", type=int, default=20)
    p.add_argument("--size", type=int, default=512)
    p.add_argument("--plot", default=os.path.join(os.path.dirname(HERE), "docs",
                                                  "stack_edges.png"))
    args = p.parse_args(argv)

    from astropy.stats import sigma_clip
    from scipy import ndimage

    import imagecube
    from imagecube import stack

    rng = np.random.default_rng(15)
    level, sigma = 200.0, 10.0
    frames = rng.normal(level, sigma, (args.frames, args.size, args.size)).astype(np.float32)
    shifts = rng.uniform(-6, 6, (args.frames, 2))
    before = imagecube.robust_mean(
        np.stack([imagecube.translate(f, s) for f, s in zip(frames, shifts)]), 3.0, 5)
    after = stack.combine(frames, 3.0, 5, shifts=shifts, progress=False).data
    shifted = np.stack([ndimage.shift(f.astype(np.float64), s, order=1, cval=np.nan,
                                      prefilter=False) for f, s in zip(frames, shifts)])
    peer = sigma_clip(shifted, sigma=3, maxiters=5, axis=0, cenfunc="mean",
                      masked=True).mean(axis=0).filled(np.nan)

    def edges(img):
        med = np.nanmedian(img, axis=0) - level
        return med[:6], med[-6:]

    print("median error by column, first six and last six (sky %g, noise %g):" % (level, sigma))
    for name, img in (("before", before), ("after", after), ("astropy", peer)):
        lo, hi = edges(img)
        print("  %-8s %s | %s" % (name, " ".join("%6.1f" % v for v in lo),
                                  " ".join("%6.1f" % v for v in hi)))
    worst = np.nanmax(np.abs(np.nanmedian(after, axis=0) - level))
    print("after: worst column %.2f ADU, %.2f of the noise" % (worst, worst / sigma))

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax_before, ax_after, ax_col) = plt.subplots(
        1, 3, figsize=(10, 3.4), gridspec_kw={"width_ratios": [1, 1, 2.2]})
    cmap = plt.get_cmap("gray").copy()
    cmap.set_bad("tab:red")
    for ax, img, title in ((ax_before, before, "kernels alone"),
                           (ax_after, after, "stack.combine")):
        ax.imshow(img[:32, :32], cmap=cmap, vmin=level - 3 * sigma, vmax=level + sigma,
                  interpolation="nearest")
        ax.set_title("%s\n(top-left corner)" % title, fontsize=9)
        ax.set_xticks([])
        ax.set_yticks([])
    cols = np.arange(24)
    for name, img, style in (("translate + robust_mean", before, "o-"),
                             ("stack.combine(shifts=...)", after, "s-"),
                             ("scipy shift(cval=nan) + astropy sigma_clip", peer, "x--")):
        ax_col.plot(cols, np.nanmedian(img, axis=0)[:24] - level, style, ms=3, label=name)
    ax_col.axhspan(-0.5 * sigma, 0.5 * sigma, color="grey", alpha=0.2, lw=0)
    ax_col.set(xlabel="column", ylabel="median error (ADU)")
    ax_col.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(args.plot, dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main())
