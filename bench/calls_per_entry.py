#!/usr/bin/env python3
"""System calls per entry, counted, not timed.

Runs zeltar under `strace -f -c` on W2's, W6a's and W6b's kind of list (files
of 1 KiB in folders of 100, 5000 and 5000; W6b's listed in upper case, on
disk in lower case, W6a's and W2's as on disk), once with the list's first
entry and once with all of it, onto a fresh archive in the list's folder, and
divides the difference by the entries added: what the start-up costs drops
out. ZELTAR_SYNC=none, as bench/run.py's comparisons use.

    bench/calls_per_entry.py [--zeltar PATH] [--before PATH] [--scale N]
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
import workloads  # noqa: E402

KIB = 1024
# Name, files, files to a folder, upper case.
CASES = [("W2", 5000, 100, False), ("W6a", 5000, 5000, False), ("W6b", 20000, 5000, True)]


def calls(zeltar, root, lines):
    (root / "count.list").write_bytes(b"".join(lines))
    (root / "count.tar").unlink(missing_ok=True)
    out = root / "strace.out"
    subprocess.run(["strace", "-f", "-qq", "-c", "-o", str(out), str(zeltar), "count.tar",
                    "/Icount.list"], cwd=root, check=True,
                   env=dict(os.environ, ZELTAR_SYNC="none"), stdout=subprocess.DEVNULL)
    total = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)", out.read_text(), re.M)
    if total is None:
        raise SystemExit(f"no total in {out}:\n{out.read_text()}")
    return int(total.group(1))


def per_entry(zeltar, root, lines):
    return (calls(zeltar, root, lines) - calls(zeltar, root, lines[:1])) / (len(lines) - 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zeltar", default=str(REPO / "build" / "zeltar"))
    parser.add_argument("--before", help="an earlier build, counted beside it")
    parser.add_argument("--scale", type=int, default=1, help="divides every count by N")
    args = parser.parse_args()
    builds = [("zeltar", args.zeltar)] + ([("before", args.before)] if args.before else [])
    with tempfile.TemporaryDirectory(prefix="zeltar-calls-") as scratch:
        root = pathlib.Path(scratch)
        print(f"{'workload':10}" + "".join(f"{name:>12}" for name, _ in builds))
        for key, count, per_dir, upper in CASES:
            count //= args.scale
            entries = workloads.make_files(root, key.lower(), count, KIB, 1, min(per_dir, count))
            lines = [f"{e.name.upper() if upper else e.name};{e.name}\r\n".encode()
                     for e in entries]
            figures = [per_entry(path, root, lines) for _, path in builds]
            print(f"{key:10}" + "".join(f"{figure:12.2f}" for figure in figures))


if __name__ == "__main__":
    main()
