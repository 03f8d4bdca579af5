"""Damaged snapshots whose CRCs are right: from each seed (a snapshot
container of a real JVM), 54 files per data section (classes, CPU,
sampler), each with one byte changed or one int replaced at a point spread
over the section, the section's CRC in the table recomputed. The snapshot
fuzz target loads every file and sends it the front end's requests; any
crash or sanitizer report fails the test.

Usage: SnapshotMutants.py FUZZER OUT_DIR SEED..."""

import gzip
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

MAGIC = 0xCAFED00D
SECTIONS = 7
ENTRY = 20
DATA_SECTIONS = (0, 3, 5)  # classes, CPU, sampler
PER_SECTION = 54


def table_of(data):
    """The position of the section table and its entries (length, offset):
    the 140 bytes right before the first section, which slot 1 names."""
    for at in range(8, min(len(data) - SECTIONS * ENTRY, 65536)):
        entries = [struct.unpack_from(">qqI", data, at + s * ENTRY) for s in range(SECTIONS)]
        if entries[1][1] != at + SECTIONS * ENTRY:
            continue
        if all(0 <= length and off + 4 + length <= len(data) and
               struct.unpack_from(">I", data, off)[0] == MAGIC for length, off, _ in entries):
            return at, entries
    raise ValueError("no section table")


def mutants(data, rng):
    at, entries = table_of(data)
    for slot in DATA_SECTIONS:
        length, offset, _ = entries[slot]
        start = offset + 4
        if length < 4:
            continue
        for k in range(PER_SECTION):
            m = bytearray(data)
            pos = start + k * length // PER_SECTION
            if k % 2 == 0:
                m[pos] ^= 0xFF if k % 4 == 0 else 1 << rng.randrange(8)
            else:
                pos = min(pos, start + length - 4)
                value = rng.choice([0x7FFFFFFF, -1, 0, 1, 0x10000, rng.randrange(-2 ** 31, 2 ** 31)])
                struct.pack_into(">i", m, pos, value)
            struct.pack_into(">I", m, at + slot * ENTRY + 16, zlib.crc32(bytes(m[start:start + length])))
            yield "s%d-%d" % (slot, pos - start), bytes(m)


def main(fuzzer, out, seeds):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    files = []
    for index, seed in enumerate(seeds):
        with open(seed, "rb") as f:
            data = f.read()
        if data[:2] == b"\x1f\x8b":
            data = gzip.decompress(data)
        rng = random.Random(index + 1)
        for name, bytes_ in mutants(data, rng):
            path = os.path.join(out, "%d-%s" % (index, name))
            with open(path, "wb") as f:
                f.write(bytes_)
            files.append(path)
    print("%d damaged snapshots" % len(files))
    r = subprocess.run([fuzzer, "-close_fd_mask=3", "-rss_limit_mb=2048", "-timeout=30"] + files)
    if r.returncode != 0:
        print("a damaged snapshot fails the reader (%d); the last 'Running:' line above names it" % r.returncode)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
