#!/usr/bin/python3
"""Combining stacks from disk: imagecube.stack against ccdproc and astropy.

    bench/stack_bench.py [--frames 20 40 80] [--size 2048] [--memory-limit 512MiB]
                         [--threads 1 2 4 8] [--data DIR] [--out bench/stack_results.md]

Writes seeded 2048x2048 float32 FITS frames (sky, noise, stars, cosmic
rays, a few NaN pixels) into --data once, then measures, each in a fresh
process so that its peak RSS is its own (os.wait4):

* ours: ``imagecube.stack.combine(files, kappa=3, niter=5,
  memory_limit=...)`` on every core, and at 1, 2, 4 and 8 threads;
* ``ccdproc.combine(files, method='average', sigma_clip=True,
  mem_limit=...)``, its defaults otherwise (median centre, 3-sigma bounds);
* astropy: every frame loaded into one cube, then
  ``astropy.stats.sigma_clip(cube, sigma=3, maxiters=5, axis=0,
  cenfunc='mean')`` and the mean over frames;
* the interpreter alone, with the same imports, as the RSS baseline;
* one stack four times larger than its memory limit.

Writes the table to --out and the plot to docs/stack_benchmark.png.  This is
a benchmark, not a test: it asserts nothing, and on a shared machine its
figures move from run to run.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--frames", type=int, nargs="+", default=[20, 40, 80])
    p.add_argument("--size", type=int, default=2048)
    p.add_argument("--memory-limit", default="512MiB")
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    p.add_argument("--thread-frames", type=int, default=40)
    p.add_argument("--data", default=os.path.join(ROOT, "build-bench", "stack-data"))
    p.add_argument("--out", default=os.path.join(HERE, "stack_results.md"))
    p.add_argument("--plot", default=os.path.join(ROOT, "docs", "stack_benchmark.png"))
    p.add_argument("--repeat", type=int, default=3,
                   help="runs of each of ours, fastest kept (peers run once)")
    p.add_argument("--skip-peers", action="store_true")
    p.add_argument("--run", help=argparse.SUPPRESS)
    p.add_argument("--n", type=int, help=argparse.SUPPRESS)
    p.add_argument("--workers", type=int, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.run:
        return _child(args)

    from imagecube.stack import parse_memory_limit

    limit = parse_memory_limit(args.memory_limit)
    nmax = max(args.frames + [args.thread_frames])
    # The large run: a stack four times the limit.
    big = max(nmax, -(-4 * limit // (args.size * args.size * 4)))
    paths = _write_frames(args.data, max(nmax, big), args.size)
    rows = []

    def measure(what, n, workers=None, limit_text=args.memory_limit):
        runs = [_measure(what, paths[:n], limit_text, workers, args)
                for _ in range(1 if what in ("ccdproc", "astropy") else args.repeat)]
        r = {"seconds": min(x["seconds"] for x in runs), "rss": max(x["rss"] for x in runs)}
        r.update(what=what, n=n, workers=workers, limit=limit_text)
        rows.append(r)
        print("%-8s %3d frames %-6s workers=%-4s %7.2f s  %7.0f MiB" % (
            what, n, limit_text, workers, r["seconds"], r["rss"] / 2 ** 20), flush=True)
        return r

    base = measure("baseline", 1)
    for n in args.frames:
        measure("ours", n)
        if not args.skip_peers:
            measure("ccdproc", n)
            measure("astropy", n)
    for t in args.threads:
        measure("ours", args.thread_frames, workers=t)
    for t in (args.threads[0], args.threads[-1]):
        measure("floor", args.thread_frames, workers=t)
    measure("ours", big)
    _report(rows, base, args, big, limit)
    return 0


def _write_frames(directory, n, size):
    import numpy as np
    from astropy.io import fits

    os.makedirs(directory, exist_ok=True)
    paths = []
    for i in range(n):
        path = os.path.join(directory, "frame-%03d-%d.fits" % (i, size))
        paths.append(path)
        if os.path.exists(path):
            continue
        rng = np.random.default_rng(1000 + i)
        frame = rng.normal(200.0, 10.0, (size, size)).astype(np.float32)
        stars = rng.integers(0, size, (size // 8, 2))
        frame[stars[:, 0], stars[:, 1]] += rng.uniform(1e3, 3e4, len(stars)).astype(np.float32)
        rays = rng.integers(0, size, (size // 4, 2))
        frame[rays[:, 0], rays[:, 1]] = 6e4
        frame[rng.integers(0, size, 20), rng.integers(0, size, 20)] = np.nan
        tmp = path + ".tmp"
        fits.PrimaryHDU(frame).writeto(tmp, overwrite=True)
        os.replace(tmp, path)
    return paths


def _measure(what, paths, limit_text, workers, args):
    listing = os.path.join(args.data, "list-%d.txt" % len(paths))
    with open(listing, "w") as f:
        f.write("\n".join(paths))
    cmd = [sys.executable, os.path.abspath(__file__), "--run", what, "--data", listing,
           "--memory-limit", limit_text]
    if workers:
        cmd += ["--workers", str(workers)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=dict(os.environ))
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        raise RuntimeError("%s on %d frames failed (status %d)" % (what, len(paths), status))
    # Peers may print on stdout; the figures are the last line.
    result = json.loads(out.decode().strip().splitlines()[-1])
    result["rss"] = usage.ru_maxrss * 1024
    return result


def _child(args):
    with open(args.data) as f:
        paths = f.read().split("\n")
    import numpy as np  # noqa: F401  (the same imports in every child)
    import dask  # noqa: F401
    from astropy.io import fits
    from astropy.stats import sigma_clip

    from imagecube import stack
    from imagecube.stack._schedule import _CACHE_BAND_BYTES

    t0 = time.perf_counter()
    if args.run == "ours":
        stack.combine(paths, 3.0, 5, memory_limit=args.memory_limit, num_workers=args.workers,
                      progress=False)
    elif args.run == "ccdproc":
        import warnings

        import ccdproc
        from astropy.stats import SigmaClip  # noqa: F401

        from imagecube.stack import parse_memory_limit

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ccdproc.combine(paths, method="average", sigma_clip=True, unit="adu",
                            mem_limit=parse_memory_limit(args.memory_limit))
    elif args.run == "floor":
        _read_only(stack, paths, args.workers)
    elif args.run == "astropy":
        import numpy as np

        cube = np.stack([fits.getdata(p).astype(np.float32) for p in paths])
        sigma_clip(cube, sigma=3, maxiters=5, axis=0, cenfunc="mean", masked=True).mean(axis=0)
    seconds = time.perf_counter() - t0
    sys.stdout.write("\n" + json.dumps({"seconds": seconds}) + "\n")
    return 0


def _read_only(stack, paths, workers):
    """What the combination's reading alone costs: every band read and
    converted into a cube the way a task does it, nothing clipped."""
    import contextlib
    from concurrent.futures import ThreadPoolExecutor

    import numpy as np

    frames = stack.open_stack(paths)
    nframes, nrows, ncols = frames.shape
    sub = max(1, _CACHE_BAND_BYTES // (nframes * ncols * 4))
    step = max(sub, -(-nrows // (4 * workers)))

    def task(r0):
        r1 = min(nrows, r0 + step)
        scratch = np.empty(sub * ncols * 8, dtype=np.uint8)
        with contextlib.ExitStack() as opened:
            readers = [opened.enter_context(s.rows_reader(scratch)) for s in frames._sources]
            cube = np.empty((nframes, sub, ncols), dtype=np.float32)
            for a in range(r0, r1, sub):
                b = min(r1, a + sub)
                if b - a != sub:
                    cube = np.empty((nframes, b - a, ncols), dtype=np.float32)
                for f, read in enumerate(readers):
                    read(a, b, cube[f])

    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(task, range(0, nrows, step)))


def _report(rows, base, args, big, limit):
    mib = 2 ** 20
    baseline = base["rss"]
    lines = ["# Combining stacks from disk", "",
             "`bench/stack_bench.py`: %dx%d float32 FITS frames, kappa 3, 5 passes, "
             "memory limit %s, every core (%d) unless a thread count is given; peak RSS "
             "of a fresh process; the interpreter with the same imports takes %.0f MiB.  "
             "Ours: the fastest of %d runs (the highest RSS); the peers: one run."
             % (args.size, args.size, args.memory_limit, os.cpu_count(), baseline / mib,
                args.repeat), "",
             "| frames | stack | ours | ours RSS | ccdproc | ccdproc RSS | astropy | astropy RSS "
             "| ccdproc / ours |", "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    by = {(r["what"], r["n"], r["workers"]): r for r in rows}
    for n in args.frames:
        ours = by[("ours", n, None)]
        cc = by.get(("ccdproc", n, None))
        ap = by.get(("astropy", n, None))
        cells = ["%d" % n, "%.0f MiB" % (n * args.size ** 2 * 4 / mib),
                 "%.2f s" % ours["seconds"], "%.0f MiB" % (ours["rss"] / mib)]
        for r in (cc, ap):
            cells += (["%.2f s" % r["seconds"], "%.0f MiB" % (r["rss"] / mib)] if r
                      else ["", ""])
        cells.append("%.1f" % (cc["seconds"] / ours["seconds"]) if cc else "")
        lines.append("| " + " | ".join(cells) + " |")
    first, last = args.frames[0], args.frames[-1]
    lines += ["", "Time from %d to %d frames: x%.2f (linear would be x%.1f)." % (
        first, last, by[("ours", last, None)]["seconds"] / by[("ours", first, None)]["seconds"],
        last / first),
        "Peak RSS over the interpreter's: %s (limit %s)." % (
            ", ".join("%.0f MiB" % ((by[("ours", n, None)]["rss"] - baseline) / mib)
                      for n in args.frames), args.memory_limit), "",
        "| threads (%d frames) | time | speed-up | RSS |" % args.thread_frames,
        "|---:|---:|---:|---:|"]
    one = by[("ours", args.thread_frames, args.threads[0])]["seconds"]
    for t in args.threads:
        r = by[("ours", args.thread_frames, t)]
        lines.append("| %d | %.2f s | %.2f | %.0f MiB |" % (t, r["seconds"], one / r["seconds"],
                                                          r["rss"] / mib))
    floors = [by[("floor", args.thread_frames, t)] for t in (args.threads[0], args.threads[-1])]
    lines += ["", "Reading and converting alone, nothing clipped (the floor of the reading "
              "part): %.2f s at %d thread(s), %.2f s at %d." % (
                  floors[0]["seconds"], args.threads[0], floors[1]["seconds"], args.threads[-1])]
    r = by[("ours", big, None)]
    lines += ["", "A stack of %d frames (%.0f MiB, %.1fx the limit): %.2f s, peak RSS %.0f MiB."
              % (big, big * args.size ** 2 * 4 / mib, big * args.size ** 2 * 4 / limit,
                 r["seconds"], r["rss"] / mib), ""]
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))
    _plot(rows, args, baseline)


def _plot(rows, args, baseline):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax_t, ax_m) = plt.subplots(1, 2, figsize=(9, 3.4))
    for what, style in (("ours", "o-"), ("ccdproc", "s--"), ("astropy", "^:")):
        pts = [(r["n"], r["seconds"], r["rss"] / 2 ** 20) for r in rows
               if r["what"] == what and r["workers"] is None and r["n"] in args.frames]
        if not pts:
            continue
        n, t, m = zip(*pts)
        label = "imagecube.stack" if what == "ours" else what
        ax_t.plot(n, t, style, label=label)
        ax_m.plot(n, m, style, label=label)
    ax_t.set(xlabel="frames (%d x %d)" % (args.size, args.size), ylabel="wall time (s)",
             yscale="log")
    ax_m.axhline(baseline / 2 ** 20, color="grey", lw=0.8, label="interpreter")
    ax_m.set(xlabel="frames", ylabel="peak RSS (MiB)", yscale="log")
    ax_t.legend(fontsize=8)
    ax_m.legend(fontsize=8)
    fig.suptitle("Sigma-clipped combination from disk, memory limit %s" % args.memory_limit,
                 fontsize=10)
    fig.tight_layout()
    fig.savefig(args.plot, dpi=110)


if __name__ == "__main__":
    sys.exit(main())
