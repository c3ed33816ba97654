"""Differential test with the tar readers as the oracle.

Generated archives lay their headers out in the ways real writers do: size and
checksum fields padded, widened, left-aligned or base-256, every type flag, GNU
sparse maps in old form with extension blocks and in pax form, pax and GNU
long-name headers, global headers (some setting the fields the new entry's
header gives), star's sparse headers, empty names, names in the prefix field
alone, old and new magic, and every way of ending. Wherever GNU tar and tarfile agree where such an archive
ends, the new entry must land exactly there, and every reader must then list
the old entries and the new ones.
"""

import os
import random
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import tar_oracle as oracle
import zeltar_testlib as lib

LONG = os.environ.get("ZELTAR_LONG") == "1"
# Under a runner every append starts an emulated program: fewer cases.
CASES = 40 if lib.uses_runner() else (1500 if LONG else 150)
SEED = 20240917

MAGICS = (b"ustar\x0000", b"ustar  \0", bytes(8))


def record(key, value):
    body = f" {key}={value}\n".encode()
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return str(length).encode() + body


class Writer:
    """Header blocks laid out in one of the ways that tar writers use."""

    def __init__(self, rng):
        self.rng = rng

    def numeric(self, value, width, base256=False):
        """`value` in a numeric field of `width` bytes, padded one of the usual ways."""
        forms = [b"%0*o\0" % (width - 1, value), b"%0*o " % (width - 1, value),
                 b"%*o\0" % (width - 1, value), b"%*o" % (width, value),
                 b"%0*o" % (width, value), (b"%o\0" % value).ljust(width, b"\0"),
                 b"%0*o \0" % (width - 2, value)]
        fitting = [f for f in forms if len(f) == width]
        if base256 and (not fitting or self.rng.random() < 0.2):
            return bytes([0x80]) + value.to_bytes(width - 1, "big")
        return self.rng.choice(fitting)

    def checksum(self, total):
        forms = [b"%06o\0 " % total, b"%07o\0" % total, b" %06o\0" % total,
                 (b"%o\0" % total).ljust(8, b"\0"), b"%06o\0" % total + b"7",
                 b"  %o " % total]
        return self.rng.choice([f for f in forms if len(f) == 8])

    def header(self, name, typeflag, size, magic=None, prefix=b"", linkname=b"",
               sparse=b"", realsize=0, extended=False):
        raw = bytearray(512)
        lib.put(raw, lib.NAME, name)
        raw[lib.MODE] = self.numeric(0o644, 8)
        raw[lib.UID] = self.numeric(self.rng.choice((0, 1000, 65534)), 8)
        raw[lib.GID] = self.numeric(self.rng.choice((0, 1000, 65534)), 8)
        raw[lib.SIZE] = self.numeric(size, 12, base256=True)
        raw[lib.MTIME] = self.numeric(1700000000, 12)
        raw[lib.TYPEFLAG] = typeflag
        lib.put(raw, lib.LINKNAME, linkname)
        magic = self.rng.choice(MAGICS) if magic is None else magic
        raw[lib.MAGIC_AND_VERSION] = magic
        if magic == MAGICS[0]:
            lib.put(raw, lib.PREFIX, prefix)
        if sparse:
            lib.put(raw, lib.GNU_SPARSE_MAP, sparse)
            raw[lib.GNU_SPARSE_EXTENDED] = 1 if extended else 0
            raw[lib.GNU_REAL_SIZE] = b"%011o\0" % realsize
        raw[lib.CHKSUM] = self.checksum(lib.checksum_of(raw))
        return bytes(raw)


