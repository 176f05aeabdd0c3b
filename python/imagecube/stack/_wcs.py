"""Registration through the world coordinate systems: each frame's shift,
rotation and scale onto a reference's pixel grid, fitted through the two
celestial WCS, and a header's WCS carried through a frame's transform."""

import math
import os
import re
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ._checks import InputError, _reference_index

__all__ = ["wcs_shifts", "DEFAULT_WCS_TOLERANCE"]


DEFAULT_WCS_TOLERANCE = 0.02


# Points per axis of the grid through which a frame's map onto the
# reference is fitted; edges and corners included.
_FIT_POINTS = 17


# A magnification or a turn that moves no pixel of the frame by more than
# this (in pixels) is not applied: it would cost an interpolation for
# nothing.  What it moves is counted in the residual.
_NEGLIGIBLE_PX = 1e-4


# How far, in pixels, a carried WCS may put a pixel from where the original
# WCS puts its source before it is judged wrong and removed.
_WCS_CHECK_PX = 1e-3


# Rows read at a time while looking for a frame's first valid pixel.
_SCAN_ROWS = 256


def wcs_shifts(frames, reference=0, tolerance=DEFAULT_WCS_TOLERANCE, *, hdu=0, mask=None,
               mask_hdu=None, blank=None):
    """Each frame's shift, rotation and scale onto a reference, from the WCS.

    For every frame, the similarity (shift, rotation, magnification) that
    maps its pixel grid onto the reference's is fitted, through the two
    celestial WCS, over a grid of points covering the frame.  astropy.wcs
    converts the points, so SIP distortion and every projection astropy
    knows are taken into account; a frame whose map onto the reference is
    not a similarity to within ``tolerance`` is refused.

    Parameters
    ----------
    frames : FrameStack or anything `open_stack` takes
        The stack; every frame needs a header with a celestial WCS.
    reference : int, str or os.PathLike, optional
        The frame whose pixel grid the others are mapped onto: an index into
        the stack, or a FITS file (one of the frames or another image, read
        from HDU ``hdu``).  Default 0, the first frame.
    tolerance : float, optional
        The largest residual of the fit allowed, in reference pixels.
        Default 0.02.
    hdu, mask, mask_hdu, blank : optional
        How the frames are read; see `open_stack`.

    Returns
    -------
    astropy.table.Table
        One row per frame, the columns of the shifts table that ``imagecube
        combine --shifts`` reads: ``file``, ``dy``, ``dx`` (the rows and
        columns by which the frame's content moves), ``angle`` (degrees,
        about the frame's centre; positive turns from increasing column
        towards decreasing row), ``factor`` (magnification about the
        centre), and ``residual``, the fit's largest residual in pixels.

    Raises
    ------
    InputError
        A frame has no celestial WCS, is mirrored relative to the reference,
        does not overlap it, holds no valid pixel, or its fit leaves a
        residual above ``tolerance``; the message names the file and the
        figure.
    """
    from . import open_stack

    stack = open_stack(frames, hdu=hdu, mask=mask, mask_hdu=mask_hdu, blank=blank)
    fit = fit_to_reference(stack, reference, tolerance, hdu=hdu)
    return fit.table()


class WcsFit:
    """What the fit of every frame onto the reference found.

    Attributes
    ----------
    shifts : numpy.ndarray
        (nframes, 2) float64, the (rows, columns) by which each frame's
        content moves, after the turn and the magnification.
    angles, factors : numpy.ndarray
        (nframes,) degrees and magnifications, about the frame's centre.
    residuals : numpy.ndarray
        (nframes,) the largest residual of each fit, in reference pixels.
    names : list of str
    reference : str
        The reference's name.
    """

    def __init__(self, shifts, angles, factors, residuals, names, reference):
        self.shifts, self.angles, self.factors = shifts, angles, factors
        self.residuals, self.names, self.reference = residuals, list(names), reference

    def history(self, tolerance):
        """The HISTORY lines of the fit: the reference, and each frame's
        largest residual."""
        lines = ["aligned through the WCS onto %s (tolerance %g px)"
                 % (os.path.basename(self.reference), tolerance)]
        for f, (name, r) in enumerate(zip(self.names, self.residuals)):
            lines.append("frame %d (%s): WCS fit residual %.2g px"
                         % (f, os.path.basename(name), r))
        return lines

    def table(self):
        from astropy.table import Table

        return Table({"file": self.names, "dy": self.shifts[:, 0], "dx": self.shifts[:, 1],
                      "angle": self.angles, "factor": self.factors,
                      "residual": self.residuals})


