"""Entry names of every length and byte, as zeltar writes them, listed and
extracted by Python's tarfile, GNU tar and bsdtar under exactly their full
name: names of up to 100 bytes in the name field, longer ones split into the
prefix and name fields, and those that cannot be split in a pax extended
header, whose path= holds exactly the bytes the ustar fields would hold: as
they are when they are ASCII or valid UTF-8 under code page 65001, else
behind hdrcharset=BINARY, so that short and long names never disagree."""

import collections
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

TIMEOUT = 120

# form: "name" (the name field alone), "split" (prefix and name fields),
# "utf8" (pax path= as it is, ASCII or UTF-8), "binary" (pax path= with
# hdrcharset=BINARY). parts: the name's components, joined by "/".
Case = collections.namedtuple("Case", "label code_page length parts directory form")


def ascii_case(label, length, letter, lengths, form, directory=False):
    parts = [(letter * n).encode() for n in lengths]
    return Case(label, "437", length, parts, directory, form)


HIGH = bytes(range(0x80, 0x100))

CASES = [
    ascii_case("99", 99, "a", [99], "name"),
    ascii_case("100", 100, "b", [100], "name"),
    ascii_case("101 without a slash", 101, "c", [101], "utf8"),
    ascii_case("101 split", 101, "d", [50, 50], "split"),
    ascii_case("155 split", 155, "e", [54, 100], "split"),
    ascii_case("155 with the slash too far in front", 155, "f", [1, 153], "utf8"),
    ascii_case("156 split", 156, "g", [55, 100], "split"),
    ascii_case("156 without a slash", 156, "h", [156], "utf8"),
    ascii_case("255 split", 255, "i", [154, 100], "split"),
    ascii_case("255 with the slash too far behind", 255, "j", [200, 54], "utf8"),
    ascii_case("256 split", 256, "k", [155, 100], "split"),
    ascii_case("256 with a prefix of 156", 256, "l", [156, 99], "utf8"),
    ascii_case("1000 in many parts", 1000, "m", [99] * 9 + [100], "utf8"),
    ascii_case("1000 in few parts", 1000, "n", [249, 249, 249, 250], "utf8"),
    ascii_case("directory 100", 100, "o", [99], "name", directory=True),
    ascii_case("directory 101 split", 101, "p", [50, 49], "split", directory=True),
    ascii_case("directory 256 split", 256, "q", [155, 99], "split", directory=True),
    ascii_case("directory without a usable slash", 151, "r", [150], "utf8", directory=True),
    ascii_case("directory 1000", 1000, "s", [199] * 5, "utf8", directory=True),
    ascii_case("file in that directory", 1005, "s", [199] * 5 + [5], "utf8"),
]

for code_page in ("437", "1252", "65001"):
    CASES += [
        Case(f"{code_page}: short", code_page, 69, [b"h" + HIGH[:64] + b"-" + b"\xE9t\xE9"],
             False, "name"),
        Case(f"{code_page}: split", code_page, 129, [HIGH[:64], HIGH[64:]], False, "split"),
        Case(f"{code_page}: extended", code_page, 230, [b"x" * 100, HIGH[:64], HIGH[64:]], False,
             "binary"),
        Case(f"{code_page}: extended directory", code_page, 227, [b"y" * 100, b"y" * 60, HIGH[64:]],
             True, "binary"),
    ]
CASES += [
    Case("65001: extended, valid UTF-8", "65001", 245,
         [b"z" * 160, "\u00e9t\u00e9 \u20ac \u4e2d\u6587 \U0001f600".encode() * 4], False,
         "utf8"),
]


def entry_name(case):
    name = b"/".join(case.parts) + (b"/" if case.directory else b"")
    assert len(name) == case.length, (case.label, len(name))
    return name


def decode_code_page(name, code_page):
    """The name's characters, as the code page's table gives them (Windows maps
    the five bytes that code page 1252 leaves undefined to the same code point)."""
    if code_page == "65001":
        return name.decode("utf-8")
    codec = "cp" + code_page
    return "".join(bytes([b]).decode(codec) if _defined(b, codec) else chr(b) for b in name)


def _defined(byte, codec):
    try:
        bytes([byte]).decode(codec)
        return True
    except UnicodeDecodeError:
        return False


def listed_name(case):
    """The name the readers give the entry, without a trailing slash."""
    name = entry_name(case).rstrip(b"/")
    if case.form == "utf8":
        return decode_code_page(name, case.code_page).encode("utf-8")
    return name


def reader_env():
    """Readers convert pax names to the locale's character set: a UTF-8 one
    leaves them as they are."""
    return dict(os.environ, LC_ALL="C.UTF-8")


def unescape_bsdtar(line):
    """bsdtar writes a byte the locale cannot print as a backslash and three octal digits."""
    return re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m[1], 8)]), line)


def reader_warnings(reader, stderr):
    """What a reader says, less GNU tar's notice that it does not know the
    standard record hdrcharset (it then takes path= as bytes, as it should)."""
    lines = stderr.splitlines()
    if reader == "gnu tar":
        lines = [line for line in lines
                 if not line.endswith(b"Ignoring unknown extended header keyword 'hdrcharset'")]
    return lines


def extracted_tree(root):
    """Every path below `root` as bytes, relative, directories with a slash."""
    root = os.fsencode(root)
    found = set()
    for directory, dirs, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        prefix = b"" if relative == b"." else relative + b"/"
        found.update(prefix + d + b"/" for d in dirs)
        found.update(prefix + f for f in files)
    return found


def expected_tree(cases):
    paths = set()
    for case in cases:
        name = listed_name(case)
        parts = name.split(b"/")
        paths.update(b"/".join(parts[:i]) + b"/" for i in range(1, len(parts)))
        paths.add(name + (b"/" if case.directory else b""))
    return paths


