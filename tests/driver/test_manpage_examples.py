"""The manual page's EXAMPLES, run exactly as the rendered page prints them, and
the quoting of Chain and COMSPEC that it explains.

The Linux examples run natively, the Windows ones in cmd.exe under Wine (the
Windows suite); each starts in an empty directory, as the page says.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "zeltar.1"
# The indentation of a section's text, of a subsection's title and of a display.
TEXT, TITLE, DISPLAY = 7, 3, 11
LINUX_PROMPT, WINDOWS_PROMPT = "$ ", "C:\\WORK> "
# tar's listing gives the time of the run.
STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d")


def rendered_page():
    """The page as man prints it at 80 columns, emphasis dropped."""
    env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
    for name in ("MANOPT", "MANROFFOPT", "MAN_KEEP_FORMATTING", "MANPATH", "LANGUAGE"):
        env.pop(name, None)
    done = subprocess.run(["man", "-E", "UTF-8", "-l", PAGE], capture_output=True, text=True,
                          env=env, check=True)
    return re.sub(r".\x08", "", done.stdout)


def section(text, name, following):
    match = re.search(rf"^{name}\n(.*?)^{following}\n", text, re.S | re.M)
    assert match, f"no section {name} followed by {following}"
    return match.group(1)


def examples(text):
    """{subsection title: the lines of its first display} of EXAMPLES: the
    commands and what they print; a later display shows text that no one types."""
    found, title, done = {}, None, False
    for line in section(text, "EXAMPLES", "DIAGNOSTICS").splitlines():
        indent = len(line) - len(line.lstrip(" "))
        if line.strip() and indent == TITLE:
            title, done = line.strip(), False
            found[title] = []
        elif title and not done and indent >= DISPLAY:
            found[title].append(line[DISPLAY:])
        elif title and found[title]:
            done = True
    return found


def steps(lines, prompt):
    """The commands of a display, each with the lines it prints."""
    result = []
    for line in lines:
        if line.startswith(prompt):
            result.append((line[len(prompt):], []))
        else:
            result[-1][1].append(line)
    return result


def masked(lines):
    return [STAMP.sub("DATE TIME", line) for line in lines]


class ExamplesTest(lib.ScratchTestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("man") is None:
            if os.environ.get("CI") == "true":
                raise AssertionError("man is needed to read the manual page")
            raise unittest.SkipTest("man is not installed")
        cls.text = rendered_page()
        cls.examples = examples(cls.text)

    def in_empty_directory(self, title):
        work = self.dir / re.sub(r"\W+", "-", title)
        work.mkdir()
        return work

    def test_the_page_has_its_examples(self):
        self.assertEqual(list(self.examples), [
            "Linux, argument mode", "Linux, control-file mode", "Windows, argument mode",
            "Windows, control-file mode", "Recording what a run did"])

    @unittest.skipIf(lib.uses_runner(), "the Linux examples run natively")
    def test_linux_examples_do_what_they_print(self):
        if shutil.which("tar") is None:
            self.skipTest("GNU tar is not installed")
        path = os.path.dirname(lib.EXE) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        env = {"PATH": path, "LC_ALL": "C.UTF-8"}
        for title in ("Linux, argument mode", "Linux, control-file mode",
                      "Recording what a run did"):
            with self.subTest(title):
                work = self.in_empty_directory(title)
                for command, printed in steps(self.examples[title], LINUX_PROMPT):
                    done = subprocess.run(["sh", "-c", command], cwd=work, env=env,
                                          capture_output=True, text=True,
                                          timeout=lib.RUN_TIMEOUT_SECONDS)
                    self.assertEqual((done.returncode, done.stderr), (0, ""), command)
                    self.assertEqual(masked(done.stdout.splitlines()), masked(printed), command)

    @unittest.skipUnless(lib.under_wine(), "the Windows examples run under Wine")
    def test_windows_examples_do_what_they_print(self):
        # The archives hold what the page's text says they hold.
        holds = {"Windows, argument mode": ("OUT.TAR", [("report.txt", b"report\r\n"),
                                                        ("logs", None)]),
                 "Windows, control-file mode": ("T01/OUT.TAR",
                                                [("t01/report.txt", b"report\r\n")])}
        env = lib.environment(WINEPATH=lib.program_path(os.path.dirname(lib.EXE)),
                              COMSPEC="C:\\windows\\system32\\cmd.exe")
        for title, (archive, entries) in holds.items():
            with self.subTest(title):
                work = self.in_empty_directory(title)
                commands = steps(self.examples[title], WINDOWS_PROMPT)
                # One cmd.exe runs the lines, as one typed after the other.
                (work / "example.bat").write_bytes(
                    b"".join(line.encode() + b"\r\n"
                             for line in ["@echo off"] + [c for c, _ in commands]))
                done = subprocess.run(lib.command("cmd", "/c", "example.bat"), cwd=work, env=env,
                                      capture_output=True, timeout=lib.RUN_TIMEOUT_SECONDS)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.decode().splitlines(),
                                 [line for _, printed in commands for line in printed])
                self.assertEqual([(e.name, e.data) for e in lib.list_entries(work / archive)],
                                 entries)


class QuotingTest(lib.ScratchTestCase):
    """The Chain values and the COMSPEC of Commands started behave as it says,
    with its program put in a local directory whose names hold blanks."""

    PROGRAM = "C:\\Program Files\\Suite\\notify.exe"

    def setUp(self):
        super().setUp()
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        text = section(rendered_page(), "DESCRIPTION", "OPTIONS")
        self.chains = [chain for chain in re.findall(r"^ {11}(Chain=.*)$", text, re.M)
                       if self.PROGRAM in chain]
        self.echo_file = self.dir / "echo.txt"
        self.temp = self.dir / "tmp"
        self.temp.mkdir()
        self.program = self.dir / "Program Files" / "Suite" / lib.tool("echo_args").name
        self.program.parent.mkdir(parents=True)
        shutil.copy(lib.tool("echo_args"), self.program)

    def run_control_file(self, **variables):
        lib.write(self.temp / "ZELTAR.INI", lib.crlf(*variables.pop("lines")))
        self.echo_file.unlink(missing_ok=True)
        trace = self.dir / "trace.log"
        trace.unlink(missing_ok=True)
        lib.run(self, [], self.dir, lib.environment(
            ZELTMP=lib.program_path(self.temp), ZELTAR_TRACE=lib.program_path(trace),
            ZELTAR_ECHO_FILE=lib.program_path(self.echo_file), **variables))
        started = None
        if self.echo_file.exists():
            # The arguments, one a line, before what it reports of itself.
            lines = self.echo_file.read_text().splitlines()
            started = lines[:next(i for i, line in enumerate(lines) if line.startswith("sigint "))]
        commands = [text for event, text in lib.trace_events(trace) if event == "command"]
        return started, commands

    def test_chain_values(self):
        self.assertEqual(len(self.chains), 3, self.chains)
        never, doubled, last_unquoted = (
            chain.replace(self.PROGRAM, lib.program_path(self.program)) for chain in self.chains)
        started, commands = self.run_control_file(lines=["[Tar]", never])
        self.assertIsNone(started)
        self.assertRegex(commands[-1], r"^chain not started: ")
        self.assertEqual(self.run_control_file(lines=["[Tar]", doubled])[0], ["T01 done"])
        self.assertEqual(self.run_control_file(lines=["[Tar]", last_unquoted])[0],
                         ["T01", "done"])

    def test_comspec_with_a_blank_in_double_quotes(self):
        send = ["[Tar]", "Send=HTTP"]
        quoted = '"' + lib.program_path(self.program) + '"'
        started, _ = self.run_control_file(lines=send, COMSPEC=quoted)
        self.assertEqual(started[:2], ["/C", "QLAUNCH"])
        if not lib.uses_runner():
            # Linux takes the text up to the first blank for the program.
            started, commands = self.run_control_file(lines=send, COMSPEC=str(self.program))
            self.assertIsNone(started)
            self.assertRegex(commands[1], r"^send .* not started: ")


if __name__ == "__main__":
    lib.main()
