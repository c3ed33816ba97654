"""Runs that end abruptly: stopped before every call of one append, and the real
program killed with SIGKILL at random moments. Every entry complete before
stays byte-identical for every reader, the archive holds the old entries or the
old ones plus complete new ones, and the next run appends cleanly behind them.

ZELTAR_LONG=1 kills ten times as often; ZELTAR_SEED picks the random moments.
"""

import os
import pathlib
import random
import signal
import subprocess
import sys
import tarfile
import time
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_reliability as rel
import zeltar_testlib as lib

NEW = {
    "big": ("new/big", lib.data(100000, 7)),  # several copy chunks
    "small": ("new/small", lib.data(700, 8)),
    "empty": ("new/empty", b""),
    "dir": ("new/dir/", None),
    # Longer than the name field: split into prefix and name, or whole in a
    # pax extended header written with the header.
    "split": ("new/" + "s" * 120 + "/split", lib.data(700, 10)),
    "pax": ("new/" + "p" * 200, lib.data(3000, 11)),
    "pax-dir": ("new/" + "q" * 150 + "/", None),
}
AFTER = ("after/next", lib.data(1500, 9))


class KilledRuns(rel.ReliabilityCase):
    def setUp(self):
        super().setUp()
        self.old = rel.old_entries()
        self.bases = rel.base_archives(self.dir)
        self.after_list = rel.write_list(self.dir / "AFTER.LST",
                                         rel.source_files(self.dir / "after-src", [AFTER]))

    def list_for(self, label, entries):
        return rel.write_list(self.dir / f"{label}.LST",
                              rel.source_files(self.dir / f"src-{label}", entries))

    def check_after_kill(self, archive, new):
        """The state a killed run left, then a clean run on top of it. Gives how
        many of `new` the killed run completed."""
        m, end = rel.check_prefix(self, archive, self.old, new)
        result = rel.run_zeltar(archive, self.after_list)
        self.assertEqual(result.returncode, 0)
        headers, _ = lib.raw_headers(pathlib.Path(archive).read_bytes())
        self.assertEqual(headers[len(self.old) + m].offset, end,
                         "the next entry lands right after the complete ones")
        rel.check_complete(self, archive, self.old + new[:m] + [AFTER])
        return m

    def test_stopped_before_every_write_of_one_entry(self):
        archive = self.dir / "A.TAR"
        stops = 0
        for base_name, base in self.bases.items():
            for kind, entry in NEW.items():
                list_file = self.list_for(kind, [entry])
                writes = rel.call_counts(self, base, list_file)["write"]
                self.assertGreaterEqual(writes, 2)
                for k in range(1, writes + 2):
                    with self.subTest(base=base_name, entry=kind, stopped_before_write=k):
                        rel.fresh_copy(base, archive)
                        rel.fault_run(self, archive, list_file, f"write:{k}:kill",
                                      expect_kill=k <= writes)
                        stops += k <= writes
                        m = self.check_after_kill(archive, [entry])
                        # The header is the last write: the entry appears whole with it.
                        self.assertEqual(m, 0 if k <= writes else 1)
        print(f"runs stopped before a write: {stops}", file=sys.stderr)

    def test_stopped_before_every_write_behind_a_leftover_extended_header(self):
        # A writer stopped after an extended header and its records, before the
        # header they describe: the new entry goes in their place.
        own = self.bases["own"].read_bytes()
        _, end = lib.raw_headers(own)
        info = tarfile.TarInfo("torn/" + "t" * 300)
        info.size = 5000
        leftover = info.tobuf(tarfile.PAX_FORMAT)[:-512]
        self.assertEqual(leftover[lib.TYPEFLAG], b"x")
        base = lib.write(self.dir / "BASE-LEFTOVER.TAR", own[:end] + leftover + bytes(1024))
        archive = self.dir / "A.TAR"
        for kind in ("small", "pax"):
            entry = NEW[kind]
            list_file = self.list_for(kind, [entry])
            writes = rel.call_counts(self, base, list_file)["write"]
            for k in range(1, writes + 2):
                with self.subTest(entry=kind, stopped_before_write=k):
                    rel.fresh_copy(base, archive)
                    rel.fault_run(self, archive, list_file, f"write:{k}:kill",
                                  expect_kill=k <= writes)
                    if k == 1:
                        self.assertEqual(archive.read_bytes(), base.read_bytes())
                        continue
                    self.assertEqual(self.check_after_kill(archive, [entry]),
                                     0 if k <= writes else 1)

    def test_stopped_before_every_other_call_of_one_entry(self):
        archive = self.dir / "A.TAR"
        base = self.bases["own-10240"]
        entry = NEW["big"]
        list_file = self.list_for("big", [entry])
        counts = rel.call_counts(self, base, list_file)
        stops = 0
        for op in ("open", "read", "seek", "size", "close"):
            for k in range(1, counts[op] + 1):
                with self.subTest(stopped_before=f"{op} {k}"):
                    rel.fresh_copy(base, archive)
                    rel.fault_run(self, archive, list_file, f"{op}:{k}:kill", expect_kill=True)
                    stops += 1
                    self.check_after_kill(archive, [entry])
        print(f"runs stopped before another call: {stops}", file=sys.stderr)

    def test_real_program_killed_at_random_moments(self):
        kills = 2000 if rel.LONG else 200
        seed = int(os.environ.get("ZELTAR_SEED", "1031"))
        rng = random.Random(seed)
        new = []
        for i in range(24):
            # Every other entry has a long name: split, or in an extended header.
            long_part = {1: "x" * 200, 3: "p" * 120 + "/"}.get(i % 4, "")
            if i % 6 == 5:
                new.append((f"new/{long_part}d{i}/", None))
            else:
                new.append((f"new/{long_part}f{i}",
                            lib.data(rng.choice([0, 1, 512, 3000, 70000, 400000]), 100 + i)))
        list_file = self.list_for("random", new)
        archive = self.dir / "A.TAR"
        bases = list(self.bases.values())

        def start():
            args, cwd = rel.arguments(archive, list_file)
            return subprocess.Popen([lib.EXE] + args, cwd=cwd, env=lib.environment(),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)

        # How long a whole run takes here: the kills fall anywhere within it.
        durations = []
        for base in bases:
            rel.fresh_copy(base, archive)
            began = time.monotonic()
            start().wait(timeout=rel.TIMEOUT)
            durations.append(time.monotonic() - began)
        window = max(durations)

        # Kills go on until `kills` of them have fallen while a run went on. The
        # window follows the runs, narrower after a run that had ended first, so
        # that most kills fall in however busy the machine is; the limit on tries
        # only stops a test that can never get there.
        landed = tried = 0
        completed = []
        while landed < kills:
            self.assertLess(tried, 10 * kills, f"only {landed} kills fell during a run")
            with self.subTest(kill=tried, seed=seed):
                rel.fresh_copy(bases[tried % len(bases)], archive)
                process = start()
                time.sleep(rng.uniform(0, window))
                process.send_signal(signal.SIGKILL)
                if process.wait(timeout=rel.TIMEOUT) == -signal.SIGKILL:
                    landed += 1
                    window *= 1.01
                else:
                    window *= 0.95
                completed.append(self.check_after_kill(archive, new))
            tried += 1
        print(f"random kills: {tried} tried, {landed} during the run, entries complete "
              f"before the kill: min {min(completed)} max {max(completed)}", file=sys.stderr)

if __name__ == "__main__":
    lib.main()
