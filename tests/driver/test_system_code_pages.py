"""End-to-end runs under the code pages of users' systems: a Japanese one (932,
whose second bytes can be "\\"), characters a code page lacks (no best fit),
and locales that are named but not installed."""

import os
import pathlib
import subprocess
import sys
import tarfile
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import tar_oracle
import zeltar_testlib as lib

ALPHA = b"alpha\r\n"
TABLE = "\u8868"  # the kanji for "table": 95 5C in code page 932


def japanese_environments(test, **variables):
    """(label, environment) of every way a run gets code page 932: under Wine
    a Japanese locale; natively the overrides, and a Shift JIS locale that is
    not installed (its name gives the character set)."""
    if lib.under_wine():
        japanese = tar_oracle.locale_environment(test, "ja_JP.UTF-8")
        return [("Wine in ja_JP.UTF-8", lib.environment(**japanese, **variables))]
    return [("ZELTAR_ANSI_CP and ZELTAR_OEM_CP 932",
             lib.environment(LANG="C.UTF-8", ZELTAR_ANSI_CP="932", ZELTAR_OEM_CP="932",
                             **variables)),
            ("LANG ja_JP.SJIS", lib.environment(LANG="ja_JP.SJIS", **variables))]


def chain_ini(archive, list_file, chain):
    return lib.ini({"Tar": {"Archive": lib.program_path(archive),
                            "FileList": lib.program_path(list_file), "Chain": chain}})


class JapaneseNamesTest(lib.ScratchTestCase):
    """Second bytes that are "\\" belong to their character: the separator
    rule and "\\" to "/" in entry names look at characters."""

    def setUp(self):
        super().setUp()
        self.recorder = lib.program_path(lib.tool("record_run"))
        self.log = self.dir / "run.log"

    def started(self):
        return [r.args for r in lib.read_run_log(self.log) if r.event == "start"]

    def test_temp_directory_ending_in_a_second_byte_backslash(self):
        # ZELTMP names the directory 表; its sibling file 表ZELTAR.INI is what a
        # byte-wise separator rule would read, and would start its chain.
        jdir = self.dir / "j"
        lib.write(jdir / "a.txt", ALPHA)
        lib.write(jdir / "list.txt", lib.crlf(f"{lib.program_path(jdir / 'a.txt')};a.txt"))
        lib.write(jdir / TABLE / "ZELTAR.INI",
                  chain_ini(jdir / "real.tar", jdir / "list.txt", f"{self.recorder} real"))
        lib.write(jdir / f"{TABLE}ZELTAR.INI",
                  chain_ini(jdir / "planted.tar", jdir / "list.txt", f"{self.recorder} planted"))
        for label, env in japanese_environments(self, ZELTMP=lib.program_path(jdir / TABLE),
                                                RECORD_RUN_LOG=self.log):
            with self.subTest(label):
                for made in (jdir / "real.tar", jdir / "planted.tar", self.log):
                    made.unlink(missing_ok=True)
                lib.run(self, [], self.dir, env)
                self.assertFalse((jdir / "planted.tar").exists(), "the sibling file was read")
                self.assertEqual(self.started(), ["real"])
                lib.check_archive(self, jdir / "real.tar", [("a.txt", ALPHA)])

    def test_entry_name_ending_in_a_second_byte_backslash(self):
        # The line C:\t\j\表.txt;表.txt gives the member 表.txt, not a directory
        # \x95 holding .txt, in every reader.
        source = lib.write(self.dir / "k" / f"{TABLE}.txt", ALPHA)
        line = f"{lib.program_path(source)};{TABLE}.txt"
        lib.write(self.dir / "list.txt", lib.crlf(line).decode().encode("cp932"))
        reference = self.dir / "reference.tar"
        with tarfile.open(reference, "w", format=tarfile.USTAR_FORMAT, encoding="cp932") as tar:
            info = tarfile.TarInfo(f"{TABLE}.txt")
            info.size = len(ALPHA)
            tar.addfile(info, source.open("rb"))
        for label, env in japanese_environments(self):
            with self.subTest(label):
                (self.dir / "X.TAR").unlink(missing_ok=True)
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir, env)
                archive = self.dir / "X.TAR"
                with tarfile.open(archive, encoding="cp932") as tar:
                    members = [(m.name, m.isfile(), tar.extractfile(m).read()) for m in tar]
                self.assertEqual(members, [(f"{TABLE}.txt", True, ALPHA)])
                for reader in tar_oracle.READERS:
                    if reader != "tarfile":
                        lib.require_reader(self, reader)
                    self.assertEqual(tar_oracle.listing(reader, archive).names,
                                     tar_oracle.listing(reader, reference).names, reader)
                self.assertEqual(sorted(p.name for p in (self.dir / "k").iterdir()),
                                 [f"{TABLE}.txt"], "the source was found, nothing created")


