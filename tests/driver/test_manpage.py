"""Checks the manual page docs/zeltar.1: it renders without warnings and covers every section and variable."""
import os
import re
import shutil
import subprocess
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

PAGE = os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "zeltar.1"))

# The sections in the order of man-pages(7), with the two that this program
# needs besides (DIAGNOSTICS for the trace, SECURITY for control-file mode).
SECTIONS = [
    "NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
    "EXAMPLES", "DIAGNOSTICS", "SECURITY", "NOTES", "BUGS", "COPYRIGHT", "SEE ALSO",
]
ROOT = os.path.dirname(os.path.dirname(PAGE))

ENVIRONMENT_VARIABLES = [
    "ZELTMP", "ZELROOT", "ZELEXE", "TERM", "COMSPEC", "HTTP_USER_AGENT",
    "HTTP_ACCEPT", "WINDIR", "SYSTEMROOT", "ZELTAR_TRACE", "ZELTAR_SYNC", "ZELTAR_ANSI_CP",
    "ZELTAR_OEM_CP", "LC_ALL", "LC_CTYPE", "LANG",
]

WIDTH = 80


def _utf8_locale():
    """A UTF-8 locale that exists here, so that man does not warn about the locale."""
    try:
        listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    except OSError:
        listed = []
    for name in listed:
        if name.lower().replace("-", "") == "c.utf8":
            return name
    return "C"


def _render_env():
    env = dict(os.environ)
    for name in ("MANOPT", "MANROFFOPT", "MAN_KEEP_FORMATTING", "MANPATH", "LANGUAGE"):
        env.pop(name, None)
    env.update(MANWIDTH=str(WIDTH), MANPAGER="cat", PAGER="cat", LC_ALL=_utf8_locale())
    return env


class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("man", "groff") if shutil.which(tool) is None]
        if missing:
            if os.environ.get("CI") == "true":
                raise AssertionError("needed to check the manual page: " + ", ".join(missing))
            raise unittest.SkipTest("not installed: " + ", ".join(missing))
        cls.env = _render_env()
        cls.man = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", PAGE],
                                 capture_output=True, text=True, env=cls.env)
        # Plain text: drop overstrike emphasis and join words hyphenated at a line end.
        text = re.sub(r".\x08", "", cls.man.stdout)
        cls.text = text
        cls.joined = re.sub(r"\u2010\n\s+", "", text)

    def test_man_renders_without_warnings(self):
        self.assertEqual(self.man.returncode, 0, self.man.stderr)
        self.assertEqual(self.man.stderr, "")
        self.assertIn("ZELTAR(1)", self.text)

    def test_groff_reports_no_warnings(self):
        result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", PAGE],
                                capture_output=True, text=True, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_lines_fit_the_width(self):
        long_lines = [line for line in self.text.splitlines() if len(line) > WIDTH]
        self.assertEqual(long_lines, [])

    def test_sections_are_those_of_the_conventions_in_order(self):
        headings = [line for line in self.text.splitlines() if line and not line[0].isspace()]
        # The first and last lines are the page's header and footer.
        self.assertEqual(headings[1:-1], SECTIONS)

    def test_mandoc_reports_nothing(self):
        if shutil.which("mandoc") is None:
            if os.environ.get("CI") == "true":
                raise AssertionError("mandoc is needed to check the manual page")
            self.skipTest("mandoc is not installed")
        result = subprocess.run(["mandoc", "-T", "lint", "-W", "all", PAGE],
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_literal_names_are_never_hyphenated(self):
        # A name in bold or italics (a file, a variable, a key, a trace word)
        # broken by a hyphen would read as another name: at no width does a
        # line end in a hyphen that the text does not hold next to an
        # emphasized character, before it or at the start of the next line.
        # grotty -c marks emphasis by overstriking.
        broken = set()
        for width in range(60, 121):
            done = subprocess.run(["groff", "-man", "-Tutf8", "-P-c", f"-rLL={width}n", PAGE],
                                  capture_output=True, text=True, env=self.env)
            self.assertEqual(done.returncode, 0, done.stderr)
            lines = done.stdout.splitlines()
            for number, line in enumerate(lines[:-1]):
                if (re.search(r".\x08(?:.\x08)?\u2010$", line)
                        or line.endswith("\u2010") and re.match(r"\s*.\x08", lines[number + 1])):
                    plain = re.sub(r".\x08", "", line).split()[-1]
                    after = re.sub(r".\x08", "", lines[number + 1]).split()[0]
                    broken.add(plain[:-1] + after)
        self.assertEqual(sorted(broken), [])

    def test_no_request_is_run_into_text(self):
        # "text..PP" renders as text and neither groff nor mandoc warns about it.
        with open(PAGE, encoding="utf-8") as page:
            source = page.read()
        self.assertEqual(re.findall(r"(?m)^[^.'\n].*\S\.(?:PP|SH|SS|TP|IP|RS|RE|EX|EE|B|I|BR|RB|BI|IB|IR|RI)\b.*$",
                                    source), [])
        self.assertNotIn("\n\n", source, "a blank line in the source is a blank line in the page")

    def test_header_gives_the_project_version(self):
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
            version = re.search(r"project\(zeltar VERSION (\S+)", cmake.read()).group(1)
        self.assertRegex(self.text.splitlines()[-1], r"^zeltar " + re.escape(version) + r"\s")
        # The trace's start line and the version resource in the text name it too.
        named = re.findall(r"zeltar (\d+\.\d+\.\d+)", self.text)
        named += re.findall(r"ProductVersion\n\s*(\S+)", self.text)
        self.assertGreaterEqual(len(named), 4)
        self.assertEqual(set(named), {version})

    def test_environment_section_names_every_variable(self):
        match = re.search(r"^ENVIRONMENT\n(.*?)^FILES\n", self.joined, re.S | re.M)
        self.assertIsNotNone(match, "no ENVIRONMENT section followed by FILES")
        for name in ENVIRONMENT_VARIABLES:
            with self.subTest(variable=name):
                self.assertRegex(match.group(1), r"(?<![A-Z_])" + name + r"(?![A-Z_])")


if __name__ == "__main__":
    lib.main()
