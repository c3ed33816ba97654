"""scripts/summarize-tests: the cases of each stage, a Python script counted by its own cases."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

ROOT = pathlib.Path(__file__).resolve().parents[2]
SUMMARIZE = ROOT / "scripts" / "summarize-tests"


def block(number, name, output, verdict):
    """One test's record in ctest's LastTest.log."""
    return (f"{number}/5 Testing: {name}\n{number}/5 Test: {name}\nCommand: \"x\"\n"
            f"Directory: /b\n\"{name}\" start time: Jan 04 08:28 UTC\nOutput:\n"
            f"{'-' * 58}\n{output}<end of output>\nTest time =   1.00 sec\n{'-' * 58}\n"
            f"{verdict}\n\"{name}\" end time: Jan 04 08:28 UTC\n"
            f"\"{name}\" time elapsed: 00:00:01\n{'-' * 58}\n\n")


# (name, ctest's verdict, the output the test left in the log)
TESTS = [
    ("FileTest.Opens", "Passed", "[  PASSED  ] 1 test.\n"),
    ("Win32Test.Starts", "Skipped", "x.cpp:9: Skipped\nWindows only\n"),
    # A script with one skipped subtest among 73 cases: 72 passed, 1 skipped.
    ("py.tar.test_corpus", "Skipped",
     "Ran 73 tests\nOK (skipped=1)\n"
     "skipped: __main__.CorpusTest.test_writers [busybox]: busybox is not installed\n"
     "cases: 72 passed, 0 failed, 1 skipped\n"),
    ("py.driver.test_trace", "Failed",
     "Ran 5 tests\nFAILED (failures=1, skipped=1)\n"
     "skipped: setUpClass (__main__.Other): not on this system\n"
     "cases: 3 passed, 1 failed, 1 skipped\n"),
    # A script that died before it could count: one failure.
    ("py.driver.test_crash", "Failed", "Traceback (most recent call last):\n"),
]


class SummaryTest(unittest.TestCase):
    def test_python_scripts_count_their_cases_and_every_skip_reason_is_shown(self):
        with tempfile.TemporaryDirectory(prefix="zeltar-summary-") as scratch:
            scratch = pathlib.Path(scratch)
            log_dir = scratch / "build" / "Testing" / "Temporary"
            log_dir.mkdir(parents=True)
            (log_dir / "LastTest.log").write_text("".join(
                block(n, name, output, "Test Passed." if verdict == "Passed" else "Test Failed.")
                for n, (name, verdict, output) in enumerate(TESTS, 1)))
            lines = []
            for n, (name, verdict, _) in enumerate(TESTS, 1):
                mark = "   " if verdict == "Passed" else "***"
                lines.append(f"{n}/5 Test #{n}: {name} ..........{mark}{verdict}    1.00 sec")
            (scratch / "ctest.out").write_text("\n".join(lines) + "\n")
            rows = scratch / "rows"
            done = subprocess.run([sys.executable, SUMMARIZE, "ctest", "release",
                                   scratch / "build", scratch / "ctest.out", rows],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("release: 76 passed, 2 failed, 3 skipped", done.stdout)
            self.assertIn("FAILED: py.driver.test_trace (Failed)", done.stdout)
            self.assertIn("FAILED: py.driver.test_crash (Failed)", done.stdout)
            self.assertEqual(rows.read_text().rstrip("\n").split("\t"), [
                "release", "76", "2", "3",
                "Windows only (1); busybox is not installed (1); not on this system (1)"])
            table = subprocess.run([sys.executable, SUMMARIZE, "table", rows],
                                   capture_output=True, text=True)
            self.assertEqual(table.returncode, 1, "a failed case fails the table")
            self.assertIn("busybox is not installed (1)", table.stdout)


if __name__ == "__main__":
    lib.main()
