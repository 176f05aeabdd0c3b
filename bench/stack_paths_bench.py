#!/usr/bin/python3
"""The stack's paths from files: aligned, masked and counted against the plain
combine, thread scaling, peak memory, the memory-bandwidth floor, a cluster.

    bench/stack_paths_bench.py [--frames 20 40 80] [--main-frames 40] [--size 2048]
                               [--memory-limit 512MiB] [--threads 1 8 15] [--repeat 3]
                               [--data DIR] [--out bench/stack_paths_results.md]
                               [--skip-cluster] [--cluster-workers 8] [--no-profile]

Writes seeded 2048x2048 frames into --data once: float32 frames with a uint8
DQ extension, and uint16 frames as astropy writes them (BITPIX 16, BZERO
32768) with a uint16 DQ extension (BZERO 32768 as well); each DQ flags about
2% of the pixels and one whole column.  Every file is read once to warm the
page cache.  Then, each in a fresh process so that its peak RSS is its own
(os.wait4's ru_maxrss), the fastest of --repeat runs (the highest RSS):

* the realistic path: ``combine(files, 3, 5, shifts=..., mask_hdu="DQ",
  counts=True, memory_limit=...)``, seeded non-integral shifts up to +-8 px,
  on every core and at each of --threads;
* the no-shift combine (no mask, no counts), and each of shifts, mask and
  counts alone, on every core;
* the realistic path's peak RSS at each of --frames (float32), beside the
  interpreter alone with the same imports;
* the memory-bandwidth floor: a numpy sum of a 1 GiB float32 array split
  over each of --threads threads, and the time the combine's input bytes
  would take at that rate;
* the realistic path on a LocalCluster of --cluster-workers single-thread
  worker processes on loopback, and how many band tasks computed at once;
* one run of the realistic path under cProfile on the synchronous
  scheduler: where a thread's time goes.

Each figure is printed with os.getloadavg() taken just before its run.  The
raw figures go to --data/paths-results.json; --keep-fastest FILE merges a
previous run's, keeping each figure's fastest (for a rerun on a loaded
machine).  A benchmark, not a test: it asserts nothing.
"""

import argparse
import json
import os
import platform
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 2 ** 20

