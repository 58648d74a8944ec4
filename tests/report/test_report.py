#!/usr/bin/python3
"""Tests of morlavine_report: the report of a hand-made work directory, its
pieces, its refusals, and (when the build provides the tools) the report of a
generated example screened by the program."""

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
            self.assertGreaterEqual(size[0], 800, img)
            self.assertGreaterEqual(size[1], 300, img)
        return page

    def check_offline(self, report, page):
        # Every reference is a file of the report directory: no scripts, no
        # style sheets, fonts or images from elsewhere.
        for ref in page.refs:
            self.assertNotIn("<", ref, "the page embeds %s" % ref)
            self.assertNotRegex(ref, r"^[a-zA-Z][a-zA-Z0-9+.-]*:|^/", ref)
            self.assertTrue(os.path.isfile(os.path.join(report, ref)), ref)
        with open(os.path.join(report, "index.html"), encoding="utf-8") as f:
            text = f.read()
        self.assertNotRegex(text, r"url\(|@import|https?://")

    def check_marked_table(self, wd, page):
        marks = support.final_marks(wd)
        spikes = support.spike_counts(wd)
        rows = page.data_rows("marked")
        listed = [int(r["attrs"]["data-spectrum"]) for r in rows]
        self.assertEqual(listed, sorted(s for s, m in marks.items() if m != 0))
        for r in rows:
            s = int(r["attrs"]["data-spectrum"])
            cells = r["cells"]
            self.assertEqual(int(cells[0]), s)
            self.assertEqual(int(cells[2]), marks[s])
            self.assertEqual(int(cells[-1]), spikes[s])
        spiky = [int(r["attrs"]["data-spectrum"]) for r in page.data_rows("spiky")]
        self.assertEqual(spiky, sorted(s for s, c in spikes.items() if c and marks[s] == 0))
        return rows


class HandMadeReport(unittest.TestCase, ReportChecks):
    """The hand-made work directory of workdir.py, reported once."""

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
        for name in ("tof_spec09999.png", "my_notes.txt"):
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
        expected += ["spikes.png", "angle.png"] + ["tof_spec%05d.png" % s for s in shown]
        page = self.check_images(self.report, expected)
        self.check_offline(self.report, page)
        self.assertFalse(os.path.exists(os.path.join(self.report, "tof_spec09999.png")))
        self.assertTrue(os.path.exists(os.path.join(self.report, "my_notes.txt")))

    def test_table_lists_exactly_the_marked_spectra(self):
        page = support.read_page(self.report)
        rows = self.check_marked_table(self.wd, page)
        self.assertEqual({int(r["attrs"]["data-spectrum"]) for r in rows}, set(self.truth["marks"]))
        for r in rows:
            s = int(r["attrs"]["data-spectrum"])
            cells = r["cells"]
            self.assertEqual(cells[1], str(workdir_group(s)))
            self.assertTrue(cells[3].startswith("run %d " % self.truth["flagged"][s]), cells[3])
            # ratio and error of every screened run, then the spike count
            self.assertEqual(len(cells), 4 + 2 * 3 + 1)

    def test_ratio_and_error_per_run_in_the_table(self):
        page = support.read_page(self.report)
        row = [r for r in page.data_rows("marked") if r["attrs"]["data-spectrum"] == "45"][0]
        ratio_run3, error_run3 = float(row["cells"][6]), float(row["cells"][7])
        rat = read_rat(os.path.join(self.wd, "RUN00003.rat"))
        self.assertAlmostEqual(ratio_run3, rat[45][0], places=4)
        self.assertEqual(error_run3, 0.4)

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
        html_text = open(os.path.join(self.report, "index.html"), encoding="utf-8").read()
        run3 = html_text[html_text.index('id="run3"'):html_text.index('id="run4"')]
        row = re.search(r"<tr><td>3</td><td>(\d+)</td><td>([^<]+)</td><td>([^<]+)</td>"
                        r"<td>([^<]+)</td><td>([^<]+)</td>", run3)
        self.assertIsNotNone(row)
        self.assertEqual(int(row.group(1)), len(good))
        self.assertAlmostEqual(float(row.group(2)), mean, places=4)
        self.assertAlmostEqual(float(row.group(4)), mean / f, places=4)
        self.assertAlmostEqual(float(row.group(5)), mean * f, places=4)

    def test_time_of_flight_of_reference_and_flagging_run(self):
        with open(os.path.join(os.path.dirname(self.rawdump), "rawdump.log")) as f:
            calls = f.read().split("\n")
        def runs_for(s):
            return sorted({c.split()[0] for c in calls if c.endswith("--spectrum %d" % s)})
        self.assertEqual(runs_for(5), ["RUN00001.raw", "RUN00002.raw"])
        self.assertEqual(runs_for(45), ["RUN00001.raw", "RUN00003.raw"])
        self.assertEqual(runs_for(50), ["RUN00001.raw", "RUN00004.raw"])
        # A spiky spectrum is looked for in every run.
        self.assertEqual(len(runs_for(33)), 4)


