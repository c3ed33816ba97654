"""Appends to archives that real tar writers made here, to one crafted archive per
layout that other writers use, and to files that are not archives.

Every archive gets a file and a directory appended. Then the bytes before the new
header are unchanged, the header lands where GNU tar and tarfile ended the
archive, GNU tar, bsdtar and tarfile list every old entry and both new ones
without a new warning, and each extracts the new file exactly. A damaged or
truncated archive, or a file that is not an archive, is left byte for byte.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import tar_oracle as oracle
from tar_writers import (EVERY_GLOBAL_FIELD, LONG_NAME, LONG_TARGET, SPLIT_NAME, bsdtar,
                         busybox, gnu_tar, make_tree, pax, perl_archive_tar, python_tarfile,
                         run, tool)
import zeltar_testlib as lib

TIMEOUT = 120
GIB = 1024 ** 3
IN_CI = os.environ.get("CI") == "true"
NEW_FILE, NEW_DIR, NEW_DATA = oracle.NEW_FILE, oracle.NEW_DIR, oracle.NEW_DATA
check_appended = oracle.check_appended


# ----- Crafted archives: one per layout that other writers use -----

def block(name="member", typeflag=b"0", size_field=None, size=0, checksum=b"%06o\0 ",
          prefix=b"", magic=b"ustar\x0000"):
    """A header block laid out as the writer of that family lays it out."""
    raw = bytearray(512)
    lib.put(raw, lib.NAME, name.encode() if isinstance(name, str) else name)
    raw[lib.MODE] = b"0000644\0"
    raw[lib.UID] = b"0001750\0"
    raw[lib.GID] = b"0001750\0"
    field = size_field if size_field is not None else b"%011o\0" % size
    raw[lib.SIZE] = field
    raw[lib.MTIME] = b"14567134012\0"
    raw[lib.TYPEFLAG] = typeflag
    raw[lib.MAGIC_AND_VERSION] = magic
    lib.put(raw, lib.PREFIX, prefix)
    total = lib.checksum_of(raw)
    text = checksum.replace(b"%06o", b"%06o" % total).replace(b"%o", b"%o" % total)
    raw[lib.CHKSUM] = text[:8].ljust(8, b"\0")
    return bytes(raw)


def left_aligned(size):
    """A size field as some writers of long-name and pax headers lay it out."""
    return (b"%o\0" % size).ljust(12, b"\0")


def padded(contents):
    return contents + bytes(-len(contents) % 512)


def member(contents, **fields):
    return block(size=len(contents), **fields) + padded(contents)


def record(key, value):
    body = f" {key}={value}\n"
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return f"{length}{body}".encode()


MARKER = bytes(1024)
PAX_RECORDS = record("path", "p" * 30) + record("mtime", "17")
FIRST = member(b"first entry\n", name="first.txt")


def crafted(contents):
    def make(base):
        return lib.write(base / "crafted.tar", contents)
    return make


def sparse_map(first, count):
    """`count` sparse map entries: 512 data bytes at every 4096th, from region `first`."""
    return b"".join(b"%011o\0%011o\0" % ((first + i) * 4096, 512) for i in range(count))


def old_gnu_sparse_many_regions():
    """26 regions: four in the header, 21 in the first extension block, one in the second."""
    head = bytearray(block("sparse.img", b"S", size=26 * 512, magic=b"ustar  \0"))
    head[lib.GNU_SPARSE_MAP] = sparse_map(0, 4)
    head[lib.GNU_SPARSE_EXTENDED] = 1
    head[lib.GNU_REAL_SIZE] = b"%011o\0" % (26 * 4096)
    head[lib.CHKSUM] = b"%06o\0 " % lib.checksum_of(head)
    first = bytearray(512)
    first[0:504] = sparse_map(4, 21)
    first[lib.GNU_EXTENSION_EXTENDED] = 1
    second = bytearray(512)
    second[0:24] = sparse_map(25, 1)
    return (FIRST + bytes(head) + bytes(first) + bytes(second)
            + padded(bytes(2) + lib.data(26 * 512 - 2, 7)) + FIRST + MARKER)


def star_sparse(name="sparse.img"):
    """star's sparse header: POSIX magic, the access and change times at 476
    and 488 (where the old GNU header has its map and "is extended" byte,
    482), a map of two regions at 356 and the real size at 452; the regions'
    data follows, as much as the size field says."""
    head = bytearray(block(name, b"S", size=1024))
    head[356:404] = b"%011o\0%011o\0" % (0, 512) + b"%011o\0%011o\0" % (4096, 512)
    head[452:464] = b"%011o\0" % 8192
    head[476:488] = b"14567134012 "
    head[488:500] = b"14567134013 "
    head[lib.CHKSUM] = b"%06o\0 " % lib.checksum_of(head)
    return bytes(head) + padded(bytes(2) + lib.data(1022, 19))


def global_header(*records):
    """A pax global header (typeflag g) with `records`."""
    data = b"".join(record(key, value) for key, value in records)
    return block("GlobalHead.0", b"g", size=len(data)) + padded(data)


def dir_with_size(typeflag):
    return FIRST + block("thing", typeflag, size=2000) + FIRST + MARKER


CRAFTED = {
    # 1. Old GNU sparse entry with extension blocks that its size does not count.
    "family1-oldgnu-sparse-extension-blocks": old_gnu_sparse_many_regions(),
    # 2. Size padded with leading blanks, data beginning with zero bytes.
    "family2-blank-padded-size": (
        block("icon.ico", size_field=b"       2176\0") + padded(bytes(2) + lib.data(1148, 8))
        + FIRST + MARKER),
    # 3. Size fields not laid out as eleven digits and a terminator.
    "family3-ten-digits-blank-nul": (
        block("ten", size_field=b"0000003000 \0") + padded(bytes(2) + lib.data(1534, 9))
        + FIRST + MARKER),
    "family3-left-aligned-long-name-size": (
        block("././@LongLink", b"L", size_field=left_aligned(135))
        + padded(b"n" * 134 + b"\0") + member(bytes(2) + lib.data(1000, 10), name="n" * 100)
        + FIRST + MARKER),
    "family3-left-aligned-pax-size": (
        block("PaxHeaders/x", b"x", size_field=left_aligned(len(PAX_RECORDS)))
        + padded(PAX_RECORDS) + FIRST + MARKER),
    # 4. Headers whose first byte is zero.
    "family4-empty-name": member(bytes(2) + lib.data(800, 11), name="") + FIRST + MARKER,
    "family4-name-in-prefix-only": (
        block(b"", b"5", prefix=b"q" * 130) + FIRST + MARKER),
    # 5. Directories, links, devices and FIFOs with a non-zero size field.
    **{f"family5-type{t.decode()}-with-size": dir_with_size(t) for t in
       (b"1", b"2", b"3", b"4", b"5", b"6")},
    # 7. Checksums that readers end at an embedded NUL; Solaris' X header.
    "family7-checksum-nul-inside": block("chk", checksum=b"%o\0" b"36\0") + FIRST + MARKER,
    "family7-solaris-x-size": (
        block("X", b"X", size=len(record("size", "1500")))
        + padded(record("size", "1500")) + block("big") + padded(bytes(2) + lib.data(1498, 12))
        + FIRST + MARKER),
    # 8. star's sparse entries: its times where old GNU has the extension flag.
    "star-sparse": FIRST + star_sparse() + FIRST + MARKER,
    "star-sparse-last": FIRST + star_sparse() + MARKER,
    # 9. pax global headers that set, for every entry behind them, a field
    # that the new entry's header gives: each must show its own value.
    **{f"pax-global-{key}": global_header((key, value)) + FIRST + MARKER
       for key, value in {**EVERY_GLOBAL_FIELD, "size": "12"}.items()},
    "pax-global-every-field-twice": (
        global_header(("path", "one"), ("size", "12")) + FIRST
        + global_header(*EVERY_GLOBAL_FIELD.items()) + FIRST + MARKER),
    # A pax size= record padded with more leading zeros than any field is wide.
    "pax-size-record-with-leading-zeros": (
        block("PaxHeaders/z", b"x", size=len(record("size", "0" * 40 + "1500")))
        + padded(record("size", "0" * 40 + "1500")) + block("big")
        + padded(bytes(2) + lib.data(1498, 18)) + FIRST + MARKER),
}

# 6. Truncated archives, and damaged ones: nothing may be written.
UNCHANGED = {
    "family6-data-past-the-end": FIRST + member(lib.data(5000, 13), name="cut")[:2048],
    "family6-sparse-extension-cut": FIRST + old_gnu_sparse_many_regions()[1024:2048],
    "family6-pax-records-cut": FIRST + block("x", b"x", size=600) + b"30 path=abc\n",
    "damaged-second-header": FIRST + bytes([0x41]) + FIRST[1:512] + MARKER,
    # Files that end inside a data block: its blocks count whole.
    "family6-global-header-cut-in-its-block": member(b"1", typeflag=b"g")[:516],
    "family6-leftover-pax-records-unpadded": member(record("path", "p" * 81), typeflag=b"x")[:602],
    # Files that are not archives, though their first byte is zero.
    "foreign-font": b"\0\1\0\0\0\x0c\0\x80\0\3\0\x40OS/2" + lib.data(6000, 14),
    "foreign-video": b"\0\0\0\x20ftypisom\0\0\2\0isomiso2avc1mp41" + lib.data(9000, 15),
    "foreign-icon": b"\0\0\1\0\1\0\x20\x20\0\0\1\0\x20\0" + lib.data(4200, 16),
    "foreign-utf16be-text": "Hello, this is UTF-16 text.\n".encode("utf-16-be") * 60,
    "foreign-short": b"\0\0\1",
}


def check_unchanged(test, contents):
    archive = lib.write(test.dir / "file", contents)
    lib.write(test.dir / "new-source", NEW_DATA)
    oracle.append(archive, oracle.line(test.dir / "new-source", NEW_FILE),
                  "unused;" + NEW_DIR + "/")
    test.assertEqual(archive.read_bytes(), contents, "nothing written")


class Corpus(lib.ScratchTestCase):
    def setUp(self):
        super().setUp()
        oracle.require_readers(self)


WRITERS = {
    "gnu-v7": gnu_tar("v7"),
    "gnu-oldgnu": gnu_tar("oldgnu"),
    "gnu-gnu": gnu_tar("gnu"),
    "gnu-ustar": gnu_tar("ustar"),
    "gnu-posix": gnu_tar("posix"),
    "gnu-oldgnu-sparse": gnu_tar("oldgnu", sparse=True),
    "gnu-gnu-sparse": gnu_tar("gnu", sparse=True),
    "gnu-posix-sparse-0.0": gnu_tar("posix", "--sparse-version=0.0", sparse=True),
    "gnu-posix-sparse-0.1": gnu_tar("posix", "--sparse-version=0.1", sparse=True),
    "gnu-posix-sparse-1.0": gnu_tar("posix", "--sparse-version=1.0", sparse=True),
    "gnu-gnu-large-ids": gnu_tar("gnu", big_ids=True),
    "gnu-oldgnu-large-ids": gnu_tar("oldgnu", big_ids=True),
    "gnu-posix-large-ids": gnu_tar("posix", big_ids=True),
    "gnu-gnu-blocking-1": gnu_tar("gnu", "--blocking-factor=1"),
    # GNU tar puts keyword=value options into a global header (typeflag g).
    "gnu-posix-pax-global": gnu_tar("posix", "--pax-option=uname=global,gname=global,"
                                    "uid=4242,gid=4343,mtime=0"),
    "bsdtar-ustar": bsdtar("ustar"),
    "bsdtar-pax": bsdtar("pax"),
    "bsdtar-pax-sparse": bsdtar("pax", sparse=True),
    "bsdtar-restricted-pax": bsdtar("paxr"),
    "bsdtar-gnutar": bsdtar("gnutar"),
    "bsdtar-v7": bsdtar("v7"),
    "tarfile-ustar": python_tarfile(tarfile.USTAR_FORMAT),
    "tarfile-gnu": python_tarfile(tarfile.GNU_FORMAT, big_ids=True),
    "tarfile-pax": python_tarfile(tarfile.PAX_FORMAT, big_ids=True),
    "tarfile-pax-global-header": python_tarfile(tarfile.PAX_FORMAT, global_header={
        "comment": "global " * 40, "mtime": "1700000000.5"}),
    "tarfile-pax-global-every-field": python_tarfile(tarfile.PAX_FORMAT,
                                                     global_header=EVERY_GLOBAL_FIELD),
    "busybox": busybox,
    "perl-archive-tar-ptar": perl_archive_tar(prefix=True),
    "perl-archive-tar-long-names": perl_archive_tar(prefix=False),
    "pax-ustar": pax("ustar"),
    "pax-old-tar": pax("tar"),
    **{name: crafted(contents) for name, contents in CRAFTED.items()},
}


# GNU tar skips the data that the size field of a symbolic link, a device or a
# FIFO gives; tarfile and bsdtar, and the scan, skip none.
GNU_TAR_DISSENTS = {f"family5-type{t}-with-size" for t in "2346"}
# tarfile takes byte 482 of every sparse header for the old GNU extension
# flag, whatever the magic: it reads star's data as extension blocks and
# lists nothing behind them. GNU tar and bsdtar read star's headers.
TARFILE_DISSENTS = {"star-sparse", "star-sparse-last"}


def _appended_test(make, readers):
    def test(self):
        try:
            archive = make(self.dir)
        except unittest.SkipTest:
            if IN_CI:
                raise AssertionError("every writer is installed in CI (.ci/run)") from None
            raise
        check_appended(self, archive, readers)
    return test


def _unchanged_test(contents):
    return lambda self: check_unchanged(self, contents)


for _name, _make in WRITERS.items():
    _readers = (("bsdtar", "tarfile") if _name in GNU_TAR_DISSENTS
                else ("gnu tar", "bsdtar") if _name in TARFILE_DISSENTS else oracle.READERS)
    setattr(Corpus, "test_" + _name.replace("-", "_").replace(".", "_"),
            _appended_test(_make, _readers))
for _name, _contents in UNCHANGED.items():
    setattr(Corpus, "test_" + _name.replace("-", "_"), _unchanged_test(_contents))


def with_checksum(header, field):
    """`header` with its chksum field made by `field` from the block's sum."""
    raw = bytearray(header)
    raw[lib.CHKSUM] = field(lib.checksum_of(raw)).ljust(8, b"\0")[:8]
    return bytes(raw)


