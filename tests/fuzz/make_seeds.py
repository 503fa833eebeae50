#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: the start of each stream (generated fixtures and
the shared real bitstreams, cut at a unit boundary) behind a few headers of the engine and filter
inputs, the same bytes in random appends for the framer in both modes, and random operation runs
for the negotiation target.

    make_seeds.py CORPUS_DIR FIXTURE_DIR [TESTDATA_DIR]
"""
import hashlib
import os
import random
import sys


def units(data):
    """Offsets of the 3-byte start codes."""
    out, i = [], 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            return out
        out.append(i)
        i += 3


def prefix(data, limit):
    """The stream up to the last start code before limit (that unit's start code kept, so the
    unit before it is complete)."""
    starts = [s for s in units(data) if s + 4 <= limit]
    if len(starts) < 2:
        return data[:limit]
    return data[:starts[-1] + 4]


def write(folder, payload):
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(payload).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(payload)


def framer_seed(data, mode_byte, rng):
    out, at = bytearray([mode_byte]), 0
    while at < len(data):
        n = min(rng.randint(1, 240), len(data) - at)
        out.append(n - 1)
        out += data[at:at + n]
        at += n
    return bytes(out)


def length_prefixed(data, size):
    starts = units(data)
    out = bytearray()
    for k, s in enumerate(starts):
        end = starts[k + 1] if k + 1 < len(starts) else len(data)
        nal = data[s + 3:end]
        out += len(nal).to_bytes(8, "big")[-size:] + nal
    return bytes(out)


def main():
    corpus, fixtures = sys.argv[1], sys.argv[2]
    testdata = sys.argv[3] if len(sys.argv) > 3 else ""
    streams = []
    if os.path.isdir(fixtures):
        streams += [os.path.join(fixtures, n) for n in sorted(os.listdir(fixtures)) if n.endswith(".264")]
    if testdata and os.path.isdir(testdata):
        shared = []
        for root, _, names in os.walk(testdata):
            shared += [os.path.join(root, n) for n in names
                       if n.lower().endswith((".264", ".h264", ".jsv", ".avc", ".26l", ".jvt", ".bit"))]
        rng = random.Random(7)
        rng.shuffle(shared)
        streams += sorted(shared[:40])
    rng = random.Random(1)
    for path in streams:
        with open(path, "rb") as f:
            data = f.read(200000)
        if not units(data):
            continue
        small = prefix(data, 6000)
        big = prefix(data, 24000)
        for flags, density in ((0x00, 0), (0x01, 60), (0x02 | (3 << 2), 30), (0x03 | (1 << 2), 120), (0x22, 10)):
            header = bytes([flags]) + rng.getrandbits(32).to_bytes(4, "little") + bytes([density, 11, 9])
            write(os.path.join(corpus, "engine"), header + big)
            write(os.path.join(corpus, "filter"), header[:6] + bytes([rng.randrange(256), rng.randrange(64)]) + small)
        write(os.path.join(corpus, "framer"), framer_seed(small, 0, rng))
        for size in (4, 2, 1):
            write(os.path.join(corpus, "framer"), framer_seed(length_prefixed(small, size), 1 | (size << 1), rng))
    for _ in range(24):
        write(os.path.join(corpus, "negotiation"), bytes(rng.randrange(256) for _ in range(rng.randint(8, 400))))


if __name__ == "__main__":
    main()
