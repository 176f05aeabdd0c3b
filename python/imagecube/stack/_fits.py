"""FITS input and output: an image's rows read as native float32 with NaN
for no-data, and results written atomically."""

import contextlib
import errno
import os
import secrets
import shutil
import tempfile
import threading
import weakref

import numpy as np

from imagecube import _core, _core_rice

from ._checks import InputError


def write_fits_atomically(hdulist, path, *, overwrite=False):
    """Write ``hdulist`` to ``path`` through a temporary file in the same
    directory, put in place only once complete, so that a failure leaves no
    partial file and no temporary one.

    Without ``overwrite`` the file is put in place by a hard link, which
    fails when ``path`` exists, so that of two runs writing one new path at
    once, one wins and the other is told; with it, by a rename over the old
    file.

    Raises
    ------
    FileExistsError
        ``path`` exists, or appeared while writing, and ``overwrite`` is
        False.
    OSError
        The file cannot be written (a full disk, a file-size limit); the
        error names ``path``.
    """
    path = os.fspath(path)
    if not overwrite and os.path.lexists(path):
        raise FileExistsError(errno.EEXIST, "exists; pass overwrite=True to replace it", path)
    fd, tmp = _create_beside(path)
    os.close(fd)
    try:
        try:
            # By name: astropy's report of a failed write needs the file's name.
            with open(tmp, "r+b") as f:
                hdulist.writeto(f)
                f.flush()
                os.fsync(f.fileno())
        except FileExistsError:
            raise
        except OSError as e:
            raise OSError(e.errno or errno.EIO, "cannot be written: %s"
                          % (e.strerror or str(e) or type(e).__name__), path) from e
        if overwrite:
            os.replace(tmp, path)
        else:
            _place_exclusively(tmp, path)
        _sync_directory(path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)


def _place_exclusively(tmp, path):
    """Give the complete file `tmp` the name `path` unless `path` exists,
    atomically: a hard link, or, where the file system has none, a new
    empty file made exclusively and then replaced."""
    try:
        os.link(tmp, path)
        return
    except FileExistsError:
        raise FileExistsError(errno.EEXIST, "appeared while it was being written (another "
                              "run?); pass overwrite=True to replace it", path) from None
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK,
                           errno.ENOSYS):
            raise
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    except FileExistsError:
        raise FileExistsError(errno.EEXIST, "appeared while it was being written (another "
                              "run?); pass overwrite=True to replace it", path) from None
    os.replace(tmp, path)


def _sync_directory(path):
    """Flush the directory entry of `path`, so that it survives a crash."""
    try:
        fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _create_beside(path):
    """A new empty file next to ``path``, open for writing, with the mode any
    new file gets (0o666 less the umask): mkstemp's 0600 would leave every
    output readable by its owner alone."""
    directory = os.path.dirname(os.path.abspath(path))
    prefix = ".%s." % os.path.basename(path)
    while True:
        tmp = os.path.join(directory, prefix + secrets.token_hex(6) + ".tmp")
        try:
            return os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), tmp
        except FileExistsError:
            continue


