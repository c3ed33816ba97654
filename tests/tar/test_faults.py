"""Failing file-system calls during one append: the N-th read, write, seek or
size query fails once, or fails from then on, for every N of the run; and a
real file system that fills up (natively and under Wine). The old entries stay
byte-identical, the new entry is absent or complete (never torn), and a later
append works."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_reliability as rel
import zeltar_testlib as lib

NEW = {
    "big": ("new/big", lib.data(100000, 7)),
    "small": ("new/small", lib.data(700, 8)),
    "dir": ("new/dir/", None),
    "pax": ("new/" + "p" * 200, lib.data(3000, 10)),  # a name only an extended header holds
}
AFTER = ("after/next", lib.data(1500, 9))


class FaultCase(rel.ReliabilityCase):
    def setUp(self):
        super().setUp()
        self.old = rel.old_entries()
        self.after_list = rel.write_list(self.dir / "AFTER.LST",
                                         rel.source_files(self.dir / "after-src", [AFTER]))

    def list_for(self, label, entries):
        return rel.write_list(self.dir / f"{label}.LST",
                              rel.source_files(self.dir / f"src-{label}", entries))

    def check_after_fault(self, base_bytes, archive, entry):
        """Old bytes untouched, the entry absent or whole, and a clean append
        behind it. Gives whether the entry is there."""
        after = pathlib.Path(archive).read_bytes()
        _, old_end = lib.raw_headers(base_bytes)
        self.assertGreaterEqual(len(after), len(base_bytes), "the archive got shorter")
        self.assertEqual(after[:old_end], base_bytes[:old_end], "old entries changed")
        m, end = rel.check_prefix(self, archive, self.old, [entry])
        result = rel.run_zeltar(archive, self.after_list)
        self.assertEqual(result.returncode, 0)
        headers, _ = lib.raw_headers(pathlib.Path(archive).read_bytes())
        self.assertEqual(headers[len(self.old) + m].offset, end)
        rel.check_complete(self, archive, self.old + [entry][:m] + [AFTER])
        return m == 1


class InjectedFaults(FaultCase):
    def test_every_call_fails_once_and_from_then_on(self):
        bases = rel.base_archives(self.dir)
        archive = self.dir / "A.TAR"
        injected = 0
        # Every kind of entry behind the program's own archive; the entry of
        # several chunks and the one with an extended header behind a foreign one too.
        plan = [("own-10240", kind) for kind in NEW] + [("tarfile", "big"), ("tarfile", "pax")]
        for base_name, kind in plan:
            base = bases[base_name]
            base_bytes = base.read_bytes()
            entry = NEW[kind]
            list_file = self.list_for(kind, [entry])
            counts = rel.call_counts(self, base, list_file)
            for op in ("read", "write", "seek", "size"):
                for n in range(1, counts[op] + 1):
                    for mode in ("fail", "failall"):
                        with self.subTest(base=base_name, entry=kind, fault=f"{op}:{n}:{mode}"):
                            rel.fresh_copy(base, archive)
                            rel.fault_run(self, archive, list_file, f"{op}:{n}:{mode}")
                            injected += 1
                            self.check_after_fault(base_bytes, archive, entry)
        print(f"injected faults: {injected}", file=sys.stderr)


class CallsCutShort(FaultCase):
    """System calls on the archive that return short, are interrupted, tear (the
    bytes land, then the call fails), or find a file system without locks: the
    backend's loops carry the first kinds through, so the entry is there whole;
    a torn write takes the entry back, the take-back write included."""

    def test_every_archive_call_short_interrupted_or_torn(self):
        bases = rel.base_archives(self.dir)
        archive = self.dir / "A.TAR"
        injected = 0
        for base_name, kind in [("own-10240", "big"), ("own-10240", "pax"),
                                ("own-10240", "dir"), ("tarfile", "small")]:
            base = bases[base_name]
            base_bytes = base.read_bytes()
            entry = NEW[kind]
            list_file = self.list_for(kind, [entry])
            counts = rel.call_counts(self, base, list_file, watch=base)
            self.assertGreater(counts["lock"], 0, "the archive's open takes share-mode locks")
            faults = [(f"write:{n}:{mode}", mode.startswith("torn"))
                      for n in range(1, counts["write"] + 1)
                      for mode in ("short:100", "eintr", "torn:100", "torn:0")]
            faults += [(f"read:{n}:{mode}", False) for n in range(1, counts["read"] + 1)
                       for mode in ("short:1", "eintr")]
            faults += [(f"lock:{n}:nolock", False) for n in range(1, counts["lock"] + 1)]
            for rule, taken_back in faults:
                with self.subTest(base=base_name, entry=kind, fault=rule):
                    rel.fresh_copy(base, archive)
                    rel.fault_run(self, archive, list_file, rule, watch=archive)
                    injected += 1
                    there = self.check_after_fault(base_bytes, archive, entry)
                    self.assertEqual(there, not taken_back,
                                     "a torn write takes the entry back, nothing else does")
        print(f"short, interrupted and torn calls: {injected}", file=sys.stderr)


ENTRY_LINE = re.compile(r'name "(.*)" (?:offset \d+ size \d+ )?(written|not written)')


class FullDisk(lib.ScratchTestCase):
    """A loop-mounted ext4 image of 8 MiB (root only), natively and, under
    Wine, as a drive: a disk that fills during a run. The archive ends in both
    end blocks, GNU tar lists it without a warning, every entry the trace
    calls written is there with its data for every reader, the others are
    absent, and a later append works."""

    def setUp(self):
        super().setUp()
        rel.require_readers(self)
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
            self.skipTest("needs root and mkfs.ext4 to loop-mount a small file system")
        image = self.dir / "small.img"
        with open(image, "wb") as out:
            out.truncate(8 * 1024 * 1024)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", os.fspath(image)], check=True)
        self.mount = self.dir / "small-fs"
        self.mount.mkdir()
        mounted = subprocess.run(["mount", "-o", "loop", os.fspath(image),
                                  os.fspath(self.mount)], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"mount refused: {mounted.stderr.decode(errors='replace').strip()}")
        self.addCleanup(subprocess.run, ["umount", os.fspath(self.mount)], check=True)
        self.old = rel.old_entries()
        self.base = rel.padded(rel.tarfile_archive(self.old))  # no run needed to make it
        self.trace = self.dir / "trace.log"

    def free_bytes(self):
        stat = os.statvfs(self.mount)
        return stat.f_bavail * stat.f_frsize

    def run_list(self, archive, entries, label):
        """One run appending `entries` (sources outside the small disk) with a
        trace; gives the trace's verdict per entry name: written or not."""
        lines = []
        for index, (name, body) in enumerate(entries):
            if body is None:
                lines.append(f"{lib.program_path(self.dir)};{name}")
            else:
                source = lib.write(self.dir / f"src-{label}" / f"S{index}", body)
                lines.append(f"{lib.program_path(source)};{name}")
        list_file = lib.write(self.dir / f"{label}.LST", lib.crlf(*lines))
        self.trace.unlink(missing_ok=True)
        lib.run(self, [archive.name, "/I" + lib.program_path(list_file)], archive.parent,
                lib.environment(ZELTAR_TRACE=lib.program_path(self.trace)))
        verdicts = {}
        for event, text in lib.trace_events(self.trace):
            if event == "entry":
                found = ENTRY_LINE.search(text)
                self.assertIsNotNone(found, text)
                verdicts[found[1]] = found[2] == "written"
        self.assertEqual(sorted(verdicts), sorted(n for n, _ in entries), "one line per entry")
        return verdicts

    def check_filled(self, archive, entries, verdicts):
        """The checks of a run that filled the disk; gives the entries written."""
        written = [(n, b) for n, b in entries if verdicts[n]]
        raw = archive.read_bytes()
        _, end = lib.raw_headers(raw)
        self.assertGreaterEqual(len(raw), end + 1024)
        self.assertEqual(raw[end:end + 1024], bytes(1024), "both end blocks")
        _, old_end = lib.raw_headers(self.base)
        self.assertEqual(raw[:old_end], self.base[:old_end], "old entries changed")
        # Every reader lists the old entries and the written ones, with their
        # data, and says nothing else (GNU tar: no lone zero block).
        m, _ = rel.check_prefix(self, archive, self.old + written, [], quiet=True)
        self.assertEqual(m, 0)
        return written

    def fill_partly(self):
        """A file that takes some space, which append_after frees again."""
        lib.write(self.mount / "FILLER", bytes(256 * 1024))

    def append_after(self, archive, expected):
        """Space freed: one more entry lands behind the others."""
        for leftover in self.mount.iterdir():
            if leftover != archive and leftover.is_file():
                leftover.unlink()
        after = [("after/next", lib.data(1500, 9))]
        verdicts = self.run_list(archive, after, "after")
        self.assertEqual(verdicts, {"after/next": True})
        m, _ = rel.check_prefix(self, archive, expected + after, [], quiet=True)
        self.assertEqual(m, 0)

    def test_a_disk_that_fills_during_a_run(self):
        archive = lib.write(self.mount / "A.TAR", self.base)
        self.fill_partly()
        free = self.free_bytes()
        entries = [("new/small", lib.data(700, 20)), ("new/half", lib.data(free // 2, 21)),
                   ("new/too-big", lib.data(free // 2 + 300000, 22)),
                   ("new/tiny", lib.data(300, 23)), ("new/dir/", None),
                   ("new/last", lib.data(free, 24))]  # the run ends in a failed entry
        verdicts = self.run_list(archive, entries, "fill")
        self.assertTrue(verdicts["new/small"] and verdicts["new/half"], verdicts)
        self.assertFalse(verdicts["new/too-big"] or verdicts["new/last"], verdicts)
        written = self.check_filled(archive, entries, verdicts)
        print(f"full disk: written {[n for n, _ in written]}", file=sys.stderr)
        self.append_after(archive, self.old + written)

    def test_entries_around_the_free_space(self):
        """Sources around the free space: the data, the padding, the end
        marker or the header is the write that finds the disk full."""
        page = 4096
        for pages in range(-2, 3):
            for extra in (0, 100, page - 600):
                with self.subTest(pages=pages, extra=extra):
                    for leftover in self.mount.iterdir():
                        if leftover.is_file():
                            leftover.unlink()
                    archive = lib.write(self.mount / "A.TAR", self.base)
                    self.fill_partly()
                    free = self.free_bytes()
                    size = max(0, free + pages * page + extra)
                    entries = [("new/large", lib.data(size, 11))]
                    verdicts = self.run_list(archive, entries, "large")
                    if size > free + page:
                        self.assertFalse(verdicts["new/large"], "larger than the disk")
                    written = self.check_filled(archive, entries, verdicts)
                    self.append_after(archive, self.old + written)


if __name__ == "__main__":
    lib.main()
