"""The module's refusals: each exception class from a case that raises it,
with the message the programs give, and nothing left open or half-written."""
import os
import shutil
import subprocess
import sys
import unittest
import warnings

import morlavine
import support


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        cls.example = support.make_example(cls.tmp.sub("example"))
        cls.nexus = support.make_example(cls.tmp.sub("nexus"), "--runs", "2", "--spectra", "600",
                                         "--channels", "1000", "--format", "nexus")
        bad = cls.tmp.sub("bad")
        os.mkdir(bad)
        with open(os.path.join(cls.example, "data", "MVD01002.raw"), "rb") as f:
            raw = f.read()
        with open(os.path.join(cls.nexus, "data", "MVD01002.nxs"), "rb") as f:
            nxs = f.read()
        for name, data in (("half.raw", raw[:len(raw) // 2]), ("empty.raw", b""),
                           ("noise.raw", bytes(range(256)) * 20), ("half.nxs", nxs[:len(nxs) // 3])):
            with open(os.path.join(bad, name), "wb") as f:
                f.write(data)
        cls.bad = bad

    @classmethod
    def tearDownClass(cls):
        cls.tmp.remove()

    def test_class_tree(self):
        self.assertTrue(issubclass(morlavine.Stopped, morlavine.Error))
        self.assertTrue(issubclass(morlavine.InputError, morlavine.Error))
        self.assertTrue(issubclass(morlavine.Error, Exception))
        self.assertTrue(issubclass(morlavine.Warning, UserWarning))

    def test_read_run_refusals(self):
        ref = os.path.join(self.example, "data", "MVD01001.raw")
        event = os.path.join(self.nexus, "data", "MVD01002.nxs")
        cases = [
            ("missing file", os.path.join(self.bad, "none.raw"), {}, "none.raw: no such file"),
            ("a directory", self.bad, {}, "is a directory"),
            ("a NUL in the path", ref + "\0x", {}, "NUL"),
            ("RAW cut to half", os.path.join(self.bad, "half.raw"), {}, "shorter than its header says"),
            ("empty file", os.path.join(self.bad, "empty.raw"), {}, "empty.raw"),
            ("not a run", os.path.join(self.bad, "noise.raw"), {}, "noise.raw"),
            ("NeXus cut short", os.path.join(self.bad, "half.nxs"), {}, "half.nxs"),
            ("period beyond the run's", ref, {"period": 3}, "period 3 is outside 1 to 2"),
            ("period 0", ref, {"period": 0}, "period 0 is outside 1 to 2"),
            ("period not a number", ref, {"period": "1"}, "period must be a whole number"),
            ("tof_bins two numbers", event, {"tof_bins": (2000, 10)}, "three numbers"),
            ("tof_bins a text", event, {"tof_bins": "2000,10,18000"}, "three numbers"),
            ("tof_bins not numbers", event, {"tof_bins": (2000, "x", 18000)}, "three numbers"),
            ("tof_bins low above high", event, {"tof_bins": (18000, 10, 2000)}, "LOW must be below HIGH"),
            ("tof_bins step 0", event, {"tof_bins": (2000, 0, 18000)}, "STEP"),
        ]
        before = open_descriptors()
        for what, path, options, words in cases:
            with self.subTest(what):
                with self.assertRaises(morlavine.InputError) as c:
                    morlavine.read_run(path, **options)
                self.assertIn(words, str(c.exception))
                self.assertEqual(c.exception.status, 2)
                # nothing left open, and the next read is sound
                self.assertEqual(open_descriptors(), before)
        self.assertEqual(morlavine.read_run(ref).counts.shape, (2000, 1500))

    def job_copy(self, name, change=None):
        where = self.tmp.copy(self.example, name)
        if change:
            change(where)
        return where

    def both_ways(self, name, change, **options):
        """The same job run by the binary and by screen: (binary dir, its stderr, python dir, exception, warnings)."""
        binary = self.job_copy(name + "_binary", change)
        args = ["--tof-bins", ",".join(str(v) for v in options["tof_bins"])] if "tof_bins" in options else []
        status, err = support.run_binary(binary, *args)
        python = self.job_copy(name + "_python", change)
        raised = None
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            try:
                morlavine.screen(python, **options)
            except morlavine.Error as e:
                raised = e
        return binary, status, err, python, raised, [str(x.message) for x in w if x.category is morlavine.Warning]

    def test_screen_failures_leave_what_the_binary_leaves(self):
        def without(name):
            return lambda d: os.remove(os.path.join(d, name))

        def cut_run(d):
            p = os.path.join(d, "data", "MVD01003.raw")
            with open(p, "rb") as f:
                data = f.read()
            with open(p, "wb") as f:
                f.write(data[:len(data) // 2])

        def too_many_groups(d):
            p = os.path.join(d, "mvdiff.grp")
            with open(p) as f:
                lines = f.read().splitlines()
            with open(p, "w") as f:
                f.write("\n".join(["161"] + lines[1:]) + "\n")

        cases = [
            ("no groups file", without("mvdiff.grp"), morlavine.Stopped, 1, "groups file mvdiff.grp not found"),
            ("too many groups", too_many_groups, morlavine.Stopped, 1, "Number of groups 161"),
            ("no control file", without("morlavine.dat"), morlavine.InputError, 2, "morlavine.dat"),
            ("a later run cut short", cut_run, morlavine.InputError, 2, "MVD01003.raw"),
        ]
        for what, change, cls, status, words in cases:
            with self.subTest(what):
                name = what.replace(" ", "_")
                binary, bstatus, berr, python, raised, _ = self.both_ways(name, change)
                self.assertEqual(bstatus, status)
                self.assertIsInstance(raised, cls)
                self.assertEqual(raised.status, status)
                self.assertIn(words, str(raised))
                # the message is the binary's line, without the program's name
                self.assertIn(str(raised).splitlines()[-1], berr)
                self.assertEqual(support.tree(python), support.tree(binary))

    def test_screen_refusals_of_the_call(self):
        cases = [
            ("no such directory", {"directory": os.path.join(self.tmp.path, "nowhere")}, "nowhere"),
            ("a NUL in the directory", {"directory": self.tmp.path + "\0"}, "NUL"),
            ("threads 0", {"threads": 0}, "threads"),
            ("threads not a number", {"threads": "2"}, "threads"),
            ("tof_bins one number", {"tof_bins": (5,)}, "three numbers"),
        ]
        for what, options, words in cases:
            with self.subTest(what):
                directory = options.pop("directory", None) or self.job_copy("call_" + what.replace(" ", "_"))
                with self.assertRaises(morlavine.InputError) as c:
                    morlavine.screen(directory, **options)
                self.assertIn(words, str(c.exception))

    def test_warnings_are_python_warnings(self):
        def one_field_line(d):
            with open(os.path.join(d, "morlavine.dat"), "a") as f:
                f.write("MVD01004.raw   ! a run line without its period\n")

        binary, status, err, python, raised, said = self.both_ways("warned", one_field_line)
        self.assertEqual(status, 0)
        self.assertIsNone(raised)
        want = [l[len("morlavine_new: warning: "):] for l in err.splitlines() if "warning:" in l]
        self.assertTrue(want)
        self.assertEqual(said, want)
        self.assertEqual(support.tree(python), support.tree(binary))

    def test_summary_and_mask_refusals(self):
        empty = self.tmp.sub("empty")
        os.makedirs(empty, exist_ok=True)
        with self.assertRaises(morlavine.InputError):
            morlavine.summary(empty)
        for summary, options in (({}, {}), ({"every_spectrum": None}, {}),
                                 ({"every_spectrum": {"mark": [0], "spikes": [0]}}, {"spikes": 0})):
            with self.subTest(summary=summary, options=options):
                with self.assertRaises(morlavine.InputError):
                    morlavine.mask(summary, **options)

    def test_nothing_on_the_interpreters_standard_output(self):
        # The RAW library reports a damaged file on standard output, and the
        # job writes its log there: none of it reaches the interpreter's.
        job = self.job_copy("quiet")
        script = (
            "import morlavine, sys\n"
            "try:\n"
            "    morlavine.read_run(sys.argv[1])\n"
            "except morlavine.InputError as e:\n"
            "    assert e.report, 'the library report is kept'\n"
            "morlavine.screen(sys.argv[2])\n"
            "morlavine.summary(sys.argv[2])\n")
        p = subprocess.run([sys.executable, "-c", script, os.path.join(self.bad, "half.raw"), job],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(p.stdout, b"")
        self.assertEqual(p.stderr, b"")
        self.assertGreater(os.path.getsize(os.path.join(job, "morlavine.log")), 0)


if __name__ == "__main__":
    unittest.main()
