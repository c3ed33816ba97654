#!/usr/bin/env python3
"""Times zeltar's three durability modes side by side with the floor.

W2 (5000 files of 1 KiB) and B256 (one file of 256 MiB), each appended to a
fresh copy of run.py's 100-entry base archive, with ZELTAR_SYNC=none,
ZELTAR_SYNC=run (the run's one flush before the hand-off) and unset (the
default: a flush before every entry's header and one before the hand-off), in
rounds of one run of each, after a sync so that no run pays for the write-back
of an earlier one; beside them the floor (bench/floor.c) without flushes and
with one fdatasync before every header ("floor -s": the physical limit of a
safe per-entry design), and, measured on their own, as many fdatasync calls of
a growing file as the workload has entries (each after one entry's 1.5 KiB).
Every result is checked like run.py checks it. The cost per entry is the
mode's median less that of "none", divided by the number of entries. The
default's target: at most 1.15 times "run" plus the measured flushes.

    bench/sync_modes.py [--zeltar PATH] [--runs N] [--only W2,B256] [--markdown FILE]
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.fspath(pathlib.Path(__file__).resolve().parent))
import run as bench  # noqa: E402  (the base archive, floor and checks)
import workloads  # noqa: E402  (the sizes)

WORKLOADS = {"W2": (5000, workloads.KIB), "B256": (1, 256 * workloads.MIB)}
MODES = (("none", "none"), ("run", "run"), ("default", None))
TARGET = 1.15


def measured_flushes(root, count, step=1536):
    """Seconds spent in `count` fdatasync calls of a file that grows by `step`
    bytes before each, as the per-entry flushes of a run find it."""
    path = root / "flushes"
    spent = 0.0
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        chunk = bytes(step)
        for index in range(count):
            os.pwrite(fd, chunk, index * step)
            start = time.perf_counter()
            os.fdatasync(fd)
            spent += time.perf_counter() - start
    finally:
        os.close(fd)
        path.unlink()
    return spent


def timed_run(argv, root, env):
    (root / bench.ARCHIVE).unlink(missing_ok=True)
    shutil.copyfile(root / bench.BASE_ARCHIVE, root / bench.ARCHIVE)
    os.sync()
    start = time.perf_counter()
    result = subprocess.run(argv, cwd=root, env=env, stdin=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited with {result.returncode}")
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zeltar", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default=",".join(WORKLOADS))
    parser.add_argument("--workdir", type=pathlib.Path)
    parser.add_argument("--markdown", type=pathlib.Path, help="also write the table here")
    args = parser.parse_args()
    zeltar = (args.zeltar or bench.default_zeltar()).resolve()
    gnu_tar = bench.find_gnu_tar()
    base_env = {k: v for k, v in os.environ.items()
                if k not in bench.SESSION_VARIABLES and k != "ZELTAR_SYNC"}
    base_env["LC_ALL"] = "C"
    root = pathlib.Path(tempfile.mkdtemp(prefix="zeltar-sync-", dir=args.workdir))
    rows = []
    verdicts = []
    try:
        floor = bench.build_floor(root)
        base_entries, base_end = bench.make_base(root, gnu_tar)
        for index, key in enumerate(args.only.split(",")):
            count, size = WORKLOADS[key]
            entries = bench.make_files(root, key.lower(), count, size, seed=200 + index)
            bench.write_lists(root, key, entries)
            jobs = [(label, [str(zeltar), bench.ARCHIVE, f"/I{key.lower()}.list"], sync)
                    for label, sync in MODES]
            if floor:
                jobs.append(("floor", [str(floor), bench.ARCHIVE, f"/I{key.lower()}.list"], None))
                jobs.append(("floor -s", [str(floor), bench.ARCHIVE, f"/I{key.lower()}.list",
                                          "-s"], None))
            times = {label: [] for label, _, _ in jobs}
            flushes = []
            for round_number in range(args.runs + 1):  # the first round warms up
                for label, argv, sync in jobs:
                    env = dict(base_env, **({"ZELTAR_SYNC": sync} if sync else {}))
                    seconds = timed_run(argv, root, env)
                    if round_number == 0:
                        problems = bench.check_archive(root / bench.ARCHIVE,
                                                       root / bench.BASE_ARCHIVE, base_end,
                                                       base_entries + entries)
                        if problems:
                            raise RuntimeError(f"{key} {label}: " + "; ".join(problems))
                    else:
                        times[label].append(seconds)
                if round_number > 0:
                    flushes.append(measured_flushes(root, count))
            none = statistics.median(times["none"])
            for label, _, _ in jobs:
                median = statistics.median(times[label])
                per_entry = (median - none) / count * 1000
                rows.append((key, label, median,
                             per_entry if not label.startswith("floor") else None))
                print(f"{key} {label}: {median:.3f} s", file=sys.stderr)
            flushed = statistics.median(flushes)
            flushes_text = f"{count} flush" + ("es" if count != 1 else "")
            rows.append((key, f"{flushes_text} alone", flushed, flushed / count * 1000))
            bound = TARGET * (statistics.median(times["run"]) + flushed)
            verdicts.append(f"{key}: default {statistics.median(times['default']):.3f} s, "
                            f"target {TARGET} x (run + {flushes_text}) = {bound:.3f} s: "
                            + ("met" if statistics.median(times["default"]) <= bound
                               else "missed"))
            shutil.rmtree(root / key.lower())
    finally:
        shutil.rmtree(root, ignore_errors=True)
    lines = ["| workload | mode | median (s) | cost per entry over none (ms) |",
             "|---|---|---:|---:|"]
    for key, label, median, per_entry in rows:
        cost = "" if per_entry is None else f"{per_entry:.3f}"
        lines.append(f"| {key} | {label} | {median:.3f} | {cost} |")
    table = "\n".join(lines) + "\n\n" + "\n".join(f"- {v}" for v in verdicts)
    print(f"{args.runs} rounds, median; load {bench.load_average()}; {os.cpu_count()} cores")
    print(table)
    if args.markdown:
        args.markdown.write_text(table + "\n")


if __name__ == "__main__":
    main()
