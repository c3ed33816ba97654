#!/usr/bin/env python3
"""Benchmark harness: appends workloads to a ustar archive with zeltar, GNU tar,
bsdtar, Python's tarfile and the floor (bench/floor.c: the fewest system calls
zeltar's contract allows, and the fastest copy to an offset of 512), times cp/cat
on the same data, times zeltar against itself where a workload compares two ways
of running it (control file against arguments, names in other case against names
as on disk, a large archive against an empty one), checks every tool's result,
and reports median times with their spread, peak memory and zeltar's ratio to
each tool, with a chart of the ratios.

Every tool appends to a fresh copy of the same base archive (100 small entries made
by GNU tar), from a list file it can read: zeltar gets `path;path` lines ended by
CR LF, the others a plain list of the paths. All tools run with the workload folder
as their working directory, so every name they are given is relative and lower case.
"""

import argparse
import dataclasses
import datetime
import hashlib
import json
import os
import pathlib
import platform
import random
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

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
    ("W2", "gnutar"): 2.1, ("W3", "gnutar"): 2.1, ("W2", "floor"): 1.05, ("W3", "floor"): 1.05,
    ("W5", "args"): 2.0, ("W6a", "rightcase"): 1.2, ("W6b", "rightcase"): 1.2,
    ("W7", "empty"): 1.5,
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
RSS_TARGET_KIB = 3 * 1024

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
    kind: str = "plain"  # "plain", "control", "case" or "big"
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
]
DESCRIPTIONS = {
    "control": "named in a control file's section Files and listed too",
    "case": "listed in upper case, on disk in lower case",
    "big": "appended to an archive of {big} entries",
}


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


# ---------------------------------------------------------------- tools


def find_gnu_tar():
    path = shutil.which("tar")
    if not path:
        return None
    version = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
    return path if "GNU tar" in version else None


def default_zeltar():
    for candidate in (REPO_DIR / "build-bench" / "zeltar", REPO_DIR / "build" / "zeltar"):
        if candidate.is_file():
            return candidate
    return None


