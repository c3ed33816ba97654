"""The README's install line is the package list that CI installs."""

import os
import re
import unittest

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


if __name__ == "__main__":
    lib.main()
