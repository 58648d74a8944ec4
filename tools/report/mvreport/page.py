"""The page: the verdict and the instrument map on its first screen, then
the settings, the run-by-run overview, each run (folded past the first
two), the marked spectra's ratios and the counts against time of flight.
Every text written into it is escaped."""

import html
import math
import os
import urllib.parse

from . import job as jobdata
from . import plot_map
from . import style

# Runs shown unfolded; the others are folded (<details>).
OPEN_RUNS = 2
# Values beyond a plot's range named in its caption, at most.
MAX_BEYOND = 30
# Lines of the verdict on the first screen (1400 x 900); the rest follow below it.
FIRST_ROWS = 22

CSS = """
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; margin: 0.8em 1.4em;
       color: #222; background: #fff; max-width: 1400px; }
h1 { font-size: 1.45em; margin: 0 0 0.15em 0; }
h2 { font-size: 1.15em; margin: 1.2em 0 0.4em 0; border-bottom: 1px solid #ccc; padding-bottom: 0.1em; }
.first h2 { margin-top: 0.3em; }
h3 { font-size: 1.0em; margin-bottom: 0.3em; }
p.meta { margin: 0 0 0.5em 0; color: #444; font-size: 0.9em; }
.first { display: grid; grid-template-columns: minmax(0, 1fr) 640px; gap: 1.2em; align-items: start; }
.vbox { border: 1px solid #ccc; }
table { border-collapse: collapse; font-size: 0.85em; margin: 0.3em 0; }
.vbox table { margin: 0; font-size: 0.78em; width: 100%; }
.vbox td { white-space: nowrap; }
.vbox td.cut { max-width: 17em; overflow: hidden; text-overflow: ellipsis; }
.vbox th { position: sticky; top: 0; }
th, td { border: 1px solid #bbb; padding: 2px 6px; text-align: right; }
th { background: #eee; }
td.l, th.l { text-align: left; }
.scroll { overflow-x: auto; max-width: 100%; }
img { max-width: 100%; height: auto; display: block; margin: 0.4em 0 0.3em 0; }
img.exact { max-width: none; }
p.caption { font-size: 0.8em; color: #444; margin: 0 0 1em 0; }
.note { color: #7a4a00; background: #fff6e0; border-left: 4px solid #e0a000; padding: 0.3em 0.7em;
        margin: 0.4em 0; }
.m-1 { color: #1f4fb4; } .m1 { color: #c62828; } .m-2 { color: #6a3d9a; } .m2 { color: #2e7d32; }
.spiky { color: #c25e00; } .mx { color: #000; }
.ok { color: #1b5e20; font-weight: bold; }
.stale { color: #7a0000; background: #ffe8e8; border: 2px solid #c62828; padding: 0.3em 0.8em;
         margin: 0.4em 0; }
p.masks { font-size: 0.88em; margin: 0.2em 0 0.4em 0; }
dl.kv { display: grid; grid-template-columns: max-content auto; gap: 0.1em 1.2em; }
dl.kv dt { font-weight: bold; } dl.kv dd { margin: 0; }
details.run { border: 1px solid #ddd; padding: 0.2em 0.6em; margin: 0.4em 0; }
details.run > summary { cursor: pointer; font-weight: bold; padding: 0.2em 0; }
footer { color: #777; font-size: 0.8em; margin-top: 2em; }
"""


def esc(x):
    return html.escape(str(x), quote=True)


def fmt(v):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "\u2013"
    return "%.5g" % v


def angle(v, absent="\u2013"):
    return absent if v is None else "%.2f" % v


def ranges(numbers):
    """Ascending numbers as ranges: "10474-10475,20239"."""
    out, i = [], 0
    numbers = sorted(numbers)
    while i < len(numbers):
        j = i
        while j + 1 < len(numbers) and numbers[j + 1] == numbers[j] + 1:
            j += 1
        out.append(str(numbers[i]) if i == j else "%d-%d" % (numbers[i], numbers[j]))
        i = j + 1
    return ",".join(out)


