"""screen: the job morlavine_new runs, byte for byte, in one process as often
as asked, from one thread or several; summary and mask of its result."""
import json
import os
import re
import subprocess
import threading
import unittest
import warnings

import numpy as np

import morlavine
import support

SMALL_EVENTS = ["--spectra", "600", "--channels", "1000", "--runs", "3", "--scale", "0.002",
                "--format", "events"]
BINS = (2000.0, -0.003, 18000.0)


def ranges(text):
    """The numbers of "5-9 12" or "5-9,12"."""
    out = []
    for item in re.split(r"[ ,\n]+", text.strip()):
        if item:
            a, _, b = item.partition("-")
            out.extend(range(int(a), int(b or a) + 1))
    return out


class Screen(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        cls.example = support.make_example(cls.tmp.sub("example"))
        cls.binary = cls.tmp.copy(cls.example, "binary")
        status, cls.binary_err = support.run_binary(cls.binary)
        assert status == 0, cls.binary_err
        cls.binary_files = support.tree(cls.binary)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.remove()

    def fresh(self, name):
        return self.tmp.copy(self.example, name)

    def summary_of(self, directory):
        out = subprocess.run([support.SUMMARY, directory, "--json", "-", "--every-spectrum"],
                             stdout=subprocess.PIPE, check=False).stdout
        return json.loads(out)

    def test_files_identical_to_the_binary_and_returns_the_summary(self):
        where = self.fresh("once")
        result = morlavine.screen(where)
        self.assertEqual(support.tree(where), self.binary_files)
        # The job records itself as the binary does: the same files read and
        # written, with the same hashes.
        def hashes(directory):
            with open(os.path.join(directory, "morlavine.job"), "rb") as f:
                return [line for line in f.read().splitlines() if b'"xxh3"' in line]
        self.assertEqual(hashes(where), hashes(self.binary))
        self.assertTrue(hashes(where))
        self.assertEqual(result, self.summary_of(where))
        self.assertEqual(morlavine.summary(where), result)
        self.assertTrue(result["current"])

    def test_calls_in_one_process_and_any_threads(self):
        # threads=None, 1 and 3, one after another; then two at once from two threads
        dirs = []
        for k, threads in enumerate((None, 1, 3, None)):
            where = self.fresh("call%d" % k)
            morlavine.screen(where, threads=threads)
            dirs.append(where)
        together = [self.fresh("thread%d" % k) for k in range(2)]
        failures = []

        def job(where):
            try:
                morlavine.screen(where)
            except Exception as e:  # noqa: BLE001 (reported below)
                failures.append(e)

        workers = [threading.Thread(target=job, args=(d,)) for d in together]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(failures, [])
        for where in dirs + together:
            with self.subTest(directory=os.path.basename(where)):
                self.assertEqual(support.tree(where), self.binary_files)

    def test_a_rerun_in_the_same_directory(self):
        # start mode 1 again over the job's own files, as a second run of the binary
        where = self.fresh("rerun")
        morlavine.screen(where)
        morlavine.screen(where)
        again = self.tmp.copy(self.binary, "rerun_binary")
        support.run_binary(again)
        self.assertEqual(support.tree(where), support.tree(again))

    def test_boundaries_of_read_run_are_the_jobs(self):
        run = morlavine.read_run(os.path.join(self.example, "data", "MVD01001.raw"))
        with open(os.path.join(self.binary, "varnek_sam_tcb.dat")) as f:
            lines = f.read().splitlines()
        listed = []
        for line in lines[4:]:
            try:
                listed.extend(float(v) for v in line.split())
            except ValueError:
                break
        listed = listed[:run.tof.size]
        self.assertEqual(len(listed), run.tof.size)
        # the listing has six significant digits
        np.testing.assert_allclose(run.tof, listed, rtol=5.01e-6, atol=0)

    def test_mask_is_that_of_the_summarys_masks(self):
        result = morlavine.summary(self.binary)
        for spikes in (None, 1):
            with self.subTest(spikes=spikes):
                where = self.tmp.copy(self.binary, "masks_%s" % spikes)
                extra = [] if spikes is None else ["--spikes", str(spikes)]
                subprocess.run([support.SUMMARY, where, "--masks", *extra], check=True,
                               stdout=subprocess.DEVNULL)
                with open(os.path.join(where, "mask.msk")) as f:
                    spectra = ranges(f.read())
                with open(os.path.join(where, "mask.xml")) as f:
                    detectors = ranges(re.search(r"<detids>(.*)</detids>", f.read()).group(1))
                m = morlavine.mask(result, spikes=spikes)
                self.assertEqual(m.spectra.dtype, bool)
                self.assertEqual(m.spectra.shape, (len(result["every_spectrum"]["mark"]),))
                self.assertEqual(list(np.flatnonzero(m.spectra) + 1), spectra)
                self.assertEqual(list(m.detectors), detectors)

    def test_event_runs_with_tof_bins(self):
        example = support.make_example(self.tmp.sub("events"), *SMALL_EVENTS)
        binary = self.tmp.copy(example, "events_binary")
        status, err = support.run_binary(binary, "--tof-bins", ",".join(repr(v) for v in BINS))
        self.assertEqual(status, 0, err)
        expected = [l.split("warning: ", 1)[1] for l in err.splitlines() if "warning: " in l]
        self.assertTrue(expected)
        for k in range(2):  # the second call warns as a second process would
            with self.subTest(call=k):
                where = self.tmp.copy(example, "events_python%d" % k)
                with warnings.catch_warnings(record=True) as w:
                    warnings.simplefilter("always")
                    morlavine.screen(where, tof_bins=BINS)
                self.assertEqual([str(x.message) for x in w if x.category is morlavine.Warning], expected)
                self.assertEqual(support.tree(where), support.tree(binary))


if __name__ == "__main__":
    unittest.main()
