"""The counts of single spectra against time of flight, as the summary hands
them over (`--tof-counts N`) or through rawdump (`rawdump FILE --spectrum N
[--period P]`), and the choice of the spectra shown so."""

import math
import re
import subprocess

RAWDUMP_TIMEOUT = 120
NUM_RE = re.compile(r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$")
INT_RE = re.compile(r"^[+-]?\d+$")


def parse_dump(text):
    """The channel table of `rawdump FILE --spectrum N` output: records of
    numbers only, channel first, then the channel's lower and upper boundary
    (microseconds) and its count. Other records are passed over. Returns
    (channel, t_lo, t_hi, count) lists."""
    rows = []
    for ln in text.splitlines():
        toks = ln.split()
        if len(toks) < 4 or not all(NUM_RE.match(t) for t in toks[:4]):
            continue
        if not INT_RE.match(toks[0]):
            continue
        rows.append((int(toks[0]), float(toks[1]), float(toks[2]), float(toks[3])))
    return rows


def run_rawdump(cmd):
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=RAWDUMP_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, "rawdump could not be run: %s" % e
    out = p.stdout.decode("latin-1", "replace")
    if p.returncode != 0:
        err = (p.stderr.decode("latin-1", "replace").strip() or out.strip()).splitlines()
        return None, "rawdump failed (status %d): %s" % (p.returncode, err[-1] if err else "")
    rows = parse_dump(out)
    if not rows:
        return None, "rawdump printed no channel table"
    return rows, None


def dump_spectrum(rawdump, path, spectrum, period):
    """Counts of one spectrum of one run through rawdump; (rows, None) or
    (None, reason). A period the run does not have is read as period 1, as
    the screening reads it."""
    if period > 1:
        rows, why = run_rawdump([rawdump, path, "--spectrum", str(spectrum), "--period",
                                 str(period)])
        if rows is not None:
            return rows, None
        again, _ = run_rawdump([rawdump, path, "--spectrum", str(spectrum)])
        return (again, None) if again is not None else (None, why)
    return run_rawdump([rawdump, path, "--spectrum", str(spectrum)])


SPECTRUM_RE = re.compile(r"^\s*Spectrum (\d+) of period \d+ \(file spectrum")


def dump_spectra(rawdump, path, spectra, period):
    """Counts of several spectra of one run through one call of rawdump
    (`--spectrum N` once for each), which reads the run once for them all:
    {spectrum: rows} for those it gave. A call that fails, or whose tables
    are not those asked for, gives {}; the spectra left out are then read one
    by one (dump_spectrum), which says why."""
    spectra = list(dict.fromkeys(spectra))
    if len(spectra) < 2:
        return {}
    cmd = [rawdump, path]
    for s in spectra:
        cmd += ["--spectrum", str(s)]
    if period > 1:
        cmd += ["--period", str(period)]
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=RAWDUMP_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        return {}
    if p.returncode != 0:
        return {}
    tables, at = [], None
    for ln in p.stdout.decode("latin-1", "replace").splitlines():
        m = SPECTRUM_RE.match(ln)
        if m:
            at = []
            tables.append((int(m.group(1)), at))
        elif at is not None:
            at.append(ln)
    if [s for s, _ in tables] != spectra:
        return {}
    out = {}
    for s, lines in tables:
        rows = parse_dump("\n".join(lines))
        if rows:
            out[s] = rows
    return out


def summary_counts(data):
    """The counts the summary handed over (`--tof-counts`), as parse_dump
    gives rawdump's: {(run line, spectrum): rows}. A row whose boundary the
    table shows as overflowing is left out, as parse_dump leaves it out."""
    given = data.get("tof_counts")
    out = {}
    if not isinstance(given, dict):
        return out
    for ln in given.get("lines") or []:
        b = ln["boundaries"]
        for sc in ln["counts"]:
            c = sc["counts"]
            rows = [(k, float(b[k - 1]), float(b[k]), float(c[k - 1]))
                    for k in range(1, min(len(c), len(b) - 1) + 1)
                    if b[k - 1] is not None and b[k] is not None]
            if rows:
                out[(ln["line"], sc["spectrum"])] = rows
    return out


def choose_tof(marked, spiky_only, marks, spikes, extremity, max_tof):
    """The spectra shown against time of flight: every mark (-1, +1, -2, +2,
    then any other) and the spiky spectra of mark 0 are represented first,
    each by its most extreme member (the ratio furthest from its group's mean
    in the run that marked it; the most spikes), then the next of each in
    turn, up to max_tof. Returns (chosen in that order, the others ascending)."""
    from .style import mark_order
    kinds = []
    for m in mark_order({marks[s] for s in marked}):
        kinds.append(sorted((s for s in marked if marks[s] == m),
                            key=lambda s: (-extremity.get(s, 0.0), s)))
    kinds.append(sorted(spiky_only, key=lambda s: (-spikes[s], s)))
    chosen = []
    depth = 0
    while len(chosen) < max_tof and any(depth < len(k) for k in kinds):
        for k in kinds:
            if depth < len(k) and len(chosen) < max_tof:
                chosen.append(k[depth])
        depth += 1
    taken = set(chosen)
    return chosen, sorted(s for s in list(marked) + list(spiky_only) if s not in taken)


def extremity(job, views):
    """How far each marked spectrum's ratio lies from its group's mean in the
    run that marked it (or the last run with ratios): |log(ratio / mean)|,
    infinite for a ratio of 0."""
    out = {}
    with_ratios = [v for v in views if v.get("bands") is not None]
    for s, m in job["marked"].items():
        v = next((v for v in with_ratios if v["name"] == m.get("run")), None)
        if v is None:
            v = with_ratios[-1] if with_ratios else None
        if v is None:
            continue
        r = v["run"]["ratio"][s]
        b = v["bands"].get(job["igrp"][s])
        mean = b["mean"] if b and b["mean"] > 0 else 1.0
        out[s] = math.inf if not (r > 0) or not math.isfinite(r) else abs(math.log(r / mean))
    return out