def link_to(workdir, name, report=None):
    """A link from the report directory (default WORKDIR/report) to a file of
    the work directory, or None when the file lies outside it (the page links
    nothing outside)."""
    target = name if os.path.isabs(name) else os.path.join(workdir, name)
    rel = os.path.relpath(target, workdir)
    if rel == ".." or rel.startswith(".." + os.sep) or os.path.isabs(rel):
        return None
    where = os.path.relpath(target, report or os.path.join(workdir, "report"))
    return urllib.parse.quote(where.replace(os.sep, "/"))


def job_dates(info):
    """When the job ran: "on 2026-05-01, 10:00:01 to 10:03:12 (+02:00)", from
    the times of its first and last files."""
    start, end = info.get("started"), info.get("finished")
    if not end:
        return "of an unknown date"
    split = lambda t: (t[:10], t[11:19], t[19:])
    if not start:
        d, t, z = split(end)
        return "finished on %s at %s (%s)" % (d, t, z)
    (d0, t0, z0), (d1, t1, z1) = split(start), split(end)
    if d0 == d1 and z0 == z1:
        return "run on %s, %s to %s (%s)" % (d0, t0, t1, z0)
    return "run from %s %s to %s %s (%s)" % (d0, t0, d1, t1, z1)


def verdict_rows(job):
    """(spectrum, entry of the summary's marked list or None, entry of its
    spikes list or None) for every marked or spiky spectrum, ascending; in a
    spike flood (more than a tenth of the spectra spiky) the marked ones
    first."""
    ss = sorted(set(job["marked"]) | set(job["spiky"]))
    if job["data"].get("spike_flood"):
        ss = [s for s in ss if s in job["marked"]] + [s for s in ss if s not in job["marked"]]
    return [(s, job["marked"].get(s), job["spiky"].get(s)) for s in ss]


def spike_places(sp):
    if not sp:
        return ""
    if sp.get("located") is None:
        return "%d spike%s (not located)" % (sp["count"], "" if sp["count"] == 1 else "s")
    if not sp["located"]:
        return "%d spike%s (none found in the runs now)" % (sp["count"], "" if sp["count"] == 1 else "s")
    return "; ".join("%s ch %d, %.0f \u00b5s" % (f["run"], f["channel"], 0.5 * sum(f["tof"]))
                     for f in sp["located"])


def masks_html(ctx):
    """The masks linked beside the verdict, and whether the spiky spectra
    are in them."""
    job, workdir = ctx["job"], ctx["workdir"]
    masks = job["data"].get("masks")
    nspiky = len(job["spiky"])
    if not masks:
        return ("<p class=\"masks\" id=\"masks\">No masks written for this job: "
                "<code>morlavine_summary %s --masks</code> writes <code>mask.xml</code> and "
                "<code>mask.msk</code> beside it.%s</p>\n"
                % (esc(workdir), (" The %d spiky spectra are left out of the runs' .grp files; "
                                  "<code>--spikes N</code> also masks those with N spikes or more."
                                  % nspiky) if nspiky else ""))
    items = []
    for m in masks["files"]:
        what = "%s, %d %s" % (m["kind"], m["count"], "detectors" if m["kind"] == "detector mask"
                              else "spectra")
        href = link_to(workdir, m["file"], ctx.get("report")) if m["current"] else None
        name = "<a href=\"%s\">%s</a>" % (esc(href), esc(m["file"])) if href else \
            "<code>%s</code>" % esc(m["file"])
        items.append("%s (%s%s)" % (name, esc(what), "" if m["current"] else ": " + esc(m["why"])))
    spiky = ""
    if masks["spiky"]:
        if masks["spiky_masked"] == masks["spiky"]:
            spiky = " All %d spiky spectra are in them." % masks["spiky"]
        elif masks["spiky_masked"] == 0:
            spiky = (" The %d spiky spectra are not in them (they are left out of the runs' .grp "
                     "files; <code>--spikes N</code> masks those with N spikes or more)."
                     % masks["spiky"])
        elif masks["min_spikes"] > 0:
            spiky = (" %d of the %d spiky spectra are in them (<code>--spikes %d</code>: those "
                     "with %d spikes or more, and those marked)."
                     % (masks["spiky_masked"], masks["spiky"], masks["min_spikes"],
                        masks["min_spikes"]))
        else:
            spiky = (" Of the %d spiky spectra only the %d marked %s in them (<code>--spikes N"
                     "</code> masks those with N spikes or more)."
                     % (masks["spiky"], masks["spiky_masked"],
                        "is" if masks["spiky_masked"] == 1 else "are"))
    return "<p class=\"masks\" id=\"masks\">Masks: %s.%s</p>\n" % (" \u00b7 ".join(items), spiky)