def build_floor(root):
    """Compiles bench/floor.c into the work folder; None when no C compiler is found."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        log("no C compiler: the floor is left out")
        return None
    binary = root / "floor"
    subprocess.run([compiler, "-O2", "-std=c11", "-o", str(binary), str(FLOOR_SOURCE)],
                   check=True)
    return binary


def make_jobs(workload, entries, tools, zeltar, gnu_tar, bsdtar, floor, before=None):
    jobs = make_tool_jobs(workload, entries, tools, zeltar, gnu_tar, bsdtar, floor)
    if before:
        # The same run of an earlier build, beside zeltar's own.
        for job in list(jobs):
            if job.tool == "zeltar":
                jobs.insert(1, dataclasses.replace(job, tool="before", label="zeltar before",
                                                   argv=[str(before)] + job.argv[1:]))
    return jobs


def make_tool_jobs(workload, entries, tools, zeltar, gnu_tar, bsdtar, floor):
    key = workload.key.lower()
    reset_archive = f"sh -c 'rm -f {ARCHIVE} && cp {BASE_ARCHIVE} {ARCHIVE} && sync'"
    jobs = []
    if workload.kind != "plain":
        if "zeltar" not in tools:
            return jobs
        if workload.kind == "control":
            jobs.append(Job("zeltar", "zeltar", [str(zeltar)], None, reset_archive, False, True,
                            extra_env={"ZELTMP": "."}))
            jobs.append(Job("args", "zeltar, same list as arguments",
                            [str(zeltar), ARCHIVE, f"/I{key}.list"], None, reset_archive, False,
                            True))
        elif workload.kind == "case":
            jobs.append(Job("zeltar", "zeltar", [str(zeltar), ARCHIVE, f"/I{key}.upper"], None,
                            reset_archive, False, True))
            jobs.append(Job("rightcase", "zeltar, names as on disk",
                            [str(zeltar), ARCHIVE, f"/I{key}.list"], None, reset_archive, False,
                            True))
        elif workload.kind == "big":
            big_reset = f"sh -c 'rm -f {ARCHIVE} && cp {BIG_ARCHIVE} {ARCHIVE} && sync'"
            jobs.append(Job("zeltar", "zeltar", [str(zeltar), ARCHIVE, f"/I{key}.list"], None,
                            big_reset, False, True, base=BIG_ARCHIVE))
            jobs.append(Job("empty", "zeltar, to an empty archive",
                            [str(zeltar), ARCHIVE, f"/I{key}.list"], None,
                            f"sh -c 'rm -f {ARCHIVE} && cp {EMPTY_ARCHIVE} {ARCHIVE} && sync'",
                            False, True, base=EMPTY_ARCHIVE))
        return jobs
    if "zeltar" in tools:
        jobs.append(Job("zeltar", "zeltar", [str(zeltar), ARCHIVE, f"/I{key}.list"], None,
                        reset_archive, False, True))
    if "gnutar" in tools and gnu_tar:
        jobs.append(Job("gnutar", "GNU tar",
                        [gnu_tar, "--format=ustar", "-rf", ARCHIVE, "-T", f"{key}.plain"], None,
                        reset_archive, False, False))
    if "bsdtar" in tools and bsdtar:
        jobs.append(Job("bsdtar", "bsdtar",
                        [bsdtar, "--format=ustar", "-rf", ARCHIVE, "-T", f"{key}.plain"], None,
                        reset_archive, False, False))
    if "tarfile" in tools:
        jobs.append(Job("tarfile", "tarfile",
                        [sys.executable, str(BENCH_DIR / "tarfile_append.py"), ARCHIVE,
                         f"{key}.plain"], None, reset_archive, False, False))
    if "floor" in tools and floor:
        jobs.append(Job("floor", "floor", [str(floor), ARCHIVE, f"/I{key}.list"], None,
                        reset_archive, False, False))
    if "copy" in tools and workload.copy == "cp":
        jobs.append(Job("copy", "cp", ["cp", "--reflink=never", entries[0].name, COPY_OUTPUT],
                        None, f"sh -c 'rm -f {COPY_OUTPUT} && sync'", True, False))
    elif "copy" in tools and workload.copy == "cat":
        jobs.append(Job("copy", "cat > out", ["cat", "--"] + [e.name for e in entries],
                        COPY_OUTPUT, f"sh -c 'rm -f {COPY_OUTPUT} && sync'", True, False))
        jobs.append(Job("append", "cat >> out", ["cat", "--"] + [e.name for e in entries],
                        COPY_OUTPUT,
                        f"sh -c 'rm -f {COPY_OUTPUT} && cp {BASE_ARCHIVE} {COPY_OUTPUT} && sync'",
                        True, False, append_copy=True))
    return jobs


def prepare(job, root, flush):
    """Resets the job's output. The old one is removed rather than overwritten, and
    dirty pages are flushed, so that no run pays for the write-back of an earlier one."""
    (root / (COPY_OUTPUT if job.is_copy else ARCHIVE)).unlink(missing_ok=True)
    if job.append_copy:
        shutil.copyfile(root / BASE_ARCHIVE, root / COPY_OUTPUT)
    elif not job.is_copy and job.base is not None:
        shutil.copyfile(root / job.base, root / ARCHIVE)
    if flush:
        os.sync()


CPUS = None  # cores every timed program is pinned to (taskset -c), when given


def run_once(job, root, env, time_program, flush):
    """Starts the job once, after its reset. Returns (seconds, peak RSS KiB, exit
    code, stdout, stderr, CPU seconds); stdout is empty when it goes to the job's
    file."""
    prepare(job, root, flush)
    argv = list(job.argv)
    rss_file = root / "rss.txt"
    if time_program:
        argv = [time_program, "-f", "%M", "-o", str(rss_file)] + argv
    if CPUS:
        argv = ["taskset", "-c", CPUS] + argv
    if job.extra_env:
        env = {**env, **job.extra_env}
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as captured:
        mode = "ab" if job.append_copy else "wb"
        out = open(root / job.stdout_file, mode) if job.stdout_file else captured
        try:
            start = time.perf_counter()
            process = subprocess.Popen(argv, cwd=root, env=env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err)
            _, status, usage = os.wait4(process.pid, 0)
            seconds = time.perf_counter() - start
            process.returncode = os.waitstatus_to_exitcode(status)
            cpu = usage.ru_utime + usage.ru_stime
        finally:
            if out is not captured:
                out.close()
        err.seek(0)
        captured.seek(0)
        stderr, stdout = err.read(), captured.read()
    # Without /usr/bin/time the peak is unknown: a child's own ru_maxrss would
    # start from this Python process's size, which it inherits across fork.
    rss = None
    if time_program:
        lines = rss_file.read_text().split()
        rss = int(lines[-1]) if lines and lines[-1].isdigit() else None
        rss_file.unlink(missing_ok=True)
    return seconds, rss, process.returncode, stdout, stderr, cpu


def check_job(job, root, bases, entries):
    if job.append_copy:
        base = root / BASE_ARCHIVE
        length = base.stat().st_size
        problems = [] if same_prefix(root / COPY_OUTPUT, base, length) else ["base bytes changed"]
        with open(root / COPY_OUTPUT, "rb") as data:
            data.seek(length)
            tail = root / "tail.out"
            with open(tail, "wb") as out:
                shutil.copyfileobj(data, out)
        problems += check_concatenation(tail, entries)
        tail.unlink()
        return problems
    if job.is_copy:
        return check_concatenation(root / COPY_OUTPUT, entries)
    if job.base is None:
        return check_archive(root / ARCHIVE, None, 0, entries)
    base_end, base_entries = bases[job.base]
    if base_entries is None:  # too many to compare one by one: the new entries behind it
        return check_appended(root / ARCHIVE, root / job.base, base_end, entries)
    return check_archive(root / ARCHIVE, root / job.base, base_end, base_entries + entries)


def check_appended(path, base_archive, base_end, expected):
    """check_archive for a base archive too large to list entry by entry: its bytes
    unchanged, and behind them exactly the expected entries and an end marker."""
    if not same_prefix(path, base_archive, base_end):
        return ["the base entries' bytes changed"]
    tail = path.with_name("tail.tar")
    with open(path, "rb") as data, open(tail, "wb") as out:
        data.seek(base_end)
        shutil.copyfileobj(data, out)
    try:
        return check_archive(tail, None, 0, expected)
    finally:
        tail.unlink()


def time_with_hyperfine(job, root, env, runs, warmup, json_path):
    command = shlex.join(job.argv)
    hyperfine = ["hyperfine", "--style", "basic", "--runs", str(runs), "--warmup", str(warmup),
                 "--prepare", job.prepare_shell, "--export-json", str(json_path)]
    if job.stdout_file:
        command += f" > {shlex.quote(job.stdout_file)}"
    else:
        hyperfine.append("--shell=none")
    process = subprocess.run(hyperfine + [command], cwd=root, env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True)
    if process.returncode != 0:
        raise RuntimeError(f"hyperfine failed for {job.label}:\n{process.stdout}{process.stderr}")
    return json.loads(json_path.read_text())["results"][0]["median"]


def time_interleaved(jobs, root, env, runs, warmup):
    """Medians of the jobs' times, taken in rounds of one run of each job, so that
    a change in the machine's load falls on every tool alike."""
    times = {id(job): [] for job in jobs}
    cpus = {id(job): [] for job in jobs}
    for index in range(warmup + runs):
        for job in jobs:
            seconds, _, code, _, _, cpu = run_once(job, root, env, None, True)
            if code != 0:
                raise RuntimeError(f"{job.label} exited with {code} while being timed")
            if index >= warmup:
                times[id(job)].append(seconds)
                cpus[id(job)].append(cpu)
    def spread(values):
        if len(values) < 4:
            return (max(values) - min(values)) / statistics.median(values)
        quartiles = statistics.quantiles(values, n=4)
        return (quartiles[2] - quartiles[0]) / statistics.median(values)
    return {key: (statistics.median(times[key]), statistics.median(cpus[key]), spread(times[key]))
            for key in times}


