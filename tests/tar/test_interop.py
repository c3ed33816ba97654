"""Archives written by tar_append, read by Python's tarfile, GNU tar and bsdtar;
and appends to archives that those tools wrote."""

import calendar
import os
import pathlib
import subprocess
import sys
import tarfile
import time
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

TIMEOUT = 120


READERS = lib.READERS
require = lib.require_reader


def append(archive, *lines):
    """Runs tar_append on the archive with the given list lines."""
    result = subprocess.run(
        lib.command(lib.tool("tar_append"), lib.program_path(archive), *lines),
        env=lib.environment(), stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"tar_append failed: {result.stderr!r}")


def line(source, name):
    return f"{lib.program_path(source)};{name}"


def listing(reader_path, archive):
    """Entry names as a reader lists them, without a trailing slash."""
    result = subprocess.run([reader_path, "-tf", os.fspath(archive)], capture_output=True,
                            timeout=TIMEOUT, check=True)
    return [name.rstrip("/") for name in result.stdout.decode("latin-1").splitlines()]


def extract(reader_path, archive, target):
    target.mkdir()
    subprocess.run([reader_path, "-xf", os.fspath(archive), "-C", os.fspath(target)],
                   capture_output=True, timeout=TIMEOUT, check=True)


def tarfile_members(archive):
    with tarfile.open(archive, "r:") as tar:
        return [(m, tar.extractfile(m).read() if m.isfile() else None) for m in tar]


class WrittenArchives(lib.ScratchTestCase):
    """What tar_append writes, as the three readers see it."""

    def setUp(self):
        super().setUp()
        src = self.dir / "src"
        src.mkdir()
        self.name100 = "n" * 96 + ".bin"
        # (line, entry name, contents; None for a directory)
        files = [
            ("a.txt", "a.txt", lib.data(1000)),
            ("empty", "sub/empty", b""),
            ("block", "sub/block.dat", lib.data(512, 3)),
            ("all-bytes", "sub/deeper/bytes", bytes(range(256)) * 9),
            ("long", self.name100, lib.data(70000, 5)),  # more than one copy chunk
        ]
        self.expected = []
        for local, name, contents in files:
            lib.write(src / local, contents)
            self.expected.append((name, contents))
        self.lines = [
            line(src / "a.txt", "a.txt"),
            "  " + line(src / "empty", "sub\\empty") + "  ",
            line(src / "block", "/sub/block.dat"),
            "ignored;sub/",
            line(src / "all-bytes", "C:\\sub\\deeper\\bytes"),
            line(src / "long", self.name100),
        ]
        self.expected.insert(3, ("sub", None))
        self.archive = self.dir / "out.tar"
        # The program reads a clock of whole seconds that may trail this precise
        # one by a clock tick just after a second begins.
        self.before = calendar.timegm(time.localtime()) - 1
        append(self.archive, *self.lines)
        self.after = calendar.timegm(time.localtime())

    def test_layout_of_every_entry(self):
        lib.check_archive(self, self.archive,
                          [(n + "/" if c is None else n, c) for n, c in self.expected])

    def test_tarfile_reads_names_sizes_modes_owners_and_times(self):
        members = tarfile_members(self.archive)
        self.assertEqual([m.name for m, _ in members], [n for n, _ in self.expected])
        for (member, contents), (name, expected) in zip(members, self.expected):
            with self.subTest(name):
                self.assertEqual(member.isdir(), expected is None)
                self.assertEqual(member.mode, 0o755 if expected is None else 0o644)
                self.assertEqual((member.uid, member.gid), (65534, 65534))
                self.assertEqual((member.uname, member.gname), ("nobody", "nogroup"))
                # The local wall clock, counted as UTC.
                self.assertTrue(self.before <= member.mtime <= self.after,
                                (self.before, member.mtime, self.after))
                if expected is not None:
                    self.assertEqual(member.size, len(expected))
                    self.assertEqual(contents, expected)

    def test_gnu_tar_and_bsdtar_list_and_extract(self):
        for reader in READERS:
            with self.subTest(reader):
                path = require(self, reader)
                self.assertEqual(listing(path, self.archive), [n for n, _ in self.expected])
                target = self.dir / f"x-{reader.replace(' ', '-')}"
                extract(path, self.archive, target)
                for name, expected in self.expected:
                    entry = target / name
                    if expected is None:
                        self.assertTrue(entry.is_dir(), name)
                        self.assertEqual(entry.stat().st_mode & 0o777, 0o755, name)
                    else:
                        self.assertEqual(entry.read_bytes(), expected, name)
                        self.assertEqual(entry.stat().st_mode & 0o777, 0o644, name)


