"""What a stack is before any pixel is read: `FrameStack`, built from FITS
paths, arrays, NDData or one cube, and its lazy dask views."""

import os
import warnings

import numpy as np

from ._checks import InputError, _is_dask_array, _token
from ._fits import _DecompressedFrames, _FitsFrame, _compressed_layout, _fits_image
from ._fits import _plain_layout, _scan_plain_images
from ._schedule import _BandInput


class FrameStack:
    """A stack of frames described but not read (see `open_stack`).

    Attributes
    ----------
    shape : tuple of int
        (nframes, nrows, ncols).
    names : list of str
        A name per frame: its path, or ``frame <i>``.
    headers : list of astropy.io.fits.Header or None
        Each frame's header (FITS frames; for NDData/CCDData its ``meta``),
        None where there is none.
    header : astropy.io.fits.Header or None
        The first frame's header.
    """

    def __init__(self, shape, names, headers, sources=None, cube=None):
        self.shape = tuple(shape)
        self.names = list(names)
        self.headers = list(headers) if headers is not None else [None] * self.shape[0]
        self.header = self.headers[0] if self.headers else None
        self._sources = sources  # picklable per-frame readers (FITS)
        self._cube = cube        # or one lazy dask array, NaN for no-data

    def __len__(self):
        return self.shape[0]

    def to_dask(self, rows=None):
        """The stack as a lazy float32 dask array, NaN for no-data.

        Parameters
        ----------
        rows : int, optional
            Rows per chunk; each chunk is one frame's band.  Default: whole
            frames.

        Returns
        -------
        dask.array.Array
        """
        nframes, nrows, ncols = self.shape
        rows = nrows if rows is None else max(1, min(int(rows), nrows))
        if self._cube is not None:
            return self._cube.rechunk((1, rows, ncols))
        return _array_from_sources(self._sources, nrows, ncols, rows)

    def _band_input(self, transforms=None):
        if self._cube is not None:
            return _BandInput(cube=self._cube, transforms=transforms)
        return _BandInput(sources=self._sources, transforms=transforms)

    def _frames_array(self, task_for_frame, binned=False):
        import dask.array as da
        from dask.highlevelgraph import HighLevelGraph

        nframes, nrows, ncols = self.shape
        frames = self.to_dask()
        name = "imagecube-frames-" + _token(frames, [task_for_frame(f) for f in range(nframes)])
        keys = frames.__dask_keys__()
        layer = {}
        for f in range(nframes):
            fn, *args = task_for_frame(f)
            layer[(name, f, 0, 0)] = (fn, keys[f][0][0], *args)
        graph = HighLevelGraph.from_collections(name, layer, dependencies=[frames])
        shape = (nrows // 2, ncols // 2) if binned else (nrows, ncols)
        chunks = ((1,) * nframes, (shape[0],), (shape[1],))
        return da.Array(graph, name, chunks, dtype=np.float32)


def _stack_from_fits(paths, hdu, mask_hdu, mask, blank):
    from astropy.io import fits

    shape = None
    headers = []
    layouts = []
    spill = []  # made on the first compressed image

    def layout_of(hdul, which, image, path, key):
        index = hdul.index_of(which)
        plain = _plain_layout(hdul, index, image, path)
        if plain is not None or not _is_compressed(image):
            return plain
        if not spill:
            spill.append(_DecompressedFrames())
        return _compressed_layout(image, index, spill[0], key, path)

    for i, path in enumerate(paths):
        if not os.path.exists(path):
            raise InputError("%s: no such file" % path)
        # The plain case from the header blocks; astropy's reader for the rest.
        scanned = _scan_plain_images(path, hdu, mask_hdu)
        if scanned is not None and (scanned[1] is None or scanned[1][1].shape ==
                                    scanned[0][1].shape):
            (header, layout), masked = scanned
            s = layout.shape
            layouts.append((layout, None if masked is None else masked[1]))
            headers.append(header)
        else:
            s = _open_with_astropy(fits, path, hdu, mask_hdu, layout_of, i, layouts, headers)
        if shape is None:
            shape = s
        elif s != shape:
            raise InputError("%s: image has shape %s, but %s has %s; every frame must "
                             "have the same shape" % (path, s, paths[0], shape))
    masks = _frame_masks(mask, len(paths), shape)
    sources = [_FitsFrame(p, hdu, mask_hdu, blank, masks[i], *layouts[i])
               for i, p in enumerate(paths)]
    return FrameStack((len(paths),) + tuple(shape), paths, headers, sources=sources)


def _open_with_astropy(fits, path, hdu, mask_hdu, layout_of, i, layouts, headers):
    """One file through astropy's reader, which words every fault: its
    image's shape, with its layouts and header appended to the lists."""
    try:
        with warnings.catch_warnings():
            # A short file is refused by the read, in one line naming it.
            warnings.filterwarnings("ignore", message="File may have been truncated")
            return _read_with_astropy(fits, path, hdu, mask_hdu, layout_of, i, layouts,
                                      headers)
    except InputError:
        raise
    except (OSError, ValueError, TypeError) as e:
        raise InputError("%s: not a readable FITS file: %s" % (path, e)) from e


def _read_with_astropy(fits, path, hdu, mask_hdu, layout_of, i, layouts, headers):
    with fits.open(path, memmap=False, lazy_load_hdus=True) as hdul:
        image = _fits_image(hdul, hdu, path)
        s = image.shape
        layout = layout_of(hdul, hdu, image, path, "%d-image" % i)
        mask_layout = None
        if mask_hdu is not None:
            m = _fits_image(hdul, mask_hdu, path, what="mask HDU")
            if m.shape != s:
                raise InputError("%s: mask HDU %r has shape %s, the image %s"
                                 % (path, mask_hdu, m.shape, s))
            mask_layout = layout_of(hdul, mask_hdu, m, path, "%d-mask" % i)
            if mask_layout is None:
                layout = None
        layouts.append((layout, mask_layout))
        headers.append(image.header.copy())
    return s


def _is_compressed(image):
    from astropy.io import fits

    return isinstance(image, fits.CompImageHDU)


def _stack_from_arrays(items, mask, blank):
    frames = []
    masks = []
    headers = []
    for i, it in enumerate(items):
        data, m, hdr = _frame_from_object(it, "frame %d" % i)
        headers.append(hdr)
        if frames and data.shape != frames[0].shape:
            raise InputError("frame %d has shape %s, frame 0 has %s; every frame must have "
                             "the same shape" % (i, data.shape, frames[0].shape))
        frames.append(data)
        masks.append(m)
    cube = np.stack(frames)
    own = None
    if any(m is not None for m in masks):
        own = np.stack([np.zeros(cube.shape[1:], bool) if m is None else m for m in masks])
    return _stack_from_cube(cube, own if mask is None else _or_masks(own, mask, cube.shape),
                            blank, headers=headers)


def _frame_from_object(obj, name):
    if isinstance(obj, np.ma.MaskedArray):
        data, m, header = np.ma.getdata(obj), np.ma.getmaskarray(obj), None
    elif hasattr(obj, "data") and hasattr(obj, "mask") and not isinstance(obj, np.ndarray):
        # NDData / CCDData: the mask, when set, marks no-data.
        data = np.asarray(obj.data)
        m = None if obj.mask is None else np.asarray(obj.mask, dtype=bool)
        meta = getattr(obj, "meta", None)
        header = _header_from_meta(meta)
    elif isinstance(obj, np.ndarray):
        data, m, header = obj, None, None
    else:
        raise TypeError("%s is a %s; give FITS paths, numpy arrays, masked arrays or "
                        "NDData/CCDData" % (name, type(obj).__name__))
    if data.ndim != 2:
        raise InputError("%s must be 2-D, it has shape %s" % (name, data.shape))
    if data.dtype.kind not in "uif":
        raise InputError("%s has dtype %s, not a numeric image" % (name, data.dtype))
    if m is not None and m.shape != data.shape:
        raise InputError("%s: mask has shape %s, the data %s" % (name, m.shape, data.shape))
    return data, m, header


def _header_from_meta(meta):
    if meta is None:
        return None
    from astropy.io import fits

    if isinstance(meta, fits.Header):
        return meta.copy()
    try:
        return fits.Header(dict(meta)) if meta else None
    except (ValueError, TypeError):
        return None


def _stack_from_cube(cube, mask, blank, headers=None):
    import dask.array as da

    if not _is_dask_array(cube) and not isinstance(cube, np.ndarray):
        raise TypeError("frames must be a numpy or dask array, not %s" % type(cube).__name__)
    if cube.ndim != 3:
        raise InputError("frames: a cube must be 3-D (nframes, nrows, ncols), it has shape %s"
                         % (cube.shape,))
    if np.dtype(cube.dtype).kind not in "uif":
        raise InputError("frames: dtype %s is not numeric" % cube.dtype)
    if isinstance(cube, np.ma.MaskedArray):
        own = np.ma.getmaskarray(cube)
        cube = np.ma.getdata(cube)
        mask = own if mask is None else _or_masks(own, mask, cube.shape)
    nframes, nrows, ncols = cube.shape
    if nframes == 0:
        raise InputError("frames: the stack is empty")
    lazy = cube if _is_dask_array(cube) else da.from_array(cube, chunks=(1, nrows, ncols))
    lazy = lazy.map_blocks(_to_float32, dtype=np.float32)
    if mask is not None:
        m = np.asarray(mask) if not _is_dask_array(mask) else mask
        if m.shape not in ((nrows, ncols), cube.shape):
            raise InputError("mask has shape %s; it must be (nrows, ncols) = %s or %s"
                             % (m.shape, (nrows, ncols), cube.shape))
        m = da.broadcast_to(m, cube.shape) if m.shape != cube.shape else m
        m = m if _is_dask_array(m) else da.from_array(m, chunks=lazy.chunks)
        lazy = da.map_blocks(_masked_to_nan, lazy, m.rechunk(lazy.chunks), dtype=np.float32)
    if blank is not None:
        lazy = lazy.map_blocks(_blank_to_nan, np.float32(blank), dtype=np.float32)
    names = ["frame %d" % i for i in range(nframes)]
    return FrameStack(cube.shape, names, headers, cube=lazy)


def _frame_masks(mask, nframes, shape):
    if mask is None:
        return [None] * nframes
    m = np.asarray(mask)
    if m.shape == tuple(shape):
        return [m] * nframes
    if m.shape == (nframes,) + tuple(shape):
        return list(m)
    raise InputError("mask has shape %s; it must be %s or %s"
                     % (m.shape, tuple(shape), (nframes,) + tuple(shape)))


def _or_masks(own, mask, shape):
    m = np.asarray(mask) != 0
    if m.shape not in (shape[1:], shape):
        raise InputError("mask has shape %s; it must be %s or %s" % (m.shape, shape[1:], shape))
    m = np.broadcast_to(m, shape)
    return m if own is None else (own | m)


def _to_float32(block):
    return np.array(block, dtype=np.float32)  # always a private, native copy


def _masked_to_nan(block, mask):
    out = np.array(block)
    out[np.asarray(mask) != 0] = np.nan
    return out


def _blank_to_nan(block, blank):
    out = np.array(block)
    out[out == blank] = np.nan
    return out


def _array_from_sources(sources, nrows, ncols, rows):
    import dask.array as da
    from dask.highlevelgraph import HighLevelGraph

    name = "imagecube-read-" + _token(sources, nrows, ncols, rows)
    starts = list(range(0, nrows, rows))
    layer = {}
    for f, s in enumerate(sources):
        for b, r0 in enumerate(starts):
            layer[(name, f, b, 0)] = (_read_as_frame_block, s, r0, min(nrows, r0 + rows))
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[])
    chunks = ((1,) * len(sources), tuple(min(rows, nrows - r0) for r0 in starts), (ncols,))
    return da.Array(graph, name, chunks, dtype=np.float32)


def _read_as_frame_block(source, r0, r1):
    return source.read(r0, r1)[np.newaxis]
