"""Inputs as everyday tools make them: lists and control files saved by
Notepad and PowerShell, a source that another program keeps open for
writing, names in the C, a Latin-1 and a UTF-8 locale. Every archive is
judged by GNU tar, bsdtar and tarfile: every entry listed under exactly its
name, with its size and its data."""

import os
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import tar_oracle as oracle
import zeltar_testlib as lib

ALPHA = b"alpha\n"
BRAVO = b"bravo\n" * 300
CAFE = "caf\u00e9.txt"


def code_page_bytes(text):
    """`text` as the program's OEM code page holds it: 437 under Wine, where
    the system's code page rules; UTF-8 natively, in the UTF-8 locale the
    tests give it."""
    return text.encode("cp437" if lib.under_wine() else "utf-8")


class MarkedLists(lib.ScratchTestCase):
    """Lists and control files with and without a byte-order mark."""

    LINES = ["a.txt;docs/a.txt", f"{CAFE};docs/{CAFE}", "b.txt;b.txt"]

    def setUp(self):
        super().setUp()
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / CAFE, BRAVO[:100])
        lib.write(self.dir / "b.txt", BRAVO)
        self.trace = self.dir / "trace.log"

    def env(self, **variables):
        return lib.environment(**{"LANG": "C.UTF-8",
                                  "ZELTAR_TRACE": lib.program_path(self.trace), **variables})

    def expected(self, lines):
        sources = {"a.txt": ALPHA, CAFE: BRAVO[:100], "b.txt": BRAVO}
        return [(code_page_bytes(line.split(";")[1]), sources[line.split(";")[0]])
                for line in lines]

    def trace_details(self, event):
        return [d for e, d in lib.trace_events(self.trace) if e == event]

    def test_lists_as_editors_save_them(self):
        text = "".join(line + "\r\n" for line in self.LINES)
        # Without a mark, a line that is valid UTF-8 is read as UTF-8 under
        # Wine's 437 too.
        cases = {
            "UTF-8 without a mark": (text.encode(), self.LINES, ""),
            "UTF-8 with a mark (Notepad, Out-File -Encoding utf8)":
                (b"\xef\xbb\xbf" + text.encode(), self.LINES, " (UTF-8 byte-order mark)"),
            "UTF-16 LE with a mark (PowerShell 5 >, Notepad's Unicode)":
                (b"\xff\xfe" + text.encode("utf-16-le"), self.LINES,
                 " (UTF-16 LE byte-order mark)"),
            "UTF-16 BE with a mark (Notepad's Unicode big endian)":
                (b"\xfe\xff" + text.encode("utf-16-be"), self.LINES,
                 " (UTF-16 BE byte-order mark)"),
        }
        for label, (contents, lines, mark) in cases.items():
            with self.subTest(label):
                (self.dir / "X.TAR").unlink(missing_ok=True)
                self.trace.unlink(missing_ok=True)
                lib.write(self.dir / "list.txt", contents)
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir, self.env())
                # No stray source such as "C" or "\u2229\u2557\u2510a.txt" was created.
                self.assertEqual(lib.tree(self.dir),
                                 ["X.TAR", "a.txt", "b.txt", CAFE, "list.txt", "trace.log"])
                oracle.check_entries(self, self.dir / "X.TAR", self.expected(lines))
                self.assertEqual(self.trace_details("list")[0], '"LIST.TXT" opened' + mark)

    def test_utf16_list_without_a_mark_appends_nothing_and_touches_no_file(self):
        lib.write(self.dir / "list.txt", "a.txt;a.txt\r\nb.txt;b.txt\r\n".encode("utf-16-le"))
        lib.run(self, ["x.tar", "/Ilist.txt"], self.dir, self.env())
        self.assertEqual(lib.tree(self.dir), ["a.txt", "b.txt", CAFE, "list.txt", "trace.log"])
        entries = self.trace_details("entry")
        self.assertTrue(entries)
        for details in entries:
            self.assertTrue(details.endswith("not written: the line holds a NUL byte"), details)

    def test_line_with_a_character_the_code_page_lacks_appends_nothing(self):
        # Code page 437: natively in a Latin-1 locale, under Wine the system's.
        text = "a.txt;a.txt\r\n\u4e2d.txt;\u4e2d.txt\r\nb.txt;b.txt\r\n"
        lib.write(self.dir / "list.txt", b"\xff\xfe" + text.encode("utf-16-le"))
        lib.run(self, ["x.tar", "/Ilist.txt"], self.dir, self.env(LANG="xx_ZZ.ISO-8859-1"))
        self.assertEqual(lib.tree(self.dir),
                         ["X.TAR", "a.txt", "b.txt", CAFE, "list.txt", "trace.log"])
        oracle.check_entries(self, self.dir / "X.TAR", [(b"a.txt", ALPHA), (b"b.txt", BRAVO)])
        self.assertIn("line 2 given up: a character code page 437 cannot hold",
                      self.trace_details("entry"))

    def test_utf8_without_a_mark_under_437_names_the_existing_file(self):
        # Notepad's and PowerShell 7's default: UTF-8 without a mark. Under
        # the OEM code page 437 the line is read as UTF-8, converted to 437,
        # and names the file that exists: no empty "caf\u251c\u2310.txt" beside it.
        lib.write(self.dir / "list.txt",
                  f"{lib.program_path(self.dir / CAFE)};{CAFE}\r\n".encode())
        locales = [{}] if lib.under_wine() else [{"ZELTAR_OEM_CP": "437"},
                                                  {"LANG": "xx_ZZ.ISO-8859-1"}]
        for locale in locales:
            with self.subTest(locale=locale):
                (self.dir / "X.TAR").unlink(missing_ok=True)
                self.trace.unlink(missing_ok=True)
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir, self.env(**locale))
                self.assertEqual(lib.tree(self.dir),
                                 ["X.TAR", "a.txt", "b.txt", CAFE, "list.txt", "trace.log"])
                oracle.check_entries(self, self.dir / "X.TAR",
                                     [(CAFE.encode("cp437"), BRAVO[:100])])
                self.assertIn("line 1 read as UTF-8 (valid UTF-8 without a byte-order mark), "
                              "converted to code page 437", self.trace_details("list"))

    def test_utf8_control_file_without_a_mark_under_437(self):
        # The control file's values too, line by line: the list's name in
        # UTF-8 finds the list, and the trace names the line read so.
        temp = self.dir / "tmp"
        temp.mkdir()
        lists = self.dir / "list\u00e9"
        lists.mkdir()
        lib.write(lists / "list.txt", lib.crlf("a.txt;a.txt"))
        lib.write(temp / "ZELTAR.INI",
                  f"[Tar]\r\nArchive={lib.program_path(self.dir / 'out.tar')}\r\n"
                  f"FileList={lib.program_path(lists / 'list.txt')}\r\n".encode())
        locale = {} if lib.under_wine() else {"ZELTAR_OEM_CP": "437"}
        lib.run(self, [], self.dir, self.env(ZELTMP=lib.program_path(temp), **locale))
        oracle.check_entries(self, self.dir / "out.tar", [(b"a.txt", ALPHA)])
        self.assertTrue(self.trace_details("control")[0].endswith(
            " found (line 3 read as UTF-8 without a byte-order mark)"),
            self.trace_details("control"))

    def test_control_files_as_editors_save_them(self):
        temp = self.dir / "tmp"
        temp.mkdir()
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt", "b.txt;b.txt"))
        text = f"[Tar]\r\nArchive={lib.program_path(self.dir / 'out.tar')}\r\n" \
               f"FileList={lib.program_path(self.dir / 'list.txt')}\r\n"
        for mark, contents in {"UTF-8": b"\xef\xbb\xbf" + text.encode(),
                               "UTF-16 LE": b"\xff\xfe" + text.encode("utf-16-le"),
                               "UTF-16 BE": b"\xfe\xff" + text.encode("utf-16-be")}.items():
            with self.subTest(mark):
                (self.dir / "out.tar").unlink(missing_ok=True)
                self.trace.unlink(missing_ok=True)
                lib.write(temp / "ZELTAR.INI", contents)
                lib.run(self, [], self.dir, self.env(ZELTMP=lib.program_path(temp)))
                oracle.check_entries(self, self.dir / "out.tar",
                                     [(b"a.txt", ALPHA), (b"b.txt", BRAVO)])
                self.assertTrue(self.trace_details("control")[0].endswith(
                    f" found ({mark} byte-order mark)"), self.trace_details("control"))