def numeric_field_case(size_field=None, checksum=None, size=5):
    """FIRST, then an entry "odd" of `size` bytes whose size field or checksum
    field is laid out as given, then the end marker."""
    header = block("odd", size_field=size_field, size=size)
    if checksum is not None:
        header = with_checksum(header, checksum)
    return FIRST + header + padded(lib.data(size, 19)) + MARKER


ALL_READERS = frozenset(oracle.READERS)
# Numeric fields laid out in odd ways, each with the readers that list both
# entries, exit 0 and warn of nothing, and whether the append goes in behind
# them: only where a field is a number as GNU tar and tarfile read it (blanks,
# octal digits, then only blanks up to the first NUL); where bsdtar disagrees
# with both, the two hold. A size field of blanks only is 0, as tarfile and
# bsdtar read it.
NUMERIC_FIELDS = [
    ("size: junk behind the digits", numeric_field_case(b"0000000005x\0"),
     {"bsdtar"}, False),
    ("size: junk after a NUL", numeric_field_case(b"0000000005\0x"), ALL_READERS, True),
    ("size: a leading TAB", numeric_field_case(b"\t0000000005\0"), ALL_READERS, True),
    ("size: blanks only", numeric_field_case(b" " * 12, size=0),
     {"bsdtar", "tarfile"}, True),
    ("size: twelve digits", numeric_field_case(b"000000005670", size=3000), ALL_READERS, True),
    ("checksum: junk behind the digits",
     numeric_field_case(checksum=lambda total: b"%06ox\0" % total), set(), False),
    ("checksum: junk after a NUL",
     numeric_field_case(checksum=lambda total: b"%06o\0x" % total),
     {"gnu tar", "tarfile"}, True),
    ("checksum: a leading TAB",
     numeric_field_case(checksum=lambda total: b"\t%06o\0" % total),
     {"gnu tar", "tarfile"}, True),
    ("checksum: a leading 0x80 byte (base-256)",
     numeric_field_case(checksum=lambda total: b"\x80" + total.to_bytes(7, "big")),
     {"tarfile"}, False),
    ("checksum: blanks only", numeric_field_case(checksum=lambda total: b" " * 8), set(), False),
    ("checksum: eight digits", numeric_field_case(checksum=lambda total: b"%08o" % total),
     ALL_READERS, True),
]


