"""A small hand-made work directory holding the files morlavine_new leaves
after a screening, in their exact layouts, with a known verdict.

Instrument: 60 spectra; spectrum 1 is the monitor (in no group); groups
1 = 2..20 (named in the groups file), 2 = 21..40, 3 = 41..60; 64 detectors: detector d feeds spectrum d
for d <= 60, detectors 61 and 62 also feed spectra 30 and 31, detectors 63
and 64 feed no spectrum. Runs RUN00001 (reference) to RUN00004."""

import os
import random

NSPEC = 60
NDET = 64
GROUPS = {1: range(2, 21), 2: range(21, 41), 3: range(41, 61)}
RUNS = ["RUN00001.raw", "RUN00002.raw", "RUN00003.raw", "RUN00004.raw"]
# spectrum: (mark, run index that sets it, ratio or None, error or None)
FAULTS = {
    5: (-1, 2, 0.0, 0.0),
    25: (1, 2, 1.9, None),
    45: (-2, 3, None, 0.4),
    12: (2, 3, None, 0.0005),
    50: (-1, 4, 0.3, None),
}
SPIKES = {33: 2, 5: 1, 58: 1}
RATIO_LIMIT_1 = 3.0
# Names of groups in the groups file (after a '!' on a group's first line);
# the others are named by their spectra.
GROUP_NAMES = {1: "front <i>bank</i> & co"}


def e13_6(v):
    """A real as the template item e13.6 writes it."""
    if v == 0:
        body = "0.000000E+00"
    else:
        m = "%.5E" % abs(v)
        digits, exp = m.split("E")
        digits = digits.replace(".", "")
        body = "0.%sE%+03d" % (digits, int(exp) + 1)
    if v < 0:
        body = "-" + body
    return body.rjust(13)


def free_real(v):
    """A real in free format, for the values this fixture writes."""
    r = repr(float(v))
    if r.endswith(".0"):
        r = r[:-1]
    return r


def write_records(path, records):
    with open(path, "wb") as f:
        for rec in records:
            f.write(rec.encode("latin-1") + b"\r\n")


def table(values, per_line, width_fmt):
    recs = []
    for k in range(0, len(values), per_line):
        recs.append("".join(width_fmt(v) for v in values[k:k + per_line]))
    return recs or [""]


def i5_list(values):
    return table(values, 10, lambda v: " %5d" % v)


def e_list(values):
    return table(values, 5, lambda v: " " + e13_6(v))


def control_file(runs, start_mode=1, data_dir="data/", groups_file="groups.grp"):
    recs = [
        "",
        "  'x' '!' '../'   (skipped: starts with a blank)",
        "'morlavine' '!' '../'",
        "! a comment line",
        "TESTINST   ! instrument",
        "notes for this job ! free text",
        "%s  ! data directory" % data_dir,
        "detectors.cal !",
        "%s !" % groups_file,
        "1   ! monitor spectrum",
        "",
        "2  -1",
        "4.0",
        "%s  2.0  ! screening limits" % free_real(RATIO_LIMIT_1),
        "%d" % start_mode,
    ]
    for name, period in runs:
        recs.append("%s %d  ! run" % (name, period))
    recs.append("just-one-field !")
    return recs