# ---------------------------------------------------------------- report


def build_rows(results, quick):
    """Table rows: ratios of zeltar's median to every other tool of the workload,
    with the target where one applies."""
    zeltar = {r.workload: r for r in results if r.tool == "zeltar"}
    rows = []
    for r in results:
        ratio, target = "", ""
        mine = zeltar.get(r.workload)
        if r.tool != "zeltar" and mine and mine.median and r.median:
            value = mine.median / r.median
            ratio = f"{value:.2f}"
            limit = RATIO_TARGETS.get((r.workload, r.tool))
            if limit and not quick:
                wanted = "< 1 (ahead)" if limit == 1.0 else f"<= {limit}"
                met = value < limit if limit == 1.0 else value <= limit
                target = f"{wanted} {'ok' if met else 'MISS'}"
        elif r.tool == "zeltar" and r.rss_kib is not None and not quick:
            target = f"RSS <= {RSS_TARGET_KIB} {'ok' if r.rss_kib <= RSS_TARGET_KIB else 'MISS'}"
        rows.append([r.workload, r.label,
                     f"{r.median:.4f}" if r.median is not None else "-",
                     f"{100 * r.spread:.0f} %" if r.spread is not None else "-",
                     f"{r.cpu:.4f}" if r.cpu is not None else "-",
                     str(r.rss_kib) if r.rss_kib is not None else "-",
                     ratio or "-", target, r.check])
    return rows


