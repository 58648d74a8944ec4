"""morlavine: the detector screening of a neutron diffractometer, from Python.

Run files as numpy arrays, and the screening job as one call:

    import morlavine

    run = morlavine.read_run("data/MVD01002.raw", period=1)
    run.counts        # numpy int32 (spectra, channels), spectrum 1 and channel 1 first
    run.tof           # numpy float32 (channels + 1,), boundaries in microseconds

    result = morlavine.screen("work/example")   # as morlavine_new run there
    mask = morlavine.mask(result)                # numpy bool (spectra,), detectors
    good = run.counts[~mask.spectra]

read_run reads RAW files (plain or byte-relative compressed) and NeXus HDF5
files, in histogram form or recorded as events (histogrammed into the channels
of tof_bins, or of the file's own boundaries).

screen runs the job in a working directory that holds morlavine.dat exactly
as morlavine_new does there: the same files, byte for byte, its standard
output in morlavine.log, and returns summary() of the finished job: the dict
that `morlavine_summary DIR --json - --every-spectrum` prints.

Errors are exceptions carrying the message the programs print on standard
error: Stopped where morlavine_new ends with status 1 (a stage stopped the
job: a limit exceeded, a required file missing, a value refused), InputError
where it ends with status 2 (a missing or damaged file, a value that cannot be
used, named with the file and, for NeXus runs, the HDF5 path); both derive
from Error. What the programs pass over or replace comes as a Python warning
of category morlavine.Warning. Ctrl-C during screen ends the job as SIGINT
ends morlavine_new (the file being written is given up, the files already in
place are whole) and raises KeyboardInterrupt.

The calls share the program's one set of records, the process's working
directory and its standard streams: they run one at a time (a call from
another thread waits), with the interpreter's lock released, so other Python
threads go on meanwhile. While a call runs, whatever any thread writes to the
process's file descriptors 1 and 2 goes where the call's output goes (the
log, or the text kept for the warnings), and relative paths are taken from the
job's directory during screen.
"""

import json as _json
import numbers as _numbers
import os as _os
import sys as _sys
import warnings as _warnings
from typing import NamedTuple as _NamedTuple

import numpy as _np

from . import _morlavine

__all__ = [
    "Error", "Stopped", "InputError", "Warning",
    "Run", "Mask", "DETECTOR_DTYPE",
    "read_run", "screen", "summary", "mask",
]

__version__ = "0.1.0"


class Error(Exception):
    """A call of the module failed; the base of Stopped and InputError.

    str(error) is the reason as the programs print it on standard error
    (without their name in front). Attributes: status, the exit status
    morlavine_new would have ended with; stderr, all it wrote on standard
    error; report, what the RAW library reported on standard output.
    """

    def __init__(self, message, status=None, stderr="", report=""):
        super().__init__(message)
        self.status = status
        self.stderr = stderr
        self.report = report


class Stopped(Error):
    """A stage stopped the job (morlavine_new's exit status 1): a limit
    exceeded, a required file missing, a value in an input file refused.
    The listing files written before the stop stay; the message names them."""


class InputError(Error):
    """An input/output error or unusable input (morlavine_new's exit status
    2): a missing, damaged or unreadable file, a wrong period, tof_bins that
    are not three numbers, a directory without morlavine.dat."""


class Warning(UserWarning):  # noqa: A001 (the name the module's users see)
    """What the programs passed over or replaced and went on without
    ("morlavine_new: warning: ..." on standard error)."""


DETECTOR_DTYPE = _np.dtype([
    ("number", "<i4"),
    ("spectrum", "<i4"),
    ("two_theta", "<f4"),
    ("l2", "<f4"),
    ("phi", "<f4"),
    ("delay", "<f4"),
])


def _attribute(name, doc):
    """A read-only attribute of a Run, held in its slot _name."""
    slot = "_" + name
    return property(lambda self: getattr(self, slot), doc=doc)


_RUN_ATTRIBUTES = {
    "path": "The file read, as given.",
    "kind": 'What the file is: "raw" (a RAW file), "nexus" (a NeXus file of '
            'histograms) or "events" (a NeXus file with counts recorded as events).',
    "number": "The run number (item RUN).",
    "title": "The run's title (item TITL), trailing blanks removed.",
    "instrument": "The instrument's name (item NAME), trailing blanks removed.",
    "periods": "The number of periods of the run (item NPER).",
    "period": "The period read (1 to periods).",
    "counts": "numpy int32 array (spectra, channels): the counts of spectra 1 to "
              "NSP1 in channels 1 to NTC1 (channel 0, before the first boundary, "
              "left out). A view of the buffer the file was read into: no copy.",
    "tof": "numpy float32 array (channels + 1,): the channel boundaries in "
           "microseconds as the job uses them (a RAW run's clock ticks times the "
           "prescale, shifted by the acquisition delay; a NeXus run's as given; "
           "an event run's from tof_bins when given).",
    "spectra": "numpy int32 array (spectra,): the spectrum number of each row of counts.",
    "detectors": "numpy structured array, one row per detector, of dtype "
                 "DETECTOR_DTYPE: number (the user detector number, UDET), spectrum "
                 "(the spectrum it feeds, from the run's spectrum-of-detector table; 0 for none), "
                 "two_theta (degrees, "
                 "TTHE), l2 (the secondary flight path in metres, LEN2), phi (the "
                 "azimuthal angle in degrees; 0 for a RAW run), delay (microseconds, DELT).",
    "monitors": "numpy int32 array: the spectra of the monitors (MDET).",
}


