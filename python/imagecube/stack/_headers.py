"""Headers and results: the HISTORY of a combination, its WCS after the
reference frame's transform, and `CombineResult`."""

import datetime
import math
import numbers
import os
import re
import shutil
import textwrap

import numpy as np

import imagecube as _ic
from ._checks import InputError, _is_dask_array
from ._fits import write_fits_atomically
from . import _wcs


class CombineResult:
    """What `combine` gives.

    Attributes
    ----------
    data : numpy.ndarray or dask.array.Array
        The combined (nrows, ncols) float32 frame, NaN where no sample was
        valid.
    nvalid, nkept : numpy.ndarray, dask.array.Array or None
        Per pixel, the number of valid samples and the number that survived
        the clipping (int32), when counts (or the uncertainty) were asked for.
    uncertainty : numpy.ndarray, dask.array.Array or None
        Per pixel, the population standard deviation of the surviving
        samples over the square root of their number (float32), when asked
        for; NaN where none survived.
    nrej : numpy.ndarray, dask.array.Array or None
        Per pixel, the number of valid samples rejected, ``nvalid - nkept``
        (int32), with the counts.
    rejected : numpy.ndarray, dask.array.Array or None
        (nframes, nrows, ncols) uint8, 1 where a frame's valid sample was
        rejected, when asked for.
    header : astropy.io.fits.Header or None
        The first FITS frame's header, its CRPIX moved by that frame's
        shift, so that the WCS describes the combined frame.
    parameters : list of str
        What was done, as recorded in the FITS HISTORY.
    inputs : list of str
        The input files, which `to_fits` refuses to replace.
    """

    def __init__(self, data, nvalid=None, nkept=None, uncertainty=None, rejected=None, *,
                 header=None, parameters=(), inputs=(), rejected_frames=None):
        self.data = data
        self.nvalid = nvalid
        self.nkept = nkept
        self.uncertainty = uncertainty
        self._nrej = None
        # With rejected_frames, `rejected` comes packed along the frames
        # (numpy.packbits) and is unpacked only when asked for.
        self._rejected = rejected
        self._rejected_frames = rejected_frames
        self.header = header
        self.parameters = list(parameters)
        self.inputs = [p for p in inputs if isinstance(p, (str, os.PathLike))]

    @property
    def nrej(self):
        # Formed when first asked for: a plane as large as the result.
        if self._nrej is None and self.nvalid is not None and self.nkept is not None:
            self._nrej = self.nvalid - self.nkept
        return self._nrej

    @nrej.setter
    def nrej(self, value):
        self._nrej = value

    @property
    def rejected(self):
        bits, n = self._rejected, self._rejected_frames
        if bits is None or n is None:
            return bits
        if _is_dask_array(bits):
            return bits.map_blocks(np.unpackbits, axis=0, count=n, dtype=np.uint8,
                                   chunks=((n,),) + bits.chunks[1:])
        return np.unpackbits(bits, axis=0, count=n)

    def __iter__(self):
        return iter((self.data, self.nvalid, self.nkept))

    def to_fits(self, path, *, overwrite=False):
        """Write the result as a FITS file, atomically.

        The primary HDU holds ``data`` with the first frame's header and a
        HISTORY of the parameters; ``nvalid``, ``nkept``, ``uncertainty`` and
        ``nrej``, when present, follow as image extensions NVALID, NKEPT,
        UNCERT and NREJ.  The rejection flags are written by
        `write_rejected`.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        overwrite : bool, optional
            Replace an existing file.  Default False.

        Raises
        ------
        FileExistsError
            ``path`` exists and ``overwrite`` is False.
        ValueError
            ``path`` is one of the input files, which is never replaced.
        """
        from astropy.io import fits

        for p in self.inputs:
            if os.path.exists(path) and os.path.exists(p) and os.path.samefile(path, p):
                raise ValueError("%s is an input of this combination; it is never "
                                 "overwritten" % os.fspath(path))
        values = _computed(self.data, self.nvalid, self.nkept, self.uncertainty, self.nrej)
        header = self.header.copy() if self.header is not None else fits.Header()
        _strip_data_keywords(header)
        for line in self.parameters:
            header.add_history(line)
        hdus = [fits.PrimaryHDU(values[0], header=header)]
        for name, a in (("NVALID", values[1]), ("NKEPT", values[2]), ("UNCERT", values[3]),
                        ("NREJ", values[4])):
            if a is not None:
                hdus.append(fits.ImageHDU(a, name=name))
        write_fits_atomically(fits.HDUList(hdus), path, overwrite=overwrite)

    def write_rejected(self, directory, *, overwrite=False):
        """Write, for each input, a mask of its rejected samples.

        Each is a uint8 FITS image (1 = the frame's valid sample was
        rejected), named after its input, ``<name>.rejected.fits`` in
        `directory`, with the input's file name in its header (INPUT).
        Every file is written atomically; none replaces an input.

        Parameters
        ----------
        directory : str or os.PathLike
            An existing directory.
        overwrite : bool, optional
            Replace existing masks.  Default False.

        Returns
        -------
        list of str
            The files written, one per frame.

        Raises
        ------
        ValueError
            The combination was made without ``rejected=True``, or a mask's
            name is that of an input.
        FileExistsError
            A mask exists and ``overwrite`` is False; nothing is written.
        """
        from astropy.io import fits

        if self._rejected is None:
            raise ValueError("no rejection flags: combine with rejected=True")
        directory = os.fspath(directory)
        if not os.path.isdir(directory):
            raise ValueError("%s is not a directory" % directory)
        packed = self._rejected_frames is not None
        nframes = self._rejected_frames if packed else self._rejected.shape[0]
        names = [os.fspath(p) for p in self.inputs] if len(self.inputs) == nframes else \
            ["frame_%03d" % f for f in range(nframes)]
        targets = [os.path.join(directory, _stem(n) + ".rejected.fits") for n in names]
        for t in targets:
            for p in self.inputs:
                if os.path.exists(t) and os.path.exists(p) and os.path.samefile(t, p):
                    raise ValueError("%s is an input of this combination; it is never "
                                     "overwritten" % t)
            if os.path.exists(t) and not overwrite:
                raise FileExistsError("%s exists; give overwrite to replace it" % t)
        if len(set(targets)) != len(targets):
            raise ValueError("two inputs share a file name; their masks would collide in %s"
                             % directory)
        flags = _computed(self._rejected)[0]
        for f, (name, t) in enumerate(zip(names, targets)):
            header = fits.Header()
            header["INPUT"] = os.path.basename(name)
            header.add_history("imagecube: 1 = sample rejected by the combination")
            mask = ((flags[f >> 3] >> (7 - (f & 7))) & 1).astype(np.uint8) if packed else \
                np.ascontiguousarray(flags[f])
            write_fits_atomically(fits.HDUList([fits.PrimaryHDU(mask, header=header)]),
                                  t, overwrite=overwrite)
        return targets


