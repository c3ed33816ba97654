"""The benchmark's workloads: what each appends, the files and lists made for it,
the base archives, and the checks that every tool's result holds what it should.
"""

import dataclasses
import hashlib
import pathlib
import random
import struct
import subprocess
import sys
import tarfile

BENCH_DIR = pathlib.Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
BLOCK = 512
BASE_ENTRIES = 100
CHUNK = MIB  # unit of generated content and of reads while checking

ARCHIVE = "arch.tar"
BASE_ARCHIVE = "base.tar"
COPY_OUTPUT = "copy.out"
FLOOR_SOURCE = BENCH_DIR / "floor.c"

# zeltar's limits: median time relative to a tool (1.0: ahead of it), and its own
# W3/W2 ratio and memory.
RATIO_TARGETS = {
    ("W1", "copy"): 1.0, ("W4", "copy"): 1.0,
    ("W2", "gnutar"): 2.2, ("W3", "gnutar"): 2.2, ("W2", "floor"): 1.1, ("W3", "floor"): 1.1,
    ("W5", "args"): 2.0, ("W6a", "rightcase"): 1.2, ("W6b", "rightcase"): 1.2,
    ("W7", "empty"): 1.5, ("W8", "gnutar"): 1.5,
    **{(w, tool): 1.0 for w in ("W1", "W4") for tool in ("gnutar", "bsdtar", "tarfile")},
}
# The tools of plain workloads; "copy" is cp for W1 and cat > out (with cat >> out
# beside it) for W4. The other workloads time zeltar against itself run another way.
TOOLS = ("zeltar", "gnutar", "bsdtar", "tarfile", "floor", "copy")
PLAIN_TOOLS = ("gnutar", "bsdtar", "tarfile", "floor", "copy")
BIG_ARCHIVE = "big.tar"
EMPTY_ARCHIVE = "empty.tar"  # an empty file: the archive's first append
BIG_ENTRIES = 100000
SCALING_TARGET = 4.5
# zeltar's peak memory on a workload at most this much above a run of one
# entry in the same mode, whatever the program's libraries take at start.
RSS_GROWTH_KIB = 256
ONE_ENTRY_DIR = "one"  # the one-entry runs' source, list and control file

# Variables of the suite that zeltar reads at start-up: left out so that every run
# sees the same (empty) session context.
SESSION_VARIABLES = ("ZELROOT", "ZELEXE", "ZELTMP", "TERM")


@dataclasses.dataclass
class Workload:
    key: str
    count: int
    size: int
    runs: int  # default number of timed runs
    copy: str  # "cp", "cat" or "" (no plain copy for this workload)
    kind: str = "plain"  # "plain", "control", "case", "big", "one" or "coarse"
    per_dir: int = 100  # files to a sub-folder


FULL_WORKLOADS = [
    Workload("W1", 1, GIB, 3, "cp"),
    Workload("W2", 5000, KIB, 5, ""),
    Workload("W3", 20000, KIB, 5, ""),
    Workload("W4", 200, 4 * MIB, 3, "cat"),
    Workload("W5", 5000, KIB, 5, "", "control"),
    Workload("W6a", 5000, KIB, 5, "", "case", 5000),
    Workload("W6b", 20000, KIB, 5, "", "case", 5000),
    Workload("W7", 1000, KIB, 5, "", "big"),
    Workload("W8", 1, KIB, 30, "", "one"),
    Workload("C1", 500, KIB, 5, "", "coarse", 500),
]
QUICK_WORKLOADS = [
    Workload("W1", 1, 8 * MIB, 1, "cp"),
    Workload("W2", 200, KIB, 1, ""),
    Workload("W3", 500, KIB, 1, ""),
    Workload("W4", 10, 256 * KIB, 1, "cat"),
    Workload("W5", 200, KIB, 1, "", "control"),
    Workload("W6a", 300, KIB, 1, "", "case", 300),
    Workload("W6b", 400, KIB, 1, "", "case", 100),
    Workload("W7", 50, KIB, 1, "", "big"),
    Workload("W8", 1, KIB, 1, "", "one"),
    Workload("C1", 50, KIB, 1, "", "coarse", 50),
]
DESCRIPTIONS = {
    "control": "named in a control file's section Files and listed too",
    "case": "listed in upper case, on disk in lower case",
    "big": "appended to an archive of {big} entries",
    "one": "alone in its list, with arguments and with the control file, with"
           " ZELTAR_SYNC=none and with the default durability, against GNU tar appending it",
    "coarse": "listed in upper case, on disk in lower case, on ext4 with 128-byte inodes"
              " (one-second stamps, a loop-mounted image) right after the archive was put"
              " in place, with ZELTAR_SYNC=none",
}
# W8's targets beside the table's: zeltar over GNU tar with ZELTAR_SYNC=none in
# either mode, and over GNU tar plus the run's two flushes with the default.
ONE_ENTRY_TARGET = 1.5
COARSE_IMAGE_MIB = 256


