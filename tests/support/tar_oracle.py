"""The tar readers as the judges of an append: where each sees the archive end,
what each lists and warns about, and the append run itself.

GNU tar, bsdtar and Python's tarfile are the readers; an append is right when
the new header lands where GNU tar and tarfile end the archive, the bytes before
it stay as they were, and every reader lists every old entry and the new ones
without a new warning.
"""

import collections
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import tempfile

import zeltar_testlib as lib

TIMEOUT = 120
BLOCK = 512

Listing = collections.namedtuple("Listing", "names warnings code")

# What check_appended appends: a file whose data begins with zero bytes (a scan
# landing in it would take it for the end) and a directory.
NEW_FILE = "added/one.bin"
NEW_DIR = "added/dir"
NEW_DATA = bytes(2) + bytes((i * 7 + 1) % 251 for i in range(1498))


def append(archive, *lines):
    """Appends one entry per list line through the program's append (tar_append)."""
    result = subprocess.run(
        lib.command(lib.tool("tar_append"), lib.program_path(archive), *lines),
        env=lib.environment(), stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    if result.returncode != 0 or result.stdout or result.stderr:
        raise AssertionError(f"tar_append failed: {result.returncode} {result.stderr!r}")


def line(source, name):
    return f"{lib.program_path(source)};{name}"


def listing(reader, archive):
    """What `reader` ("gnu tar", "bsdtar" or "tarfile") lists: the names, the
    warning lines, the exit code."""
    if reader == "tarfile":
        try:
            with tarfile.open(archive, "r:", encoding="utf-8", errors="surrogateescape") as tar:
                return Listing([m.name for m in tar], [], 0)
        except Exception as error:  # tarfile raises more than TarError on odd archives
            return Listing([], [str(error)], 1)
    result = subprocess.run([lib.READERS[reader], "-tf", os.fspath(archive)],
                            capture_output=True, timeout=TIMEOUT)
    names = [n.rstrip("/") for n in result.stdout.decode("latin-1").splitlines()]
    return Listing(names, result.stderr.decode("latin-1").splitlines(), result.returncode)


def tarfile_end(archive):
    """Where tarfile ends the archive: the offset behind the last member's data.
    None when it cannot read the archive."""
    try:
        with tarfile.open(archive, "r:") as tar:
            for _ in tar:
                pass
            return tar.offset
    except Exception:  # tarfile raises more than TarError on odd archives
        return None


_BLOCK_LINE = re.compile(rb"^block (\d+): \*\* (Block of NULs|End of File) \*\*$", re.M)


def gnu_tar_end(archive):
    """Where GNU tar ends the archive: the block of the first zero block or the
    end of the file, as `tar -tR` reports it. None when it does not say, or
    fails."""
    result = subprocess.run([lib.READERS["gnu tar"], "-tR", "-f", os.fspath(archive)],
                            capture_output=True, timeout=TIMEOUT)
    found = _BLOCK_LINE.search(result.stdout)
    if result.returncode != 0 or not found:
        return None
    return int(found.group(1)) * BLOCK


def extracted(reader, archive, member, target):
    """The bytes of `member` as `reader` extracts it into `target` (None when it
    does not), and the reader's exit code."""
    if reader == "tarfile":
        with tarfile.open(archive, "r:") as tar:
            return tar.extractfile(member).read(), 0
    result = subprocess.run([lib.READERS[reader], "-xf", os.fspath(archive), "-C",
                             os.fspath(target), member], capture_output=True, timeout=TIMEOUT)
    path = pathlib.Path(target) / member
    return (path.read_bytes() if path.is_file() else None), result.returncode


READERS = ("gnu tar", "bsdtar", "tarfile")


def require_readers(test):
    for reader in lib.READERS:
        lib.require_reader(test, reader)


def check_appended(test, archive, readers=READERS):
    """Appends a file and a directory; checks the result with every reader."""
    archive = pathlib.Path(archive)
    gnu_end = gnu_tar_end(archive)
    if "tarfile" in readers:
        end = tarfile_end(archive)
        test.assertIsNotNone(end, "tarfile reads the archive")
        if gnu_end is not None and "gnu tar" in readers:
            test.assertEqual(gnu_end, end, "GNU tar and tarfile end the archive alike")
    else:
        end = gnu_end
        test.assertIsNotNone(end, "GNU tar reads the archive")
    before = {reader: listing(reader, archive) for reader in readers}
    test.assertTrue(before[readers[0]].names, f"{readers[0]} lists the old entries")
    old = data_regions(archive, end + 512)

    lib.write(test.dir / "new-source", NEW_DATA)
    append(archive, line(test.dir / "new-source", NEW_FILE), "unused;" + NEW_DIR + "/")

    new = data_regions(archive, end + 4096)
    test.assertTrue(same_bytes(old, new, end), "bytes before the new header unchanged")
    header = end
    if overlay(new, end + 156, 1) == b"x":
        # Its own pax extended header first (global headers before it set fields).
        size = int(overlay(new, end + 124, 12).rstrip(b"\0 ") or b"0", 8)
        header = end + 512 + (size + 511) // 512 * 512
    test.assertEqual(overlay(new, header, 100).rstrip(b"\0"), NEW_FILE.encode(),
                     "the new header is where the readers ended the archive")
    check_as_written(test, archive, header, readers)
    for reader in readers:
        with test.subTest(reader=reader):
            after = listing(reader, archive)
            test.assertEqual(after.names, before[reader].names + [NEW_FILE, NEW_DIR])
            test.assertEqual(after.code, before[reader].code)
            test.assertEqual([w for w in after.warnings if w not in before[reader].warnings],
                             [], "no new warning")
            contents, code = extracted(reader, archive, NEW_FILE, tempfile.mkdtemp(dir=test.dir))
            test.assertEqual(contents, NEW_DATA)
            test.assertEqual(code, before[reader].code)


def check_as_written(test, archive, header, readers):
    """The entries appended from `header` on show exactly as their ustar
    headers hold them, whatever global headers before them set: every field
    in tarfile, owner, group and size in GNU tar's and bsdtar's listings."""
    with open(archive, "rb") as stream:
        stream.seek(header)
        block = stream.read(512)
    mtime = int(block[136:147], 8)
    if "tarfile" in readers:
        with tarfile.open(archive, "r:", encoding="utf-8", errors="surrogateescape") as tar:
            members = tar.getmembers()[-2:]
        test.assertEqual([(m.name, m.size, m.uid, m.gid, m.uname, m.gname, m.linkname)
                          for m in members],
                         [(NEW_FILE, len(NEW_DATA), 65534, 65534, "nobody", "nogroup", ""),
                          (NEW_DIR, 0, 65534, 65534, "nobody", "nogroup", "")])
        test.assertEqual(members[0].mtime, mtime, "the entry's own time stamp")
    for reader in ("gnu tar", "bsdtar"):
        if reader not in readers:
            continue
        result = subprocess.run([lib.READERS[reader], "-tvf", os.fspath(archive)],
                                capture_output=True, timeout=TIMEOUT)
        lines = result.stdout.decode("latin-1").splitlines()[-2:]
        for line, size in zip(lines, (len(NEW_DATA), 0)):
            words = line.replace("/", " ").split()
            test.assertTrue({"nobody", "nogroup", str(size)} <= set(words), f"{reader}: {line}")


def data_regions(path, limit):
    """The data regions of `path` below `limit` as (offset, bytes); what lies
    between them is a hole, read as zeros. Archives of 8 GiB are mostly hole."""
    regions = []
    with open(path, "rb") as stream:
        offset = 0
        while offset < limit:
            try:
                start = os.lseek(stream.fileno(), offset, os.SEEK_DATA)
            except OSError:  # no data behind `offset`
                break
            if start >= limit:
                break
            stop = min(os.lseek(stream.fileno(), start, os.SEEK_HOLE), limit)
            stream.seek(start)
            regions.append((start, stream.read(stop - start)))
            offset = stop
    return regions


def overlay(regions, start, length):
    """The bytes at start..start+length of a file given by its data regions."""
    out = bytearray(length)
    for offset, chunk in regions:
        low, high = max(offset, start), min(offset + len(chunk), start + length)
        if low < high:
            out[low - start:high - start] = chunk[low - offset:high - offset]
    return bytes(out)


def same_bytes(old, new, end):
    """Whether two files given by their data regions hold the same bytes below `end`."""
    for offset, chunk in old + new:
        length = min(len(chunk), end - offset)
        if length > 0 and overlay(old, offset, length) != overlay(new, offset, length):
            return False
    return True


# The readers' locales: the C locale, a UTF-8 one and a Latin-1 one, which
# locale_environment() generates with localedef where it is not installed.
READER_LOCALES = ("C", "C.UTF-8", "en_US.ISO-8859-1")


def _installed_locales():
    result = subprocess.run(["locale", "-a"], capture_output=True, timeout=TIMEOUT)
    return {name.lower().replace("-", "") for name in result.stdout.decode().split()}


def locale_environment(test, name):
    """The variables that put a reader in locale `name`: LC_ALL, and LOCPATH
    when the locale is not installed and localedef makes it (once per build,
    in the build directory; moved into place whole, so that concurrent tests
    never see half of it)."""
    if name in ("C", "POSIX") or name.lower().replace("-", "") in _installed_locales():
        return {"LC_ALL": name}
    language, charmap = name.split(".")
    root = pathlib.Path(os.environ.get("ZELTAR_BUILD_DIR") or tempfile.gettempdir()) / "locales"
    if not (root / name).is_dir():
        root.mkdir(parents=True, exist_ok=True)
        scratch = tempfile.mkdtemp(dir=root, prefix=".new-")
        made = subprocess.run(["localedef", "-i", language, "-f", charmap,
                               os.path.join(scratch, name)], capture_output=True, timeout=TIMEOUT)
        if made.returncode not in (0, 1) or not os.path.isdir(os.path.join(scratch, name)):
            if os.environ.get("CI") == "true":
                test.fail(f"localedef cannot make {name}: {made.stderr!r}")
            test.skipTest(f"localedef cannot make {name}")
        try:
            os.rename(os.path.join(scratch, name), root / name)
        except OSError:  # another test made it first
            pass
    return {"LC_ALL": name, "LOCPATH": os.fspath(root)}


_LIST_IN_LOCALE = """
import sys, tarfile
encoding = sys.getfilesystemencoding()
with tarfile.open(sys.argv[1], "r:") as tar:
    for member in tar:
        sys.stdout.buffer.write(member.name.encode(encoding, "surrogateescape") + b"\\n")
"""


def names_in_locale(test, reader, archive, locale):
    """The names `reader` lists in `locale` as bytes (bsdtar's octal escapes
    undone), and its exit code. tarfile takes the locale's file-system
    encoding, as a Python program started there does."""
    env = dict(os.environ, **locale_environment(test, locale))
    if reader == "tarfile":
        command = [sys.executable, "-c", _LIST_IN_LOCALE, os.fspath(archive)]
    else:
        options = ["--quoting-style=literal"] if reader == "gnu tar" else []
        command = [lib.require_reader(test, reader), *options, "-tf", os.fspath(archive)]
    result = subprocess.run(command, env=env, capture_output=True, timeout=TIMEOUT)
    names = result.stdout.splitlines()
    if reader == "bsdtar":
        names = [unescape_bsdtar(name) for name in names]
    return [name.rstrip(b"/") for name in names], result.returncode


def unescape_bsdtar(line):
    """bsdtar writes a byte the locale cannot print as a backslash and three octal digits."""
    return re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m[1], 8)]), line)


