#!/usr/bin/python3
"""Names from the job's files on the page: a run or group name holding "$...$"
that is not valid mathtext, or a group name of 5 000 characters, is shown as
written, and the page is made; a reason the results are not current shown
as text; and the page's count of screened runs."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
import workdir  # noqa: E402


class NamesAsWritten(unittest.TestCase):
    def test_mathtext_and_long_names(self):
        support.require()
        odd = r"$\frac{$ bank"
        saved = dict(workdir.GROUP_NAMES)
        workdir.GROUP_NAMES.clear()
        workdir.GROUP_NAMES.update({1: odd, 2: "g" * 5000})
        try:
            with support.TempDir() as d:
                runs = [("RUN00001.raw", 1), ("RUN$x^{$02.raw", 1), ("RUN00003.raw", 1),
                        ("RUN00004.raw", 1)]
                workdir.make_workdir(d, runs=runs)
                r = support.run_tool(d)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                with open(os.path.join(d, "report", "index.html"), encoding="utf-8") as f:
                    page = f.read()
                self.assertIn("RUN$x^{$02", page)
        finally:
            workdir.GROUP_NAMES.clear()
            workdir.GROUP_NAMES.update(saved)


class ReasonsEscaped(unittest.TestCase):
    """A reason the results are not current names a file whose name holds
    markup: the page shows it as text."""

    def test_reason_with_markup(self):
        support.require()
        with support.TempDir() as d:
            runs = [("RUN00001.raw", 1), ("RUN<b>&2.raw", 1), ("RUN00003.raw", 1),
                    ("RUN00004.raw", 1)]
            workdir.make_workdir(d, runs=runs)
            os.remove(os.path.join(d, "RUN<b>&2.rat"))
            r = support.run_tool(d)
            self.assertEqual(r.returncode, 1, r.stderr)
            with open(os.path.join(d, "report", "index.html"), encoding="utf-8") as f:
                page = f.read()
            self.assertIn("<li>RUN&lt;b&gt;&amp;2.rat of the listed run RUN&lt;b&gt;&amp;2.raw "
                          "is missing</li>", page)
            self.assertNotIn("<b>&2", page)


class ScreenedRuns(unittest.TestCase):
    """The page's count of screened runs: every run line after the
    reference."""

    def test_count(self):
        support.require()
        for n in (2, 4):
            with self.subTest(runs=n), support.TempDir() as d:
                workdir.make_workdir(d, runs=[(r, 1) for r in workdir.RUNS[:n]])
                r = support.run_tool(d)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(d, "report", "index.html"), encoding="utf-8") as f:
                    page = f.read()
                self.assertIn("<dt>Runs screened</dt><dd>%d</dd>" % (n - 1), page)


if __name__ == "__main__":
    unittest.main()