# Seconds a child may take before it is killed: a cluster that never comes
# up, or a run that hangs, must not hold the benchmark.
_CHILD_TIMEOUT = 900
_CLUSTER_TIMEOUT = 600


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--frames", type=int, nargs="+", default=[20, 40, 80],
                   help="frame counts of the peak-RSS runs (float32)")
    p.add_argument("--main-frames", type=int, default=40,
                   help="frames of the timed runs")
    p.add_argument("--size", type=int, default=2048)
    p.add_argument("--memory-limit", default="512MiB")
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8, 15])
    p.add_argument("--repeat", type=int, default=3, help="runs of each, fastest kept")
    p.add_argument("--data", default=os.path.join(ROOT, "build-bench", "paths-data"))
    p.add_argument("--out", default=os.path.join(HERE, "stack_paths_results.md"))
    p.add_argument("--skip-cluster", action="store_true")
    p.add_argument("--cluster-workers", type=int, default=8)
    p.add_argument("--no-profile", action="store_true")
    p.add_argument("--keep-fastest", help="a previous run's paths-results.json to merge")
    p.add_argument("--run", help=argparse.SUPPRESS)
    p.add_argument("--spec", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.run:
        return _child(args)

    from imagecube.stack import parse_memory_limit

    limit = parse_memory_limit(args.memory_limit)
    n_main = args.main_frames
    f32 = _write_frames(args.data, max(args.frames + [n_main]), args.size, "f32")
    u16 = _write_frames(args.data, n_main, args.size, "u16")
    _warm(f32 + u16)
    rows = []
    run = {"head": _head(), "date": time.strftime("%Y-%m-%d %H:%M", time.gmtime())}

    def measure(key, spec, repeat=args.repeat, timeout=_CHILD_TIMEOUT):
        runs, failures = [], []
        for _ in range(repeat):
            try:
                runs.append(_measure(spec, args, timeout))
            except RuntimeError as e:
                failures.append(str(e))
        if not runs:
            rows.append({"key": key, "error": failures[0]})
            print("%-34s %s" % (key, failures[0]), flush=True)
            return None
        best = min(runs, key=lambda r: r["seconds"])
        r = dict(best, key=key, rss=max(x["rss"] for x in runs), runs=len(runs),
                 all_seconds=[x["seconds"] for x in runs], failures=failures)
        rows.append(r)
        print("%-34s %7.3f s  %6.0f MiB  load %s%s" % (
            key, r["seconds"], r["rss"] / MIB, _load_text(r["load"]),
            "  band tasks at once %s" % r["at_once"] if r.get("at_once") else ""), flush=True)
        return r

    measure("baseline", {"mode": "baseline"})
    bw = _measure({"mode": "bandwidth", "threads": args.threads}, args, _CHILD_TIMEOUT)
    bw["key"] = "bandwidth"
    rows.append(bw)
    for t, gbs in zip(args.threads, bw["gbs"]):
        print("bandwidth %2d threads %7.1f GB/s  load %s" % (t, gbs, _load_text(bw["load"])),
              flush=True)
    realistic = dict(shift=True, mask=True, counts=True)
    plain = dict(shift=False, mask=False, counts=False)
    for kind, paths in (("f32", f32[:n_main]), ("u16", u16)):
        measure("%s realistic" % kind, dict(mode="combine", paths=paths, **realistic))
        measure("%s no-shift" % kind, dict(mode="combine", paths=paths, **plain))
        for part in ("shift", "mask", "counts"):
            measure("%s %s only" % (kind, part),
                    dict(mode="combine", paths=paths, **dict(plain, **{part: True})))
        for t in args.threads:
            measure("%s realistic t%d" % (kind, t),
                    dict(mode="combine", paths=paths, workers=t, **realistic))
    for n in args.frames:
        measure("rss realistic %d" % n, dict(mode="combine", paths=f32[:n], **realistic))
    if not args.skip_cluster:
        try:
            r = _measure(dict(mode="cluster", paths=f32[:n_main], workers=args.cluster_workers,
                              repeat=args.repeat, **realistic), args, _CLUSTER_TIMEOUT + 60)
        except RuntimeError as e:
            r = {"error": str(e)}
        r["key"] = "cluster"
        rows.append(r)
        if "error" in r:
            print("cluster", r["error"], flush=True)
        else:
            print("cluster %d workers %7.3f s (first %.3f s)  band tasks at once %d  load %s" % (
            args.cluster_workers, r["seconds"], r["first"], r["at_once"],
            _load_text(r["load"])), flush=True)
    profile = None
    if not args.no_profile:
        try:
            profile = _measure(dict(mode="profile", paths=f32[:n_main], **realistic), args,
                               _CHILD_TIMEOUT)
        except RuntimeError as e:
            profile = {"error": str(e)}
        profile["key"] = "profile"
        rows.append(profile)
    for r in rows:
        r.update(run)
    if args.keep_fastest:
        rows = _keep_fastest(rows, args.keep_fastest)
    with open(os.path.join(args.data, "paths-results.json"), "w") as f:
        json.dump(rows, f, indent=1)
    _report(rows, args, limit)
    return 0


# ---------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------

def _write_frames(directory, n, size, kind):
    """Seeded frames with a DQ extension, written once and kept as a cache."""
    import numpy as np
    from astropy.io import fits

    os.makedirs(directory, exist_ok=True)
    paths = []
    for i in range(n):
        path = os.path.join(directory, "%s-%03d-%d.fits" % (kind, i, size))
        paths.append(path)
        if os.path.exists(path):
            continue
        rng = np.random.default_rng(2000 + i)
        sky = 200.0 if kind == "f32" else 1000.0
        frame = rng.normal(sky, 10.0, (size, size))
        stars = rng.integers(0, size, (size // 8, 2))
        frame[stars[:, 0], stars[:, 1]] += rng.uniform(1e3, 3e4, len(stars))
        rays = rng.integers(0, size, (size // 4, 2))
        frame[rays[:, 0], rays[:, 1]] = 6e4
        dq_type = np.uint8 if kind == "f32" else np.uint16
        dq = np.zeros((size, size), dtype=dq_type)
        bad = rng.random((size, size)) < 0.02
        dq[bad] = rng.integers(1, 200, int(bad.sum())).astype(dq_type)
        dq[:, (size // 3 + 7 * i) % size] |= 4  # a bad column, moving with the pointing
        if kind == "f32":
            data = frame.astype(np.float32)
            data[rng.integers(0, size, 20), rng.integers(0, size, 20)] = np.nan
        else:
            data = np.clip(np.rint(frame), 0, 65535).astype(np.uint16)
        hdul = fits.HDUList([fits.PrimaryHDU(data), fits.ImageHDU(dq, name="DQ")])
        tmp = path + ".tmp%d" % os.getpid()
        try:
            hdul.writeto(tmp)
            os.replace(tmp, path)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
    return paths


def _warm(paths):
    """Read every file once, so that the runs read from the page cache."""
    buf = bytearray(16 * MIB)
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass


def _shifts(n):
    """Seeded shifts up to +-8 px, none integral in either axis."""
    import numpy as np

    s = np.random.default_rng(7).uniform(-8.0, 8.0, (n, 2))
    frac = s - np.round(s)
    s[np.abs(frac) < 0.05] += 0.25
    return np.clip(s, -8.0, 8.0)


# ---------------------------------------------------------------------------
# Children
# ---------------------------------------------------------------------------

def _measure(spec, args, timeout):
    os.makedirs(args.data, exist_ok=True)
    spec_path = os.path.join(args.data, "spec-%d.json" % os.getpid())
    with open(spec_path, "w") as f:
        json.dump(dict(spec, memory_limit=args.memory_limit), f)
    cmd = [sys.executable, os.path.abspath(__file__), "--run", spec["mode"], "--spec", spec_path]
    load = os.getloadavg()
    # Its own session, so that a timeout ends the child and its workers alone.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=dict(os.environ),
                            start_new_session=True)
    expired = []

    def kill():
        expired.append(True)
        os.killpg(proc.pid, signal.SIGKILL)

    timer = threading.Timer(timeout, kill)
    timer.start()
    try:
        out = proc.stdout.read()
        # Reaped here, not by Popen, so that its peak RSS is known.
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = status
    finally:
        timer.cancel()
        os.unlink(spec_path)
    if expired:
        raise RuntimeError("%s: no result within %d s" % (spec["mode"], timeout))
    if status != 0:
        raise RuntimeError("%s failed (status %d)" % (spec["mode"], status))
    result = json.loads(out.decode().strip().splitlines()[-1])
    result["load"] = load
    result["rss"] = usage.ru_maxrss * 1024
    return result


def _child(args):
    with open(args.spec) as f:
        spec = json.load(f)
    import numpy as np  # noqa: F401  (the same imports in every child)
    import dask  # noqa: F401
    import dask.threaded  # noqa: F401
    from astropy.io import fits  # noqa: F401

    from imagecube import stack

    mode = spec["mode"]
    out = {"seconds": 0.0}
    if mode == "bandwidth":
        out = _bandwidth(spec["threads"])
    elif mode == "combine":
        out = _timed_combine(stack, spec)
    elif mode == "cluster":
        out = _cluster(stack, spec)
    elif mode == "profile":
        out = _profile(stack, spec)
    sys.stdout.flush()
    sys.stdout.write("\n" + json.dumps(out) + "\n")
    return 0


def _combine_kwargs(spec):
    kw = dict(memory_limit=spec["memory_limit"], progress=False, counts=spec["counts"])
    if spec["shift"]:
        kw["shifts"] = _shifts(len(spec["paths"]))
    if spec["mask"]:
        kw["mask_hdu"] = "DQ"
    return kw


def _timed_combine(stack, spec):
    from dask.callbacks import Callback

    kw = _combine_kwargs(spec)
    if spec.get("workers"):
        kw["num_workers"] = spec["workers"]
    running, peak = [0], [0]

    # Band tasks handed to the pool and not yet back: how many the local
    # scheduler lets run at once.
    class _Overlap(Callback):
        def _pretask(self, key, dsk, state):
            if _is_band(key):
                running[0] += 1
                peak[0] = max(peak[0], running[0])

        def _posttask(self, key, result, dsk, state, id):
            if _is_band(key):
                running[0] -= 1

    with _Overlap():
        t0 = time.perf_counter()
        stack.combine(spec["paths"], 3.0, 5, **kw)
        seconds = time.perf_counter() - t0
    return {"seconds": seconds, "at_once": peak[0]}


def _is_band(key):
    name = key[0] if isinstance(key, tuple) else key
    return isinstance(name, str) and name.startswith("imagecube-band-")


def _bandwidth(thread_counts, nbytes=1 << 30, repeat=5):
    """GB/s of a numpy sum over a float32 array far larger than the caches,
    split into one contiguous run per thread."""
    from concurrent.futures import ThreadPoolExecutor

    import numpy as np

    a = np.ones(nbytes // 4, dtype=np.float32)
    gbs = []
    for t in thread_counts:
        parts = np.array_split(a, t)
        with ThreadPoolExecutor(t) as pool:
            list(pool.map(np.sum, parts))
            best = float("inf")
            for _ in range(repeat):
                t0 = time.perf_counter()
                list(pool.map(np.sum, parts))
                best = min(best, time.perf_counter() - t0)
        gbs.append(a.nbytes / best / 1e9)
    return {"seconds": None, "gbs": gbs, "threads": list(thread_counts)}


def _cluster(stack, spec):
    """The realistic path on a LocalCluster on loopback, started and stopped
    here, in bounded time: the first run (workers load the libraries), then
    the fastest of the repeats, with the task stream of that run."""
    from dask.distributed import Client, LocalCluster, get_task_stream

    def give_up(signum, frame):
        raise TimeoutError("the cluster run took over %d s" % _CLUSTER_TIMEOUT)

    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(_CLUSTER_TIMEOUT)
    kw = _combine_kwargs(spec)
    cluster = client = None
    try:
        cluster = LocalCluster(n_workers=spec["workers"], threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
        client.wait_for_workers(spec["workers"], timeout=120)
        t0 = time.perf_counter()
        stack.combine(spec["paths"], 3.0, 5, scheduler=client, **kw)
        first = time.perf_counter() - t0
        best, best_stream = float("inf"), []
        for _ in range(spec["repeat"]):
            with get_task_stream(client) as ts:
                t0 = time.perf_counter()
                stack.combine(spec["paths"], 3.0, 5, scheduler=client, **kw)
                seconds = time.perf_counter() - t0
            if seconds < best:
                best, best_stream = seconds, ts.data
        at_once, tasks = _max_overlap(best_stream)
        return {"seconds": best, "first": first, "at_once": at_once, "band_tasks": tasks,
                "workers": len(client.nthreads())}
    finally:
        if client is not None:
            client.close(timeout=30)
        if cluster is not None:
            cluster.close(timeout=30)
        signal.alarm(0)


def _max_overlap(stream):
    """The most band tasks computing at once, on different workers, from a
    task stream's 'compute' intervals; and how many band tasks there were."""
    events = []
    tasks = 0
    for rec in stream:
        if not _is_band_name(rec.get("key")):
            continue
        tasks += 1
        for ss in rec.get("startstops", ()):
            if ss.get("action") == "compute":
                events.append((ss["start"], 1, rec.get("worker")))
                events.append((ss["stop"], -1, rec.get("worker")))
    events.sort(key=lambda e: (e[0], e[1]))
    busy = {}
    peak = 0
    for _, d, worker in events:
        busy[worker] = busy.get(worker, 0) + d
        peak = max(peak, sum(1 for v in busy.values() if v > 0))
    return peak, tasks


def _is_band_name(key):
    if isinstance(key, str) and key.startswith("("):
        return "imagecube-band-" in key
    return _is_band(key)


def _profile(stack, spec, top=14):
    """One realistic run on the synchronous scheduler under cProfile: the
    functions taking the most time of one thread."""
    import cProfile
    import io
    import pstats

    kw = _combine_kwargs(spec)
    # A first call on two frames does the imports and library loads, which
    # would otherwise head the profile.
    stack.combine(spec["paths"][:2], 3.0, 5, scheduler="sync",
                  **_combine_kwargs(dict(spec, paths=spec["paths"][:2])))
    prof = cProfile.Profile()
    t0 = time.perf_counter()
    prof.enable()
    stack.combine(spec["paths"], 3.0, 5, scheduler="sync", **kw)
    prof.disable()
    seconds = time.perf_counter() - t0
    s = io.StringIO()
    stats = pstats.Stats(prof, stream=s)
    def name(func):
        path, line, fn = func
        return "%s:%d(%s)" % (os.path.basename(path), line, fn)

    rows = sorted(((tt, ct, nc, name(func)) for func, (cc, nc, tt, ct, _)
                   in stats.stats.items()), reverse=True)
    # The native calls share one wrapper; its callers tell them apart.
    first = max(stats.stats, key=lambda func: stats.stats[func][2])
    callers = sorted(((tt, ct, nc, name(func)) for func, (cc, nc, tt, ct)
                      in stats.stats[first][4].items()), reverse=True)
    return {"seconds": seconds, "top": rows[:top], "callers": [name(first), callers[:8]]}


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def _load_text(load):
    return "%.1f/%.1f/%.1f" % tuple(load)


def _keep_fastest(rows, previous):
    with open(previous) as f:
        old = {r["key"]: r for r in json.load(f)}
    merged = []
    for r in rows:
        o = old.get(r["key"])
        if o is not None and "error" in o:
            o = None
        if "error" in r and o is not None:
            r = o
        elif r["key"] == "bandwidth" and o is not None:
            r = o if max(o["gbs"]) > max(r["gbs"]) else r
        elif o is not None and r.get("seconds") is not None and o.get("seconds") is not None \
                and o["seconds"] < r["seconds"]:
            r = dict(o, rss=max(o["rss"], r["rss"]))
        merged.append(r)
    return merged


def _runs_text(rows):
    """When and on which tree the kept figures were measured."""
    runs = {}
    for r in rows:
        k = (r.get("date", "?"), r.get("head", "?"))
        runs[k] = runs.get(k, 0) + 1
    if len(runs) == 1:
        (date, head), = runs
        return "%s UTC, tree at %s" % (date, head)
    return "the fastest of two runs, " + ", ".join(
        "%d figures from %s UTC (tree at %s)" % (n, date, head)
        for (date, head), n in sorted(runs.items()))


def _head():
    try:
        return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, timeout=30).stdout.strip() or "?"
    except (OSError, subprocess.SubprocessError):
        return "?"


def _cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _report(rows, args, limit):
    by = {r["key"]: r for r in rows}
    n, size = args.main_frames, args.size
    pixels = n * size * size

    def ok(key):
        r = by.get(key)
        return r if r is not None and "error" not in r else None

    def cell(key):
        r = by.get(key)
        if r is None:
            return "—", "—"
        if "error" in r:
            return "failed: %s" % r["error"], "—"
        return "%.3f s" % r["seconds"], _load_text(r["load"])

    lines = ["# The stack's paths from files", "",
             "`bench/stack_paths_bench.py`, %s: %d cores (nproc), %s; "
             "libraries from `%s`. "
             "%dx%d frames from the page cache, `memory_limit=\"%s\"`, kappa 3, 5 passes; each "
             "figure a fresh process, the fastest of %d runs (peak RSS: the highest); load "
             "averages (1/5/15 min) taken just before the run the figure comes from, and they "
             "include this benchmark's own previous runs."
             % (_runs_text(rows), os.cpu_count(), _cpu_model(),
                os.environ.get("IMAGECUBE_LIBRARY_PATH", "the default search"), size, size,
                args.memory_limit, args.repeat), "",
             "Realistic path: seeded non-integral shifts up to ±8 px, `mask_hdu=\"DQ\"` "
             "(about 2% of pixels and a column flagged), `counts=True`.  No-shift: no mask, "
             "no counts.  float32 frames carry a uint8 DQ; uint16 frames (BITPIX 16, BZERO "
             "32768) a uint16 DQ (BZERO 32768).  \"Tasks at once\": band tasks in flight at "
             "most on the threaded scheduler (its thread cap).", "",
             "## %d frames, every core unless a thread count is given" % n, "",
             "| path | float32 | load | tasks at once | uint16 + DQ | load | tasks at once |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    names = [("realistic", "realistic (shifts, DQ, counts)"), ("no-shift", "no-shift combine"),
             ("shift only", "shifts alone"), ("mask only", "DQ mask alone"),
             ("counts only", "counts alone")]
    names += [("realistic t%d" % t, "realistic, %d thread%s" % (t, "s" if t > 1 else ""))
              for t in args.threads]
    for key, label in names:
        cells = [label]
        for kind in ("f32", "u16"):
            r = ok("%s %s" % (kind, key))
            cells += list(cell("%s %s" % (kind, key))) + ["%s" % (r.get("at_once") if r else "—")]
        lines.append("| " + " | ".join(cells) + " |")
    one = args.threads[0]
    lines += ["", "| speed-up of the realistic path | float32 | uint16 + DQ |", "|---|---:|---:|"]
    for t in args.threads[1:]:
        cells = ["%d → %d threads" % (one, t)]
        for kind in ("f32", "u16"):
            a, b = ok("%s realistic t%d" % (kind, one)), ok("%s realistic t%d" % (kind, t))
            cells.append("%.2fx" % (a["seconds"] / b["seconds"]) if a and b else "—")
        lines.append("| " + " | ".join(cells) + " |")

    base = by["baseline"]
    lines += ["", "## Peak RSS of the realistic path (float32)", "",
              "The interpreter alone with the same imports: %.0f MiB (load %s)."
              % (base["rss"] / MIB, _load_text(base["load"])), "",
              "| frames | time | load | peak RSS | peak − interpreter | (peak − interpreter) / limit |",
              "|---:|---:|---:|---:|---:|---:|"]
    for nf in args.frames:
        r = ok("rss realistic %d" % nf)
        if r is None:
            lines.append("| %d | %s | | | | |" % (nf, cell("rss realistic %d" % nf)[0]))
            continue
        lines.append("| %d | %.3f s | %s | %.0f MiB | %.0f MiB | %.2f |" % (
            nf, r["seconds"], _load_text(r["load"]), r["rss"] / MIB,
            (r["rss"] - base["rss"]) / MIB, (r["rss"] - base["rss"]) / limit))

    bw = by["bandwidth"]
    f32_bytes = pixels * 4
    u16_bytes = pixels * 2
    lines += ["", "## Memory-bandwidth floor (load %s)" % _load_text(bw["load"]), "",
              "A numpy sum over a 1 GiB float32 array, one contiguous part per thread, the "
              "fastest of 5; and the time the combine's input bytes (%d frames × %d² pixels) "
              "would take to read once at that rate." % (n, size), "",
              "| threads | GB/s | float32 (%.0f MB) | float32 + uint8 DQ (%.0f MB) "
              "| uint16 (%.0f MB) | uint16 + uint16 DQ (%.0f MB) |"
              % (f32_bytes / 1e6, pixels * 5 / 1e6, u16_bytes / 1e6, pixels * 4 / 1e6),
              "|---:|---:|---:|---:|---:|---:|"]
    for t, g in zip(bw["threads"], bw["gbs"]):
        rate = g * 1e9
        lines.append("| %d | %.1f | %.3f s | %.3f s | %.3f s | %.3f s |" % (
            t, g, f32_bytes / rate, pixels * 5 / rate, u16_bytes / rate, pixels * 4 / rate))

    c = by.get("cluster")
    if c is not None and "error" in c:
        lines += ["", "## LocalCluster on loopback", "", "failed: %s" % c["error"]]
    elif c is not None:
        lines += ["", "## LocalCluster on loopback", "",
                  "%d single-thread worker processes; the realistic path, float32, %d frames; "
                  "the first run (workers load the libraries) apart, then the fastest of %d."
                  % (c["workers"], n, args.repeat), "",
                  "| workers | first run | fastest | load | band tasks | most computing at once |",
                  "|---:|---:|---:|---:|---:|---:|",
                  "| %d | %.3f s | %.3f s | %s | %d | %d |" % (
                      c["workers"], c["first"], c["seconds"], _load_text(c["load"]),
                      c["band_tasks"], c["at_once"])]
    pr = by.get("profile")
    if pr is not None and "error" in pr:
        lines += ["", "## Where one thread's time goes", "", "failed: %s" % pr["error"]]
    elif pr is not None:
        lines += ["", "## Where one thread's time goes", "",
                  "The realistic path, float32, %d frames, on the synchronous scheduler under "
                  "cProfile: %.2f s in all (load %s).  The functions with the most time of "
                  "their own:" % (n, pr["seconds"], _load_text(pr["load"])), "",
                  "| own time | with callees | calls | function |", "|---:|---:|---:|---|"]
        for tt, ct, nc, fn in pr["top"]:
            lines.append("| %.3f s | %.3f s | %d | `%s` |" % (tt, ct, nc, fn))
        if pr.get("callers"):
            first, callers = pr["callers"]
            lines += ["", "The time of `%s`, by caller:" % first, "",
                      "| time | calls | caller |", "|---:|---:|---|"]
            for tt, ct, nc, fn in callers:
                lines.append("| %.3f s | %d | `%s` |" % (ct, nc, fn))
    lines.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