def reader_accepts(reader, archive):
    listing = oracle.listing(reader, archive)
    return listing.code == 0 and not listing.warnings and listing.names == ["first.txt", "odd"]


class NumericFields(lib.ScratchTestCase):
    """Each odd field judged by GNU tar, bsdtar and tarfile, and the append
    behind it: written where the field is a number, nothing where not."""

    def setUp(self):
        super().setUp()
        oracle.require_readers(self)

    def test_fields_as_the_readers_read_them(self):
        for label, contents, accepting, appended in NUMERIC_FIELDS:
            with self.subTest(label):
                archive = lib.write(self.dir / "odd.tar", contents)
                verdicts = {r for r in oracle.READERS if reader_accepts(r, archive)}
                print(f"{label}: accepted by {sorted(verdicts) or 'none'}; "
                      f"{'appended' if appended else 'nothing written'}", file=sys.stderr)
                self.assertEqual(verdicts, set(accepting), "the readers' verdicts")
                if appended:
                    self.assertIn("tarfile", verdicts)
                    check_appended(self, archive, tuple(r for r in oracle.READERS
                                                        if r in verdicts))
                else:
                    check_unchanged(self, contents)


class TruncatedByTheirWriter(lib.ScratchTestCase):
    """First volumes of multi-volume sets and cut downloads: nothing written."""

    def setUp(self):
        super().setUp()
        oracle.require_readers(self)

    def test_first_volume_of_a_multi_volume_set(self):
        tree, _ = make_tree(self.dir, long_names=False)
        lib.write(tree / "big.bin", lib.data(60000, 17))
        volumes = [os.fspath(self.dir / f"vol{n}.tar") for n in range(1, 5)]
        run([tool("tar"), "--format=gnu", "-c", "-M", "-L", "30",
             *(f"--file={volume}" for volume in volumes), "-C", os.fspath(tree),
             "small.txt", "big.bin"])
        check_unchanged(self, pathlib.Path(volumes[0]).read_bytes())

    def test_cut_download(self):
        archive = gnu_tar("gnu")(self.dir)
        raw = archive.read_bytes()
        with tarfile.open(archive) as tar:
            cuts = [m.offset_data + m.size // 2 for m in tar if m.size > 1000]
        self.assertGreater(len(cuts), 2)
        for cut in cuts:
            with self.subTest(cut=cut):
                check_unchanged(self, raw[:cut])


class DocumentedLimit(lib.ScratchTestCase):
    """A file whose first 512 bytes are zero is taken for an archive whose first
    append was interrupted (that is what one leaves), so it gets its entry at
    offset 0: a file-system image, whose boot block is zero, is no exception."""

    def test_ext4_image_is_taken_for_an_interrupted_append(self):
        mkfs = shutil.which("mkfs.ext4")
        if mkfs is None:
            if IN_CI:
                self.fail("mkfs.ext4 is required in CI (.ci/run)")
            self.skipTest("mkfs.ext4 is not installed")
        image = self.dir / "fs.img"
        with open(image, "wb") as out:
            out.truncate(4 * 1024 * 1024)
        run([mkfs, "-q", "-F", os.fspath(image)])
        self.assertEqual(image.read_bytes()[:512], bytes(512))
        lib.write(self.dir / "new-source", NEW_DATA)
        oracle.append(image, oracle.line(self.dir / "new-source", NEW_FILE))
        self.assertEqual(image.read_bytes()[:100].rstrip(b"\0"), NEW_FILE.encode())


class BlockDevices(lib.ScratchTestCase):
    """A block device named as the archive (here a loop device over a scratch
    file) gets nothing."""

    def test_loop_device_gets_nothing(self):
        if os.geteuid() != 0 or shutil.which("losetup") is None or lib.uses_runner():
            self.skipTest("needs root, losetup and the native build")
        backing = lib.write(self.dir / "backing.img", bytes(1024 * 1024))
        made = subprocess.run(["losetup", "-f", "--show", os.fspath(backing)],
                              capture_output=True, text=True, timeout=TIMEOUT)
        if made.returncode != 0:
            self.skipTest(f"no loop device: {made.stderr.strip()}")
        device = made.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], timeout=TIMEOUT)
        lib.write(self.dir / "new-source", NEW_DATA)
        oracle.append(device, oracle.line(self.dir / "new-source", NEW_FILE))
        subprocess.run(["sync"], timeout=TIMEOUT)
        self.assertEqual(backing.read_bytes(), bytes(1024 * 1024), "nothing written")


