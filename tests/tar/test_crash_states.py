"""Power cuts during an append: every write and flush of a run is recorded at
the platform layer, and every crash state the usual power-loss models allow
(crash_states.py) is judged by GNU tar, bsdtar and tarfile (they succeed, the
old entries are byte-identical, each new entry is absent or exact) and by one
more run (it appends cleanly behind what is there).

By default every entry is ordered on the disk: no state of any model is bad.
With ZELTAR_SYNC=run the run is flushed once, after its last entry and before
the hand-off: a killed process leaves no bad state, and the flush is the
record's last word before the send program starts; the bad states it leaves
under the other models are counted and printed, not failed. A value that
names no mode gives the default's writes and flushes.

ZELTAR_LONG=1 adds entries of 300 KiB and 3 MiB and samples many more states.
Run as root, a loop-mounted ext4 image checks the run's flush on a real kernel.
"""

import collections
import concurrent.futures
import hashlib
import io
import itertools
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import crash_states
import zeltar_reliability as rel
import zeltar_testlib as lib

LONG = rel.LONG
AFTER = ("after/next", lib.data(1500, 9))


def _pax_leftover():
    """An extended header that no entry follows, as a writer stopped after it leaves it."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
        info = tarfile.TarInfo("left/" + "x" * 150)
        info.size = 10
        tar.addfile(info, io.BytesIO(bytes(10)))
    return out.getvalue()[:1024]  # the x header and its records


def scenarios():
    """(label, base archive name, new entries); the base names are made in setUp."""
    cases = [
        ("100 B behind own archive", "own", [("new/a", lib.data(100, 1))]),
        ("5000 B and a directory", "own-10240",
         [("new/b", lib.data(5000, 2)), ("new/d/", None)]),
        ("700 B into an empty file", "empty", [("new/c", lib.data(700, 3))]),
        ("3000 B behind a GNU tar archive", "gnu", [("new/g", lib.data(3000, 4))]),
        ("long name over a leftover extended header", "leftover",
         [("new/" + "p" * 200, lib.data(3000, 5))]),
        ("70000 B", "own", [("new/e", lib.data(70000, 6))]),
    ]
    if LONG:
        cases += [("300 KiB", "own", [("new/f", lib.data(300 * 1024, 7))]),
                  ("3 MiB", "own", [("new/h", lib.data(3 * 1024 * 1024, 8))])]
    return cases


def _names(entries):
    return [name.rstrip("/") for name, _ in entries]


def _tarfile_entries(path):
    """(name, data) of every entry, or None when tarfile fails on the archive."""
    try:
        entries = []
        with tarfile.open(path, "r:") as tar:
            for member in tar:
                body = tar.extractfile(member).read() if member.isfile() else None
                entries.append((member.name, body))
        return entries
    except (tarfile.TarError, OSError, EOFError):
        return None


def _extracts(reader, archive, target, expected):
    """Whether the reader extracts exactly `expected` (and exits 0)."""
    target.mkdir()
    result = subprocess.run([lib.READERS[reader], "-xf", os.fspath(archive), "-C",
                             os.fspath(target)], capture_output=True, timeout=rel.TIMEOUT)
    if result.returncode != 0:
        return False
    found = sorted(str(p.relative_to(target)) for p in target.rglob("*"))
    wanted = set()
    for name, _ in expected:
        parts = name.rstrip("/").split("/")
        wanted.update("/".join(parts[:i]) for i in range(1, len(parts) + 1))
    if found != sorted(wanted):
        return False
    return all((target / name).read_bytes() == body
               for name, body in expected if body is not None)


class Judge:
    """Judges crash images of one scenario; remembers each distinct image's verdict."""

    def __init__(self, scratch, old, new, after_lines, leftover=None):
        self.scratch = pathlib.Path(scratch)
        self.old, self.new, self.after_lines = old, new, after_lines
        self.leftover = leftover  # (offset, bytes) of headers no entry follows, or None
        self.verdicts = {}
        self.numbers = itertools.count()

    def verdict(self, image):
        """None when the state is good, else why it is bad."""
        work = self.scratch / f"state-{next(self.numbers)}"
        work.mkdir()
        try:
            archive = work / "A.TAR"
            archive.write_bytes(image)
            if self.leftover is not None:
                at, headers = self.leftover
                if image[at:at + len(headers)] == headers:
                    # Still the archive readers rejected before the run: only
                    # what the next run makes of it is judged.
                    return self.next_run(archive, [self.old, self.old + self.new])
            if not image.strip(b"\0"):
                # No entry at all, which readers tell in ways of their own.
                return self.next_run(archive, [self.old])
            seen = _tarfile_entries(archive)
            m = len(seen) - len(self.old) if seen is not None else -1
            expected = self.old + self.new[:max(m, 0)]
            readers_fail = (m < 0 or m > len(self.new) or
                            [n for n, _ in seen] != _names(expected))
            if not readers_fail and [b for _, b in seen] != [b for _, b in expected]:
                return "an entry of zeros or wrong data that readers accept"
            readers_fail = readers_fail or not all(
                _extracts(reader, archive, work / reader.replace(" ", "_"), expected)
                for reader in lib.READERS)
            if readers_fail:
                stuck = self.next_run(archive, [self.old + self.new[:n]
                                                for n in range(len(self.new) + 1)])
                return "readers fail" + (" and the next run appends nothing" if stuck else "")
            return self.next_run(archive, [expected])
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def next_run(self, archive, choices):
        """None when one more run leaves one of `choices` followed by its entry."""
        # A list of its own: a run holds its list unshared, and judges run at once.
        list_file = rel.write_list(archive.parent / "AFTER.LST", self.after_lines)
        result = rel.run_zeltar(archive, list_file)
        entries = _tarfile_entries(archive)
        if result.returncode != 0 or entries not in [
                [(n.rstrip("/"), b) for n, b in expected + [AFTER]] for expected in choices]:
            return "the next run appends nothing or not cleanly"
        return None

    def judge_all(self, states):
        """Judges the distinct images among the (model, image) `states` as they
        come, a few at a time, so that only those being judged are held.
        Gives the (model, digest) of every state."""
        seen = []
        pending = collections.deque()
        workers = os.cpu_count() or 2
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            for model, image in states:
                digest = hashlib.sha256(image).digest()
                seen.append((model, digest))
                if digest in self.verdicts:
                    continue
                self.verdicts[digest] = None
                pending.append((digest, pool.submit(self.verdict, image)))
                while len(pending) > 2 * workers or (pending and pending[0][1].done()):
                    done_digest, future = pending.popleft()
                    self.verdicts[done_digest] = future.result()
            for done_digest, future in pending:
                self.verdicts[done_digest] = future.result()
        return seen