class _FitsFrame:
    """Reads rows of one FITS image as native float32 with NaN for no-data.

    Small and picklable, so that a cluster's workers read the file
    themselves.  A plain (uncompressed) file is read by offset: the rows of
    a band are one contiguous run of bytes, converted from big-endian in one
    pass, with no header parsing per band.  Anything else goes through
    astropy's section reader."""

    def __init__(self, path, hdu, mask_hdu, blank, mask, layout=None, mask_layout=None):
        self.path, self.hdu, self.mask_hdu, self.blank, self.mask = (
            path, hdu, mask_hdu, blank, mask)
        self.layout, self.mask_layout = layout, mask_layout

    def read(self, r0, r1, out=None, fd=None, scratch=None):
        """Rows r0 to r1 as float32, into `out` when given; `fd` and
        `scratch`, from rows_reader, spare an open and a buffer per read."""
        try:
            if self.layout is not None:
                data = self.layout.read_float32(self.path, r0, r1, out, fd, scratch)
                if self.mask_layout is not None:
                    data[self.mask_layout.read_bad(self.path, r0, r1, fd)] = np.nan
            else:
                data = self._read_with_astropy(r0, r1)
                if out is not None:
                    out[...] = data
                    data = out
        except OSError as e:
            raise InputError("%s: cannot read rows %d to %d: %s" % (self.path, r0, r1, e)) from e
        _apply_blank_and_mask(data, self.blank, None if self.mask is None
                              else self.mask[r0:r1])
        return data

    @contextlib.contextmanager
    def rows_reader(self, scratch=None):
        """A function read(r0, r1, out) for one task's many reads, with the
        file opened once; `scratch` holds the raw bytes of one read."""
        layout = self.layout
        if layout is None or not (layout.reads_by_descriptor and (
                self.mask_layout is None or self.mask_layout.reads_by_descriptor)):
            yield lambda a, b, out: self.read(a, b, out)
            return
        try:
            fd = os.open(self.path, os.O_RDONLY)
        except OSError as e:
            raise InputError("%s: cannot open: %s" % (self.path, e)) from e
        try:
            yield lambda a, b, out: self.read(a, b, out, fd, scratch)
        finally:
            os.close(fd)

    @property
    def reads_in_bulk(self):
        """Whether the native core can read this frame's rows together with
        other frames' (`_core_read.read_rows`): a plain image, and a plain
        mask HDU or none."""
        return (isinstance(self.layout, _ImageLayout) and _native_core() is not None
                and (self.mask_layout is None or isinstance(self.mask_layout, _ImageLayout)))

    def rows_entry(self, entry, fd, mask_fd, r0, r1, out):
        """Fill the `_core_read.Rows` `entry` for rows r0 to r1 into `out`
        (C-contiguous float32), the image read through `fd` and the mask
        HDU through `mask_fd`."""
        layout, mask = self.layout, self.mask_layout
        ncols = layout.shape[1]
        entry.fd, entry.bitpix, entry.count = fd, layout.bitpix, (r1 - r0) * ncols
        entry.offset = layout.offset + r0 * ncols * layout.dtype.itemsize
        entry.bscale, entry.bzero = layout.bscale, layout.bzero
        entry.has_blank, entry.blank = layout.blank is not None, layout.blank or 0
        entry.out = out.ctypes.data
        entry.mask_fd = -1 if mask is None else mask_fd
        if mask is not None:
            entry.mask_bitpix = mask.bitpix
            entry.mask_offset = mask.offset + r0 * ncols * mask.dtype.itemsize
            entry.mask_bscale, entry.mask_bzero = mask.bscale, mask.bzero
            entry.mask_has_blank, entry.mask_blank = mask.blank is not None, mask.blank or 0

    def finish_rows(self, r0, r1, data):
        """What a bulk read leaves to do: the `blank` value and the user's
        mask."""
        _apply_blank_and_mask(data, self.blank, None if self.mask is None
                              else self.mask[r0:r1])

    def _read_with_astropy(self, r0, r1):
        from astropy.io import fits

        with fits.open(self.path, memmap=False, lazy_load_hdus=True) as hdul:
            data = np.array(_rows_of(hdul[self.hdu], r0, r1), dtype=np.float32)
            if self.mask_hdu is not None:
                data[np.asarray(_rows_of(hdul[self.mask_hdu], r0, r1)) != 0] = np.nan
        return data


def _native_core():
    """imagecube._core where its library loads, else None (the numpy
    conversions then give the same values)."""
    return _core if _core.provides("ic_core_fits_to_float32") else None


def _rows_of(image, r0, r1):
    section = getattr(image, "section", None)
    return section[r0:r1, :] if section is not None else image.data[r0:r1]


