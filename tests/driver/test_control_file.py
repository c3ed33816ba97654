"""End-to-end runs in control-file mode: settings from ZELTAR.INI, then the hand-off."""

import os
import pathlib
import shutil
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

ALPHA = b"alpha\n"
BRAVO = b"bravo\n" * 100


class ControlFileTest(lib.ScratchTestCase):
    """Runs without arguments; record_run stands in for COMSPEC and the chain."""

    def setUp(self):
        super().setUp()
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "b.txt", BRAVO)
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt", "b.txt;b.txt"))
        self.temp = self.dir / "tmp"
        self.temp.mkdir()
        self.log = self.dir / "run.log"
        self.recorder = lib.program_path(lib.tool("record_run"))

    def control(self, tar, files=None):
        sections = {"Tar": tar}
        if files:
            sections["Files"] = files
        lib.write(self.temp / "ZELTAR.INI", lib.ini(sections))

    def run_zeltar(self, *args, **env):
        variables = {"ZELTMP": lib.program_path(self.temp), "COMSPEC": self.recorder,
                     "ZELROOT": "R\\", "RECORD_RUN_LOG": lib.program_path(self.log)}
        variables.update(env)
        lib.run(self, list(args), self.dir, lib.environment(**variables))
        return lib.read_run_log(self.log)

    def started(self, records):
        return [r.args for r in records if r.event == "start"]

    def send_args(self, program, temp=None):
        temp = lib.program_path(self.temp) + lib.PREFIX_SEPARATOR if temp is None else temp
        return f"/C QLAUNCH /M R\\{program} {temp}"

    def test_send_mode_in_any_letter_case(self):
        cases = {"HTTP": "ZELHTTP", "http": "ZELHTTP", "Http": "ZELHTTP",
                 "FTP": "ZELFTP", "ftp": "ZELFTP", "fTp": "ZELFTP"}
        for value, program in cases.items():
            with self.subTest(send=value):
                self.log.unlink(missing_ok=True)
                self.control({"Send": value})
                self.assertEqual(self.started(self.run_zeltar()), [self.send_args(program)])

    def test_other_send_values_start_only_the_chain(self):
        for value in (" HTTP", "HTTP ", "FTP\t", "HTTPS", "SMTP", ""):
            with self.subTest(send=value):
                self.log.unlink(missing_ok=True)
                self.control({"Send": value, "Chain": self.recorder + " chain"})
                self.assertEqual(self.started(self.run_zeltar()), ["chain"])

    def test_http_without_chain_starts_exactly_the_send_command(self):
        self.control({"Archive": "out.tar", "FileList": "list.txt", "Send": "HTTP"})
        records = self.run_zeltar()
        self.assertEqual([r.event for r in records], ["start", "end"])
        self.assertEqual(records[0].argv0, self.recorder)
        self.assertEqual(records[0].args, self.send_args("ZELHTTP"))
        self.assertEqual(records[0].cwd, lib.program_path(self.dir))
        lib.check_archive(self, self.dir / "out.tar", [("a.txt", ALPHA), ("b.txt", BRAVO)])

    def test_chain_starts_after_the_send_program_ended(self):
        self.control({"Send": "ftp", "Chain": self.recorder + " chain  one"})
        records = self.run_zeltar(RECORD_RUN_SLEEP_MS="300")
        self.assertEqual([(r.event, r.args) for r in records],
                         [("start", self.send_args("ZELFTP")), ("end", self.send_args("ZELFTP")),
                          ("start", "chain one"), ("end", "chain one")])
        self.assertLessEqual(records[1].ns, records[2].ns)

    def test_exit_codes_are_ignored(self):
        self.control({"Send": "HTTP", "Chain": self.recorder + " chain"})
        records = self.run_zeltar(RECORD_RUN_EXIT_CODE="3")
        self.assertEqual(self.started(records), [self.send_args("ZELHTTP"), "chain"])

    def test_chain_is_cut_to_256_code_units(self):
        command = self.recorder + " " + "x" * 300
        self.control({"Chain": command})
        self.assertEqual(self.started(self.run_zeltar()), [command[:256].split(" ", 1)[1]])

    def test_without_comspec_only_the_chain_starts(self):
        self.control({"Send": "HTTP", "Chain": self.recorder + " chain"})
        self.assertEqual(self.started(self.run_zeltar(COMSPEC=None)), ["chain"])

    def test_unstartable_chain_is_skipped(self):
        self.control({"Send": "HTTP", "Chain": lib.program_path(self.dir / "missing") + " x"})
        self.assertEqual(self.started(self.run_zeltar()), [self.send_args("ZELHTTP")])

    def test_no_control_file_does_nothing(self):
        before = lib.tree(self.dir)
        self.assertEqual(self.run_zeltar(), [])
        self.assertEqual(lib.tree(self.dir), before)

    def test_missing_file_list_still_runs_the_chain(self):
        self.control({"Archive": "out.tar", "Chain": self.recorder + " chain"})
        self.assertEqual(self.started(self.run_zeltar()), ["chain"])
        self.assertNotIn("out.tar", lib.tree(self.dir))

    def test_missing_list_file_still_runs_the_hand_off(self):
        self.control({"Archive": "out.tar", "FileList": "missing.txt", "Send": "HTTP"})
        self.assertEqual(self.started(self.run_zeltar()), [self.send_args("ZELHTTP")])
        self.assertNotIn("out.tar", lib.tree(self.dir))

    def test_values_are_used_as_read(self):
        # Quotes around a value are removed; names are not upper-cased.
        self.control({"Archive": '"my arc.tar"', "FileList": '"list.txt"'},
                     files={"1": "a.txt", "2": "b.txt"})
        self.run_zeltar()
        self.assertIn("my arc.tar", lib.tree(self.dir))
        lib.check_archive(self, self.dir / "my arc.tar", [("a.txt", ALPHA), ("b.txt", BRAVO)])

    def test_chain_can_archive_the_same_list_again(self):
        # The list file is released before the hand-off.
        chain = lib.program_path(lib.EXE) + " second.tar /Ilist.txt"
        self.control({"Archive": "first.tar", "FileList": "list.txt", "Chain": chain})
        self.run_zeltar()
        for archive in ("first.tar", "SECOND.TAR"):
            lib.check_archive(self, self.dir / archive, [("a.txt", ALPHA), ("b.txt", BRAVO)])

    def test_example_paths(self):
        # D:\SUITE\ stays text; the temp dir is relative to the current directory.
        temp = "SUITE\\TMP\\T01\\"
        lib.write(self.dir / "SUITE" / "TMP" / "T01" / "ZELTAR.INI", lib.ini({"Tar": {"Send": "HTTP"}}))
        records = self.run_zeltar(ZELROOT="D:\\SUITE\\", ZELTMP=temp)
        self.assertEqual(self.started(records), [f"/C QLAUNCH /M D:\\SUITE\\ZELHTTP {temp}"])

    def test_terminal_dir_from_session_file_when_zeltmp_is_unset(self):
        terminal = self.dir / "term"
        lib.write(terminal / "ZELTAR.INI",
                lib.ini({"Tar": {"Archive": "out.tar", "FileList": "list.txt", "Send": "HTTP"}}))
        lib.write(self.dir / "Sessio.ini", lib.ini({"Terminal": {"Dir": lib.program_path(terminal)}}))
        records = self.run_zeltar(ZELTMP=None)
        self.assertEqual(self.started(records),
                         [self.send_args("ZELHTTP", lib.program_path(terminal) + lib.PREFIX_SEPARATOR)])
        lib.check_archive(self, self.dir / "out.tar", [("a.txt", ALPHA), ("b.txt", BRAVO)])

    def test_send_with_interpreter_syntax_in_its_directories_is_not_started(self):
        # cmd.exe reads these as syntax: unquoted in the send command, a
        # directory holding one could start a second command. On Windows such
        # a send is not started (the chain still is); POSIX runs no shell.
        windows = lib.EXE.endswith(".exe")
        trace = self.dir / "trace.log"
        chain = self.recorder + " chain"
        self.control({"Send": "HTTP", "Chain": chain})
        for character in '&|<>^%"':
            for where in ("temp-dir", "root-dir"):
                with self.subTest(character=character, where=where):
                    self.log.unlink(missing_ok=True)
                    trace.unlink(missing_ok=True)
                    sep = lib.PREFIX_SEPARATOR
                    root, temp = "R\\", lib.program_path(self.temp) + sep
                    variables = {"ZELTAR_TRACE": lib.program_path(trace)}
                    if where == "temp-dir":
                        # Still the folder of the control file: Windows drops
                        # "NAME\.." from a path before it looks at the name.
                        (self.temp / f"A{character}B").mkdir(exist_ok=True)
                        temp += f"A{character}B{sep}..{sep}"
                        variables["ZELTMP"] = temp
                    else:
                        root = f"A{character}B\\"
                        variables["ZELROOT"] = root
                    started = self.started(self.run_zeltar(**variables))
                    commands = [text for event, text in lib.trace_events(trace)
                                if event == "command"]
                    if windows:
                        self.assertEqual(started, ["chain"])
                        self.assertRegex(commands[0], rf"^send .* not started: its {where} holds ")
                    else:
                        # The quote only groups when the command line is split.
                        expected = f"/C QLAUNCH /M {root}ZELHTTP {temp}".replace('"', "")
                        self.assertEqual(started, [expected, "chain"])
                        self.assertRegex(commands[0], r"^send .* starting$")

    @unittest.skipUnless(lib.under_wine(), "Windows' own command interpreter, cmd.exe")
    def test_real_command_interpreter_runs_no_second_command(self):
        # Through the real cmd.exe, a temp dir holding "&" ran the program
        # behind it, "%OS%" was expanded and "^" dropped. QLAUNCH and rec are
        # record_run, where cmd.exe looks first: in the current directory.
        for name in ("QLAUNCH.exe", "rec.exe"):
            shutil.copy(lib.tool("record_run"), self.dir / name)
        self.control({"Send": "HTTP", "Chain": self.recorder + " chain"})
        for folder in ("A & rec.exe injected", "A%OS%B", "A^B"):
            with self.subTest(folder=folder):
                self.log.unlink(missing_ok=True)
                (self.temp / folder).mkdir()
                temp = lib.program_path(self.temp) + f"\\{folder}\\..\\"
                records = self.run_zeltar(ZELTMP=temp, COMSPEC="C:\\windows\\system32\\cmd.exe")
                self.assertEqual([(pathlib.PureWindowsPath(r.argv0).name, r.args)
                                  for r in records if r.event == "start"],
                                 [("record_run.exe", "chain")])


if __name__ == "__main__":
    lib.main()