class LongNames(lib.ScratchTestCase):
    """One archive per code page; every reader lists and extracts each entry."""

    def write_archive(self, code_page, cases):
        base = self.dir / f"cp{code_page}"
        lines = []
        for index, case in enumerate(cases):
            source = lib.write(base / f"SRC{index}", self.contents(case))
            local = b"unused" if case.directory else os.fsencode(lib.program_path(source))
            lines.append(local + b";" + entry_name(case))
        list_file = lib.write(base / "LIST.TXT", lib.crlf(*lines))
        lib.run(self, ["OUT.TAR", "/I" + lib.program_path(list_file)], base,
                lib.environment(ZELTAR_OEM_CP=code_page))
        return base / "OUT.TAR"

    @staticmethod
    def contents(case):
        return case.label.encode() * 3

    def check_headers(self, archive, cases):
        """The form of every entry's headers, as the raw bytes show it."""
        data = archive.read_bytes()
        offset = 0
        for case in cases:
            block = data[offset:offset + 512]
            with self.subTest(case.label, check="headers"):
                extended = None
                if block[lib.TYPEFLAG] == b"x":
                    size = int(block[lib.SIZE][:11], 8)
                    extended = lib.pax_records(data[offset + 512:offset + 512 + size])
                    self.assertEqual(block[:13], b"./PaxHeaders/")
                    offset += 512 + (size + 511) // 512 * 512
                    block = data[offset:offset + 512]
                self.assertEqual(block[lib.TYPEFLAG], b"5" if case.directory else b"0")
                name = entry_name(case)
                if case.form == "name":
                    self.assertIsNone(extended)
                    self.assertEqual(block[lib.NAME].rstrip(b"\0"), name)
                    self.assertEqual(block[lib.PREFIX], bytes(155))
                elif case.form == "split":
                    self.assertIsNone(extended)
                    prefix = block[lib.PREFIX].rstrip(b"\0")
                    self.assertEqual(prefix + b"/" + block[lib.NAME].rstrip(b"\0"), name)
                else:
                    self.assertIsNotNone(extended)
                    self.assertEqual(block[lib.NAME], name[:100], "the name cut to 100 bytes")
                    binary = case.form == "binary"
                    self.assertEqual(extended.get("hdrcharset"), b"BINARY" if binary else None)
                    self.assertEqual(extended["path"], name if binary else
                                     decode_code_page(name, case.code_page).encode("utf-8"))
            size = 0 if case.directory else len(self.contents(case))
            offset += 512 + (size + 511) // 512 * 512
        self.assertEqual(data[offset:], bytes(1024), "the end marker follows")

    def check_tarfile(self, archive, cases, target):
        with tarfile.open(archive, "r:", encoding="utf-8", errors="surrogateescape") as tar:
            members = tar.getmembers()
            self.assertEqual([m.name.encode("utf-8", "surrogateescape") for m in members],
                             [listed_name(c) for c in cases], "tarfile listing")
            options = {"filter": "fully_trusted"} if hasattr(tarfile, "data_filter") else {}
            tar.extractall(os.fsencode(target).decode("utf-8", "surrogateescape"), **options)

    def check_reader(self, reader, archive, target):
        path = lib.require_reader(self, reader)
        options = ["--quoting-style=literal"] if reader == "gnu tar" else []
        listing = subprocess.run([path, *options, "-tf", os.fspath(archive)], env=reader_env(),
                                 capture_output=True, timeout=TIMEOUT)
        self.assertEqual((listing.returncode, reader_warnings(reader, listing.stderr)), (0, []),
                         f"{reader} -tf")
        lines = listing.stdout.splitlines()
        if reader == "bsdtar":
            lines = [unescape_bsdtar(line) for line in lines]
        extraction = subprocess.run([path, "-xf", os.fspath(archive), "-C", os.fspath(target)],
                                    env=reader_env(), capture_output=True, timeout=TIMEOUT)
        self.assertEqual((extraction.returncode, reader_warnings(reader, extraction.stderr)),
                         (0, []), f"{reader} -xf")
        return [line.rstrip(b"/") for line in lines]

    def check_extracted(self, reader, target, cases):
        self.assertEqual(extracted_tree(target), expected_tree(cases),
                         f"{reader}: what is extracted, no more and no less")
        for case in cases:
            member = os.path.join(os.fsencode(target), listed_name(case))
            if case.directory:
                self.assertTrue(os.path.isdir(member), f"{reader}: {case.label}")
            else:
                with open(member, "rb") as stream:
                    self.assertEqual(stream.read(), self.contents(case),
                                     f"{reader}: {case.label}")

    def test_every_reader_lists_and_extracts_the_full_names(self):
        for code_page in ("437", "1252", "65001"):
            cases = [c for c in CASES if c.code_page == code_page]
            with self.subTest(code_page=code_page):
                if lib.under_wine() and code_page != "437":
                    self.skipTest("under Wine the OEM code page is the system's, 437")
                archive = self.write_archive(code_page, cases)
                self.check_headers(archive, cases)
                target = self.dir / f"tarfile-{code_page}"
                target.mkdir()
                self.check_tarfile(archive, cases, target)
                self.check_extracted("tarfile", target, cases)
                for reader in lib.READERS:
                    target = self.dir / f"{reader.replace(' ', '-')}-{code_page}"
                    target.mkdir()
                    names = self.check_reader(reader, archive, target)
                    self.assertEqual(names, [listed_name(c) for c in cases], f"{reader} listing")
                    self.check_extracted(reader, target, cases)


if __name__ == "__main__":
    lib.main(verbosity=2)
