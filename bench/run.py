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
import json
import os
import pathlib
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from workloads import (ARCHIVE, BASE_ARCHIVE, BENCH_DIR, BIG_ARCHIVE,
                       BIG_ENTRIES, COARSE_IMAGE_MIB, COPY_OUTPUT, EMPTY_ARCHIVE,
                       FLOOR_SOURCE, FULL_WORKLOADS, Job, ONE_ENTRY_DIR,
                       QUICK_WORKLOADS, RSS_GROWTH_KIB,
                       REPO_DIR, Result, SESSION_VARIABLES, TOOLS,
                       check_archive, check_concatenation, describe, log,
                       make_base, make_big_base, make_files, same_prefix,
                       write_lists)
from report import (build_rows, markdown, one_entry_lines, ratio_chart, scaling_line,
                    text_table, tool_versions)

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
        # Every run of zeltar once more with an earlier build, right behind it,
        # so that each target can be judged before and after in the same rounds.
        with_before = []
        for job in jobs:
            with_before.append(job)
            if job.argv and job.argv[0] == str(zeltar):
                tool, label = ("before", "zeltar before") if job.tool == "zeltar" else (
                    f"before-{job.tool}", f"before: {job.label}")
                with_before.append(dataclasses.replace(job, tool=tool, label=label,
                                                       argv=[str(before)] + job.argv[1:]))
        jobs = with_before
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
        elif workload.kind == "one":
            return one_entry_jobs(key, tools, zeltar, gnu_tar, reset_archive)
        elif workload.kind in ("case", "coarse"):
            # On the loop-mounted image the flushes would outweigh the names.
            sync = {"ZELTAR_SYNC": "none"} if workload.kind == "coarse" else {}
            jobs.append(Job("zeltar", "zeltar", [str(zeltar), ARCHIVE, f"/I{key}.upper"], None,
                            reset_archive, False, True, extra_env=sync))
            jobs.append(Job("rightcase", "zeltar, names as on disk",
                            [str(zeltar), ARCHIVE, f"/I{key}.list"], None, reset_archive, False,
                            True, extra_env=sync))
        elif workload.kind == "big":
            big_reset = f"sh -c 'rm -f {ARCHIVE} && cp {BIG_ARCHIVE} {ARCHIVE} && sync'"
            jobs.append(Job("zeltar", "zeltar", [str(zeltar), ARCHIVE, f"/I{key}.list"], None,
                            big_reset, False, True, base=BIG_ARCHIVE))
            jobs.append(Job("empty", "zeltar, to an empty archive",
                            [str(zeltar), ARCHIVE, f"/I{key}.list"], None,
                            f"sh -c 'rm -f {ARCHIVE} && cp {EMPTY_ARCHIVE} {ARCHIVE} && sync'",
                            False, True, base=EMPTY_ARCHIVE))
            if "floor" in tools and floor:
                jobs.append(Job("floor", "floor", [str(floor), ARCHIVE, f"/I{key}.list"], None,
                                big_reset, False, False, base=BIG_ARCHIVE))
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


def one_entry_jobs(key, tools, zeltar, gnu_tar, reset_archive):
    """W8: one file, with arguments and with the control file, each with
    ZELTAR_SYNC=none and with the default durability; GNU tar appending it, and
    the run's two flushes on their own."""
    none, default = {"ZELTAR_SYNC": "none"}, {"ZELTAR_SYNC": ""}  # empty counts as unset
    args = [str(zeltar), ARCHIVE, f"/I{key}.list"]
    jobs = [
        Job("zeltar", "zeltar, arguments, ZELTAR_SYNC=none", args, None, reset_archive, False,
            True, extra_env=none),
        Job("control", "zeltar, control file, ZELTAR_SYNC=none", [str(zeltar)], None,
            reset_archive, False, True, extra_env={"ZELTMP": ".", **none}),
        Job("durable", "zeltar, arguments, default durability", args, None, reset_archive,
            False, True, extra_env=default),
        Job("durable-control", "zeltar, control file, default durability", [str(zeltar)], None,
            reset_archive, False, True, extra_env={"ZELTMP": ".", **default}),
    ]
    if "gnutar" in tools and gnu_tar:
        jobs.append(Job("gnutar", "GNU tar",
                        [gnu_tar, "--format=ustar", "-rf", ARCHIVE, "-T", f"{key}.plain"], None,
                        reset_archive, False, False))
    jobs.append(Job("flushes", "the run's two flushes", [], None, reset_archive, False, False,
                    measure=two_flushes))
    return jobs


