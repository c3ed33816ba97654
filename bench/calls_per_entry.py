#!/usr/bin/env python3
"""System calls per entry, counted, not timed.

Runs zeltar under `strace -f -c` on W2's, W6a's and W6b's kind of list: files
of 1 KiB in folders of 100 (W2, as on disk), in one folder of 5000 (W6a) and
in 4 folders of 5000 (W6b), the last two listed in upper case, on disk in
lower case, and as on disk. Each runs once with the list's first entry and
once with all of it, onto a fresh archive in the list's folder; the
difference is divided by the entries added, so that what the start-up costs
drops out. ZELTAR_SYNC=none, as bench/run.py's comparisons use. --scale N
divides the files and the folders' sizes by N.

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
# Name, files, files to a folder, listed in upper case.
CASES = [("W2", 5000, 100, False), ("W6a", 5000, 5000, True), ("W6a as on disk", 5000, 5000, False),
         ("W6b", 20000, 5000, True), ("W6b as on disk", 20000, 5000, False)]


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
        print(f"{'workload':16}" + "".join(f"{name:>12}" for name, _ in builds))
        for key, count, per_dir, upper in CASES:
            count //= args.scale
            per_dir = max(1, per_dir // args.scale)
            folder = key.split()[0].lower()
            if not (root / folder).exists():
                workloads.make_files(root, folder, count, KIB, 1, per_dir)
            entries = sorted((path.relative_to(root).as_posix() for path in
                              (root / folder).rglob("*.bin")))
            lines = [f"{name.upper() if upper else name};{name}\r\n".encode() for name in entries]
            figures = [per_entry(path, root, lines) for _, path in builds]
            print(f"{key:16}" + "".join(f"{figure:12.2f}" for figure in figures))


if __name__ == "__main__":
    main()
