"""Failing file-system calls during one append: the N-th read, write, seek or
size query fails once, or fails from then on, for every N of the run; and a
real file system that fills up. The old entries stay byte-identical, the new
entry is absent or complete (never torn), and a later append works."""

import os
import pathlib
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


class FullFileSystem(FaultCase):
    """A tmpfs of 4 MiB, mounted for the test (root only)."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        self.mount = self.dir / "small-fs"
        self.mount.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs",
                                  os.fspath(self.mount)], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"mount refused: {mounted.stderr.decode(errors='replace').strip()}")
        self.addCleanup(subprocess.run, ["umount", os.fspath(self.mount)], check=True)

    def free_bytes(self):
        stat = os.statvfs(self.mount)
        return stat.f_bavail * stat.f_frsize

    def test_entries_that_do_not_fit_are_absent_and_the_next_append_works(self):
        base = rel.base_archives(self.dir)["own-10240"]
        base_bytes = base.read_bytes()
        archive = self.mount / "A.TAR"
        # Sources around the free space: the data, the padding, the end marker
        # or the header is the write that finds the disk full.
        page = 4096
        for pages in range(-2, 3):
            for extra in (0, 100, page - 600):
                with self.subTest(pages=pages, extra=extra):
                    for leftover in self.mount.iterdir():
                        leftover.unlink()
                    rel.fresh_copy(base, archive)
                    free = self.free_bytes()
                    size = max(0, free + pages * page + extra)
                    entry = ("new/large", lib.data(size, 11))
                    list_file = self.list_for("large", [entry])
                    result = rel.run_zeltar(archive, list_file)
                    self.assertEqual(result.returncode, 0)
                    fits = self.check_after_fault(base_bytes, archive, entry)
                    if size > free + page:
                        self.assertFalse(fits, "an entry larger than the disk cannot be there")


if __name__ == "__main__":
    lib.main()
