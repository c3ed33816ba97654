"""End-to-end runs with files and names as Linux users write them: LF line ends, UTF-8 names."""

import unittest

import zeltar_testlib as z

ALPHA = b"alpha\n"
BRAVO = b"bravo\n" * 100


def lf(*lines):
    """List or INI file contents with every line ended by LF, as Linux editors write them."""
    return b"".join((line.encode() if isinstance(line, str) else line) + b"\n" for line in lines)


@unittest.skipIf(z.under_wine(), "Windows reads a lone LF as an ordinary byte")
class LineFeedTest(z.ScratchTestCase):
    def setUp(self):
        super().setUp()
        z.write(self.dir / "a.txt", ALPHA)
        z.write(self.dir / "b.txt", BRAVO)
        self.temp = self.dir / "tmp"
        self.temp.mkdir()
        self.log = self.dir / "run.log"

    def test_list_file_with_lf_line_ends(self):
        z.write(self.dir / "list.txt", lf("a.txt;a.txt", "b.txt;docs/b.txt"))
        z.run(self, ["x.tar", "/Ilist.txt"], self.dir, z.environment())
        z.check_archive(self, self.dir / "X.TAR", [("a.txt", ALPHA), ("docs/b.txt", BRAVO)])
        self.assertEqual(z.tree(self.dir), ["X.TAR", "a.txt", "b.txt", "list.txt", "tmp"])  # no "list.txt\\n..."

    def test_control_and_session_files_with_lf_line_ends(self):
        recorder = z.program_path(z.tool("record_run"))
        z.write(self.temp / "ZELTAR.INI", lf("[Tar]", "Archive=out.tar", "FileList=list.txt",
                                              "Send=HTTP", f"Chain={recorder} chained"))
        z.write(self.dir / "list.txt", lf("a.txt;a.txt", "b.txt;b.txt"))
        # Without ZELTMP the session file in the current directory names the temp dir.
        z.write(self.dir / "Sessio.ini", lf("[Menu]", "Titol=x", "[Terminal]", f"Dir={self.temp}"))
        env = z.environment(COMSPEC=recorder, ZELROOT="R\\", RECORD_RUN_LOG=self.log)
        z.run(self, [], self.dir, env)
        z.check_archive(self, self.dir / "out.tar", [("a.txt", ALPHA), ("b.txt", BRAVO)])
        started = [r.args for r in z.read_run_log(self.log) if r.event == "start"]
        self.assertEqual(started, [f"/C QLAUNCH /M R\\ZELHTTP {self.temp}\\", "chained"])


@unittest.skipIf(z.uses_runner(), "the POSIX backend's code pages follow the locale")
class LocaleTest(z.ScratchTestCase):
    """Names of a list file, the command line and the environment in the locale's character set."""

    NAME = "\u00e9t\u00e9 \u20ac.txt"

    def test_utf8_locale_names_reach_the_file_system_unchanged(self):
        z.write(self.dir / self.NAME, ALPHA)
        z.write(self.dir / "list.txt", z.crlf(f"{self.NAME};{self.NAME}"))
        for variable in ("LANG", "LC_CTYPE", "LC_ALL"):
            with self.subTest(variable=variable):
                (self.dir / "X.TAR").unlink(missing_ok=True)
                z.run(self, ["x.tar", "/Ilist.txt"], self.dir,
                      z.environment(**{variable: "C.UTF-8"}))
                data = (self.dir / "X.TAR").read_bytes()
                # The entry keeps the list's bytes; the source was found, not created.
                self.assertEqual(data[:len(self.NAME.encode())], self.NAME.encode())
                self.assertEqual(data[512:512 + len(ALPHA)], ALPHA)
                self.assertEqual(z.tree(self.dir), ["X.TAR", "list.txt", self.NAME])

    def test_utf8_archive_name_on_the_command_line(self):
        z.write(self.dir / "a.txt", ALPHA)
        z.write(self.dir / "list.txt", z.crlf("a.txt;a.txt"))
        z.run(self, ["\u00e4rchiv.tar", "/Ilist.txt"], self.dir, z.environment(LANG="C.UTF-8"))
        z.check_archive(self, self.dir / "\u00c4RCHIV.TAR", [("a.txt", ALPHA)])

    def test_other_locales_keep_437(self):
        # In the C locale the list's UTF-8 bytes are code page 437 text, as on Windows.
        z.write(self.dir / "list.txt", z.crlf("\u00e9.txt;e.txt"))
        z.run(self, ["x.tar", "/Ilist.txt"], self.dir, z.environment(LANG="C"))
        self.assertIn("\u251c\u2310.txt", z.tree(self.dir))


if __name__ == "__main__":
    unittest.main()
