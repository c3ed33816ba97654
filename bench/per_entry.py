#!/usr/bin/env python3
"""User-space instructions and heap allocations per entry, counted, not timed.

Runs zeltar under valgrind on W2's kind of entry (a file of 1 KiB appended
behind a 100-entry archive, in argument mode) and on W5's (the same, with the
entries' names also in the control file's section Files), once with one entry
and once with ENTRIES + 1, and divides the difference by ENTRIES: what the
start-up costs drops out. Instructions come from callgrind, allocations from
memcheck's heap summary; both are deterministic, so two builds compare without
rounds or pinning. ZELTAR_SYNC=none, as bench/run.py's comparisons use.

    bench/per_entry.py [--zeltar PATH] [--before PATH] [--entries N]
"""

import argparse
import io
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
SIZE = 1024
BASE_ENTRIES = 100


def make_layout(root, entries):
    """Sources, the base archive, a list and a control file for 1 and entries + 1 names."""
    rng = random.Random(1)
    names = []
    for index in range(entries + 1):
        rel = f"w/d{index // 100:03d}/f{index:05d}.bin"
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(SIZE))
        names.append(rel)
    with tarfile.open(root / "base.tar", "w", format=tarfile.USTAR_FORMAT) as tar:
        for index in range(BASE_ENTRIES):
            data = rng.randbytes(rng.randint(1, 3000))
            info = tarfile.TarInfo(f"base/b{index:03d}.txt")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    for count in (1, entries + 1):
        (root / f"l{count}.list").write_bytes(
            b"".join(f"{name};{name}\r\n".encode() for name in names[:count]))
        control = root / f"c{count}"
        control.mkdir()
        lines = ["[Tar]", "Archive=arch.tar", f"FileList=l{count}.list", "[Files]"]
        lines += [f"{n}={name}" for n, name in enumerate(names[:count], 1)]
        (control / "ZELTAR.INI").write_bytes("".join(line + "\r\n" for line in lines).encode())
    # Stamps an hour old, as a workload's sources usually are: stamps of a
    # moment ago prove nothing yet, and the runs would pay for their newness.
    past = time.time() - 3600
    for path in sorted(root.rglob("*"), key=lambda p: len(p.parts), reverse=True):
        os.utime(path, (past, past))


def run(zeltar, root, mode, count, tool):
    """One run under a valgrind tool; returns valgrind's own output."""
    shutil.copyfile(root / "base.tar", root / "arch.tar")
    env = {k: v for k, v in os.environ.items() if k not in ("ZELTMP", "ZELTAR_TRACE")}
    env["ZELTAR_SYNC"] = "none"
    argv = [str(zeltar), "arch.tar", f"/Il{count}.list"] if mode == "W2" else [str(zeltar)]
    if mode == "W5":
        env["ZELTMP"] = f"c{count}/"
    out = root / "valgrind.out"
    options = {"callgrind": [f"--callgrind-out-file={out}"], "memcheck": [f"--log-file={out}"]}
    subprocess.run(["valgrind", f"--tool={tool}", *options[tool], *argv], cwd=root, env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    with tarfile.open(root / "arch.tar") as tar:
        if len(tar.getmembers()) != BASE_ENTRIES + count:
            raise RuntimeError(f"{zeltar} {mode}: the archive lacks entries")
    return out.read_text()


def counts(zeltar, root, mode, count):
    """(instructions, allocations) of one run."""
    calls = run(zeltar, root, mode, count, "callgrind")
    instructions = int(re.search(r"^(?:summary|totals): (\d+)", calls, re.M).group(1))
    heap = run(zeltar, root, mode, count, "memcheck")
    allocations = int(re.search(r"total heap usage: ([\d,]+) allocs", heap).group(1).replace(",", ""))
    return instructions, allocations


def per_entry(zeltar, root, mode, entries):
    one = counts(zeltar, root, mode, 1)
    many = counts(zeltar, root, mode, entries + 1)
    return tuple((b - a) / entries for a, b in zip(one, many))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zeltar", default=str(REPO / "build" / "zeltar"))
    parser.add_argument("--before", help="an earlier build, counted the same way")
    parser.add_argument("--entries", type=int, default=1000)
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("per_entry.py needs valgrind (Debian package valgrind)")
    builds = ([("before", args.before)] if args.before else []) + [("zeltar", args.zeltar)]
    with tempfile.TemporaryDirectory(prefix="zeltar-per-entry-") as scratch:
        root = pathlib.Path(scratch)
        make_layout(root, args.entries)
        print(f"| Build | Workload | Instructions per entry | Allocations per entry |")
        print(f"|---|---|---:|---:|")
        for label, zeltar in builds:
            for mode in ("W2", "W5"):
                instructions, allocations = per_entry(pathlib.Path(zeltar).resolve(), root, mode,
                                                      args.entries)
                print(f"| {label} | {mode} | {instructions:.0f} | {allocations:.2f} |")


if __name__ == "__main__":
    main()