def alignment_parameters(stack, align, reference, tolerance, shifts, angles, factors, center,
                         hdu=0):
    """The transform parameters `combine` and `align` use: those given, or,
    with ``align="wcs"``, those fitted through the WCS, and the HISTORY
    lines that report the fit.

    Returns
    -------
    tuple
        (shifts, angles, factors, center, history lines).
    """
    if align is None:
        if reference != 0 or tolerance != DEFAULT_WCS_TOLERANCE:
            raise ValueError("reference and wcs_tolerance apply to align='wcs' only")
        return shifts, angles, factors, center, []
    if align != "wcs":
        raise ValueError("align must be None or 'wcs', not %r" % (align,))
    given = [n for n, v in (("shifts", shifts), ("angles", angles), ("factors", factors),
                            ("center", center)) if v is not None]
    if given:
        raise ValueError("align='wcs' finds each frame's transform itself; do not give %s"
                         % ", ".join(given))
    fit = fit_to_reference(stack, reference, tolerance, hdu=hdu)
    return fit.shifts, fit.angles, fit.factors, None, fit.history(tolerance)


def fit_to_reference(stack, reference=0, tolerance=DEFAULT_WCS_TOLERANCE, hdu=0):
    """Fit every frame of ``stack`` onto the reference's pixel grid.

    Returns
    -------
    WcsFit

    Raises
    ------
    InputError
        See `wcs_shifts`.
    """
    tolerance = _check_tolerance(tolerance)
    nframes, nrows, ncols = stack.shape
    ref_index, ref_name, ref_header, ref_shape = _reference(stack, reference, hdu)
    ref_wcs = _celestial_wcs(ref_header, ref_name)
    wcs = [ref_wcs if f == ref_index else _celestial_wcs(stack.headers[f], stack.names[f])
           for f in range(nframes)]
    shifts = np.zeros((nframes, 2))
    angles = np.zeros(nframes)
    factors = np.ones(nframes)
    residuals = np.zeros(nframes)
    center = ((nrows - 1) / 2.0, (ncols - 1) / 2.0)
    for f in range(nframes):
        if f == ref_index:
            continue
        shifts[f], angles[f], factors[f], residuals[f] = _fit_frame(
            wcs[f], ref_wcs, (nrows, ncols), ref_shape, center, stack.names[f], ref_name,
            tolerance)
    _refuse_empty_frames(stack)
    return WcsFit(shifts, angles, factors, residuals, stack.names, ref_name)


def _check_tolerance(tolerance):
    try:
        t = float(tolerance)
    except (TypeError, ValueError):
        raise ValueError("wcs_tolerance must be a number of pixels, not %r"
                         % (tolerance,)) from None
    if not t > 0 or not math.isfinite(t):
        raise ValueError("wcs_tolerance must be a finite number of pixels > 0, not %r"
                         % (tolerance,))
    return t


def _reference(stack, reference, hdu):
    """(index in the stack or None, name, header, (nrows, ncols))."""
    nframes = stack.shape[0]
    if isinstance(reference, (str, os.PathLike)):
        path = os.fspath(reference)
        for f, name in enumerate(stack.names):
            if isinstance(name, str) and os.path.exists(name) and os.path.exists(path) \
                    and os.path.samefile(name, path):
                return f, name, stack.headers[f], stack.shape[1:]
        if not os.path.exists(path):
            raise InputError("%s: no such file (the reference)" % path)
        from astropy.io import fits

        try:
            with fits.open(path, memmap=False, lazy_load_hdus=True) as hdul:
                image = hdul[hdu]
                header = image.header.copy()
                shape = image.shape
        except (KeyError, IndexError):
            raise InputError("%s: the reference has no HDU %r" % (path, hdu)) from None
        except (OSError, ValueError, TypeError) as e:
            raise InputError("%s: not a readable FITS file (the reference): %s"
                             % (path, e)) from e
        if shape is None or len(shape) != 2:
            raise InputError("%s: the reference's HDU %r is not a 2-D image" % (path, hdu))
        return None, path, header, tuple(shape)
    f = _reference_index(reference, nframes)
    return f, stack.names[f], stack.headers[f], stack.shape[1:]


