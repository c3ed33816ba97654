"""End-to-end runs with files and names as Linux users write them: LF line ends, UTF-8 names."""

import os
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

ALPHA = b"alpha\n"
BRAVO = b"bravo\n" * 100


def lf(*lines):
    """List or INI file contents with every line ended by LF, as Linux editors write them."""
    return b"".join((line.encode() if isinstance(line, str) else line) + b"\n" for line in lines)


@unittest.skipIf(lib.under_wine(), "Windows reads a lone LF as an ordinary byte")
class LineFeedTest(lib.ScratchTestCase):
    def setUp(self):
        super().setUp()
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "b.txt", BRAVO)
        self.temp = self.dir / "tmp"
        self.temp.mkdir()
        self.log = self.dir / "run.log"

    def test_list_file_with_lf_line_ends(self):
        lib.write(self.dir / "list.txt", lf("a.txt;a.txt", "b.txt;docs/b.txt"))
        lib.run(self, ["x.tar", "/Ilist.txt"], self.dir, lib.environment())
        lib.check_archive(self, self.dir / "X.TAR", [("a.txt", ALPHA), ("docs/b.txt", BRAVO)])
        self.assertEqual(lib.tree(self.dir), ["X.TAR", "a.txt", "b.txt", "list.txt", "tmp"])  # no "list.txt\\n..."

    def test_control_and_session_files_with_lf_line_ends(self):
        recorder = lib.program_path(lib.tool("record_run"))
        lib.write(self.temp / "ZELTAR.INI", lf("[Tar]", "Archive=out.tar", "FileList=list.txt",
                                              "Send=HTTP", f"Chain={recorder} chained"))
        lib.write(self.dir / "list.txt", lf("a.txt;a.txt", "b.txt;b.txt"))
        # Without ZELTMP the session file in the current directory names the temp dir.
        lib.write(self.dir / "Sessio.ini", lf("[Menu]", "Titol=x", "[Terminal]", f"Dir={self.temp}"))
        env = lib.environment(COMSPEC=recorder, ZELROOT="R\\", RECORD_RUN_LOG=self.log)
        lib.run(self, [], self.dir, env)
        lib.check_archive(self, self.dir / "out.tar", [("a.txt", ALPHA), ("b.txt", BRAVO)])
        started = [r.args for r in lib.read_run_log(self.log) if r.event == "start"]
        self.assertEqual(started, [f"/C QLAUNCH /M R\\ZELHTTP {self.temp}{lib.PREFIX_SEPARATOR}", "chained"])


@unittest.skipIf(lib.uses_runner(), "the POSIX backend's code pages follow the locale")
class LocaleTest(lib.ScratchTestCase):
    """Names of a list file, the command line and the environment in the locale's character set."""

    NAME = "\u00e9t\u00e9 \u20ac.txt"

    def test_utf8_locale_names_reach_the_file_system_unchanged(self):
        lib.write(self.dir / self.NAME, ALPHA)
        lib.write(self.dir / "list.txt", lib.crlf(f"{self.NAME};{self.NAME}"))
        for variable in ("LANG", "LC_CTYPE", "LC_ALL"):
            with self.subTest(variable=variable):
                (self.dir / "X.TAR").unlink(missing_ok=True)
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir,
                      lib.environment(**{variable: "C.UTF-8"}))
                data = (self.dir / "X.TAR").read_bytes()
                # The entry keeps the list's bytes; the source was found, not created.
                self.assertEqual(data[:len(self.NAME.encode())], self.NAME.encode())
                self.assertEqual(data[512:512 + len(ALPHA)], ALPHA)
                self.assertEqual(lib.tree(self.dir), ["X.TAR", "list.txt", self.NAME])

    def test_utf8_archive_name_on_the_command_line(self):
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        lib.run(self, ["\u00e4rchiv.tar", "/Ilist.txt"], self.dir, lib.environment(LANG="C.UTF-8"))
        lib.check_archive(self, self.dir / "\u00c4RCHIV.TAR", [("a.txt", ALPHA)])

    def test_other_locales_keep_437(self):
        # In a Latin-1 locale the list is code page 437 text, as on Windows; a
        # line that is valid UTF-8 is read as UTF-8 and names the same file.
        lib.write(self.dir / "\u00e9.txt", ALPHA)
        for label, line in (("437", "\u00e9.txt;e.txt".encode("cp437")),
                            ("UTF-8", "\u00e9.txt;e.txt".encode())):
            with self.subTest(label):
                (self.dir / "X.TAR").unlink(missing_ok=True)
                lib.write(self.dir / "list.txt", line + b"\r\n")
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir,
                        lib.environment(LANG="xx_ZZ.ISO-8859-1"))
                lib.check_archive(self, self.dir / "X.TAR", [("e.txt", ALPHA)])
                self.assertEqual(lib.tree(self.dir), ["X.TAR", "list.txt", "\u00e9.txt"])

    def test_c_locale_is_utf8(self):
        # cron, systemd services, env -i: Linux names are UTF-8 all the same.
        lib.write(self.dir / self.NAME, ALPHA)
        lib.write(self.dir / "list.txt", lib.crlf(f"{self.NAME};{self.NAME}"))
        for locale in ({"LANG": "C"}, {"LC_ALL": "POSIX"}, {}):
            with self.subTest(locale=locale):
                (self.dir / "X.TAR").unlink(missing_ok=True)
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir, lib.environment(**locale))
                lib.check_archive(self, self.dir / "X.TAR", [(self.NAME.encode().decode("latin-1"),
                                                              ALPHA)])
                self.assertEqual(lib.tree(self.dir), ["X.TAR", "list.txt", self.NAME])


if __name__ == "__main__":
    lib.main()