def scaling_line(results, quick):
    zeltar = {r.workload: r for r in results if r.tool == "zeltar" and r.median}
    if "W2" not in zeltar or "W3" not in zeltar:
        return None
    value = zeltar["W3"].median / zeltar["W2"].median
    line = f"zeltar W3/W2: {value:.2f}"
    if not quick:
        line += f" (target <= {SCALING_TARGET}: {'ok' if value <= SCALING_TARGET else 'MISS'})"
    return line


HEADERS = ["Workload", "Tool", "Median s", "Spread", "CPU s", "Peak RSS KiB", "zeltar/tool",
           "Target", "Check"]


def ratio_chart(results):
    """Markdown bars of zeltar's time divided by each tool's, one line per pair:
    20 characters stand for 1.0, where zeltar and the tool take equally long."""
    zeltar = {r.workload: r for r in results if r.tool == "zeltar" and r.median}
    lines = []
    for r in results:
        mine = zeltar.get(r.workload)
        if r.tool == "zeltar" or not mine or not r.median:
            continue
        value = mine.median / r.median
        width = min(round(value * 20), 80)
        bar = "#" * width + " " * max(0, 20 - width)
        bar = bar[:20] + "|" + bar[20:]
        label = {"args": "args", "rightcase": "right case", "empty": "empty",
                 "before": "before"}.get(r.tool, r.label)
        lines.append(f"{r.workload:<3} zeltar/{label:<10} {value:5.2f} {bar}")
    if not lines:
        return ""
    return ("Chart: zeltar's time over each tool's; # is 0.05, | marks 1.0 (as fast as the tool)\n\n"
            "```\n" + "\n".join(lines) + "\n```")