def two_flushes(root):
    """The two flushes of a one-entry run with the default durability, timed on the
    archive as such a run makes them: its data, padding and end marker (1.5 KiB)
    written and made durable, then its header written and made durable."""
    fd = os.open(root / ARCHIVE, os.O_RDWR)
    try:
        end = os.fstat(fd).st_size
        start = time.perf_counter()
        os.pwrite(fd, b"\0" * 1536, end + 512)
        os.fdatasync(fd)
        os.pwrite(fd, b"\0" * 512, end)
        os.fdatasync(fd)
        return time.perf_counter() - start
    finally:
        os.close(fd)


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
    if job.measure:
        seconds = job.measure(root)
        return seconds, None, 0, b"", b"", seconds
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
    if job.measure:
        return []  # writes no archive of its own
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


def one_entry_rss(root, zeltar, env, time_program, runs=5):
    """zeltar's median peak memory appending one small file to the base archive,
    in argument mode and in control-file mode: the base of the memory targets."""
    folder = root / ONE_ENTRY_DIR
    folder.mkdir(exist_ok=True)
    (folder / "f.bin").write_bytes(b"x" * 1024)
    (folder / "one.list").write_bytes(f"{ONE_ENTRY_DIR}/f.bin;{ONE_ENTRY_DIR}/f.bin\r\n".encode())
    (folder / "ZELTAR.INI").write_bytes(
        f"[Tar]\r\nArchive={ARCHIVE}\r\nFileList={ONE_ENTRY_DIR}/one.list\r\n"
        f"[Files]\r\n1={ONE_ENTRY_DIR}/f.bin\r\n".encode())
    reset = f"sh -c 'rm -f {ARCHIVE} && cp {BASE_ARCHIVE} {ARCHIVE} && sync'"
    ways = {
        "args": Job("zeltar", "one entry", [str(zeltar), ARCHIVE, f"/I{ONE_ENTRY_DIR}/one.list"],
                    None, reset, False, True),
        "control": Job("zeltar", "one entry, control file", [str(zeltar)], None, reset, False,
                       True, extra_env={"ZELTMP": f"{ONE_ENTRY_DIR}/"}),
    }
    peaks = {}
    for way, job in ways.items():
        values = []
        for _ in range(runs):
            _, rss, code, _, _, _ = run_once(job, root, env, time_program, False)
            if code != 0 or rss is None:
                return {}
            values.append(rss)
        peaks[way] = statistics.median(values)
    shutil.rmtree(folder)
    return peaks


