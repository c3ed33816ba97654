"""Makes the packages with cpack: the Debian package of a release build, which
lintian checks, and the Windows build's zip with its manual rendered."""
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
IN_CI = os.environ.get("CI") == "true"


def cache_value(build_dir, name):
    """A variable of the build's CMakeCache.txt, or "" when it is not set."""
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return ""


class DebianPackageTest(unittest.TestCase):
    """cpack's Debian package of a release build, as lintian judges it."""

    @classmethod
    def setUpClass(cls):
        build_dir = os.environ.get("ZELTAR_BUILD_DIR")
        if not build_dir:
            raise unittest.SkipTest("ZELTAR_BUILD_DIR is not set (run through ctest)")
        if os.environ.get("ZELTAR_RUNNER"):
            raise unittest.SkipTest("the Windows build makes a zip, not a Debian package")
        if (cache_value(build_dir, "CMAKE_BUILD_TYPE") != "Release"
                or cache_value(build_dir, "ZELTAR_SANITIZE") == "ON"):
            raise unittest.SkipTest("only the release build is packaged")
        missing = [tool for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "lintian")
                   if shutil.which(tool) is None]
        if missing:
            if IN_CI:
                raise AssertionError("needed to check the package: " + ", ".join(missing))
            raise unittest.SkipTest("not installed: " + ", ".join(missing))
        cls.out = tempfile.mkdtemp(prefix="zeltar-package-")
        cls.addClassCleanup(shutil.rmtree, cls.out, True)
        cls.made = subprocess.run(["cpack", "-G", "DEB", "-B", cls.out], cwd=build_dir,
                                  capture_output=True, text=True)
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
            version = re.search(r"project\(zeltar VERSION (\S+)", cmake.read()).group(1)
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                              text=True, check=True).stdout.strip()
        cls.package = os.path.join(cls.out, f"zeltar_{version}_{arch}.deb")

    def setUp(self):
        self.assertEqual(self.made.returncode, 0, self.made.stdout + self.made.stderr)

    def test_package_is_named_as_debian_names_packages_and_holds_the_documents(self):
        self.assertTrue(os.path.isfile(self.package), os.listdir(self.out))
        listing = subprocess.run(["dpkg-deb", "--contents", self.package], capture_output=True,
                                 text=True, check=True).stdout
        files = {line.split()[-1] for line in listing.splitlines()}
        for name in ("./usr/bin/zeltar", "./usr/share/man/man1/zeltar.1.gz",
                     "./usr/share/doc/zeltar/copyright", "./usr/share/doc/zeltar/changelog.gz"):
            self.assertIn(name, files)
        depends = subprocess.run(["dpkg-deb", "--field", self.package, "Depends"],
                                 capture_output=True, text=True, check=True).stdout
        self.assertRegex(depends, r"^libc6 \(>= [\d.]+\)", "Depends from dpkg-shlibdeps")
        # The C++ runtime is a shared library whose fixes reach the program,
        # not a copy linked in.
        for library in ("libgcc-s1", "libstdc++6"):
            self.assertRegex(depends, rf"(^|, ){re.escape(library)} \(>= [\d.]+\)")

    def test_lintian_finds_nothing(self):
        done = subprocess.run(["lintian", "--pedantic", "--display-info", self.package],
                              capture_output=True, text=True)
        # Every tag, errors and warnings down to pedantic notes, is on stdout.
        tags = [line for line in done.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        self.assertEqual(tags, [])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)



class Headings(html.parser.HTMLParser):
    """The text of the page's h1 headings, and its title."""

    def __init__(self):
        super().__init__()
        self.headings, self.title, self._in = [], "", None

    def handle_starttag(self, tag, attrs):
        if tag in ("h1", "title"):
            self._in = tag
            if tag == "h1":
                self.headings.append("")

    def handle_endtag(self, tag):
        if tag == self._in:
            self._in = None

    def handle_data(self, data):
        if self._in == "h1":
            self.headings[-1] += data
        elif self._in == "title":
            self.title += data


class WindowsZipTest(unittest.TestCase):
    """cpack's zip of the Windows build: the program and the manual as a
    Windows user reads it, HTML and plain text with CR LF, made from the page."""

    @classmethod
    def setUpClass(cls):
        build_dir = os.environ.get("ZELTAR_BUILD_DIR")
        if not os.environ.get("ZELTAR_RUNNER") or not build_dir:
            raise unittest.SkipTest("the zip is made from the Windows build")
        if shutil.which("cpack") is None:
            raise unittest.SkipTest("cpack is not on PATH")
        cls.out = tempfile.mkdtemp(prefix="zeltar-zip-")
        cls.addClassCleanup(shutil.rmtree, cls.out, True)
        made = subprocess.run(["cpack", "-G", "ZIP", "-B", cls.out], cwd=build_dir,
                              capture_output=True, text=True)
        if made.returncode != 0:
            raise AssertionError(made.stdout + made.stderr)
        [cls.name] = [name for name in os.listdir(cls.out) if name.endswith(".zip")]
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
            cls.version = re.search(r"project\(zeltar VERSION (\S+)", cmake.read()).group(1)
        with zipfile.ZipFile(os.path.join(cls.out, cls.name)) as archive:
            cls.files = {info.filename: archive.read(info) for info in archive.infolist()
                         if not info.is_dir()}
        cls.top = f"zeltar-{cls.version}-windows/"
        manpage_test = os.path.join(ROOT, "tests", "driver", "test_manpage.py")
        with open(manpage_test, encoding="utf-8") as test:
            cls.sections = re.findall(r'"([A-Z][A-Z ]+)"', re.search(
                r"^SECTIONS = \[(.*?)\]", test.read(), re.S | re.M).group(1))

    def test_zip_holds_the_program_the_manual_and_the_licence(self):
        self.assertEqual(self.name, f"zeltar-{self.version}-windows.zip")
        self.assertEqual(sorted(self.files), sorted(self.top + name for name in (
            "bin/zeltar.exe", "doc/LICENSE", "doc/NEWS.md", "doc/README.md", "doc/zeltar.html",
            "doc/zeltar.txt")))
        self.assertEqual(self.files[self.top + "bin/zeltar.exe"][:2], b"MZ")

    def test_plain_text_manual_has_crlf_lines_and_every_section(self):
        text = self.files[self.top + "doc/zeltar.txt"]
        self.assertNotIn(b"\x08", text, "no overstrike")
        self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "every line ends in CR LF")
        text.decode("ascii")
        lines = text.decode().split("\r\n")
        self.assertEqual([line for line in lines[1:-2] if line and not line[0].isspace()],
                         self.sections)
        self.assertRegex(lines[-2], rf"^zeltar {re.escape(self.version)}\s")
        self.assertLessEqual(max(len(line) for line in lines), 80)

    def test_html_manual_has_every_section(self):
        page = Headings()
        page.feed(self.files[self.top + "doc/zeltar.html"].decode("utf-8"))
        self.assertEqual(page.title, "ZELTAR(1)")
        self.assertEqual([" ".join(heading.split()) for heading in page.headings], self.sections)


if __name__ == "__main__":
    lib.main()
