"""Ctrl-C during screen: the job ends as SIGINT ends morlavine_new, nothing
half-written, KeyboardInterrupt raised, and the interpreter goes on as
before."""
import os
import signal
import subprocess
import sys
import time
import unittest

import support

CHILD = r"""
import signal, sys
import morlavine
job, other = sys.argv[1], sys.argv[2]
print("ready", flush=True)
try:
    morlavine.screen(job, threads=1)
    print("finished", flush=True)
except KeyboardInterrupt as e:
    print("interrupted:", e, flush=True)
print("handler", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
morlavine.screen(other)
print("again", flush=True)
"""


class Interrupt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.TempDir()
        # Enough runs that the single-threaded job lasts a second or more.
        cls.example = support.make_example(cls.tmp.sub("example"), "--runs", "30")
        cls.complete = cls.tmp.copy(cls.example, "complete")
        status, err = support.run_binary(cls.complete)
        assert status == 0, err

    @classmethod
    def tearDownClass(cls):
        cls.tmp.remove()

    def test_ctrl_c_ends_the_job_and_raises_keyboard_interrupt(self):
        job = self.tmp.copy(self.example, "job")
        other = self.tmp.copy(self.example, "other")
        child = subprocess.Popen([sys.executable, "-c", CHILD, job, other], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.assertEqual(child.stdout.readline().strip(), "ready")
        # Once the groups are listed the job is among the counts.
        grp = os.path.join(job, "varnek_grp.dat")
        deadline = time.monotonic() + 60
        while not os.path.exists(grp) and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.002)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
        self.assertEqual(child.returncode, 0, err)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("interrupted: interrupted (SIGINT): "), out)
        self.assertEqual(lines[1:], ["handler True", "again"])
        self.assertEqual(err, "")
        # Nothing half-written: every file there is the complete job's (or
        # the example's), the log is the beginning of the complete log, and
        # no temporary file is left.
        done = support.tree(self.complete)
        for name, data in support.tree(job).items():
            with self.subTest(file=name):
                self.assertFalse(name.startswith(".morlavine_new."), name)
                if name == "morlavine.log":
                    self.assertTrue(done[name].startswith(data))
                else:
                    self.assertEqual(data, done[name])
        self.assertEqual(support.tree(other), done)
        # The job record says how the job ended.
        with open(os.path.join(job, "morlavine.job"), "rb") as f:
            record = f.read()
        self.assertIn(b'"status": "interrupted"', record)
        self.assertIn(b'"exit_status": 130', record)

    def test_the_interpreters_fault_handler_is_back_after_a_job(self):
        # The job sets handlers of its own for SIGSEGV and the like; once it
        # is over, a fault is the interpreter's again (here: faulthandler's).
        job = self.tmp.copy(self.example, "fault")
        script = ("import ctypes, faulthandler, sys, morlavine\n"
                  "faulthandler.enable()\n"
                  "morlavine.screen(sys.argv[1])\n"
                  "print('screened', flush=True)\n"
                  "ctypes.string_at(0)\n")
        p = subprocess.run([sys.executable, "-c", script, job], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(p.stdout, "screened\n")
        self.assertEqual(p.returncode, -signal.SIGSEGV)
        self.assertIn("Fatal Python error: Segmentation fault", p.stderr)


if __name__ == "__main__":
    unittest.main()
