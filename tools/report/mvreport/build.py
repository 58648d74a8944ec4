"""The steps that make the report: the job from morlavine_summary, each plot,
the counts of a few spectra (from the summary, else through rawdump), then
the page."""

import argparse
import os
import re
import sys

from . import counts
from . import job as jobdata
from . import page
from . import plot_map
from . import plot_overview
from . import plot_runs
from . import plot_tof

# Image files this tool writes into the report directory (with those of its
# earlier versions); stale ones of an earlier report are removed first.
OWN_IMAGE = re.compile(r"^(ratio_run\d+|error_run\d+|overview|map|spikes|angle|tof_spec\d+)\.png$")
TOF_COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd"]


def tof_series(job, views, s):
    """The spikes of spectrum s by run line, the mark that set it, and the
    run lines shown beside the reference: the one that marked it, those
    where its spikes lie, or else the last; at most one a colour."""
    lines = job["data"]["run_lines"]
    located = (job["spiky"].get(s) or {}).get("located") or []
    spikes_in = {}
    for f in located:
        spikes_in.setdefault(f["line"], []).append(
            (f["channel"], "channel %d, %.1f \u00b5s" % (f["channel"], 0.5 * sum(f["tof"]))))
    series_lines = []
    m = job["marked"].get(s)
    if m and m.get("run"):
        series_lines = [v["index"] for v in views if v["name"] == m["run"] and v["role"] == "screened"][:1]
    for k in sorted(spikes_in):
        if k != 1 and k not in series_lines:
            series_lines.append(k)
    if not series_lines and len(lines) > 1:
        series_lines = [len(lines)]
    return spikes_in, m, series_lines[:len(TOF_COLOURS)]


def time_of_flight(workdir, report, job, views, rawdump, max_tof, rawdump_why):
    """Counts against time of flight of up to max_tof marked or spiky
    spectra: in the reference run and the run that marked them, or the runs
    where their spikes are, those marked. Returns (images, notes)."""
    data = job["data"]
    marked = sorted(job["marked"])
    spiky_only = sorted(s for s in job["spiky"] if job["marks"][s] == 0)
    images, notes = [], []
    if max_tof <= 0 or not (marked or spiky_only):
        notes.append("No marked or spiky spectrum to show." if max_tof > 0 else "Left out on request.")
        return images, notes
    given = counts.summary_counts(data)
    if rawdump is None and not given:
        notes.append("These plots are left out: %s." % rawdump_why)
        return images, notes
    chosen, left_out = counts.choose_tof(marked, spiky_only, job["marks"], job["spikes"],
                                         counts.extremity(job, views), max_tof)
    if left_out:
        notes.append("%d of the %d marked or spiky spectra are shown (at most %d, --max-tof): "
                     "each mark and the spikes first, the most extreme first. Left out: %s."
                     % (len(chosen), len(chosen) + len(left_out), max_tof,
                        " ".join(str(s) for s in left_out)))
    lines = data["run_lines"]
    cache = {}

    def dump(k, s):
        """Run line k (1: the reference), spectrum s."""
        if (k, s) not in cache and rawdump is None:
            return None, rawdump_why
        if (k, s) not in cache:
            ln = lines[k - 1]
            path = os.path.join(workdir, data["settings"]["data_directory"] + ln["run"])
            cache[(k, s)] = counts.dump_spectrum(rawdump, path, s, ln["period"])
        return cache[(k, s)]

    def series_of(s):
        return tof_series(job, views, s)

    # The counts the summary read with the spikes; each run line of the
    # others read once by rawdump for all the spectra shown from it.
    wanted = {}
    for s in chosen:
        for k in [1] + series_of(s)[2]:
            if (k, s) in given:
                cache[(k, s)] = (given[(k, s)], None)
            else:
                wanted.setdefault(k, []).append(s)
    for k in sorted(wanted) if rawdump is not None else []:
        ln = lines[k - 1]
        path = os.path.join(workdir, data["settings"]["data_directory"] + ln["run"])
        for s, rows in counts.dump_spectra(rawdump, path, wanted[k], ln["period"]).items():
            cache[(k, s)] = (rows, None)

    failures = []
    for s in chosen:
        spikes_in, m, series_lines = series_of(s)
        ref, why = dump(1, s)
        if ref is None:
            failures.append("spectrum %d, run 1: %s" % (s, why))
            continue
        series = [("run 1 %s (reference)" % lines[0]["run"], ref, spikes_in.get(1), "#555555")]
        for n, k in enumerate(series_lines):
            rows, why = dump(k, s)
            if rows is None:
                failures.append("spectrum %d, run %d: %s" % (s, k, why))
                continue
            tag = "marked it" if m and m.get("run") == lines[k - 1]["run"] else (
                "spikes" if spikes_in.get(k) else "last run")
            series.append(("run %d %s (%s)" % (k, lines[k - 1]["run"], tag), rows, spikes_in.get(k),
                           TOF_COLOURS[n % len(TOF_COLOURS)]))
        g = job["igrp"][s]
        words = m["reason"] if m else "good"
        nsp = job["spikes"][s]
        title = "Spectrum %d (%s; %s%s): counts against time of flight" % (
            s, jobdata.group_label(job, g), words,
            (", %d spike%s" % (nsp, "" if nsp == 1 else "s")) if nsp else "")
        img = "tof_spec%05d.png" % s
        plot_tof.tof_plot(os.path.join(report, img), title, series)
        images.append((img, "Counts of spectrum %d against time of flight" % s, s))
    for f in failures[:10]:
        notes.append("Not shown: " + f)
    if len(failures) > 10:
        notes.append("... and %d more spectra not shown." % (len(failures) - 10))
    return images, notes