def _celestial_wcs(header, name):
    """The 2-D celestial WCS of a frame's header, with any distortion it
    declares (SIP, lookup tables, TPV)."""
    from astropy.wcs import WCS, FITSFixedWarning

    if header is None:
        raise InputError("%s: no header, so no celestial WCS to align it by" % name)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FITSFixedWarning)
            w = WCS(header)
    except Exception as e:  # astropy raises many kinds for a bad WCS
        raise InputError("%s: its WCS cannot be read: %s" % (name, e)) from e
    if not w.has_celestial or w.naxis != 2 or w.wcs.lng < 0 or w.wcs.lat < 0:
        raise InputError("%s: no celestial WCS on the image's two axes (CTYPE1, CTYPE2 = "
                         "%r, %r)" % (name, header.get("CTYPE1"), header.get("CTYPE2")))
    return w


def _fit_frame(w, ref, shape, ref_shape, center, name, ref_name, tolerance):
    """(shift, angle, factor, residual) of one frame onto the reference."""
    nrows, ncols = shape
    r = np.linspace(0, nrows - 1, _FIT_POINTS)
    c = np.linspace(0, ncols - 1, _FIT_POINTS)
    rr, cc = (a.ravel() for a in np.meshgrid(r, c, indexing="ij"))
    with warnings.catch_warnings(), np.errstate(invalid="ignore"):
        warnings.simplefilter("ignore")
        lon, lat = w.all_pix2world(cc, rr, 0)
        lon, lat = _to_reference_frame(w, ref, lon, lat, name)
        try:
            x, y = ref.all_world2pix(lon, lat, 0, tolerance=1e-6, maxiter=50, quiet=True)
        except Exception:  # no convergence or a point off the projection
            x, y = ref.wcs_world2pix(lon, lat, 0)
    ok = np.isfinite(x) & np.isfinite(y)
    if not ok.all():
        if not ok.any():
            raise InputError("%s: does not overlap the reference %s: none of its pixels has "
                             "a position on the reference's projection"
                             % (name, os.path.basename(ref_name)))
        raise InputError("%s: %d of %d points of the frame have no position on the "
                         "reference's projection (%s); it cannot be mapped onto it"
                         % (name, int((~ok).sum()), ok.size, os.path.basename(ref_name)))
    # Least squares in (row, column) about the frame's centre, for the
    # conditioning: p' = A p + t, A = [[a, b], [-b, a]] a similarity.
    dr, dc = rr - center[0], cc - center[1]
    design = np.zeros((2 * rr.size, 4))
    design[0::2] = np.column_stack([dr, dc, np.ones_like(dr), np.zeros_like(dr)])
    design[1::2] = np.column_stack([dc, -dr, np.zeros_like(dr), np.ones_like(dr)])
    target = np.empty(2 * rr.size)
    target[0::2], target[1::2] = y, x
    general = np.linalg.lstsq(np.column_stack([dr, dc, np.ones_like(dr)]),
                              np.column_stack([y, x]), rcond=None)[0]
    if np.linalg.det(general[:2].T) < 0:
        raise InputError("%s: its WCS is mirrored relative to the reference %s's; a shift, "
                         "rotation and scale cannot align it"
                         % (name, os.path.basename(ref_name)))
    (a, b, t0, t1), *_ = np.linalg.lstsq(design, target, rcond=None)
    factor = math.hypot(a, b)
    # A = factor * [[cos, -sin], [sin, cos]] for a positive turn (content
    # from increasing column towards decreasing row).
    angle = math.degrees(math.atan2(-b, a))
    radius = math.hypot(nrows, ncols) / 2
    if abs(factor - 1) * radius < _NEGLIGIBLE_PX:
        factor = 1.0
    if abs(math.radians(angle)) * radius < _NEGLIGIBLE_PX:
        angle = 0.0
    # About the centre c: p' = c + A (p - c) + s, and here p' = A (p - c) + t.
    shift = np.array([t0 - center[0], t1 - center[1]])
    fy, fx = _apply_similarity(rr, cc, center, shift, angle, factor)
    residual = float(np.max(np.hypot(fy - y, fx - x)))
    if not _overlaps(shape, ref_shape, center, shift, angle, factor):
        raise InputError("%s: does not overlap the reference %s: its WCS puts it wholly "
                         "outside the reference's %d x %d pixels"
                         % (name, os.path.basename(ref_name), ref_shape[0], ref_shape[1]))
    if not residual <= tolerance:
        raise InputError("%s: its map onto the reference %s is not a shift, rotation and "
                         "scale: the fit leaves a residual of %.3g px, above the tolerance "
                         "of %g px" % (name, os.path.basename(ref_name), residual, tolerance))
    return shift, angle, factor, residual