class AppendToForeignArchives(lib.ScratchTestCase):
    """Appending keeps every old entry byte-identical and readable."""

    # Longer than the name field: ustar splits it into prefix and name, gnu
    # writes a long-name entry, pax a path= record.
    LONG_NAME = "d" * 60 + "/" + "f" * 80 + ".txt"
    FILES = ("small.txt", "dir/inner.bin", "exact.dat", LONG_NAME)

    def make_tree(self, base):
        tree = base / "tree"
        lib.write(tree / "small.txt", b"small\n")
        lib.write(tree / "dir" / "inner.bin", lib.data(3000, 1))
        lib.write(tree / self.LONG_NAME, lib.data(700, 2))
        lib.write(tree / "exact.dat", lib.data(1024, 4))
        os.symlink("small.txt", tree / "link")
        return tree

    def check_append(self, base, archive, tree):
        old = archive.read_bytes()
        with tarfile.open(archive, "r:") as tar:
            old_names = tar.getnames()
            for _ in tar:
                pass
            old_end = tar.offset  # where the end-of-archive blocks begin
        self.assertGreater(len(old_names), 4)

        lib.write(base / "new1", lib.data(1500, 9))
        lib.write(base / "new2", b"")
        append(archive, line(base / "new1", "added/one.bin"), line(base / "new2", "two"))

        new = archive.read_bytes()
        self.assertEqual(new[:old_end], old[:old_end], "old entries byte-identical")
        self.assertGreaterEqual(len(new), len(old), "never shortened")
        expected_names = old_names + ["added/one.bin", "two"]

        with tarfile.open(archive, "r:") as tar:
            self.assertEqual(tar.getnames(), expected_names)
            self.assertEqual(tar.getmember("added/one.bin").offset, old_end)
            self.assertEqual(tar.extractfile("added/one.bin").read(), lib.data(1500, 9))
        for reader in READERS:
            with self.subTest(reader=reader):
                path = require(self, reader)
                self.assertEqual(listing(path, archive), [n.rstrip("/") for n in expected_names])
                target = base / f"x-{reader.replace(' ', '-')}"
                extract(path, archive, target)
                for relative in self.FILES:
                    self.assertEqual((target / relative).read_bytes(),
                                     (tree / relative).read_bytes(), relative)
                self.assertEqual(os.readlink(target / "link"), "small.txt")
                self.assertEqual((target / "added" / "one.bin").read_bytes(), lib.data(1500, 9))
                self.assertEqual((target / "two").read_bytes(), b"")

    def test_gnu_tar_formats(self):
        path = require(self, "gnu tar")
        for archive_format in ("ustar", "gnu", "pax"):
            with self.subTest(archive_format):
                base = self.dir / archive_format
                tree = self.make_tree(base)
                archive = base / "old.tar"
                subprocess.run([path, f"--format={archive_format}", "-cf", os.fspath(archive),
                                "-C", os.fspath(tree), "small.txt", "dir", "exact.dat", "link",
                                self.LONG_NAME], check=True, timeout=TIMEOUT)
                self.check_append(base, archive, tree)

    def test_bsdtar_archive(self):
        path = require(self, "bsdtar")
        tree = self.make_tree(self.dir)
        archive = self.dir / "old.tar"
        subprocess.run([path, "-cf", os.fspath(archive), "-C", os.fspath(tree), "small.txt",
                        "dir", "exact.dat", "link", self.LONG_NAME], check=True, timeout=TIMEOUT)
        self.check_append(self.dir, archive, tree)


class LargeEntriesInTheHeaderOnly(lib.ScratchTestCase):
    """Entries of 8 GiB and more, whose data is a hole in a sparse file: the new
    entry must land right behind that data whether the size is base-256 (GNU)
    or a pax size= record with 0 in the size field."""

    SIZE = 8 * 1024 ** 3 + 1000

    def test_new_entry_follows_the_large_entry(self):
        for archive_format in (tarfile.GNU_FORMAT, tarfile.PAX_FORMAT):
            with self.subTest(archive_format):
                info = tarfile.TarInfo("huge.bin")
                info.size = self.SIZE
                header = info.tobuf(archive_format, "utf-8", "surrogateescape")
                if archive_format == tarfile.GNU_FORMAT:
                    self.assertEqual(header[lib.SIZE.start], 0x80, "base-256 size")
                else:
                    self.assertIn(b"size=", header, "pax size record")
                data_end = len(header) + (self.SIZE + 511) // 512 * 512
                archive = self.dir / f"large-{archive_format}.tar"
                with open(archive, "wb") as out:
                    out.write(header)
                    out.truncate(data_end + 1024)  # the data and end marker as a hole
                lib.write(self.dir / "after", b"after the large entry")
                append(archive, line(self.dir / "after", "after.txt"))

                with open(archive, "rb") as stream:
                    stream.seek(data_end)
                    block = stream.read(1024)
                new = tarfile.TarInfo.frombuf(block[:512], "utf-8", "surrogateescape")
                self.assertEqual((new.name, new.size), ("after.txt", 21))
                self.assertEqual(block[512:533], b"after the large entry")
                with tarfile.open(archive, "r:") as tar:
                    self.assertEqual([(m.name, m.size) for m in tar],
                                     [("huge.bin", self.SIZE), ("after.txt", 21)])
                for reader in READERS:
                    path = require(self, reader)
                    self.assertEqual(listing(path, archive), ["huge.bin", "after.txt"], reader)
                archive.unlink()


if __name__ == "__main__":
    lib.main(verbosity=2)
