"""Shared pieces of the report tests: locating the tool, installing what it
needs, temporary work directories, reading the page back."""

import fcntl
import html.parser
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
TOOL = os.environ.get("MV_REPORT_TOOL") or os.path.join(SOURCE, "tools", "report",
                                                         "morlavine_report")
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
    status when it cannot be installed."""
    have = lambda: _have_matplotlib() and (_have_chromium() or not chromium)
    if not have():
        _install()
    if not have():
        what = "python3-matplotlib" + (" and chromium" if chromium else "")
        print("SKIP: %s cannot be installed (tests/report/deps.sh failed)" % what)
        sys.exit(SKIP)


def load_tool():
    """The tool as a module, for tests of its pieces."""
    loader = importlib.machinery.SourceFileLoader("morlavine_report", TOOL)
    module_spec = importlib.util.spec_from_loader("morlavine_report", loader)
    mod = importlib.util.module_from_spec(module_spec)
    loader.exec_module(mod)
    return mod


def run_tool(workdir, *args):
    return subprocess.run([TOOL, workdir] + list(args), capture_output=True, text=True,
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
    references, the rows of each table (by table id) and the notes."""

    def __init__(self, text):
        super().__init__()
        self.images = []
        self.refs = []
        self.tables = {}
        self.notes = []
        self._table = []
        self._row = None
        self._cell = None
        self._note = None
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

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        if self._note is not None:
            self._note += data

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


def make_example(root):
    """Generates the example instrument into root and screens it with the
    program, when the build gave the tools (MV_EXAMPLE_GEN, MV_BINARY);
    returns False when it did not name them, fails when they are not built."""
    gen, prog = os.environ.get("MV_EXAMPLE_GEN"), os.environ.get("MV_BINARY")
    if not (gen and prog):
        return False
    for tool in (gen, prog, os.environ.get("MV_RAWDUMP") or prog):
        if not os.access(tool, os.X_OK):
            raise AssertionError("%s is not built" % tool)
    subprocess.run([gen, "--out", root, "--spectra", "600", "--channels", "1000", "--runs", "4"],
                   check=True, capture_output=True, timeout=600)
    with open(os.path.join(root, "run.log"), "wb") as log:
        subprocess.run([prog], cwd=root, check=True, stdout=log, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=600)
    return True