class SourceBeingWritten(lib.ScratchTestCase):
    """A log that its writer keeps open for writing, letting others read it
    (FILE_SHARE_READ on Windows, the layer's write lock on POSIX)."""

    def test_is_archived_whole(self):
        log = lib.write(self.dir / "app.log", BRAVO)
        lib.write(self.dir / "list.txt", lib.crlf("app.log;logs/app.log", "a.txt;a.txt"))
        lib.write(self.dir / "a.txt", ALPHA)
        marker = lib.hold_file(self, log, "rw", "r")
        trace = self.dir / "trace.log"
        lib.run(self, ["x.tar", "/Ilist.txt"], self.dir,
                lib.environment(ZELTAR_TRACE=lib.program_path(trace)))
        marker.unlink()
        oracle.check_entries(self, self.dir / "X.TAR", [(b"logs/app.log", BRAVO), (b"a.txt", ALPHA)])
        entries = [d for e, d in lib.trace_events(trace) if e == "entry"]
        self.assertTrue(entries[0].endswith("written (source read while another process writes it)"),
                        entries[0])
        self.assertTrue(entries[1].endswith(" written"), entries[1])


@unittest.skipIf(lib.uses_runner(), "the POSIX backend's code pages follow the locale")
class Locales(lib.ScratchTestCase):
    """Short, split and pax names of one directory in one archive, in the C,
    a Latin-1 and a UTF-8 locale: every reader sees one directory, under the
    bytes the list gives."""

    def test_names_of_every_form_agree(self):
        directory = "caf\u00e9".encode()
        names = [directory + b"/",
                 directory + b"/short.txt",
                 directory + b"/" + b"s" * 60 + b"/" + b"n" * 80 + b".txt",  # split
                 directory + b"/" + b"p" * 120 + b".txt"]                  # pax path=
        lib.write(self.dir / "src.txt", ALPHA)
        lines = [b"unused;" + names[0]] + [b"src.txt;" + name for name in names[1:]]
        lib.write(self.dir / "list.txt", lib.crlf(*lines))
        for locale in ({"LC_ALL": "C"}, {}, {"LANG": "xx_ZZ.ISO-8859-1"}, {"LANG": "C.UTF-8"}):
            with self.subTest(locale=locale):
                # Under 437 (the Latin-1 locale) the UTF-8 lines are read as
                # UTF-8 and the names become 437 text.
                own = [name.decode().encode("cp437") if "LANG" in locale and
                       locale["LANG"].endswith("8859-1") else name for name in names]
                expected = [(own[0], None)] + [(name, ALPHA) for name in own[1:]]
                (self.dir / "X.TAR").unlink(missing_ok=True)
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir, lib.environment(**locale))
                oracle.check_entries(self, self.dir / "X.TAR", expected)

    def test_code_page_that_changes_ascii_is_refused(self):
        # EBCDIC 500 would turn "/I" and ";" into other bytes: the default stays.
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        for variable in ("ZELTAR_OEM_CP", "ZELTAR_ANSI_CP"):
            with self.subTest(variable=variable):
                (self.dir / "X.TAR").unlink(missing_ok=True)
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir,
                        lib.environment(**{variable: "500"}))
                oracle.check_entries(self, self.dir / "X.TAR", [(b"a.txt", ALPHA)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