def text_table(rows):
    widths = [max(len(str(c)) for c in column) for column in zip(HEADERS, *rows)]
    lines = ["  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip()
             for line in [HEADERS] + rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def tool_versions(gnu_tar, bsdtar, use_hyperfine):
    def first_line(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0].strip()
        except (OSError, IndexError):
            return None
    found = [first_line([gnu_tar, "--version"]) if gnu_tar else None,
             first_line([bsdtar, "--version"]) if bsdtar else None,
             f"Python {platform.python_version()}",
             first_line(["hyperfine", "--version"]) if use_hyperfine else "own timing loop"]
    return [v for v in found if v]


def markdown(rows, scaling, chart, workloads, settings, versions, load):
    now = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    lines = ["# zeltar benchmark results", "",
             f"- Date: {now}",
             f"- Cores: {os.cpu_count()}; machine: {platform.platform()}",
             f"- Tools: {', '.join(versions)}",
             f"- {settings}",
             f"- Load average (1, 5, 15 min) at the start: {load[0]}; at the end: {load[1]}",
             "- Spread: the interquartile range of the runs' times over their median",
             "- Workloads, each appended to a copy of a 100-entry ustar archive: "
             + "; ".join(f"{w.key} {describe(w)}" for w in workloads),
             "", "| " + " | ".join(HEADERS) + " |",
             "|" + "|".join("---" for _ in HEADERS) + "|"]
    lines += ["| " + " | ".join(cell or " " for cell in row) + " |" for row in rows]
    if scaling:
        lines += ["", scaling]
    if chart:
        lines += ["", chart]
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- main


def load_average():
    try:
        return " ".join(f"{value:.2f}" for value in os.getloadavg())
    except OSError:
        return "unknown"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zeltar", type=pathlib.Path,
                        help="zeltar binary (default: build-bench/zeltar, else build/zeltar)")
    parser.add_argument("--quick", action="store_true",
                        help="small workloads, one run each, correctness checks only")
    parser.add_argument("--only", action="append", default=[],
                        help="workloads to run, e.g. W2 or W1,W4 (repeatable)")
    parser.add_argument("--tools", default=",".join(TOOLS),
                        help="comma list from " + ",".join(TOOLS) + " (copy: cp or cat)")
    parser.add_argument("--runs", type=int, help="timed runs per tool (default 3 for W1/W4, 5 else)")
    parser.add_argument("--warmup", type=int, default=1, help="untimed runs first (default 1)")
    parser.add_argument("--no-hyperfine", action="store_true",
                        help="time with the own loop: rounds of one run of every tool")
    parser.add_argument("--workdir", type=pathlib.Path, help="parent of the temporary folder")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--markdown", type=pathlib.Path, help="also write the table here")
    parser.add_argument("--cpus", help="pin every timed program to these cores (taskset -c)")
    parser.add_argument("--before", type=pathlib.Path,
                        help="an earlier zeltar build, timed beside zeltar on every workload")
    args = parser.parse_args()
    args.tools = {t.strip() for t in args.tools.split(",") if t.strip()}
    unknown = args.tools - set(TOOLS)
    if unknown:
        parser.error(f"unknown tools: {', '.join(sorted(unknown))}")
    args.only = {w.strip().upper() for item in args.only for w in item.split(",") if w.strip()}
    if args.runs is not None and args.runs < 1:
        parser.error("--runs must be at least 1")
    return args


