#!/usr/bin/env python3
"""Writes seed inputs for archive_fuzz into the folder given: small valid archives (with a
shadowed name, an empty one, one with a nearly full table) and a package made with zip -P."""
import os
import struct
import subprocess
import sys
import tempfile


def fnv1(name: bytes) -> int:
    h = 2166136261
    for b in name:
        h = (h * 16777619) & 0xFFFFFFFF
        h ^= (b - 256 if b >= 128 else b) & 0xFFFFFFFF
    return h


def archive(sections):
    entries, data = [], b""
    for name, payload in sections:
        entries.append(struct.pack("<Iii", fnv1(name), len(data), len(payload)))
        data += payload
    table = b"".join(entries) + b"\0" * (12 * (4096 - len(entries)))
    return b"OVCA" + struct.pack("<ii", 4096, len(entries) - 1) + table + struct.pack("<iii", 0, 0, 0) + data


def main(folder):
    seeds = {
        "empty.ovca": archive([]),
        "model.ovca": archive([(b"version", struct.pack("<i", 22)), (b"lights", b"\1" * 64),
                               (b"geometry", bytes(range(256)) * 4), (b"version", struct.pack("<i", 21))]),
        "full.ovca": archive([(b"s%d" % i, b"x") for i in range(4094)]),
    }
    for name, content in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)
    with tempfile.TemporaryDirectory() as work:
        content = os.path.join(work, "content")
        with open(content, "wb") as f:
            f.write(seeds["model.ovca"])
        subprocess.run(["zip", "-q", "-j", "-P", "marbleway", os.path.join(folder, "model.pkg"), content], check=True)


if __name__ == "__main__":
    main(sys.argv[1])
