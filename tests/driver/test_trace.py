"""The opt-in trace: what ZELTAR_TRACE records, and that a run does the same with it as without."""

import datetime
import os
import pathlib
import re
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

ALPHA = b"alpha\n"
BRAVO = b"bravo " * 200  # more than one block

LINE = re.compile(rb"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ([a-z-]+)(?: (.*))?")


# Windows text files end their lines in CR LF, POSIX ones in LF.
LINE_END = b"\r\n" if lib.EXE.endswith(".exe") else b"\n"


def read_stamped_trace(test, path):
    """The trace's lines as (stamp, event, details); every line must be well
    formed and end as the system's text lines end."""
    data = pathlib.Path(path).read_bytes()
    test.assertTrue(data.endswith(LINE_END), "the trace ends with a whole line")
    if LINE_END == b"\n":
        test.assertNotIn(b"\r", data)
    lines = []
    for line in data[:-len(LINE_END)].split(LINE_END):
        match = LINE.fullmatch(line)
        test.assertIsNotNone(match, line)
        lines.append((datetime.datetime.strptime(match[1].decode(), "%Y-%m-%d %H:%M:%S.%f"),
                      match[2].decode(), (match[3] or b"").decode("latin-1")))
    stamps = [stamp for stamp, _, _ in lines]
    test.assertEqual(stamps, sorted(stamps), "time stamps never go back")
    test.assertLess(abs(stamps[-1] - datetime.datetime.now()), datetime.timedelta(hours=14),
                    "local time stamps")
    return lines


def read_trace(test, path):
    """The trace's events as (event, details) text pairs."""
    return [(event, text) for _, event, text in read_stamped_trace(test, path)]


