#!/usr/bin/python3
"""The report page in headless Chromium: it loads from the disk alone, every
image renders, no script error or console error occurs, and a screenshot of
the whole page is taken (kept in MV_SCREENSHOT_DIR, for a look)."""

import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
import workdir  # noqa: E402

# Records, once the page has loaded, every image's state and every error
# event (script errors, and resources that fail to load) into the DOM.
PROBE = """<script>
window.__errors = [];
window.addEventListener("error", function (e) {
  var what = e.message || (e.target && (e.target.src || e.target.href)) || "error";
  window.__errors.push(String(what));
}, true);
window.addEventListener("load", function () {
  var imgs = Array.prototype.map.call(document.images, function (i) {
    return {src: i.getAttribute("src"), complete: i.complete,
            width: i.naturalWidth, height: i.naturalHeight};
  });
  var edges = function (e) {
    var r = e.getBoundingClientRect();
    return {left: r.left, top: r.top, right: r.right, bottom: r.bottom};
  };
  var box = function (sel) {
    var e = document.querySelector(sel);
    return e ? edges(e) : null;
  };
  var rows = document.querySelectorAll("#verdict tr[data-spectrum]");
  var more = document.querySelector("#verdict-more");
  var pre = document.createElement("pre");
  pre.id = "probe";
  pre.textContent = JSON.stringify({errors: window.__errors, images: imgs,
                                    height: document.documentElement.scrollHeight,
                                    view: [window.innerWidth, window.innerHeight],
                                    verdict: box(".vbox"), map: box("#map"), flood: box("#spike-flood"),
                                    first_row: rows.length ? box("#verdict tr[data-spectrum]") : null,
                                    last_row: rows.length ? edges(rows[rows.length - 1]) : null,
                                    more: more ? Number(more.getAttribute("data-more")) : 0,
                                    more_row: more ? box("#verdict-more") : null,
                                    rest: document.querySelectorAll("#verdict-rest tr[data-spectrum]").length,
                                    rows: rows.length});
  document.body.appendChild(pre);
});
</script>
"""

WIDTH = 1400  # window width of every load, so that the page height measured holds
FIRST_SCREEN = (1400, 900)
FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars", "--enable-logging=stderr", "--v=0"]


