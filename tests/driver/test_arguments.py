"""End-to-end runs in argument mode: archive and list file from the command line."""

import os
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

ALPHA = b"alpha\n"
BRAVO = b"bravo " * 200  # more than one block
LIST = lib.crlf("a.txt;a.txt", "b.txt ; docs\\b.txt", "sub;sub/")
ENTRIES = [("a.txt", ALPHA), ("docs/b.txt", BRAVO), ("sub/", None)]


class ArgumentModeTest(lib.ScratchTestCase):
    def setUp(self):
        super().setUp()
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "b.txt", BRAVO)
        (self.dir / "sub").mkdir()

    def run_zeltar(self, *args, **env):
        return lib.run(self, list(args), self.dir, lib.environment(**env))

    def test_archive_and_list_in_any_order_and_option_form(self):
        # Names from the command line reach the file system upper-cased; the
        # lower-case list file is still found.
        for args in (["x.tar", "/Ilist.txt"], ["/ilist.txt", "x.tar"], ["-Ilist.txt", "x.tar"],
                     ["/I list.txt", "x.tar"]):
            with self.subTest(args=args):
                lib.write(self.dir / "list.txt", LIST)
                self.run_zeltar(*args)
                self.assertIn("X.TAR", lib.tree(self.dir))
                lib.check_archive(self, self.dir / "X.TAR", ENTRIES)
                (self.dir / "X.TAR").unlink()

    def test_runs_that_append_nothing(self):
        lib.write(self.dir / "list.txt", LIST)
        before = lib.tree(self.dir)
        cases = {
            "blank after the option letter": ["x.tar", "/I", "list.txt"],
            "last option empty": ["x.tar", "/Ilist.txt", "/I"],
            "missing list file": ["x.tar", "/Imissing.txt"],
            "no back with an archive": ["/NOBACK", "x.tar"],
            "no list option": ["x.tar", "list.txt"],
        }
        for name, args in cases.items():
            with self.subTest(name):
                self.run_zeltar(*args)
                self.assertEqual(lib.tree(self.dir), before)

    def test_last_list_option_wins(self):
        lib.write(self.dir / "list.txt", LIST)
        lib.write(self.dir / "other.txt", lib.crlf("a.txt;other"))
        self.run_zeltar("x.tar", "/Iother.txt", "/Ilist.txt")
        lib.check_archive(self, self.dir / "X.TAR", ENTRIES)

    def test_empty_argument_before_the_archive(self):
        lib.write(self.dir / "list.txt", LIST)
        self.run_zeltar("", "x.tar", "/Ilist.txt")
        lib.check_archive(self, self.dir / "X.TAR", ENTRIES)

    def test_option_is_never_the_archive(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        self.run_zeltar("/Ilist.txt", "-X", "/noback", "y.tar", "z.tar")
        self.assertNotIn("Z.TAR", lib.tree(self.dir))
        lib.check_archive(self, self.dir / "Y.TAR", [("a.txt", ALPHA)])

    def test_lines_with_an_empty_name_append_nothing_and_touch_no_file(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;one", "", "b.txt;two", "new.txt;",
                                             "a.txt;three", "new2.txt;C:\\", "new3.txt;/", "new4.txt;//",
                                             "new5.txt;C://", "new6.txt;\\\\", ""))
        before = lib.tree(self.dir)
        self.run_zeltar("x.tar", "/Ilist.txt")
        self.assertEqual(lib.tree(self.dir), sorted(before + ["X.TAR"]))
        lib.check_archive(self, self.dir / "X.TAR", [("one", ALPHA), ("two", BRAVO), ("three", ALPHA)])

    def test_line_feeds_alone_end_lines_on_posix_only(self):
        # A list written on Linux ends its lines in LF; on Windows LF is an ordinary byte.
        lib.write(self.dir / "list.txt", b"a.txt;one\nb.txt;two\n\rb.txt;three\n")
        self.run_zeltar("x.tar", "/Ilist.txt")
        if lib.under_wine():
            expected = [("one\nb.txt;two\n", ALPHA), ("three\n", BRAVO)]
        else:
            expected = [("one", ALPHA), ("two", BRAVO), ("three", BRAVO)]
        lib.check_archive(self, self.dir / "X.TAR", expected)
        self.assertEqual(sorted(p.name for p in self.dir.iterdir() if "\n" in p.name), [])

    def test_end_of_file_byte_ends_the_list(self):
        lib.write(self.dir / "list.txt", b"a.txt;one\r\n\x1ab.txt;two\r\n")
        self.run_zeltar("x.tar", "/Ilist.txt")
        lib.check_archive(self, self.dir / "X.TAR", [("one", ALPHA)])

    def test_runs_grow_the_same_archive(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;one"))
        lib.write(self.dir / "more.txt", lib.crlf("b.txt;two"))
        self.run_zeltar("x.tar", "/Ilist.txt")
        self.run_zeltar("X.tar", "/Imore.txt")
        lib.check_archive(self, self.dir / "X.TAR", [("one", ALPHA), ("two", BRAVO)])

    def test_control_file_is_ignored(self):
        # Whatever the control file asks, argument mode starts nothing.
        log = self.dir / "run.log"
        lib.write(self.dir / "tmp" / "ZELTAR.INI", lib.ini({"Tar": {
            "Archive": "ctl.tar", "FileList": "list.txt", "Send": "HTTP",
            "Chain": lib.program_path(lib.tool("record_run")) + " chain"}}))
        lib.write(self.dir / "list.txt", LIST)
        self.run_zeltar("x.tar", "/Ilist.txt", ZELTMP=lib.program_path(self.dir / "tmp"),
                        COMSPEC=lib.program_path(lib.tool("record_run")),
                        RECORD_RUN_LOG=lib.program_path(log))
        self.assertEqual(lib.read_run_log(log), [])
        self.assertNotIn("ctl.tar", lib.tree(self.dir))
        lib.check_archive(self, self.dir / "X.TAR", ENTRIES)


class NoBackTest(lib.ScratchTestCase):
    """"/NOBACK" alone selects control-file mode like no arguments at all."""

    def setUp(self):
        super().setUp()
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        lib.write(self.dir / "tmp" / "ZELTAR.INI",
                lib.ini({"Tar": {"Archive": "ctl.tar", "FileList": "list.txt"}}))
        self.env = lib.environment(ZELTMP=lib.program_path(self.dir / "tmp"))

    def test_no_back_alone_in_any_case_reads_the_control_file(self):
        for args in ([], ["/NOBACK"], ["/noback"], ["/NoBack"]):
            with self.subTest(args=args):
                lib.run(self, args, self.dir, self.env)
                lib.check_archive(self, self.dir / "ctl.tar", [("a.txt", ALPHA)])
                (self.dir / "ctl.tar").unlink()

    def test_no_back_with_other_arguments_is_an_ignored_option(self):
        lib.run(self, ["/NOBACK", "x.tar", "/Ilist.txt"], self.dir, self.env)
        self.assertNotIn("ctl.tar", lib.tree(self.dir))
        lib.check_archive(self, self.dir / "X.TAR", [("a.txt", ALPHA)])


if __name__ == "__main__":
    lib.main()
