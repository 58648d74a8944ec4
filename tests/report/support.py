"""Shared pieces of the report tests: locating the tool, installing what it
needs, temporary work directories, reading the page back."""

import fcntl
import html.parser
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
TOOL = os.environ.get("MV_REPORT_TOOL") or os.path.join(SOURCE, "tools", "report",
                                                         "morlavine_report")
SUMMARY = os.environ.get("MV_SUMMARY")
PYTHON = "/usr/bin/python3"
SKIP = 77


def _have_matplotlib():
    if not os.path.exists(PYTHON):
        return False
    return subprocess.run([PYTHON, "-c", "import matplotlib, numpy"],
                          capture_output=True).returncode == 0


def _have_chromium():
    return shutil.which("chromium") is not None


def _install():
    """Runs deps.sh once at a time (tests may run in parallel)."""
    with open(os.path.join(tempfile.gettempdir(), "morlavine_report_deps.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _have_matplotlib() and _have_chromium():
            return
        subprocess.run(["bash", os.path.join(HERE, "deps.sh")], stdin=subprocess.DEVNULL)


def require(chromium=False):
    """Installs what the tests need when it is missing; exits with the skip
    status when it cannot be installed, or when the build gave no summary
    tool (MV_SUMMARY), which the report reads the job through."""
    if not SUMMARY:
        print("SKIP: no morlavine_summary given (MV_SUMMARY)")
        sys.exit(SKIP)
    have = lambda: _have_matplotlib() and (_have_chromium() or not chromium)
    if not have():
        _install()
    if not have():
        what = "python3-matplotlib" + (" and chromium" if chromium else "")
        print("SKIP: %s cannot be installed (tests/report/deps.sh failed)" % what)
        sys.exit(SKIP)


def load_tool():
    """The tool's package, for tests of its pieces: its modules by name
    (job, axis, style, plot_map, plot_overview, plot_runs, plot_tof, counts,
    page, build)."""
    here = os.path.dirname(os.path.realpath(TOOL))
    if here not in sys.path:
        sys.path.insert(0, here)
    names = ["job", "axis", "style", "plot_map", "plot_overview", "plot_runs", "plot_tof",
             "counts", "page", "build"]
    mods = {n: importlib.import_module("mvreport." + n) for n in names}
    return types.SimpleNamespace(**mods)


def tool_env(extra=None):
    """The environment the tool runs in: the summary tool of the build."""
    env = dict(os.environ)
    if SUMMARY:
        env["MORLAVINE_SUMMARY"] = SUMMARY
    env.update(extra or {})
    return env


def run_tool(workdir, *args, env=None):
    return subprocess.run([TOOL, workdir] + list(args), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=600, env=env or tool_env())


def run_summary(workdir, *args):
    return subprocess.run([SUMMARY, workdir] + list(args), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=600)


class TempDir:
    """A fresh temporary directory, removed afterwards."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="mv_report_")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


class Page(html.parser.HTMLParser):
    """What the tests look at in index.html: image sources, external
    references, the rows of each table (by table id), the notes and the
    captions, the folded sections (id, open) and the image map's areas."""

    def __init__(self, text):
        super().__init__()
        self.images = []
        self.refs = []
        self.tables = {}
        self.notes = []
        self.captions = []
        self.details = []
        self.areas = []
        self._table = []
        self._row = None
        self._cell = None
        self._note = None
        self._caption = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for key in ("src", "href"):
            if key in a:
                self.refs.append(a[key])
        if tag == "img":
            self.images.append(a.get("src", ""))
        elif tag in ("script", "link", "iframe", "object", "embed"):
            self.refs.append("<%s>" % tag)
        elif tag == "table":
            self._table.append(a.get("id"))
            self.tables.setdefault(a.get("id"), [])
        elif tag == "tr":
            self._row = {"attrs": a, "cells": []}
        elif tag in ("td", "th") and self._row is not None:
            self._cell = ""
        elif tag == "p" and "note" in (a.get("class") or ""):
            self._note = ""
        elif tag == "p" and "caption" in (a.get("class") or ""):
            self._caption = ""
        elif tag == "details":
            self.details.append((a.get("id"), "open" in a))
        elif tag == "area":
            self.areas.append(a)

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row["cells"].append(self._cell.strip())
            self._cell = None
        elif tag == "tr" and self._row is not None:
            if self._table:
                self.tables[self._table[-1]].append(self._row)
            self._row = None
        elif tag == "table" and self._table:
            self._table.pop()
        elif tag == "p" and self._note is not None:
            self.notes.append(self._note)
            self._note = None
        elif tag == "p" and self._caption is not None:
            self.captions.append(self._caption)
            self._caption = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        if self._note is not None:
            self._note += data
        if self._caption is not None:
            self._caption += data

    def data_rows(self, table_id):
        return [r for r in self.tables.get(table_id, []) if "data-spectrum" in r["attrs"]]


def read_page(report_dir):
    with open(os.path.join(report_dir, "index.html"), encoding="utf-8") as f:
        return Page(f.read())


def final_marks(workdir):
    marks = {}
    with open(os.path.join(workdir, "spec.bad")) as f:
        for ln in f:
            t = ln.split()
            if len(t) >= 2:
                marks[int(t[0])] = int(t[1])
    return marks


def spike_counts(workdir):
    out = {}
    with open(os.path.join(workdir, "spike.dat")) as f:
        for ln in f.readlines()[4:]:
            t = ln.split()
            if len(t) >= 2:
                out[int(t[0])] = int(t[1])
    return out


def make_example(root, runs=4, extra=()):
    """Generates the example instrument into root and screens it with the
    program, when the build gave the tools (MV_EXAMPLE_GEN, MV_BINARY);
    returns False when it did not name them, fails when they are not built."""
    gen, prog = os.environ.get("MV_EXAMPLE_GEN"), os.environ.get("MV_BINARY")
    if not (gen and prog):
        return False
    for tool in (gen, prog, os.environ.get("MV_RAWDUMP") or prog):
        if not os.access(tool, os.X_OK):
            raise AssertionError("%s is not built" % tool)
    subprocess.run([gen, "--out", root, "--spectra", "600", "--channels", "1000", "--runs",
                    str(runs)] + list(extra), check=True, capture_output=True, timeout=600)
    with open(os.path.join(root, "morlavine.log"), "wb") as log:
        subprocess.run([prog], cwd=root, check=True, stdout=log, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=600)
    return True