def build(workdir, summary, rawdump, max_tof, rawdump_why="", out=None):
    """Writes OUT/index.html (default WORKDIR/report); returns (page path,
    job data)."""
    import matplotlib
    matplotlib.use("Agg")
    # Every label may come from a file (run and group names): shown as
    # written, never read as mathtext ("$...$").
    matplotlib.rcParams["text.parse_math"] = False
    workdir = os.path.abspath(workdir)
    if not os.path.isdir(workdir):
        raise jobdata.InputError("%s is not a directory" % workdir)
    data = jobdata.run_summary(summary, workdir, max_tof)
    job = jobdata.derive(data)
    report = os.path.abspath(out) if out else os.path.join(workdir, "report")
    os.makedirs(report, exist_ok=True)
    for f in os.listdir(report):
        if OWN_IMAGE.match(f):
            os.remove(os.path.join(report, f))
    views = jobdata.run_views(job)

    areas, map_note = plot_map.instrument_map(os.path.join(report, "map.png"), job)
    overview_runs = plot_overview.overview(os.path.join(report, "overview.png"), job, views)
    for v in views:
        v["images"] = []
        if v.get("bands") is None:
            continue
        k, name = v["index"], v["name"]
        rimg, eimg = "ratio_run%03d.png" % k, "error_run%03d.png" % k
        beyond = plot_runs.spectrum_plot(
            os.path.join(report, rimg), job, v,
            "Run %d (%s): monitor-normalised ratio to the reference run" % (k, name),
            "ratio to reference run", v["run"]["ratio"], "band", "group's final band")
        v["images"].append((rimg, "Ratio of run %d against spectrum number" % k, beyond))
        beyond = plot_runs.spectrum_plot(
            os.path.join(report, eimg), job, v, "Run %d (%s): ratio error" % (k, name),
            "ratio error", v["run"]["error"], "err", "accepted error range")
        v["images"].append((eimg, "Ratio error of run %d against spectrum number" % k, beyond))
    tof_images, tof_notes = time_of_flight(workdir, report, job, views, rawdump, max_tof,
                                           rawdump_why)
    ctx = {
        "workdir": workdir, "report": report, "job": job, "views": views, "map": (areas, map_note),
        "overview_runs": overview_runs, "tof_images": tof_images, "tof_notes": tof_notes,
    }
    path = os.path.join(report, "index.html")
    page.write_page(path, ctx)
    return path, data


class Usage(Exception):
    """A usage error, said in one line: "...; see --help"."""