def workdir_group(s):
    for g, ss in workdir.GROUPS.items():
        if s in ss:
            return g
    return "none"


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


class Pieces(unittest.TestCase):
    """The readers and the two computations of the tool, on their own."""

    @classmethod
    def setUpClass(cls):
        cls.tool = support.load_tool()

    def control(self, records):
        with support.TempDir() as d:
            workdir.write_records(os.path.join(d, "morlavine.dat"), records)
            return self.tool.control_file(d)

    def test_control_file(self):
        ctl = self.control(workdir.control_file([("A.raw", 1), ("B.raw", 2)]))
        self.assertEqual(ctl["inst"], "TESTINST")
        self.assertEqual(ctl["data_dir"], "data/")
        self.assertEqual(ctl["prefix"], "../")
        self.assertEqual((ctl["mon_spec"], ctl["spike_first"], ctl["spike_last"]), (1, 2, -1))
        self.assertEqual((ctl["ratio_limit_1"], ctl["ratio_limit_2"]), (3.0, 2.0))
        self.assertEqual(ctl["runs"], [{"name": "A.raw", "period": 1},
                                       {"name": "B.raw", "period": 2}])

    def test_control_file_layouts(self):
        head = ["'a' '#' 'p/'", "INST #", "text #", "my data/ dir/ # blanks inside", "c.cal #",
                "g.grp #"]
        cases = [
            # free-format lines: values over two records, commas, a trailing text
            (["7", "2", "-5", "-4.0", "6.5, 1.5D0 limits", "2"],
             {"mon_spec": 7, "spike_first": 2, "spike_last": -5, "ratio_limit_1": 6.5,
              "ratio_limit_2": 1.5, "start_mode": 2, "data_dir": "my data/ dir/"}),
            (["3", "", "1 2", "5.", "2*0.5", "1"],
             {"ratio_limit_1": 0.5, "ratio_limit_2": 0.5, "start_mode": 1}),
        ]
        runs = ["x.raw #", "# comment", "only-one #", "no marker here", "y.raw 3 extra #"]
        for free, want in cases:
            ctl = self.control(head + free + runs)
            for k, v in want.items():
                self.assertEqual(ctl[k], v, (free, k))
            self.assertEqual([r["name"] for r in ctl["runs"]], ["y.raw"])
            self.assertEqual(ctl["runs"][0]["period"], 3)

    def test_control_file_refusals(self):
        head = ["'a' '!' ''", "I !", "t !", "d/ !", "c !", "g !"]
        for records in (head + ["1", "2 -1", "4.0", "3. 2.", "1"],          # no run
                        head + ["1.5", "2 -1", "4.0", "3. 2.", "1", "r 1 !"],  # real for int
                        head[:3],                                         # ends early
                        head + ["1", "2 -1", "4.0", "3. 2.", "1", "r x !"]):  # period
            with self.assertRaises(self.tool.InputError):
                self.control(records)

    def test_group_band(self):
        # mean 1.0, sd 0.1, limit 3: F = 1.3, band 0.769.. to 1.3
        ratio = [0.0] + [0.9, 1.1] * 5 + [5.0]
        marks = [0] * 12
        marks[11] = 1  # marked: left out
        igrp = [0] + [1] * 11
        b = self.tool.group_band(ratio, [0.0] + [0.02] * 11, marks, igrp, 1, 3.0)[1]
        self.assertEqual(b["n"], 10)
        self.assertAlmostEqual(b["mean"], 1.0, places=6)
        self.assertAlmostEqual(b["sd"], 0.1, places=4)
        self.assertAlmostEqual(b["band"][0], 1.0 / 1.3, places=4)
        self.assertAlmostEqual(b["band"][1], 1.3, places=4)
        # all equal: sd 0, both limits the mean
        b = self.tool.group_band([0.0, 2.5, 2.5, 2.5], [0.0, 0.1, 0.2, 0.3], [0] * 4,
                                 [0, 1, 1, 1], 1, 3.0)[1]
        self.assertEqual((b["sd"], b["band"]), (0.0, (2.5, 2.5)))
        self.assertEqual(b["err"], (0.1, 0.3))
        # the band is held within 1e-5 .. 100
        b = self.tool.group_band([0.0, 50.0, 150.0], [0.0] * 3, [0] * 3, [0, 1, 1], 1, 3.0)[1]
        self.assertEqual(b["band"][1], 100.0)
        # groups beyond the number of groups, and spectra in none, are left out
        bands = self.tool.group_band([0.0, 1.0, 1.0], [0.0] * 3, [0] * 3, [0, 0, 2], 1, 3.0)
        self.assertEqual(bands, {})

    def test_spike_channels(self):
        t = self.tool
        x = [0, 10, 10, 10, 10, 100, 10, 10, 10, 10]   # channels 1..9 (index 0 unused)
        w = [0] + [1.0] * 9
        self.assertEqual(t.spike_channels([0] + x[1:], w, 2, 0, 3.0), [5])
        dip = list(x)
        dip[5] = 0
        self.assertEqual(t.spike_channels(dip, w, 2, 0, 3.0), [])
        # low, high, low, high: two reversals without fixing, one with
        alt = [0, 10, 10, 10, 100, 10, 100, 100, 100, 100]
        self.assertEqual(t.spike_channels(alt, w, 2, 0, -3.0), [4, 5])
        self.assertEqual(t.spike_channels(alt, w, 2, 0, 3.0), [4])
        # the search ends at channel c2 - 2: a spike in channel 5 needs c2 >= 8
        self.assertEqual(t.spike_channels(x, w, 2, 7, 3.0), [])
        self.assertEqual(t.spike_channels(x, w, 2, 8, 3.0), [5])

    def test_parse_dump(self):
        text = (" Spectrum 3 of period 1 (file spectrum 3) of d/r.raw: 3 time channels\n"
                " Channel 0 (before the first boundary): 7 counts\n"
                "  channel     from (us)       to (us)      counts\n"
                "        1     1000.0000     1010.5000          12\n"
                "        2     1010.5000     1021.0000           0\n"
                "        3     1021.0000 *************           4\n"
                " Total counts in channels 1 to 3: 16\n")
        self.assertEqual(self.tool.parse_dump(text),
                         [(1, 1000.0, 1010.5, 12.0), (2, 1010.5, 1021.0, 0.0)])

    def test_time_of_flight_choice(self):
        # marks: 2..4 -1 (3 the most extreme), 5 +1, 6 -2, 7 +2, 8 mark 3;
        # 9, 10 spiky only (10 with more spikes).
        t = self.tool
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
            self.assertEqual(t.choose_tof(marked, [9, 10], marks, spikes, extremity, limit),
                             (chosen, left), limit)
        # only spikes; only one mark
        self.assertEqual(t.choose_tof([], [9, 10], marks, spikes, {}, 1), ([10], [9]))
        self.assertEqual(t.choose_tof([2, 3, 4], [], marks, spikes, extremity, 2), ([3, 4], [2]))

    def test_small_groups_get_their_share_of_the_axis(self):
        t = self.tool

        def layout(sizes):
            """Groups of the given sizes after two monitors in no group."""
            igrp = [0, 0, 0]
            for g, n in enumerate(sizes, start=1):
                igrp += [g] * n
            return igrp, len(sizes), len(igrp) - 1

        cases = [
            # the example's banks: the 12-spectrum bank at the end
            (layout([436, 397, 397, 377, 379, 12]), t.MIN_GROUP_SHARE),
            (layout([8000, 12, 1, 486]), t.MIN_GROUP_SHARE),
            (layout([20, 20, 19]), t.MIN_GROUP_SHARE),
            # many runs of groups: each still gets half the axis over their number
            (([0] + [1 + (s // 3) % 2 for s in range(600)], 2, 600), 0.5 / 200),
        ]
        for (igrp, ngroup, nspec), least in cases:
            segs = t.axis_segments(igrp, ngroup, nspec)
            self.assertEqual(segs[0][0], 1)
            self.assertEqual(segs[-1][1], nspec)
            self.assertAlmostEqual(segs[-1][4], nspec, places=6)
            for (a, b, g, x0, x1), nxt in zip(segs, segs[1:] + [None]):
                self.assertGreaterEqual((x1 - x0) / nspec, least * 0.999, (a, b, g))
                if nxt:
                    self.assertEqual(nxt[0], b + 1)
                    self.assertEqual(nxt[3], x1)
            pos = t.spectrum_positions(segs, nspec)
            self.assertEqual(pos[1:], sorted(pos[1:]))
        # a large group keeps a share near its size
        segs = t.axis_segments(*layout([8000, 12, 1, 486]))
        self.assertGreater((segs[1][4] - segs[1][3]) / 8501, 0.7)

    def test_spike_search_range(self):
        for first, last, ntc, want in ((2, -1, 1500, (2, 1500)), (0, 0, 1000, (2, 1001)),
                                       (5, 900, 1000, (5, 900)), (5, 3, 1000, (5, 1001)),
                                       (2, 5000, 1000, (2, 1001)), (2, -10, 100, (2, 91))):
            self.assertEqual(self.tool.spike_range(first, last, ntc), want, (first, last, ntc))

    def test_stem(self):
        for name, stem in (("RUN1.raw", "RUN1"), ("a.b.c", "a"), ("noext", "noext"),
                           ("../x.raw", "")):
            self.assertEqual(self.tool.stem_of(name), stem)


class Refusals(unittest.TestCase):
    """Work directories the tool cannot report on, or reports only in part."""

    def test_missing_files_are_named(self):
        for name in ("morlavine.dat", "varnek_run_par.dat", "varnek_calib.dat",
                     "varnek_grp.dat", "spec.bad", "spike.dat"):
            with support.TempDir() as d:
                workdir.make_workdir(d)
                os.remove(os.path.join(d, name))
                r = support.run_tool(d)
                self.assertEqual(r.returncode, 1, name)
                self.assertIn(name, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(d, "report", "index.html")), name)

    def test_unreadable_values_are_named(self):
        cases = [("spec.bad", 3, "     3  x"), ("varnek_calib.dat", 18, "  0.100000E+01 abc"),
                 ("RUN00002.rat", 6, "    2 zzz")]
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
                self.assertEqual(r.returncode, 1, name)
                self.assertIn(name, r.stderr)

    def test_not_a_directory(self):
        r = support.run_tool("/nonexistent/work")
        self.assertEqual(r.returncode, 1)
        self.assertIn("/nonexistent/work", r.stderr)

    def test_without_rawdump_the_plots_are_left_out_with_a_note(self):
        with support.TempDir() as d:
            workdir.make_workdir(d)
            empty = os.path.join(d, "empty-bin")
            os.makedirs(empty)
            env = dict(os.environ, PATH=empty)
            env.pop("MORLAVINE_RAWDUMP", None)
            for args, env_ in (([], env), (["--rawdump", os.path.join(d, "none")], None)):
                r = subprocess.run([support.TOOL, d] + args, capture_output=True, text=True,
                                   env=env_)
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
            env = dict(os.environ, MORLAVINE_RAWDUMP=fake)
            r = subprocess.run([support.TOOL, d], capture_output=True, text=True, env=env)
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
            row = page.data_rows("marked")[0]
            self.assertEqual(row["cells"][4:6], ["\u2013", "\u2013"])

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
            with open(os.path.join(d, "report", "index.html"), encoding="utf-8") as f:
                text = f.read()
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
                with open(os.path.join(d, "report", "index.html"), encoding="utf-8") as f:
                    text = f.read()
                self.assertIn('id="not-current"', text)
                self.assertIn(html.escape(says, quote=True), text)
        with support.TempDir() as d:
            workdir.make_workdir(d)
            r = support.run_tool(d, "--max-tof", "0")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(d, "report", "index.html"), encoding="utf-8") as f:
                self.assertNotIn('id="not-current"', f.read())

    def test_masks_written_after_the_screening_are_linked(self):
        with support.TempDir() as d:
            workdir.make_workdir(d)
            files = {
                "mask.xml": '<?xml version="1.0" encoding="UTF-8"?>\r\n<detector-masking>\r\n'
                            '  <group>\r\n    <detids>5,12,25-26</detids>\r\n  </group>\r\n'
                            '</detector-masking>\r\n',
                "bad spectra.txt": "5 12 25 45 50\r\n",
                "old_mask.xml": '<?xml version="1.0"?><detector-masking><group><detids>1'
                                '</detids></group></detector-masking>',
                "other.xml": "<?xml version=\"1.0\"?><config/>",
                "notes.txt": "two\r\nlines\r\n",
            }
            for name, text in files.items():
                with open(os.path.join(d, name), "w", newline="") as f:
                    f.write(text)
            t = os.stat(os.path.join(d, "spec.bad")).st_mtime - 60
            os.utime(os.path.join(d, "old_mask.xml"), (t, t))
            r = support.run_tool(d, "--max-tof", "0")
            self.assertEqual(r.returncode, 0, r.stderr)
            report = os.path.join(d, "report")
            page = support.read_page(report)
            links = [ref for ref in page.refs if not ref.endswith(".png")]
            self.assertEqual(links, ["../bad%20spectra.txt", "../mask.xml"])
            with open(os.path.join(report, "index.html"), encoding="utf-8") as f:
                text = f.read()
            self.assertIn("</a>: detector mask (user detector numbers, Mantid&#x27;s LoadMask), "
                          "4 detectors", text)
            self.assertIn("</a>: spectrum list (ranges of spectrum numbers), 5 spectra", text)
            for name in files:
                os.remove(os.path.join(d, name))
            r = support.run_tool(d, "--max-tof", "0")
            page = support.read_page(report)
            self.assertEqual([ref for ref in page.refs if not ref.endswith(".png")], [])

    def test_only_the_reference_run(self):
        with support.TempDir() as d:
            workdir.make_workdir(d, runs=[("RUN00001.raw", 1)])
            r = support.run_tool(d, "--max-tof", "0")
            self.assertEqual(r.returncode, 0, r.stderr)
            page = support.read_page(os.path.join(d, "report"))
            self.assertEqual(sorted(page.images), ["angle.png", "spikes.png"])
            self.assertTrue([n for n in page.notes if "no run was screened" in n])


class ExampleReport(unittest.TestCase, ReportChecks):
    """The generated example, screened by the program, reported with the real
    rawdump (when the build provides example_gen, morlavine_new and rawdump)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        root = cls.tmp.__enter__()
        cls.wd = os.path.join(root, "example")
        if not support.make_example(cls.wd):
            cls.tmp.__exit__(None, None, None)
            raise unittest.SkipTest("example_gen or morlavine_new not given")
        cls.rawdump = os.environ.get("MV_RAWDUMP") or ""
        cls.result = support.run_tool(cls.wd, *(["--rawdump", cls.rawdump] if cls.rawdump else []))
        cls.report = os.path.join(cls.wd, "report")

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
        expected += ["spikes.png", "angle.png"]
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
        self.check_marked_table(self.wd, page)

    def test_build_copy_finds_rawdump_beside_it(self):
        built = os.environ.get("MV_REPORT_BUILT")
        if not built:
            self.skipTest("no build copy of the tool")
        with support.TempDir() as d:
            wd = os.path.join(d, "work")
            shutil.copytree(self.wd, wd, ignore=shutil.ignore_patterns("report"))
            env = dict(os.environ, PATH=d)
            env.pop("MORLAVINE_RAWDUMP", None)
            r = subprocess.run([built, wd, "--max-tof", "2"], capture_output=True,
                               text=True, env=env, stdin=subprocess.DEVNULL, timeout=600)
            self.assertEqual(r.returncode, 0, r.stderr)
            page = support.read_page(os.path.join(wd, "report"))
        self.assertEqual(len([i for i in page.images if i.startswith("tof_")]), 2, page.notes)

    def test_the_small_bank_gets_its_share_of_the_axis(self):
        tool = support.load_tool()
        nspec = tool.run_parameters(self.wd)["nspec"]
        ngroup, igrp = tool.group_listing(self.wd, nspec)
        segs = tool.axis_segments(igrp, ngroup, nspec)
        small = [seg for seg in segs if seg[2] == ngroup]
        self.assertEqual([(a, b) for a, b, _, _, _ in small], [(nspec - 11, nspec)])
        a, b, g, x0, x1 = small[0]
        self.assertGreaterEqual((x1 - x0) / nspec, 0.05)

    def test_spike_search_agrees_with_spike_dat(self):
        # The runs that the time-of-flight plots show for a spiky spectrum are
        # found by the same test as the screening's: over all runs it must
        # find exactly the spike counts of spike.dat.
        if not self.rawdump:
            self.skipTest("rawdump not given")
        tool = support.load_tool()
        ctl = tool.control_file(self.wd)
        spikes = support.spike_counts(self.wd)
        spiky = [s for s, c in spikes.items() if c]
        self.assertTrue(spiky)
        for s in spiky + [s + 1 for s in spiky if s + 1 in spikes and not spikes[s + 1]]:
            found = 0
            for run in ctl["runs"]:
                rows, why = tool.dump_spectrum(self.rawdump, os.path.join(
                    self.wd, ctl["data_dir"] + run["name"]), s, run["period"])
                self.assertIsNotNone(rows, why)
                found += len(tool.spikes_in(rows, ctl))
            self.assertEqual(found, spikes[s], "spectrum %d" % s)


if __name__ == "__main__":
    support.require()
    unittest.main()
