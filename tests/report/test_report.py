#!/usr/bin/python3
"""Tests of morlavine_report: the report of a hand-made work directory, its
pieces, its refusals, and (when the build provides the tools) the report of a
generated example screened by the program, with 4 and with 20 screened runs."""

import html
import math
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
import workdir  # noqa: E402

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != PNG_MAGIC:
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def page_text(report):
    with open(os.path.join(report, "index.html"), encoding="utf-8") as f:
        return f.read()


class ReportChecks:
    """Checks every report must pass, whatever its work directory."""

    def check_images(self, report, expected):
        page = support.read_page(report)
        self.assertEqual(sorted(page.images), sorted(expected))
        for img in expected:
            path = os.path.join(report, img)
            self.assertTrue(os.path.isfile(path), img)
            size = png_size(path)
            self.assertIsNotNone(size, "%s is not a PNG file" % img)
            self.assertGreaterEqual(size[0], 600, img)
            self.assertGreaterEqual(size[1], 250, img)
        return page

    def check_offline(self, report, page):
        # Every reference is a file of the work directory or a place on the
        # page: no scripts, no style sheets, fonts or images from elsewhere.
        for ref in page.refs:
            self.assertNotIn("<", ref, "the page embeds %s" % ref)
            if ref.startswith("#"):
                continue
            self.assertNotRegex(ref, r"^[a-zA-Z][a-zA-Z0-9+.-]*:|^/", ref)
            self.assertTrue(os.path.isfile(os.path.join(report, ref)), ref)
        self.assertNotRegex(page_text(report), r"url\(|@import|https?://")

    def check_verdict(self, wd, page):
        """The verdict lists exactly the marked and spiky spectra, in
        order, each with the reason for its mark in words; the table of
        ratios exactly the marked ones."""
        marks = support.final_marks(wd)
        spikes = support.spike_counts(wd)
        words = {-1: "ratio too low", 1: "ratio too high", -2: "error too large",
                 2: "error too small"}
        rows = page.data_rows("verdict")
        listed = [int(r["attrs"]["data-spectrum"]) for r in rows]
        self.assertEqual(listed, sorted(s for s in marks if marks[s] or spikes[s]))
        for r in rows:
            s = int(r["attrs"]["data-spectrum"])
            verdict = r["cells"][5]
            if marks[s]:
                self.assertTrue(verdict.startswith(words[marks[s]]), (s, verdict))
            self.assertEqual("spiky" in verdict, spikes[s] > 0, (s, verdict))
        marked = page.data_rows("marked")
        self.assertEqual([int(r["attrs"]["data-spectrum"]) for r in marked],
                         sorted(s for s, m in marks.items() if m != 0))
        for r in marked:
            s = int(r["attrs"]["data-spectrum"])
            self.assertEqual(int(r["cells"][2]), marks[s])
            self.assertEqual(int(r["cells"][-1]), spikes[s])
        return rows