def _computed(*arrays):
    """numpy values of the arrays, the dask ones computed together, so that a
    lazy combination runs once."""
    lazy = [a for a in arrays if _is_dask_array(a)]
    if lazy:
        import dask

        done = iter(dask.compute(*lazy))
        return [next(done) if _is_dask_array(a) else a for a in arrays]
    return list(arrays)


def _stem(name):
    base = os.path.basename(name)
    for ext in (".fits.fz", ".fits.gz", ".fits", ".fit", ".fts"):
        if base.lower().endswith(ext):
            return base[:-len(ext)]
    return base


def _history(stack, transforms, method, parameters=(), reading=(), notes=()):
    """The HISTORY lines of a combination, one fact each.

    Parameters
    ----------
    stack : FrameStack
        The frames combined, for their number and names.
    transforms : list of _Transform or None
        Each frame's alignment; None for a frame not moved.
    method : str
        What each pixel is, e.g. ``"sigma-clipped mean"``.
    parameters : sequence of (str, object)
        The method's parameters in order, e.g. ``[("kappa", 3.0), ("niter",
        5)]``; a method added later lists its own.
    reading : sequence of (str, object)
        How the frames were read, e.g. ``[("hdu", 0), ("mask_hdu", "DQ"),
        ("blank", np.float32(-32768))]``; None is written as ``none``.
    notes : sequence of str
        Further lines, e.g. why a keyword was left out.

    Returns
    -------
    list of str
    """
    lines = ["imagecube %s: %s of %d frames"
             % (getattr(_ic, "__version__", ""), method, stack.shape[0])]
    if parameters:
        lines.append("%s: %s" % (method, _items(parameters)))
    if reading:
        lines.append("frames read with %s" % _items(reading))
    for f, t in enumerate(transforms):
        lines.append("frame %d (%s): %s" % (f, os.path.basename(stack.names[f]),
                                            _transform_text(t)))
    lines.extend(notes)
    return [piece for line in lines for piece in _history_cards(line)]


