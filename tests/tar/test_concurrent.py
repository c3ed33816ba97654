"""Several runs appending their own lists to one archive at the same time, in
control-file mode: every entry of every list ends up in the archive exactly
once and intact (none lost to the other runs holding the archive), and the
chain command that each run starts holds neither the archive nor the list file.

ZELTAR_LONG=1 runs ten times as many rounds.
"""

import os
import pathlib
import subprocess
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_reliability as rel
import zeltar_testlib as lib

ROUNDS = 500 if rel.LONG else 50
ENTRIES = 150  # per run


class ConcurrentRuns(rel.ReliabilityCase):
    def setUp(self):
        super().setUp()
        self.fd_report = lib.tool("fd_report")

    def prepare_run(self, round_dir, archive, index):
        """The control file, list and sources of run `index`; gives its
        environment, its expected entries and where its chain reports."""
        run_dir = round_dir / f"RUN{index}"
        sources = [lib.data(size, 40 + index) for size in (0, 1, 700, 5000)]
        paths = [lib.write(run_dir / f"SRC{i}", body) for i, body in enumerate(sources)]
        entries, lines = [], []
        for j in range(ENTRIES):
            if j % 10 == 9:
                name = f"run{index}/d{j}/"
                entries.append((name, None))
                lines.append(f"{run_dir};{name}")
            else:
                name = f"run{index}/e{j}"
                entries.append((name, sources[j % len(sources)]))
                lines.append(f"{paths[j % len(paths)]};{name}")
        list_file = rel.write_list(run_dir / "LIST.TXT", lines)
        report = run_dir / "FDS.TXT"
        lib.write(run_dir / "ZELTAR.INI", lib.ini({"Tar": {
            "Archive": os.fspath(archive),
            "FileList": os.fspath(list_file),
            "Chain": f"{self.fd_report} {report}",
        }}))
        env = lib.environment(ZELTMP=os.fspath(run_dir))
        return env, entries, report, list_file

    def test_runs_appending_at_once_lose_nothing(self):
        old = rel.old_entries()
        base = rel.tarfile_archive(old)
        total = 0
        for round_number in range(ROUNDS):
            runs = 2 + round_number % 7
            with self.subTest(round=round_number, runs=runs):
                round_dir = self.dir / f"ROUND{round_number}"
                archive = lib.write(round_dir / "SHARED.TAR", base)
                prepared = [self.prepare_run(round_dir, archive, i) for i in range(runs)]
                processes = [subprocess.Popen([lib.EXE], cwd=round_dir, env=env,
                                              stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                             for env, _, _, _ in prepared]
                for process in processes:
                    lib.finish(self, process)

                view = rel.tarfile_view(archive)
                self.assertEqual(view[:len(old)], [(n.rstrip("/"), b) for n, b in old])
                appended = view[len(old):]
                expected = sorted((n.rstrip("/"), b) for _, entries, _, _ in prepared
                                  for n, b in entries)
                seen_names = [n for n, _ in appended]
                self.assertEqual(len(seen_names), len(set(seen_names)), "an entry came twice")
                self.assertEqual(sorted(appended, key=lambda e: e[0]), expected,
                                 "entries lost or changed")
                # Every reader agrees, data included, and none of them warns.
                rel.check_complete(self, archive, view)
                total += len(appended)

                held = {os.path.realpath(archive)}
                for _, _, report, list_file in prepared:
                    held.add(os.path.realpath(list_file))
                for _, _, report, _ in prepared:
                    targets = [line.split("\t", 1)[1] for line in
                               report.read_text().splitlines()]
                    self.assertTrue(targets, "the chain command ran and reported")
                    self.assertFalse(held & {os.path.realpath(t) for t in targets},
                                     f"the chain command holds {held & set(targets)}")
        print(f"concurrent runs: {ROUNDS} rounds, {total} entries appended", file=sys.stderr)


if __name__ == "__main__":
    lib.main()