@unittest.skipIf(lib.uses_runner(), "the POSIX backend's code pages follow the locale")
class DoubleByteLocalesTest(lib.ScratchTestCase):
    """Installed Shift JIS, GBK, EUC-KR and Big5 locales (generated where
    missing) give their Windows code page to both, as a Japanese, Chinese or
    Korean Windows has them; a second byte "\\" stays in its character."""

    CASES = (("ja_JP.SHIFT_JIS", 932, "cp932", TABLE),
             ("zh_CN.GBK", 936, "cp936", "\u4e57"),    # 81 5C
             ("ko_KR.EUC-KR", 949, "cp949", "\uac02"),  # 81 41: the second byte is a letter
             ("zh_TW.BIG5", 950, "cp950", "\u8a31"))   # B3 5C

    def locale_environment(self, name):
        variables = tar_oracle.locale_environment(self, name)
        if "LOCPATH" in variables and lib.sanitized():
            # The C library's newlocale() keeps the LOCPATH it parsed for good.
            suppressions = lib.write(self.dir / "lsan.supp", "leak:__argz_add_sep\n")
            variables["LSAN_OPTIONS"] = f"suppressions={suppressions}:print_suppressions=0"
        return variables

    def test_list_names_in_each_locale(self):
        trace = self.dir / "trace.log"
        for name, number, codec, character in self.CASES:
            with self.subTest(name):
                source = lib.write(self.dir / name / f"{character}.txt", ALPHA)
                lib.write(self.dir / name / "list.txt",
                          f"{source};{character}.txt\r\n".encode(codec))
                env = lib.environment(**self.locale_environment(name), ZELTAR_TRACE=trace)
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir / name, env)
                self.assertIn(f"ANSI {number} from the locale, OEM {number} from the locale",
                              [d for e, d in lib.trace_events(trace) if e == "code-pages"][-1])
                with tarfile.open(self.dir / name / "X.TAR", encoding=codec) as tar:
                    self.assertEqual([(m.name, tar.extractfile(m).read()) for m in tar],
                                     [(f"{character}.txt", ALPHA)])


@unittest.skipUnless(lib.under_wine(), "natively the overrides give 932 to every unit test")
class UnitTestsUnder932Test(unittest.TestCase):
    """The unit tests of double-byte characters, which the Windows build skips
    under Wine's default 1252 and 437, run in a Japanese locale: the Win32
    backend's IsDBCSLeadByteEx against the same expectations."""

    PROGRAMS = {"platform_tests": "CodePageTest.DoubleByteCodePages:CodePageTest.LeadBytes",
                "text_tests": "CharactersTest.*",
                "config_tests": "*DoubleByte*",
                "tar_tests": "*DoubleByte*",
                "trace_tests": "*DoubleByte*"}

    def test_double_byte_unit_tests(self):
        build = pathlib.Path(os.environ["ZELTAR_BUILD_DIR"]) / "tests"
        env = lib.environment(**tar_oracle.locale_environment(self, "ja_JP.UTF-8"))
        for program, cases in self.PROGRAMS.items():
            with self.subTest(program):
                command = lib.command(build / f"{program}.exe", f"--gtest_filter={cases}")
                done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=lib.RUN_TIMEOUT_SECONDS)
                output = done.stdout.decode(errors="replace")
                self.assertEqual(done.returncode, 0, output)
                self.assertRegex(output, r"\[  PASSED  \] [1-9]")
                self.assertNotIn("SKIPPED", output, "code page 932 was not in force")