class HandMadeReport(unittest.TestCase, ReportChecks):
    """The hand-made work directory of workdir.py, reported once. Its run
    files are no run files, so the summary knows no user detector numbers
    and locates no spike, and says so."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        root = cls.tmp.__enter__()
        cls.wd = os.path.join(root, "work")
        cls.truth = workdir.make_workdir(cls.wd)
        cls.rawdump = os.path.join(root, "bin", "rawdump")
        os.makedirs(os.path.dirname(cls.rawdump))
        workdir.write_fake_rawdump(cls.rawdump)
        # A stale image of an earlier report goes, a file of the user's stays.
        report = os.path.join(cls.wd, "report")
        os.makedirs(report)
        for name in ("tof_spec09999.png", "angle.png", "my_notes.txt"):
            with open(os.path.join(report, name), "w") as f:
                f.write("x")
        cls.result = support.run_tool(cls.wd, "--rawdump", cls.rawdump)
        cls.report = report

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def test_exits_zero_and_names_the_page(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.result.stdout.strip(), os.path.join(self.report, "index.html"))

    def test_every_plot_file_exists(self):
        shown = sorted(set(self.truth["marks"]) | set(self.truth["spikes"]))
        expected = ["ratio_run%03d.png" % r for r in (2, 3, 4)]
        expected += ["error_run%03d.png" % r for r in (2, 3, 4)]
        expected += ["map.png", "overview.png"] + ["tof_spec%05d.png" % s for s in shown]
        page = self.check_images(self.report, expected)
        self.check_offline(self.report, page)
        self.assertFalse(os.path.exists(os.path.join(self.report, "tof_spec09999.png")))
        self.assertFalse(os.path.exists(os.path.join(self.report, "angle.png")))
        self.assertTrue(os.path.exists(os.path.join(self.report, "my_notes.txt")))

    def test_verdict_first(self):
        page = support.read_page(self.report)
        rows = self.check_verdict(self.wd, page)
        for r in rows:
            s = int(r["attrs"]["data-spectrum"])
            spectrum, dets, tt, phi, group, verdict, where = r["cells"]
            self.assertEqual(dets, "\u2013")  # no run file to give user numbers
            self.assertAlmostEqual(float(tt), {1: 30.0, 2: 90.0, 3: 145.0}[workdir_group(s)]
                                   + 0.5 * (s % 20), places=2)
            self.assertEqual(group, group_name(s))
            if s in self.truth["flagged"]:
                self.assertTrue(where.startswith("RUN%05d.raw" % self.truth["flagged"][s]), where)
        # The verdict and the map come before anything else on the page.
        text = page_text(self.report)
        self.assertLess(text.index('id="verdict"'), text.index('id="settings"'))
        self.assertLess(text.index('id="map"'), text.index('id="settings"'))
        # The name from the groups file, escaped.
        self.assertIn("front &lt;i&gt;bank&lt;/i&gt; &amp; co", text)
        self.assertNotIn("<i>bank", text)
        # What the summary could not read is said on the page.
        self.assertTrue([n for n in page.notes if "user detector numbers are left out" in n],
                        page.notes)

    def test_map_areas_link_to_the_verdict(self):
        page = support.read_page(self.report)
        shown = sorted(set(self.truth["marks"]) | set(self.truth["spikes"]))
        # One area per detector of a marked or spiky spectrum.
        self.assertEqual(sorted(int(a["href"][6:]) for a in page.areas), shown)
        for a in page.areas:
            s = int(a["href"][6:])
            self.assertTrue(a["title"].startswith("spectrum %d, detector index %d: " % (s, s)),
                            a["title"])

    def test_ratio_and_error_per_run_in_the_table(self):
        page = support.read_page(self.report)
        row = [r for r in page.data_rows("marked") if r["attrs"]["data-spectrum"] == "45"][0]
        ratio_run3, error_run3 = float(row["cells"][7]), float(row["cells"][8])
        rat = read_rat(os.path.join(self.wd, "RUN00003.rat"))
        self.assertAlmostEqual(ratio_run3, rat[45][0], places=4)
        self.assertEqual(error_run3, 0.4)
        self.assertEqual(row["cells"][3:5], ["error too large", "RUN00003.raw"])

    def test_band_is_recomputed_from_the_good_spectra(self):
        # Run 3, group 3 (41..60): good = mark 0 after run 3, so 45 (marked
        # by run 3) is out and 50 (marked by run 4 only) is in.
        rat = read_rat(os.path.join(self.wd, "RUN00003.rat"))
        marks = read_bad(os.path.join(self.wd, "RUN00003.bad"))
        good = [rat[s][0] for s in range(41, 61) if marks[s] == 0]
        self.assertEqual(len(good), 19)
        mean = sum(good) / len(good)
        sd = math.sqrt(sum(v * v for v in good) / len(good) - mean * mean)
        f = 1 + workdir.RATIO_LIMIT_1 * sd / mean
        text = page_text(self.report)
        run3 = text[text.index('id="run3"'):text.index('id="run4"')]
        row = re.search(r"<tr><td>3</td><td class=\"l\">[^<]*</td><td>(\d+)</td><td>([^<]+)</td>"
                        r"<td>([^<]+)</td><td>([^<]+)</td><td>([^<]+)</td>", run3)
        self.assertIsNotNone(row)
        self.assertEqual(int(row.group(1)), len(good))
        self.assertAlmostEqual(float(row.group(2)), mean, places=4)
        self.assertAlmostEqual(float(row.group(4)), mean / f, places=4)
        self.assertAlmostEqual(float(row.group(5)), mean * f, places=4)

    def test_values_beyond_the_range_are_named(self):
        # Spectrum 25 (ratio 1.9, about 45 sd above its group) and 5 (0) lie
        # beyond the ratio plot of run 2: the caption names them with their values.
        page = support.read_page(self.report)
        text = page_text(self.report)
        run2 = text[text.index('id="run2"'):text.index('id="run3"')]
        caption = re.search(r'<img src="ratio_run002.png"[^>]*>\n<p class="caption beyond">([^<]*)</p>',
                            run2)
        self.assertIsNotNone(caption, run2[:3000])
        self.assertIn("spectrum 5: 0", caption.group(1))
        self.assertIn("spectrum 25: 1.9", caption.group(1))
        self.assertTrue(page.captions)

    def test_time_of_flight_of_reference_and_flagging_run(self):
        with open(os.path.join(os.path.dirname(self.rawdump), "rawdump.log")) as f:
            calls = [c.split() for c in f.read().split("\n") if c]

        def spectra_of(c):
            return [int(c[i + 1]) for i in range(len(c) - 1) if c[i] == "--spectrum"]

        def runs_for(s):
            return sorted({c[0] for c in calls if s in spectra_of(c)})
        # Each run read once, for all the spectra shown from it.
        self.assertEqual(len(calls), len({c[0] for c in calls}), calls)
        self.assertEqual(runs_for(5), ["RUN00001.raw", "RUN00002.raw"])
        self.assertEqual(runs_for(45), ["RUN00001.raw", "RUN00003.raw"])
        self.assertEqual(runs_for(50), ["RUN00001.raw", "RUN00004.raw"])
        # A spiky spectrum whose spikes could not be located: the last run.
        self.assertEqual(runs_for(33), ["RUN00001.raw", "RUN00004.raw"])


def workdir_group(s):
    for g, ss in workdir.GROUPS.items():
        if s in ss:
            return g
    return 0


def group_name(s):
    g = workdir_group(s)
    if g in workdir.GROUP_NAMES:
        return workdir.GROUP_NAMES[g]
    ss = workdir.GROUPS[g]
    return "group %d, spectra %d\u2013%d" % (g, min(ss), max(ss))


def read_rat(path):
    out = {}
    with open(path) as f:
        for ln in f.readlines()[4:]:
            t = ln.split()
            out[int(t[0])] = (float(t[1]), float(t[2]))
    return out


def read_bad(path):
    out = {}
    with open(path) as f:
        for ln in f:
            t = ln.split()
            out[int(t[0])] = int(t[1])
    return out


def small_job(values, marks, before=None, groups=None):
    """A job and one run's view for the plot functions: spectra 1.. with the
    given values and marks, in group 1 unless `groups` says otherwise."""
    tool = support.load_tool()
    n = len(values)
    igrp = [0] + (groups or [1] * n)
    job = {"nspec": n, "ngroup": max(igrp), "igrp": igrp, "marks": [0] + marks,
           "groups": {g: {"group": g, "name": None, "first": 1, "last": n} for g in set(igrp) if g},
           "reasons": {1: "ratio too high", -1: "ratio too low"}}
    ratio = [math.nan] + list(values)
    after = [0] + marks
    view = {"after": after, "before": [0] * (n + 1) if before is None else [0] + before,
            "bands": tool.job.group_bands(ratio, [0.0] + [0.01] * n, after, igrp, job["ngroup"],
                                          3.0)}
    return tool, job, view, ratio


class Pieces(unittest.TestCase):
    """The pieces of the tool on their own."""

    @classmethod
    def setUpClass(cls):
        cls.tool = support.load_tool()

    def test_group_band(self):
        band = self.tool.job.group_bands
        # mean 1.0, sd 0.1, limit 3: F = 1.3, band 0.769.. to 1.3
        ratio = [0.0] + [0.9, 1.1] * 5 + [5.0]
        marks = [0] * 12
        marks[11] = 1  # marked: left out
        igrp = [0] + [1] * 11
        b = band(ratio, [0.0] + [0.02] * 11, marks, igrp, 1, 3.0)[1]
        self.assertEqual(b["n"], 10)
        self.assertAlmostEqual(b["mean"], 1.0, places=6)
        self.assertAlmostEqual(b["sd"], 0.1, places=4)
        self.assertAlmostEqual(b["band"][0], 1.0 / 1.3, places=4)
        self.assertAlmostEqual(b["band"][1], 1.3, places=4)
        # all equal: sd 0, both limits the mean
        b = band([0.0, 2.5, 2.5, 2.5], [0.0, 0.1, 0.2, 0.3], [0] * 4, [0, 1, 1, 1], 1, 3.0)[1]
        self.assertEqual((b["sd"], b["band"]), (0.0, (2.5, 2.5)))
        self.assertEqual(b["err"], (0.1, 0.3))
        # the band is held within 1e-5 .. 100
        b = band([0.0, 50.0, 150.0], [0.0] * 3, [0] * 3, [0, 1, 1], 1, 3.0)[1]
        self.assertEqual(b["band"][1], 100.0)
        # groups beyond the number of groups, and spectra in none, are left out
        self.assertEqual(band([0.0, 1.0, 1.0], [0.0] * 3, [0] * 3, [0, 0, 2], 1, 3.0), {})

    def test_parse_dump(self):
        text = (" Spectrum 3 of period 1 (file spectrum 3) of d/r.raw: 3 time channels\n"
                " Channel 0 (before the first boundary): 7 counts\n"
                "  channel     from (us)       to (us)      counts\n"
                "        1     1000.0000     1010.5000          12\n"
                "        2     1010.5000     1021.0000           0\n"
                "        3     1021.0000 *************           4\n"
                " Total counts in channels 1 to 3: 16\n")
        self.assertEqual(self.tool.counts.parse_dump(text),
                         [(1, 1000.0, 1010.5, 12.0), (2, 1010.5, 1021.0, 0.0)])

    def test_time_of_flight_choice(self):
        # marks: 2..4 -1 (3 the most extreme), 5 +1, 6 -2, 7 +2, 8 mark 3;
        # 9, 10 spiky only (10 with more spikes).
        choose = self.tool.counts.choose_tof
        marks = [0, 0, -1, -1, -1, 1, -2, 2, 3, 0, 0]
        spikes = [0] * 9 + [1, 4]
        marked = [2, 3, 4, 5, 6, 7, 8]
        extremity = {2: 0.5, 3: math.inf, 4: 0.7, 5: 1.0, 6: 0.2, 7: 0.3, 8: 0.1}
        cases = [
            # limit: chosen (in order), left out
            (12, [3, 5, 6, 7, 8, 10, 4, 9, 2], []),
            (6, [3, 5, 6, 7, 8, 10], [2, 4, 9]),
            (7, [3, 5, 6, 7, 8, 10, 4], [2, 9]),
            (2, [3, 5], [2, 4, 6, 7, 8, 9, 10]),
        ]
        for limit, chosen, left in cases:
            self.assertEqual(choose(marked, [9, 10], marks, spikes, extremity, limit),
                             (chosen, left), limit)
        # only spikes; only one mark
        self.assertEqual(choose([], [9, 10], marks, spikes, {}, 1), ([10], [9]))
        self.assertEqual(choose([2, 3, 4], [], marks, spikes, extremity, 2), ([3, 4], [2]))

    def test_small_groups_get_their_share_of_the_axis(self):
        ax = self.tool.axis

        def layout(sizes):
            """Groups of the given sizes after two monitors in no group."""
            igrp = [0, 0, 0]
            for g, n in enumerate(sizes, start=1):
                igrp += [g] * n
            return igrp, len(sizes), len(igrp) - 1

        cases = [
            # the example's banks: the 12-spectrum bank at the end
            (layout([436, 397, 397, 377, 379, 12]), ax.MIN_GROUP_SHARE),
            (layout([8000, 12, 1, 486]), ax.MIN_GROUP_SHARE),
            (layout([20, 20, 19]), ax.MIN_GROUP_SHARE),
            # many runs of groups: each still gets half the axis over their number
            (([0] + [1 + (s // 3) % 2 for s in range(600)], 2, 600), 0.5 / 200),
        ]
        for (igrp, ngroup, nspec), least in cases:
            segs = ax.axis_segments(igrp, ngroup, nspec)
            self.assertEqual(segs[0][0], 1)
            self.assertEqual(segs[-1][1], nspec)
            self.assertAlmostEqual(segs[-1][4], nspec, places=6)
            for (a, b, g, x0, x1), nxt in zip(segs, segs[1:] + [None]):
                self.assertGreaterEqual((x1 - x0) / nspec, least * 0.999, (a, b, g))
                if nxt:
                    self.assertEqual(nxt[0], b + 1)
                    self.assertEqual(nxt[3], x1)
            pos = ax.spectrum_positions(segs, nspec)
            self.assertEqual(pos[1:], sorted(pos[1:]))
            # Ticks at round numbers (or a run's first spectrum), in order,
            # never crowded.
            ticks = ax.round_ticks(segs, nspec)
            firsts = {a for a, _, _, _, _ in segs}
            self.assertEqual([x for x, _ in ticks], sorted(x for x, _ in ticks))
            for (x, s), nxt in zip(ticks, ticks[1:]):
                self.assertGreaterEqual(nxt[0] - x, 0.03 * nspec * 0.999)
            for x, s in ticks:
                self.assertTrue(s in firsts or re.fullmatch(r"[125]0*", str(s)) or s % 10 == 0
                                or s % 5 == 0, s)
        # a large group keeps a share near its size
        segs = ax.axis_segments(*layout([8000, 12, 1, 486]))
        self.assertGreater((segs[1][4] - segs[1][3]) / 8501, 0.7)
        self.assertEqual([ax.nice_step(x) for x in (0.5, 1, 3, 7, 12, 180, 260)],
                         [1, 1, 5, 10, 20, 200, 500])

    def test_overview_cells_on_the_band_scale(self):
        cell = self.tool.plot_overview.cell_value
        band, mean = (0.5, 2.0), 1.0
        cases = [(1.0, 0.0), (2.0, 1.0), (4.0, 1.0), (0.5, -1.0), (0.1, -1.0), (0.0, -1.0),
                 (math.sqrt(2.0), 0.5), (math.nan, None)]
        for r, want in cases:
            got = cell(r, band, mean)
            if want is None:
                self.assertIsNone(got, r)
            else:
                self.assertAlmostEqual(got, want, places=9, msg=r)
        self.assertIsNone(cell(1.0, None, 1.0))
        self.assertEqual(cell(1.2, (1.0, 1.0), 1.0), 1.0)  # a band of no width

    def test_values_beyond_the_range_are_drawn_with_their_value(self):
        # 400 spectra near 1, one good spectrum at 7.5 (beyond the good
        # spectra's 99.5 % point) and a marked one at 3219.18: both drawn at
        # the top edge with their values beside them; a marked spectrum
        # inside the range carries its number.
        values = [1.0 + 0.01 * math.sin(s) for s in range(1, 401)]
        marks = [0] * 400
        values[49], values[99], values[149] = 7.5, 3219.18, 0.97
        marks[99] = 1
        marks[149] = -1
        tool, job, view, ratio = small_job(values, marks)
        drawn = {}
        plots = tool.plot_runs
        original = plots.style.finish

        def keep(fig, path, **kw):
            drawn["texts"] = [t.get_text() for t in fig.axes[0].texts]
            drawn["ylim"] = fig.axes[0].get_ylim()
            original(fig, path, **kw)
        plots.style.finish = keep
        try:
            with support.TempDir() as d:
                beyond = plots.spectrum_plot(os.path.join(d, "p.png"), job, view, "t", "ratio",
                                             ratio, "band", "band")
                self.assertEqual(png_size(os.path.join(d, "p.png"))[0], 1200)
        finally:
            plots.style.finish = original
        self.assertEqual(beyond, [(50, 7.5), (100, 3219.18)])
        self.assertIn("7.5", drawn["texts"])
        self.assertIn("100: 3219", drawn["texts"])
        self.assertIn("150", drawn["texts"])
        self.assertLess(drawn["ylim"][1], 7.5)

    def test_map_is_a_strip_without_azimuths(self):
        # Detectors 1..6 of spectra 1..6; spectrum 2 marked, 3 spiky, 1 in
        # no group. With all azimuths 0 the map is a strip, one lane per
        # verdict; with azimuths, a scatter at (2θ, φ).
        tool = support.load_tool()
        for phis, flat in (([0.0] * 6, True), ([0.0, 5.0, -5.0, 10.0, 0.0, 2.0], False)):
            job = {"nspec": 6, "igrp": [0, 0, 1, 1, 1, 1, 1], "marks": [0, 0, 1, 0, 0, 0, 0],
                   "spikes": [0, 0, 0, 2, 0, 0, 0], "reasons": {1: "ratio too high"},
                   "data": {"detectors": {"spectrum": [1, 2, 3, 4, 5, 6],
                                          "two_theta": [10.0, 20.0, 30.0, 40.0, 50.0, 60.0],
                                          "phi": phis, "number": [11, 12, 13, 14, 15, 16]}}}
            with support.TempDir() as d:
                areas, note = tool.plot_map.instrument_map(os.path.join(d, "m.png"), job)
                size = png_size(os.path.join(d, "m.png"))
            self.assertIsNone(note)
            self.assertEqual(size, (int(tool.plot_map.WIDTH * tool.plot_map.DPI),
                                    int(tool.plot_map.HEIGHT * tool.plot_map.DPI)))
            self.assertEqual([(a[3], a[4].split(":")[0]) for a in areas],
                             [(2, "spectrum 2, detector 12"), (3, "spectrum 3, detector 13")])
            for x, y, r, s, title in areas:
                self.assertTrue(0 <= x < size[0] and 0 <= y < size[1], (x, y))
            # The spiky one lies in the lowest lane, below the marked one.
            if flat:
                self.assertGreater(areas[1][1], areas[0][1])
        self.assertIsNotNone(tool.plot_map.instrument_map("x.png", {"data": {"detectors": None}})[1])


class Refusals(unittest.TestCase):
    """Work directories the tool cannot report on, or reports only in part."""

    def test_missing_result_files_are_named(self):
        for name in ("morlavine.dat", "spec.bad", "spike.dat"):
            with support.TempDir() as d:
                workdir.make_workdir(d)
                os.remove(os.path.join(d, name))
                r = support.run_tool(d)
                self.assertEqual(r.returncode, 2, name)
                self.assertIn(name, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(d, "report", "index.html")), name)

    def test_missing_listings_leave_parts_out(self):
        # Without the job's listings the verdict stands; the map is left out
        # with a note, and so are the groups without the groups file.
        for name, says in (("varnek_calib.dat", "No map"),
                           ("groups.grp", "cannot open the groups file")):
            with support.TempDir() as d:
                workdir.make_workdir(d)
                os.remove(os.path.join(d, name))
                r = support.run_tool(d, "--max-tof", "0")
                self.assertEqual(r.returncode, 0, r.stderr)
                page = support.read_page(os.path.join(d, "report"))
                self.assertTrue([n for n in page.notes if says.lower() in n.lower()], page.notes)
                rows = page.data_rows("verdict")
                self.assertEqual(len(rows), 7)
                if name == "groups.grp":
                    # Groups not known: not "in no group".
                    self.assertEqual({r["cells"][4] for r in rows}, {"\u2013"})

    def test_unreadable_values_are_named(self):
        cases = [("spec.bad", 3, "     3  x"), ("RUN00002.rat", 6, "    2 zzz")]
        for name, record, text in cases:
            with support.TempDir() as d:
                workdir.make_workdir(d)
                path = os.path.join(d, name)
                with open(path, "rb") as f:
                    recs = f.read().split(b"\r\n")
                recs[record - 1] = text.encode()
                with open(path, "wb") as f:
                    f.write(b"\r\n".join(recs))
                r = support.run_tool(d)
                self.assertEqual(r.returncode, 2, name)
                self.assertIn(name, r.stderr)

    def test_not_a_directory(self):
        r = support.run_tool("/nonexistent/work")
        self.assertEqual(r.returncode, 2)
        self.assertIn("/nonexistent/work", r.stderr)

    def test_a_report_that_cannot_be_written_is_named_and_out_writes_elsewhere(self):
        with support.TempDir() as d:
            workdir.make_workdir(d)
            with open(os.path.join(d, "morlavine.log"), "w") as f:
                f.write(" log\n")
            # A file where the report directory would be (a read-only work
            # directory ends the same way for a user who is not root).
            with open(os.path.join(d, "report"), "w") as f:
                f.write("not a directory\n")
            r = support.run_tool(d, "--max-tof", "0")
            self.assertEqual(r.returncode, 2, r.stderr)
            lines = r.stderr.splitlines()
            self.assertEqual(len(lines), 1, r.stderr)
            self.assertTrue(lines[0].startswith("morlavine_report: cannot write %s: "
                                                % os.path.join(d, "report")), r.stderr)
            self.assertIn("--out DIR", lines[0])
            self.assertNotIn("Errno", r.stderr)
            out = os.path.join(d, "elsewhere", "page")
            r = support.run_tool(d, "--max-tof", "0", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), os.path.join(out, "index.html"))
            with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
                text = f.read()
            # Links into the work directory still lead there.
            self.assertIn('href="../../morlavine.log"', text)

    def test_without_the_summary_tool(self):
        with support.TempDir() as d:
            workdir.make_workdir(d)
            empty = os.path.join(d, "empty-bin")
            os.makedirs(empty)
            env = dict(os.environ, PATH=empty)
            env.pop("MORLAVINE_SUMMARY", None)
            for args in ([], ["--summary", os.path.join(d, "none")]):
                r = subprocess.run([support.TOOL, d] + args, capture_output=True, text=True,
                                   env=env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("morlavine_summary", r.stderr)
            r = subprocess.run([support.TOOL, d, "--summary", support.SUMMARY, "--max-tof", "0"],
                               capture_output=True, text=True, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_without_rawdump_the_plots_are_left_out_with_a_note(self):
        with support.TempDir() as d:
            workdir.make_workdir(d)
            empty = os.path.join(d, "empty-bin")
            os.makedirs(empty)
            env = support.tool_env({"PATH": empty})
            env.pop("MORLAVINE_RAWDUMP", None)
            for args in ([], ["--rawdump", os.path.join(d, "none")]):
                r = support.run_tool(d, *args, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                page = support.read_page(os.path.join(d, "report"))
                self.assertFalse([i for i in page.images if i.startswith("tof_")])
                self.assertTrue([n for n in page.notes if "left out" in n and "rawdump" in n],
                                page.notes)

    def test_rawdump_found_through_the_environment(self):
        with support.TempDir() as d:
            workdir.make_workdir(d)
            fake = os.path.join(d, "rawdump-fake")
            workdir.write_fake_rawdump(fake)
            r = support.run_tool(d, env=support.tool_env({"MORLAVINE_RAWDUMP": fake}))
            self.assertEqual(r.returncode, 0, r.stderr)
            page = support.read_page(os.path.join(d, "report"))
            self.assertEqual(len([i for i in page.images if i.startswith("tof_")]), 7)

    def test_failing_rawdump_is_noted(self):
        with support.TempDir() as d:
            workdir.make_workdir(d)
            bad = os.path.join(d, "rawdump-bad")
            with open(bad, "w") as f:
                f.write("#!/bin/sh\necho 'rawdump: cannot open file' >&2\nexit 1\n")
            os.chmod(bad, 0o755)
            r = support.run_tool(d, "--rawdump", bad)
            self.assertEqual(r.returncode, 0, r.stderr)
            page = support.read_page(os.path.join(d, "report"))
            self.assertFalse([i for i in page.images if i.startswith("tof_")])
            self.assertTrue([n for n in page.notes if "cannot open file" in n], page.notes)

    def test_runs_sharing_a_stem(self):
        # The same file screened in two periods: the second run's result files
        # replace the first's; the report says so instead of showing run 2
        # with run 3's values.
        runs = [("RUN00001.raw", 1), ("RUN00002.raw", 1), ("RUN00002.raw", 2),
                ("RUN00003.raw", 1)]
        with support.TempDir() as d:
            workdir.make_workdir(d, runs=runs)
            r = support.run_tool(d, "--max-tof", "0")
            self.assertEqual(r.returncode, 0, r.stderr)
            page = support.read_page(os.path.join(d, "report"))
            runs_shown = sorted(i for i in page.images if i.startswith("ratio_"))
            self.assertEqual(runs_shown, ["ratio_run003.png", "ratio_run004.png"])
            self.assertTrue([n for n in page.notes if "replaced by those of run 3" in n])
            self.assertEqual([d for d, _ in page.details], ["run2", "run3", "run4"])
            # The table of ratios has the runs whose files remain.
            row = page.data_rows("marked")[0]
            self.assertEqual(len(row["cells"]), 5 + 2 * 2 + 1)

    def test_group_numbers_too_wide_for_the_listing(self):
        # Groups 100 and up show as ** in varnek_grp.dat: the groups file tells.
        group_of = {s: 105 for s in range(41, 61)}
        with support.TempDir() as d:
            workdir.make_workdir(d, group_of=group_of, ngroup_listing=120)
            with open(os.path.join(d, "varnek_grp.dat"), "rb") as f:
                self.assertIn(b"**", f.read())
            r = support.run_tool(d, "--max-tof", "0")
            self.assertEqual(r.returncode, 0, r.stderr)
            page = support.read_page(os.path.join(d, "report"))
            groups = {r["attrs"]["data-spectrum"]: r["cells"][1] for r in page.data_rows("marked")}
            self.assertEqual(groups["45"], "105")
            self.assertEqual(groups["5"], "1")

    def test_names_are_escaped(self):
        runs = [("RUN00001.raw", 1), ("RUN<b>2.raw", 1)]
        with support.TempDir() as d:
            workdir.make_workdir(d, runs=runs)
            r = support.run_tool(d, "--max-tof", "0")
            self.assertEqual(r.returncode, 0, r.stderr)
            text = page_text(os.path.join(d, "report"))
            self.assertIn("RUN&lt;b&gt;2.raw", text)
            self.assertNotIn("<b>2", text)

    def test_results_that_are_not_current_are_said(self):
        def age(d, name, seconds):
            p = os.path.join(d, name)
            t = os.stat(p).st_mtime - seconds
            os.utime(p, (t, t))

        def later(d, name):
            age(d, name, -30)

        cases = [
            (lambda d: later(d, "morlavine.dat"), "spec.bad is older than morlavine.dat"),
            (lambda d: later(d, "varnek_run_par.dat"), "spec.bad is older than varnek_run_par.dat"),
            (lambda d: os.remove(os.path.join(d, "RUN00003.bad")),
             "RUN00003.bad of the listed run RUN00003.raw is missing"),
            (lambda d: age(d, "RUN00002.rat", 3600),
             "RUN00002.rat of the listed run RUN00002.raw is older than varnek_run_par.dat"),
        ]
        for change, says in cases:
            with support.TempDir() as d:
                workdir.make_workdir(d)
                change(d)
                r = support.run_tool(d, "--max-tof", "0")
                self.assertEqual(r.returncode, 1, says)
                self.assertIn(says, r.stderr)
                text = page_text(os.path.join(d, "report"))
                self.assertIn('id="not-current"', text)
                self.assertIn(html.escape(says, quote=True), text)
        with support.TempDir() as d:
            workdir.make_workdir(d)
            r = support.run_tool(d, "--max-tof", "0")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn('id="not-current"', page_text(os.path.join(d, "report")))

    def test_masks_of_the_record_are_linked(self):
        # The record the summary keeps of the masks it wrote: those written
        # after the screening are linked (a name with a blank quoted), one
        # older than spec.bad and one outside the work directory are named
        # but not linked; without a record the page says how to write them.
        with support.TempDir() as d:
            workdir.make_workdir(d)
            outside = os.path.join(os.path.dirname(d), os.path.basename(d) + "-masks.msk")
            for name in ("mask.xml", "bad spectra.msk", "old.msk", outside):
                with open(os.path.join(d, name), "w") as f:
                    f.write("5 12\r\n")
            t = os.stat(os.path.join(d, "spec.bad")).st_mtime - 60
            os.utime(os.path.join(d, "old.msk"), (t, t))
            workdir.write_records(os.path.join(d, "masks_written.txt"), [
                " masks written by morlavine_summary", " marks: all", " spikes: 0",
                " detector mask: 4 mask.xml", " spectrum list: 2 bad spectra.msk",
                " spectrum list: 2 old.msk", " spectrum list: 2 " + outside])
            try:
                r = support.run_tool(d, "--max-tof", "0")
                self.assertEqual(r.returncode, 0, r.stderr)
                report = os.path.join(d, "report")
                page = support.read_page(report)
                links = [ref for ref in page.refs if not ref.endswith(".png") and not
                         ref.startswith("#")]
                self.assertEqual(links, ["../mask.xml", "../bad%20spectra.msk"])
                text = page_text(report)
                self.assertIn("</a> (detector mask, 4 detectors)", text)
                self.assertIn("<code>old.msk</code> (spectrum list, 2 spectra: it is older than "
                              "spec.bad: written from an earlier result)", text)
                self.assertIn("<code>%s</code>" % html.escape(outside), text)
                self.assertIn("Of the 3 spiky spectra only the 1 marked is in them", text)
                os.remove(os.path.join(d, "masks_written.txt"))
                r = support.run_tool(d, "--max-tof", "0")
                text = page_text(report)
                self.assertIn("No masks written for this job", text)
                self.assertIn("--masks</code>", text)
            finally:
                os.remove(outside)

    def test_only_the_reference_run(self):
        with support.TempDir() as d:
            workdir.make_workdir(d, runs=[("RUN00001.raw", 1)])
            r = support.run_tool(d, "--max-tof", "0")
            self.assertEqual(r.returncode, 0, r.stderr)
            page = support.read_page(os.path.join(d, "report"))
            self.assertEqual(sorted(page.images), ["map.png"])
            self.assertTrue([n for n in page.notes if "no run was screened" in n])


class ExampleReport(unittest.TestCase, ReportChecks):
    """The generated example, screened by the program, its masks written by
    the summary, reported with the real rawdump (when the build provides
    example_gen, morlavine_new and rawdump)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        root = cls.tmp.__enter__()
        cls.wd = os.path.join(root, "example")
        if not support.make_example(cls.wd):
            cls.tmp.__exit__(None, None, None)
            raise unittest.SkipTest("example_gen or morlavine_new not given")
        masks = support.run_summary(cls.wd, "--masks")
        if masks.returncode != 0:
            raise AssertionError("morlavine_summary --masks failed: " + masks.stderr)
        cls.rawdump = os.environ.get("MV_RAWDUMP") or ""
        cls.result = support.run_tool(cls.wd, *(["--rawdump", cls.rawdump] if cls.rawdump else []))
        cls.report = os.path.join(cls.wd, "report")
        cls.faults = read_faults(os.path.join(cls.wd, "faults.txt"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def test_report_of_the_screening(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        marks = support.final_marks(self.wd)
        spikes = support.spike_counts(self.wd)
        self.assertTrue(any(marks.values()), "the example marks no spectrum")
        expected = []
        for r in (2, 3, 4):
            expected += ["ratio_run%03d.png" % r, "error_run%03d.png" % r]
        expected += ["map.png", "overview.png"]
        page = support.read_page(self.report)
        tof = [i for i in page.images if i.startswith("tof_")]
        if self.rawdump:
            self.assertEqual(len(tof), min(12, sum(1 for s in marks if marks[s] or spikes[s])))
            self.assertFalse([n for n in page.notes if n.startswith("Not shown")], page.notes)
            # Every mark and the spikes have a plot; the others are named.
            shown = {int(i[8:13]) for i in tof}
            for m in set(marks.values()) - {0}:
                self.assertTrue([s for s in shown if marks[s] == m], "mark %d" % m)
            self.assertTrue([s for s in shown if marks[s] == 0 and spikes[s]])
            left = sorted(s for s in marks if (marks[s] or spikes[s]) and s not in shown)
            if left:
                self.assertTrue([n for n in page.notes if n.endswith(
                    "Left out: %s." % " ".join(map(str, left)))], page.notes)
        page = self.check_images(self.report, expected + tof)
        self.check_offline(self.report, page)
        self.check_verdict(self.wd, page)
        self.assertEqual(page.notes, [n for n in page.notes if "Left out" in n])
        # The masks the summary wrote are linked beside the verdict, and so
        # is the job's log.
        links = sorted(ref for ref in page.refs if not ref.endswith(".png") and
                       not ref.startswith("#"))
        self.assertEqual(links, ["../mask.msk", "../mask.xml", "../morlavine.log"])

    def test_verdict_gives_user_numbers_runs_and_spike_places(self):
        page = support.read_page(self.report)
        rows = {int(r["attrs"]["data-spectrum"]): r["cells"] for r in page.data_rows("verdict")}
        runs = read_run_names(self.wd)
        for f in self.faults:
            cells = rows[f["spectrum"]]
            self.assertRegex(cells[1], r"^\d+(-\d+)?(,\d+(-\d+)?)*$")
            if f["kind"] == "spike":
                self.assertIn("%s ch %d," % (f["run"], f["channel"]), cells[6])
            else:
                first = f["run"] if f["run"] != runs[0] else runs[1]
                self.assertTrue(cells[6].startswith(first), (f, cells))

    def test_hot_spectra_are_labelled_at_the_edge(self):
        # A hot spectrum's ratio far above 100 lies far beyond the drawn
        # range of the run that marked it: the caption of that run's plot
        # gives its value.
        tool = support.load_tool()
        page = support.read_page(self.report)
        runs = read_run_names(self.wd)
        text = page_text(self.report)
        hot = [f for f in self.faults if f["kind"] == "hot"]
        self.assertTrue(hot)
        for f in hot:
            run = f["run"] if f["run"] != runs[0] else runs[1]
            k = runs.index(run) + 1
            rat = {}
            with open(os.path.join(self.wd, run.split(".")[0] + ".rat")) as fr:
                for ln in fr.readlines()[4:]:
                    t = ln.split()
                    rat[int(t[0])] = float(t[1])
            s = f["spectrum"]
            self.assertGreater(rat[s], 100)
            section = text[text.index('id="run%d"' % k):]
            section = section[:section.index("</details>")]
            self.assertIn("spectrum %d: %s" % (s, tool.style.number(rat[s])), section)
        self.assertTrue(page.captions)

    def test_build_copy_finds_rawdump_and_the_summary_beside_it(self):
        built = os.environ.get("MV_REPORT_BUILT")
        if not built:
            self.skipTest("no build copy of the tool")
        with support.TempDir() as d:
            wd = os.path.join(d, "work")
            shutil.copytree(self.wd, wd, ignore=shutil.ignore_patterns("report"), symlinks=True)
            env = dict(os.environ, PATH=d)
            env.pop("MORLAVINE_RAWDUMP", None)
            env.pop("MORLAVINE_SUMMARY", None)
            r = subprocess.run([built, wd, "--max-tof", "2"], capture_output=True,
                               text=True, env=env, stdin=subprocess.DEVNULL, timeout=600)
            self.assertEqual(r.returncode, 0, r.stderr)
            page = support.read_page(os.path.join(wd, "report"))
        self.assertEqual(len([i for i in page.images if i.startswith("tof_")]), 2, page.notes)

    def test_the_small_bank_gets_its_share_of_the_axis(self):
        tool = support.load_tool()
        job = tool.job.derive(tool.job.run_summary(support.SUMMARY, self.wd))
        segs = tool.axis.axis_segments(job["igrp"], job["ngroup"], job["nspec"])
        small = [seg for seg in segs if seg[2] == job["ngroup"]]
        self.assertEqual([(a, b) for a, b, _, _, _ in small], [(job["nspec"] - 11, job["nspec"])])
        a, b, g, x0, x1 = small[0]
        self.assertGreaterEqual((x1 - x0) / job["nspec"], 0.05)
        # The banks are named from the groups file.
        self.assertEqual(tool.job.group_label(job, 1), "backscattering")


class ManyRuns(unittest.TestCase):
    """An example of 20 screened runs: one overview image, and 20 sections
    of runs, folded past the first two."""

    def test_one_overview_and_folded_runs(self):
        with support.TempDir() as root:
            wd = os.path.join(root, "many")
            if not support.make_example(wd, runs=21):
                self.skipTest("example_gen or morlavine_new not given")
            r = support.run_tool(wd, "--max-tof", "0")
            self.assertEqual(r.returncode, 0, r.stderr)
            page = support.read_page(os.path.join(wd, "report"))
            self.assertEqual([i for i in page.images if i.startswith("overview")], ["overview.png"])
            self.assertEqual([d for d, _ in page.details], ["run%d" % k for k in range(2, 22)])
            self.assertEqual([d for d, is_open in page.details if is_open], ["run2", "run3"])
            size = png_size(os.path.join(wd, "report", "overview.png"))
            self.assertLess(size[1], 900)
            self.assertEqual(len([i for i in page.images if i.startswith("ratio_run")]), 20)


def read_faults(path):
    out = []
    with open(path) as f:
        for ln in f:
            if ln.startswith("#") or not ln.strip():
                continue
            t = ln.split()
            fault = {"kind": t[0], "spectrum": int(t[1]), "mark": int(t[2]), "run": t[3]}
            m = re.search(r"channel (\d+)", ln)
            fault["channel"] = int(m.group(1)) if m else None
            out.append(fault)
    return out


def read_run_names(wd):
    names = []
    with open(os.path.join(wd, "morlavine.dat")) as f:
        for ln in f:
            m = re.match(r"^(MVD\d+\.\w+) +\d+ +!", ln)
            if m:
                names.append(m.group(1))
    return names


if __name__ == "__main__":
    support.require()
    unittest.main()