class Run:
    """One period of one run file, read whole by read_run.

    Spectra are numbered from 1: row i of counts is spectrum spectra[i] =
    i + 1, the same numbering as the job's spec.bad and as mask().spectra.
    """

    __slots__ = tuple("_" + k for k in _RUN_ATTRIBUTES)

    def __repr__(self):
        return ("<morlavine.Run %s (%s) run %d period %d of %d: %d spectra x %d channels>"
                % (self.path, self.kind, self.number, self.period, self.periods,
                   self.counts.shape[0], self.counts.shape[1]))


for _name, _doc in _RUN_ATTRIBUTES.items():
    setattr(Run, _name, _attribute(_name, _doc))
del _name, _doc


class Mask(_NamedTuple):
    """The spectra to mask and the detectors they cover, from mask()."""

    spectra: _np.ndarray
    detectors: _np.ndarray


Mask.spectra.__doc__ = "numpy bool array (spectra,): True for a spectrum to mask, spectrum 1 first."
Mask.detectors.__doc__ = ("numpy int32 array: the user detector numbers feeding a masked spectrum, "
                          "ascending, each once (empty when the job's detector table is not known).")


def _lines_of(text, program):
    """Standard error's lines: (warnings, the other lines), the program's name taken off."""
    prefix = program + ": "
    warns, other = [], []
    for line in text.splitlines():
        if not line.strip():
            continue
        body = line[len(prefix):] if line.startswith(prefix) else line
        if body.startswith("warning: "):
            warns.append(body[len("warning: "):])
        else:
            other.append(body)
    return warns, other


def _warn(messages):
    for m in messages:
        _warnings.warn(m, Warning, stacklevel=3)


def _bins_text(tof_bins):
    """tof_bins as the program's LOW,STEP,HIGH; InputError when not three numbers."""
    if tof_bins is None:
        return None
    bad = isinstance(tof_bins, (str, bytes))
    values = []
    if not bad:
        try:
            values = list(tof_bins)
        except TypeError:
            bad = True
    if bad or len(values) != 3 or not all(
            isinstance(v, _numbers.Real) and not isinstance(v, bool) for v in values):
        raise InputError("tof_bins must be three numbers (low, step, high) in microseconds, not %r"
                         % (tof_bins,), status=2)
    return ",".join(repr(float(v)) for v in values)


def _path_text(path, what):
    """A path as text; InputError for one that no file can have (a NUL in it)."""
    text = _os.fsdecode(_os.fspath(path))
    if "\0" in text:
        raise InputError("the %s %r holds a NUL character, which no path may hold" % (what, text), status=2)
    return text


def _fail(status, message, stderr, report=""):
    cls = Stopped if status == 1 else InputError if status == 2 else Error
    return cls(message, status=status, stderr=stderr, report=report)


def read_run(path, period=1, tof_bins=None):
    """Read one period of a run file whole; returns a Run.

    path: a RAW file (counts plain or byte-relative compressed) or a NeXus
    HDF5 file (histograms, or counts recorded as events), told apart by its
    first bytes. period: 1 to the run's number of periods. tof_bins:
    (low, step, high) in microseconds, the channels of a run recorded as
    events, as morlavine_new's --tof-bins LOW,STEP,HIGH (step > 0: channels
    step wide; step < 0: each 1 + |step| times as wide as the one before; the
    last ending at high); they replace the file's own boundaries, with a
    warning. The counts are those the job reads, the boundaries those it
    uses.

    Raises InputError naming the file and the value: a missing or damaged
    file, a period outside the run's, tof_bins that are not three numbers or
    that the program refuses. The file is closed again whatever happens.
    """
    if isinstance(period, bool) or not isinstance(period, _numbers.Integral):
        raise InputError("period must be a whole number, not %r" % (period,), status=2)
    path = _path_text(path, "run file")
    bins = _bins_text(tof_bins)
    if not -2**31 <= int(period) < 2**31:
        raise InputError("%s: period %d is outside the run's periods" % (path, period), status=2)
    status, message, err, out, tables = _morlavine.read_run(path, int(period), bins)
    warns, other = _lines_of(err, "morlavine_new")
    _warn(warns)
    if tables is None:
        raise _fail(status, message or "\n".join(other), err, out)
    run = Run()
    run._path = path
    run._period = int(period)
    for k in ("kind", "number", "title", "instrument", "periods", "counts", "tof", "spectra", "monitors"):
        setattr(run, "_" + k, tables[k])
    det = _np.empty(len(tables["det_number"]), dtype=DETECTOR_DTYPE)
    det["number"] = tables["det_number"]
    det["spectrum"] = tables["det_spectrum"]
    for k in ("two_theta", "l2", "phi", "delay"):
        det[k] = tables[k]
    run._detectors = det
    return run