def make_workdir(root, runs=None, ngroup_listing=None, group_of=None, nspec=NSPEC,
                 start_mode=1):
    """Writes the files into `root` (created). `runs`: list of (name, period);
    `group_of`: spectrum -> group overriding GROUPS; `ngroup_listing`: number
    of groups listed. Returns the expected verdict."""
    runs = runs or [(n, 1) for n in RUNS]
    os.makedirs(root, exist_ok=True)
    rng = random.Random(7)
    igrp = [0] * (nspec + 1)
    for g, ss in GROUPS.items():
        for s in ss:
            if s <= nspec:
                igrp[s] = g
    if group_of:
        for s, g in group_of.items():
            igrp[s] = g
    ngroup = ngroup_listing or max(igrp)
    spec_of_det = [d if d <= nspec else 0 for d in range(1, NDET + 1)]
    spec_of_det[60] = 30
    spec_of_det[61] = 31
    write_records(os.path.join(root, "morlavine.dat"), control_file(runs, start_mode))

    name = ("data/" + runs[0][0]).ljust(256)
    det_of_spec = [0] * (nspec + 1)
    for d, s in enumerate(spec_of_det, start=1):
        if 1 <= s <= nspec:
            det_of_spec[s] = d
    recs = [name, "  No. of periods =  2", "  No. of spectra =  %d" % nspec,
            "  No. of detectors =  %d" % NDET, "  No. of modules =  2",
            "  No. of detectors per module"] + i5_list([32, 32])
    recs += ["  Detector spectrum numbers:- "] + i5_list(spec_of_det)
    recs += ["  Spectrum detector numbers:- "] + i5_list(det_of_spec[1:])
    recs += ["  Module number of each detector"] + i5_list([1] * 32 + [2] * 32)
    write_records(os.path.join(root, "varnek_run_par.dat"), recs)

    tthe = []
    for d in range(1, NDET + 1):
        s = spec_of_det[d - 1]
        g = igrp[s] if s else 0
        tthe.append({0: 3.0, 1: 30.0, 2: 90.0, 3: 145.0}.get(g, 60.0) + 0.5 * (s % 20))
    recs = ["  No. of detectors =  %d" % NDET, "  Incident flight path =  10.",
            "  Detector flight paths:- "] + e_list([1.5] * NDET)
    recs += ["  Detector scattering angles:- "] + e_list(tthe)
    recs += ["  Detector azimuthal scattering angles"] + e_list([0.0] * NDET)
    write_records(os.path.join(root, "varnek_calib.dat"), recs)

    def group_cell(g):
        return "**" if g >= 100 else "%2d" % g
    pairs = [" %5d %s " % (s, group_cell(igrp[s])) for s in range(1, nspec + 1)]
    # An X item at the end of a record writes nothing: no trailing blank.
    pair_recs = ["".join(pairs[k:k + 5])[:-1] for k in range(0, len(pairs), 5)]
    recs = ["  Group flight paths:- "] + e_list([1.5] * ngroup)
    recs += ["  Group scattering angles:- "] + e_list([10.0 * g for g in range(1, ngroup + 1)])
    recs += ["  Group azimuthal angles:- "] + e_list([0.0] * ngroup)
    recs += ["  Group number of each spectrum:-"] + pair_recs
    write_records(os.path.join(root, "varnek_grp.dat"), recs)

    # The groups file the job read, before its result files.
    recs = [str(max(3, max(igrp)))]
    for g in range(1, max(3, max(igrp)) + 1):
        members = [s for s in range(1, nspec + 1) if igrp[s] == g]
        vals = [-len(members)] + members
        name = GROUP_NAMES.get(g)
        recs.append(" ".join(str(v) for v in vals[:11]) + ("   ! " + name if name else ""))
        for k in range(11, len(vals), 10):
            recs.append(" ".join(str(v) for v in vals[k:k + 10]))
    write_records(os.path.join(root, "groups.grp"), recs)

    marks = [0] * (nspec + 1)
    truth = {"marks": {}, "spikes": dict(SPIKES), "flagged": {}}
    for r in range(2, len(runs) + 1):
        ratio = [0.0] * (nspec + 1)
        error = [0.0] * (nspec + 1)
        for s in range(1, nspec + 1):
            ratio[s] = 1.0 if s == 1 else 1.0 + rng.gauss(0.0, 0.02)
            error[s] = 0.025 * (1.0 + rng.gauss(0.0, 0.05))
        for s, (m, run, rv, ev) in FAULTS.items():
            if s > nspec or run > r:
                continue
            if rv is not None:
                ratio[s] = rv
            if ev is not None:
                error[s] = ev
            if run == r:
                marks[s] = m
                truth["marks"][s] = m
                truth["flagged"][s] = r
        stem = runs[r - 1][0].split(".")[0]
        recs = ["#" + (stem + ".rat").ljust(256), " #", " #", " #"]
        recs += [" %5d %s %s" % (s, e13_6(ratio[s]), e13_6(error[s])) for s in range(1, nspec + 1)]
        write_records(os.path.join(root, stem + ".rat"), recs)
        write_records(os.path.join(root, stem + ".bad"),
                      [" %5d %8d" % (s, marks[s]) for s in range(1, nspec + 1)])
    write_records(os.path.join(root, "spec.bad"),
                  [" %5d %8d" % (s, marks[s]) for s in range(1, nspec + 1)])
    recs = [" spike.dat", "", "", ""]
    recs += [" %d %d 0." % (s, SPIKES.get(s, 0)) for s in range(1, nspec + 1)]
    write_records(os.path.join(root, "spike.dat"), recs)

    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    for name, _ in runs:
        with open(os.path.join(root, "data", name), "wb") as f:
            f.write(b"fake run file\n")
    return truth


FAKE_RAWDUMP = r'''#!/usr/bin/python3
# Stands in for rawdump: a smooth pattern whose height follows the run number;
# spectrum 33 of RUN00003 has a spike in channel 40, spectrum 5 is dead after
# the reference run.
import os, sys, math
args = sys.argv[1:]
if len(args) < 3 or args[1] != "--spectrum":
    print("usage: rawdump FILE --spectrum N [--period P]", file=sys.stderr)
    sys.exit(2)
path = args[0]
# --spectrum N as often as given, each shown in turn, as rawdump does.
spectra = [int(args[i + 1]) for i in range(1, len(args) - 1) if args[i] == "--spectrum"]
if not os.path.exists(path):
    print("rawdump: cannot open " + path, file=sys.stderr)
    sys.exit(1)
run = int(os.path.basename(path)[3:8])
with open(os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "rawdump.log"), "a") as log:
    log.write(" ".join([os.path.basename(path)] + args[1:]) + "\n")
for spectrum in spectra:
    print(" Spectrum %d of period 1 (file spectrum %d) of %s: 100 time channels" % (spectrum, spectrum, path))
    print(" Channel 0 (before the first boundary): 0 counts")
    print("  channel     from (us)       to (us)      counts")
    total = 0
    for ch in range(1, 101):
        lo, hi = 1000.0 + 10.0 * (ch - 1), 1000.0 + 10.0 * ch
        c = 100.0 + 50.0 * math.sin(ch / 8.0) + 10.0 * run
        if spectrum == 5 and run > 1:
            c = 0.0
        if spectrum == 33 and run == 3 and ch == 40:
            c = 2000.0
        total += int(c)
        print(" %8d %13.4f %13.4f %11d" % (ch, lo, hi, int(c)))
    print(" Total counts in channels 1 to 100: %d" % total)
'''


def write_fake_rawdump(path):
    with open(path, "w") as f:
        f.write(FAKE_RAWDUMP)
    os.chmod(path, 0o755)
