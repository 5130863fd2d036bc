#!/usr/bin/env python3
"""Draws the built-in preview picture (a small house under a sky, 32 x 23) with ImageMagick
and writes it as a baseline JFIF JPEG with an Exif block that records its size.

Run from anywhere: python3 remote/assets/make_preview.py  (writes remote/assets/preview.jpg)."""
import os
import struct
import subprocess
import sys

WIDTH, HEIGHT = 32, 23
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "preview.jpg")


def draw_jfif():
    convert = "convert-im6.q16" if subprocess.run(["which", "convert-im6.q16"], capture_output=True).returncode == 0 else "convert"
    cmd = [
        convert, "-size", f"{WIDTH}x{HEIGHT}", "gradient:#5d8fd8-#dfe9f4",
        "-fill", "#6b8f4e", "-draw", "rectangle 0,18 31,22",
        "-fill", "#e9e2d0", "-draw", "rectangle 8,10 23,19",
        "-fill", "#a4432f", "-draw", "polygon 6,11 16,3 25,11",
        "-fill", "#f4d36b", "-draw", "rectangle 11,13 13,15",
        "-fill", "#f4d36b", "-draw", "rectangle 18,13 20,15",
        "-fill", "#5a3b26", "-draw", "rectangle 15,14 16,19",
        "-strip", "-interlace", "none", "-sampling-factor", "2x2", "-quality", "90",
        "jpeg:-",
    ]
    return subprocess.run(cmd, check=True, capture_output=True).stdout


def exif_segment():
    # Little-endian TIFF: IFD0 holds only the Exif IFD pointer; the Exif IFD records the version
    # and the pixel size.
    def ifd(entries, next_offset=0):
        data = struct.pack("<H", len(entries))
        for tag, kind, count, value in entries:
            data += struct.pack("<HHI", tag, kind, count) + value
        return data + struct.pack("<I", next_offset)

    SHORT, LONG, UNDEFINED = 3, 4, 7
    ifd0_offset = 8
    ifd0_size = 2 + 12 * 1 + 4
    exif_ifd_offset = ifd0_offset + ifd0_size
    tiff = b"II*\x00" + struct.pack("<I", ifd0_offset)
    tiff += ifd([(0x8769, LONG, 1, struct.pack("<I", exif_ifd_offset))])
    tiff += ifd([
        (0x9000, UNDEFINED, 4, b"0230"),
        (0xA002, SHORT, 1, struct.pack("<HH", WIDTH, 0)),
        (0xA003, SHORT, 1, struct.pack("<HH", HEIGHT, 0)),
    ])
    payload = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def main():
    jpeg = draw_jfif()
    if jpeg[:4] != b"\xff\xd8\xff\xe0":
        sys.exit("expected a JFIF stream starting with SOI and APP0")
    app0_end = 4 + struct.unpack(">H", jpeg[4:6])[0]
    result = jpeg[:app0_end] + exif_segment() + jpeg[app0_end:]
    with open(OUT, "wb") as f:
        f.write(result)
    print(f"{OUT}: {len(result)} bytes")


if __name__ == "__main__":
    main()