def check_entries(test, archive, expected):
    """Every reader lists exactly the entries `expected`, in order, each
    under exactly its name, and extracts each file with exactly its data.
    `expected`: (name as bytes, data as bytes, or None for a directory)."""
    names = [name.rstrip(b"/") for name, _ in expected]
    with tarfile.open(archive, "r:", encoding="utf-8", errors="surrogateescape") as tar:
        members = tar.getmembers()
        test.assertEqual([m.name.encode("utf-8", "surrogateescape") for m in members], names,
                         "tarfile lists")
        for member, (name, data) in zip(members, expected):
            if data is None:
                test.assertTrue(member.isdir(), name)
            else:
                test.assertEqual((member.size, tar.extractfile(member).read()), (len(data), data),
                                 f"tarfile: {name!r}")
    # Readers convert pax names to the locale's character set: a UTF-8 one
    # leaves them as they are.
    env = dict(os.environ, LC_ALL="C.UTF-8")
    for reader in ("gnu tar", "bsdtar"):
        path = lib.require_reader(test, reader)
        options = ["--quoting-style=literal"] if reader == "gnu tar" else []
        listing = subprocess.run([path, *options, "-tf", os.fspath(archive)], env=env,
                                 capture_output=True, timeout=TIMEOUT)
        lines = listing.stdout.splitlines()
        if reader == "bsdtar":
            lines = [unescape_bsdtar(line) for line in lines]
        test.assertEqual((listing.returncode, [line.rstrip(b"/") for line in lines]), (0, names),
                         f"{reader} lists")
        scratch = tempfile.TemporaryDirectory(prefix="zeltar-extract-")
        test.addCleanup(scratch.cleanup)
        target = os.fsencode(scratch.name)
        extraction = subprocess.run([path, "-xf", os.fspath(archive), "-C", target], env=env,
                                    capture_output=True, timeout=TIMEOUT)
        test.assertEqual(extraction.returncode, 0, f"{reader} extracts")
        for name, data in expected:
            member = os.path.join(target, name.rstrip(b"/"))
            if data is None:
                test.assertTrue(os.path.isdir(member), f"{reader}: {name!r}")
            else:
                with open(member, "rb") as stream:
                    test.assertEqual(stream.read(), data, f"{reader}: {name!r}")