def _to_reference_frame(w, ref, lon, lat, name):
    """Sky positions in ``w``'s celestial frame, converted to ``ref``'s
    when the two differ (galactic and equatorial, another equinox)."""
    from astropy.wcs.utils import wcs_to_celestial_frame

    try:
        here, there = wcs_to_celestial_frame(w), wcs_to_celestial_frame(ref)
    except ValueError:  # a frame astropy does not name: taken as the same
        return lon, lat
    if here.is_equivalent_frame(there):
        return lon, lat
    from astropy.coordinates import SkyCoord
    import astropy.units as u

    try:
        moved = SkyCoord(lon * u.deg, lat * u.deg, frame=here).transform_to(there)
    except Exception as e:  # astropy's transformation graph raises several kinds
        raise InputError("%s: its celestial frame (%s) cannot be converted to the "
                         "reference's (%s): %s" % (name, here.name, there.name, e)) from e
    sph = moved.spherical
    return sph.lon.deg, sph.lat.deg


def _apply_similarity(r, c, center, shift, angle, factor):
    """Where the content at (r, c) goes: magnified and turned about
    ``center``, then shifted.  The float32 parameters the kernels take."""
    f32 = np.float32
    t = math.radians(float(f32(angle)))
    z = float(f32(factor))
    c0, c1 = float(f32(center[0])), float(f32(center[1]))
    dr, dc = r - c0, c - c1
    y = c0 + z * (math.cos(t) * dr - math.sin(t) * dc) + float(f32(shift[0]))
    x = c1 + z * (math.sin(t) * dr + math.cos(t) * dc) + float(f32(shift[1]))
    return y, x


def _overlaps(shape, ref_shape, center, shift, angle, factor):
    """Whether the frame's pixels, mapped onto the reference, cover any of
    its pixels: two convex quadrilaterals, separated exactly when one of
    their edges' normals separates them."""
    nrows, ncols = shape
    corners_r = np.array([-0.5, -0.5, nrows - 0.5, nrows - 0.5])
    corners_c = np.array([-0.5, ncols - 0.5, ncols - 0.5, -0.5])
    y, x = _apply_similarity(corners_r, corners_c, center, shift, angle, factor)
    frame = np.column_stack([y, x])
    h, w = ref_shape
    ref = np.array([[-0.5, -0.5], [-0.5, w - 0.5], [h - 0.5, w - 0.5], [h - 0.5, -0.5]])
    for poly in (frame, ref):
        for i in range(4):
            edge = poly[(i + 1) % 4] - poly[i]
            normal = np.array([-edge[1], edge[0]])
            a, b = frame @ normal, ref @ normal
            if a.max() <= b.min() or b.max() <= a.min():
                return False
    return True


def _refuse_empty_frames(stack):
    """Refuse a frame without a single valid pixel, reading each frame's
    rows only until one is found."""
    nframes, nrows, _ = stack.shape
    cube = stack.to_dask(rows=_SCAN_ROWS)
    nbands = len(cube.chunks[1])

    def has_data(f):
        for b in range(nbands):
            if not np.isnan(cube.blocks[f, b].compute(scheduler="sync")).all():
                return True
        return False

    with ThreadPoolExecutor(max_workers=min(nframes, os.cpu_count() or 1)) as pool:
        empty = [f for f, ok in enumerate(pool.map(has_data, range(nframes))) if not ok]
    if empty:
        raise InputError("%s: holds no valid pixel (all NaN, masked or blank); it cannot be "
                         "aligned" % stack.names[empty[0]])