@dataclasses.dataclass
class Entry:
    name: str
    size: int
    digest: bytes


@dataclasses.dataclass
class Job:
    """One tool on one workload: how to start it, how to reset its output, how to check it."""
    tool: str
    label: str
    argv: list
    stdout_file: str | None  # output redirected to this file (cat)
    prepare_shell: str  # the reset as a command, for hyperfine
    is_copy: bool  # writes the sources' bytes one after another, not an archive
    quiet: bool  # must print nothing and exit 0 (zeltar)
    base: str | None = BASE_ARCHIVE  # the archive it appends to (None: a new one)
    append_copy: bool = False  # the copy goes behind a copy of the base archive
    extra_env: dict = dataclasses.field(default_factory=dict)
    measure: object = None  # timed in the harness itself: measure(root) gives seconds


@dataclasses.dataclass
class Result:
    workload: str
    tool: str
    label: str
    check: str = "skipped"  # "ok", "FAIL: ...", "skipped"
    median: float | None = None
    cpu: float | None = None  # median user + system seconds (own loop only)
    rss_kib: int | None = None
    timing: str = ""
    spread: float | None = None  # interquartile range over the median (own loop)


def human_size(size):
    for unit, factor in (("GiB", GIB), ("MiB", MIB), ("KiB", KIB)):
        if size >= factor and size % factor == 0:
            return f"{size // factor} {unit}"
    return f"{size} B"


