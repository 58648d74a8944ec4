"""The module's manual: the worked script of docs/python.md runs on the
example, every public name is documented, and the stub file declares them."""
import ast
import inspect
import os
import re
import subprocess
import sys
import unittest

import morlavine
import support

DOC = os.path.join(support.SOURCE, "docs", "python.md")


def worked_script():
    with open(DOC) as f:
        text = f.read()
    m = re.search(r"<!-- worked script[^>]*-->\s*```python\n(.*?)```", text, re.S)
    assert m, "docs/python.md has no worked script"
    return m.group(1)


class Manual(unittest.TestCase):
    def test_worked_script_runs_on_the_example(self):
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            self.skipTest("matplotlib is not installed for this interpreter")
        tmp = support.TempDir()
        try:
            job = support.make_example(tmp.sub("example"))
            script = tmp.sub("worked.py")
            with open(script, "w") as f:
                f.write(worked_script())
            p = subprocess.run([sys.executable, script, job], cwd=tmp.path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            plotted = re.search(r"plotted (\S+)", p.stdout)
            self.assertTrue(plotted, p.stdout)
            with open(plotted.group(1), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertIn("spectra kept", p.stdout)
        finally:
            tmp.remove()

    def test_every_public_name_documented_and_in_the_stub(self):
        for name in morlavine.__all__:
            with self.subTest(name=name):
                obj = getattr(morlavine, name)
                if inspect.isclass(obj) or inspect.isfunction(obj):
                    self.assertTrue((obj.__doc__ or "").strip(), name)
        with open(os.path.join(os.path.dirname(morlavine.__file__), "__init__.pyi")) as f:
            stub = ast.parse(f.read())
        declared = set()
        for node in stub.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                declared.add(node.name)
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                declared.add(node.target.id)
            # the attributes of Run and Mask in the stub: each is there, documented
            if isinstance(node, ast.ClassDef) and node.name in ("Run", "Mask"):
                cls = getattr(morlavine, node.name)
                for item in node.body:
                    if isinstance(item, ast.AnnAssign):
                        with self.subTest(attribute=node.name + "." + item.target.id):
                            self.assertTrue((getattr(cls, item.target.id).__doc__ or "").strip())
        self.assertEqual(set(morlavine.__all__) - declared, set())
        manual = subprocess.run([sys.executable, "-c", "import morlavine; help(morlavine)"],
                                stdout=subprocess.PIPE, text=True, env=dict(os.environ, PAGER="cat"),
                                check=True).stdout
        for name in ("read_run", "screen", "summary", "mask", "InputError", "Stopped"):
            self.assertIn(name, manual)


if __name__ == "__main__":
    unittest.main()
