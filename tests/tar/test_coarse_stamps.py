#!/usr/bin/env python3
"""Names in another case and a rotated log on file systems with coarse stamps.

Each file system is made in an image and loop-mounted (so only as root): ext4
with 128-byte inodes (one-second stamps), and vfat and exFAT where the kernel
and mkfs have them (two seconds on FAT). On each, a list naming d/NEW.TXT and
then d/new.txt, run right after `mkdir d`, leaves one file; a run that
watches its archive has ended the watch by its hand-off, and one that
watches a directory holds it open no more; and the tar unit
tests of coarse stamps run there natively (ZELTAR_COARSE_DIR), the rotated log
and a fast run's reads among them, in the Windows build under Wine as well. A file system that cannot be had is skipped with the reason.
"""

import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import zeltar_testlib as lib  # noqa: E402

FILE_SYSTEMS = {
    "ext4, 128-byte inodes": ("ext4", ["mkfs.ext4", "-q", "-F", "-I", "128"]),
    "vfat": ("vfat", ["mkfs.vfat"]),
    "exFAT": ("exfat", ["mkfs.exfat"]),
}


def kernel_has(fs_type):
    try:
        return any(line.split()[-1] == fs_type
                   for line in pathlib.Path("/proc/filesystems").read_text().splitlines())
    except OSError:
        return False


@contextlib.contextmanager
def mounted(test, label):
    """A fresh file system of kind `label`, mounted; skips the case when none can be had."""
    fs_type, mkfs = FILE_SYSTEMS[label]
    if os.geteuid() != 0:
        test.skipTest("loop mounts need root")
    if not kernel_has(fs_type):
        test.skipTest(f"the kernel has no {fs_type} (not built in, module not loaded)")
    if not shutil.which(mkfs[0]):
        test.skipTest(f"{mkfs[0]} is not installed")
    with tempfile.TemporaryDirectory(prefix="zeltar-coarse-") as scratch:
        image, mount_point = pathlib.Path(scratch) / "fs.img", pathlib.Path(scratch) / "mnt"
        mount_point.mkdir()
        with open(image, "wb") as out:
            out.truncate(64 * 1024 * 1024)
        made = subprocess.run(mkfs + [str(image)], capture_output=True)
        if made.returncode != 0:
            test.skipTest(f"{mkfs[0]} failed: {made.stderr.decode(errors='replace').strip()}")
        mount = subprocess.run(["mount", "-o", "loop", str(image), str(mount_point)],
                               capture_output=True)
        if mount.returncode != 0:
            test.skipTest(f"loop mount failed: {mount.stderr.decode(errors='replace').strip()}")
        try:
            yield mount_point
        finally:
            subprocess.run(["umount", str(mount_point)], check=True)


