#!/usr/bin/python3
"""The JSON form of morlavine_summary read back with Python's own parser: on
the generated example it holds exactly the faults of faults.txt (marks, the
reasons in words, the runs that set them, the spikes where they were put),
standard output holds the JSON alone, and its keys are those that
docs/summary-json.md documents, of the types it gives."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

DOC = os.path.join(support.SOURCE, "docs", "summary-json.md")
REASONS = {-1: "ratio too low", 1: "ratio too high", -2: "error too large", 2: "error too small"}


def read_faults(path):
    out = []
    with open(path) as f:
        for ln in f:
            if ln.startswith("#") or not ln.strip():
                continue
            t = ln.split()
            m = re.search(r"channel (\d+)", ln)
            out.append({"kind": t[0], "spectrum": int(t[1]), "mark": int(t[2]), "run": t[3],
                        "channel": int(m.group(1)) if m else None})
    return out


def documented_keys():
    """{path: type} from the table of the schema: `a.b[].c` | type."""
    keys = {}
    with open(DOC, encoding="utf-8") as f:
        for ln in f:
            m = re.match(r"^\| `([a-z0-9_.\[\]]+)` \| ([^|]+) \|", ln)
            if m:
                keys[m.group(1)] = m.group(2).strip()
    return keys


def values_at(data, path):
    """Every value at a documented path ("marked[].spectrum": that key of
    every element)."""
    vals = [data]
    for part in path.split("."):
        many = part.endswith("[]")
        key = part[:-2] if many else part
        nxt = []
        for v in vals:
            if isinstance(v, dict) and key in v:
                got = v[key]
                if many:
                    nxt += got if isinstance(got, list) else []
                else:
                    nxt.append(got)
        vals = nxt
    return vals


def of_type(v, kind):
    """Whether a value is of a documented type ("integer or null", "array of
    numbers", ...). Elements of arrays may be null where a value is missing."""
    alternatives = [k.strip() for k in kind.split(" or ")]
    for k in alternatives:
        if k == "null" and v is None:
            return True
        if k.startswith("array"):
            if not isinstance(v, list):
                continue
            elem = k[len("array of "):] if k.startswith("array of ") else ""
            if all(x is None or of_type(x, elem[:-1] if elem.endswith("s") else elem)
                   for x in v):
                return True
            continue
        if k == "integer" and isinstance(v, int) and not isinstance(v, bool):
            return True
        if k == "number" and isinstance(v, (int, float)) and not isinstance(v, bool):
            return True
        if k == "string" and isinstance(v, str):
            return True
        if k == "boolean" and isinstance(v, bool):
            return True
        if k == "object" and isinstance(v, dict):
            return True
        if k == "" and v is not None:
            return True
    return False


def all_paths(v, prefix=""):
    """The paths of every key of a JSON value, in the schema's notation."""
    out = set()
    if isinstance(v, dict):
        for k, x in v.items():
            p = prefix + ("." if prefix else "") + k
            out.add(p)
            out |= all_paths(x, p)
    elif isinstance(v, list):
        for x in v:
            if isinstance(x, (dict, list)):
                inner = all_paths(x, prefix + "[]")
                out |= inner
    return out


class SummaryJson(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        root = cls.tmp.__enter__()
        cls.wd = os.path.join(root, "example")
        if not support.make_example(cls.wd, runs=5):
            cls.tmp.__exit__(None, None, None)
            raise unittest.SkipTest("example_gen or morlavine_new not given")
        r = support.run_summary(cls.wd, "--masks")
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        cls.faults_file = os.path.join(cls.wd, "faults.txt")
        cls.result = support.run_summary(cls.wd, "--json", "-", "--every-spectrum", "--expect",
                                      cls.faults_file, "--tof-counts", "12")
        cls.faults = read_faults(cls.faults_file)
        with open(os.path.join(cls.wd, "morlavine.dat")) as f:
            cls.runs = [m.group(1) for m in (re.match(r"^(MVD\d+\.raw) +\d+ +!", ln) for ln in f) if m]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def data(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        return json.loads(self.result.stdout)

    def test_standard_output_holds_the_json_alone(self):
        d = self.data()
        self.assertEqual(d["format"], "morlavine_summary 1")
        self.assertTrue(d["current"])
        self.assertEqual(d["not_current"], [])
        self.assertTrue(d["expected"]["agrees"], d["expected"]["differences"])
        self.assertEqual(d["notes"], [])

    def test_the_verdict_is_the_fault_list(self):
        d = self.data()
        self.assertEqual(d["reference_run"], self.runs[0])
        self.assertEqual(d["runs"], self.runs[1:])
        want = {f["spectrum"]: f for f in self.faults if f["kind"] != "spike"}
        marked = {m["spectrum"]: m for m in d["marked"]}
        self.assertEqual(sorted(marked), sorted(want))
        self.assertEqual([m["spectrum"] for m in d["marked"]], sorted(marked))
        for s, f in want.items():
            m = marked[s]
            self.assertEqual(m["mark"], f["mark"], s)
            self.assertEqual(m["reason"], REASONS[f["mark"]], s)
            # A fault of the reference run shows from the first screened run.
            self.assertEqual(m["run"], f["run"] if f["run"] != self.runs[0] else self.runs[1], s)
            self.assertEqual(len(m["ratios"]), len(d["runs"]))
            self.assertEqual(len(m["errors"]), len(d["runs"]))
            self.assertTrue(m["detectors"] and all(isinstance(x, int) for x in m["detectors"]), s)
            self.assertEqual(m["group"], d["every_spectrum"]["group"][s - 1])
            for r, ratio in enumerate(m["ratios"]):
                self.assertAlmostEqual(ratio, d["every_spectrum"]["runs"][r]["ratio"][s - 1])
        # The ratio that set a mark lies outside its group's band: a dead
        # spectrum at 0, a hot one above 100.
        for s, f in want.items():
            k = d["runs"].index(marked[s]["run"])
            if f["kind"] == "dead":
                self.assertEqual(marked[s]["ratios"][k], 0)
            if f["kind"] == "hot":
                self.assertGreater(marked[s]["ratios"][k], 100)

    def test_the_spikes_are_where_they_were_put(self):
        d = self.data()
        want = {}
        for f in self.faults:
            if f["kind"] == "spike":
                want.setdefault(f["spectrum"], []).append((f["run"], f["channel"]))
        spikes = {s["spectrum"]: s for s in d["spikes"]}
        self.assertEqual(sorted(spikes), sorted(want))
        for s, places in want.items():
            self.assertEqual(spikes[s]["count"], len(places), s)
            got = [(p["run"], p["channel"]) for p in spikes[s]["located"]]
            self.assertEqual(sorted(got), sorted(places), s)
            for p in spikes[s]["located"]:
                self.assertEqual(d["run_lines"][p["line"] - 1]["run"], p["run"])
                lo, hi = p["tof"]
                self.assertLess(lo, hi)
        self.assertEqual(d["masks"]["spiky"], len(want))
        self.assertEqual(d["masks"]["spiky_masked"], 0)
        self.assertEqual(sorted(f["file"] for f in d["masks"]["files"]), ["mask.msk", "mask.xml"])

    def test_keys_are_those_the_schema_documents(self):
        d = self.data()
        doc = documented_keys()
        self.assertGreater(len(doc), 50)
        for path, kind in doc.items():
            vals = values_at(d, path)
            self.assertTrue(vals, "%s (documented) is not in the JSON form" % path)
            for v in vals:
                self.assertTrue(of_type(v, kind), "%s: %r is not %s" % (path, v, kind))
        undocumented = sorted(p for p in all_paths(d) if p not in doc)
        self.assertEqual(undocumented, [], "keys the schema does not document")

    def test_to_a_file_beside_the_text(self):
        path = os.path.join(self.wd, "summary.json")
        r = support.run_summary(self.wd, "--json", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(" Screening result: 600 spectra", r.stdout)
        with open(path, "rb") as f:
            raw = f.read()
        self.assertTrue(raw.endswith(b"}\r\n"))
        d = json.loads(raw.decode("utf-8"))
        self.assertNotIn("every_spectrum", d)
        self.assertEqual([m["spectrum"] for m in d["marked"]],
                         [m["spectrum"] for m in self.data()["marked"]])

    def test_what_is_missing_is_said_and_stdout_stays_json(self):
        with support.TempDir() as root:
            wd = os.path.join(root, "copy")
            shutil.copytree(self.wd, wd)
            # A run file gone: the RAW library's report goes to standard
            # error, the spikes of that run are not located, and a note says
            # so; the job's record tells that the result is not current.
            os.remove(os.path.join(wd, "data", self.runs[2]))
            r = support.run_summary(wd, "--json", "-")
            self.assertEqual(r.returncode, 1, r.stderr)
            d = json.loads(r.stdout)
            self.assertTrue([n for n in d["notes"] if "the spikes of run %s are not located"
                             % self.runs[2] in n], d["notes"])
            self.assertIn("the run file data/%s is missing" % self.runs[2], d["not_current"])
            # Without a record, the files' times: status 1, the reasons in
            # the JSON form.
            os.remove(os.path.join(wd, "morlavine.job"))
            t = os.stat(os.path.join(wd, "spec.bad")).st_mtime + 30
            os.utime(os.path.join(wd, "morlavine.dat"), (t, t))
            r = support.run_summary(wd, "--json", "-")
            self.assertEqual(r.returncode, 1)
            d = json.loads(r.stdout)
            self.assertFalse(d["current"])
            self.assertTrue(d["not_current"][0].startswith("spec.bad is older than morlavine.dat"))
            # Unreadable: status 2, nothing on standard output.
            os.remove(os.path.join(wd, "spike.dat"))
            r = support.run_summary(wd, "--json", "-")
            self.assertEqual(r.returncode, 2)
            self.assertEqual(r.stdout, "")
            self.assertIn("spike.dat", r.stderr)
        for args in (["--every-spectrum"], ["--json"], ["--json", ""]):
            r = subprocess.run([support.SUMMARY, self.wd] + args, capture_output=True, text=True)
            self.assertEqual(r.returncode, 2, args)
            self.assertTrue(r.stderr.startswith("morlavine_summary: "), r.stderr)
            self.assertTrue(r.stderr.endswith("; see --help\n"), r.stderr)


if __name__ == "__main__":
    support.require()
    unittest.main()