class NoBestFitTest(lib.ScratchTestCase):
    """A character the code page lacks becomes "?", never a look-alike that
    names another directory or makes an option. Code page 437, as on a
    US-English Windows (Wine's default)."""

    def env(self, **variables):
        # Wine in C.UTF-8 reads UTF-8 arguments and gives 1252 and 437; the
        # POSIX backend gives them for a Latin-1 locale.
        return lib.environment(LANG="C.UTF-8" if lib.under_wine() else "xx_ZZ.ISO-8859-1",
                               **variables)

    def test_temp_directory_with_a_character_437_lacks(self):
        # Best fit made Łodz the directory Lodz, whose control file was read
        # and whose chain ran.
        recorder = lib.program_path(lib.tool("record_run"))
        log = self.dir / "run.log"
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "list.txt", lib.crlf(f"{lib.program_path(self.dir / 'a.txt')};a.txt"))
        lib.write(self.dir / "bf" / "Lodz" / "ZELTAR.INI",
                  chain_ini(self.dir / "planted.tar", self.dir / "list.txt", f"{recorder} planted"))
        (self.dir / "bf" / "\u0141odz").mkdir()
        lib.run(self, [], self.dir, self.env(ZELTMP=lib.program_path(self.dir / "bf" / "\u0141odz"),
                                             RECORD_RUN_LOG=log))
        self.assertFalse((self.dir / "planted.tar").exists(), "Lodz\\ZELTAR.INI was read")
        self.assertEqual(lib.read_run_log(log), [])

    def test_fullwidth_solidus_and_i_make_no_option(self):
        # Best fit made ／Ｉlist.txt the option /ILIST.TXT.
        lib.write(self.dir / "a.txt", ALPHA)
        lib.write(self.dir / "list.txt", lib.crlf("a.txt;a.txt"))
        lib.run(self, ["x.tar", "\uff0f\uff29list.txt"], self.dir, self.env())
        self.assertEqual(lib.tree(self.dir), ["a.txt", "list.txt"])


@unittest.skipIf(lib.uses_runner(), "the POSIX backend's code pages follow the locale")
class LocaleNotInstalledTest(lib.ScratchTestCase):
    """A locale that is named but not installed leaves the C library in the C
    locale unless its name gives a character set it knows: the code pages are
    then those of the C locale, 65001, and UTF-8 names reach the file system."""

    NAME = "\u20ac \u00e9t\u00e9.txt"  # the euro sign is in neither 437 nor Latin-1

    def test_named_locales_without_a_known_character_set_are_utf8(self):
        lib.write(self.dir / self.NAME, ALPHA)
        lib.write(self.dir / "list.txt", lib.crlf(f"{self.NAME};{self.NAME}"))
        for variables in ({"LANG": "xx"}, {"LC_ALL": "de_DE.bogus", "LANG": "xx_ZZ.ISO-8859-1"}):
            with self.subTest(**variables):
                (self.dir / "X.TAR").unlink(missing_ok=True)
                lib.run(self, ["x.tar", "/Ilist.txt"], self.dir, lib.environment(**variables))
                self.assertEqual(lib.raw_headers((self.dir / "X.TAR").read_bytes())[0][0].name,
                                 self.NAME.encode())
                self.assertEqual(lib.tree(self.dir), ["X.TAR", "list.txt", self.NAME])


if __name__ == "__main__":
    lib.main()