VERDICT_HEAD = ("<tr><th>spectrum</th><th class=\"l\">detectors</th>"
                "<th>2\u03b8</th><th>\u03c6</th><th class=\"l\">group</th><th class=\"l\">verdict</th>"
                "<th class=\"l\">set by / spikes</th></tr>\n")


def verdict_row(job, s, m, sp):
    entry = m or sp
    dets = entry.get("detectors")
    det_text = "\u2013" if dets is None else (ranges(dets) or "none")
    words, cls = [], "spiky"
    if m:
        words.append(m["reason"])
        cls = "m%d" % m["mark"] if m["mark"] in style.MARK_COLOURS else "mx"
    if sp:
        words.append("spiky")
    where = []
    if m:
        where.append(m["run"] or "\u2013")
    if sp:
        where.append(spike_places(sp))
    place = "; ".join(where)
    return ("<tr id=\"line-%d\" data-spectrum=\"%d\"><td>%d</td><td class=\"l cut\" title=\"%s\">%s</td>"
            "<td>%s</td><td>%s</td><td class=\"l cut\">%s</td><td class=\"l %s\">%s</td>"
            "<td class=\"l cut\" title=\"%s\">%s</td></tr>\n"
            % (s, s, s, esc(det_text), esc(det_text), angle(entry.get("two_theta")),
               angle(entry.get("phi"), "\u2014"), esc(jobdata.group_label(job, entry.get("group"))), cls,
               esc(", ".join(words)), esc(place), esc(place)))


def write_verdict(w, ctx):
    """The verdict on the first screen: its first FIRST_ROWS lines, each on one
    line (long cells cut, whole in their hover text), and when there are more,
    a line saying how many follow in the rest of the verdict below."""
    job = ctx["job"]
    rows = verdict_rows(job)
    nmarked, nspiky = len(job["marked"]), len(job["spiky"])
    w("<section class=\"verdict\">\n<h2 id=\"verdict-title\">Verdict: %d spectr%s marked bad, %d spiky</h2>\n"
      % (nmarked, "um" if nmarked == 1 else "a", nspiky))
    w(masks_html(ctx))
    w("<div class=\"vbox\"><table id=\"verdict\">\n" + VERDICT_HEAD)
    for s, m, sp in rows[:FIRST_ROWS]:
        w(verdict_row(job, s, m, sp))
    if not rows:
        w("<tr><td colspan=\"7\" class=\"l\">No spectrum is marked or spiky.</td></tr>\n")
    more = len(rows) - FIRST_ROWS
    if more > 0:
        w("<tr id=\"verdict-more\" data-more=\"%d\"><td colspan=\"7\" class=\"l\"><a href=\"#verdict-rest\">"
          "%d more line%s of the verdict follow below</a></td></tr>\n" % (more, more, "" if more == 1 else "s"))
    w("</table></div>\n</section>\n")


def write_verdict_rest(w, ctx):
    """The lines of the verdict past the first screen."""
    job = ctx["job"]
    rows = verdict_rows(job)[FIRST_ROWS:]
    if not rows:
        return
    w("<h2 id=\"verdict-rest-title\">The rest of the verdict (%d more line%s)</h2>\n"
      % (len(rows), "" if len(rows) == 1 else "s"))
    w("<div class=\"vbox\"><table id=\"verdict-rest\">\n" + VERDICT_HEAD)
    for s, m, sp in rows:
        w(verdict_row(job, s, m, sp))
    w("</table></div>\n")


