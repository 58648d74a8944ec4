"""What the module's tests share: the built tools, the example's runs in a
temporary directory, and the files of a job directory."""
import os
import shutil
import subprocess
import tempfile

BINARY = os.environ["MV_BINARY"]
RAWDUMP = os.environ["MV_RAWDUMP"]
EXAMPLE_GEN = os.environ["MV_EXAMPLE_GEN"]
SUMMARY = os.environ["MV_SUMMARY"]
SOURCE = os.environ["MV_SOURCE"]


def make_example(where, *options):
    """The example's runs and control file in `where` (a new directory)."""
    subprocess.run([EXAMPLE_GEN, "--out", where, *options], check=True, stdout=subprocess.DEVNULL)
    return where


def run_binary(directory, *args, env=None):
    """morlavine_new in `directory` as `morlavine_new > morlavine.log`: its status and standard error."""
    with open(os.path.join(directory, "morlavine.log"), "wb") as log:
        p = subprocess.run([BINARY, *args], cwd=directory, stdout=log, stderr=subprocess.PIPE, env=env)
    return p.returncode, p.stderr.decode()


def rawdump_totals(path, period=1):
    """Each spectrum's total count over channels 1..NTC1, from rawdump --counts."""
    out = subprocess.run([RAWDUMP, path, "--counts", "--period", str(period)], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    totals = {}
    for line in out.splitlines()[2:]:
        f = line.split()
        if len(f) == 2 and f[0].isdigit():
            totals[int(f[0])] = int(f[1])
    return totals


def rawdump_spectrum(path, spectrum, period=1):
    """(boundaries from, to, counts) of each channel of one spectrum, from rawdump --spectrum."""
    out = subprocess.run([RAWDUMP, path, "--spectrum", str(spectrum), "--period", str(period)],
                         check=True, stdout=subprocess.PIPE).stdout.decode()
    rows = []
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4 and f[0].isdigit():
            rows.append((float(f[1]), float(f[2]), int(f[3])))
    return rows


def tree(directory, record=False):
    """Every file below `directory` with its bytes, by relative path; the job
    record morlavine.job (which holds the thread count and how the job was
    started) only when `record` is true."""
    files = {}
    for root, _, names in os.walk(directory):
        for n in names:
            if n == "morlavine.job" and not record:
                continue
            p = os.path.join(root, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, directory)] = f.read()
    return files


class TempDir:
    """A temporary directory for a test class, removed at its end."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="mv_python_")

    def copy(self, source, name):
        target = os.path.join(self.path, name)
        shutil.copytree(source, target, symlinks=True)
        return target

    def sub(self, name):
        return os.path.join(self.path, name)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)