class LargeArchives(lib.ScratchTestCase):
    """Archives of 8 GiB and more, their data a hole in a sparse file."""

    SIZE = 8 * GIB + 3000

    def setUp(self):
        super().setUp()
        oracle.require_readers(self)

    def large(self, header, size_in_data=SIZE):
        archive = self.dir / "large.tar"
        with open(archive, "wb") as out:
            out.write(FIRST + header)
            out.truncate(len(FIRST) + len(header) + (size_in_data + 511) // 512 * 512 + 10240)
        return archive

    def test_large_entries(self):
        twelve = b"%012o" % self.SIZE
        gnu = tarfile.TarInfo("huge-gnu")
        gnu.size = self.SIZE
        pax_info = tarfile.TarInfo("huge-pax")
        pax_info.size = self.SIZE
        headers = {
            "base-256": gnu.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape"),
            "pax size record": pax_info.tobuf(tarfile.PAX_FORMAT, "utf-8", "surrogateescape"),
            "twelve octal digits": block("huge-12", size_field=twelve),
        }
        for label, header in headers.items():
            with self.subTest(label):
                archive = self.large(header)
                check_appended(self, archive)
                archive.unlink()

    def test_gnu_tar_sparse_file_of_8_gib(self):
        tree = self.dir / "tree"
        tree.mkdir()
        with open(tree / "disk.img", "wb") as out:
            for region in range(8):
                out.seek(region * GIB + 12345)
                out.write(lib.data(5000, region))
            out.truncate(self.SIZE)
        for archive_format in ("oldgnu", "posix"):
            with self.subTest(archive_format):
                archive = self.dir / f"{archive_format}.tar"
                run([tool("tar"), f"--format={archive_format}", "--sparse", "-cf",
                     os.fspath(archive), "-C", os.fspath(tree), "disk.img"])
                with open(archive, "r+b") as out:  # an 8 GiB archive: a hole at its end
                    out.truncate(8 * GIB + 10240)
                check_appended(self, archive)


if __name__ == "__main__":
    lib.main(verbosity=2)
