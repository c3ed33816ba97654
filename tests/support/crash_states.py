"""Crash states of a file from a record of its writes and flushes.

A record is what the fault front end writes with ZELTAR_RECORD: every write to
the file ("W OFFSET SIZE" and its bytes) and every flush ("F") in order. From
it and the file's bytes before the run, `states` gives the images a crash may
leave on the disk under each model:

  kill       the process ends after any write; every write so far persists
             (the page cache survives): the reference every mode must pass
  pages      the power fails after any write: the file as of the last flush,
             plus any subset of the 4 KiB pages written since, and its length
             as of the last flush or as of the crash (length before or after
             its data)
  ext4       ext4 with data=ordered: a journal commit at any point since the
             last flush persists everything written up to it with the length
             it had; of the later writes, pages inside that length may reach
             the disk in place, in any subset, pages beyond it are not seen
  writeback  the pages written since the last flush reach the disk in the
             order of their offsets, cut part-way, with the old length or the
             new one
  sectors    as pages, with 512-byte sectors

Each model is exhaustive where it has at most `exhaustive` states at a crash
point and sampled with a fixed seed where it has more.
"""

import itertools
import random

PAGE = 4096
SECTOR = 512
MODELS = ("kill", "pages", "ext4", "writeback", "sectors")


def parse_record(raw):
    """The ops of a record: ("W", offset, bytes), ("F",), or ("H",) for a line
    that a started command appended (the hand-off began there)."""
    ops = []
    at = 0
    while at < len(raw):
        end = raw.index(b"\n", at)
        line = raw[at:end].decode("latin-1")
        at = end + 1
        if line.startswith("W "):
            _, offset, size = line.split()
            size = int(size)
            ops.append(("W", int(offset), raw[at:at + size]))
            at += size
        elif line == "F":
            ops.append(("F",))
        else:
            ops.append(("H",))
    return ops


def apply(image, offset, data):
    if len(image) < offset:
        image.extend(bytes(offset - len(image)))
    image[offset:offset + len(data)] = data


def _units(writes, unit):
    """The units (pages or sectors) that `writes` touched, in offset order."""
    touched = set()
    for _, offset, data in writes:
        if data:
            touched.update(range(offset // unit, (offset + len(data) - 1) // unit + 1))
    return sorted(touched)


def _compose(durable, current, units, unit, length):
    """`durable` with the `units` of `current` laid over it, cut or extended
    (with zeros: nothing was written there on the disk) to `length`."""
    image = bytearray(durable[:length])
    image.extend(bytes(length - len(image)))
    for u in units:
        start = u * unit
        if start >= length:
            continue
        piece = current[start:min(start + unit, length)]
        image[start:start + len(piece)] = piece
    return bytes(image)


def _subsets(units, exhaustive, samples, rng):
    if 2 ** len(units) <= exhaustive:
        for n in range(len(units) + 1):
            yield from itertools.combinations(units, n)
    else:
        yield ()
        yield tuple(units)
        for _ in range(samples):
            yield tuple(u for u in units if rng.random() < 0.5)


def states(base, ops, models=MODELS, exhaustive=256, samples=64, seed=23):
    """Yields (model, crash point, image) for every crash state; a crash point
    is the number of writes done. Duplicates are left in."""
    rng = random.Random(seed)
    durable = bytes(base)
    current = bytearray(base)
    since_flush = []  # the writes since the last flush
    # (writes done, image, length) at every point since the last flush: the
    # states a journal commit may have caught
    commits = [(0, durable)]
    done = 0
    if "kill" in models:
        yield "kill", 0, durable
    for op in ops:
        if op[0] == "F":
            durable = bytes(current)
            since_flush = []
            commits = [(done, durable)]
            continue
        if op[0] != "W":
            continue
        apply(current, op[1], op[2])
        since_flush.append(op)
        done += 1
        now = bytes(current)
        commits.append((done, now))
        lengths = sorted({len(durable), len(now)})
        if "kill" in models:
            yield "kill", done, now
        for model, unit in (("pages", PAGE), ("sectors", SECTOR)):
            if model not in models:
                continue
            units = _units(since_flush, unit)
            for subset in _subsets(units, exhaustive // 2, samples, rng):
                for length in lengths:
                    yield model, done, _compose(durable, now, subset, unit, length)
        if "writeback" in models:
            units = _units(since_flush, PAGE)
            for cut in range(len(units) + 1):
                for length in lengths:
                    yield "writeback", done, _compose(durable, now, units[:cut], PAGE, length)
        if "ext4" in models:
            for written, committed in commits:
                later = [w for w in since_flush[written - commits[0][0]:]]
                inside = [u for u in _units(later, PAGE) if u * PAGE < len(committed)]
                for subset in _subsets(inside, exhaustive, samples, rng):
                    yield "ext4", done, _compose(committed, now, subset, PAGE, len(committed))
