"""The documents agree with the tree: the README installs the packages of CI, and every test script runs directly."""

import glob
import os
import re
import subprocess
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as file:
        return file.read()


class DocsTest(unittest.TestCase):
    def test_readme_installs_the_packages_of_ci(self):
        ci = re.search(r"^packages=\((.*?)\)", read(".ci/run"), re.S | re.M)
        self.assertIsNotNone(ci, ".ci/run lists its packages")
        lines = [line.split("apt-get install -y", 1)[1].split()
                 for line in read("README.md").splitlines() if "apt-get install -y" in line]
        self.assertEqual(lines, [ci.group(1).split()])

    def test_release_notes_and_changelog_begin_with_the_version_built(self):
        version = re.search(r"project\(zeltar VERSION (\S+)", read("CMakeLists.txt")).group(1)
        news = re.findall(r"^## (\S+) \((\d{4}-\d\d-\d\d)\)$", read("NEWS.md"), re.M)
        changelog = re.findall(r"^zeltar \((\S+)\) ", read("packaging/changelog"), re.M)
        self.assertEqual(news[0][0], version)
        self.assertEqual(changelog, [v for v, _ in news], "one changelog entry per release")
        self.assertEqual([d for _, d in news], sorted((d for _, d in news), reverse=True))

    def test_every_script_runs_directly_from_the_source_tree(self):
        # No PYTHONPATH and none of the variables that CTest sets: each script
        # finds its support modules, and the library its defaults, by itself.
        env = {name: value for name, value in os.environ.items()
               if name != "PYTHONPATH" and not name.startswith("ZELTAR_")}
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        scripts = sorted(glob.glob(os.path.join(ROOT, "tests", "*", "test_*.py")))
        self.assertGreater(len(scripts), 20)
        for script in scripts:
            with self.subTest(os.path.relpath(script, ROOT)):
                done = subprocess.run([sys.executable, script, "-h"], cwd=ROOT, env=env,
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("usage:", done.stdout)


if __name__ == "__main__":
    lib.main()