def write_map(w, ctx):
    areas, note = ctx["map"]
    w("<section class=\"map\">\n<h2 id=\"map-title\">Instrument map</h2>\n")
    if note:
        w("<p class=\"note\">%s</p>\n</section>\n" % esc(note))
        return
    wpx, hpx = int(plot_map.WIDTH * plot_map.DPI), int(plot_map.HEIGHT * plot_map.DPI)
    w("<img class=\"exact\" id=\"map\" src=\"map.png\" width=\"%d\" height=\"%d\" usemap=\"#detectors\" "
      "alt=\"Every detector at its angles, coloured by the verdict on its spectrum\">\n" % (wpx, hpx))
    w("<map name=\"detectors\">\n")
    for x, y, r, s, title in areas:
        w("<area shape=\"circle\" coords=\"%d,%d,%d\" href=\"#line-%d\" title=\"%s\" alt=\"%s\">\n"
          % (x, y, r, s, esc(title), esc(title)))
    w("</map>\n<p class=\"caption\">From the calibration the job used (varnek_calib.dat); a "
      "detector takes the verdict on the spectrum it feeds. Point at a marked detector for its "
      "spectrum and detector number; it links to its line of the verdict.</p>\n</section>\n")


def write_settings(w, ctx):
    data = ctx["job"]["data"]
    st = data["settings"]
    lines = data["run_lines"]
    sc = st.get("spike_channels")
    if sc is None:
        spike = "channels %d to %d as given, threshold %s" % (st["spike_first"], st["spike_last"],
                                                             fmt(st["spike_threshold"]))
    elif not sc:
        spike = "no channel can hold a spike (channels %d to %d given), threshold %s" % (
            st["spike_first"], st["spike_last"], fmt(st["spike_threshold"]))
    else:
        spike = ("spikes looked for in channels %d to %d of %s (channels %d to %d given), "
                 "threshold %s%s" % (sc[0], sc[1], data["time_channels"], st["spike_first"],
                                     st["spike_last"], fmt(st["spike_threshold"]),
                                     " (positive: a jump back out of a spike opens no new one)"
                                     if st["spike_threshold"] > 0 else ""))
    rows = [
        ("Instrument", data["instrument"]),
        ("Spectra", "%d, %s time channels" % (data["spectra"], data["time_channels"] or "?")),
        ("Groups", "%d (groups file %s)" % (ctx["job"]["ngroup"], st["groups_file"])
         if data["groups"] is not None else "not known (groups file %s)" % st["groups_file"]),
        ("Calibration file", st["calibration_file"]),
        ("Data directory", st["data_directory"]),
        ("Reference run", "%s (period %d)" % (lines[0]["run"], lines[0]["period"])),
        ("Runs screened", "%d" % (len(lines) - 1)),
        ("Monitor spectrum", st["monitor_spectrum"]),
        ("Screening limits", "ratio band %s standard deviations; error spread %s"
         % (fmt(st["ratio_limit_1"]), fmt(st["ratio_limit_2"]))),
        ("Spike search", spike),
        ("Start mode", "%d (%s)" % (st["start_mode"], "fresh start" if st["start_mode"] == 1
                                    else "continued from an earlier spec.bad and spike.dat")),
    ]
    w("<h2 id=\"settings\">Settings</h2>\n<dl class=\"kv\">\n")
    for k, v in rows:
        w("<dt>%s</dt><dd>%s</dd>\n" % (esc(k), esc(v)))
    w("</dl>\n")


def beyond_caption(beyond):
    if not beyond:
        return ""
    shown = ", ".join("spectrum %d: %s" % (s, style.number(v)) for s, v in beyond[:MAX_BEYOND])
    more = " and %d more" % (len(beyond) - MAX_BEYOND) if len(beyond) > MAX_BEYOND else ""
    return ("<p class=\"caption beyond\">Beyond the drawn range, drawn at its edge with the value "
            "beside: %s%s.</p>\n" % (esc(shown), more))