class CoarseStamps(unittest.TestCase):
    def new_file_then_other_case(self, root):
        """One run right after `mkdir d`: the names of d afterwards, and whether
        the mkdir and the run fell into one second of the stamps."""
        work = pathlib.Path(tempfile.mkdtemp(dir=root))
        lib.write(work / "list.txt", lib.crlf("d/NEW.TXT;first", "d/new.txt;second"))
        (work / "d").mkdir()
        made = os.stat(work / "d").st_mtime_ns
        lib.run(self, [lib.program_path(work / "a.tar"), "/I" + lib.program_path(work / "list.txt")],
                work, lib.environment())
        one_second = time.time_ns() // 10**9 == made // 10**9
        return sorted(os.listdir(work / "d")), one_second

    def name_in_another_case_finds_the_file_just_made(self, label):
        with mounted(self, label) as root:
            # Natively the second cannot be chosen: a run that crossed into
            # the next one shows nothing, and is made again.
            for _ in range(5):
                names, one_second = self.new_file_then_other_case(root)
                self.assertEqual(names, ["NEW.TXT"])
                if one_second:
                    break
            else:
                self.skipTest("every run crossed a second")

    def hand_off_finds_no_watch(self, label):
        """A run that stamps its archive, written within the second, too often
        without proof watches it: by the hand-off (a chain command that reads
        the run's inotify watches from /proc) the watch is gone, so that the
        kernel's teardown of it does not hold up the run's end."""
        if lib.under_wine():
            self.skipTest("inotify and /proc are Linux's")
        with mounted(self, label) as root:
            work = pathlib.Path(tempfile.mkdtemp(dir=root))
            names = [f"f{n}.txt" for n in range(12)]
            for name in names:
                lib.write(work / "d" / name, name)
            lib.write(work / "list.txt", lib.crlf(*(f"d/{name};{name}" for name in names)))
            chain = "sh -c \"grep -h 'inotify wd' /proc/$PPID/fdinfo/* > watches.txt\""
            lib.write(work / "tmp" / "ZELTAR.INI", lib.ini(
                {"Tar": {"Archive": "a.tar", "FileList": "list.txt", "Chain": chain}}))
            lib.run(self, [], work, lib.environment(ZELTMP=lib.program_path(work / "tmp")))
            self.assertEqual([entry.name for entry in lib.list_entries(work / "a.tar")], names)
            self.assertEqual((work / "watches.txt").read_text(), "")

    def hand_off_holds_no_directory(self, label):
        """A name in another case in a directory whose times prove nothing
        (set an hour ahead) is found under a directory watch: by the hand-off
        the watch's descriptor is closed, so that a chain command can unmount
        the file system of the run's sources."""
        if lib.under_wine():
            self.skipTest("/proc is Linux's")
        with mounted(self, label) as root:
            work = pathlib.Path(tempfile.mkdtemp(dir=root))
            lib.write(work / "d" / "NEW.TXT", "new")
            ahead = time.time_ns() + 3600 * 10**9
            os.utime(work / "d", ns=(ahead, ahead))
            lib.write(work / "list.txt", lib.crlf("d/new.txt;new"))
            # Named in full: a search of PATH would read other listings in its place.
            chain = "/bin/sh -c \"readlink /proc/$PPID/fd/* > links.txt\""
            lib.write(work / "tmp" / "ZELTAR.INI", lib.ini(
                {"Tar": {"Archive": "a.tar", "FileList": "list.txt", "Chain": chain}}))
            lib.run(self, [], work, lib.environment(ZELTMP=lib.program_path(work / "tmp")))
            self.assertEqual([(e.name, e.data) for e in lib.list_entries(work / "a.tar")],
                             [("new", b"new")])
            links = (work / "links.txt").read_text().split()
            self.assertIn("/dev/null", links)
            self.assertEqual([link for link in links if link.startswith(str(work))], [])

    def unit_tests_natively(self, label):
        tests = pathlib.Path(os.environ["ZELTAR_BUILD_DIR"]) / "tests"
        program = tests / ("tar_tests.exe" if lib.under_wine() else "tar_tests")
        with mounted(self, label) as root:
            result = subprocess.run(
                lib.command(program,
                            "--gtest_filter=CoarseStamps.*:ScanLargeArchiveTest.FastRun*"),
                env={**os.environ, "ZELTAR_COARSE_DIR": lib.program_path(root)},
                capture_output=True, text=True, timeout=lib.RUN_TIMEOUT_SECONDS)
            self.assertEqual(result.returncode, 0, result.stdout[-3000:])


# One case per file system and check, so that each passes or skips on its own.
for _label, _name in (("ext4, 128-byte inodes", "ext4_128"), ("vfat", "vfat"), ("exFAT", "exfat")):
    for _check in ("name_in_another_case_finds_the_file_just_made", "hand_off_finds_no_watch",
                   "hand_off_holds_no_directory", "unit_tests_natively"):
        setattr(CoarseStamps, f"test_{_check}_{_name}",
                lambda self, check=_check, label=_label: getattr(self, check)(label))


if __name__ == "__main__":
    lib.main()
