#!/usr/bin/python3
"""read_run of the Python module on the benchmark's plain run (8500 spectra,
2000 time channels) against the program's own read of the same counts
(rawdump --counts: every spectrum through the RAW library, block by block),
cat and numpy's read of the file's bytes; and the memory read_run takes
beyond the counts array it hands back.

usage: bench/read_run.py [--build DIR] [--work DIR] [--repeat N] [--compressed]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# One read in a fresh interpreter: seconds, peak resident memory before and
# after (kB), and the size of the counts array (bytes).
CHILD = r"""
import resource, sys, time
import numpy as np
import morlavine
path = sys.argv[1]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
run = morlavine.read_run(path)
t1 = time.perf_counter()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t2 = time.perf_counter()
raw = np.fromfile(path, dtype=np.uint8)
t3 = time.perf_counter()
print(t1 - t0, before, after, run.counts.nbytes, run.counts.base is not None, t3 - t2)
"""


def median_seconds(command, repeat, **kw):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kw)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    a = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    a.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    a.add_argument("--work", default="/tmp/morlavine-bench-python")
    a.add_argument("--repeat", type=int, default=5)
    a.add_argument("--compressed", action="store_true", help="the byte-relative compressed run instead")
    o = a.parse_args()
    build = os.path.abspath(o.build)
    form = "compressed" if o.compressed else "plain"
    work = os.path.join(o.work, form)
    run = os.path.join(work, "data", "MVD01002.raw")
    if not os.path.exists(run):
        subprocess.run([os.path.join(build, "tools", "example", "morlavine_example"), "--out", work,
                        "--spectra", "8500", "--channels", "2000", "--runs", "2"] +
                       ([] if o.compressed else ["--plain"]), check=True, stdout=subprocess.DEVNULL)
    size = os.path.getsize(run)
    with open(run, "rb") as f:  # into the page cache
        while f.read(1 << 24):
            pass
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    python = "/usr/bin/python3"

    rawdump = median_seconds([os.path.join(build, "tools", "rawdump", "rawdump"), run, "--counts"], o.repeat)
    cat = median_seconds(["cat", run], o.repeat)
    rows = []
    for _ in range(o.repeat):
        out = subprocess.run([python, "-c", CHILD, run], check=True, env=env, stdout=subprocess.PIPE,
                             text=True).stdout.split()
        rows.append(out)
    read = statistics.median(float(r[0]) for r in rows)
    fromfile = statistics.median(float(r[5]) for r in rows)
    grown_kb = statistics.median(int(r[2]) - int(r[1]) for r in rows)
    counts_mb = int(rows[0][3]) / 1e6

    print("run %s: %s, %.1f MB (8500 spectra x 2000 channels)" % (form, run, size / 1e6))
    print("median of %d, seconds:" % o.repeat)
    print("  read_run (in the interpreter)      %8.3f" % read)
    print("  rawdump --counts (whole process)   %8.3f" % rawdump)
    print("  numpy.fromfile of the file's bytes %8.3f" % fromfile)
    print("  cat to /dev/null (whole process)   %8.3f" % cat)
    print("memory: the counts array %.1f MB (a view of the read buffer: %s);" % (counts_mb, rows[0][4] == "True"))
    print("        peak resident memory grew by %.1f MB during read_run (%.2f x the array)"
          % (grown_kb / 1e3, grown_kb * 1e3 / int(rows[0][3])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
