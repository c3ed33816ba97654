"""Helpers for the end-to-end tests: run zeltar in a controlled setting, read its results.

The program under test is ZELTAR_EXE and the helper programs are in ZELTAR_TOOLS;
ZELTAR_BUILD_DIR is the build they come from. CTest sets all three; a script run
by hand gets those of the release build in build/ for any that is unset.
ZELTAR_RUNNER, when set, is a command prefix (for instance a Wine loader) put in
front of every program the tests start themselves. Every path handed to the
program, on its command line, in its environment or in a file it reads, goes
through program_path() first.
"""

import collections
import os
import pathlib
import random
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

_RELEASE_BUILD = pathlib.Path(__file__).resolve().parents[2] / "build"
# Set in the environment too, so that the tests that read them find them there.
os.environ.setdefault("ZELTAR_BUILD_DIR", os.fspath(_RELEASE_BUILD))
os.environ.setdefault("ZELTAR_EXE", os.fspath(_RELEASE_BUILD / "zeltar"))
os.environ.setdefault("ZELTAR_TOOLS", os.fspath(_RELEASE_BUILD / "tools"))
# Absolute, since the tests run the programs from scratch directories.
EXE = os.path.abspath(os.environ["ZELTAR_EXE"])
TOOLS = os.path.abspath(os.environ["ZELTAR_TOOLS"])

# The exit code of a script with a skipped case: CTest's SKIP_RETURN_CODE for the
# scripts (tests/CMakeLists.txt), so that it reports them as skipped, not passed.
SKIP_EXIT_CODE = 77

# Generous limit for one run, so that a hanging run fails instead of blocking CI.
RUN_TIMEOUT_SECONDS = 120

# Variables a runner may need to work at all; passed on only when one is used.
_RUNNER_VARIABLES = ("HOME", "USER", "LOGNAME", "TMPDIR", "XDG_RUNTIME_DIR")


def main(verbosity=1):
    """Runs the script's cases as unittest.main() does and names each skipped
    one with its reason on stderr, then counts the cases there in one line
    that scripts/summarize-tests reads: "cases: P passed, F failed, S skipped".
    A test whose subtests were skipped counts once per skipped subtest, not
    as passed. Exits 1 when a case failed, else SKIP_EXIT_CODE when some were
    skipped, else 0."""
    result = unittest.main(verbosity=verbosity, exit=False).result
    for case, reason in result.skipped:
        print(f"skipped: {case.id()}: {reason}", file=sys.stderr)
    failures = result.failures + result.errors
    failed = len(failures) + len(result.unexpectedSuccesses)
    # A subtest's outcome belongs to the test that ran it; a class skipped or
    # failed in its setUpClass ran no test of its own.
    not_passed = {getattr(case, "test_case", case).id()
                  for case, _ in failures + result.skipped if isinstance(case, unittest.TestCase)}
    not_passed.update(case.id() for case in result.unexpectedSuccesses)
    passed = max(result.testsRun - len(not_passed), 0)
    print(f"cases: {passed} passed, {failed} failed, {len(result.skipped)} skipped",
          file=sys.stderr)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIP_EXIT_CODE if result.skipped else 0)


def runner():
    """The command prefix for started programs (empty when they run directly)."""
    return shlex.split(os.environ.get("ZELTAR_RUNNER", ""))


def uses_runner():
    return bool(runner())


def under_wine():
    """True when the runner is Wine: the programs then take Windows paths."""
    prefix = runner()
    return bool(prefix) and os.path.basename(prefix[0]).startswith("wine")


# What the session loader puts at the end of a directory prefix: "\\" on
# Windows, "/" on POSIX.
PREFIX_SEPARATOR = "\\" if EXE.endswith(".exe") else "/"


def sanitized():
    """True when the program under test is a sanitizer build (it then needs a
    large address space and cannot run under a small RLIMIT_AS)."""
    build = os.environ.get("ZELTAR_BUILD_DIR")
    if not build:
        return False
    cache = pathlib.Path(build) / "CMakeCache.txt"
    return cache.is_file() and "ZELTAR_SANITIZE:BOOL=ON" in cache.read_text(errors="replace")


def trace_events(path):
    """The events of a trace file as (event, details) pairs, details as latin-1 text."""
    events = []
    for line in pathlib.Path(path).read_bytes().splitlines():
        parts = line.split(b" ", 3)
        events.append((parts[2].decode(), parts[3].decode("latin-1") if len(parts) > 3 else ""))
    return events


def program_path(path):
    """A local path in the form the program should receive it: under Wine the
    local root is drive Z: and the separator a backslash."""
    path = os.fspath(path)
    if under_wine() and path.startswith("/"):
        return "Z:" + path.replace("/", "\\")
    return path


