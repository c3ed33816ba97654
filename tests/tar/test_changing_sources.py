"""Sources that change while they are copied: cut short, grown, emptied, deleted,
replaced or overwritten by a program that ignores share modes, just before the
k-th read of the copy (for every k) or just before the length query. The
archive stays valid for every reader and the entry's data matches its header:
what the source held, zero-padded where it ended early."""

import os
import sys
import time
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_reliability as rel
import zeltar_testlib as lib

LENGTH = 100000
ORIGINAL = lib.data(LENGTH, 21)
ACTIONS = ["shrink:50000", "shrink:1", "grow:30000", "truncate", "delete", "replace", "rewrite"]
# A source the copy moves in several fills, cut within a later one.
LONG_LENGTH = 600001
LONG_ACTIONS = ["shrink:300001", "grow:30000", "truncate", "rewrite"]
AFTER = ("after/next", lib.data(1500, 9))


def common_prefix(a, b):
    n = 0
    limit = min(len(a), len(b))
    while n < limit and a[n] == b[n]:
        n += 1
    return n


def expected_after_size_change(action):
    """The entry when the change comes before the length query."""
    kind, _, argument = action.partition(":")
    return {
        "shrink": lambda: ORIGINAL[:int(argument or 0)],
        "grow": lambda: ORIGINAL + b"G" * int(argument or 0),
        "truncate": lambda: b"",
        # The open handle still reads the file it opened.
        "delete": lambda: ORIGINAL,
        "replace": lambda: ORIGINAL,
        "rewrite": lambda: b"W" * LENGTH,
    }[kind]()


# The copy goes through the system's pipe only where the source's times show
# any change made during it: on a file system without multigrain stamps, once
# they lie a clock tick behind. Every run here starts that long after the
# source was written, so that each copies the same way.
SETTLED_NS = 30_000_000


def write_settled(path, data):
    lib.write(path, data)
    changed = os.stat(path).st_ctime_ns
    while (left := changed + SETTLED_NS - time.time_ns()) > 0:
        time.sleep(left / 1e9)


class ChangingSources(rel.ReliabilityCase):
    def setUp(self):
        super().setUp()
        self.old = rel.old_entries()
        self.base = rel.base_archives(self.dir)["own-10240"]
        self.after_list = rel.write_list(self.dir / "AFTER.LST",
                                         rel.source_files(self.dir / "after-src", [AFTER]))
        self.source = self.dir / "SOURCE"
        self.list_file = rel.write_list(self.dir / "LIST.TXT", [f"{self.source};new/changing"])
        self.archive = self.dir / "A.TAR"

    def run_with_change(self, rule, original=ORIGINAL):
        write_settled(self.source, original)
        rel.fresh_copy(self.base, self.archive)
        rel.fault_run(self, self.archive, self.list_file, rule, watch=self.source)
        entries = rel.tarfile_view(self.archive)
        self.assertEqual(len(entries), len(self.old) + 1, "the entry is there")
        name, body = entries[-1]
        self.assertEqual(name, "new/changing")
        return body

    def check_valid_and_appendable(self, body):
        rel.check_prefix(self, self.archive, self.old, [("new/changing", body)])
        self.assertEqual(rel.run_zeltar(self.archive, self.after_list).returncode, 0)
        rel.check_complete(self, self.archive, self.old + [("new/changing", body), AFTER])

    def change_before_every_read(self, original, actions):
        length = len(original)
        write_settled(self.source, original)
        reads = rel.call_counts(self, self.base, self.list_file, watch=self.source)["read"]
        self.assertGreaterEqual(reads, 2, "the copy takes several reads")
        changes = 0
        for action in actions:
            kept_before = 0
            for k in range(1, reads + 2):
                with self.subTest(length=length, change=action, before_read=k):
                    body = self.run_with_change(f"read:{k}:{action}", original)
                    changes += k <= reads
                    self.assertEqual(len(body), length, "the header's length is kept")
                    kept = common_prefix(body, original)
                    kind, _, argument = action.partition(":")
                    if kind in ("shrink", "truncate"):
                        self.assertGreaterEqual(kept, int(argument or 0))
                        self.assertEqual(body[kept:], bytes(length - kept), "zero-padded")
                    elif kind == "rewrite":
                        self.assertEqual(body[kept:], b"W" * (length - kept))
                    else:
                        self.assertEqual(body, original)
                    # A later change leaves at least as much of the original.
                    self.assertGreaterEqual(kept, kept_before)
                    kept_before = kept
                    if k == 1 and kind == "truncate":
                        self.assertEqual(body, bytes(length))
                    if k == reads + 1:
                        self.assertEqual(body, original, "no change during the copy")
                    self.check_valid_and_appendable(body)
        print(f"sources of {length} bytes changed during the copy: {changes}", file=sys.stderr)

    def test_change_before_every_read_of_the_copy(self):
        self.change_before_every_read(ORIGINAL, ACTIONS)

    def test_change_before_every_read_of_a_copy_in_several_fills(self):
        self.change_before_every_read(lib.data(LONG_LENGTH, 22), LONG_ACTIONS)

    def test_change_before_the_length_query(self):
        for action in ACTIONS:
            with self.subTest(change=action):
                body = self.run_with_change(f"size:1:{action}")
                self.assertEqual(body, expected_after_size_change(action))
                self.check_valid_and_appendable(body)


if __name__ == "__main__":
    lib.main()