def write_runs(w, ctx):
    job = ctx["job"]
    st = job["data"]["settings"]
    w("<h2 id=\"overview\">Run by run</h2>\n")
    if ctx["overview_runs"]:
        w("<img id=\"overview-image\" src=\"overview.png\" alt=\"Every spectrum in every screened "
          "run, coloured by its ratio against its group\">\n")
        w("<p class=\"caption\">Each row a screened run, each column a spectrum: white at its "
          "group's mean ratio in that run, blue towards the lower edge of the group's band, red "
          "towards the upper edge, full colour at or beyond it. A marked spectrum is outlined "
          "from the run that marked it on.</p>\n")
    else:
        w("<p class=\"note\">No screened run has ratios to show.</p>\n")
    w("<h2 id=\"runs\">Each screened run</h2>\n")
    w("<p>Ratio of each spectrum's counts to the reference run's, normalised by the monitor "
      "(from the run's <code>.rat</code> file). Good spectra are coloured by group; marked spectra "
      "carry the symbol of their mark (after the run, from its <code>.bad</code> file): filled, "
      "with their number, when this run set the mark, open when an earlier run did. The shaded "
      "band of each group is mean/F to mean&times;F, F = 1 + %s &times; sd/mean, from the spectra "
      "still good after the run. In the error plots the shading is the range of the good "
      "spectra's errors. The first %d runs are shown open, the others folded.</p>\n"
      % (esc(fmt(st["ratio_limit_1"])), OPEN_RUNS))
    for n, v in enumerate(ctx["views"]):
        marked = sum(v.get("new_by_group", {}).values())
        w("<details class=\"run\" id=\"run%d\"%s>\n<summary>Run %d: %s (period %d)%s</summary>\n"
          % (v["index"], " open" if n < OPEN_RUNS else "", v["index"], esc(v["name"]), v["period"],
             esc(": %d spectr%s marked by this run" % (marked, "um" if marked == 1 else "a"))
             if v.get("bands") is not None else ""))
        for note in v["notes"]:
            w("<p class=\"note\">%s</p>\n" % esc(note))
        if v.get("bands"):
            w("<div class=\"scroll\"><table class=\"bands\"><tr><th>group</th><th class=\"l\">name</th>"
              "<th>good spectra</th><th>mean ratio</th><th>sd</th><th>band low</th><th>band high</th>"
              "<th>error min</th><th>error max</th><th>marked by this run</th></tr>\n")
            for g in sorted(v["bands"]):
                b = v["bands"][g]
                band = b["band"] or (None, None)
                err = b["err"] or (None, None)
                w("<tr><td>%d</td><td class=\"l\">%s</td><td>%d</td><td>%s</td><td>%s</td><td>%s</td>"
                  "<td>%s</td><td>%s</td><td>%s</td><td>%d</td></tr>\n"
                  % (g, esc(jobdata.group_label(job, g)), b["n"], fmt(b["mean"]), fmt(b["sd"]),
                     fmt(band[0]), fmt(band[1]), fmt(err[0]), fmt(err[1]),
                     v["new_by_group"].get(g, 0)))
            w("</table></div>\n")
        for img, alt, beyond in v.get("images", []):
            w("<img src=\"%s\" alt=\"%s\">\n" % (esc(img), esc(alt)))
            w(beyond_caption(beyond))
        w("</details>\n")


