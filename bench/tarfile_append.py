"""Appends the files named in a plain list (one path per line) to a ustar archive with Python's tarfile."""

import sys
import tarfile


def main(archive, list_file):
    with open(list_file, encoding="utf-8") as names:
        paths = [line.rstrip("\n") for line in names if line.rstrip("\n")]
    with tarfile.open(archive, "a", format=tarfile.USTAR_FORMAT) as tar:
        for path in paths:
            tar.add(path, arcname=path, recursive=False)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: tarfile_append.py ARCHIVE LISTFILE")
    main(sys.argv[1], sys.argv[2])
