"""Space reserved for a large entry: the file system allocates the entry's data
at once; a write that fails takes the entry back and gives back what was reserved
behind the archive's end, so a failed entry leaves no blocks past the end."""

import os
import sys
import unittest

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_reliability as rel
import zeltar_testlib as lib

BIG = ("new/big", lib.data(3 * 1024 * 1024, 7))


@unittest.skipIf(os.environ.get("ZELTAR_RUNNER"), "blocks past the end: a POSIX file system's")
class ReservedSpace(rel.ReliabilityCase):
    def test_failed_entry_leaves_no_blocks_past_the_end(self):
        base = rel.base_archives(self.dir)["own-10240"]
        source_list = rel.write_list(self.dir / "BIG.LST",
                                     rel.source_files(self.dir / "src", [BIG]))
        archive = self.dir / "A.TAR"
        for rule in ("write:1:fail", "write:2:fail", "write:1:failall"):
            with self.subTest(rule=rule):
                rel.fresh_copy(base, archive)
                rel.fault_run(self, archive, source_list, rule, watch=archive)
                info = os.stat(archive)
                # Allocated no further than the file's bytes reach, in whole
                # blocks of the file system.
                block = os.statvfs(archive).f_bsize
                self.assertLessEqual(info.st_blocks * 512,
                                     -(-info.st_size // block) * block, rule)
                # The next append lands where the failed one would have.
                self.assertEqual(rel.run_zeltar(archive, source_list).returncode, 0)
                rel.check_complete(self, archive, rel.old_entries() + [BIG])


if __name__ == "__main__":
    unittest.main(verbosity=2)
