#!/usr/bin/env python3
"""Seeds for model_fuzz: every version and material layout of the built-in model as it is, and
with one section replaced by a short hand-made one (see the block format in model_fuzz.cpp)."""
import os
import struct
import sys

SECTIONS = ["version", "lights", "irrcache", "materials", "geometry", "units",
            "navigation", "scenetimes", "watermark", "URL", "skybox"]


def block(name, data):
    return bytes([SECTIONS.index(name)]) + struct.pack("<H", len(data)) + data


def main(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = {}
    for mode in range(16):
        seeds[f"model-{mode:02d}"] = bytes([mode])
    light = struct.pack("<8f", 1, 2, 3, 0, 10, 5, 2.5, 1) + bytes(64) + struct.pack("<2f4i", 0.5, 0.5, 0, 65536, 0, 4) + bytes(8)
    seeds["lights-two"] = bytes([3]) + block("lights", struct.pack("<i", 2) + bytes(128) + light)
    seeds["irrcache-one"] = bytes([3]) + block("irrcache", struct.pack("<i", 1) + struct.pack("<iif4f", 0, 0, 5.0, 1, 1, 1, 0))
    triangle = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0) + struct.pack("<9f", *([0, 0, 1] * 3)) + bytes(72) + struct.pack("<4H", 2, 0xFF05, 2, 0)
    seeds["geometry-one"] = bytes([3]) + block("geometry", struct.pack("<5i", 1, 0, 0, 0, 0) + struct.pack("<i", 1) + triangle)
    seeds["skybox-small"] = bytes([3]) + block("skybox", struct.pack("<2i", 1, 1) + bytes(24))
    seeds["url"] = bytes([3]) + block("URL", b"https://example.com/\0")
    nav = struct.pack("<i", 3296) + bytes(3292)
    seeds["navigation-3296"] = bytes([1]) + block("navigation", nav)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
