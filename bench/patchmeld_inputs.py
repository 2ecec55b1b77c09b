#!/usr/bin/env python3
"""Inputs of the patchmeld benchmark: four overlapping photos laid 2 x 2 and a label image joining them.

Each photo is a crop of one of the sample photos enlarged to SIDE x SIDE, at its own exposure,
with grain added as a camera's sensor gives it (so that the PNG compresses as a photo does, not as
a smooth enlargement). The photos overlap by OVERLAP pixels; the label image (8-bit grey, values
0-3) gives each quadrant to its photo, the borders between them being wavy lines inside the
overlaps.

    patchmeld_inputs.py DIR [--side SIDE] [--overlap OVERLAP]
        writes DIR/photo0.png ... photo3.png, DIR/images.txt (names relative to DIR, where
        patchmeld is to run), DIR/positions.txt and DIR/labels.png; prints the label image's
        "W H" as its last line

The defaults make four 4352 x 4352 photos (18.9 Mpx each) and an 8192 x 8192 label image (67 Mpx).
Needs Python 3 with PIL (Debian: python3-pil).
"""

import argparse
import math
import os
import sys

from PIL import Image, ImageChops, ImageEnhance

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = [os.path.join(ROOT, "examples", "photos", name) for name in ("coffee.png", "chelsea.png")]


def photo(index, side):
    source = Image.open(PHOTOS[index % len(PHOTOS)]).convert("RGB")
    w, h = source.size
    box = (index * w // 16, index * h // 16, w - (3 - index) * w // 16, h - (3 - index) * h // 16)
    shot = source.crop(box).resize((side, side), Image.BICUBIC)
    shot = ImageEnhance.Brightness(shot).enhance(0.85 + 0.1 * index)
    grain = Image.merge("RGB", [Image.effect_noise((side, side), 10 + 2 * c) for c in range(3)])
    return ImageChops.add(shot, grain, 1.0, -128)


def labels(extent, middle, amplitude):
    # Column border x = column[y] between left and right, row border y = row[x] between top and
    # bottom: the label is 1 right of the first plus 2 below the second.
    column = [middle + int(amplitude * math.sin(y / 97.0)) for y in range(extent)]
    row = [middle + int(amplitude * math.sin(x / 131.0 + 1.0)) for x in range(extent)]
    right = bytearray(extent * extent)
    for y in range(extent):
        right[y * extent + column[y]:(y + 1) * extent] = b"\x01" * (extent - column[y])
    below = bytearray(extent * extent)
    for x in range(extent):
        below[row[x] * extent + x::extent] = b"\x02" * (extent - row[x])
    size = (extent, extent)
    return ImageChops.add(Image.frombytes("L", size, bytes(right)), Image.frombytes("L", size, bytes(below)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--side", type=int, default=4352)
    parser.add_argument("--overlap", type=int, default=512)
    args = parser.parse_args()
    if args.overlap < 4 or args.overlap >= args.side:
        parser.error("--overlap must lie between 4 and the side")
    os.makedirs(args.dir, exist_ok=True)
    step = args.side - args.overlap
    extent = step + args.side
    names, positions = [], []
    for index in range(4):
        path = os.path.join(args.dir, "photo%d.png" % index)
        photo(index, args.side).save(path, compress_level=6)
        names.append(os.path.basename(path))
        positions.append((step * (index % 2), step * (index // 2)))
    with open(os.path.join(args.dir, "images.txt"), "w") as out:
        out.write("\n".join(names) + "\n")
    with open(os.path.join(args.dir, "positions.txt"), "w") as out:
        out.writelines("%d %d\n" % p for p in positions)
    labels(extent, step + args.overlap // 2, args.overlap // 4).save(os.path.join(args.dir, "labels.png"))
    print(extent, extent)


if __name__ == "__main__":
    sys.exit(main())
