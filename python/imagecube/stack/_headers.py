"""Headers and results: the HISTORY of a combination, its WCS after the
reference frame's transform, and `CombineResult`."""

import os
import shutil

import imagecube as _ic
from ._checks import _is_dask_array
from ._fits import write_fits_atomically


class CombineResult:
    """What `combine` gives.

    Attributes
    ----------
    data : numpy.ndarray or dask.array.Array
        The combined (nrows, ncols) float32 frame, NaN where no sample was
        valid.
    nvalid, nkept : numpy.ndarray, dask.array.Array or None
        Per pixel, the number of valid samples and the number that survived
        the clipping (int32), when counts were asked for.
    header : astropy.io.fits.Header or None
        The first FITS frame's header, its CRPIX moved by that frame's
        shift, so that the WCS describes the combined frame.
    parameters : list of str
        What was done, as recorded in the FITS HISTORY.
    inputs : list of str
        The input files, which `to_fits` refuses to replace.
    """

    def __init__(self, data, nvalid=None, nkept=None, *, header=None, parameters=(),
                 inputs=()):
        self.data = data
        self.nvalid = nvalid
        self.nkept = nkept
        self.header = header
        self.parameters = list(parameters)
        self.inputs = [p for p in inputs if isinstance(p, (str, os.PathLike))]

    def __iter__(self):
        return iter((self.data, self.nvalid, self.nkept))

    def to_fits(self, path, *, overwrite=False):
        """Write the result as a FITS file, atomically.

        The primary HDU holds ``data`` with the first frame's header and a
        HISTORY of the parameters; ``nvalid`` and ``nkept``, when present,
        follow as image extensions NVALID and NKEPT.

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
        values = [a.compute() if _is_dask_array(a) else a
                  for a in (self.data, self.nvalid, self.nkept)]
        header = self.header.copy() if self.header is not None else fits.Header()
        _strip_data_keywords(header)
        for line in self.parameters:
            header.add_history(line)
        hdus = [fits.PrimaryHDU(values[0], header=header)]
        for name, a in (("NVALID", values[1]), ("NKEPT", values[2])):
            if a is not None:
                hdus.append(fits.ImageHDU(a, name=name))
        write_fits_atomically(fits.HDUList(hdus), path, overwrite=overwrite)


def _history(kappa, niter, stack, transforms):
    lines = ["imagecube %s: sigma-clipped mean of %d frames, kappa=%r niter=%d"
             % (getattr(_ic, "__version__", ""), stack.shape[0], kappa, niter)]
    for f, t in enumerate(transforms):
        if t is None:
            continue
        parts = []
        if t.factor is not None:
            parts.append("scale %r" % float(t.factor))
        if t.angle is not None:
            parts.append("rotate %r deg" % float(t.angle))
        if t.factor is not None or t.angle is not None:
            parts.append("about (%r, %r)" % tuple(float(v) for v in t.center))
        if t.shift is not None:
            parts.append("shift (%r, %r)" % tuple(float(v) for v in t.shift))
        lines.append("frame %d (%s): %s" % (f, os.path.basename(stack.names[f]), ", ".join(parts)))
    return lines


def _header_after_transform(header, transform):
    """``header`` (a copy) with its WCS moved as `align` moves the frame.

    A shift moves content by (rows, columns): a sky position at pixel p lies
    at p + shift afterwards, so CRPIX1 gains the column shift and CRPIX2 the
    row shift.  A rotation or a magnification would change the pixel matrix
    too; it is recorded in the HISTORY instead, and the WCS left as it
    was."""
    if header is None or transform is None:
        return header
    out = header.copy()
    if transform.angle is not None or transform.factor is not None:
        out.add_history("imagecube: WCS not adjusted for this frame's rotation or scale")
        return out
    if transform.shift is not None:
        for axis, offset in ((1, transform.shift[1]), (2, transform.shift[0])):
            key = "CRPIX%d" % axis
            if key in out:
                out[key] = float(out[key]) + float(offset)
    return out


def _strip_data_keywords(header):
    for key in ("XTENSION", "PCOUNT", "GCOUNT", "EXTNAME", "EXTVER", "BSCALE", "BZERO",
                "BLANK", "CHECKSUM", "DATASUM"):
        header.remove(key, ignore_missing=True, remove_all=True)


def _remove_tree(path):
    if path is not None:
        shutil.rmtree(path, ignore_errors=True)
