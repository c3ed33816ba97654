#!/usr/bin/env python3
"""Peak memory of one run appending one long list line, in four shapes.

"long source": a source path of 200-byte components in a missing directory,
then ";short"; "long name": "src.txt;" and an entry name of 200-byte
components (a pax path= record); "halves": a source path and an entry name of
half the line each; "no ;": the line is both the source path and the entry
name. Each line is appended to an empty archive with ZELTAR_SYNC=none; the
peak resident memory comes from /usr/bin/time (package `time`), the median of
the runs, with its ratio to the line's length. The target: at most 2.2 times
the length, whichever half is long. The entry's path= record is checked to
hold the whole name.

    bench/long_lines.py [--zeltar PATH] [--before PATH] [--length BYTES] [--runs N]
                        [--only SHAPE,...] [--workdir DIR]
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGET = 2.2
COMPONENT = 200


def long_path(start, size):
    """`start` followed by 200-byte components, `size` bytes in all."""
    text = bytearray(start)
    component = b"/" + b"n" * (COMPONENT - 1)
    while len(text) < size:
        text += component
    return bytes(text[:size])


def shapes(length):
    """Each shape's list line of `length` bytes, and the entry name it gives."""
    half = length // 2
    lines = {
        "long source": long_path(b"missing", length - len(b";short")) + b";short",
        "long name": b"src.txt;" + long_path(b"folder", length - len(b"src.txt;")),
        "halves": long_path(b"missing", half) + b";" + long_path(b"folder", length - half - 1),
        "no ;": long_path(b"missing", length),
    }
    names = {
        "long source": b"short",
        "long name": lines["long name"][len(b"src.txt;"):],
        "halves": lines["halves"][half + 1:],
        "no ;": lines["no ;"],
    }
    return lines, names


def path_record(archive):
    """The value of the first entry's path= record, or None."""
    with open(archive, "rb") as stream:
        header = stream.read(512)
        if len(header) < 512 or header[156:157] != b"x":
            return None
        size = int(header[124:136].strip(b"\0 ") or b"0", 8)
        records = stream.read(size)
    at = records.find(b" path=")
    if at < 0:
        return None
    length = int(records[:at])
    return records[at + len(b" path="):length - 1]


def peak_kib(zeltar, folder, env):
    """One run's peak resident memory in KiB."""
    archive = folder / "A.TAR"
    archive.unlink(missing_ok=True)
    result = subprocess.run(["/usr/bin/time", "-f", "%M", str(zeltar), "a.tar", "/Iline.lst"],
                            cwd=folder, env=env, stderr=subprocess.PIPE, check=False)
    lines = result.stderr.decode(errors="replace").split()
    if result.returncode != 0 or not lines or not lines[-1].isdigit():
        sys.exit(f"{zeltar}: run failed: {result.stderr[-500:]!r}")
    return int(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zeltar", type=pathlib.Path, default=ROOT / "build-bench" / "zeltar")
    parser.add_argument("--before", type=pathlib.Path, help="an earlier build, run beside it")
    parser.add_argument("--length", type=int, default=10 ** 8, help="the line's bytes")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", help="shapes, by name, separated by commas")
    parser.add_argument("--workdir", type=pathlib.Path, help="parent of the scratch folder")
    args = parser.parse_args()
    if not pathlib.Path("/usr/bin/time").exists():
        sys.exit("needs /usr/bin/time (package time)")
    builds = [("after", args.zeltar)] + ([("before", args.before)] if args.before else [])
    env = dict(os.environ, ZELTAR_SYNC="none")
    env.pop("ZELTAR_TRACE", None)
    lines, names = shapes(args.length)
    wanted = args.only.split(",") if args.only else list(lines)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zeltar-long-lines-", dir=args.workdir))
    failed = False
    try:
        (folder / "src.txt").write_bytes(b"data\n")
        print(f"| line of {args.length} bytes | " + " | ".join(f"{b} KiB" for b, _ in builds)
              + " | after / length | target |")
        print("|---|" + "---:|" * (len(builds) + 2))
        for shape in wanted:
            (folder / "line.lst").write_bytes(lines[shape] + b"\n")
            peaks = {build: [] for build, _ in builds}
            for _ in range(args.runs):
                for build, zeltar in builds:  # interleaved
                    peaks[build].append(peak_kib(zeltar, folder, env))
                    if build == "after" and path_record(folder / "A.TAR") != names[shape] \
                            and shape != "long source":
                        print(f"{shape}: the path= record does not hold the name", file=sys.stderr)
                        failed = True
            medians = {build: statistics.median(values) for build, values in peaks.items()}
            ratio = medians["after"] * 1024 / args.length
            print(f"| {shape} | " + " | ".join(f"{medians[b]:.0f}" for b, _ in builds)
                  + f" | {ratio:.2f} x | {'met' if ratio <= TARGET else 'missed'} |")
        (folder / "line.lst").unlink()
    finally:
        shutil.rmtree(folder)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