class _ImageLayout:
    """Where an uncompressed image's pixels lie in its file, and how they
    scale: value = raw * BSCALE + BZERO, rounded once to float32 (see
    `_physical`); an integer pixel equal to BLANK is no-data, and a mask
    pixel is bad where its value, not its stored integer, is nonzero."""

    _DTYPES = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}

    def __init__(self, offset, bitpix, shape, bscale, bzero, blank):
        self.offset, self.dtype, self.shape = offset, np.dtype(self._DTYPES[bitpix]), shape
        self.bitpix = bitpix
        self.bscale, self.bzero = float(bscale), float(bzero)
        self.blank = None if blank is None or bitpix < 0 else int(blank)

    @property
    def reads_by_descriptor(self):
        """Whether reads take an open descriptor: every layout the native
        core converts, and plain float32 without it."""
        return _native_core() is not None or self.swaps_in_place

    def read_raw(self, path, r0, r1):
        ncols = self.shape[1]
        count = (r1 - r0) * ncols
        with open(path, "rb") as f:
            f.seek(self.offset + r0 * ncols * self.dtype.itemsize)
            raw = np.fromfile(f, dtype=self.dtype, count=count)
        if raw.size != count:
            raise InputError("%s: the file ends inside the image (truncated?)" % path)
        return raw.reshape(r1 - r0, ncols)

    @property
    def swaps_in_place(self):
        return self.dtype == np.dtype(">f4") and self.bscale == 1.0 and self.bzero == 0.0

    def read_in_place(self, fd, path, r0, r1, out, scratch=None):
        """Big-endian float32 rows into `out` through `scratch` (bytes, at
        least out.nbytes; made when None): a read and a cast, both of which
        release the interpreter lock, where an in-place byte swap would
        hold it."""
        nbytes = out.nbytes
        if scratch is None:
            scratch = np.empty(nbytes, dtype=np.uint8)
        raw = scratch[:nbytes]
        got = os.preadv(fd, [memoryview(raw)], self.offset + r0 * self.shape[1] * 4)
        if got != nbytes:
            raise InputError("%s: the file ends inside the image (truncated?)" % path)
        np.copyto(out, raw.view(">f4").reshape(out.shape), casting="unsafe")
        return out

    def read_float32(self, path, r0, r1, out=None, fd=None, scratch=None):
        core = _native_core()
        if core is not None and (out is None or out.flags.c_contiguous):
            data = np.empty((r1 - r0, self.shape[1]), np.float32) if out is None else out
            flat = data.reshape(-1)
            nbytes = flat.size * self.dtype.itemsize
            # Up to 4 bytes a pixel the stored rows fit the output itself and
            # are converted there: one pass over the samples, no scratch.
            raw = flat.view(np.uint8)[:nbytes] if self.dtype.itemsize <= 4 \
                else np.empty(nbytes, np.uint8)
            self._pread(fd, path, r0, raw)
            core.fits_rows_to_float32(raw, self.bitpix, self.bscale, self.bzero, self.blank,
                                      out=flat)
            return data
        if out is not None and self.swaps_in_place and out.flags.c_contiguous:
            opened = fd is None
            if opened:
                fd = os.open(path, os.O_RDONLY)
            try:
                return self.read_in_place(fd, path, r0, r1, out, scratch)
            finally:
                if opened:
                    os.close(fd)
        raw = self.read_raw(path, r0, r1)
        data = np.empty(raw.shape, np.float32) if out is None else out
        np.copyto(data, self._physical(raw), casting="unsafe")
        if self.blank is not None:
            data[raw == self.blank] = np.nan
        return data

    def read_bad(self, path, r0, r1, fd=None):
        """Rows r0 to r1 of a mask image: True where the physical value is
        nonzero.  An unsigned mask is stored offset by BZERO, so its stored
        integers are not what is compared."""
        core = _native_core()
        if core is None:
            return self._physical(self.read_raw(path, r0, r1)) != 0
        raw = np.empty((r1 - r0) * self.shape[1] * self.dtype.itemsize, np.uint8)
        self._pread(fd, path, r0, raw)
        bad = core.fits_mask_rows(raw, self.bitpix, self.bscale, self.bzero, self.blank)
        return bad.reshape(r1 - r0, self.shape[1])

    def _pread(self, fd, path, r0, raw):
        """The stored bytes of rows from r0 on into `raw`, through `fd` or a
        descriptor of its own."""
        opened = fd is None
        if opened:
            fd = os.open(path, os.O_RDONLY)
        try:
            got = os.preadv(fd, [memoryview(raw)],
                            self.offset + r0 * self.shape[1] * self.dtype.itemsize)
        finally:
            if opened:
                os.close(fd)
        if got != raw.nbytes:
            raise InputError("%s: the file ends inside the image (truncated?)" % path)

    def _physical(self, raw):
        """BZERO + BSCALE * raw, rounded once when cast to float32.

        With BSCALE 1 and an integral BZERO (how unsigned and signed
        integers are stored) the sum is an integer below 2**64 in
        magnitude, exact in long double's 64-bit significand; a double
        would round a 64-bit value before BZERO is added (BZERO 2**63, for
        uint64, then cancels the raw value's low bits).  Other scalings are
        formed in long double, one rounding per operation."""
        if self.bscale == 1.0 and self.bzero == 0.0:
            return raw
        wide = np.float64 if self.dtype.itemsize <= 2 and self.bscale == 1.0 \
            and self.bzero == int(self.bzero) else np.longdouble
        if self.bscale == 1.0:
            return raw.astype(wide) + wide(self.bzero)
        return raw.astype(np.longdouble) * np.longdouble(self.bscale) + np.longdouble(self.bzero)


