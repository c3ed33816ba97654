"""Smoke test of the benchmark harness: its quick form appends small workloads with zeltar and
the floor and checks every entry."""

import os
import pathlib
import shutil
import subprocess
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

RUN_PY = pathlib.Path(__file__).resolve().parent / "../../bench/run.py"


class BenchQuickTest(unittest.TestCase):
    @unittest.skipIf(os.environ.get("ZELTAR_RUNNER"),
                     "the harness starts zeltar directly, not through a runner such as Wine")
    def test_quick_workloads_are_appended_correctly(self):
        result = subprocess.run(
            [sys.executable, str(RUN_PY), "--quick", "--zeltar", lib.EXE],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, f"{result.stdout}\n{result.stderr}")
        # Every zeltar row of the table reports a passed check: one per workload, and
        # one for each other way of running it (control file against arguments,
        # names in other case against names as on disk, a large archive against
        # an empty one, W8's four ways of one entry). C1 needs a loop mount: it is
        # left out where none can be had.
        coarse = int(any(line.split()[:1] == ["C1"] for line in result.stdout.splitlines()))
        zeltar_rows = [line.split() for line in result.stdout.splitlines()
                       if line.split()[1:2] == ["zeltar"]]
        self.assertEqual(len(zeltar_rows), 8 + coarse, result.stdout)
        self.assertTrue(all(row[-1] == "ok" for row in zeltar_rows), result.stdout)
        other_ways = [line.split() for line in result.stdout.splitlines()
                      if line.split()[1:2] == ["zeltar,"]]
        self.assertEqual(len(other_ways), 4 + 4 + coarse, result.stdout)
        self.assertTrue(all(row[-1] == "ok" for row in other_ways), result.stdout)
        # The floor, the measuring stick, writes archives that pass the same
        # checks: on the four plain workloads and behind the large archive.
        floor_rows = [line.split() for line in result.stdout.splitlines()
                      if line.split()[1:2] == ["floor"]]
        if shutil.which("cc") or shutil.which("gcc"):
            self.assertEqual(len(floor_rows), 5, result.stdout)
        self.assertTrue(all(row[-1] == "ok" for row in floor_rows), result.stdout)


if __name__ == "__main__":
    lib.main()
