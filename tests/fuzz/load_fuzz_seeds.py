#!/usr/bin/env python3
"""Seeds for load_fuzz: the standard test models as plain archives (the small ones) and one as a
package, written by the build's orvalis-fixture ($ORVALIS_BUILD_DIR), and the watermark model
with its image replaced: single-byte changes in the compressed data, a cut PNG, a huge declared
size, and the image as JPEG (baseline and progressive) and BMP (through ImageMagick when it is there)."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from archive_fuzz_seeds import fnv1  # noqa: E402

HEADER = 4 + 4 + 4 + 12 * 4096 + 12
LARGEST = 128 * 1024


def with_section(archive: bytes, name: bytes, payload: bytes) -> bytes:
    """The archive with a newer section of that name appended, shadowing any older one."""
    last = struct.unpack_from("<i", archive, 8)[0] + 1
    out = bytearray(archive)
    struct.pack_into("<i", out, 8, last)
    struct.pack_into("<Iii", out, 12 + 12 * last, fnv1(name), len(archive) - HEADER, len(payload))
    return bytes(out) + payload


def png_variants(png: bytes):
    changed = {"hang-177": (177, 0xFF), "hang-186": (186, 0x01), "huffman-44": (44, 0x80)}
    for label, (at, mask) in changed.items():
        b = bytearray(png)
        b[at] ^= mask
        yield label, bytes(b)
    yield "cut", png[:100]
    huge = bytearray(png)
    struct.pack_into(">II", huge, 16, 100000, 100000)
    yield "huge", bytes(huge)


def converted(png: bytes, kind: str, *options: str):
    if not shutil.which("convert"):
        return None
    r = subprocess.run(["convert", "png:-", *options, kind + ":-"], input=png, capture_output=True)
    return r.stdout if r.returncode == 0 and r.stdout else None


def fixture_tool():
    return os.path.join(os.environ.get("ORVALIS_BUILD_DIR", ""), "orvalis-fixture")


def watermark_model() -> bytes:
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "watermark.ovca")
        subprocess.run([fixture_tool(), "watermark", path, "--archive"], check=True)
        with open(path, "rb") as f:
            return f.read()


def watermark_images(model=None):
    """The watermark fixture's PNG as it is ("png"), changed, and converted, by label."""
    model = model or watermark_model()
    png = model[model.rindex(b"\x89PNG"):]
    png = png[:png.index(b"IEND") + 8]
    images = {"png": png, **dict(png_variants(png))}
    for label, kind, *options in (("jpeg", "jpeg"), ("jpeg-progressive", "jpeg", "-interlace", "Plane"), ("bmp", "bmp")):
        if (image := converted(png, kind, *options)) is not None:
            images[label] = image
    return images


def main(folder):
    tool = fixture_tool()
    names = subprocess.run([tool, "--list"], capture_output=True, text=True, check=True).stdout.split()
    with tempfile.TemporaryDirectory() as work:
        for name in names:
            path = os.path.join(work, name + ".ovca")
            subprocess.run([tool, name, path, "--archive"], check=True)
            if os.path.getsize(path) <= LARGEST:
                shutil.copy(path, os.path.join(folder, name + ".ovca"))
        subprocess.run([tool, "watermark", os.path.join(folder, "watermark.pkg")], check=True)
    model = watermark_model()
    for label, image in watermark_images(model).items():
        if label != "png":
            with open(os.path.join(folder, "watermark-" + label + ".ovca"), "wb") as f:
                f.write(with_section(model, b"watermark", image))


if __name__ == "__main__":
    main(sys.argv[1])
