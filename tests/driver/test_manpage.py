"""Checks the manual page docs/zeltar.1: it renders without warnings and covers every section and variable."""
import os
import re
import shutil
import subprocess
import unittest

PAGE = os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "zeltar.1"))

SECTIONS = [
    "NAME", "SYNOPSIS", "DESCRIPTION", "MODES", "LIST FILE", "CONTROL FILE",
    "COMMANDS STARTED", "ENVIRONMENT", "FILES", "ARCHIVE SAFETY", "LINUX",
    "EXIT STATUS", "LIMITS", "EXAMPLES", "SEE ALSO",
]

ENVIRONMENT_VARIABLES = [
    "ZELTMP", "ZELROOT", "ZELEXE", "TERM", "COMSPEC", "HTTP_USER_AGENT",
    "HTTP_ACCEPT", "WINDIR", "SYSTEMROOT", "ZELTAR_TRACE", "ZELTAR_ANSI_CP",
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

    def test_every_section_heading_is_present(self):
        headings = [line for line in self.text.splitlines() if line and not line[0].isspace()]
        for section in SECTIONS:
            with self.subTest(section=section):
                self.assertIn(section, headings)

    def test_environment_section_names_every_variable(self):
        match = re.search(r"^ENVIRONMENT\n(.*?)^FILES\n", self.joined, re.S | re.M)
        self.assertIsNotNone(match, "no ENVIRONMENT section followed by FILES")
        for name in ENVIRONMENT_VARIABLES:
            with self.subTest(variable=name):
                self.assertRegex(match.group(1), r"(?<![A-Z_])" + name + r"(?![A-Z_])")


if __name__ == "__main__":
    unittest.main()
