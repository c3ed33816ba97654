"""Console interrupts (SIGINT, SIGQUIT) neither stop a run nor the commands it waits for."""

import os
import signal
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

ALPHA = b"alpha\n"


@unittest.skipIf(lib.uses_runner() or os.name != "posix", "POSIX signals on the native build")
class InterruptTest(lib.ScratchTestCase):
    def setUp(self):
        super().setUp()
        lib.write(self.dir / "a.txt", ALPHA)
        self.log = self.dir / "run.log"
        self.release = self.dir / "release"
        self.recorder = lib.program_path(lib.tool("record_run"))

    def interrupt_group(self, process):
        # Like Ctrl+C and Ctrl+\ at a terminal: the whole process group.
        for sig in (signal.SIGINT, signal.SIGQUIT):
            os.killpg(process.pid, sig)

    def test_interrupt_while_waiting_for_the_send_program(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        lib.write(self.dir / "tmp" / "ZELTAR.INI", lib.ini({"Tar": {
            "Archive": "out.tar", "FileList": "list.txt", "Send": "HTTP",
            "Chain": self.recorder + " chain"}}))
        env = lib.environment(ZELTMP=lib.program_path(self.dir / "tmp"), COMSPEC=self.recorder,
                            RECORD_RUN_LOG=lib.program_path(self.log),
                            RECORD_RUN_WAIT_FOR=lib.program_path(self.release))
        process = lib.start([], self.dir, env, start_new_session=True)
        lib.wait_until(lambda: lib.read_run_log(self.log), "the send program to start")
        self.interrupt_group(process)
        self.release.touch()
        lib.finish(self, process)
        records = lib.read_run_log(self.log)
        self.assertEqual([(r.event, r.args.split(" ")[0]) for r in records],
                         [("start", "/C"), ("end", "/C"), ("start", "chain"), ("end", "chain")])
        lib.check_archive(self, self.dir / "out.tar", [("a.txt", ALPHA)])

    def test_interrupt_during_the_list_loop(self):
        # Another process holds the archive, so the run waits at the first line
        # until it lets go: the signals come while the run is provably in its loop.
        count = 50
        lib.write(self.dir / "list.txt", lib.crlf(*(f"a.txt;d{i}/" for i in range(count))))
        archive = lib.write(self.dir / "X.TAR", b"")
        marker = lib.hold_file(self, archive, "rw", "none")

        trace = self.dir / "trace.log"
        process = lib.start(["x.tar", "/Ilist.txt"], self.dir, lib.environment(ZELTAR_TRACE=trace),
                          start_new_session=True)
        lib.wait_until(lambda: trace.exists() and b" retry " in trace.read_bytes(),
                     "the run waiting for the archive")
        self.interrupt_group(process)
        # The run keeps trying for 10 seconds; letting go takes milliseconds.
        marker.unlink()
        lib.finish(self, process)
        lib.check_archive(self, archive, [(f"d{i}/", None) for i in range(count)])


if __name__ == "__main__":
    lib.main()
