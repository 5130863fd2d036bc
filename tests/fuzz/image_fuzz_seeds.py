#!/usr/bin/env python3
"""Seeds for image_fuzz: the watermark fixture's PNG, its damaged forms and its JPEG and BMP
conversions, as load_fuzz_seeds.py makes them."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_fuzz_seeds import watermark_images  # noqa: E402


def main(folder):
    for label, image in watermark_images().items():
        with open(os.path.join(folder, label), "wb") as f:
            f.write(image)


if __name__ == "__main__":
    main(sys.argv[1])
