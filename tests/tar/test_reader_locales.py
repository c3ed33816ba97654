"""Short, split and pax names of one directory, written under the OEM code
pages 65001, 437 and 932, as GNU tar, bsdtar and Python's tarfile list them
in the C, a UTF-8 and a Latin-1 locale. In the archive's own encoding every
reader lists one directory; a UTF-8 archive read in a Latin-1 locale shows
the pax name's directory under another name (the manual page's NOTES)."""

import os
import re
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import tar_oracle as oracle
import zeltar_testlib as lib

ALPHA = b"alpha\n"
READERS = ("gnu tar", "bsdtar", "tarfile")

# The directory of each archive, with the codec that writes the list in the code page.
ARCHIVES = {"65001": ("caf\u00e9", "utf-8"), "437": ("caf\u00e9", "cp437"),
            "932": ("\u65e5\u672c\u8a9e", "cp932")}


def entry_names(directory):
    """The directory, a short name, a name split into prefix and name fields,
    and one that only a pax path= holds, all in that directory."""
    return [directory + "/", directory + "/short.txt",
            directory + "/" + "s" * 60 + "/" + "n" * 80 + ".txt",
            directory + "/" + "p" * 120 + ".txt"]


def directories(names):
    """The first component of every name: one per directory the reader shows."""
    return {name.split(b"/")[0] for name in names}


def expected(code_page, reader, locale, directory):
    """The directories a reader lists, and whether it ends in error. A UTF-8
    archive's pax names are UTF-8 without hdrcharset: a Latin-1 reader
    converts them and not the short names, and bsdtar in the C locale cannot
    convert them and exits 1 (the names stay as they are). Names of other
    code pages carry hdrcharset=BINARY and read as their bytes everywhere."""
    own = directory.encode(ARCHIVES[code_page][1])
    if code_page != "65001":
        return {own}, False
    if locale == "en_US.ISO-8859-1":
        return {own, directory.encode("latin-1")}, False
    return {own}, reader == "bsdtar" and locale == "C"


class ReaderLocales(lib.ScratchTestCase):
    def write_archive(self, code_page):
        """The archive written under `code_page`, from a list in that code
        page's bytes; skipped where the program cannot take that code page."""
        directory, codec = ARCHIVES[code_page]
        names = entry_names(directory)
        lines = [b"unused;" + names[0].encode(codec)] + \
                [b"src.txt;" + name.encode(codec) for name in names[1:]]
        lib.write(self.dir / "src.txt", ALPHA)
        lib.write(self.dir / "list.txt", lib.crlf(*lines))
        trace = self.dir / "trace.log"
        trace.unlink(missing_ok=True)
        archive = f"a{code_page}.tar"
        variables = {"ZELTAR_TRACE": lib.program_path(trace)}
        if not lib.under_wine():
            variables.update(LANG="C.UTF-8", ZELTAR_OEM_CP=code_page)
        elif code_page == "932":  # Wine's code pages follow the Unix locale
            variables.update(oracle.locale_environment(self, "ja_JP.UTF-8"))
        lib.run(self, [archive, "/Ilist.txt"], self.dir, lib.environment(**variables))
        pages = trace.read_text("latin-1")
        if not re.search(rf" code-pages ANSI \d+ from .*, OEM {code_page} from", pages):
            self.skipTest(f"code page {code_page} is not the program's OEM code page here")
        return self.dir / archive.upper(), directory

    def check_matrix(self, code_page):
        archive, directory = self.write_archive(code_page)
        for reader in READERS:
            for locale in oracle.READER_LOCALES:
                with self.subTest(reader=reader, locale=locale):
                    names, code = oracle.names_in_locale(self, reader, archive, locale)
                    self.assertEqual(len(names), 4, names)
                    dirs, fails = expected(code_page, reader, locale, directory)
                    self.assertEqual((directories(names), code != 0), (dirs, fails), names)

    def test_written_under_65001(self):
        if lib.under_wine():
            self.skipTest("Wine's OEM code page is the system's 437")
        self.check_matrix("65001")

    def test_written_under_437(self):
        self.check_matrix("437")

    def test_written_under_932(self):
        self.check_matrix("932")


if __name__ == "__main__":
    lib.main()
