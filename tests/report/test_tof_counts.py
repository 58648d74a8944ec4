#!/usr/bin/python3
"""The counts against time of flight that morlavine_summary hands over
(`--tof-counts N`) for the report: the spectra the report chooses, in the run
lines it shows them from, each table the one rawdump gives; RAW, NeXus
histogram and NeXus event runs. And the report built from them: no rawdump
call, the same page and images as from rawdump's tables."""

import filecmp
import json
import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

RAWDUMP = os.environ.get("MV_RAWDUMP")


def summary_json(wd, *args):
    r = support.run_summary(wd, "--json", "-", "--every-spectrum", *args)
    if r.returncode != 0:
        raise AssertionError("morlavine_summary failed: " + r.stderr)
    return json.loads(r.stdout)


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class SummaryCounts(unittest.TestCase):
    """The example in each form, its summary with --tof-counts against the
    report's choice and rawdump's tables."""

    @classmethod
    def setUpClass(cls):
        if not RAWDUMP:
            raise unittest.SkipTest("no rawdump given (MV_RAWDUMP)")
        cls.tool = support.load_tool()
        cls.tmp = support.TempDir()
        cls.root = cls.tmp.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def check_form(self, name, extra, most):
        wd = os.path.join(self.root, "%s-%d" % (name, most))
        if not support.make_example(wd, extra=extra):
            self.skipTest("example_gen or morlavine_new not given")
        data = summary_json(wd, "--tof-counts", str(most))
        tool = self.tool
        job = tool.job.derive(data)
        views = tool.job.run_views(job)
        marked = sorted(job["marked"])
        spiky_only = sorted(s for s in job["spiky"] if job["marks"][s] == 0)
        chosen, _ = tool.counts.choose_tof(marked, spiky_only, job["marks"], job["spikes"],
                                           tool.counts.extremity(job, views), most)
        self.assertEqual(data["tof_counts"]["spectra"], chosen)
        self.assertTrue(chosen)
        want = {(k, s) for s in chosen for k in [1] + tool.build.tof_series(job, views, s)[2]}
        given = tool.counts.summary_counts(data)
        self.assertEqual(set(given), want)
        lines = data["run_lines"]
        self.assertEqual([ln["line"] for ln in data["tof_counts"]["lines"]],
                         sorted({k for k, _ in want}))
        for (k, s), rows in sorted(given.items()):
            ln = lines[k - 1]
            path = os.path.join(wd, data["settings"]["data_directory"] + ln["run"])
            dumped, why = tool.counts.dump_spectrum(RAWDUMP, path, s, ln["period"])
            self.assertIsNone(why)
            self.assertEqual(rows, dumped, (name, k, s))
        # The same at one thread and at three.
        for threads in ("1", "3"):
            r = subprocess.run([support.SUMMARY, wd, "--json", "-", "--every-spectrum",
                                "--tof-counts", str(most)], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=600,
                               env=dict(os.environ, MORLAVINE_THREADS=threads))
            self.assertEqual(json.loads(r.stdout), data, threads)
        # Nothing asked, nothing handed over; without the option, no key.
        self.assertEqual(summary_json(wd, "--tof-counts", "0")["tof_counts"],
                         {"spectra": [], "lines": []})
        self.assertNotIn("tof_counts", summary_json(wd))

    def test_raw_runs(self):
        self.check_form("raw", [], 12)

    def test_nexus_histograms(self):
        self.check_form("nexus", ["--format", "nexus"], 12)

    def test_nexus_events(self):
        self.check_form("events", ["--format", "events", "--scale", "0.002"], 12)

    def test_every_marked_and_spiky_spectrum(self):
        # More than there are: every one, each from its runs.
        self.check_form("raw", [], 1000)

    def test_event_job_with_channels_of_its_own(self):
        # A job given --tof-bins: the counts in the job's channels, those its
        # spikes are counted in, as rawdump gives them with the same option.
        gen, prog = os.environ.get("MV_EXAMPLE_GEN"), os.environ.get("MV_BINARY")
        if not (gen and prog):
            self.skipTest("example_gen or morlavine_new not given")
        wd = os.path.join(self.root, "tof-bins")
        bins = "2500,20,8000"
        subprocess.run([gen, "--out", wd, "--spectra", "600", "--channels", "1000", "--runs", "4",
                        "--format", "events", "--scale", "0.002"],
                       check=True, capture_output=True, timeout=600)
        subprocess.run([prog, "--tof-bins", bins], cwd=wd, check=True, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=600)
        data = summary_json(wd, "--tof-counts", "12")
        given = self.tool.counts.summary_counts(data)
        self.assertTrue(given)
        lines = data["run_lines"]
        for (k, s), rows in sorted(given.items()):
            self.assertEqual(len(rows), 275)
            path = os.path.join(wd, data["settings"]["data_directory"] + lines[k - 1]["run"])
            p = subprocess.run([RAWDUMP, path, "--tof-bins", bins, "--spectrum", str(s)],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(rows, self.tool.counts.parse_dump(p.stdout), (k, s))
        # Every located spike lies on a channel of the rows shown.
        placed = 0
        for sp in data["spikes"]:
            for f in sp["located"] or []:
                rows = given.get((f["line"], sp["spectrum"]))
                if rows:
                    at = {r[0]: (r[1], r[2]) for r in rows}
                    self.assertEqual(at[f["channel"]], tuple(f["tof"]))
                    placed += 1
        self.assertGreater(placed, 0)

    def test_refused_without_json_or_a_count(self):
        with support.TempDir() as d:
            for args in (["--tof-counts", "3"], ["--json", "-", "--tof-counts", "-1"],
                         ["--json", "-", "--tof-counts", "x"], ["--json", "-", "--tof-counts"]):
                r = support.run_summary(d, *args)
                self.assertEqual(r.returncode, 2, args)
                self.assertIn("--tof-counts", r.stderr)
                self.assertIn("see --help", r.stderr)


class ReportFromTheSummarysCounts(unittest.TestCase):
    """The example reported twice: from the summary's counts, and with a
    summary that hands none over (every table from rawdump)."""

    def test_same_page_and_images_without_rawdump_calls(self):
        self.check_same_report(None)

    def test_a_run_neither_reads_is_noted_alike(self):
        # The last run file gone after the job: its plots are not shown, in
        # rawdump's words, and the others come from the summary.
        self.check_same_report("MVD01004.raw")

    def check_same_report(self, remove):
        if not RAWDUMP:
            self.skipTest("no rawdump given (MV_RAWDUMP)")
        with support.TempDir() as root:
            wd = os.path.join(root, "example")
            if not support.make_example(wd):
                self.skipTest("example_gen or morlavine_new not given")
            status = 0
            if remove:
                os.remove(os.path.join(wd, "data", remove))
                status = 1
            log = os.path.join(root, "rawdump.log")
            logged = os.path.join(root, "rawdump")
            write_script(logged, '#!/bin/sh\necho "$@" >> %s\nexec %s "$@"\n' % (log, RAWDUMP))
            # The summary without its --tof-counts.
            plain = os.path.join(root, "summary-plain")
            write_script(plain, '#!/bin/sh\nn=$#\ni=0\nskip=0\nfor a in "$@"; do\n'
                                '  if [ $skip = 1 ]; then skip=0\n'
                                '  elif [ "$a" = --tof-counts ]; then skip=1\n'
                                '  else set -- "$@" "$a"; fi\n'
                                '  i=$((i + 1))\ndone\nshift $n\nexec %s "$@"\n' % support.SUMMARY)
            one = support.run_tool(wd, "--rawdump", logged, "--out", os.path.join(root, "one"))
            self.assertEqual(one.returncode, status, one.stderr)
            if remove:
                with open(log) as f:
                    calls = f.read().split("\n")
                self.assertTrue(calls[0])
                self.assertEqual([c for c in calls if c and remove not in c], [])
                os.remove(log)
                page = support.read_page(os.path.join(root, "one"))
                self.assertTrue([n for n in page.notes if n.startswith("Not shown") and remove in n],
                                page.notes)
            self.assertFalse(os.path.exists(log))
            two = support.run_tool(wd, "--rawdump", logged, "--summary", plain,
                                   "--out", os.path.join(root, "two"))
            self.assertEqual(two.returncode, status, two.stderr)
            self.assertTrue(os.path.exists(log))
            files = sorted(os.listdir(os.path.join(root, "one")))
            self.assertEqual(files, sorted(os.listdir(os.path.join(root, "two"))))
            self.assertTrue([f for f in files if f.startswith("tof_")])
            _, differ, errors = filecmp.cmpfiles(os.path.join(root, "one"),
                                                 os.path.join(root, "two"), files, shallow=False)
            self.assertEqual((differ, errors), ([], []))
            if remove:
                return
            # Without rawdump at all: the plots from the summary, as before.
            three = support.run_tool(wd, "--rawdump", os.path.join(root, "none"),
                                     "--out", os.path.join(root, "three"))
            self.assertEqual(three.returncode, 0, three.stderr)
            self.assertEqual(sorted(os.listdir(os.path.join(root, "three"))), files)
            _, differ, errors = filecmp.cmpfiles(os.path.join(root, "one"),
                                                 os.path.join(root, "three"), files, shallow=False)
            self.assertEqual((differ, errors), ([], []))
            # A summary of an earlier version, which refuses --tof-counts:
            # the report asks again without it and takes rawdump's tables.
            older = os.path.join(root, "summary-older")
            write_script(older, '#!/bin/sh\nfor a in "$@"; do\n'
                                '  if [ "$a" = --tof-counts ]; then\n'
                                '    echo "morlavine_summary: unknown option --tof-counts; see --help" >&2\n'
                                '    exit 2\n  fi\ndone\nexec %s "$@"\n' % support.SUMMARY)
            four = support.run_tool(wd, "--rawdump", RAWDUMP, "--summary", older,
                                    "--out", os.path.join(root, "four"))
            self.assertEqual(four.returncode, 0, four.stderr)
            _, differ, errors = filecmp.cmpfiles(os.path.join(root, "one"),
                                                 os.path.join(root, "four"), files, shallow=False)
            self.assertEqual((differ, errors), ([], []))


if __name__ == "__main__":
    support.require()
    unittest.main()
