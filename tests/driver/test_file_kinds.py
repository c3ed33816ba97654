"""What may be opened as the archive or a text input: disk files only, and no wait for the run's own handle."""

import os
import pathlib
import resource
import shutil
import subprocess
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

ALPHA = b"alpha\n"

# A run that reads a device forever would hang: it is stopped here and fails.
HANG_LIMIT_SECONDS = 60


def limited_memory():
    """An address-space limit, so that a run that reads an endless device
    fails quickly instead of taking the machine's memory."""
    if lib.sanitized() or lib.uses_runner():
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


class FileKindTest(lib.ScratchTestCase):
    def setUp(self):
        super().setUp()
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt", "a.txt;again.txt"))
        self.trace = self.dir / "trace.log"

    def run_zeltar(self, args, **env):
        """Runs to its end within the hang limit; exit code 0 and no output."""
        variables = {"ZELTAR_TRACE": lib.program_path(self.trace)}
        variables.update(env)
        result = subprocess.run(lib.command(lib.EXE, *args), cwd=self.dir,
                                env=lib.environment(**variables), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=HANG_LIMIT_SECONDS,
                                preexec_fn=limited_memory())
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        return lib.trace_events(self.trace)

    def entries(self, events):
        return [text for event, text in events if event == "entry"]

    @unittest.skipIf(lib.uses_runner(), "POSIX devices, FIFOs and sockets")
    def test_posix_text_inputs_that_are_not_regular_files(self):
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        (self.dir / "zero-link.txt").symlink_to("/dev/zero")
        cases = {"endless device": "/dev/zero", "symbolic link to it": "zero-link.txt",
                 "FIFO": "fifo", "empty device": "/dev/null"}
        for label, name in cases.items():
            with self.subTest(label):
                self.trace.unlink(missing_ok=True)
                events = self.run_zeltar(["x.tar", "/I" + name])
                self.assertEqual(self.entries(events), [])
                self.assertIn("not a disk file", [t for e, t in events if e == "list"][0])
                self.assertNotIn("X.TAR", lib.tree(self.dir))

    @unittest.skipIf(lib.uses_runner(), "POSIX devices, FIFOs and sockets")
    def test_posix_control_and_session_files_that_are_not_regular_files(self):
        temp = self.dir / "tmp"
        temp.mkdir()
        (temp / "ZELTAR.INI").symlink_to("/dev/zero")
        (temp / "Sessio.ini").symlink_to("/dev/zero")
        (temp / "QuilTerm.ini").symlink_to("/dev/zero")
        events = self.run_zeltar([], ZELTMP=temp)
        self.assertEqual(self.entries(events), [])
        self.assertIn("not a disk file", [t for e, t in events if e == "control"][0])

    @unittest.skipIf(lib.uses_runner(), "POSIX devices, FIFOs and sockets")
    def test_posix_archives_that_are_not_regular_files(self):
        fifo = self.dir / "FIFO.TAR"
        os.mkfifo(fifo)
        (self.dir / "ZERO.TAR").symlink_to("/dev/zero")
        (self.dir / "null.tar").symlink_to("/dev/null")
        for archive in ("fifo.tar", "zero.tar", "null.tar"):
            with self.subTest(archive):
                self.trace.unlink(missing_ok=True)
                events = self.run_zeltar([archive, "/Ilist.txt"])
                entries = self.entries(events)
                self.assertEqual(len(entries), 2)
                for entry in entries:
                    self.assertTrue(entry.endswith("not written: archive not opened: "
                                                   "not a disk file (a device, FIFO or socket)"),
                                    entry)

    @unittest.skipUnless(lib.under_wine(), "Windows devices")
    def test_windows_devices_as_archive_or_list_return_at_once(self):
        for device in ("AUX", "COM1", "CON", "NUL", "LPT1"):
            for args in ([device, "/Ilist.txt"], ["x.tar", "/I" + device],
                         [device + ".TAR", "/I" + device + ".TXT"]):
                with self.subTest(args=args):
                    self.trace.unlink(missing_ok=True)
                    events = self.run_zeltar(args)
                    for entry in self.entries(events):
                        self.assertIn("not written: archive not opened", entry)
                    self.assertNotIn("X.TAR", lib.tree(self.dir))

    def volume(self, content):
        """A drive letter whose raw device (\\\\.\\X:) is a loop device over a
        scratch file holding `content`: Wine takes it from the dosdevices
        link "x::". Gives the name and the backing file."""
        if not lib.under_wine():
            self.skipTest("a raw volume through a Windows drive letter (Wine)")
        prefix = os.environ.get("WINEPREFIX")
        if os.geteuid() != 0 or shutil.which("losetup") is None or not prefix:
            self.skipTest("needs root, losetup and a private WINEPREFIX")
        backing = lib.write(self.dir / "volume.img", content.ljust(1024 * 1024, b"\0"))
        made = subprocess.run(["losetup", "-f", "--show", os.fspath(backing)],
                              capture_output=True, text=True, timeout=HANG_LIMIT_SECONDS)
        if made.returncode != 0:
            self.skipTest(f"no loop device: {made.stderr.strip()}")
        device = made.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], timeout=HANG_LIMIT_SECONDS)
        devices = pathlib.Path(prefix) / "dosdevices"
        letter = next(c for c in "qrstuvwxy" if not os.path.lexists(devices / f"{c}::"))
        (devices / f"{letter}::").symlink_to(device)
        self.addCleanup((devices / f"{letter}::").unlink)
        return f"\\\\.\\{letter.upper()}:", backing

    def test_raw_volume_gets_nothing(self):
        # A volume is FILE_TYPE_DISK like a file: named as the archive it had
        # a header written over its first sector, as the trace every line,
        # and as the list file it was read.
        list_text = lib.crlf("a.txt;from-the-volume")
        for what, content in (("archive", b""), ("list", list_text), ("trace", b"")):
            with self.subTest(what):
                name, backing = self.volume(content)
                before = backing.read_bytes()
                self.trace.unlink(missing_ok=True)
                (self.dir / "X.TAR").unlink(missing_ok=True)
                if what == "trace":
                    lib.run(self, ["x.tar", "/Ilist.txt"], self.dir,
                            lib.environment(ZELTAR_TRACE=name))
                    lib.check_archive(self, self.dir / "X.TAR",
                                      [("a.txt", ALPHA), ("again.txt", ALPHA)])
                elif what == "archive":
                    entries = self.entries(self.run_zeltar([name, "/Ilist.txt"]))
                    self.assertEqual(len(entries), 2)
                    for entry in entries:
                        self.assertIn("archive not opened: not a disk file", entry)
                else:
                    events = self.run_zeltar(["x.tar", "/I" + name])
                    self.assertIn("not a disk file", [t for e, t in events if e == "list"][0])
                    self.assertNotIn("X.TAR", lib.tree(self.dir))
                subprocess.run(["sync"], timeout=HANG_LIMIT_SECONDS)
                self.assertEqual(backing.read_bytes(), before, "nothing written to the volume")

    def test_archive_named_as_the_list_file_gives_up_at_once(self):
        # The run's own list handle refuses the archive: no other process is
        # waited for, and the list is read to its end untouched.
        before = (self.dir / "list.txt").read_bytes()
        events = self.run_zeltar(["list.txt", "/Ilist.txt"])
        self.assertEqual([e for e, _ in events if e == "retry"], [])
        entries = self.entries(events)
        self.assertEqual(len(entries), 2)
        for entry in entries:
            self.assertIn("not written: archive not opened: sharing violation by a handle of "
                          "this run", entry)
        self.assertEqual((self.dir / "list.txt").read_bytes(), before)


if __name__ == "__main__":
    lib.main()