def quoted(text):
    """Text as the trace quotes it: a quote and a backslash escaped, so that a
    line reads one way only."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def details(events, event):
    return [text for name, text in events if name == event]


def masked(data):
    """Archive bytes with each header's mtime and chksum fields blanked: they
    hold the moment of the append, the rest must be the same in every run."""
    headers, _ = lib.raw_headers(data)
    data = bytearray(data)
    for header in headers:
        data[header.offset + 136:header.offset + 156] = b" " * 20
    return bytes(data)


class TraceTest(lib.ScratchTestCase):
    def setUp(self):
        super().setUp()
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "b.txt", BRAVO)
        (self.dir / "sub").mkdir()
        self.temp = self.dir / "tmp"
        self.temp.mkdir()
        self.log = self.dir / "run.log"
        self.trace = self.dir / "trace.log"
        self.recorder = lib.program_path(lib.tool("record_run"))

    def variables(self, **extra):
        variables = {"ZELTMP": lib.program_path(self.temp), "COMSPEC": self.recorder,
                     "ZELROOT": "R\\", "RECORD_RUN_LOG": lib.program_path(self.log)}
        variables.update(extra)
        return variables

    def run_with_and_without(self, args, archive, before_each=None, **variables):
        """Runs once without the trace and once with it, from the same files,
        and checks that both give the same archive and start the same commands.
        Gives the traced run's events."""
        results = []
        trace_file = variables.pop("trace", self.trace)
        for trace in (None, lib.program_path(trace_file)):
            if before_each:
                before_each()
            (self.dir / archive).unlink(missing_ok=True)
            self.log.unlink(missing_ok=True)
            lib.run(self, args, self.dir, lib.environment(**self.variables(ZELTAR_TRACE=trace,
                                                                       **variables)))
            path = self.dir / archive
            results.append((masked(path.read_bytes()) if path.exists() else None,
                            [(r.event, r.cwd, r.argv0, r.args) for r in lib.read_run_log(self.log)]))
        self.assertEqual(results[0], results[1], "the trace changes nothing")
        return read_trace(self, self.trace) if trace_file == self.trace else None

    def test_argument_mode(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt", "b.txt ; docs\\b.txt", "sub;sub/"))
        events = self.run_with_and_without(["", "x.tar", "/Ilist.txt", "extra"], "X.TAR")
        lib.check_archive(self, self.dir / "X.TAR",
                        [("a.txt", ALPHA), ("docs/b.txt", BRAVO), ("sub/", None)])
        self.assertEqual(events[0][0], "start")
        self.assertEqual(details(events, "arguments"), ['4 "" "X.TAR" "/ILIST.TXT" "EXTRA"'])
        self.assertEqual(details(events, "mode"), ["arguments (4 arguments)"])
        values = details(events, "value")
        self.assertIn('archive "X.TAR" from command line slot 2', values)
        self.assertIn('list-file "LIST.TXT" from option /I in slot 3', values)
        self.assertIn('chain "" from nothing (argument mode)', values)
        self.assertIn('send "" from nothing (argument mode)', values)
        self.assertEqual(details(events, "list"),
                         ['"LIST.TXT" opened', '"LIST.TXT" ended after 3 lines and closed'])
        self.assertEqual(details(events, "entry"), [
            'line 1 archive "X.TAR" local "a.txt" name "a.txt" offset 0 size 6 written',
            'line 2 archive "X.TAR" local "b.txt" name "docs/b.txt" offset 1024 size 1200 written',
            'line 3 archive "X.TAR" local "sub" name "sub/" offset 3072 size 0 written'])
        self.assertEqual(details(events, "command"),
                         ['send none (send mode "" is neither "HTTP" nor "FTP")',
                          "chain none (chain command empty)"])
        self.assertEqual(events[-1], ("end", "exit code 0"))

    def test_control_file_mode_with_send_and_chain(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        chain = self.recorder + " --user=alice --password=hunter2"
        lib.write(self.temp / "ZELTAR.INI", lib.ini({"Tar": {
            "Archive": "out.tar", "FileList": "list.txt", "Send": "http", "Chain": chain}}))
        events = self.run_with_and_without([], "out.tar", RECORD_RUN_EXIT_CODE="3")
        lib.check_archive(self, self.dir / "out.tar", [("a.txt", ALPHA)])

        control = lib.program_path(self.temp) + lib.PREFIX_SEPARATOR + "ZELTAR.INI"
        source = f" from control file {quoted(control)} [Tar] "
        self.assertEqual(details(events, "mode"), ["control-file (no arguments)"])
        self.assertEqual(details(events, "control"), [f"{quoted(control)} found"])
        values = details(events, "value")
        self.assertIn('archive "out.tar"' + source + "Archive", values)
        self.assertIn('list-file "list.txt"' + source + "FileList", values)
        self.assertIn("chain (set, not written)" + source + "Chain", values)
        self.assertIn('send "HTTP"' + source + "Send (upper-cased)", values)
        send = "send " + quoted(f"{self.recorder} /C QLAUNCH /M R\\ZELHTTP "
                                f"{lib.program_path(self.temp)}{lib.PREFIX_SEPARATOR}")
        self.assertEqual(details(events, "command"),
                         [send + " starting", send + " ended with exit code 3",
                          "chain starting (its text is not written)",
                          f"chain program {quoted(self.recorder)} ended with exit code 3"])
        # The chain's arguments may hold credentials: they never reach the trace.
        trace = self.trace.read_bytes()
        for secret in (b"alice", b"hunter2", b"--user", b"--password"):
            self.assertNotIn(secret, trace)

    def test_noback_alone_and_missing_files_are_explained(self):
        events = self.run_with_and_without(["/noback"], "out.tar")
        self.assertEqual(details(events, "mode"), ['control-file ("/NOBACK" alone)'])
        control = details(events, "control")
        self.assertEqual(len(control), 1)
        self.assertRegex(control[0], r'ZELTAR\.INI" not opened: not found.+ \(values empty\)$')

        self.trace.unlink()
        events = self.run_with_and_without(["x.tar", "/Imissing.txt"], "X.TAR")
        [listed] = details(events, "list")
        self.assertRegex(listed, r'^"MISSING\.TXT" not opened: not found')

        self.trace.unlink()
        events = self.run_with_and_without(["x.tar"], "X.TAR")
        self.assertEqual(details(events, "mode"), ["arguments (1 argument)"])
        self.assertEqual(details(events, "list"), ["none: the list-file name is empty"])

    def test_a_trace_file_that_is_an_input_or_the_archive_is_never_written(self):
        # Named as the archive, the list, the control file or an INI file of
        # the run, the trace file gets nothing: the run is the same as
        # without the trace, and every input keeps its bytes.
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt", "b.txt;b.txt"))
        control = lib.ini({"Tar": {"Archive": "out.tar", "FileList": "list.txt", "Send": "http"}})
        terminal = lib.ini({"Sistema": {"Idioma": "CAT"}})
        cases = {
            "the archive, argument mode": (["x.tar", "/Ilist.txt"], "X.TAR", "X.TAR"),
            "the list file": (["x.tar", "/Ilist.txt"], "X.TAR", "list.txt"),
            "the archive, control-file mode": ([], "out.tar", "out.tar"),
            "the control file": ([], "out.tar", "tmp/ZELTAR.INI"),
            "the session's QuilTerm.ini": ([], "out.tar", "tmp/QuilTerm.ini"),
        }
        for label, (args, archive, trace) in cases.items():
            with self.subTest(label):
                lib.write(self.temp / "ZELTAR.INI", control)
                lib.write(self.temp / "QuilTerm.ini", terminal)
                inputs = {name: (self.dir / name).read_bytes()
                          for name in ("list.txt", "tmp/ZELTAR.INI", "tmp/QuilTerm.ini")}
                self.run_with_and_without(args, archive, trace=self.dir / trace)
                lib.check_archive(self, self.dir / archive, [("a.txt", ALPHA), ("b.txt", BRAVO)])
                for name, data in inputs.items():
                    self.assertEqual((self.dir / name).read_bytes(), data, name)

    def test_a_trace_file_listed_as_a_source_is_archived_with_its_data(self):
        # The trace's handle is not one the run appends through: the source
        # is read as a file that another program writes, as far as it goes.
        logs = self.dir / "logs"
        logs.mkdir()
        lib.write(logs / "trace.log", b"an earlier run's line" + LINE_END)
        lib.write(self.dir / "list.txt", lib.crlf("logs/trace.log;logs/trace.log", "a.txt;a.txt"))
        lib.run(self, ["x.tar", "/Ilist.txt"], self.dir, lib.environment(
            **self.variables(ZELTAR_TRACE=lib.program_path(logs / "trace.log"))))
        entries = lib.list_entries(self.dir / "X.TAR")
        self.assertEqual([e.name for e in entries], ["logs/trace.log", "a.txt"])
        traced = (logs / "trace.log").read_bytes()
        copied = entries[0].data
        self.assertTrue(copied.startswith(b"an earlier run's line" + LINE_END + b"2"), copied)
        self.assertEqual(copied, traced[:len(copied)], "the trace file's data as it was")
        earlier = len(b"an earlier run's line" + LINE_END)
        lib.write(self.trace, traced[earlier:])
        [first, second] = details(read_trace(self, self.trace), "entry")
        self.assertRegex(first, r'^line 1 archive "X\.TAR" local "logs/trace\.log" .* size '
                                rf"{len(copied)} written \(source read while another")
        self.assertTrue(second.endswith(" written"), second)

    def test_where_the_temp_dir_and_the_code_pages_came_from(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        lib.write(self.dir / "Sessio.ini", lib.ini({"Terminal": {"Dir": "from-session"}}))
        # Without ZELTMP the session file comes from the current directory.
        cases = {"ZELTMP": ({}, r'".+" from ZELTMP'),
                 "Sessio.ini": ({"ZELTMP": None}, r'"from-session(\\\\|/)?" from Sessio\.ini '
                                                  r"\[Terminal\] Dir"),
                 "TERM": ({"ZELTMP": None, "TERM": "term-dir"}, r'"term-dir(\\\\|/)?" from TERM'),
                 "nothing": ({"ZELTMP": None}, r'"" from nothing \(ZELTMP, Sessio\.ini '
                                               r"\[Terminal\] Dir and TERM empty\)")}
        for label, (variables, source) in cases.items():
            with self.subTest(label):
                if label == "TERM":
                    (self.dir / "Sessio.ini").unlink()
                self.trace.unlink(missing_ok=True)
                events = self.run_with_and_without(["x.tar", "/Ilist.txt"], "X.TAR", **variables)
                self.assertRegex(details(events, "session")[0],
                                 rf'^temp-dir {source}, root-dir "R\\\\" from ZELROOT$')
                self.assertRegex(details(events, "code-pages")[0],
                                 r"^ANSI \d+ from the locale, OEM \d+ from the locale$")

    @unittest.skipIf(lib.under_wine(), "Windows takes its code pages from the system alone")
    def test_code_page_overrides_taken_and_refused(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        events = self.run_with_and_without(["x.tar", "/Ilist.txt"], "X.TAR", ZELTAR_ANSI_CP="850",
                                           ZELTAR_OEM_CP="500")
        self.assertRegex(details(events, "code-pages")[0],
                         r'^ANSI 850 from ZELTAR_ANSI_CP, OEM \d+ from the locale \(ZELTAR_OEM_CP '
                         r'"500" refused: .+\)$')

    def test_sync_mode_and_where_it_came_from(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        for value, line in ((None, "sync entry from the default (ZELTAR_SYNC unset or empty)"),
                            ("", "sync entry from the default (ZELTAR_SYNC unset or empty)"),
                            ("Run", "sync run from ZELTAR_SYNC"),
                            ("NONE", "sync none from ZELTAR_SYNC"),
                            ("entry", "sync entry from ZELTAR_SYNC"),
                            ("always", 'sync entry from the default (ZELTAR_SYNC "always" '
                                       'refused: not entry, run or none)')):
            with self.subTest(value=value):
                self.trace.unlink(missing_ok=True)  # the trace is appended to
                events = self.run_with_and_without(["x.tar", "/Ilist.txt"], "X.TAR",
                                                   ZELTAR_SYNC=value)
                self.assertEqual([v for v in details(events, "value") if v.startswith("sync ")],
                                 [line])
                self.assertEqual(details(events, "flush"),
                                 [] if value == "NONE" else ['archive "X.TAR" flushed'])

    def test_options_without_effect_are_named(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        events = self.run_with_and_without(["x.tar", "/Ifirst.txt", "/v", "/Ilist.txt", "-q"],
                                           "X.TAR")
        self.assertEqual(details(events, "option"), [
            '"/IFIRST.TXT" in slot 2 ignored: a later /I names the list file',
            '"/V" in slot 3 ignored', '"-Q" in slot 5 ignored'])
        lib.check_archive(self, self.dir / "X.TAR", [("a.txt", ALPHA)])

    def test_send_command_is_cut_to_256_code_units(self):
        # A long root dir puts the cut inside its run of R's, whatever the
        # length of the build's path: the program started and the trace both
        # get exactly the first 256 code units, and one unit more shows.
        prefix = f"{self.recorder} /C QLAUNCH /M "
        self.assertLess(len(prefix), 236, "the recorder's path leaves no room for the cut")
        root = "R" * (256 - len(prefix) + 20) + "\\"
        lib.write(self.temp / "ZELTAR.INI", lib.ini({"Tar": {"Send": "HTTP"}}))
        events = self.run_with_and_without([], "out.tar", ZELROOT=root)
        whole = (f"{self.recorder} /C QLAUNCH /M {root}ZELHTTP "
                 f"{lib.program_path(self.temp)}{lib.PREFIX_SEPARATOR}")
        self.assertGreater(len(whole), 257)
        cut = whole[:256]
        started = [r.args for r in lib.read_run_log(self.log) if r.event == "start"]
        self.assertEqual(started, [cut.split(" ", 1)[1]])
        send = "send " + quoted(cut)
        self.assertEqual(details(events, "command")[:2],
                         [send + " starting", send + " ended with exit code 0"])

    def test_commands_that_cannot_start(self):
        missing = lib.program_path(self.dir / "missing") + " secret"
        lib.write(self.temp / "ZELTAR.INI", lib.ini({"Tar": {"Send": "FTP", "Chain": missing}}))
        events = self.run_with_and_without([], "out.tar", COMSPEC=None)
        commands = details(events, "command")
        self.assertEqual(len(commands), 4)
        self.assertEqual(commands[0], "send " + quoted(f" /C QLAUNCH /M R\\ZELFTP "
                                                       f"{lib.program_path(self.temp)}{lib.PREFIX_SEPARATOR}")
                         + " starting")
        self.assertRegex(commands[1], r"^send .* not started: \w")
        # Not started: the system's reason in words, nothing of the chain's
        # text, not even its program.
        self.assertEqual(commands[2], "chain starting (its text is not written)")
        self.assertRegex(commands[3], r"^chain not started: not found: \S.* \(\d+\)$")
        self.assertNotIn(b"secret", self.trace.read_bytes())
        self.assertNotIn(b"missing", self.trace.read_bytes())

    def test_empty_values_say_why(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        control = lib.program_path(self.temp) + lib.PREFIX_SEPARATOR + "ZELTAR.INI"
        source = f" from control file {quoted(control)} [Tar] Archive"
        cases = {"no such section": ["[Tarr]", "Archive=x.tar", "FileList=list.txt"],
                 "no such key": ["[Tar]", "Archiv=x.tar", "FileList=list.txt"],
                 "the value is empty": ["[Tar]", "Archive=", "FileList=list.txt"]}
        for why, lines in cases.items():
            with self.subTest(why):
                self.trace.unlink(missing_ok=True)
                lib.write(self.temp / "ZELTAR.INI", lib.crlf(*lines))
                events = self.run_with_and_without([], "x.tar")
                self.assertIn(f'archive "" ({why}){source}', details(events, "value"))
                self.assertIn('chain "" (no such key)' if why != "no such section"
                              else 'chain "" (no such section)',
                              [v.split(" from ")[0] for v in details(events, "value")])
                if why == "no such section":
                    continue  # no list file either
                self.assertEqual(details(events, "entry"), [
                    'line 1 archive "" local "a.txt" name "a.txt" not written: '
                    "the archive name is empty"])
                self.assertEqual(details(events, "list")[-1],
                                 '"list.txt" ended after 1 line and closed')

    def test_malformed_chains_leak_nothing(self):
        # A leading blank or an unbalanced quote leaves no program name that
        # could be told from the arguments: the trace names only a program
        # that the system started.
        chains = {"leading blank": f" {self.recorder} --password=hunter2",
                  "unbalanced quote": f'"{self.recorder} --password=hunter2',
                  "quoted secret first": '"hunter2" --password=hunter2',
                  "blank then secret": "  hunter2 x"}
        for label, chain in chains.items():
            with self.subTest(label):
                self.trace.unlink(missing_ok=True)
                lib.write(self.temp / "ZELTAR.INI", lib.ini({"Tar": {"Chain": chain}}))
                lib.run(self, [], self.dir, lib.environment(
                    **self.variables(ZELTAR_TRACE=lib.program_path(self.trace))))
                trace = self.trace.read_bytes()
                self.assertNotIn(b"hunter2", trace)
                self.assertNotIn(b"password", trace)
                commands = details(read_trace(self, self.trace), "command")
                self.assertEqual(commands[1], "chain starting (its text is not written)")
                self.assertRegex(commands[2], r"^chain not started: \w|^chain program " +
                                 re.escape(quoted(self.recorder)) + " ended with exit code 0$")

    def test_sources_that_cannot_be_opened(self):
        lib.write(self.dir / "list.txt",
                lib.crlf("sub;from a directory", "nodir\\x.txt;from a missing directory",
                       "a.txt;tab\there", "missing.txt;missing", "empty.txt;empty"))
        lib.write(self.dir / "empty.txt", b"")
        # Each run finds the source missing and creates it anew.
        self.addCleanup((self.dir / "missing.txt").unlink, missing_ok=True)
        events = self.run_with_and_without(["x.tar", "/Ilist.txt"], "X.TAR",
                                           before_each=lambda: (self.dir / "missing.txt").unlink(
                                               missing_ok=True))
        lib.check_archive(self, self.dir / "X.TAR", [("from a directory", b""),
                                                    ("from a missing directory", b""),
                                                    ("tab\there", ALPHA), ("missing", b""),
                                                    ("empty", b"")])
        self.assertEqual((self.dir / "missing.txt").read_bytes(), b"")
        entries = details(events, "entry")
        self.assertEqual(len(entries), 5)
        # A missing source, created empty as designed, is told from a real empty file.
        self.assertEqual(entries[3:], [
            'line 4 archive "X.TAR" local "missing.txt" name "missing" offset 2048 size 0'
            " written empty (source missing: created empty)",
            'line 5 archive "X.TAR" local "empty.txt" name "empty" offset 2560 size 0 written'])
        self.assertRegex(entries[0], r'^line 1 archive "X\.TAR" local "sub" name "from a directory"'
                                     r" offset 0 size 0 written empty \(source not opened: "
                                     r"access denied: .+\)$")
        self.assertRegex(entries[1], r'^line 2 .* local "nodir\\\\x\.txt" .* offset 512 size 0'
                                     r" written empty \(source not opened: path not found: .+\)$")
        # A TAB in a name is escaped, so the event stays one line of its own.
        self.assertEqual(entries[2], 'line 3 archive "X.TAR" local "a.txt" name "tab\\there"'
                                     " offset 1024 size 6 written")
        self.assertNotIn(b"\t", self.trace.read_bytes())

    def test_archive_that_is_not_a_tar_archive(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        args = ["x.tar", "/Ilist.txt"]
        environment = lib.environment(ZELTAR_TRACE=lib.program_path(self.trace))
        lib.run(self, args, self.dir, environment)
        archive = self.dir / "X.TAR"
        damaged = archive.read_bytes()[:1024] + b"x" * 1024
        cut = archive.read_bytes()[:512 + 3]  # a.txt says 6 bytes; 3 are there
        cases = [(b"hello\n", "not a tar archive (6 bytes, not zero, less than a block)"),
                 (damaged, "not a tar archive (bad checksum at offset 1024)"),
                 (cut, "truncated archive (the entry at offset 0 runs past the end of the file"
                       " at 515)")]
        for data, why in cases:
            with self.subTest(why):
                archive.write_bytes(data)
                self.trace.unlink()
                lib.run(self, args, self.dir, environment)
                self.assertEqual(archive.read_bytes(), data, "nothing written")
                self.assertEqual(details(read_trace(self, self.trace), "entry"),
                                 ['line 1 archive "X.TAR" local "a.txt" name "a.txt" not written: '
                                  + why])

    def test_archive_held_by_another_process_is_retried(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        archive = lib.write(self.dir / "X.TAR", b"")
        marker = lib.hold_file(self, archive, "rw", "none")

        process = lib.start(["x.tar", "/Ilist.txt"], self.dir,
                          lib.environment(ZELTAR_TRACE=lib.program_path(self.trace)))
        lib.wait_until(lambda: self.trace.exists() and b" retry " in self.trace.read_bytes(),
                     "a retry in the trace")
        marker.unlink()
        lib.finish(self, process)

        lib.check_archive(self, archive, [("a.txt", ALPHA)])
        events = read_trace(self, self.trace)
        # One line as the wait begins and one as it ends, however many attempts.
        retries = details(events, "retry")
        self.assertEqual(len(retries), 2, retries)
        self.assertRegex(retries[0], r'^archive "X\.TAR" held by another process \(sharing '
                                     r"violation\b.*\), waiting up to 10000 ms$")
        self.assertRegex(retries[1], r'^archive "X\.TAR" opened after ([2-9]|\d\d+) attempts and '
                                     r"\d+ ms$")
        self.assertEqual(details(events, "entry"),
                         ['line 1 archive "X.TAR" local "a.txt" name "a.txt" offset 0 size 6 written'])

    def test_trace_clock_is_the_entries_clock(self):
        # The entry's time stamp is the local wall clock counted as UTC; the
        # trace's stamps come from the same clock, whatever zone TZ names, so
        # the entry's second lies between the run's first line and its entry line.
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        for zone in ("Asia/Tokyo", "America/Los_Angeles", "UTC"):
            with self.subTest(zone):
                self.trace.unlink(missing_ok=True)
                (self.dir / "X.TAR").unlink(missing_ok=True)
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir,
                        lib.environment(TZ=zone, ZELTAR_TRACE=lib.program_path(self.trace)))
                header = (self.dir / "X.TAR").read_bytes()[:512]
                mtime = datetime.datetime(1970, 1, 1) + datetime.timedelta(
                    seconds=int(header[lib.MTIME].rstrip(b"\0 "), 8))
                lines = read_stamped_trace(self, self.trace)
                start = next(stamp for stamp, event, _ in lines if event == "start")
                entry = next(stamp for stamp, event, _ in lines if event == "entry")
                self.assertLessEqual(start.replace(microsecond=0), mtime)
                self.assertLessEqual(mtime, entry)

    def test_trace_that_cannot_be_written_changes_nothing(self):
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt", "b.txt;b.txt"))
        (self.dir / "trace-dir").mkdir()
        for trace in (self.dir / "missing" / "trace.log", self.dir / "trace-dir"):
            with self.subTest(trace=trace.name):
                results = []
                for variable in (None, lib.program_path(trace)):
                    (self.dir / "X.TAR").unlink(missing_ok=True)
                    before = lib.tree(self.dir)
                    lib.run(self, ["x.tar", "/Ilist.txt"], self.dir,
                          lib.environment(ZELTAR_TRACE=variable))
                    self.assertEqual(sorted(set(lib.tree(self.dir)) - set(before)), ["X.TAR"])
                    results.append(masked((self.dir / "X.TAR").read_bytes()))
                self.assertEqual(results[0], results[1])
                self.assertEqual(list((self.dir / "trace-dir").iterdir()), [])

    def test_trace_is_appended_to(self):
        self.trace.write_bytes(b"earlier line\n")
        lib.run(self, ["x.tar"], self.dir,
              lib.environment(ZELTAR_TRACE=lib.program_path(self.trace)))
        lib.run(self, ["y.tar"], self.dir,
              lib.environment(ZELTAR_TRACE=lib.program_path(self.trace)))
        data = self.trace.read_bytes()
        self.assertTrue(data.startswith(b"earlier line\n"))
        self.trace.write_bytes(data[len(b"earlier line\n"):])
        events = read_trace(self, self.trace)
        self.assertEqual([e for e in events if e[0] in ("start", "end")],
                         [events[0], ("end", "exit code 0")] * 2)


if __name__ == "__main__":
    lib.main()