# ---------------------------------------------------------------------------
# The WCS of a transformed frame
# ---------------------------------------------------------------------------

_DISTORTION_TABLE_KEYS = re.compile(r"^(CPDIS|CPERR|D2IMDIS|D2IMERR|D2IM|DP|DQ)[0-9]")
_SIP_KEY = re.compile(r"^(A|B|AP|BP)_([0-9]+)_([0-9]+)$")


def header_after_transform(header, steps):
    """A copy of ``header`` whose WCS describes the frame after ``steps``.

    The steps, (kind, parameter, centre) as `_Transform.steps` gives them,
    move the content at 0-based pixel q (row, column) to p = H(q), an
    affine map: a shift adds s; a turn about c maps q to c + M^-1 (q - c),
    M the kernels' source matrix; a magnification to c + f (q - c).  The WCS
    that gives p the sky position q had is the old one with CRPIX moved by H
    (FITS axis 1 is the column, axis 2 the row, both 1-based) and the pixel
    matrix (CD, PC, or CDELT with CROTA2) multiplied by the inverse of H's
    linear part; SIP polynomials are composed with that linear map, which
    keeps them polynomials of the same order, and TPV acts after the pixel
    matrix, so both are carried exactly.  Pixel lookup tables cannot be
    carried: they are dropped with a warning and a HISTORY line.  Every WCS
    of the header (primary and alternates) is carried, then checked against
    the original through astropy on a grid of points; one that does not
    agree within 1e-3 px is removed, with a warning and a HISTORY line,
    rather than kept wrong.

    Returns
    -------
    astropy.io.fits.Header
    """
    if header is None or not steps:
        return header
    out = header.copy()
    h_rc = _forward_map(steps)
    # In FITS order (x = column, y = row) and 1-based: p1 = P H P (q1 - 1) + 1.
    lin = h_rc[:2, :2][::-1, ::-1]
    off = h_rc[:2, 2][::-1]
    shift_only = np.array_equal(lin, np.eye(2))
    for key in [k for k in out if _DISTORTION_TABLE_KEYS.match(k)]:
        del out[key]
    if len(out) != len(header):
        _note(out, "pixel lookup-table distortion (CPDIS/D2IM) dropped: it cannot follow "
                   "the resampling")
    for a in _wcs_suffixes(out):
        _carry(out, a, lin, off, shift_only)
    _check_carried(header, out, h_rc)
    return out


def _forward_map(steps):
    """The 3x3 homogeneous map of 0-based (row, column) positions that
    ``steps`` apply to the content."""
    total = np.eye(3)
    for kind, p, c in steps:
        step = np.eye(3)
        if kind == "translate":
            step[:2, 2] = np.float64(p)
        else:
            c = np.asarray(c, np.float64)
            if kind == "scale":
                lin = np.float64(p) * np.eye(2)
            else:
                theta = float(np.float32(np.longdouble(p) * np.longdouble(0.017453292519943295)))
                ct, st = math.cos(theta), math.sin(theta)
                lin = np.linalg.inv(np.array([[ct, st], [-st, ct]]))
            step[:2, :2] = lin
            step[:2, 2] = c - lin @ c
        total = step @ total
    return total


def _wcs_suffixes(header):
    found = []
    for a in [""] + [chr(k) for k in range(ord("A"), ord("Z") + 1)]:
        if any(("%s%d%s" % (k, i, a)) in header for k in ("CRPIX", "CTYPE") for i in (1, 2)):
            found.append(a)
    return found