class Parser(argparse.ArgumentParser):
    """argparse, its errors in the words of the other tools (status 2)."""

    def error(self, message):
        m = re.match(r"unrecognized arguments: (\S+)", message)
        if m:
            word = m.group(1)
            message = ("unknown option %s" % word) if word.startswith("-") else \
                ("unexpected argument %s" % word)
        else:
            m = re.match(r"argument (\S+?)(/\S+)?: expected one argument", message)
            if m:
                message = "%s needs a value" % m.group(1)
            else:
                m = re.match(r"argument (\S+?)(/\S+)?: invalid int value: '(.*)'", message)
                if m:
                    message = "%s needs a whole number, not %s" % (m.group(1), m.group(3))
                elif message.startswith("the following arguments are required"):
                    message = "give the work directory WORKDIR"
        raise Usage(message)


def say_oserror(e):
    """An OSError as one sentence naming its path."""
    what = e.strerror or str(e)
    if e.filename:
        return "cannot write %s: %s" % (e.filename, what)
    return what


def main(argv, here):
    """The command line; `here` is the directory of the report tool, where
    its companion tools are looked for first after the options and the
    environment."""
    from . import __version__
    ap = Parser(
        prog="morlavine_report",
        description="Writes WORKDIR/report/index.html, a visual report of the screening "
                    "that morlavine_new made in WORKDIR.")
    ap.add_argument("workdir", metavar="WORKDIR", nargs="?",
                    help="the work directory of the screening")
    ap.add_argument("--out", metavar="DIR",
                    help="write the report into DIR (default: WORKDIR/report), for instance "
                         "when the work directory cannot be written")
    ap.add_argument("--summary", metavar="PATH",
                    help="the morlavine_summary tool (default: $MORLAVINE_SUMMARY, beside this "
                         "tool, PATH)")
    ap.add_argument("--rawdump", metavar="PATH",
                    help="the rawdump tool (default: $MORLAVINE_RAWDUMP, beside this tool, PATH)")
    ap.add_argument("--max-tof", metavar="N", type=int, default=12,
                    help="most spectra shown against time of flight (default 12)")
    ap.add_argument("--version", action="version", version="morlavine_report " + __version__)
    try:
        args, extra = ap.parse_known_args(argv)
        if extra:
            ap.error("unrecognized arguments: " + " ".join(extra))
        if args.workdir is None:
            ap.error("the following arguments are required: WORKDIR")
    except Usage as e:
        print("morlavine_report: %s; see --help" % e, file=sys.stderr)
        return 2
    try:
        import matplotlib  # noqa: F401
        import numpy  # noqa: F401
    except ImportError as e:
        print("morlavine_report: %s (install Debian's python3-matplotlib)" % e, file=sys.stderr)
        return 2
    summary = jobdata.find_tool("morlavine_summary", args.summary, "MORLAVINE_SUMMARY", here)
    if summary is None:
        where = ("%s is not an executable file" % args.summary) if args.summary else \
            "it is not found (--summary, MORLAVINE_SUMMARY, beside this tool, PATH)"
        print("morlavine_report: morlavine_summary reads the job, and %s" % where, file=sys.stderr)
        return 2
    rawdump = jobdata.find_tool("rawdump", args.rawdump, "MORLAVINE_RAWDUMP", here)
    why = ""
    if rawdump is None:
        why = ("rawdump %s is not an executable file" % args.rawdump) if args.rawdump else \
            "rawdump was not found (--rawdump, MORLAVINE_RAWDUMP, beside this tool, PATH)"
    try:
        path, data = build(args.workdir, summary, rawdump, args.max_tof, why, args.out)
    except jobdata.InputError as e:
        print("morlavine_report: %s" % e, file=sys.stderr)
        return 2
    except OSError as e:
        print("morlavine_report: %s%s" % (say_oserror(e), "" if args.out else
                                          " (--out DIR writes the report elsewhere)"),
              file=sys.stderr)
        return 2
    print(path)
    if not data["current"]:
        for reason in data["not_current"]:
            print("morlavine_report: %s" % reason, file=sys.stderr)
        print("morlavine_report: the results in %s are not current; the page says so"
              % args.workdir, file=sys.stderr)
        return 1
    return 0
