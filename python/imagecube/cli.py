"""The ``imagecube`` command: combine, align, bin and inspect stacks of FITS
frames with `imagecube.stack`.

Every command reads its inputs before it writes anything, never writes over
an input, refuses an existing output unless ``--overwrite`` is given, and
writes each output to a temporary name renamed into place once it is
complete, so that a failure leaves neither a partial file nor a temporary
one.  The commands that write several files (``align``, ``bin``) stage them
all first and rename them only when every frame has been written.

Exit status: 0 on success, 2 for a malformed command line (argparse's own
convention), 1 for an input or output that cannot be used; the message then
names the file and the reason.
"""

import argparse
import atexit
import contextlib
import errno
import math
import os
import shutil
import signal
import sys
import tempfile
import warnings

import imagecube as _ic
from imagecube import stack
from imagecube.stack._align import _ALIGN_BYTES_PER_PIXEL, _frame_transforms
from imagecube.stack._fits import _place_exclusively
from imagecube.stack._headers import (_check_wcs_numbers, _header_after_transform,
                                      _history_cards, _strip_data_keywords,
                                      _transform_text)

__all__ = ["main"]

EXIT_DATA_ERROR = 1
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 128 + signal.SIGTERM

# Bytes of pixels `info` holds at a time, whatever the file's size.
_INFO_BAND_BYTES = 16 * 2 ** 20
# Binning one frame, per input pixel: the float32 frame read, its private
# copy, the no-data flags and the output (about 9 bytes measured on 2048^2).
_BIN_BYTES_PER_PIXEL = 12
_NUMERIC_COLUMNS = ("dy", "dx", "angle", "factor")