def _transform_text(transform):
    """A frame's transform as its steps, in the order they apply, each
    value the shortest decimal that reads back as the float32 the kernels
    used; a frame not moved is "not moved".  Identity components never
    reach a `_Transform` (see `_frame_transforms`)."""
    if transform is None:
        return "not moved"
    parts = []
    if transform.factor is not None:
        parts.append("scale %s" % _format_value(transform.factor))
    if transform.angle is not None:
        parts.append("rotate %s deg" % _format_value(transform.angle))
    if parts:
        parts[-1] += " about %s" % _format_pair(transform.center)
    if transform.shift is not None:
        parts.append("shift %s" % _format_pair(transform.shift))
    return ", ".join(parts)


def _history_cards(line):
    """``line`` cut into pieces that each fit one HISTORY card, at its
    commas outside parentheses where it can, so that no number or pair is
    split across cards (astropy would cut it at column 72); continuations
    are indented."""
    if len(line) <= _HISTORY_WIDTH:
        return [line]
    pieces = [""]
    for part in _TOP_LEVEL_COMMA.split(line):
        if not pieces[-1]:
            pieces[-1] = part
        elif len(pieces[-1]) + 1 + len(part) <= _HISTORY_WIDTH:
            pieces[-1] += ", " + part
        else:
            pieces[-1] += ","
            pieces.append("  " + part)
    return [wrapped for piece in pieces
            for wrapped in textwrap.wrap(piece, _HISTORY_WIDTH, subsequent_indent="  ",
                                         break_long_words=False, break_on_hyphens=False)]


def _combined_header(header, stack):
    """``header`` (a copy) with the keywords that describe the combination
    rather than its first frame, and the HISTORY notes on what could not be
    derived.

    * NCOMBINE: the number of frames.
    * EXPTIME: the mean of the frames' EXPTIME (the combined frame is a
      mean, so its level is that of one mean exposure); TEXPTIME: their
      sum.  Both left out unless every frame has a numeric EXPTIME.
    * DATE-OBS and DATE-BEG: the earliest frame's DATE-OBS (MJD-OBS that
      frame's, if it has one); DATE-END: the latest DATE-OBS + EXPTIME over
      the frames.  Frame 0's DATE-BEG, DATE-END, DATE-AVG, MJD-BEG, MJD-END
      and MJD-AVG describe that frame only and are removed.

    Returns
    -------
    (astropy.io.fits.Header or None, list of str)
    """
    if header is None:
        return None, []
    out = header.copy()
    headers = [h if h is not None else {} for h in stack.headers]
    names = [os.path.basename(n) for n in stack.names]
    notes = []
    out["NCOMBINE"] = (stack.shape[0], "number of frames combined")

    exposures = [_exposure(h) for h in headers]
    for key in ("TEXPTIME",) + _FRAME_SPAN_KEYWORDS:
        out.remove(key, ignore_missing=True, remove_all=True)
    lacking = [n for n, e in zip(names, exposures) if e is None]
    if not lacking:
        total = math.fsum(exposures)
        out["EXPTIME"] = (total / len(exposures), "[s] mean of the frames' EXPTIME")
        out.set("TEXPTIME", total, "[s] sum of the frames' EXPTIME", after="EXPTIME")
    else:
        out.remove("EXPTIME", ignore_missing=True, remove_all=True)
        if len(lacking) < len(names):
            notes.append("EXPTIME left out: no numeric EXPTIME in %s" % _some(lacking))

    starts = [_date_obs(h) for h in headers]
    systems = {str(h.get("TIMESYS", "UTC")).strip().upper() for h in headers}
    lacking = [n for n, s in zip(names, starts) if s is None]
    if lacking:
        notes.append("DATE-BEG and DATE-END left out: no readable DATE-OBS in %s; DATE-OBS is "
                     "frame 0's" % _some(lacking))
    elif len(systems) > 1:
        notes.append("DATE-BEG and DATE-END left out: the frames' TIMESYS differ (%s)"
                     % ", ".join(sorted(systems)))
    else:
        first = min(range(len(starts)), key=lambda f: starts[f][0])
        text = starts[first][1]
        out["DATE-OBS"] = (text, "start of the earliest frame")
        out.set("DATE-BEG", text, "start of the earliest frame", after="DATE-OBS")
        out.remove("MJD-OBS", ignore_missing=True, remove_all=True)
        if _is_number(headers[first].get("MJD-OBS")):
            out.set("MJD-OBS", headers[first]["MJD-OBS"], "start of the earliest frame",
                    after="DATE-BEG")
        if None in exposures:
            notes.append("DATE-END left out: without every frame's EXPTIME the end is "
                         "not known")
        else:
            end = max(s + datetime.timedelta(seconds=e) for (s, _), e in zip(starts, exposures))
            out.set("DATE-END", _format_date(end), "end of the latest frame", after="DATE-BEG")
    return out, notes