def _scan_plain_images(path, hdu, mask_hdu):
    """The headers and layouts of a plain file's image (and mask) HDU, read
    from the header blocks alone, or None where anything is not the plain
    case: the file is not a simple FITS file, an HDU is not a 2-D numeric
    image or is compressed, a name matches no HDU or more than one, the
    data would end past the file.  astropy's reader then takes the file,
    with its own errors.  Opening each file through astropy cost a
    millisecond per file before any pixel work, on one thread.

    Returns
    -------
    tuple or None
        ((header, layout), (mask header, mask layout) or None).
    """
    from astropy.io import fits

    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            hdus, offset = [], 0
            while offset < size:
                raw = bytearray()
                while True:
                    block = f.read(2880)
                    if len(block) < 2880:
                        return None
                    raw += block
                    if _ends_header(block):
                        break
                header = fits.Header.fromstring(bytes(raw))
                data_offset = offset + len(raw)
                nbytes = _data_bytes(header, first=not hdus)
                if nbytes is None:
                    return None
                hdus.append((header, data_offset))
                if data_offset + nbytes > size:
                    return None
                offset = data_offset + -(-nbytes // 2880) * 2880
                f.seek(offset)
    except (OSError, ValueError, KeyError, TypeError):
        return None
    found = []
    for which in (hdu, mask_hdu):
        if which is None:
            found.append(None)
            continue
        index = _hdu_index(hdus, which)
        if index is None:
            return None
        header, data_offset = hdus[index]
        if not _is_plain_image(header, first=index == 0):
            return None
        layout = _ImageLayout(data_offset, header["BITPIX"], (header["NAXIS2"], header["NAXIS1"]),
                              header.get("BSCALE", 1.0), header.get("BZERO", 0.0),
                              header.get("BLANK"))
        found.append((header, layout))
    return found[0], found[1]


def _ends_header(block):
    """Whether a header block holds the END card."""
    for i in range(0, 2880, 80):
        if block[i:i + 8] == b"END     ":
            return True
    return False


def _data_bytes(header, first):
    """The data bytes of any HDU, |BITPIX| GCOUNT (PCOUNT + NAXIS1 ... NAXISn)
    bits, or None for a header that does not say (or random groups)."""
    if first and header.get("SIMPLE") is not True:
        return None
    if not first and not isinstance(header.get("XTENSION"), str):
        return None
    bitpix, naxis = header.get("BITPIX"), header.get("NAXIS")
    if bitpix not in (8, 16, 32, 64, -32, -64) or isinstance(naxis, bool) \
            or not isinstance(naxis, int) or not 0 <= naxis <= 999:
        return None
    n = 0
    if naxis:
        n = 1
        for axis in range(1, naxis + 1):
            v = header.get("NAXIS%d" % axis)
            if isinstance(v, bool) or not isinstance(v, int) or v < 0:
                return None
            n *= v
    pcount, gcount = header.get("PCOUNT", 0), header.get("GCOUNT", 1)
    if any(isinstance(v, bool) or not isinstance(v, int) or v < 0 for v in (pcount, gcount)):
        return None
    return abs(bitpix) // 8 * gcount * (pcount + n)


def _is_plain_image(header, first):
    """Whether an HDU is an uncompressed 2-D numeric image, as the plain
    reader reads one."""
    if not first and header.get("XTENSION") != "IMAGE":
        return False
    return (header.get("NAXIS") == 2 and header["NAXIS1"] >= 1 and header["NAXIS2"] >= 1
            and header.get("PCOUNT", 0) == 0 and header.get("GCOUNT", 1) == 1
            and not any(k in header for k in ("ZIMAGE", "ZCMPTYPE")))


def _hdu_index(hdus, which):
    """The one HDU `which` names (an index, or an EXTNAME in any case, the
    primary also as "PRIMARY"), else None."""
    if isinstance(which, bool):
        return None
    if isinstance(which, int):
        return which if 0 <= which < len(hdus) else None
    if not isinstance(which, str):
        return None
    name = which.strip().upper()
    hits = [i for i, (h, _) in enumerate(hdus)
            if str(h.get("EXTNAME", "PRIMARY" if i == 0 else "")).strip().upper() == name]
    return hits[0] if len(hits) == 1 else None


def _plain_layout(hdul, index, image, path):
    """The layout of an image HDU in a plain FITS file, or None when the file
    or the HDU is compressed."""
    from astropy.io import fits

    if isinstance(image, fits.CompImageHDU):
        return None
    with open(path, "rb") as f:
        if f.read(9) != b"SIMPLE  =":
            return None
    h = image.header
    # The HDU's own: the list's also asks every HDU whether it was resized.
    info = image.fileinfo() or hdul.fileinfo(index)
    shape = (h["NAXIS2"], h["NAXIS1"])
    return _ImageLayout(info["datLoc"], h["BITPIX"], shape, h.get("BSCALE", 1.0),
                        h.get("BZERO", 0.0), h.get("BLANK"))


def _apply_blank_and_mask(data, blank, mask):
    if blank is not None:
        data[data == blank] = np.nan
    if mask is not None:
        data[np.asarray(mask) != 0] = np.nan


def _fits_image(hdul, hdu, path, what="HDU"):
    try:
        image = hdul[hdu]
    except (KeyError, IndexError):
        raise InputError("%s: has no %s %r (it has %s)" % (
            path, what, hdu, ", ".join("%d:%s" % (i, h.name) for i, h in enumerate(hdul))))
    if not getattr(image, "is_image", False):
        raise InputError("%s: %s %r is a %s, not an image" % (
            path, what, hdu, type(image).__name__))
    if image.header.get("NAXIS", 0) != 2:
        raise InputError("%s: %s %r is %d-D; each file must hold one 2-D image"
                         % (path, what, hdu, image.header.get("NAXIS", 0)))
    bitpix = image.header.get("BITPIX")
    if bitpix not in (8, 16, 32, 64, -32, -64):
        raise InputError("%s: %s %r has BITPIX %r, not a numeric image" % (path, what, hdu, bitpix))
    for axis in (1, 2):
        n = image.header.get("NAXIS%d" % axis)
        if isinstance(n, bool) or not isinstance(n, int) or n < 1:
            raise InputError("%s: %s %r has NAXIS%d = %r; an image needs at least one "
                             "pixel along each axis" % (path, what, hdu, axis, n))
    return image


# ---------------------------------------------------------------------------
# Tile-compressed images
# ---------------------------------------------------------------------------

class _CompressedLayout:
    """A tile-compressed image HDU, read as the plain reader reads an image.

    astropy (5.2) has no section reader for these, and its scaled read
    applies BSCALE and BZERO in float32 and leaves BLANK as a number.  So
    the stored values are had first, big-endian as a plain file holds them,
    and converted with the plain reader's own conversion: physical = BZERO
    + BSCALE * stored, rounded once to float32, with a stored integer equal
    to BLANK no-data; a mask pixel is bad where its physical value is
    nonzero.

    The stored values of a RICE_1 integer image (`rice`, the common case)
    come from the native core, which decodes the tiles a band's rows touch
    without the interpreter lock: nothing is written to disk.  Where its
    tiles are tall, so that bands would decode the same tiles again and
    again, and for every other compression, each frame is decompressed once
    per run into `spill` (by the core, or by astropy) and read there by
    offset."""

    swaps_in_place = False

    # Tiles of up to this many rows are decoded for each band that needs
    # them; a band shares at most one tile row with the next.
    _BAND_TILE_ROWS = 16

    def __init__(self, index, bitpix, shape, bscale, bzero, blank, spill, key, rice=None):
        self.index, self.bitpix, self.shape = index, int(bitpix), tuple(shape)
        # astropy gives floating-point values already scaled (see `stored`).
        self.bscale, self.bzero = (float(bscale), float(bzero)) if self.bitpix > 0 else (1.0, 0.0)
        self.blank = None if blank is None or self.bitpix < 0 else int(blank)
        self.spill, self.key, self.rice = spill, key, rice
        self.dtype = np.dtype(_ImageLayout._DTYPES[self.bitpix])

    @property
    def by_band(self):
        """Whether each band decodes its own rows' tiles (else: the spill)."""
        return self.rice is not None and self.rice.tile_rows <= self._BAND_TILE_ROWS

    @property
    def reads_by_descriptor(self):
        """Whether reads take an open descriptor of the file: those that
        decode its tiles by band (the spill's reads open the copy)."""
        return self.by_band

    def read_float32(self, path, r0, r1, out=None, fd=None, scratch=None):
        data = np.empty((r1 - r0, self.shape[1]), np.float32) if out is None else out
        core = _native_core()
        if core is not None and data.flags.c_contiguous:
            flat = data.reshape(-1)
            nbytes = flat.size * self.dtype.itemsize
            # As the plain reader: up to 4 bytes a pixel, converted in place.
            raw = flat.view(np.uint8)[:nbytes] if self.dtype.itemsize <= 4 \
                else np.empty(nbytes, np.uint8)
            self._read_stored(path, r0, raw, fd)
            core.fits_rows_to_float32(raw, self.bitpix, self.bscale, self.bzero, self.blank,
                                      out=flat)
            return data
        stored = self._stored_rows(path, r0, r1, fd)
        _scale_stored(stored, self.bscale, self.bzero, data)
        if self.blank is not None:
            data[stored == self.blank] = np.nan
        return data

    def read_bad(self, path, r0, r1, fd=None):
        core = _native_core()
        if core is None:
            return _nonzero_physical(self._stored_rows(path, r0, r1, fd), self.bscale,
                                     self.bzero)
        raw = np.empty((r1 - r0) * self.shape[1] * self.dtype.itemsize, np.uint8)
        self._read_stored(path, r0, raw, fd)
        bad = core.fits_mask_rows(raw, self.bitpix, self.bscale, self.bzero, self.blank)
        return bad.reshape(r1 - r0, self.shape[1])

    def stored(self, path):
        """The whole image as stored, big-endian and C-ordered: integers
        before BZERO and BSCALE, or the floating-point values (which astropy
        has already scaled, so BSCALE and BZERO are then 1 and 0)."""
        if self.rice is not None:
            return self._decoded(path, 0, self.shape[0], _decoding_threads()).reshape(self.shape)
        return np.ascontiguousarray(self._decompressed(path), dtype=self.dtype)

    def _decompressed(self, path):
        from astropy.io import fits

        try:
            with fits.open(path, memmap=False, lazy_load_hdus=True,
                           do_not_scale_image_data=self.bitpix > 0) as hdul:
                data = hdul[self.index].data
        except InputError:
            raise
        except Exception as e:  # astropy and its decompressor raise many kinds
            raise InputError("%s: cannot decompress HDU %d: %s" % (path, self.index, e)) from e
        if data is None or data.shape != self.shape:
            raise InputError("%s: HDU %d decompressed to shape %s, its header says %s"
                             % (path, self.index, getattr(data, "shape", None), self.shape))
        return data

    def _decoded(self, path, r0, r1, threads, out=None, fd=None):
        """Rows r0 to r1 of a RICE_1 image's stored values, decoded by the
        core into `out` (bytes; default a new array of this layout's
        type)."""
        if out is None:
            out = np.empty((r1 - r0) * self.shape[1], self.dtype)
        opened = fd is None
        try:
            if opened:
                fd = os.open(path, os.O_RDONLY)
            try:
                _core_rice.decode_rows(self.rice, fd, r0, r1, out, threads)
            finally:
                if opened:
                    os.close(fd)
        except _core_rice.DamagedTile as e:
            raise InputError("%s: HDU %d is damaged: %s" % (path, self.index, e)) from e
        except OSError as e:
            raise InputError("%s: HDU %d: cannot read its tiles: %s"
                             % (path, self.index, e.strerror or e)) from e
        return out

    def _maker(self, path):
        if self.rice is not None:
            def make(f, decompressing):
                with decompressing:  # one frame at a time, on all its threads
                    data = self._decoded(path, 0, self.shape[0], _decoding_threads())
                f.write(memoryview(data.view(np.uint8)))
            return make

        def make(f, decompressing):
            with decompressing:  # astropy's decompressor holds the interpreter lock
                data = self._decompressed(path)
            f.write(memoryview(self._big_endian(data).view(np.uint8)))
        return make

    def _big_endian(self, data):
        """`data` as this layout's big-endian type, swapped in place when it
        is a native array of its own, so that no second copy is held."""
        native = self.dtype.newbyteorder("=")
        if self.dtype.itemsize > 1 and data.dtype == native and data.dtype.isnative \
                and data.flags.c_contiguous and data.flags.writeable and data.base is None:
            return data.byteswap(inplace=True).view(self.dtype)
        return np.ascontiguousarray(data, dtype=self.dtype)

    def _read_stored(self, path, r0, raw, fd=None):
        """The stored bytes of rows from r0 on into the byte array `raw`,
        decoded through `fd` (an open descriptor of `path`) or from the
        spill."""
        nrows = raw.nbytes // (self.shape[1] * self.dtype.itemsize)
        if self.by_band:
            self._decoded(path, r0, r0 + nrows, 1, raw, fd)
            return
        spilled = self.spill.frame(self.key, self._maker(path))
        fd = os.open(spilled, os.O_RDONLY)
        try:
            got = os.preadv(fd, [memoryview(raw)], r0 * self.shape[1] * self.dtype.itemsize)
        finally:
            os.close(fd)
        if got != raw.nbytes:
            raise InputError("%s: its decompressed copy %s is short (removed while in use?)"
                             % (path, spilled))

    def _stored_rows(self, path, r0, r1, fd=None):
        rows = np.empty((r1 - r0, self.shape[1]), self.dtype)
        self._read_stored(path, r0, rows.reshape(-1).view(np.uint8), fd)
        return rows


def _compressed_layout(image, index, spill, key, path):
    """The layout of a tile-compressed image HDU, or None for any other."""
    from astropy.io import fits

    if not isinstance(image, fits.CompImageHDU):
        return None
    h = image.header
    layout = _CompressedLayout(index, h["BITPIX"], (h["NAXIS2"], h["NAXIS1"]),
                               h.get("BSCALE", 1.0), h.get("BZERO", 0.0), h.get("BLANK"),
                               spill, key, _rice_image(path, index))
    if not layout.by_band:
        spill.add(key, layout._maker(path))
    return layout


def _rice_image(path, index):
    """The tile layout of HDU `index` of `path` when the core decodes it
    (RICE_1, an integer ZBITPIX of 8, 16 or 32 with BYTEPIX its width, a
    2-D image, a table of the COMPRESSED_DATA column alone: no scaling,
    quantization, null or fallback columns); None, for astropy to
    decompress, otherwise."""
    from astropy.io import fits

    if not _core_rice.available():
        return None
    with fits.open(path, memmap=False, lazy_load_hdus=True,
                   disable_image_compression=True) as hdul:
        h = hdul[index].header
        data_at = hdul.fileinfo(index)["datLoc"]

    def integer(key, default=None):
        v = h.get(key, default)
        return v if isinstance(v, int) and not isinstance(v, bool) else None

    if str(h.get("ZCMPTYPE", "")).strip() != "RICE_1" or h.get("ZIMAGE") is not True:
        return None
    zbitpix, naxis1, naxis2 = integer("ZBITPIX"), integer("NAXIS1"), integer("NAXIS2")
    if zbitpix not in (8, 16, 32) or integer("ZNAXIS") != 2 or integer("TFIELDS") != 1 \
            or str(h.get("TTYPE1", "")).strip() != "COMPRESSED_DATA":
        return None
    if any(k in h for k in ("ZQUANTIZ", "ZSCALE", "ZZERO", "ZBLANK", "ZDITHER0")):
        return None
    form = str(h.get("TFORM1", "")).strip().upper()
    descriptor = {"1PB": 8, "PB": 8, "1QB": 16, "QB": 16}.get(form.split("(")[0])
    if descriptor is None or naxis1 != descriptor or naxis2 is None:
        return None
    params = {}
    for i in range(1, 1000):
        if "ZNAME%d" % i not in h:
            break
        params[str(h["ZNAME%d" % i]).strip().upper()] = h.get("ZVAL%d" % i)
    blocksize, bytepix = params.pop("BLOCKSIZE", 32), params.pop("BYTEPIX", 4)
    if params or bytepix != zbitpix // 8 or not isinstance(blocksize, int) \
            or isinstance(blocksize, bool) or not 1 <= blocksize < 2 ** 31:
        return None
    ncols, nrows = integer("ZNAXIS1"), integer("ZNAXIS2")
    tile_cols, tile_rows = integer("ZTILE1", ncols), integer("ZTILE2", 1)
    pcount, theap = integer("PCOUNT", 0), integer("THEAP", naxis1 * naxis2)
    if None in (ncols, nrows, tile_cols, tile_rows, pcount, theap) or min(
            ncols, nrows, tile_cols, tile_rows) < 1 or theap < naxis1 * naxis2:
        return None
    heap_size = pcount - (theap - naxis1 * naxis2)
    tiles = -(-ncols // min(tile_cols, ncols)) * -(-nrows // min(tile_rows, nrows))
    if heap_size < 0 or tiles != naxis2:
        return None
    return _core_rice.RiceImage(-1, bytepix, blocksize, descriptor, nrows, ncols, tile_rows,
                                tile_cols, data_at, data_at + theap, heap_size)


def _decoding_threads():
    """Threads to decode a whole frame on."""
    return max(1, min(8, os.cpu_count() or 1))


def _scale_stored(stored, bscale, bzero, out):
    """BZERO + BSCALE * stored into the float32 `out`, rounded once.

    The scalings astropy writes for integers (BSCALE 1, an integral BZERO:
    -128 for int8, 2**15, 2**31 and 2**63 for the unsigned types) give an
    integer sum, formed exactly (in int64, or in long double's 64-bit
    significand for 64-bit values) and rounded once by the cast.  Other
    scalings are formed in long double, one rounding per operation, as the
    plain reader forms them."""
    if stored.dtype.kind == "f" or (bscale == 1.0 and bzero == 0.0):
        np.copyto(out, stored, casting="unsafe")
    elif bscale == 1.0 and bzero == int(bzero) and stored.dtype.itemsize <= 4 \
            and abs(bzero) <= 2.0 ** 53:
        np.copyto(out, stored.astype(np.int64) + np.int64(bzero), casting="unsafe")
    elif bscale == 1.0 and bzero == int(bzero) and abs(bzero) <= 2.0 ** 63:
        np.copyto(out, stored.astype(np.longdouble) + np.longdouble(bzero), casting="unsafe")
    else:
        np.copyto(out, stored.astype(np.longdouble) * np.longdouble(bscale)
                  + np.longdouble(bzero), casting="unsafe")
    return out


def _nonzero_physical(stored, bscale, bzero):
    """Where BZERO + BSCALE * stored is not 0, decided exactly: for an
    integer stored value that is stored != -BZERO / BSCALE, when that ratio
    is an integer at all."""
    from fractions import Fraction

    if stored.dtype.kind == "f" or (bscale == 1.0 and bzero == 0.0):
        return stored != 0
    if bscale == 0.0:
        return np.full(stored.shape, bzero != 0.0)
    zero = Fraction(-bzero) / Fraction(bscale)
    if zero.denominator != 1:
        return np.ones(stored.shape, bool)
    info = np.iinfo(stored.dtype)
    if not info.min <= zero.numerator <= info.max:
        return np.ones(stored.shape, bool)
    return stored != stored.dtype.type(zero.numerator)


class _DecompressedFrames:
    """A run's private directory of decompressed frames.

    Made when the first frame is announced (mkdtemp: exclusive, a unique
    name, mode 0700; a run whose frames are all decoded by band makes none)
    and removed when the last object that reads from it is collected, or
    when the interpreter exits, an interrupt included; a run's frames are
    therefore decompressed once, not once per band.  One frame is
    decompressed at a time (astropy's decompressor holds the interpreter
    lock; the core's takes several threads itself), and at most three are
    held in memory (one decompressing, two being written).  A
    thread that waits for a frame another is making decompresses the next
    frame nobody has started, so that writing one frame overlaps
    decompressing the next.  A worker process of a cluster on the same
    machine reuses the directory; one that cannot see it makes a private
    one of its own."""

    _HELD = 3

    def __init__(self):
        self._open(None)

    def _open(self, directory):
        self.directory = directory  # None until needed; then this run's own or shared
        self._state = threading.Condition()
        self._makers = {}   # name -> make(file), in the order of the frames
        self._busy, self._done = set(), set()
        self._decompressing = threading.Lock()
        self._held = threading.Semaphore(self._HELD)

    def _own_directory(self):
        """The directory, made (and its removal arranged) on first use;
        called under `_state` or before any thread shares this object."""
        if self.directory is None:
            self.directory = tempfile.mkdtemp(prefix="imagecube-decompressed-")
            self._finalizer = weakref.finalize(self, shutil.rmtree, self.directory, True)
        return self.directory

    def __getstate__(self):
        return {"directory": self.directory}

    def __setstate__(self, state):
        shared = state["directory"]
        self._open(shared if shared is not None and os.path.isdir(shared) else None)

    def add(self, name, make):
        """Announce the frame `name`, which make(file) writes."""
        self._own_directory()
        self._makers[name] = make

    def frame(self, name, make):
        """The path of the decompressed frame `name`, made once."""
        with self._state:
            path = os.path.join(self._own_directory(), name)
        while True:
            with self._state:
                if name in self._done or (name not in self._busy and os.path.exists(path)):
                    return path
                if name not in self._busy:
                    task = name, make
                else:
                    task = next(((n, m) for n, m in self._makers.items()
                                 if n not in self._busy and n not in self._done), None)
                    if task is None:
                        self._state.wait()
                        continue
                self._busy.add(task[0])
            self._make(*task)

    def _make(self, name, make):
        path = os.path.join(self.directory, name)
        made = False
        try:
            if not os.path.exists(path):
                with self._held:
                    fd, tmp = tempfile.mkstemp(dir=self.directory, prefix="." + name + ".")
                    try:
                        with os.fdopen(fd, "wb") as f:
                            make(f, self._decompressing)
                        os.replace(tmp, path)
                    except BaseException:
                        with contextlib.suppress(OSError):
                            os.unlink(tmp)
                        raise
            made = True
        finally:
            with self._state:
                self._busy.discard(name)
                if made:
                    self._done.add(name)
                self._state.notify_all()
