"""Helpers for the reliability tests: archives to append to, runs under the fault
front end, and the check that every reader still sees every complete entry.

An expected entry is (name, data), with data None for a directory. The readers
are Python's tarfile, GNU tar and bsdtar; the program's own view is the raw walk
of zeltar_testlib.raw_headers.
"""

import io
import os
import pathlib
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import zeltar_testlib as lib

TIMEOUT = 120
LONG = os.environ.get("ZELTAR_LONG") == "1"
BLOCK = 512


READERS = lib.READERS


def skip_unless_native(test):
    """These tests kill processes and read /proc: they need the native build."""
    if lib.uses_runner():
        test.skipTest("needs native processes and /proc (not under a runner)")


def require_readers(test):
    for reader in READERS:
        lib.require_reader(test, reader)


def padded(raw, record=10240):
    """`raw` with zero bytes up to a whole number of records, as tar writers pad."""
    return raw + bytes(-len(raw) % record)


def tarfile_archive(entries):
    """A ustar archive written by Python's tarfile (padded to 10240 bytes)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, body in entries:
            info = tarfile.TarInfo(name.rstrip("/"))
            info.mtime = 1700000000
            if body is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(body)
                tar.addfile(info, io.BytesIO(body))
    return out.getvalue()


def source_files(directory, entries):
    """Writes the sources of `entries` below `directory`; gives the list lines."""
    lines = []
    for index, (name, body) in enumerate(entries):
        if body is None:
            lines.append(f"{directory};{name}")
        else:
            path = lib.write(pathlib.Path(directory) / f"SRC{index}", body)
            lines.append(f"{path};{name}")
    return lines


def write_list(path, lines):
    return lib.write(path, lib.crlf(*lines))


def arguments(archive, list_file):
    """The command line for an archive and a list file. An argument that begins
    with "/" is an option, so the archive is named relative to the directory the
    run starts in (its own); the list file goes with its option letter."""
    archive = pathlib.Path(archive).absolute()
    return [archive.name, "/I" + os.fspath(pathlib.Path(list_file).absolute())], archive.parent


def run_zeltar(archive, list_file, env=None, program=None):
    """Runs the program (or a front end) in argument mode to its end."""
    args, cwd = arguments(archive, list_file)
    return subprocess.run([os.fspath(program or lib.EXE)] + args, cwd=cwd,
                          env=env if env is not None else lib.environment(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)


def fault_run(test, archive, list_file, rules="", watch=None, counts=None, expect_kill=False):
    """Runs zeltar_fault with the given rules; checks how it ended."""
    env = lib.environment(ZELTAR_FAULT=rules, ZELTAR_FAULT_FILE=watch,
                          ZELTAR_FAULT_COUNTS=counts)
    result = run_zeltar(archive, list_file, env, lib.tool("zeltar_fault"))
    test.assertEqual(result.returncode, 137 if expect_kill else 0,
                     f"rules {rules!r}: {result.stderr!r}")
    if not expect_kill:
        test.assertEqual(result.stdout + result.stderr, b"", rules)
    return result


def call_counts(test, archive, list_file, watch=None):
    """How many calls of each kind one run makes (on a throw-away copy)."""
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zeltar-counts-"))
    try:
        copy = scratch / pathlib.Path(archive).name
        if pathlib.Path(archive).exists():
            shutil.copyfile(archive, copy)
        counts = scratch / "COUNTS"
        if watch is not None and pathlib.Path(watch) == pathlib.Path(archive):
            watch = copy
        fault_run(test, copy, list_file, watch=watch, counts=counts)
        return {op: int(n) for op, n in
                (line.split() for line in counts.read_text().splitlines())}
    finally:
        shutil.rmtree(scratch)


def _names(expected):
    return [name.rstrip("/") for name, _ in expected]


def _reader_check(test, reader, archive, expected, quiet, extract_to):
    path = READERS[reader]
    listing = subprocess.run([path, "-tvf", os.fspath(archive)], capture_output=True,
                             timeout=TIMEOUT)
    test.assertEqual(listing.returncode, 0, f"{reader} -tvf: {listing.stderr!r}")
    if quiet:
        test.assertEqual(listing.stderr, b"", f"{reader} warns")
    fields = 6 if reader == "gnu tar" else 9  # mode, owner, size, date..., name
    names = [line.split(None, fields - 1)[-1].rstrip("/") for line in
             listing.stdout.decode("latin-1").splitlines()]
    test.assertEqual(names, _names(expected), f"{reader} listing")
    if extract_to is None:
        return
    target = pathlib.Path(extract_to) / reader.replace(" ", "_")
    target.mkdir()
    extraction = subprocess.run([path, "-xf", os.fspath(archive), "-C", os.fspath(target)],
                                capture_output=True, timeout=TIMEOUT)
    test.assertEqual(extraction.returncode, 0, f"{reader} -xf: {extraction.stderr!r}")
    for name, body in expected:
        member = target / name.rstrip("/")
        if body is None:
            test.assertTrue(member.is_dir(), f"{reader}: {name}")
        else:
            test.assertEqual(member.read_bytes(), body, f"{reader}: data of {name}")


def tarfile_view(archive):
    """(name, data) of every entry as tarfile reads it."""
    entries = []
    with tarfile.open(archive, "r:") as tar:
        for member in tar:
            body = tar.extractfile(member).read() if member.isfile() else None
            entries.append((member.name, body))
    return entries


def check_prefix(test, archive, old, new, quiet=False, extract=True):
    """Checks that the archive holds the `old` entries followed by the first m of
    the `new` ones, complete, for some m, as every reader sees it. Gives m and
    the offset where the program's scan puts the next header."""
    view = tarfile_view(archive)
    test.assertGreaterEqual(len(view), len(old), "old entries lost")
    m = len(view) - len(old)
    test.assertLessEqual(m, len(new), "more entries than were appended")
    expected = list(old) + list(new[:m])
    test.assertEqual([n for n, _ in view], _names(expected), "tarfile listing")
    for (name, body), (_, seen) in zip(expected, view):
        test.assertEqual(seen, body, f"tarfile: data of {name}")

    raw = pathlib.Path(archive).read_bytes()
    headers, end = lib.raw_headers(raw)
    test.assertEqual([h.name.decode("latin-1").rstrip("/") for h in headers], _names(expected),
                     "raw walk")
    test.assertEqual(raw[end:end + BLOCK], bytes(min(BLOCK, len(raw) - end)),
                     "the archive ends in a zero block")

    with tempfile.TemporaryDirectory(prefix="zeltar-extract-") as scratch:
        for reader in READERS:
            _reader_check(test, reader, archive, expected, quiet, scratch if extract else None)
    return m, end


