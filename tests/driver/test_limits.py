"""Runs at the system's limits: file size, memory, descriptors, no code-page modules.

Whatever the limit, a run ends with exit code 0 and prints nothing; an entry
that cannot be had is given up and the run goes on to its hand-off.
"""

import os
import pathlib
import resource
import subprocess
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

ALPHA = b"alpha\n"
BIG = b"b" * (200 * 1024)
# The address space that the shared C and C++ runtimes map besides the
# program's own (it starts in about 6 MiB): the limits below count from it.
RUNTIME = 3 << 20


def limits(**values):
    """A preexec function that sets the given resource limits (name: value) in the child."""
    def apply():
        for name, value in values.items():
            resource.setrlimit(getattr(resource, name), (value, value))
    return apply


@unittest.skipIf(lib.uses_runner(), "POSIX resource limits and descriptors")
class LimitTest(lib.ScratchTestCase):
    def setUp(self):
        super().setUp()
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "big.bin", BIG)
        self.temp = self.dir / "tmp"
        self.temp.mkdir()
        self.log = self.dir / "run.log"
        self.echo = self.dir / "echo.txt"

    def control(self, list_lines, chain):
        lib.write(self.dir / "list.txt", lib.crlf(*list_lines))
        lib.write(self.temp / "ZELTAR.INI", lib.ini({"Tar": {
            "Archive": "out.tar", "FileList": "list.txt", "Chain": chain}}))

    def run_limited(self, preexec=None, pass_fds=(), **env):
        """Runs in control-file mode; exit code 0 and no output, whatever the limits."""
        variables = {"ZELTMP": self.temp, "RECORD_RUN_LOG": self.log,
                     "ZELTAR_ECHO_FILE": self.echo}
        variables.update(env)
        result = subprocess.run(lib.command(lib.EXE), cwd=self.dir, env=lib.environment(**variables),
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=lib.RUN_TIMEOUT_SECONDS, preexec_fn=preexec,
                                pass_fds=pass_fds)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))

    def chained(self):
        return [r.args for r in lib.read_run_log(self.log) if r.event == "start"]

    def test_write_past_the_file_size_limit_takes_the_entry_back(self):
        # SIGXFSZ would end the run at the first write past the limit.
        self.control(["a.txt;one", "big.bin;big", "a.txt;two"], f"{lib.tool('record_run')} after")
        self.run_limited(limits(RLIMIT_FSIZE=100 * 1024))
        # The failed entry's data stays behind the end marker, up to the limit;
        # the archive never shrinks.
        data = (self.dir / "out.tar").read_bytes()
        headers, end = lib.raw_headers(data)
        self.assertEqual([(h.name, h.size) for h in headers], [(b"one", 6), (b"two", 6)])
        self.assertEqual(data[end:end + 1024], bytes(1024))
        self.assertEqual(len(data), 100 * 1024)
        self.assertEqual([(e.name, e.data) for e in lib.list_entries(self.dir / "out.tar")],
                         [("one", ALPHA), ("two", ALPHA)])
        self.assertEqual(self.chained(), ["after"])

    def test_started_commands_get_the_file_size_signal_back(self):
        self.control(["a.txt;one"], f"{lib.tool('echo_args')} x")
        self.run_limited()
        self.assertIn("sigxfsz default", self.echo.read_text().splitlines())

    @unittest.skipIf(lib.sanitized(), "a sanitizer build needs a large address space")
    def test_lines_and_entries_that_cannot_get_their_memory_are_given_up(self):
        # A 20 MiB line cannot be read whole within 16 MiB of address space (beyond
        # the runtimes'); a 6 MiB one can within 12 MiB (it takes its length), but when
        # it has no ";" and backslashes, its entry then cannot get the memory for its
        # name apart from its path, and gives its line's memory back for the trace.
        cases = {"line": ("x" * (20 << 20) + ";huge", RUNTIME + (16 << 20),
                          r"^line 2 given up: out of memory for the line$"),
                 "entry": ("y\\" * (3 << 20), RUNTIME + (12 << 20),
                           r'^line 2 archive "out.tar" local "" name "" not written: out of memory$')}
        for label, (line, limit, outcome) in cases.items():
            with self.subTest(label):
                self.log.unlink(missing_ok=True)
                (self.dir / "out.tar").unlink(missing_ok=True)
                self.control(["a.txt;one", line, "a.txt;two"], f"{lib.tool('record_run')} after")
                trace = self.dir / "trace.log"
                trace.unlink(missing_ok=True)
                self.run_limited(limits(RLIMIT_AS=limit), ZELTAR_TRACE=trace)
                lib.check_archive(self, self.dir / "out.tar", [("one", ALPHA), ("two", ALPHA)])
                self.assertEqual(self.chained(), ["after"])
                entries = [text for event, text in lib.trace_events(trace) if event == "entry"]
                self.assertRegex(entries[1], outcome)
                self.assertEqual(len(entries), 3)

    def test_descriptors_inherited_by_the_run_are_not_passed_on(self):
        self.control(["a.txt;one"], f"{lib.tool('echo_args')} x")
        with open(self.dir / "inherited.txt", "wb") as held:
            os.set_inheritable(held.fileno(), True)
            self.run_limited(pass_fds=(held.fileno(),))
        record = self.echo.read_text().splitlines()
        self.assertIn("sigint ignored", record)
        self.assertEqual([line for line in record if line.startswith("fd ")], [])

    def test_code_pages_that_cannot_be_loaded_fall_back(self):
        # iconv may find no modules, no free descriptor or no memory to load
        # them: a code page it cannot load gives way to the default one, and
        # the defaults need no modules at all.
        cases = {
            "few descriptors, defaults": (limits(RLIMIT_NOFILE=4), {}),
            "few descriptors, 850": (limits(RLIMIT_NOFILE=4), {"ZELTAR_OEM_CP": "850"}),
            "few descriptors, 850 and 1250": (
                limits(RLIMIT_NOFILE=4), {"ZELTAR_OEM_CP": "850", "ZELTAR_ANSI_CP": "1250"}),
            "modules not found, 850": (None, {"ZELTAR_OEM_CP": "850", "GCONV_PATH": "empty"}),
        }
        if not lib.sanitized():
            cases["small address space, defaults"] = (limits(RLIMIT_AS=RUNTIME + (4 << 20)), {})
            cases["small address space, 850"] = (limits(RLIMIT_AS=RUNTIME + (4 << 20)),
                                                  {"ZELTAR_OEM_CP": "850"})
        (self.dir / "empty").mkdir()
        self.control(["a.txt;one"], "")
        for label, (preexec, env) in cases.items():
            with self.subTest(label):
                trace = self.dir / "trace.log"
                trace.unlink(missing_ok=True)
                (self.dir / "out.tar").unlink(missing_ok=True)
                # The trace holds a descriptor from the start: iconv finds none
                # free once the session is read.
                self.run_limited(preexec, ZELTAR_TRACE=trace, **env)
                if (self.dir / "out.tar").exists():
                    lib.check_archive(self, self.dir / "out.tar", [("one", ALPHA)])


if __name__ == "__main__":
    lib.main()