def describe(workload, big_entries=BIG_ENTRIES):
    if workload.count == 1:
        text = f"one file of {human_size(workload.size)}"
    else:
        text = f"{workload.count} files of {human_size(workload.size)}"
    if workload.kind == "case":
        folders = -(-workload.count // workload.per_dir)
        text += f" in {folders} folder{'s' if folders > 1 else ''} of {workload.per_dir}"
    if workload.kind in DESCRIPTIONS:
        text += ", " + DESCRIPTIONS[workload.kind].format(big=big_entries)
    return text


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- workload files


def write_content(path, index, size, rng, pool):
    """Writes `size` bytes that differ from file to file and from MiB to MiB (so a
    misplaced block is caught), and returns their SHA-256."""
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        if size <= CHUNK:
            data = rng.randbytes(size)
            out.write(data)
            digest.update(data)
        else:
            for chunk, offset in enumerate(range(0, size, CHUNK)):
                length = min(CHUNK, size - offset)
                data = (struct.pack("<QQ", index, chunk) + pool[16:])[:length]
                out.write(data)
                digest.update(data)
    return digest.digest()


def make_files(root, folder, count, size, seed, per_dir=100):
    """Creates `count` files under root/folder, 100 to a sub-folder when there are
    many, and returns them as entries named by their path relative to root."""
    rng = random.Random(seed)
    pool = rng.randbytes(CHUNK)
    entries = []
    digits = len(str(count - 1))
    for index in range(count):
        if count > per_dir:
            rel = f"{folder}/d{index // per_dir:03d}/f{index:0{digits}d}.bin"
        else:
            rel = f"{folder}/f{index:0{digits}d}.bin"
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        entries.append(Entry(rel, size, write_content(path, index, size, rng, pool)))
    return entries


def write_lists(root, key, entries):
    """zeltar's list (`path;path`, CR LF) and the plain one for the other tools;
    with the names in upper case as well (`PATH;path`), and the control file that
    names the files in its section Files and the list as its FileList."""
    key = key.lower()
    (root / f"{key}.list").write_bytes(
        b"".join(f"{e.name};{e.name}\r\n".encode() for e in entries))
    (root / f"{key}.upper").write_bytes(
        b"".join(f"{e.name.upper()};{e.name}\r\n".encode() for e in entries))
    (root / f"{key}.plain").write_bytes(
        b"".join(f"{e.name}\n".encode() for e in entries))
    control = [f"[Tar]", f"Archive={ARCHIVE}", f"FileList={key}.list", "[Files]"]
    control += [f"{n}={e.name}" for n, e in enumerate(entries, 1)]
    (root / "ZELTAR.INI").write_bytes("".join(line + "\r\n" for line in control).encode())


def make_big_base(root, count):
    """An archive of `count` entries of 100 bytes each, written by tarfile from memory."""
    import io
    rng = random.Random(7)
    data = rng.randbytes(100)
    with tarfile.open(root / BIG_ARCHIVE, "w", format=tarfile.USTAR_FORMAT) as tar:
        for index in range(count):
            info = tarfile.TarInfo(f"big/d{index // 1000:03d}/e{index:06d}.txt")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return archive_end(root / BIG_ARCHIVE)


def make_base(root, gnu_tar):
    """The base archive: 100 small entries of assorted sizes, written by GNU tar."""
    rng = random.Random(1)
    special = [0, 1, 511, 512, 513, 1024, 10240]
    entries = []
    for index in range(BASE_ENTRIES):
        size = special[index] if index < len(special) else rng.randint(1, 3000)
        rel = f"base/b{index:03d}.txt"
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        data = rng.randbytes(size)
        path.write_bytes(data)
        entries.append(Entry(rel, size, hashlib.sha256(data).digest()))
    (root / "base.plain").write_bytes(b"".join(f"{e.name}\n".encode() for e in entries))
    if gnu_tar:
        subprocess.run([gnu_tar, "--format=ustar", "-cf", BASE_ARCHIVE, "-T", "base.plain"],
                       cwd=root, check=True)
    else:
        log("GNU tar not found: the base archive is written by Python's tarfile")
        with tarfile.open(root / BASE_ARCHIVE, "w", format=tarfile.USTAR_FORMAT) as tar:
            for entry in entries:
                tar.add(root / entry.name, arcname=entry.name, recursive=False)
    problems = check_archive(root / BASE_ARCHIVE, None, 0, entries)
    if problems:
        raise RuntimeError("base archive is wrong: " + "; ".join(problems))
    return entries, archive_end(root / BASE_ARCHIVE)


def archive_end(path):
    """Offset behind the last entry's data."""
    with tarfile.open(path, "r:") as tar:
        last = tar.getmembers()[-1]
    return last.offset_data + round_up(last.size)


def round_up(size):
    return (size + BLOCK - 1) // BLOCK * BLOCK


# ---------------------------------------------------------------- checks


def same_prefix(path, reference, length):
    with open(path, "rb") as a, open(reference, "rb") as b:
        while length > 0:
            step = min(CHUNK, length)
            left, right = a.read(step), b.read(step)
            if left != right or len(left) != step:
                return False
            length -= step
    return True


def hash_stream(stream, size):
    digest = hashlib.sha256()
    remaining = size
    while remaining > 0:
        data = stream.read(min(CHUNK, remaining))
        if not data:
            break
        digest.update(data)
        remaining -= len(data)
    return digest.digest(), size - remaining


def check_archive(path, base_archive, base_end, expected):
    """Problems found in `path` (empty when it is right): the base archive's bytes
    unchanged up to `base_end`, exactly the `expected` regular entries in order with
    their names, sizes and data, and the 1024-byte end marker behind the last one."""
    problems = []
    try:
        if base_archive is not None and not same_prefix(path, base_archive, base_end):
            problems.append("the base entries' bytes changed")
        with tarfile.open(path, "r:", encoding="latin-1") as tar:
            members = tar.getmembers()
            names = [m.name for m in members]
            if names != [e.name for e in expected]:
                missing = [e.name for e in expected if e.name not in set(names)]
                problems.append(f"{len(members)} entries instead of {len(expected)}"
                                + (f", first missing {missing[0]}" if missing else "")
                                + ("" if missing else ", names or order differ"))
            wrong = 0
            for member, entry in zip(members, expected):
                if member.name != entry.name:
                    continue
                if not member.isreg() or member.size != entry.size:
                    problem = f"{entry.name}: type {member.type!r} size {member.size}"
                else:
                    digest, got = hash_stream(tar.extractfile(member), member.size)
                    problem = None if digest == entry.digest else f"{entry.name}: data differ"
                if problem:
                    wrong += 1
                    if wrong <= 3:
                        problems.append(problem)
            if wrong > 3:
                problems.append(f"{wrong} entries wrong in all")
            if members:
                last = members[-1]
                end = last.offset_data + round_up(last.size)
                with open(path, "rb") as raw:
                    raw.seek(end)
                    if raw.read(2 * BLOCK) != bytes(2 * BLOCK):
                        problems.append("no end marker behind the last entry")
    except (OSError, tarfile.TarError) as error:
        problems.append(f"unreadable: {error}")
    return problems


def check_concatenation(path, expected):
    """Problems found in cp's or cat's output: the sources' bytes one after another."""
    if not path.exists():
        return ["no output"]
    total = sum(e.size for e in expected)
    if path.stat().st_size != total:
        return [f"{path.stat().st_size} bytes instead of {total}"]
    with open(path, "rb") as data:
        for entry in expected:
            if hash_stream(data, entry.size)[0] != entry.digest:
                return [f"data of {entry.name} differ"]
    return []