def chromium(args, timeout=180):
    """Runs Chromium once with a fresh profile."""
    profile = tempfile.mkdtemp(prefix="mv_chromium_")
    try:
        cmd = ["chromium"] + FLAGS + ["--user-data-dir=" + profile]
        if os.geteuid() == 0:
            cmd.append("--no-sandbox")
        return subprocess.run(cmd + args, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def console_messages(stderr):
    """Console messages of the page. The page has no script of its own and
    the probe writes nothing to the console, so any message is a fault."""
    return [ln for ln in stderr.splitlines() if ":CONSOLE" in ln]


class PageInChromium(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        root = cls.tmp.__enter__()
        cls.wd = os.path.join(root, "work")
        args = []
        if support.make_example(cls.wd):
            if os.environ.get("MV_RAWDUMP"):
                args = ["--rawdump", os.environ["MV_RAWDUMP"]]
        else:
            workdir.make_workdir(cls.wd)
            fake = os.path.join(root, "rawdump")
            workdir.write_fake_rawdump(fake)
            args = ["--rawdump", fake]
        r = support.run_tool(cls.wd, *args)
        if r.returncode != 0:
            raise AssertionError("morlavine_report failed: " + r.stderr)
        cls.report = os.path.join(cls.wd, "report")
        cls.shots = os.environ.get("MV_SCREENSHOT_DIR") or root
        os.makedirs(cls.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def probe(self, height=1000):
        """Loads a copy of the page with the probe script in a window
        WIDTH x height; returns what it recorded and the console errors."""
        copy = os.path.join(os.path.dirname(self.report), "probe")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.report, copy)
        with open(os.path.join(copy, "index.html"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<head>", text)
        with open(os.path.join(copy, "index.html"), "w", encoding="utf-8") as f:
            f.write(text.replace("<head>", "<head>\n" + PROBE, 1))
        r = chromium(["--window-size=%d,%d" % (WIDTH, height), "--virtual-time-budget=20000", "--dump-dom",
                      "file://" + os.path.join(copy, "index.html")])
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        m = re.search(r'<pre id="probe">(.*?)</pre>', r.stdout, re.S)
        self.assertIsNotNone(m, "the page did not finish loading:\n" + r.stdout[-2000:])
        return json.loads(html.unescape(m.group(1))), console_messages(r.stderr)

    def test_probe_sees_a_broken_page(self):
        # The checks below would pass a page they cannot see into: a missing
        # image, a script error and a console message must all show.
        broken = os.path.join(os.path.dirname(self.report), "broken")
        os.makedirs(broken, exist_ok=True)
        with open(os.path.join(broken, "index.html"), "w") as f:
            f.write('<!DOCTYPE html><html><head><title>x</title></head><body>'
                    '<img src="missing.png" alt="x"><script>console.log("note"); nosuch();'
                    '</script></body></html>')
        saved = self.report
        try:
            self.report = broken
            got, console = self.probe()
        finally:
            self.report = saved
        self.assertEqual(len(got["errors"]), 2, got)
        self.assertEqual([i["width"] for i in got["images"]], [0])
        self.assertEqual(len(console), 2, console)

    def test_page_loads_with_every_image_and_no_error(self):
        got, console = self.probe()
        self.assertEqual(got["errors"], [])
        self.assertEqual(console, [])
        page = support.read_page(self.report)
        self.assertEqual(sorted(i["src"] for i in got["images"]), sorted(page.images))
        self.assertGreaterEqual(len(got["images"]), 4)
        for img in got["images"]:
            self.assertTrue(img["complete"], img)
            self.assertGreaterEqual(img["width"], 600, img)
            self.assertGreaterEqual(img["height"], 250, img)

    def test_first_screen_holds_the_verdict_and_the_map(self):
        # In a window of 1400 x 900 the verdict (its box and its first line)
        # and the instrument map lie whole within the first screen, side by
        # side; the screenshot of that screen shows the map's colours where
        # the map is and the table's ink where the verdict is.
        got, console = self.probe(FIRST_SCREEN[1])
        self.assertEqual(console, [])
        # The page's layout depends on the window's width alone (the height
        # a loaded page reports differs from the screenshot's in headless
        # Chromium), so the boxes measured hold for the screenshot.
        self.assertEqual(got["view"][0], FIRST_SCREEN[0])
        self.assertGreater(got["rows"], 0)
        # Every line of the verdict on the first screen is visible there, or
        # counted by the line that says how many follow below.
        whats = ["verdict", "map", "first_row", "last_row"] + (["more_row"] if got["more"] else [])
        self.assertEqual(got["more"], got["rest"])
        for what in whats:
            r = got[what]
            self.assertIsNotNone(r, what)
            self.assertGreaterEqual(r["left"], 0, what)
            self.assertGreaterEqual(r["top"], 0, what)
            self.assertLessEqual(r["right"], FIRST_SCREEN[0], (what, r))
            self.assertLessEqual(r["bottom"], FIRST_SCREEN[1], (what, r))
        self.assertLessEqual(got["verdict"]["right"], got["map"]["left"])
        shot = os.path.join(self.shots, "report_first_screen.png")
        if os.path.exists(shot):
            os.remove(shot)
        r = chromium(["--window-size=%d,%d" % FIRST_SCREEN, "--virtual-time-budget=20000",
                      "--screenshot=" + shot, "file://" + os.path.join(self.report, "index.html")])
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        import matplotlib.image
        rgb = matplotlib.image.imread(shot)[:, :, :3]
        self.assertEqual(rgb.shape[:2], (FIRST_SCREEN[1], FIRST_SCREEN[0]))

        def region(box):
            return rgb[int(box["top"]):int(box["bottom"]), int(box["left"]):int(box["right"])]
        # The map: the red of "ratio too high" (#c62828) and the blue of
        # "ratio too low" (#1f4fb4) among its pixels.
        m = region(got["map"])
        for colour in ((0xc6, 0x28, 0x28), (0x1f, 0x4f, 0xb4)):
            near = (abs(m - [c / 255.0 for c in colour]).max(axis=2) < 0.08).sum()
            self.assertGreater(near, 20, colour)
        v = region(got["verdict"])
        self.assertGreater((v.min(axis=2) < 0.5).mean(), 0.02)
        print("screenshot: %s (%d x %d)" % (shot, FIRST_SCREEN[0], FIRST_SCREEN[1]))

    def test_screenshot(self):
        got, _ = self.probe()
        take_screenshot(self, os.path.join(self.report, "index.html"), int(got["height"]),
                        os.path.join(self.shots, "report_page.png"))


def take_screenshot(test, page, height, shot):
    """A screenshot of the whole page, checked to be neither blank nor flat."""
    height = max(800, min(height + 20, 30000))
    if os.path.exists(shot):
        os.remove(shot)
    r = chromium(["--window-size=%d,%d" % (WIDTH, height), "--virtual-time-budget=20000",
                  "--screenshot=" + shot, "file://" + page])
    test.assertEqual(r.returncode, 0, r.stderr[-2000:])
    test.assertEqual(console_messages(r.stderr), [])
    test.assertTrue(os.path.isfile(shot))
    import matplotlib.image
    pixels = matplotlib.image.imread(shot)
    test.assertEqual(pixels.shape[:2], (height, WIDTH))
    # Not a blank page: a good share of the pixels is neither white nor
    # one flat colour, and the images' colours are there.
    rgb = pixels[:, :, :3]
    ink = (rgb.min(axis=2) < 0.9).mean()
    test.assertGreater(ink, 0.03)
    colourful = ((rgb.max(axis=2) - rgb.min(axis=2)) > 0.25).mean()
    test.assertGreater(colourful, 0.002)
    print("screenshot: %s (%d x %d)" % (shot, WIDTH, height))


def source_files():
    """The files a fresh clone of the source tree holds: those git tracks or
    would add (with its ignore rules), or without git every file outside the
    build and work directories."""
    r = subprocess.run(["git", "-C", support.SOURCE, "ls-files", "-z", "--cached", "--others",
                        "--exclude-standard"], capture_output=True)
    if r.returncode == 0 and r.stdout:
        return [f for f in r.stdout.decode().split("\0") if f]
    out = []
    for root, dirs, files in os.walk(support.SOURCE):
        rel = os.path.relpath(root, support.SOURCE)
        if rel == ".":
            dirs[:] = [x for x in dirs if x not in ("build", "work", ".git") and
                       not x.startswith("build-")]
        out += [os.path.normpath(os.path.join(rel, f)) for f in files]
    return out


class SpikeFloodPage(unittest.TestCase):
    """At low counts most spiky spectra are noise: the page says so first and
    lists the marked spectra first; at 1400 x 900 every line of the verdict
    on the first screen is visible, and those that follow are counted."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        root = cls.tmp.__enter__()
        cls.wd = os.path.join(root, "work")
        if not support.make_example(cls.wd, runs=3, extra=["--scale", "0.01"]):
            raise unittest.SkipTest("the example's tools are not named (MV_EXAMPLE_GEN, MV_BINARY)")
        r = support.run_tool(cls.wd, "--max-tof", "0")
        if r.returncode != 0:
            raise AssertionError("morlavine_report failed: " + r.stderr)
        cls.report = os.path.join(cls.wd, "report")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    probe = PageInChromium.probe

    def test_flood_said_first_and_every_line_visible_or_counted(self):
        got, console = self.probe(FIRST_SCREEN[1])
        self.assertEqual(console, [])
        self.assertIsNotNone(got["flood"])
        self.assertLess(got["flood"]["bottom"], got["verdict"]["top"])
        self.assertGreater(got["more"], 0)
        self.assertEqual(got["more"], got["rest"])
        for what in ("flood", "verdict", "first_row", "last_row", "more_row", "map"):
            self.assertLessEqual(got[what]["bottom"], FIRST_SCREEN[1], (what, got[what]))
            self.assertLessEqual(got[what]["right"], FIRST_SCREEN[0], (what, got[what]))
        with open(os.path.join(self.report, "index.html"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("Spike flood: ", text)
        # The marked spectra come first: the first line of the verdict is a
        # marked one, whose verdict is a reason, not "spiky" alone.
        first = re.search(r'<table id="verdict">.*?<tr id="line-\d+".*?</tr>', text, re.S).group(0)
        self.assertRegex(first, r"ratio too|error too")


class FreshCloneExample(unittest.TestCase):
    """./scripts/example in a fresh copy of the source tree (nothing built)
    gives a complete page: the time-of-flight plots drawn through the rawdump
    it builds, and the masks it writes linked."""

    def test_fresh_clone_gives_the_whole_report(self):
        shots = os.environ.get("MV_SCREENSHOT_DIR")
        with support.TempDir() as root:
            clone = os.path.join(root, "morlavine")
            for f in source_files():
                src = os.path.join(support.SOURCE, f)
                if not os.path.isfile(src):
                    continue  # deleted in the working tree
                dst = os.path.join(clone, f)
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copy2(src, dst)
            self.assertFalse(os.path.exists(os.path.join(clone, "build")))
            env = dict(os.environ, JOBS=os.environ.get("MV_FRESH_JOBS", "4"))
            r = subprocess.run(["./scripts/example"], cwd=clone, env=env, capture_output=True,
                               text=True, stdin=subprocess.DEVNULL, timeout=1500)
            self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
            self.assertIn("and nothing else is marked", r.stdout)
            report = os.path.join(clone, "work", "example", "report")
            page = support.read_page(report)
            tof = [i for i in page.images if i.startswith("tof_")]
            self.assertEqual(len(tof), 12, page.notes)
            self.assertFalse([n for n in page.notes if "rawdump" in n], page.notes)
            self.assertEqual(sorted(ref for ref in page.refs if not ref.endswith(".png") and
                                    not ref.startswith("#")),
                             ["../mask.msk", "../mask.xml", "../morlavine.log"])
            take_screenshot(self, os.path.join(report, "index.html"), 12000,
                            os.path.join(shots or root, "fresh_example_page.png"))


if __name__ == "__main__":
    support.require(chromium=True)
    unittest.main()