def _carry(out, a, lin, off, shift_only):
    """Move one WCS (suffix ``a``) of ``out`` by the map p = lin q + off
    (FITS 1-based x, y)."""
    crpix = np.array([float(out.get("CRPIX1" + a, 0.0)), float(out.get("CRPIX2" + a, 0.0))])
    # 1-based: p1 = lin (q1 - 1) + off + 1.
    new = lin @ (crpix - 1) + off + 1
    for i in (1, 2):
        out["CRPIX%d%s" % (i, a)] = float(new[i - 1])
    if shift_only:
        return
    inv = np.linalg.inv(lin)
    cd_keys = ["CD%d_%d%s" % (i, j, a) for i in (1, 2) for j in (1, 2)]
    pc_keys = ["PC%d_%d%s" % (i, j, a) for i in (1, 2) for j in (1, 2)]
    has_cd = any(k in out for k in cd_keys)
    has_pc = any(k in out for k in pc_keys)
    # A header with both matrices is read one way or the other by different
    # readers: both are carried, so that either reading stays right.
    if has_cd:
        cd = np.array([[float(out.get("CD%d_%d%s" % (i, j, a), 0.0)) for j in (1, 2)]
                       for i in (1, 2)])
        _set_matrix(out, "CD", a, cd @ inv)
    if has_pc or (not has_cd and ("CROTA2" + a) not in out):
        pc = np.array([[float(out.get("PC%d_%d%s" % (i, j, a), 1.0 if i == j else 0.0))
                        for j in (1, 2)] for i in (1, 2)])
        _set_matrix(out, "PC", a, pc @ inv)
    elif not has_cd:
        _carry_crota(out, a, inv)
    if a == "":
        _carry_sip(out, lin)


def _set_matrix(out, name, a, m):
    for i in (1, 2):
        for j in (1, 2):
            out["%s%d_%d%s" % (name, i, j, a)] = float(m[i - 1, j - 1])


def _carry_crota(out, a, inv):
    """CDELT and CROTA2 after the pixel matrix is multiplied by ``inv``, or
    the PC form when the new matrix has no CROTA2 form."""
    c1, c2 = float(out.get("CDELT1" + a, 1.0)), float(out.get("CDELT2" + a, 1.0))
    rho = math.radians(float(out["CROTA2" + a]))
    cd = np.array([[c1 * math.cos(rho), -c2 * math.sin(rho)],
                   [c1 * math.sin(rho), c2 * math.cos(rho)]]) @ inv
    n1, n2 = math.copysign(math.hypot(*cd[:, 0]), c1), math.copysign(math.hypot(*cd[:, 1]), c2)
    new_rho = math.atan2(cd[1, 0] / n1, cd[0, 0] / n1)
    rebuilt = np.array([[n1 * math.cos(new_rho), -n2 * math.sin(new_rho)],
                        [n1 * math.sin(new_rho), n2 * math.cos(new_rho)]])
    if np.allclose(rebuilt, cd, rtol=0, atol=1e-12 * np.abs(cd).max()):
        out["CDELT1" + a], out["CDELT2" + a] = n1, n2
        out["CROTA2" + a] = math.degrees(new_rho)
        return
    del out["CROTA2" + a]
    out.remove("CROTA1" + a, ignore_missing=True)
    _set_matrix(out, "PC", a, np.array([[cd[0, 0] / c1, cd[0, 1] / c1],
                                        [cd[1, 0] / c2, cd[1, 1] / c2]]))


def _carry_sip(out, lin):
    """SIP after the pixel offsets u become lin^-1 w: the forward
    polynomials f become w -> lin f(lin^-1 w), the inverse ones g become
    U' -> lin g(lin^-1 U'), both of the same orders."""
    inv = np.linalg.inv(lin)
    for first, second in (("A", "B"), ("AP", "BP")):
        order_key = first + "_ORDER"
        if order_key not in out:
            continue
        order = max(int(out[order_key]), int(out.get(second + "_ORDER", out[order_key])))
        fa = _sip_poly(out, first, order)
        fb = _sip_poly(out, second, order)
        sa, sb = _substitute(fa, inv), _substitute(fb, inv)
        ga = lin[0, 0] * sa + lin[0, 1] * sb
        gb = lin[1, 0] * sa + lin[1, 1] * sb
        for name, poly in ((first, ga), (second, gb)):
            for key in [k for k in out if _SIP_KEY.match(k) and k.split("_")[0] == name]:
                del out[key]
            for p in range(order + 1):
                for q in range(order + 1 - p):
                    if poly[p, q] != 0:
                        out["%s_%d_%d" % (name, p, q)] = float(poly[p, q])
            out[name + "_ORDER"] = order
    # The largest distortion, per axis, becomes a bound on both axes, in
    # the new pixels (the map scales lengths by sqrt|det|).
    bounds = [float(out[k]) for k in ("A_DMAX", "B_DMAX") if k in out]
    if bounds:
        scale = math.sqrt(abs(np.linalg.det(lin)))
        for k in ("A_DMAX", "B_DMAX"):
            if k in out:
                out[k] = max(bounds) * scale