def padded(contents):
    return contents + bytes(-len(contents) % 512)


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.writer = Writer(self.rng)
        self.count = 0
        self.pax_seen = False  # a pax or global header came earlier in this archive
        self.readers = oracle.READERS

    def name(self):
        self.count += 1
        return b"m%d-%s" % (self.count, bytes(self.rng.choice(b"abcxyz") for _ in range(
            self.rng.randrange(1, 40))))

    def contents(self):
        size = self.rng.choice((0, 1, 100, 511, 512, 513, 1500, 3000))
        # Data that begins with zero bytes: a scan that lands in it ends there.
        return bytes(2)[:size] + self.rng.randbytes(max(0, size - 2))

    def file(self):
        typeflag = self.rng.choice((b"0", b"0", b"\0", b"7", b"D", b"Z"))
        name = b"" if self.rng.random() < 0.05 else self.name()
        body = self.contents()
        return self.writer.header(name, typeflag, len(body)) + padded(body)

    def no_data(self):
        """Links, devices, FIFOs and directories: no data. GNU tar skips data
        for a size field on types 2, 3, 4 and 6, tarfile does not, so only
        hard links and directories get one."""
        typeflag = bytes([self.rng.choice(b"123456")])
        size = self.rng.choice((0, 0, 700, 5000)) if typeflag in (b"1", b"5") else 0
        if typeflag == b"1" and size and self.pax_seen:
            # bsdtar gives a hard link with a size data of its own once an
            # archive has pax headers; GNU tar and tarfile never do.
            self.readers = ("gnu tar", "tarfile")
        prefix = b""
        name = self.name()
        if typeflag == b"5" and self.rng.random() < 0.3:
            name, prefix = b"", b"p" * self.rng.randrange(1, 155)  # the whole name in the prefix
        link = self.name() if typeflag in (b"1", b"2") else b""
        return self.writer.header(name, typeflag, size, prefix=prefix, linkname=link,
                                  magic=MAGICS[0] if prefix else None)

    def sparse(self):
        regions = self.rng.randrange(0, 50)
        length = self.rng.choice((1, 512, 700))
        entries = [b"%011o\0%011o\0" % (i * 8192, length) for i in range(regions)]
        head, rest = entries[:4], entries[4:]
        blocks = []
        while rest:
            chunk, rest = rest[:21], rest[21:]
            block = bytearray(512)
            block[0:24 * len(chunk)] = b"".join(chunk)
            block[lib.GNU_EXTENSION_EXTENDED] = 1 if rest else 0
            blocks.append(bytes(block))
        stored = regions * length
        header = self.writer.header(self.name(), b"S", stored, magic=MAGICS[1],
                                    sparse=b"".join(head), realsize=regions * 8192,
                                    extended=bool(blocks))
        body = bytes(2)[:stored] + self.rng.randbytes(max(0, stored - 2))
        return header + b"".join(blocks) + padded(body)

    def pax(self):
        body = self.contents()
        records = []
        if self.rng.random() < 0.5:
            records.append(record("path", "p/" * self.rng.randrange(1, 150) + "x"))
        if self.rng.random() < 0.5:
            records.append(record("comment", "c" * self.rng.randrange(0, 1200)))
        records.append(record("mtime", "1700000000.25"))
        in_record = body and self.rng.random() < 0.6
        if in_record:
            records.append(record("size", str(len(body))))
        self.rng.shuffle(records)
        data = b"".join(records)
        typeflag = self.rng.choice((b"x", b"x", b"X"))
        self.pax_seen = True
        field_size = 0 if in_record and self.rng.random() < 0.5 else len(body)
        return (self.writer.header(b"PaxHeader/" + self.name(), typeflag, len(data))
                + padded(data) + self.writer.header(self.name(), b"0", field_size)
                + padded(body))

    def gnu_sparse_pax(self):
        """GNU tar's pax sparse format 1.0: the map at the start of the data."""
        regions = self.rng.randrange(0, 30)
        length = self.rng.choice((1, 512, 700))
        sparse_map = b"%d\n" % regions + b"".join(b"%d\n%d\n" % (i * 8192, length)
                                                 for i in range(regions))
        body = padded(sparse_map) + self.rng.randbytes(regions * length)
        name = self.name().decode()
        data = b"".join(record(k, v) for k, v in (
            ("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"), ("GNU.sparse.name", name),
            ("GNU.sparse.realsize", str(regions * 8192 + length))))
        self.pax_seen = True
        return (self.writer.header(b"PaxHeader/" + name.encode(), b"x", len(data)) + padded(data)
                + self.writer.header(b"GNUSparseFile.0/" + name.encode(), b"0", len(body))
                + padded(body))

    def pax_and_long_name(self):
        """A pax header and a GNU long name, both for the entry after them."""
        data = record("mtime", "1700000000")
        self.pax_seen = True
        return (self.writer.header(b"PaxHeader/x", b"x", len(data)) + padded(data)
                + self.long_name())

    def global_header(self):
        records = [record("comment", "g" * self.rng.randrange(0, 700))]
        # Fields the new entry's header gives too (not size=: tarfile skips
        # by the header's own size, GNU tar by the global one).
        for key, value in (("path", "g/renamed"), ("mtime", "1000000000"), ("uid", "4242"),
                           ("gid", "4343"), ("uname", "someone"), ("gname", "somegroup"),
                           ("linkpath", "g/target")):
            if self.rng.random() < 0.25:
                records.append(record(key, value))
        self.rng.shuffle(records)
        data = b"".join(records)
        self.pax_seen = True
        return self.writer.header(b"GlobalHead", b"g", len(data)) + padded(data)

    def star_sparse(self):
        """star's sparse header: POSIX magic, access and change times where the
        old GNU header has its map and "is extended" byte, a map of up to four
        regions at 356 and the real size at 452. tarfile takes byte 482 for
        that flag whatever the magic: GNU tar and bsdtar judge."""
        regions = self.rng.randrange(1, 5)  # star maps a file of holes alone as one region
        length = self.rng.choice((1, 512, 700))
        stored = regions * length
        raw = bytearray(self.writer.header(self.name(), b"S", stored, magic=MAGICS[0]))
        entries = b"".join(b"%011o\0%011o\0" % (i * 8192, length) for i in range(regions))
        raw[345:500] = bytes(155)
        raw[356:356 + len(entries)] = entries
        raw[452:464] = b"%011o\0" % (regions * 8192)
        raw[476:488] = b"%011o " % self.rng.randrange(0o10000000000, 0o17777777777)
        raw[488:500] = b"%011o " % self.rng.randrange(0o10000000000, 0o17777777777)
        raw[lib.CHKSUM] = self.writer.checksum(lib.checksum_of(raw))
        self.readers = tuple(r for r in self.readers if r != "tarfile")
        body = bytes(2)[:stored] + self.rng.randbytes(max(0, stored - 2))
        return bytes(raw) + padded(body)

    def long_name(self):
        long = b"l" * self.rng.randrange(101, 400) + b"\0"
        typeflag = self.rng.choice((b"L", b"K"))
        header = self.writer.header(b"././@LongLink", typeflag, len(long), magic=MAGICS[1])
        if typeflag == b"K":
            member = self.writer.header(self.name(), b"2", 0, linkname=b"short")
        else:
            body = self.contents()
            member = self.writer.header(self.name(), b"0", len(body)) + padded(body)
        return header + padded(long) + member

    def archive(self):
        """An archive, and the readers that agree on how to read such a one."""
        self.pax_seen, self.readers = False, oracle.READERS
        kinds = (self.file, self.file, self.no_data, self.sparse, self.pax, self.long_name,
                 self.global_header, self.gnu_sparse_pax, self.pax_and_long_name,
                 self.star_sparse)
        members = [self.file()] + [self.rng.choice(kinds)() for _ in range(self.rng.randrange(5))]
        archive = b"".join(members)
        archive += self.rng.choice((bytes(1024), bytes(1024), bytes(512), b""))
        if self.rng.random() < 0.3:
            archive += bytes(-len(archive) % 10240)
        return archive, self.readers


class Differential(lib.ScratchTestCase):
    def setUp(self):
        super().setUp()
        oracle.require_readers(self)

    def test_new_header_lands_where_the_readers_end_the_archive(self):
        seed = SEED + (1 if LONG else 0)
        generator = Generator(seed)
        judged = 0
        for case in range(CASES):
            contents, readers = generator.archive()
            archive = lib.write(self.dir / f"case-{case}.tar", contents)
            gnu_end = oracle.gnu_tar_end(archive)
            end = oracle.tarfile_end(archive) if "tarfile" in readers else gnu_end
            if end is None or end != gnu_end:
                # No oracle: the readers disagree, or one fails (tarfile on a
                # global header that no entry follows).
                archive.unlink()
                continue
            judged += 1
            with self.subTest(case=case, seed=seed):
                oracle.check_appended(self, archive, readers)
            archive.unlink()
        self.assertGreaterEqual(judged, CASES * 7 // 10, "the readers agree on most cases")


if __name__ == "__main__":
    lib.main(verbosity=2)
