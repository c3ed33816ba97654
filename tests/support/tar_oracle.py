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
import tarfile

import zeltar_testlib as lib

TIMEOUT = 120
BLOCK = 512

Listing = collections.namedtuple("Listing", "names warnings code")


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
        except (tarfile.TarError, OSError) as error:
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
    except (tarfile.TarError, OSError):
        return None


_BLOCK_LINE = re.compile(rb"^block (\d+): \*\* (Block of NULs|End of File) \*\*$", re.M)


def gnu_tar_end(archive):
    """Where GNU tar ends the archive: the block of the first zero block or the
    end of the file, as `tar -tR` reports it. None when it does not say (or
    complains)."""
    result = subprocess.run([lib.READERS["gnu tar"], "-tR", "-f", os.fspath(archive)],
                            capture_output=True, timeout=TIMEOUT)
    found = _BLOCK_LINE.search(result.stdout)
    if result.returncode != 0 or result.stderr or not found:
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