def tool(name):
    """The local path of the helper program `name`."""
    base = pathlib.Path(TOOLS) / name
    for candidate in (base, base.with_name(name + ".exe")):
        if candidate.is_file():
            return candidate
    raise FileNotFoundError(f"helper program {name} not found in {TOOLS}")


def environment(**variables):
    """A minimal environment: PATH, what a runner needs, and `variables`.

    A variable given as None is left out, so a case can make sure it is unset.
    """
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if uses_runner():
        for name, value in os.environ.items():
            if name in _RUNNER_VARIABLES or name.startswith("WINE"):
                env[name] = value
        env.setdefault("WINEDEBUG", "-all")
    for name, value in variables.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = os.fspath(value)
    return env


def command(program, *args):
    """The argument vector that starts `program` (a local path) with `args`."""
    return runner() + [os.fspath(program)] + [os.fspath(a) for a in args]


def _check_quiet(test, result_code, stdout, stderr):
    test.assertEqual(result_code, 0, f"exit code; stderr={stderr!r}")
    test.assertEqual(stdout, b"", "zeltar must print nothing")
    test.assertEqual(stderr, b"", "zeltar must print nothing")


def run(test, args, cwd, env):
    """Runs zeltar to its end and checks exit code 0 and no output at all."""
    result = subprocess.run(command(EXE, *args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=RUN_TIMEOUT_SECONDS)
    _check_quiet(test, result.returncode, result.stdout, result.stderr)
    return result


def start(args, cwd, env, **popen_options):
    """Starts zeltar without waiting; finish() checks how it ended."""
    return subprocess.Popen(command(EXE, *args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen_options)


def finish(test, process):
    stdout, stderr = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
    _check_quiet(test, process.returncode, stdout, stderr)


class ScratchTestCase(unittest.TestCase):
    """A test case with a fresh directory, self.dir, removed afterwards."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="zeltar-e2e-")
        self.addCleanup(scratch.cleanup)
        self.dir = pathlib.Path(scratch.name)


def write(path, data):
    """Writes bytes (or text, as UTF-8) to `path`, creating its directory."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    return path


def data(count, seed=0):
    """Bytes that differ from entry to entry and from block to block."""
    rng = random.Random(seed * 1000003 + count)
    return rng.randbytes(count)


def crlf(*lines):
    """List or INI file contents: every line ended by CR LF."""
    return b"".join((line.encode() if isinstance(line, str) else line) + b"\r\n"
                    for line in lines)


def ini(sections):
    """INI text from {section: {key: value}}, lines ended by CR LF."""
    lines = []
    for section, keys in sections.items():
        lines.append(f"[{section}]")
        lines.extend(f"{key}={value}" for key, value in keys.items())
    return crlf(*lines)


Entry = collections.namedtuple("Entry", "name type size data")


def list_entries(archive):
    """Every entry of the archive as read by Python's tarfile (names as latin-1)."""
    entries = []
    with tarfile.open(archive, "r:", encoding="latin-1", errors="strict") as tar:
        for member in tar:
            data = tar.extractfile(member).read() if member.isfile() else None
            entries.append(Entry(member.name, member.type, member.size, data))
    return entries


RunRecord = collections.namedtuple("RunRecord", "event ns cwd argv0 args")


def read_run_log(path):
    """The records record_run wrote: start and end of every started process."""
    path = pathlib.Path(path)
    if not path.exists():
        return []
    records = []
    # A line still being written (no line end yet) is not a record yet.
    text = path.read_bytes().decode("utf-8", "surrogateescape")
    for line in text[:text.rfind("\n") + 1].splitlines():
        event, ns, cwd, argv0, args = line.split("\t", 4)
        records.append(RunRecord(event, int(ns), cwd, argv0, args))
    return records


def hold_file(test, path, access, share):
    """Has another process (the hold_file tool) open `path` with `access` and
    `share` as it names them, and waits until it reports the file open. It
    holds the file until the marker it gives back is removed, at the latest
    when the test ends."""
    path = pathlib.Path(path)
    marker = write(path.with_name(path.name + ".hold-marker"), b"")
    status = path.with_name(path.name + ".hold-status")
    holder = subprocess.Popen(command(tool("hold_file"), program_path(path), access, share,
                                      program_path(status), program_path(marker)),
                              stdin=subprocess.DEVNULL, env=environment())
    test.addCleanup(holder.wait, RUN_TIMEOUT_SECONDS)
    test.addCleanup(marker.unlink, missing_ok=True)
    wait_until(status.exists, "the holder's report")
    test.assertEqual(status.read_text().strip(), "ok")
    return marker


def wait_until(predicate, what, limit_seconds=RUN_TIMEOUT_SECONDS):
    """Polls `predicate` until it holds; fails after a generous limit."""
    deadline = time.monotonic() + limit_seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.01)


# The fields of a tar header block as slices, named as src/tar/tar_block.h
# names them, and the bytes of an old GNU sparse header.
NAME = slice(0, 100)
MODE = slice(100, 108)
UID = slice(108, 116)
GID = slice(116, 124)
SIZE = slice(124, 136)
MTIME = slice(136, 148)
CHKSUM = slice(148, 156)
TYPEFLAG = slice(156, 157)
LINKNAME = slice(157, 257)
MAGIC_AND_VERSION = slice(257, 265)
PREFIX = slice(345, 500)
GNU_SPARSE_MAP = slice(386, 482)
GNU_SPARSE_EXTENDED = 482  # whether extension blocks follow the header
GNU_REAL_SIZE = slice(483, 495)
GNU_EXTENSION_EXTENDED = 504  # whether another extension block follows this one


def put(raw, field, value):
    """Writes `value` at the start of `field` of the bytearray `raw`."""
    raw[field.start:field.start + len(value)] = value


def checksum_of(raw):
    """The ustar checksum of a block: the sum of its bytes, the chksum field
    counted as eight blanks."""
    return sum(raw[:CHKSUM.start]) + 8 * 0x20 + sum(raw[CHKSUM.stop:])


Header = collections.namedtuple("Header", "offset name size typeflag")


def pax_records(data):
    """The records of pax extended header data, as {key: value bytes}."""
    records = {}
    while data and data[0] != 0:
        length = int(data[:data.index(b" ")])
        key, value = data[data.index(b" ") + 1:length - 1].split(b"=", 1)
        records[key.decode()] = value
        data = data[length:]
    return records


def raw_headers(data):
    """Walks an archive's bytes as zeltar lays them out: the headers up to the
    first all-zero block, and the offset of that block (the end marker). A
    name is the prefix field and the name field joined, or the path= of the
    pax extended header in front, which goes with the header behind it."""
    headers = []
    offset = 0
    pax_path, pax_offset = None, None
    while offset + 512 <= len(data):
        block = data[offset:offset + 512]
        if block == bytes(512):
            break
        size_field = block[SIZE].split(b"\0")[0].strip()
        size = int(size_field, 8) if size_field else 0
        data_offset = offset + 512
        next_offset = data_offset + (size + 511) // 512 * 512
        if block[TYPEFLAG] == b"x":
            pax_path = pax_records(data[data_offset:data_offset + size]).get("path")
            pax_offset = offset
            offset = next_offset
            continue
        name = block[NAME].rstrip(b"\0")
        prefix = block[PREFIX].rstrip(b"\0")
        if prefix:
            name = prefix + b"/" + name
        headers.append(Header(offset if pax_offset is None else pax_offset,
                              name if pax_path is None else pax_path, size, block[TYPEFLAG]))
        pax_path, pax_offset = None, None
        offset = next_offset
    if pax_offset is not None:
        offset = pax_offset  # an extended header that no entry follows describes nothing
    return headers, offset


def check_archive(test, archive, expected):
    """Checks the archive's bytes: exactly the `expected` entries, given as
    (name, data) with data None for a directory, each header where the one
    before it ends, and the archive ending in the 1024-byte end marker."""
    data = pathlib.Path(archive).read_bytes()
    headers, end = raw_headers(data)
    test.assertEqual([(h.name, h.size) for h in headers],
                     [(name.encode("latin-1"), 0 if body is None else len(body))
                      for name, body in expected])
    test.assertEqual(data[end:], bytes(1024), "archive ends in the end marker")
    for header, (name, body) in zip(headers, expected):
        test.assertEqual(header.typeflag, b"5" if body is None else b"0", name)
        if body is not None:
            test.assertEqual(data[header.offset + 512:header.offset + 512 + len(body)], body, name)
    # An independent reader sees the same named entries.
    test.assertEqual([(e.name, e.data) for e in list_entries(archive) if e.name],
                     [(n.rstrip("/") if b is None else n, b) for n, b in expected if n])


def tree(root):
    """Every path below `root`, relative, for checking that a run created nothing."""
    root = pathlib.Path(root)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def _gnu_tar():
    path = shutil.which("tar")
    if path:
        version = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
        if "GNU tar" in version:
            return path
    return None


# The independent tar readers the tests check archives with; None when missing.
READERS = {"gnu tar": _gnu_tar(), "bsdtar": shutil.which("bsdtar")}


def require_reader(test, reader):
    """The reader's path; the test is skipped when it is missing, unless this is CI."""
    path = READERS[reader]
    if path is None:
        if os.environ.get("CI") == "true":
            test.fail(f"{reader} is required in CI")
        test.skipTest(f"{reader} is not installed")
    return path