class CrashStates(rel.ReliabilityCase):
    def setUp(self):
        super().setUp()
        old = rel.old_entries()
        bases = rel.base_archives(self.dir)
        self.bases = {name: (path.read_bytes(), old) for name, path in bases.items()}
        self.bases["empty"] = (b"", [])
        tree = self.dir / "gnu-tree"
        for name, body in old:
            if body is None:
                (tree / name).mkdir(parents=True, exist_ok=True)
            else:
                lib.write(tree / name, body)
        gnu = self.dir / "BASE-GNU.TAR"
        subprocess.run([lib.READERS["gnu tar"], "--format=gnu", "--no-recursion", "-C",
                        os.fspath(tree), "-cf", os.fspath(gnu)] + [n for n, _ in old],
                       check=True)
        self.bases["gnu"] = (gnu.read_bytes(), old)
        own = self.bases["own"][0]
        _, end = lib.raw_headers(own)
        self.bases["leftover"] = (own[:end] + _pax_leftover() + bytes(1024), old)
        self.leftovers = {"leftover": (end, _pax_leftover())}
        self.after_lines = rel.source_files(self.dir / "after-src", [AFTER])

    def record(self, label, base, new, sync):
        """The ops of one run appending `new` to `base` with ZELTAR_SYNC=`sync`."""
        work = pathlib.Path(tempfile.mkdtemp(prefix="run-", dir=self.dir))
        archive = lib.write(work / "A.TAR", base)
        list_file = rel.write_list(work / "L.LST", rel.source_files(work / "src", new))
        record = work / "RECORD"
        env = lib.environment(ZELTAR_FAULT_FILE=archive, ZELTAR_RECORD=record, ZELTAR_SYNC=sync)
        result = rel.run_zeltar(archive, list_file, env, lib.tool("zeltar_fault"))
        self.assertEqual(result.returncode, 0, result.stderr)
        ops = crash_states.parse_record(record.read_bytes())
        final = bytearray(base)
        for op in ops:
            if op[0] == "W":
                crash_states.apply(final, op[1], op[2])
        self.assertEqual(bytes(final), archive.read_bytes(), "the record holds every write")
        return ops

    def study(self, sync):
        """Bad states per model over every scenario: {model: Counter(reason)}."""
        bad = {model: collections.Counter() for model in crash_states.MODELS}
        totals = collections.Counter()
        samples = 256 if LONG else 96
        with tempfile.TemporaryDirectory(prefix="zeltar-crash-") as scratch:
            for label, base_name, new in scenarios():
                base, old = self.bases[base_name]
                ops = self.record(label, base, new, sync)
                judge = Judge(scratch, old, new, self.after_lines, self.leftovers.get(base_name))
                seen = judge.judge_all((model, image) for model, _, image in
                                       crash_states.states(base, ops, samples=samples))
                for model, digest in seen:
                    totals[model] += 1
                    if judge.verdicts[digest] is not None:
                        bad[model][judge.verdicts[digest]] += 1
                print(f"{sync or 'default'}: {label}: {len(judge.verdicts)} distinct of "
                      f"{len(seen)} states", file=sys.stderr)
        for model in crash_states.MODELS:
            print(f"ZELTAR_SYNC={sync or '(unset)'} {model}: {sum(bad[model].values())} bad of "
                  f"{totals[model]}: {dict(bad[model])}", file=sys.stderr)
        return bad, totals

    def test_default_leaves_no_bad_state_in_any_model(self):
        bad, totals = self.study("")
        for model in crash_states.MODELS:
            self.assertGreater(totals[model], 0, model)
            self.assertEqual(dict(bad[model]), {}, model)

    def test_run_mode_survives_a_kill_and_counts_what_power_loss_does(self):
        bad, totals = self.study("run")
        self.assertGreater(totals["kill"], 0)
        self.assertEqual(dict(bad["kill"]), {}, "a killed run leaves no bad state")

    def test_values_of_zeltar_sync(self):
        """Each value's writes and flushes (their places and sizes: the bytes
        hold the entry's time stamp), against the default's: a name in any
        letter case gives its mode; empty and unknown values the default."""
        label, base_name, new = scenarios()[4]  # a leftover header: both flushes of an entry
        base = self.bases[base_name][0]

        def shape(sync):
            return [op[:2] + (len(op[2]),) if op[0] == "W" else op
                    for op in self.record(label, base, new, sync)]

        default = shape(None)
        self.assertEqual(default.count(("F",)), 3, "two flushes for the entry, one before the end")
        self.assertEqual(default[-1], ("F",))
        run = [op for op in default if op != ("F",)] + [("F",)]
        none = [op for op in default if op != ("F",)]
        for sync, expected in (("", default), ("entry", default), ("ENTRY", default),
                               ("Run", run), ("run", run), ("NONE", none),
                               ("always", default), ("entry ", default), ("0", default)):
            with self.subTest(sync=sync):
                self.assertEqual(shape(sync), expected)

    def test_default_flushes_the_archive_before_the_hand_off(self):
        """The send program (a stand-in that appends to the record as it starts)
        runs only after the archive's last flush."""
        temp = self.dir / "tmp"
        temp.mkdir()
        archive = lib.write(self.dir / "H.TAR", self.bases["own"][0])
        list_file = rel.write_list(self.dir / "H.LST",
                                   rel.source_files(self.dir / "h-src", [AFTER]))
        record = self.dir / "H.RECORD"
        lib.write(temp / "ZELTAR.INI", lib.ini({"Tar": {
            "Archive": lib.program_path(archive), "FileList": lib.program_path(list_file),
            "Send": "HTTP"}}))
        for sync, flushed in (("", True), ("run", True), ("bogus", True), ("none", False)):
            with self.subTest(sync=sync):
                lib.write(archive, self.bases["own"][0])
                env = lib.environment(
                    ZELTMP=lib.program_path(temp), ZELROOT="R\\", ZELTAR_SYNC=sync,
                    COMSPEC=lib.program_path(lib.tool("record_run")), RECORD_RUN_LOG=record,
                    ZELTAR_FAULT_FILE=archive, ZELTAR_RECORD=record)
                result = subprocess.run([os.fspath(lib.tool("zeltar_fault"))], cwd=self.dir,
                                        env=env, capture_output=True, timeout=rel.TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                kinds = [op[0] for op in crash_states.parse_record(record.read_bytes())]
                self.assertIn("W", kinds)
                # The stand-in logs its start and its end.
                self.assertEqual(kinds[-3:], ["F" if flushed else "W", "H", "H"], kinds)


    def test_failed_flushes(self):
        """A failed flush before the header takes the entry back, the trace
        says which flush it was, and the run goes on; a failed flush before the
        hand-off is traced and the send program still starts."""
        temp = self.dir / "tmp"
        temp.mkdir()
        base, old = self.bases["own"]
        archive = self.dir / "F.TAR"
        list_file = rel.write_list(self.dir / "F.LST",
                                   rel.source_files(self.dir / "f-src", [AFTER]))
        record, trace = self.dir / "F.RECORD", self.dir / "F.TRACE"
        lib.write(temp / "ZELTAR.INI", lib.ini({"Tar": {
            "Archive": lib.program_path(archive), "FileList": lib.program_path(list_file),
            "Send": "HTTP"}}))
        # The entry's flush is the first of the archive's, the hand-off's the second.
        for rule, entry, flush, last in (
                ("flush:1:fail", "not written: flush failure before the header: ",
                 r' flushed$', "F"),
                ("flush:2:fail", "written", r' not flushed: \S', "W")):
            with self.subTest(rule=rule):
                lib.write(archive, base)
                for stale in (record, trace):
                    stale.unlink(missing_ok=True)
                env = lib.environment(
                    ZELTMP=lib.program_path(temp), ZELROOT="R\\", ZELTAR_FAULT=rule,
                    COMSPEC=lib.program_path(lib.tool("record_run")), RECORD_RUN_LOG=record,
                    ZELTAR_FAULT_FILE=archive, ZELTAR_RECORD=record, ZELTAR_TRACE=trace)
                result = subprocess.run([os.fspath(lib.tool("zeltar_fault"))], cwd=self.dir,
                                        env=env, capture_output=True, timeout=rel.TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                events = lib.trace_events(trace)
                entries = [text for event, text in events if event == "entry"]
                self.assertEqual(len(entries), 1)
                self.assertIn(" size 1500 " + entry, entries[0])
                flushes = [text for event, text in events if event == "flush"]
                self.assertEqual(len(flushes), 1)
                self.assertRegex(flushes[0], flush)
                kinds = [op[0] for op in crash_states.parse_record(record.read_bytes())]
                self.assertEqual(kinds[-3:], [last, "H", "H"], kinds)
                rel.check_complete(self, archive, old + ([AFTER] if entry == "written" else []))


class RealKernel(rel.ReliabilityCase):
    """A loop-mounted ext4 image (root only), its power cut a copy of the image
    taken the moment the run has ended: by default and with ZELTAR_SYNC=run
    the appended entries are there whole; with ZELTAR_SYNC=none what is there
    is only printed."""

    def mount(self, image, point):
        point.mkdir()
        mounted = subprocess.run(["mount", "-o", "loop", os.fspath(image), os.fspath(point)],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"mount refused: {mounted.stderr.decode(errors='replace').strip()}")
        self.addCleanup(subprocess.run, ["umount", os.fspath(point)], check=True)

    def test_the_image_copied_after_the_run_holds_the_entries(self):
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
            self.skipTest("needs root and mkfs.ext4 to loop-mount an ext4 image")
        old = rel.old_entries()
        base = rel.base_archives(self.dir)["own"].read_bytes()
        new = [("new/big", lib.data(3 * 1024 * 1024, 12)), ("new/small", lib.data(700, 13))]
        lines = rel.source_files(self.dir / "src", new)
        image = self.dir / "ext4.img"
        with open(image, "wb") as out:
            out.truncate(64 * 1024 * 1024)
        subprocess.run(["mkfs.ext4", "-q", "-F", os.fspath(image)], check=True)
        mounted = self.dir / "mounted"
        self.mount(image, mounted)
        found = {}
        for sync in ("", "run", "none"):
            archive = lib.write(mounted / f"A{sync.upper()}.TAR", base)
            os.sync()  # the old archive is on the disk before the run
            list_file = rel.write_list(self.dir / f"L{sync}.LST", lines)
            env = lib.environment(ZELTAR_SYNC=sync)
            self.assertEqual(rel.run_zeltar(archive, list_file, env).returncode, 0)
            cut = self.dir / f"cut-{sync or 'default'}.img"
            shutil.copyfile(image, cut)  # what the disk holds at this moment
            point = self.dir / f"cut-{sync or 'default'}"
            self.mount(cut, point)
            there = point / archive.name
            seen = _tarfile_entries(there) if there.exists() else None
            found[sync] = seen == [(n.rstrip("/"), b) for n, b in old + new]
            if sync != "none":
                with self.subTest(sync=sync or "default"):
                    rel.check_complete(self, point / archive.name, old + new)
        print(f"real kernel: entries whole after the run: {found}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
