"""read_run on every form of the example's runs: the counts the RAW library
reads (as rawdump shows them), the same for each form."""
import gc
import os
import threading
import unittest
import warnings

import numpy as np

import morlavine
import support

# The example in each form: (name, generator options, run file suffix).
FORMS = [
    ("raw_compressed", [], ".raw"),
    ("raw_plain", ["--plain"], ".raw"),
    ("nexus", ["--format", "nexus"], ".nxs"),
]
# Small runs, recorded as events and as histograms of the same counts.
SMALL = ["--spectra", "600", "--channels", "1000", "--runs", "2", "--scale", "0.002"]
SMALL_FORMS = [
    ("events_small", SMALL + ["--format", "events"], ".nxs"),
    ("nexus_small", SMALL + ["--format", "nexus"], ".nxs"),
]


def run_path(where, suffix, number):
    return os.path.join(where, "data", "MVD0100%d%s" % (number, suffix))


class ReadRunForms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        cls.dirs = {}
        for name, options, suffix in FORMS + SMALL_FORMS:
            cls.dirs[name] = (support.make_example(cls.tmp.sub(name), *options), suffix)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.remove()

    def path(self, form, number):
        where, suffix = self.dirs[form]
        return run_path(where, suffix, number)

    def test_counts_are_those_rawdump_reads(self):
        # The reference run and run 5 hold two periods; run 2 one.
        cases = [(form, 1, 1) for form, _, _ in FORMS] + [(form, 1, 2) for form, _, _ in FORMS] + \
                [(form, 2, 1) for form, _, _ in FORMS] + [(form, 2, 1) for form, _, _ in SMALL_FORMS] + \
                [("raw_compressed", 5, 2)]
        for form, number, period in cases:
            with self.subTest(form=form, run=number, period=period):
                path = self.path(form, number)
                run = morlavine.read_run(path, period=period)
                totals = support.rawdump_totals(path, period)
                self.assertEqual(run.counts.dtype, np.int32)
                self.assertEqual(run.counts.shape[0], len(totals))
                self.assertEqual(run.counts.shape[1] + 1, run.tof.shape[0])
                np.testing.assert_array_equal(run.spectra, np.arange(1, len(totals) + 1, dtype=np.int32))
                got = run.counts.sum(axis=1, dtype=np.int64)
                want = np.array([totals[s] for s in range(1, len(totals) + 1)], dtype=np.int64)
                np.testing.assert_array_equal(got, want)
                self.assertEqual(run.period, period)
                self.assertEqual(run.number, 1000 + number)

    def test_channels_and_boundaries_are_those_rawdump_shows(self):
        for form in ("raw_compressed", "nexus", "events_small"):
            path = self.path(form, 2)
            run = morlavine.read_run(path)
            last = run.counts.shape[0]
            for spectrum in (1, 3, last // 2, last):
                with self.subTest(form=form, spectrum=spectrum):
                    rows = support.rawdump_spectrum(path, spectrum)
                    self.assertEqual(len(rows), run.counts.shape[1])
                    np.testing.assert_array_equal(run.counts[spectrum - 1], [r[2] for r in rows])
                    np.testing.assert_allclose(run.tof[:-1], [r[0] for r in rows], atol=1e-3, rtol=0)
                    np.testing.assert_allclose(run.tof[1:], [r[1] for r in rows], atol=1e-3, rtol=0)

    def test_forms_agree(self):
        for number, period in ((1, 1), (1, 2), (2, 1)):
            with self.subTest(run=number, period=period):
                runs = [morlavine.read_run(self.path(form, number), period=period) for form, _, _ in FORMS]
                kinds = [r.kind for r in runs]
                self.assertEqual(kinds, ["raw", "raw", "nexus"])
                for other in runs[1:]:
                    np.testing.assert_array_equal(other.counts, runs[0].counts)
                    np.testing.assert_array_equal(other.tof, runs[0].tof)
                    np.testing.assert_array_equal(other.monitors, runs[0].monitors)
                    self.assertEqual((other.number, other.periods, other.title),
                                     (runs[0].number, runs[0].periods, runs[0].title))
                # The NeXus runs leave the two spare detectors out.
                raw, nexus = runs[0].detectors, runs[2].detectors
                fed = raw[raw["spectrum"] > 0]
                self.assertEqual(len(fed), len(nexus))
                np.testing.assert_array_equal(np.sort(fed["number"]), np.sort(nexus["number"]))
        events = morlavine.read_run(self.path("events_small", 2))
        histograms = morlavine.read_run(self.path("nexus_small", 2))
        self.assertEqual((events.kind, histograms.kind), ("events", "nexus"))
        np.testing.assert_array_equal(events.counts, histograms.counts)
        np.testing.assert_array_equal(events.tof, histograms.tof)
        np.testing.assert_array_equal(events.detectors, histograms.detectors)

    def test_header_and_tables(self):
        run = morlavine.read_run(self.path("raw_compressed", 1))
        self.assertEqual((run.instrument, run.periods, run.kind), ("MVDIFF", 2, "raw"))
        np.testing.assert_array_equal(run.monitors, [1, 2])
        self.assertEqual(run.detectors.dtype, morlavine.DETECTOR_DTYPE)
        self.assertTrue((run.detectors["phi"] == 0).all())
        # every spectrum after the monitors is fed by a detector
        self.assertEqual(set(run.detectors["spectrum"][run.detectors["spectrum"] > 0]),
                         set(range(1, run.counts.shape[0] + 1)))

    def test_event_channels_from_tof_bins(self):
        path = self.path("events_small", 2)
        own = morlavine.read_run(path)
        for bins, first, last in (((2000.0, 10.0, 18000.0), 2000.0, 18000.0),
                                  ((2000, -0.002, 18000), 2000.0, 18000.0)):
            with self.subTest(bins=bins):
                with warnings.catch_warnings(record=True) as w:
                    warnings.simplefilter("always")
                    run = morlavine.read_run(path, tof_bins=bins)
                self.assertTrue(any(issubclass(x.category, morlavine.Warning) and "--tof-bins" in str(x.message)
                                    for x in w), [str(x.message) for x in w])
                self.assertEqual(run.tof.dtype, np.float32)
                self.assertEqual((run.tof[0], run.tof[-1]), (first, last))
                self.assertEqual(run.counts.shape, (own.counts.shape[0], run.tof.size - 1))
                # the same events, in other channels over the same range
                np.testing.assert_array_equal(run.counts.sum(axis=1, dtype=np.int64),
                                              own.counts.sum(axis=1, dtype=np.int64))
        step = morlavine.read_run(path, tof_bins=(2000.0, 10.0, 18000.0))
        np.testing.assert_array_equal(step.tof, np.arange(2000, 18001, 10, dtype=np.float32))

    def test_reads_from_several_threads(self):
        # One read at a time inside the module; each thread gets its own run.
        paths = [self.path(form, n) for form in ("raw_compressed", "nexus", "events_small") for n in (1, 2)]
        alone = {p: morlavine.read_run(p).counts.sum(axis=1, dtype=np.int64) for p in paths}
        got, failures = {}, []

        def read(p):
            try:
                got[p] = morlavine.read_run(p).counts.sum(axis=1, dtype=np.int64)
            except Exception as e:  # noqa: BLE001 (reported below)
                failures.append(e)

        workers = [threading.Thread(target=read, args=(p,)) for p in paths]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(failures, [])
        for p in paths:
            np.testing.assert_array_equal(got[p], alone[p])

    def test_counts_outlive_the_run_and_later_reads(self):
        path = self.path("raw_plain", 2)
        counts = morlavine.read_run(path).counts
        gc.collect()
        for _ in range(3):
            morlavine.read_run(self.path("raw_compressed", 1), period=2)
        totals = support.rawdump_totals(path)
        np.testing.assert_array_equal(counts.sum(axis=1, dtype=np.int64),
                                      [totals[s] for s in range(1, counts.shape[0] + 1)])


if __name__ == "__main__":
    unittest.main()