def write_marked_table(w, ctx):
    job = ctx["job"]
    views = [v for v in ctx["views"] if v["role"] == "screened"]
    w("<h2 id=\"marked-spectra\">Ratios of the marked spectra</h2>\n")
    w("<p>Every spectrum whose final mark in <code>spec.bad</code> is not 0, with its ratio and "
      "ratio error in each screened run and its spike count.</p>\n")
    w("<div class=\"scroll\"><table id=\"marked\">\n<tr><th>spectrum</th><th>group</th>"
      "<th>mark</th><th class=\"l\">reason</th><th class=\"l\">set by</th>")
    for v in views:
        w("<th>ratio<br>run %d</th><th>error<br>run %d</th>" % (v["index"], v["index"]))
    w("<th>spikes</th></tr>\n")
    for s in sorted(job["marked"]):
        m = job["marked"][s]
        mk = m["mark"]
        w("<tr data-spectrum=\"%d\"><td>%d</td><td>%s</td><td class=\"m%d\">%s</td>"
          "<td class=\"l\">%s</td><td class=\"l\">%s</td>"
          % (s, s, esc("\u2013" if m["group"] is None else (m["group"] or "none")), mk,
             style.mark_text(mk),
             esc(m["reason"]), esc(m["run"] or "\u2013")))
        for v in views:
            run = v["run"]
            if run is None or run["ratio"] is None:
                w("<td>\u2013</td><td>\u2013</td>")
            else:
                w("<td>%s</td><td>%s</td>" % (fmt(run["ratio"][s]), fmt(run["error"][s])))
        w("<td>%d</td></tr>\n" % m["spikes"])
    w("</table></div>\n")
    if not job["marked"]:
        w("<p>No spectrum is marked.</p>\n")


def write_page(path, ctx):
    job, workdir = ctx["job"], ctx["workdir"]
    data = job["data"]
    out = []
    w = out.append
    name = os.path.basename(workdir)
    w("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n")
    w("<title>Screening report: %s</title>\n" % esc(name))
    w("<style>%s</style>\n</head>\n<body>\n" % CSS)
    w("<h1>Screening report: %s</h1>\n" % esc(name))
    lines = data["run_lines"]
    jobinfo = data["job"]
    log = ("; its log <a href=\"%s\">morlavine.log</a>" % esc(link_to(workdir, jobinfo["log"], ctx.get("report")))
           if jobinfo.get("log") else "; no morlavine.log beside it")
    status = ("<span class=\"ok\">current</span>" if data["current"] else
              "<span class=\"stale\">NOT CURRENT</span>")
    w("<p class=\"meta\">Work directory <code>%s</code>, instrument <b>%s</b>, %d spectra; %d runs "
      "screened against the reference run %s: %s. Job %s%s. Read by morlavine_summary of "
      "morlavine %s.</p>\n"
      % (esc(workdir), esc(data["instrument"]), data["spectra"], len(lines) - 1,
         esc(lines[0]["run"]), status, esc(job_dates(jobinfo)), log, esc(data["version"])))
    if not data["current"]:
        w("<div class=\"stale\" id=\"not-current\"><b>Not current.</b> These files are not the "
          "result of the runs that morlavine.dat lists; run morlavine_new again (and read its "
          "standard error) before using them:<ul>\n")
        for why in data["not_current"]:
            w("<li>%s</li>\n" % esc(why))
        w("</ul></div>\n")
    flood = data.get("spike_flood")
    if flood:
        w("<div class=\"stale\" id=\"spike-flood\"><b>%s</b></div>\n" % esc(flood["sentence"]))
    w("<div class=\"first\">\n")
    write_verdict(w, ctx)
    write_map(w, ctx)
    w("</div>\n")
    write_verdict_rest(w, ctx)
    for n in data["notes"]:
        w("<p class=\"note\">%s.</p>\n" % esc(n[:1].upper() + n[1:]))
    if len(lines) < 2:
        w("<p class=\"note\">Only the reference run is listed: no run was screened.</p>\n")
    write_settings(w, ctx)
    write_runs(w, ctx)
    write_marked_table(w, ctx)
    w("<h2 id=\"tof\">Counts against time of flight</h2>\n")
    for n in ctx["tof_notes"]:
        w("<p class=\"note\">%s</p>\n" % esc(n))
    for img, alt, s in ctx["tof_images"]:
        w("<img id=\"tof%d\" src=\"%s\" alt=\"%s\">\n" % (s, esc(img), esc(alt)))
    w("<footer>Written by morlavine_report from the job's files as morlavine_summary %s read them "
      "(<code>morlavine_summary --json</code>).</footer>\n</body>\n</html>\n" % esc(data["version"]))
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("".join(out))
    os.replace(tmp, path)