def main(argv=None):
    """Run the ``imagecube`` command.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after the program name.  Default: ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status: 0 on success, 1 for a data error (the message is
        printed to stderr as ``imagecube: error: ...``), 130 when
        interrupted (SIGINT), 143 when terminated (SIGTERM); temporary files
        are removed in every case.

    Raises
    ------
    SystemExit
        With status 2 for a usage error and 0 after ``--help`` or
        ``--version`` (argparse's behaviour).
    """
    args = _parser().parse_args(argv)
    try:
        with _terminate_as_interrupt():
            return args.run(args) or 0
    except (ValueError, OSError) as e:
        _error(_describe(e))
        return EXIT_DATA_ERROR
    except _Terminated:
        print("imagecube: terminated (SIGTERM); temporary files removed", file=sys.stderr)
        return EXIT_TERMINATED
    except KeyboardInterrupt:
        print("imagecube: interrupted; temporary files removed", file=sys.stderr)
        return EXIT_INTERRUPTED


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised as Ctrl-C raises KeyboardInterrupt: the same cleanup
    runs for both."""


_SIGNALS = (signal.SIGINT, signal.SIGTERM)


@contextlib.contextmanager
def _terminate_as_interrupt():
    """Within it, SIGINT raises KeyboardInterrupt and SIGTERM _Terminated in
    the main thread; while dask's local scheduler runs tasks, between two
    tasks (see _BetweenTasks).  A second signal raises at once, and the
    signal that is raised is ignored afterwards, so that the cleanup runs
    to its end."""
    pending = []
    computing = []

    def handler(signum, frame):
        exc = _Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()
        if computing and not pending:
            pending.append(exc)
            return
        for s in _SIGNALS:
            signal.signal(s, signal.SIG_IGN)
        raise exc

    try:
        previous = [signal.signal(s, handler) for s in _SIGNALS]
    except ValueError:  # not the main thread: leave signals to the host
        yield
        return
    try:
        with _BetweenTasks(pending, computing, _SIGNALS):
            yield
    finally:
        for s, h in zip(_SIGNALS, previous):
            signal.signal(s, h)


class _BetweenTasks:
    """While dask's local scheduler computes, a signal is raised where the
    scheduler starts or finishes a task, in its own loop: raised anywhere
    else (inside a thread pool's submit, say) it can leave a worker thread
    that the interpreter's exit then waits for forever.  Only threads
    that hold the interpreter can be interrupted, so a task that runs
    long delays the signal until it ends (a second signal does not wait)."""

    def __init__(self, pending, computing, signals):
        self.pending, self.computing, self.signals = pending, computing, signals
        self.callback = None

    def __enter__(self):
        try:
            from dask.callbacks import Callback
        except ImportError:
            return self
        outer = self

        class Checks(Callback):
            def _start(self, dsk):
                outer.computing.append(True)

            def _pretask(self, key, dsk, state):
                outer.raise_pending()

            def _posttask(self, key, result, dsk, state, id):
                outer.raise_pending()

            def _finish(self, dsk, state, errored):
                outer.computing.pop()
                if not outer.computing:
                    outer.raise_pending()

        self.callback = Checks()
        self.callback.__enter__()
        return self

    def raise_pending(self):
        if self.pending:
            for s in self.signals:
                signal.signal(s, signal.SIG_IGN)
            raise self.pending.pop()

    def __exit__(self, *exc):
        if self.callback is not None:
            self.callback.__exit__(*exc)
        return False


class _ShiftTable:
    """One row of alignment per input file, in the order of the inputs.

    Attributes
    ----------
    shifts : numpy.ndarray
        (nfiles, 2) float64, (dy, dx): the rows and columns by which each
        frame's content moves.
    angles, factors : numpy.ndarray or None
        (nfiles,) float64 rotation in degrees and magnification, or None
        when the table has no such column.
    """

    def __init__(self, shifts, angles=None, factors=None):
        self.shifts, self.angles, self.factors = shifts, angles, factors

    def moves(self, f):
        """Whether frame f is resampled: a shift, an angle or a factor."""
        return bool((self.shifts is not None and any(self.shifts[f]))
                    or (self.angles is not None and self.angles[f] != 0)
                    or (self.factors is not None and self.factors[f] != 1))


def _read_shift_table(path, inputs):
    """Read a table of per-file shifts and order its rows as the inputs.

    The table is ECSV when ``path`` ends in ``.ecsv`` and CSV otherwise,
    with columns ``dy`` and ``dx`` (required), ``angle`` (degrees) and
    ``factor`` (optional), and ``file`` (optional).  With a ``file`` column
    each row names an input by its path or, when the name has no directory
    part, by its basename, and every input needs exactly one row; without
    it the rows follow the inputs in order.

    Parameters
    ----------
    path : str
        The table's file.
    inputs : list of str
        The input files, as given on the command line.

    Returns
    -------
    _ShiftTable

    Raises
    ------
    FileNotFoundError
        ``path`` does not exist.
    imagecube.stack.InputError
        The table cannot be parsed, lacks a column, has a missing,
        non-numeric or non-finite value or a factor of 0, or its rows do
        not match the inputs one to one.  The message names the table and
        the row (counted from 1, after the column names).
    """
    import numpy as np
    from astropy.table import Table

    kind = "ECSV" if path.lower().endswith(".ecsv") else "CSV"
    if not os.path.isfile(path):
        raise FileNotFoundError(errno.ENOENT, "no such shifts table", path)
    try:
        table = Table.read(path, format="ascii.ecsv" if kind == "ECSV" else "ascii.csv")
    except (ValueError, TypeError, KeyError, IndexError) as e:
        raise stack.InputError("%s: not a readable %s table: %s" % (path, kind, e)) from e
    for name in ("dy", "dx"):
        if name not in table.colnames:
            raise stack.InputError("%s: no column %r (it has %s); the table needs columns dy "
                                   "and dx" % (path, name, ", ".join(table.colnames) or "none"))
    if "file" in table.colnames:
        order = _rows_by_input(path, table, inputs)
    elif len(table) != len(inputs):
        raise stack.InputError("%s: %d rows for %d input files; without a 'file' column the "
                               "table needs one row per input, in order"
                               % (path, len(table), len(inputs)))
    else:
        order = list(range(len(inputs)))
    columns = {}
    for name in _NUMERIC_COLUMNS:
        if name in table.colnames:
            columns[name] = np.array([_number(path, table, name, r, inputs[i])
                                      for i, r in enumerate(order)], dtype=np.float64)
    return _ShiftTable(np.stack([columns["dy"], columns["dx"]], axis=1),
                      columns.get("angle"), columns.get("factor"))


# ---------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------

def _run_combine(args):
    out = args.output
    _check_output_file(out, _InputIndex(args.files + [args.shifts] * bool(args.shifts)
                                        + _reference_files(args)), args.overwrite)
    if args.rejected is not None:
        _check_rejected_targets(args.rejected, args.files, args.overwrite)
    table = _read_shift_table(args.shifts, args.files) if args.shifts else _ShiftTable(None)
    if table.moves(0):
        # The first frame's WCS is moved with it: refuse one that cannot be
        # before any pixel is read.
        _check_wcs_numbers(args.files[0], _first_header(args.files[0], args.hdu))
    files, workdir, client = args.files, args.workdir, None
    if args.scheduler:
        # The workers resolve paths themselves, from their own directory.
        files = [os.path.abspath(p) for p in files]
        workdir = workdir and os.path.abspath(workdir)
        client = _connect(args.scheduler)
    try:
        result = stack.combine(
            files, args.kappa, args.niter, shifts=table.shifts, angles=table.angles,
            factors=table.factors, **_wcs_alignment(args), hdu=args.hdu, mask_hdu=args.mask_hdu, blank=args.blank,
            counts=args.counts, method=args.method, nlow=args.nlow, nhigh=args.nhigh,
            scale=args.scale, zero=args.zero, weights=args.weights,
            stats_section=args.stats_section, uncertainty=args.uncertainty,
            rejected=args.rejected is not None, memory_limit=args.memory_limit,
            scheduler=client, num_workers=args.workers, progress=args.progress,
            workdir=workdir)
    finally:
        if client is not None:
            client.close()
    try:
        result.to_fits(out, overwrite=args.overwrite)
        if args.rejected is not None:
            result.write_rejected(args.rejected, overwrite=args.overwrite)
    except FileExistsError as e:
        raise FileExistsError(errno.EEXIST, "%s; pass --overwrite to replace it"
                              % e.strerror, e.filename) from None


def _check_rejected_targets(directory, inputs, overwrite):
    """Refuse, before any work, a --rejected directory that does not exist,
    or a mask that would be an input or exists without --overwrite."""
    from .stack._headers import _stem

    if not os.path.isdir(directory):
        raise FileNotFoundError(errno.ENOENT, "--rejected: no such directory", directory)
    index = _InputIndex(list(inputs))
    seen = {}
    for p in inputs:
        target = os.path.join(directory, _stem(p) + ".rejected.fits")
        if target in seen:
            raise stack.InputError("%s and %s would both have their rejection mask in %s; "
                                   "give inputs with distinct names" % (seen[target], p, target))
        seen[target] = p
        _check_output_file(target, index, overwrite)


def _run_align(args):
    targets = _output_paths(args.output, args.files, args.overwrite,
                            tables=[args.shifts] + _reference_files(args))
    table = _read_shift_table(args.shifts, args.files) if args.shifts else None
    frames = stack.open_stack(args.files, hdu=args.hdu, mask_hdu=args.mask_hdu,
                              blank=args.blank)
    notes = [()] * len(args.files)
    if table is None:
        table, notes = _table_from_wcs(args, frames)
    cube = stack.align(frames, shifts=table.shifts, angles=table.angles,
                       factors=table.factors)
    transforms = _frame_transforms(frames, table.shifts, table.angles, table.factors,
                                         None)
    headers = [_checked_header(p, _aligned_header, h, t) if t is not None
               else _aligned_header(h, t)
               for p, h, t in zip(frames.names, frames.headers, transforms)]
    for header, lines in zip(headers, notes):
        for line in lines:
            header.add_history(line)
    _write_frames(cube, headers, targets, args,
                  frames.shape[1] * frames.shape[2] * _ALIGN_BYTES_PER_PIXEL)


def _run_register(args):
    out = args.output
    _check_output_file(out, _InputIndex(args.files + _reference_files(args)), args.overwrite)
    if args.wcs_tolerance is not None and not args.wcs:
        raise stack.InputError("--wcs-tolerance applies to register --wcs")
    if args.wcs:
        table = stack.wcs_shifts(args.files, _reference_value(args),
                                 (stack.DEFAULT_WCS_TOLERANCE if args.wcs_tolerance is None
                                  else args.wcs_tolerance),
                                 hdu=args.hdu, mask_hdu=args.mask_hdu, blank=args.blank)
        _write_table(table, out, args.overwrite)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", stack.RegistrationWarning)
        table = stack.find_shifts(args.files, _reference_value(args), upsample=args.upsample,
                                  region=args.region, min_quality=args.min_quality,
                                  num_workers=args.workers, hdu=args.hdu,
                                  mask_hdu=args.mask_hdu, blank=args.blank)
    for w in caught:
        if issubclass(w.category, stack.RegistrationWarning):
            _warning(str(w.message))
        else:
            warnings.showwarning(w.message, w.category, w.filename, w.lineno)
    _write_table(table, out, args.overwrite)


def _reference_files(args):
    """The --reference file, when one is named, as a list."""
    ref = getattr(args, "reference", None)
    return [ref] if isinstance(ref, str) else []


def _reference_value(args):
    return 0 if args.reference is None else args.reference


def _wcs_alignment(args):
    """stack.combine's keywords for --align wcs, --reference and
    --wcs-tolerance."""
    if args.align is None:
        if args.reference is not None or args.wcs_tolerance is not None:
            raise stack.InputError("--reference and --wcs-tolerance apply to --align wcs "
                                   "(or to register, for --reference)")
        return {}
    return {"align": args.align, "reference": _reference_value(args),
            "wcs_tolerance": (stack.DEFAULT_WCS_TOLERANCE if args.wcs_tolerance is None
                              else args.wcs_tolerance)}


def _table_from_wcs(args, frames):
    """align --align wcs: the shifts table fitted through the WCS, and each
    frame's HISTORY line of its fit."""
    from imagecube.stack import _wcs

    kw = _wcs_alignment(args)
    fit = _wcs.fit_to_reference(frames, kw["reference"], kw["wcs_tolerance"], hdu=args.hdu)
    notes = [["imagecube align: through the WCS onto %s, fit residual %.2g px"
              % (os.path.basename(fit.reference), r)] for r in fit.residuals]
    return _ShiftTable(fit.shifts, fit.angles, fit.factors), notes


def _write_table(table, path, overwrite):
    """Write an astropy table as CSV (ECSV when ``path`` ends in .ecsv)
    through a temporary file beside it, put in place only once complete:
    by a link that fails if ``path`` exists, or, with --overwrite, by a
    rename over it."""
    from imagecube.stack._fits import _create_beside

    kind = "ascii.ecsv" if path.lower().endswith(".ecsv") else "ascii.csv"
    fd, tmp = _create_beside(path)
    try:
        with os.fdopen(fd, "w") as f:
            table.write(f, format=kind)
            f.flush()
            os.fsync(f.fileno())
        if overwrite:
            os.replace(tmp, path)
        else:
            try:
                _place_exclusively(tmp, path)
            except FileExistsError as e:
                raise FileExistsError(errno.EEXIST, "appeared while it was being written "
                                      "(another run?); pass --overwrite to replace it",
                                      e.filename) from None
    finally:
        if os.path.lexists(tmp):
            os.unlink(tmp)


def _run_bin(args):
    targets = _output_paths(args.output, args.files, args.overwrite)
    frames = stack.open_stack(args.files, hdu=args.hdu, mask_hdu=args.mask_hdu,
                              blank=args.blank)
    cube = stack.bin2x2(frames)
    headers = [_plain_header(_checked_header(p, stack.binned_header, h))
               for p, h in zip(frames.names, frames.headers)]
    _write_frames(cube, headers, targets, args,
                  frames.shape[1] * frames.shape[2] * _BIN_BYTES_PER_PIXEL)


def _run_info(args):
    rows = [("FILE", "HDU", "SHAPE", "DTYPE", "BITPIX", "BLANK", "NBLANK", "NAN")]
    failed = False
    for path in args.files:
        # astropy's own warnings would precede, and repeat less clearly, the
        # one line that reports the file.
        with _AstropyMessages() as messages:
            try:
                rows.append(_describe_file(path, args.hdu))
            except Exception as e:  # one bad file must not hide the others
                _error(_naming(path, e))
                failed = True
                continue
        for message in messages.texts():
            _warning("%s: %s" % (path, message))
    if len(rows) > 1:
        widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
        for r in rows:
            print("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip())
    return EXIT_DATA_ERROR if failed else 0


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------

_COMBINE_EXAMPLE = """\
example:
  imagecube combine night1/*.fits --shifts offsets.csv --kappa 2.5 \\
      --memory-limit 2GiB --counts -o stacked.fits

The output's primary HDU is the clipped mean (NaN where no sample is valid),
with the first frame's header and a HISTORY of the parameters; --counts adds
the extensions NVALID and NKEPT (int32 per pixel).

shifts table (CSV, or ECSV when the name ends in .ecsv), one row per file:
  file,dy,dx
  a.fits,0,0
  b.fits,1.5,-2.25
dy and dx are required; angle (degrees) and factor are optional; without a
file column the rows follow the files in order."""

_ALIGN_EXAMPLE = """\
example:
  imagecube align raw/*.fits --shifts offsets.csv -o aligned/

Each frame is magnified by its factor, turned by its angle (both about the
frame's centre), then shifted by (dy, dx): content moves by +dy rows and +dx
columns.  Pixels without data (outside the frame, or from a masked, NaN or
blank pixel) are NaN.  Each output is DIR/<basename of its input>."""

_REGISTER_EXAMPLE = """\
example:
  imagecube register raw/*.fits -o offsets.csv
  imagecube combine raw/*.fits --shifts offsets.csv -o stacked.fits

Each frame's shift onto the reference (the first file, or --reference) by
upsampled phase correlation of the pixels: NaN, masked and blank pixels add
nothing.  The table has the columns combine --shifts reads (file, dy, dx)
and quality, the correlation peak over the next highest one; a frame whose
quality is below --min-quality is warned about by name.

With --wcs, the table holds each frame's shift, rotation and scale fitted
through the frames' WCS (columns angle, factor and residual as well):
  imagecube register raw/*.fits --wcs --reference raw/ref.fits -o offsets.csv
or, without a table:
  imagecube combine raw/*.fits --align wcs --reference raw/ref.fits -o stacked.fits"""

_BIN_EXAMPLE = """\
example:
  imagecube bin raw/*.fits --blank -32768 -o binned/

Each 2x2 block becomes its mean; a block holding a pixel without data is NaN.
An odd last row or column is dropped; the WCS (CRPIX, CDELT, CD) is updated."""

_INFO_EXAMPLE = """\
example:
  imagecube info raw/*.fits

Prints, per file, the image HDU's shape (rows x columns), the type of its
values (BITPIX's, or uint16, uint32, uint64, int8 for the BZERO offsets
FITS stores them with), the BLANK keyword and the number of pixels equal to
it (integer images), and the number of NaN pixels (floating-point images).
A file that cannot be read is one line on stderr naming it; exit status 1."""


def _parser():
    parser = argparse.ArgumentParser(
        prog="imagecube",
        description="Combine, align, bin and inspect stacks of FITS frames.",
        epilog="Run 'imagecube COMMAND --help' for a command's options and an example.")
    parser.add_argument("--version", action="version",
                        version="imagecube %s" % getattr(_ic, "__version__", "(version unknown)"))
    commands = parser.add_subparsers(title="commands", dest="command", metavar="COMMAND",
                                     required=True)

    reading = argparse.ArgumentParser(add_help=False)
    group = reading.add_argument_group("reading the frames")
    group.add_argument("--hdu", type=_hdu, default=0, metavar="N|NAME",
                       help="the image HDU of every file, by index or name (default 0)")
    group.add_argument("--mask-hdu", type=_hdu, metavar="N|NAME",
                       help="an HDU of every file whose nonzero pixels mark no-data, "
                            "e.g. DQ or MASK")
    group.add_argument("--blank", type=_blank, metavar="V",
                       help="a pixel value that marks no-data")
    running = argparse.ArgumentParser(add_help=False)
    group = running.add_argument_group("running")
    group.add_argument("--workers", type=_worker_count, metavar="N",
                       help="threads to use, at most %d (default: every core)" % _MAX_WORKERS)
    group.add_argument("--memory-limit", type=_memory_limit,
                       default=stack.DEFAULT_MEMORY_LIMIT, metavar="SIZE",
                       help="working-set budget, e.g. 512MiB or 2GB (default %(default)s); "
                            "it bounds the rows combined at once, or the frames resampled "
                            "or binned at once")
    group.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                       help="show a progress bar on stderr (default: when it is a terminal)")
    group.add_argument("--overwrite", action="store_true",
                       help="replace existing outputs (inputs are never replaced)")

    def command(name, run, help, example, parents):
        p = commands.add_parser(name, help=help, description=help[0].upper() + help[1:] + ".",
                                epilog=example, parents=parents,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
        p.set_defaults(run=run)
        p.add_argument("files", nargs="+", metavar="FILE", help="FITS files, one frame each")
        return p

    p = command("combine", _run_combine, "sigma-clipped mean of a stack, optionally aligned",
                _COMBINE_EXAMPLE, [reading, running])
    p.add_argument("-o", "--output", required=True, metavar="OUT.fits",
                   help="the FITS file to write")
    p.add_argument("--kappa", type=_kappa, default=stack.DEFAULT_KAPPA,
                   help="rejection threshold in standard deviations (default %(default)s)")
    p.add_argument("--niter", type=_niter, default=stack.DEFAULT_NITER,
                   help="clipping passes (default %(default)s)")
    how = p.add_mutually_exclusive_group()
    how.add_argument("--shifts", metavar="TABLE",
                     help="align the frames first, from this CSV or ECSV table")
    _wcs_options(p, how)
    p.add_argument("--counts", action="store_true",
                   help="also write the valid and surviving sample counts (NVALID, NKEPT)")
    p.add_argument("--method", choices=stack.METHODS, default=stack.DEFAULT_METHOD,
                   help="how each pixel's valid samples are combined (default %(default)s, "
                        "the sigma-clipped mean)")
    p.add_argument("--nlow", type=_niter, default=1,
                   help="minmax: lowest samples dropped (default %(default)s)")
    p.add_argument("--nhigh", type=_niter, default=1,
                   help="minmax: highest samples dropped (default %(default)s)")
    for name, what in (("scale", "multiply each frame's samples by"),
                       ("zero", "add to each frame's samples"),
                       ("weights", "weight each frame's samples in the mean by")):
        p.add_argument("--" + name, type=_per_frame_spec, metavar="KEY|median|V,V,...",
                       help="%s: a header keyword, 'median' (scale and zero, relative to the "
                            "first frame) or one number per frame" % what)
    p.add_argument("--stats-section", type=_section, metavar="R0:R1,C0:C1",
                   help="rows and columns of each frame whose median 'median' takes "
                        "(default: the whole frame)")
    p.add_argument("--uncertainty", action="store_true",
                   help="also write the uncertainty (UNCERT: the survivors' standard "
                        "deviation over the square root of their number) and NREJ")
    p.add_argument("--rejected", metavar="DIR",
                   help="write, per input, a uint8 mask of its rejected samples to "
                        "DIR/<name>.rejected.fits")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on the dask.distributed scheduler at ADDRESS (e.g. "
                        "tcp://host:8786); the files must sit on a path its workers share")
    p.add_argument("--workdir", metavar="DIR",
                   help="accepted and unused: aligned frames are no longer kept on disk")

    p = command("align", _run_align, "resample every frame by its row of a shifts table",
                _ALIGN_EXAMPLE, [reading, running])
    how = p.add_mutually_exclusive_group(required=True)
    how.add_argument("--shifts", metavar="TABLE",
                     help="CSV or ECSV table of dy, dx (and angle, factor) per file")
    _wcs_options(p, how)
    p.add_argument("-o", "--output", required=True, metavar="DIR",
                   help="directory for the aligned frames (created if missing)")

    p = command("register", _run_register,
                "find each frame's shift onto a reference from the pixels",
                _REGISTER_EXAMPLE, [reading, running])
    p.add_argument("-o", "--output", required=True, metavar="TABLE",
                   help="the shifts table to write (CSV, or ECSV when it ends in .ecsv)")
    p.add_argument("--reference", type=_reference, metavar="FILE|INDEX",
                   help="the frame the others are registered onto: a FITS file, or an "
                        "index among the files counted from 0 (default 0)")
    p.add_argument("--upsample", type=_positive_int, default=stack.DEFAULT_UPSAMPLE,
                   metavar="N", help="locate the correlation peak to 1/N pixel "
                                     "(default %(default)s)")
    p.add_argument("--region", type=_positive_int, metavar="N",
                   help="correlate the central N x N pixels (default: the whole frame, up "
                        "to 1024 x 1024)")
    p.add_argument("--min-quality", type=_kappa, default=stack.DEFAULT_MIN_QUALITY,
                   metavar="Q", help="warn about a frame whose quality is below Q "
                                     "(default %(default)s)")
    p.add_argument("--wcs", action="store_true",
                   help="fit each frame's shift, rotation and scale through the WCS instead "
                        "(columns dy, dx, angle, factor and the fit's residual)")
    p.add_argument("--wcs-tolerance", type=_positive_float, metavar="PX",
                   help="with --wcs, the largest residual of a frame's fit, in pixels "
                        "(default %g)" % stack.DEFAULT_WCS_TOLERANCE)

    p = command("bin", _run_bin, "halve every frame by 2x2 binning", _BIN_EXAMPLE,
                [reading, running])
    p.add_argument("-o", "--output", required=True, metavar="DIR",
                   help="directory for the binned frames (created if missing)")

    p = commands.add_parser("info", help="shape, type, blank and NaN counts of FITS images",
                            description="Shape, type, blank and NaN counts of FITS images, "
                                        "read in bands of rows.",
                            epilog=_INFO_EXAMPLE,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    p.set_defaults(run=_run_info)
    p.add_argument("files", nargs="+", metavar="FILE", help="FITS files")
    p.add_argument("--hdu", type=_hdu, default=0, metavar="N|NAME",
                   help="the HDU to describe, by index or name (default 0)")
    return parser


def _wcs_options(p, how):
    """--align wcs in the group ``how`` (beside --shifts), --reference and
    --wcs-tolerance."""
    how.add_argument("--align", choices=["wcs"],
                     help="align the frames first, each fitted onto the reference through "
                          "the two celestial WCS (shift, rotation and scale)")
    p.add_argument("--reference", type=_reference, metavar="FILE|INDEX",
                   help="with --align wcs, the frame whose pixel grid the others are mapped "
                        "onto: a FITS file, or an index among the files counted from 0 "
                        "(default 0)")
    p.add_argument("--wcs-tolerance", type=_positive_float, metavar="PX",
                   help="with --align wcs, the largest residual of a frame's fit, in pixels "
                        "(default %g)" % stack.DEFAULT_WCS_TOLERANCE)


def _reference(text):
    """An index when the text is a whole number, else a file's path."""
    text = text.strip()
    if not text:
        raise argparse.ArgumentTypeError("a reference is a FITS file or an index, not empty")
    return int(text) if text.isdigit() else text


def _hdu(text):
    text = text.strip()
    if not text:
        raise argparse.ArgumentTypeError("an HDU is an index or a name, not empty")
    return int(text) if text.isdigit() else text


def _checked(convert, accept, wanted):
    """An argparse type: ``convert`` the text, then refuse what ``accept``
    does not take, as a usage error."""
    def parse(text):
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None or not accept(value):
            raise argparse.ArgumentTypeError("%r is not %s" % (text, wanted))
        return value
    return parse


_positive_int = _checked(int, lambda n: n >= 1, "a positive integer")
# Threads past this are a typing slip, not a machine: each costs a stack.
_MAX_WORKERS = 4096
_worker_count = _checked(int, lambda n: 1 <= n <= _MAX_WORKERS,
                         "a number of threads from 1 to %d" % _MAX_WORKERS)


def _per_frame_spec(text):
    """--scale, --zero, --weights: numbers separated by commas, or a word
    (a header keyword or 'median')."""
    if "," in text or _is_float(text):
        try:
            values = [float(v) for v in text.split(",")]
        except ValueError:
            raise argparse.ArgumentTypeError("%r is neither a header keyword nor numbers "
                                             "separated by commas" % text) from None
        if not all(math.isfinite(v) for v in values):
            raise argparse.ArgumentTypeError("%r: every value must be finite" % text)
        return values
    if not text.strip():
        raise argparse.ArgumentTypeError("an empty keyword")
    return text


def _is_float(text):
    try:
        float(text)
        return True
    except ValueError:
        return False


def _section(text):
    try:
        rows, cols = text.split(",")
        (r0, r1), (c0, c1) = rows.split(":"), cols.split(":")
        return int(r0), int(r1), int(c0), int(c1)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not R0:R1,C0:C1" % text) from None
_niter = _checked(int, lambda n: n >= 0, "an integer >= 0")
_positive_float = _checked(float, lambda v: 0 < v < math.inf, "a finite number > 0")
_kappa = _checked(float, lambda k: 0 <= k < math.inf, "a finite number >= 0")
# Samples are float32: a finite blank beyond its range would become an
# infinity and mark every infinite pixel as no-data instead.
_FLOAT32_MAX = 3.4028234663852886e38
_blank = _checked(float, lambda v: not math.isnan(v) and (math.isinf(v)
                                                         or abs(v) <= _FLOAT32_MAX),
                  "a number within float32's range (NaN pixels are no-data already)")


def _memory_limit(text):
    try:
        stack.parse_memory_limit(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))
    except OverflowError:
        raise argparse.ArgumentTypeError("memory limit %r is too large" % (
            text if len(text) <= 24 else text[:20] + "..."))
    return text


# ---------------------------------------------------------------------------
# Outputs
# ---------------------------------------------------------------------------

class _InputIndex:
    """The files a command reads (FITS files and tables), by identity, so
    that an output is matched against all of them with one stat: the same
    file through any symbolic or hard link has the same (device, inode)."""

    def __init__(self, paths):
        self._by_id, self._by_path = {}, {}
        for p in paths:
            key, real = _identity(p)
            if key is not None:
                self._by_id.setdefault(key, p)
            else:  # missing: reported when it is read; matched by its path
                self._by_path.setdefault(real, p)

    def find(self, path, identity=None):
        """The input that ``path`` is, or None; ``identity`` is
        _identity(path) when the caller has it."""
        key, real = identity or _identity(path)
        return self._by_id.get(key) if key is not None else self._by_path.get(real)


def _identity(path):
    """((st_dev, st_ino), None) of an existing file, or (None, its real
    path) for one that does not exist."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None, os.path.realpath(path)
    return (st.st_dev, st.st_ino), None


def _check_output_file(path, inputs, overwrite, directory_made=False):
    """Refuse, before any work, an output that is an input (``inputs``, an
    _InputIndex, or None), exists without --overwrite, is a directory, or
    whose directory does not exist (unless it will be made)."""
    identity = _identity(path)
    hit = inputs.find(path, identity) if inputs is not None else None
    if hit is not None:
        raise stack.InputError("%s: the output is the input %s; inputs are never "
                               "overwritten" % (path, hit))
    _check_output_target(path, identity, overwrite)
    directory = os.path.dirname(os.path.abspath(path))
    if directory_made:
        directory = os.path.dirname(directory)
    if not os.path.isdir(directory):
        raise FileNotFoundError(errno.ENOENT, "cannot be written: the directory %s does not "
                                "exist" % directory, path)


def _check_output_target(path, identity, overwrite):
    if identity[0] is not None:
        if os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, "is a directory, not a file to write", path)
        if not overwrite:
            raise FileExistsError(errno.EEXIST, "exists; pass --overwrite to replace it", path)
    elif os.path.lexists(path) and not overwrite:  # a dangling symbolic link
        raise FileExistsError(errno.EEXIST, "exists; pass --overwrite to replace it", path)


def _output_paths(directory, inputs, overwrite, tables=()):
    """DIR/<basename> for every input, refused when two inputs share a
    basename, when one would be an input or a table, or exists without
    --overwrite.  One stat per file, whatever the number of files."""
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise NotADirectoryError(errno.ENOTDIR, "is not a directory", directory)
    parent = os.path.dirname(os.path.abspath(directory))
    if not os.path.isdir(parent):
        raise FileNotFoundError(errno.ENOENT, "cannot be written: the directory %s does not "
                                "exist" % parent, directory)
    index = _InputIndex(list(inputs) + [t for t in tables if t])
    targets = []
    seen = {}
    for p in inputs:
        target = os.path.join(directory, os.path.basename(p))
        if target in seen:
            raise stack.InputError("%s and %s would both be written to %s; give inputs with "
                                   "distinct names" % (seen[target], p, target))
        seen[target] = p
        identity = _identity(target)
        hit = index.find(target, identity)
        if hit is not None:
            raise stack.InputError("%s: would overwrite the input %s; inputs are never "
                                   "overwritten" % (target, hit))
        _check_output_target(target, identity, overwrite)
        targets.append(target)
    return targets


def _write_frames(cube, headers, targets, args, bytes_per_frame):
    """Compute the frames of ``cube`` (one dask chunk each), as many at once
    as --memory-limit holds at ``bytes_per_frame`` each, write them to a
    staging directory beside the targets, and rename them into place once
    all are written."""
    import dask

    directory = os.path.dirname(os.path.abspath(targets[0]))
    created = not os.path.isdir(directory)
    if created:
        os.mkdir(directory)
    threads = max(1, min(args.workers or os.cpu_count() or 1,
                         stack.parse_memory_limit(args.memory_limit) // bytes_per_frame))
    staging = tempfile.mkdtemp(prefix=".imagecube-", dir=directory)
    placed = False
    try:
        staged = [os.path.join(staging, os.path.basename(t)) for t in targets]
        blocks = cube.to_delayed().ravel()
        tasks = [dask.delayed(_stage_frame)(b, h, s, t)
                 for b, h, s, t in zip(blocks, headers, staged, targets)]
        with _progress(args.progress):
            dask.compute(*tasks, scheduler="threads", num_workers=threads)
        _place_frames(staged, targets, args.overwrite)
        placed = True
    except BaseException:
        # Interrupted, the scheduler's threads may still be writing frames:
        # remove them again at exit, once those threads have been joined.
        atexit.register(_remove_staging, staging, directory if created else None)
        raise
    finally:
        _remove_staging(staging, directory if created and not placed else None)


def _remove_staging(staging, made=None):
    """Remove the staging directory, and the output directory ``made`` by
    this run when no frame was placed in it."""
    shutil.rmtree(staging, ignore_errors=True)
    if made is not None:
        with contextlib.suppress(OSError):
            os.rmdir(made)


def _place_frames(staged, targets, overwrite):
    """Move the staged frames to their targets: over existing files with
    --overwrite; otherwise each by a link that fails if the target exists
    (another run may have made it since the checks), and then the frames
    already placed, this run's own, are taken back."""
    if overwrite:
        for s, t in zip(staged, targets):
            os.replace(s, t)
        return
    placed = []
    try:
        for s, t in zip(staged, targets):
            _place_exclusively(s, t)
            placed.append(t)
    except BaseException as e:
        for t in placed:
            with contextlib.suppress(OSError):
                os.unlink(t)
        if isinstance(e, FileExistsError):
            raise FileExistsError(errno.EEXIST, "%s; pass --overwrite to replace it"
                                  % e.strerror, e.filename) from None
        raise


def _stage_frame(block, header, path, target):
    """Write one frame to its staging ``path``; a failure names its
    ``target``, the file the user asked for."""
    from astropy.io import fits

    try:
        stack.write_fits_atomically(fits.HDUList([fits.PrimaryHDU(block[0], header=header)]),
                                    path)
    except OSError as e:
        if e.filename != path:
            raise
        raise OSError(e.errno, e.strerror, target) from e
    return path


def _plain_header(header):
    """A frame's header for float32 data in a primary HDU: without the
    keywords that describe the stored data or the extension."""
    if header is None:
        return None
    header = header.copy()
    _strip_data_keywords(header)
    return header


def _aligned_header(header, transform):
    header = _plain_header(header)
    if header is None:
        from astropy.io import fits

        header = fits.Header()
    # The WCS moves with the content as stack.combine's header does.
    header = _header_after_transform(header, transform)
    for line in _history_cards("imagecube align: %s" % _transform_text(transform)):
        header.add_history(line)
    return header


class _progress:
    """dask's progress bar on stderr, when asked for or stderr is a terminal."""

    def __init__(self, wanted):
        if wanted is None:
            wanted = bool(getattr(sys.stderr, "isatty", lambda: False)())
        self.bar = None
        if wanted:
            from dask.diagnostics import ProgressBar

            self.bar = ProgressBar(out=sys.stderr)

    def __enter__(self):
        if self.bar is not None:
            self.bar.__enter__()
        return self

    def __exit__(self, *exc):
        if self.bar is not None:
            self.bar.__exit__(*exc)
        return False


# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------

class _AstropyMessages:
    """Within it, astropy's warnings and its logger's records are kept
    instead of printed; `texts` gives them once each."""

    def __enter__(self):
        from astropy import log

        self._logger = log
        self._logged = []
        self._catcher = warnings.catch_warnings(record=True)
        self._warned = self._catcher.__enter__()
        warnings.simplefilter("always")
        self._logger.addFilter(self._keep)
        return self

    def __exit__(self, *exc):
        self._logger.removeFilter(self._keep)
        self._catcher.__exit__(*exc)
        return False

    def _keep(self, record):
        self._logged.append(record.getMessage())
        return False

    def texts(self):
        seen = []
        for text in [str(w.message) for w in self._warned] + self._logged:
            text = " ".join(text.split())
            # The heading and the indexing note astropy puts around a
            # verification report say nothing about the file.
            if text.endswith(":") or text.startswith("Note: astropy"):
                continue
            if text not in seen:
                seen.append(text)
        return seen


def _describe_file(path, hdu):
    """The columns of `info` for one file, reading its pixels in bands."""
    import numpy as np
    from astropy.io import fits

    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "is a directory, not a FITS file", path)
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, "no such file", path)
    try:
        hdul = fits.open(path, memmap=False, lazy_load_hdus=True,
                         do_not_scale_image_data=True)
    except (OSError, ValueError, TypeError) as e:
        raise stack.InputError("%s: not a readable FITS file: %s" % (path, e)) from e
    with hdul:
        try:
            image = hdul[hdu]
        except (KeyError, IndexError):
            raise stack.InputError("%s: has no HDU %r (it has %s)" % (
                path, hdu, ", ".join("%d:%s" % (i, h.name) for i, h in enumerate(hdul))))
        header = image.header
        if not getattr(image, "is_image", False) or header.get("NAXIS", 0) == 0:
            raise stack.InputError("%s: HDU %r holds no image" % (path, hdu))
        naxis = header["NAXIS"]
        shape = tuple(header["NAXIS%d" % i] for i in range(naxis, 0, -1))
        bitpix = header["BITPIX"]
        if bitpix not in fits.BITPIX2DTYPE:
            raise stack.InputError("%s: HDU %r has BITPIX %r, not a FITS image type"
                                   % (path, hdu, bitpix))
        dtype = _value_type(bitpix, header)
        blank = header.get("BLANK") if bitpix > 0 else None
        row_bytes = abs(bitpix) // 8 * max(1, int(np.prod(shape[1:], dtype=np.int64)))
        if not isinstance(image, fits.CompImageHDU):
            _check_complete(path, hdul, hdu, row_bytes * shape[0])
        step = max(1, _INFO_BAND_BYTES // row_bytes)
        # astropy has no section reader for a tile-compressed image: it is
        # decompressed whole.
        bands = ((image.data,) if isinstance(image, fits.CompImageHDU) else
                 (image.section[r0:r0 + step] for r0 in range(0, shape[0], step)))
        nblank = nnan = 0
        try:
            for band in bands:
                band = np.asarray(band)
                if blank is not None:
                    nblank += int(np.count_nonzero(band == blank))
                if bitpix < 0:
                    nnan += int(np.count_nonzero(np.isnan(band)))
        except Exception as e:  # astropy and its decompressor raise many kinds
            raise stack.InputError("%s: cannot read HDU %r: %s" % (path, hdu, e)) from e
    return (path, str(hdu), "x".join(str(n) for n in shape), dtype, str(bitpix),
            "-" if blank is None else str(blank), "-" if blank is None else str(nblank),
            str(nnan) if bitpix < 0 else "-")


# BZERO, with BSCALE 1, by which FITS stores the integer types it has no
# BITPIX for (the standard's convention).
_OFFSET_TYPES = {(8, -128): "int8", (16, 2 ** 15): "uint16", (32, 2 ** 31): "uint32",
                 (64, 2 ** 63): "uint64"}


def _value_type(bitpix, header):
    """The type of an image's values: BITPIX's, or the unsigned (or, for
    BITPIX 8, signed) type that BZERO offsets it to."""
    import numpy as np
    from astropy.io import fits

    bscale, bzero = header.get("BSCALE", 1), header.get("BZERO", 0)
    if bscale == 1 and (bitpix, bzero) in _OFFSET_TYPES:
        return _OFFSET_TYPES[bitpix, bzero]
    return np.dtype(fits.BITPIX2DTYPE[bitpix]).name


def _check_complete(path, hdul, hdu, nbytes):
    """Refuse a file that ends before the image's last byte, which astropy
    would read as a short array."""
    index = hdu if isinstance(hdu, int) else hdul.index_of(hdu)
    start = hdul.fileinfo(index)["datLoc"]
    size = os.path.getsize(path)
    if start + nbytes > size:
        raise stack.InputError("%s: the file ends inside the image of HDU %r (truncated?): "
                               "it has %d bytes of the image's %d"
                               % (path, hdu, max(0, size - start), nbytes))


def _rows_by_input(path, table, inputs):
    """For each input, the index of the one row of ``table`` naming it."""
    import numpy as np

    base = os.path.dirname(os.path.abspath(path))
    find = _input_finder(inputs)
    row_of = [None] * len(inputs)
    for r, value in enumerate(table["file"]):
        where = "%s: row %d" % (path, r + 1)
        if value is np.ma.masked or not str(value).strip():
            raise stack.InputError("%s: the file column is empty" % where)
        name = str(value).strip()
        hits = find(name, base)
        if not hits:
            raise stack.InputError("%s: file %r is not among the inputs" % (where, name))
        if len(hits) > 1:
            raise stack.InputError("%s: file %r matches several inputs (%s); give its path"
                                   % (where, name, ", ".join(inputs[i] for i in hits)))
        i = hits[0]
        if row_of[i] is not None:
            raise stack.InputError("%s: rows %d and %d both name %s"
                                   % (path, row_of[i] + 1, r + 1, inputs[i]))
        row_of[i] = r
    missing = [p for p, r in zip(inputs, row_of) if r is None]
    if missing:
        raise stack.InputError("%s: no row for %s; every input needs one row"
                               % (path, ", ".join(missing)))
    return row_of


def _input_finder(inputs):
    """A function find(name, table_dir) giving, in order, the indices of the
    inputs that a table's file name denotes: the same file (a relative name
    taken from the current directory or the table's), or, for a bare name,
    any input of that basename.  Each input is looked at once, each name
    once, so that a table of thousands of rows matches in linear time."""
    by_basename, by_id, by_path = {}, {}, {}
    for i, p in enumerate(inputs):
        by_basename.setdefault(os.path.basename(p), []).append(i)
        key, real = _identity(p)
        if key is not None:
            by_id.setdefault(key, []).append(i)
        else:
            by_path.setdefault(real, []).append(i)

    def find(name, table_dir):
        hits = set()
        if os.path.basename(name) == name:
            hits.update(by_basename.get(name, ()))
        candidates = [name] if os.path.isabs(name) else [name, os.path.join(table_dir, name)]
        for c in candidates:
            key, real = _identity(c)
            hits.update(by_id.get(key, ()) if key is not None else by_path.get(real, ()))
        return sorted(hits)
    return find


# Header keywords whose values the commands compute with when a frame's WCS
# follows its resampling or binning.
def _first_header(path, hdu):
    """The header of ``path``'s image HDU, as the stack reads it."""
    from astropy.io import fits

    try:
        with fits.open(path, memmap=False, lazy_load_hdus=True) as hdul:
            return hdul[hdu].header.copy()
    except (KeyError, IndexError, OSError, ValueError, TypeError):
        return None  # reported, with its reason, when the stack is opened


def _checked_header(path, make, header, *args):
    """make(header, *args), the header of an output frame, with an error
    that names ``path`` and the keyword when the WCS cannot follow."""
    _check_wcs_numbers(path, header)
    try:
        return make(header, *args)
    except (ValueError, TypeError, ArithmeticError) as e:
        raise stack.InputError("%s: its header's WCS cannot follow the frame: %s"
                               % (path, e)) from e


def _number(path, table, column, r, input_name):
    """The table's value in ``column`` at row ``r`` as a finite float."""
    import numpy as np

    value = table[column][r]
    where = "%s: row %d (%s), column %s" % (path, r + 1, input_name, column)
    if value is np.ma.masked:
        raise stack.InputError("%s: missing value" % where)
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise stack.InputError("%s: %r is not a number" % (where, str(value))) from None
    if not math.isfinite(v):
        raise stack.InputError("%s: %r is not a finite number" % (where, str(value)))
    if column == "factor" and v == 0:
        raise stack.InputError("%s: a factor of 0 maps every pixel to infinity" % where)
    return v


def _same_file(a, b):
    if os.path.exists(a) and os.path.exists(b):
        return os.path.samefile(a, b)
    return os.path.realpath(a) == os.path.realpath(b)


def _connect(address):
    """A client of the scheduler the user named; no address is ever assumed."""
    try:
        from distributed import Client
    except ImportError as e:
        raise OSError("--scheduler needs dask.distributed, which is not installed") from e
    try:
        return Client(address, set_as_default=False)
    except (OSError, ValueError, TypeError) as e:
        raise ConnectionError("cannot connect to the scheduler at %s: %s" % (address, e)) from e


def _describe(e):
    if isinstance(e, OSError) and e.filename is not None and e.strerror:
        return "%s: %s" % (e.filename, e.strerror)
    return str(e)


def _naming(path, e):
    """The message of ``e``, led by ``path`` unless it names it already."""
    message = _describe(e) if isinstance(e, (ValueError, OSError)) else \
        "%s: %s" % (type(e).__name__, e)
    return message if message.startswith(path + ":") else "%s: %s" % (path, message)


def _error(message):
    print("imagecube: error: %s" % message, file=sys.stderr)


def _warning(message):
    print("imagecube: warning: %s" % message, file=sys.stderr)
