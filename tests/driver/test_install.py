"""Installs the build into a scratch prefix and checks the program and its manual page there."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.build_dir = os.environ.get("ZELTAR_BUILD_DIR")
        if not self.build_dir:
            self.skipTest("ZELTAR_BUILD_DIR is not set (run through ctest)")
        if shutil.which("cmake") is None:
            self.skipTest("cmake is not on PATH")
        self.prefix = tempfile.mkdtemp(prefix="zeltar-install-")
        self.addCleanup(shutil.rmtree, self.prefix, True)
        done = subprocess.run(["cmake", "--install", self.build_dir, "--prefix", self.prefix,
                               "--strip"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.windows = bool(os.environ.get("ZELTAR_RUNNER"))

    def test_program_is_installed_and_runs(self):
        name = "zeltar.exe" if self.windows else "zeltar"
        program = os.path.join(self.prefix, "bin", name)
        self.assertTrue(os.path.isfile(program), program)
        if self.windows:
            return  # running it under Wine is the end-to-end tests' job
        self.assertTrue(os.access(program, os.X_OK))
        with tempfile.TemporaryDirectory() as work:
            # An empty control-file run: nothing to do, nothing printed, exit code 0.
            env = {"PATH": os.environ.get("PATH", ""), "ZELTMP": work + "/"}
            done = subprocess.run([program], cwd=work, env=env, capture_output=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))

    def test_licence_and_changelog_are_installed(self):
        if self.windows:
            names = [os.path.join("doc", "LICENSE")]
        else:
            names = ["share/doc/zeltar/copyright", "share/doc/zeltar/changelog.gz"]
        for name in names:
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, name)), name)

    def test_manual_page_renders_without_warnings(self):
        if self.windows:
            # Windows has no man: the page goes along rendered (the package test reads it).
            for name in ("doc/zeltar.html", "doc/zeltar.txt"):
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, name)), name)
            self.assertFalse(os.path.exists(os.path.join(self.prefix, "doc/zeltar.1")))
            return
        # Compressed on Linux, as Debian ships manual pages; man reads it as it is.
        page = os.path.join(self.prefix, "share/man/man1/zeltar.1.gz")
        self.assertTrue(os.path.isfile(page), page)
        if shutil.which("man") is None:
            if os.environ.get("CI") == "true":
                self.fail("man is needed to check the installed manual page")
            self.skipTest("man is not installed")
        env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
        done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                              capture_output=True, text=True, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertIn("zeltar", done.stdout)


if __name__ == "__main__":
    lib.main()