def check_complete(test, archive, expected):
    """Every reader lists exactly `expected`, with its data, and says nothing else."""
    m, _ = check_prefix(test, archive, expected, [], quiet=True, extract=False)
    test.assertEqual(m, 0)


class ReliabilityCase(lib.ScratchTestCase):
    def setUp(self):
        skip_unless_native(self)
        require_readers(self)
        super().setUp()


def old_entries():
    """What the archives under test hold before the append: files of several
    sizes around the block size, and directories."""
    return [("old/", None), ("old/empty", b""), ("old/one", lib.data(1, 1)),
            ("old/b511", lib.data(511, 2)), ("old/b512", lib.data(512, 3)),
            ("old/b513", lib.data(513, 4)), ("old/sub/", None), ("old/sub/k", lib.data(9000, 5))]


def base_archives(directory):
    """Starting archives, by name: one written by tarfile, padded to 10240 bytes;
    one written by the program that ends right after its end marker; the same
    padded with zeros to a multiple of 10240 bytes."""
    directory = pathlib.Path(directory)
    old = old_entries()
    archives = {}
    archives["tarfile"] = lib.write(directory / "BASE-TARFILE.TAR", tarfile_archive(old))
    own = directory / "BASE-OWN.TAR"
    list_file = write_list(directory / "BASE.LST", source_files(directory / "base-src", old))
    result = run_zeltar(own, list_file)
    assert result.returncode == 0, result
    archives["own"] = own
    archives["own-10240"] = lib.write(directory / "BASE-PADDED.TAR",
                                      padded(own.read_bytes()))
    return archives


def fresh_copy(base, target):
    shutil.copyfile(base, target)
    return target


if __name__ == "__main__":
    unittest.main()
