"""The tar writers that make the corpus at test time: GNU tar, bsdtar, Python's
tarfile, busybox, Perl's Archive::Tar and pax, each over a tree of files with
the names and kinds that test each format's limits.
"""

import os
import pathlib
import shutil
import subprocess
import tarfile
import unittest

import zeltar_testlib as lib

TIMEOUT = 120
IN_CI = os.environ.get("CI") == "true"

SPLIT_NAME = "d" * 60 + "/" + "f" * 80 + ".txt"  # fits ustar's prefix and name
LONG_NAME = "L" * 120 + ".txt"  # one component longer than the name field
LONG_TARGET = "t" * 150


def make_tree(base, *, split=True, long_names=True, sparse=False, fifo=False):
    """Files to archive, in the order they are named; gives the directory and the names."""
    tree = pathlib.Path(base) / "tree"
    names = []

    def add(name, contents):
        lib.write(tree / name, contents)
        names.append(name)

    add("small.txt", b"small\n")
    add("zero-led.bin", bytes(2) + lib.data(1148, 1))  # an icon's first bytes are 00 00
    add("exact.dat", lib.data(1024, 2))
    add("empty", b"")
    add("dir/inner.bin", lib.data(3000, 3))
    os.symlink("small.txt", tree / "link")
    os.link(tree / "small.txt", tree / "hard")
    names += ["link", "hard"]
    if split:
        add(SPLIT_NAME, lib.data(700, 4))
    if long_names:
        add(LONG_NAME, lib.data(900, 5))
        os.symlink(LONG_TARGET, tree / "longlink")
        names.append("longlink")
    if sparse:
        # Many data regions: an old GNU sparse header holds four, each
        # extension block 21 more.
        with open(tree / "sparse.img", "wb") as out:
            for region in range(60):
                out.seek(region * 65536 + 4096)
                out.write(lib.data(700, region))
            out.truncate(60 * 65536)
        names.append("sparse.img")
    if fifo:
        os.mkfifo(tree / "pipe")
        names.append("pipe")
    return tree, names


def tool(name):
    """The path of a writer program; the test is skipped when it is missing
    (GNU tar and bsdtar are required in CI)."""
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} is not installed")
    return path


def run(argv, cwd=None, accept=(0,)):
    result = subprocess.run(argv, cwd=cwd, capture_output=True, timeout=TIMEOUT)
    if result.returncode not in accept:
        raise AssertionError(f"{argv[0]} exited {result.returncode}: {result.stderr!r}")


# ----- Archives that the tar writers make -----

def gnu_tar(archive_format, *options, sparse=False, big_ids=False):
    def make(base):
        tree, names = make_tree(base, split=archive_format != "v7",
                                long_names=archive_format not in ("v7", "ustar"), sparse=sparse,
                                fifo=archive_format != "v7")
        archive = base / "gnu.tar"
        argv = [tool("tar"), f"--format={archive_format}", *options, "-cf", os.fspath(archive)]
        if sparse:
            argv.append("--sparse")
        if big_ids:
            argv += ["--owner=big:3000000", "--group=big:3000000"]
        run(argv + ["-C", os.fspath(tree)] + names)
        return archive
    return make


def bsdtar(archive_format, *, sparse=False):
    def make(base):
        tree, names = make_tree(base, split=archive_format != "v7",
                                long_names=archive_format not in ("v7", "ustar"), sparse=sparse,
                                fifo=archive_format != "v7")
        archive = base / "bsd.tar"
        run([tool("bsdtar"), "--format", archive_format, "-cf", os.fspath(archive),
             "-C", os.fspath(tree)] + names)
        return archive
    return make


# What tarfile's global header sets for every entry behind it: every field a
# header gives but the size (tarfile skips by the header's own size, GNU tar
# by the global one: they would disagree on the archive's end before any
# append).
EVERY_GLOBAL_FIELD = {"path": "global/renamed", "mtime": "1000000000", "uid": "4242",
                      "gid": "4343", "uname": "someone", "gname": "somegroup",
                      "linkpath": "global/target"}


def python_tarfile(archive_format, *, global_header=None, big_ids=False):
    def make(base):
        tree, names = make_tree(base, long_names=archive_format != tarfile.USTAR_FORMAT)
        archive = base / "py.tar"
        options = {"format": archive_format}
        if global_header:
            options["pax_headers"] = global_header
        with tarfile.open(archive, "w", **options) as tar:
            for name in names:
                info = tar.gettarinfo(tree / name, name)
                if big_ids:
                    info.uid = info.gid = 3000000
                if info.isfile():
                    with open(tree / name, "rb") as source:
                        tar.addfile(info, source)
                else:
                    tar.addfile(info)
            if archive_format == tarfile.USTAR_FORMAT:
                # A directory whose name fits only the prefix field: the name field stays empty.
                info = tarfile.TarInfo("p" * 120)
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
        return archive
    return make


def busybox(base):
    tree, names = make_tree(base)
    archive = base / "busybox.tar"
    run([tool("busybox"), "tar", "-cf", os.fspath(archive)] + names, cwd=tree)
    return archive


def perl_archive_tar(prefix):
    """Perl's Archive::Tar, through ptar (size fields padded with blanks), or
    through the module with GNU long names instead of the prefix field."""
    def make(base):
        tree, names = make_tree(base, long_names=True)
        archive = base / "perl.tar"
        if prefix:
            run([tool("ptar"), "-c", "-f", os.fspath(archive)] + names, cwd=tree)
        else:
            script = ("use Archive::Tar; $Archive::Tar::DO_NOT_USE_PREFIX = 1;"
                      "my $out = shift; my $t = Archive::Tar->new; $t->add_files(@ARGV);"
                      "$t->write($out) or die $t->error;")
            run([tool("perl"), "-e", script, os.fspath(archive)] + names, cwd=tree)
        return archive
    return make


def pax(archive_format):
    def make(base):
        tree, names = make_tree(base, split=archive_format == "ustar", long_names=False)
        archive = base / "pax.tar"
        run([tool("pax"), "-w", "-x", archive_format, "-f", os.fspath(archive)] + names, cwd=tree)
        return archive
    return make
