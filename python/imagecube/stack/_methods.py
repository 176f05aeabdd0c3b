"""Combination methods beside the clipped mean, and the per-frame scale,
zero and weights they apply: which method a combination uses, as one small
picklable object the band tasks carry, and the band function that runs it
in the native core."""

import numbers

import numpy as np

from .. import _core
from ._checks import InputError
from ._clip import _clip_band, _native_clip_available

METHODS = ("mean-clip", "median", "minmax", "median-clip")
DEFAULT_METHOD = "mean-clip"


class CombineMethod:
    """How a band's pixels are combined: the method, its parameters and the
    per-frame scale, zero and weights, resolved to numbers.

    ``plain`` is true for the clipped mean with nothing added, which keeps
    the band clip of `_clip_band` as it is."""

    __slots__ = ("name", "nlow", "nhigh", "scale", "zero", "weights", "uncertainty", "rejected")

    def __init__(self, name=DEFAULT_METHOD, *, nlow=1, nhigh=1, scale=None, zero=None,
                 weights=None, uncertainty=False, rejected=False):
        self.name = name
        self.nlow, self.nhigh = nlow, nhigh
        self.scale, self.zero, self.weights = scale, zero, weights
        self.uncertainty, self.rejected = bool(uncertainty), bool(rejected)

    def __getstate__(self):
        return {k: getattr(self, k) for k in self.__slots__}

    def __setstate__(self, state):
        for k, v in state.items():
            setattr(self, k, v)

    def __repr__(self):
        return "CombineMethod(%r)" % (self.name,)

    def __dask_tokenize__(self):
        return tuple(None if v is None else (v.tolist() if isinstance(v, np.ndarray) else v)
                     for v in (getattr(self, k) for k in self.__slots__))

    @property
    def plain(self):
        return (self.name == DEFAULT_METHOD and self.scale is None and self.zero is None
                and self.weights is None and not self.uncertainty and not self.rejected)


def _combine_band(cube, kappa, niter, counts, method=None, out=None, scratch=None):
    """A band (nframes, h, w) combined: (mean, nvalid, nkept, uncertainty,
    rejected), the last two None unless the method asks for them, the
    counts None unless `counts` or the uncertainty (whose NREJ needs
    them).  The rejection flags come packed along the frames
    (numpy.packbits, (ceil(nframes / 8), h, w)).

    With `out`, five arrays (or None where that result is not wanted) of
    the band's rows to write into, and returned; `scratch` (a
    `_TaskBuffers`) then holds the counts the clip makes when they are not
    wanted."""
    if method is None or method.plain:
        if out is not None and _native_clip_available():
            _core.clip_band(cube, kappa, niter, out=_with_count_scratch(out, scratch)[:3])
            return out
        values = tuple(_clip_band(cube, kappa, niter, counts)) + (None, None)
    elif out is not None and scratch is not None:
        values = _combine_with_method(cube, kappa, niter, counts, method,
                                      _with_count_scratch(out, scratch))
        if out[4] is not None:
            np.copyto(out[4], values[4])
        return out
    else:
        values = _combine_with_method(cube, kappa, niter, counts, method)
    if out is None:
        return values
    for o, v in zip(out, values):
        if o is not None:
            np.copyto(o, v)
    return out


def _with_count_scratch(out, scratch):
    """The (mean, nvalid, nkept, uncertainty) of `out` to write into, the
    counts that are not wanted in arrays of `scratch` (a `_TaskBuffers`):
    the core's clips make them either way."""
    shape = out[0].shape
    return tuple(scratch.get(("count", i), shape, np.int32) if o is None and i in (1, 2) else o
                 for i, o in enumerate(out[:4]))


def _combine_with_method(cube, kappa, niter, counts, method, out=None):
    from .._core_methods import combine_band

    if not cube.flags.c_contiguous:  # a dask chunk may be a view of a larger block
        cube = np.ascontiguousarray(cube)
    mean, nvalid, nkept, unc, rej = combine_band(
        cube, method.name, kappa, niter, nlow=method.nlow, nhigh=method.nhigh,
        scale=method.scale, zero=method.zero, weights=method.weights,
        uncertainty=method.uncertainty, rejected=method.rejected, out=out)
    if not (counts or method.uncertainty):
        nvalid = nkept = None
    # rej comes packed, eight frames to a byte (frame f in bit 7 - f % 8 of
    # byte f // 8): the flags of a whole stack are held until written.
    return mean, nvalid, nkept, unc, rej


_TITLES = {"mean-clip": "sigma-clipped mean", "median": "median",
           "minmax": "min/max rejected mean", "median-clip": "median-centred clipped mean"}


def _method_history(method, kappa, niter):
    """(what each pixel is, its parameters) for the HISTORY."""
    title = _TITLES[method.name]
    if method.weights is not None:
        title = "weighted " + title
    if method.name in ("mean-clip", "median-clip"):
        return title, [("kappa", kappa), ("niter", niter)]
    if method.name == "minmax":
        return title, [("nlow", method.nlow), ("nhigh", method.nhigh)]
    return title, []


def _check_method(method, nlow, nhigh):
    """The method name and nlow, nhigh, checked."""
    if method not in METHODS:
        raise ValueError("method must be one of %s, not %r" % (", ".join(map(repr, METHODS)),
                                                            method))
    out = []
    for v, name in ((nlow, "nlow"), (nhigh, "nhigh")):
        if isinstance(v, bool) or not isinstance(v, numbers.Integral) or not 0 <= v < 2 ** 31:
            raise ValueError("%s must be a non-negative integer, not %r" % (name, v))
        out.append(int(v))
    return method, out[0], out[1]