def main():
    args = parse_arguments()
    global CPUS
    CPUS = args.cpus
    workloads = [w for w in (QUICK_WORKLOADS if args.quick else FULL_WORKLOADS)
                 if not args.only or w.key.upper() in args.only]
    if not workloads:
        sys.exit("no workload selected")
    zeltar = None
    if "zeltar" in args.tools:
        zeltar = args.zeltar or default_zeltar()
        if zeltar is None or not pathlib.Path(zeltar).is_file():
            sys.exit(f"zeltar binary not found ({zeltar or 'build-bench/zeltar, build/zeltar'});"
                     " give --zeltar or leave it out of --tools")
        zeltar = pathlib.Path(zeltar).resolve()
    gnu_tar, bsdtar = find_gnu_tar(), shutil.which("bsdtar")
    for name, found in (("gnutar", gnu_tar), ("bsdtar", bsdtar)):
        if name in args.tools and not found:
            log(f"{name} not found: left out")
    time_program = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
    use_hyperfine = not args.quick and not args.no_hyperfine and shutil.which("hyperfine")
    env = {k: v for k, v in os.environ.items() if k not in SESSION_VARIABLES}
    env["LC_ALL"] = "C"

    if args.workdir:
        args.workdir.mkdir(parents=True, exist_ok=True)
    root = pathlib.Path(tempfile.mkdtemp(prefix="zeltar-bench-", dir=args.workdir))
    results = []
    load_start = load_average()
    try:
        log(f"work folder {root}")
        floor = build_floor(root) if "floor" in args.tools else None
        base_entries, base_end = make_base(root, gnu_tar)
        bases = {BASE_ARCHIVE: (base_end, base_entries), EMPTY_ARCHIVE: (0, [])}
        (root / EMPTY_ARCHIVE).write_bytes(b"")
        for index, workload in enumerate(workloads):
            log(f"{workload.key}: creating {describe(workload)}")
            folder = workload.key.lower()
            entries = make_files(root, folder, workload.count, workload.size, seed=100 + index,
                                 per_dir=workload.per_dir)
            write_lists(root, workload.key, entries)
            if workload.kind == "big" and BIG_ARCHIVE not in bases:
                big = BIG_ENTRIES if not args.quick else 2000
                log(f"{workload.key}: writing an archive of {big} entries")
                bases[BIG_ARCHIVE] = (make_big_base(root, big), None)
            runs = 1 if args.quick else (args.runs or workload.runs)
            warmup = 0 if args.quick else args.warmup
            timed = []
            before = args.before.resolve() if args.before else None
            for job in make_jobs(workload, entries, args.tools, zeltar, gnu_tar, bsdtar, floor,
                                 before):
                result = Result(workload.key, job.tool, job.label)
                results.append(result)
                seconds, rss, code, stdout, stderr, _ = run_once(job, root, env, time_program,
                                                                not args.quick)
                problems = [] if code == 0 else [f"exit code {code}"]
                if job.quiet and (stdout or stderr):
                    problems.append(f"printed {(stdout + stderr)[:200]!r}")
                problems += check_job(job, root, bases, entries)
                result.rss_kib = rss
                if problems:
                    result.check = "FAIL: " + "; ".join(problems)
                    log(f"{workload.key} {job.label}: {result.check}")
                    continue
                result.check = "ok"
                if args.quick:
                    result.median = seconds
                elif use_hyperfine:
                    log(f"{workload.key} {job.label}: check ok, timing {runs} runs")
                    result.median = time_with_hyperfine(
                        job, root, env, runs, warmup, root / f"{folder}-{job.tool}.json")
                else:
                    timed.append((job, result))
                if result.median is not None:
                    log(f"{workload.key} {job.label}: {result.median:.4f} s, {rss or '-'} KiB")
            if timed:
                log(f"{workload.key}: timing {runs} rounds of {len(timed)} tools")
                medians = time_interleaved([job for job, _ in timed], root, env, runs, warmup)
                for job, result in timed:
                    result.median, result.cpu, result.spread = medians[id(job)]
                    log(f"{workload.key} {job.label}: {result.median:.4f} s, "
                        f"{result.rss_kib or '-'} KiB")
            if not args.keep:
                shutil.rmtree(root / folder)
                for leftover in (ARCHIVE, COPY_OUTPUT, "ZELTAR.INI"):
                    (root / leftover).unlink(missing_ok=True)
    finally:
        if args.keep:
            log(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)

    load_end = load_average()
    rows = build_rows(results, args.quick)
    scaling = scaling_line(results, args.quick)
    chart = "" if args.quick else ratio_chart(results)
    mode = "quick (one run each, no targets)" if args.quick else (
        f"{args.runs or 'default'} runs, {args.warmup} warm-up, "
        + ("hyperfine" if use_hyperfine else "own loop") + ", median")
    print(f"zeltar benchmark, {mode}; {os.cpu_count()} cores")
    print(text_table(rows))
    if scaling:
        print(scaling)
    if chart:
        print(chart)
    if args.markdown:
        settings = f"Mode: {mode}"
        args.markdown.write_text(markdown(rows, scaling, chart, workloads, settings,
                                          tool_versions(gnu_tar, bsdtar, use_hyperfine),
                                          (load_start, load_end)))
        log(f"wrote {args.markdown}")
    failed = [r for r in results if r.tool in ("zeltar", "floor", "args", "rightcase", "empty")
              and r.check != "ok"]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