def _sip_poly(out, name, order):
    poly = np.zeros((order + 1, order + 1))
    for key in out:
        m = _SIP_KEY.match(key)
        if m and m.group(1) == name:
            p, q = int(m.group(2)), int(m.group(3))
            if p + q <= order:
                poly[p, q] = float(out[key])
    return poly


def _substitute(poly, m):
    """The coefficients in (w1, w2) of poly(u, v) with u = m00 w1 + m01 w2,
    v = m10 w1 + m11 w2; poly[p, q] multiplies u^p v^q."""
    n = poly.shape[0]
    u = np.zeros((n, n))
    u[1, 0], u[0, 1] = m[0, 0], m[0, 1]
    v = np.zeros((n, n))
    v[1, 0], v[0, 1] = m[1, 0], m[1, 1]
    u_pow = [_unit(n)]
    v_pow = [_unit(n)]
    for _ in range(n - 1):
        u_pow.append(_multiply(u_pow[-1], u))
        v_pow.append(_multiply(v_pow[-1], v))
    out = np.zeros((n, n))
    for p in range(n):
        for q in range(n - p):
            if poly[p, q] != 0:
                out += poly[p, q] * _multiply(u_pow[p], v_pow[q])
    return out


def _unit(n):
    one = np.zeros((n, n))
    one[0, 0] = 1.0
    return one


def _multiply(a, b):
    """The product of two bivariate polynomials, truncated to total degree
    below a.shape[0] (terms beyond it do not arise here)."""
    n = a.shape[0]
    out = np.zeros((n, n))
    for i, j in zip(*np.nonzero(a)):
        for k, l in zip(*np.nonzero(b)):
            if i + k + j + l < n:
                out[i + k, j + l] += a[i, j] * b[k, l]
    return out


def _check_carried(before, after, h_rc):
    """Remove any WCS of ``after`` that does not give the pixels of the
    transformed frame the sky positions their sources had in ``before``."""
    suffixes = _wcs_suffixes(after)
    if not suffixes:
        return  # nothing to check, and astropy.wcs costs half a second to import
    from astropy.wcs import WCS

    nrows = int(before.get("NAXIS2", 0)) or 64
    ncols = int(before.get("NAXIS1", 0)) or 64
    r, c = (a.ravel() for a in np.meshgrid(np.linspace(0, nrows - 1, 9),
                                          np.linspace(0, ncols - 1, 9), indexing="ij"))
    q = np.column_stack([r, c, np.ones_like(r)]) @ h_rc.T
    for a in suffixes:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                old, new = WCS(before, key=a or " "), WCS(after, key=a or " ")
                if old.naxis != 2:
                    continue
                world = old.all_pix2world(c, r, 0)
                back = new.all_world2pix(*world, 0, tolerance=1e-8, maxiter=50, quiet=True)
                err = np.hypot(back[0] - q[:, 1], back[1] - q[:, 0])
                good = bool(np.all(err <= _WCS_CHECK_PX))
            except Exception:
                good = False
        if not good:
            _strip_wcs(after, a)
            _note(after, "WCS%s removed: it could not be carried through the frame's "
                         "transform" % (" " + a if a else ""))


_WCS_KEY = re.compile(r"(CRPIX|CRVAL|CDELT|CTYPE|CUNIT|CROTA)[0-9]|(CD|PC|PV|PS)[0-9]_[0-9]+"
                      r"|WCSAXES|WCSNAME|LONPOLE|LATPOLE")


def _strip_wcs(header, a):
    """Remove the WCS of suffix ``a`` ("" for the primary one)."""
    for key in list(header):
        if key.endswith(a) and _WCS_KEY.fullmatch(key[:len(key) - len(a)]):
            del header[key]
    if not a:
        for key in [k for k in header if _SIP_KEY.match(k) or re.fullmatch(
                r"(A|B|AP|BP)_(ORDER|DMAX)", k)]:
            del header[key]


def _note(header, message):
    warnings.warn("imagecube: %s" % message, RuntimeWarning, stacklevel=3)
    header.add_history("imagecube: %s" % message)