def _frame_values(spec, name, stack, stats_section, transform):
    """One float64 value per frame from `spec` (None, a number per frame, a
    header keyword or "median"), after `transform` (v -> its factor or
    offset), or None for None.  "median" reads each frame's statistics
    section once, in its own pixels, before any alignment."""
    nframes = stack.shape[0]
    if spec is None:
        return None, None
    if isinstance(spec, str):
        if spec == "median":
            raw = _frame_medians(stack, stats_section)
            what = "the median of frame %d" + (" over rows %d:%d, columns %d:%d"
                                                % stats_section if stats_section else "")
        else:
            raw = [_keyword_value(stack, f, spec, name) for f in range(nframes)]
            what = "%s of frame %%d" % spec
        raw = np.array(raw, dtype=np.float64)
        for f, v in enumerate(raw):
            if not np.isfinite(v) or v == 0:
                raise ValueError("%s: %s is %r; it must be finite and not zero"
                                 % (name, what % f, float(v)))
        return transform(raw), spec
    try:
        values = None if np.isscalar(spec) else \
            np.array(spec, dtype=np.float64, copy=True).reshape(-1)
    except (TypeError, ValueError):
        values = None
    if values is None or values.shape != (nframes,):
        raise ValueError("%s must be one number per frame (%d), a header keyword or "
                         "'median', not %r" % (name, nframes, spec))
    if not np.all(np.isfinite(values)):
        raise ValueError("%s: frame %d has %r; every value must be finite"
                         % (name, int(np.flatnonzero(~np.isfinite(values))[0]),
                            float(values[~np.isfinite(values)][0])))
    return values, "given"


def _per_frame(stack, scale, zero, weights, stats_section):
    """scale, zero and weights as float64 arrays (or None), and a HISTORY
    line for each one given.

    A keyword's or a median's value v_f of frame f becomes, relative to the
    first frame (which is left as it is): scale s_f = v_0 / v_f, zero
    z_f = s_0 v_0 - s_f v_f (its statistic after scaling moved onto the
    first frame's), weights w_f = v_f.  Numbers are taken as given."""
    stats_section = _check_section(stats_section, stack.shape[1:])
    s, s_from = _frame_values(scale, "scale", stack, stats_section, lambda v: v[0] / v)
    if s is not None and np.any(s == 0):
        raise ValueError("scale: frame %d has 0; a scale must not be zero"
                         % int(np.flatnonzero(s == 0)[0]))
    one = np.ones(stack.shape[0])

    def offsets(v):
        f = one if s is None else s
        return f[0] * v[0] - f * v

    z, z_from = _frame_values(zero, "zero", stack, stats_section, offsets)
    if isinstance(weights, str) and weights == "median":
        raise ValueError("weights: 'median' is not a weight; give a number per frame "
                         "or a header keyword")
    w, w_from = _frame_values(weights, "weights", stack, stats_section, lambda v: v)
    if w is not None:
        if np.any(w < 0):
            raise ValueError("weights: frame %d has %r; weights must not be negative"
                             % (int(np.flatnonzero(w < 0)[0]), float(w[w < 0][0])))
    lines = []
    for label, a, src in (("scale", s, s_from), ("zero", z, z_from), ("weight", w, w_from)):
        if a is None:
            continue
        how = {"given": "as given", "median": "from frame medians"}.get(src, "from %s" % src)
        lines.append("%s per frame (%s): %s" % (label, how, " ".join("%r" % float(v) for v in a)))
    if stats_section and "median" in (scale, zero):
        lines.append("statistics section rows %d:%d, columns %d:%d" % stats_section)
    return s, z, w, lines


def _check_section(section, shape):
    if section is None:
        return None
    try:
        r0, r1, c0, c1 = (int(v) for v in section)
    except (TypeError, ValueError):
        raise ValueError("stats_section must be (r0, r1, c0, c1), not %r" % (section,)) from None
    if not (0 <= r0 < r1 <= shape[0] and 0 <= c0 < c1 <= shape[1]):
        raise ValueError("stats_section (%d, %d, %d, %d) is not a non-empty section of the "
                         "%d x %d frame" % (r0, r1, c0, c1, shape[0], shape[1]))
    return r0, r1, c0, c1


def _keyword_value(stack, f, key, name):
    header = stack.headers[f]
    if header is None or key not in header:
        raise InputError("%s: %s has no header keyword %s" % (name, stack.names[f], key))
    try:
        return float(header[key])
    except (TypeError, ValueError):
        raise InputError("%s: %s's %s is %r, not a number"
                         % (name, stack.names[f], key, header[key])) from None


def _frame_medians(stack, section):
    """Each frame's median over `section` (None: the whole frame), reading
    only the section's rows, on a thread per core (the core's median
    releases the interpreter lock)."""
    import os
    from concurrent.futures import ThreadPoolExecutor

    from .._core_methods import median_of

    nrows, ncols = stack.shape[1:]
    r0, r1, c0, c1 = section or (0, nrows, 0, ncols)

    def median(f):
        if stack._sources is not None:
            rows = stack._sources[f].read(r0, r1)
        else:
            rows = np.asarray(stack._cube[f, r0:r1].compute())
        return median_of(np.ascontiguousarray(rows[:, c0:c1], dtype=np.float32))

    with ThreadPoolExecutor(max_workers=min(stack.shape[0], os.cpu_count() or 1)) as pool:
        return list(pool.map(median, range(stack.shape[0])))