def screen(directory, threads=None, tof_bins=None):
    """Run the screening job in directory, as morlavine_new does there;
    returns summary(directory) of the finished job.

    directory must hold morlavine.dat. The job writes the same files as
    `morlavine_new > morlavine.log` run in it, byte for byte, with its
    standard output in morlavine.log. threads: the number of threads that
    share the work on the counts (1 to 256; None: MORLAVINE_THREADS, or
    every CPU the process may use); the files are the same for any number.
    tof_bins: (low, step, high) for NeXus runs recorded as events, as
    morlavine_new's --tof-bins (see read_run).

    Raises Stopped when a stage stopped the job (status 1), InputError on an
    input/output error or unusable input (status 2), KeyboardInterrupt when
    Ctrl-C (SIGINT) ended it: the file being written is given up, those in
    place are whole, and the message says which runs were screened. The
    warnings of the job come as morlavine.Warning.
    """
    directory = _path_text(directory, "directory")
    args = []
    bins = _bins_text(tof_bins)
    if bins is not None:
        args = ["--tof-bins", bins]
    if threads is None:
        count = 0
    elif isinstance(threads, bool) or not isinstance(threads, _numbers.Integral) or not 1 <= threads <= 256:
        raise InputError("threads must be a whole number from 1 to 256, or None, not %r" % (threads,),
                         status=2)
    else:
        count = int(threads)
    status, _, err, _, interrupted_after = _morlavine.screen(directory, args, count)
    warns, other = _lines_of(err, "morlavine_new")
    _warn(warns)
    message = "\n".join(other)
    if status == 128 + 2:
        raise KeyboardInterrupt(message)
    if status != 0:
        raise _fail(status, message, err)
    if interrupted_after:
        raise KeyboardInterrupt("interrupted as the job ended; its files are complete")
    if other:
        # What a finished job says besides its warnings was asked for (the
        # phase times of MORLAVINE_TIMES): on the interpreter's standard error.
        _sys.stderr.write("".join("morlavine_new: %s\n" % l for l in other))
    # The summary reads the reference run again: its warnings are the job's.
    return _summary(directory, False)


def summary(directory):
    """The summary of the finished job in directory, as a dict: what
    `morlavine_summary DIR --json - --every-spectrum` prints, read with
    json.loads (docs/summary-json.md describes its keys).

    A result that is not current (a file older than the job, a run missing)
    still gives the dict, its "not_current" key saying why, with a warning.
    Raises InputError when the job's files cannot be read.
    """
    return _summary(_path_text(directory, "directory"), True)


def _summary(directory, say_warnings):
    status, message, err, out, text = _morlavine.summary_json(directory)
    warns, other = _lines_of(err, "morlavine_summary")
    if status == 2 or not text:
        raise InputError(message or "\n".join(other) or "no summary of %s" % directory, status=2,
                         stderr=err, report=out)
    if say_warnings:
        # its own lines, and those of the RAW library reading the reference run
        _warn(warns + [l[len("morlavine_new: warning: "):] if l.startswith("morlavine_new: warning: ") else l
                       for l in other])
    return _json.loads(text)


def mask(summary, spikes=None):
    """The mask of a job from its summary (the dict of summary() or
    screen()); returns Mask(spectra, detectors).

    spectra: numpy bool (spectra,), True for every spectrum with a mark
    other than 0 and, when spikes is given, every spectrum with at least
    spikes spikes; spectrum 1 first, so that run.counts[~m.spectra] keeps the
    good spectra. detectors: the user detector numbers feeding those
    spectra, ascending. These are the spectra and detectors of the masks
    that `morlavine_summary --masks` (with --spikes N for spikes=N) writes.
    """
    every = summary.get("every_spectrum") if isinstance(summary, dict) else None
    if not every:
        raise InputError("the summary holds no every_spectrum table (use the dict of "
                         "morlavine.summary() or of morlavine_summary --json - --every-spectrum)",
                         status=2)
    if spikes is not None and (isinstance(spikes, bool) or not isinstance(spikes, _numbers.Integral)
                               or spikes < 1):
        raise InputError("spikes must be a spike count of 1 or more, or None, not %r" % (spikes,),
                         status=2)
    marks = _np.asarray(every["mark"], dtype=_np.int32)
    masked = marks != 0
    if spikes is not None:
        masked |= _np.asarray(every["spikes"], dtype=_np.int64) >= spikes
    detectors = _np.zeros(0, dtype=_np.int32)
    table = summary.get("detectors")
    if table and table.get("number") is not None:
        number = _np.asarray(table["number"], dtype=_np.int32)
        spectrum = _np.asarray(table["spectrum"], dtype=_np.int64)
        inside = (spectrum >= 1) & (spectrum <= masked.size)
        feeds = _np.zeros(number.size, dtype=bool)
        feeds[inside] = masked[spectrum[inside] - 1]
        detectors = _np.unique(number[feeds]).astype(_np.int32)
    return Mask(spectra=masked, detectors=detectors)