def mount_coarse(root, mounts):
    """A folder on a fresh ext4 with 128-byte inodes, whose stamps keep whole
    seconds, loop-mounted in the work folder (so only as root); (None, why)
    where none can be had."""
    if os.geteuid() != 0:
        return None, "a loop mount needs root"
    if not shutil.which("mkfs.ext4"):
        return None, "mkfs.ext4 is not installed"
    image, mount_point = root / "coarse.img", root / "coarse"
    with open(image, "wb") as out:
        out.truncate(COARSE_IMAGE_MIB * 1024 * 1024)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", str(image)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        return None, f"mkfs.ext4 failed: {made.stderr.strip()}"
    mount_point.mkdir(exist_ok=True)
    mounted = subprocess.run(["mount", "-o", "loop", str(image), str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        return None, f"the loop mount failed: {mounted.stderr.strip()}"
    mounts.append(mount_point)
    return mount_point, None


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
    mounts = []
    one_entry = {}
    load_start = load_average()
    try:
        log(f"work folder {root}")
        floor = build_floor(root) if "floor" in args.tools else None
        base_entries, base_end = make_base(root, gnu_tar)
        bases = {BASE_ARCHIVE: (base_end, base_entries), EMPTY_ARCHIVE: (0, [])}
        (root / EMPTY_ARCHIVE).write_bytes(b"")
        if zeltar and time_program and not args.quick:
            one_entry = one_entry_rss(root, zeltar, env, time_program)
            log(f"one entry: peak {one_entry.get('args', '-')} KiB with arguments, "
                f"{one_entry.get('control', '-')} KiB in control-file mode")
        for index, workload in enumerate(workloads):
            work = root
            if workload.kind == "coarse":
                work, reason = mount_coarse(root, mounts)
                if work is None:
                    log(f"{workload.key}: left out: {reason}")
                    continue
                shutil.copyfile(root / BASE_ARCHIVE, work / BASE_ARCHIVE)
            log(f"{workload.key}: creating {describe(workload)}")
            folder = workload.key.lower()
            entries = make_files(work, folder, workload.count, workload.size, seed=100 + index,
                                 per_dir=workload.per_dir)
            write_lists(work, workload.key, entries)
            if workload.kind == "big" and BIG_ARCHIVE not in bases:
                big = BIG_ENTRIES if not args.quick else 2000
                log(f"{workload.key}: writing an archive of {big} entries")
                bases[BIG_ARCHIVE] = (make_big_base(root, big), None)
            # One-entry runs are short and many are needed: --runs gives no fewer.
            runs = 1 if args.quick else (args.runs or workload.runs)
            if not args.quick and workload.kind == "one":
                runs = max(runs, workload.runs)
            warmup = 0 if args.quick else args.warmup
            timed = []
            before = args.before.resolve() if args.before else None
            for job in make_jobs(workload, entries, args.tools, zeltar, gnu_tar, bsdtar, floor,
                                 before):
                result = Result(workload.key, job.tool, job.label)
                results.append(result)
                seconds, rss, code, stdout, stderr, _ = run_once(job, work, env, time_program,
                                                                not args.quick)
                problems = [] if code == 0 else [f"exit code {code}"]
                if job.quiet and (stdout or stderr):
                    problems.append(f"printed {(stdout + stderr)[:200]!r}")
                problems += check_job(job, work, bases, entries)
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
                        job, work, env, runs, warmup, work / f"{folder}-{job.tool}.json")
                else:
                    timed.append((job, result))
                if result.median is not None:
                    log(f"{workload.key} {job.label}: {result.median:.4f} s, {rss or '-'} KiB")
            if timed:
                log(f"{workload.key}: timing {runs} rounds of {len(timed)} tools")
                medians = time_interleaved([job for job, _ in timed], work, env, runs, warmup)
                for job, result in timed:
                    result.median, result.cpu, result.spread = medians[id(job)]
                    log(f"{workload.key} {job.label}: {result.median:.4f} s, "
                        f"{result.rss_kib or '-'} KiB")
            if not args.keep:
                shutil.rmtree(work / folder)
                for leftover in (ARCHIVE, COPY_OUTPUT, "ZELTAR.INI"):
                    (work / leftover).unlink(missing_ok=True)
    finally:
        for mount_point in mounts:
            subprocess.run(["umount", str(mount_point)], check=False)
        if args.keep:
            log(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)

    load_end = load_average()
    rss_base = {w.key: one_entry.get("control" if w.kind == "control" else "args")
                for w in workloads}
    rows = build_rows(results, args.quick, rss_base)
    scaling = scaling_line(results, args.quick)
    one_entry_verdicts = one_entry_lines(results, args.quick)
    if one_entry_verdicts:
        scaling = "\n".join(filter(None, [scaling, one_entry_verdicts]))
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
        if one_entry:
            settings += (f"; peak memory of one entry: {one_entry.get('args')} KiB with"
                         f" arguments, {one_entry.get('control')} KiB in control-file mode"
                         f" (the RSS targets are {RSS_GROWTH_KIB} KiB above)")
        args.markdown.write_text(markdown(rows, scaling, chart, workloads, settings,
                                          tool_versions(gnu_tar, bsdtar, use_hyperfine),
                                          (load_start, load_end)))
        log(f"wrote {args.markdown}")
    failed = [r for r in results if r.tool in ("zeltar", "floor", "args", "rightcase", "empty",
                                               "control", "durable", "durable-control")
              and r.check != "ok"]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