# The text of one HISTORY card.
_HISTORY_WIDTH = 72

# ", " between the steps of a transform, not inside a (row, column) pair.
_TOP_LEVEL_COMMA = re.compile(r", (?![^(]*\))")

# A frame's own span: wrong for the combination, and not derived for it.
_FRAME_SPAN_KEYWORDS = ("DATE-BEG", "DATE-END", "DATE-AVG", "MJD-BEG", "MJD-END", "MJD-AVG")

# FITS dates: YYYY-MM-DD, optionally Thh:mm:ss[.s...] (the standard's form).
_FITS_DATE = re.compile(r"^(\d{4})-(\d\d)-(\d\d)(?:T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?)?$")


def _exposure(header):
    value = header.get("EXPTIME")
    if not _is_number(value) or not math.isfinite(value) or value < 0:
        return None
    return float(value)


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _date_obs(header):
    """(datetime, the text as written) of a header's DATE-OBS, or None.

    The text is kept as written, its precision included; the datetime, to
    the microsecond, orders the frames and dates their end (leap seconds
    aside)."""
    text = header.get("DATE-OBS")
    if not isinstance(text, str):
        return None
    text = text.strip()
    m = _FITS_DATE.match(text)
    if m is None:
        return None
    y, mo, d, h, mi, s, frac = m.groups()
    try:
        when = datetime.datetime(int(y), int(mo), int(d), int(h or 0), int(mi or 0),
                                 int(s or 0), int((frac or "0")[:6].ljust(6, "0")))
    except ValueError:  # 2023-02-30, or a leap second 23:59:60
        return None
    return when, text


def _format_date(when):
    text = when.strftime("%Y-%m-%dT%H:%M:%S.%f").rstrip("0")
    return text.rstrip(".")


def _some(names, shown=3):
    if len(names) <= shown:
        return ", ".join(names)
    return "%s and %d more" % (", ".join(names[:shown]), len(names) - shown)


def _items(pairs):
    return " ".join("%s=%s" % (key, _format_value(value)) for key, value in pairs)


def _format_pair(values):
    return "(%s, %s)" % tuple(_format_value(v) for v in values)


def _format_value(value):
    """A parameter as written in HISTORY: a float32 as the shortest decimal
    that reads back as it (numpy's str; repr of its double is longer), a
    float as Python's shortest repr, a name quoted."""
    if value is None:
        return "none"
    if isinstance(value, np.float32):
        return str(value)
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return repr(float(value))
    if isinstance(value, str):
        return repr(value)
    return str(value)


def _header_after_transform(header, transform):
    """``header`` (a copy) with its WCS moved as `align` moves the frame.

    A shift moves content by (rows, columns): a sky position at pixel p lies
    at p + shift afterwards, so CRPIX1 gains the column shift and CRPIX2 the
    row shift.  A rotation or a magnification also changes the pixel matrix
    (CD, PC, or CDELT and CROTA2) and the SIP polynomials; see
    `_wcs.header_after_transform`."""
    if header is None or transform is None:
        return header
    return _wcs.header_after_transform(header, transform.steps)


def _strip_data_keywords(header):
    for key in ("XTENSION", "PCOUNT", "GCOUNT", "EXTNAME", "EXTVER", "BSCALE", "BZERO",
                "BLANK", "CHECKSUM", "DATASUM"):
        header.remove(key, ignore_missing=True, remove_all=True)


def _remove_tree(path):
    if path is not None:
        shutil.rmtree(path, ignore_errors=True)


# The WCS keywords a transform or a binning rewrites, which must be numbers.
_WCS_NUMBERS = re.compile(r"(CRPIX|CRVAL|CDELT|CROTA)[0-9]+|(CD|PC)[0-9]+_[0-9]+")


def _check_wcs_numbers(path, header):
    """Refuse a header whose WCS keywords are not numbers, naming the file
    and the keyword, before any pixel is read."""
    if header is None:
        return
    for key, value in header.items():
        if _WCS_NUMBERS.fullmatch(key) and (isinstance(value, (bool, str))
                                            or not isinstance(value, numbers.Real)):
            raise InputError("%s: header keyword %s = %r is not a number, so the WCS "
                             "cannot follow the frame" % (path, key, value))
