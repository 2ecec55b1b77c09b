#!/usr/bin/env python3
"""Inputs and previews of the large out-of-core demo: 256 re-exposed shots of one big scene.

The scene is a wall of copies of the two sample photos, enlarged to 1200 x 800 and laid
like a chequerboard. The composite (12800 x 8320 by default, 101 MPixels in relumine's
count) is cut into 16 x 16 cells whose borders are wavy lines. Each cell comes from its
own shot: a window of the scene, shifted at random, at its own exposure and colour cast.
Neighbouring shots agree on the scene and differ in exposure, so every cell border is a
seam for relumine to hide, as in a panorama of many photos.

Nothing here holds the composite in memory: each shot is a small PNG of its own, placed
with the position list, and the label image is written as an 8-bit grey PNG one row at a
time through zlib; its value is the cell's index in the image list (patchmeld's default
--lScale 1). Every 16th pixel of every 16th row is kept for the previews.

    large_demo.py inputs --out DIR [--width W] [--height H] [--seed N]
        writes DIR/shots/*.png, DIR/images.txt, DIR/positions.txt, DIR/labels.png and
        DIR/labels_preview.png; prints the composite's "W H" as its last line
    large_demo.py preview --out DIR --result RESULT.png --sideBySide VIEW.png
        a 1/16 scale view: the shots cut along the seams next to relumine's result
        (this step reads the result whole: about 3 bytes a pixel)

Needs Python 3 with PIL (Debian: python3-pil).
"""

import argparse
import math
import os
import random
import struct
import sys
import zlib

from PIL import Image, ImageDraw

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = os.path.join(ROOT, "examples", "photos")

GRID = 16                       # cells per row and per column; 256 cells fit 8-bit labels
WAVE = 40                       # how far a cell border strays from its straight line
PIECE = (1200, 800)             # size of one photo copy in the scene
SHOT = (1000, 680)              # size of one shot
PHOTO_NAMES = ("coffee.png", "chelsea.png")
PREVIEW = 16                    # preview scale: one pixel of every PREVIEW x PREVIEW
GAMMA = 2.2


def exposure_table(gain, tint):
    """Per-channel 256-entry table: decode the display gamma, scale, encode again."""
    table = []
    for channel_tint in tint:
        for value in range(256):
            linear = (value / 255.0) ** GAMMA * gain * channel_tint
            table.append(int(round(255.0 * min(linear, 1.0) ** (1.0 / GAMMA))))
    return table


def scene_pieces():
    return [Image.open(os.path.join(PHOTOS, name)).convert("RGB").resize(PIECE, Image.LANCZOS)
            for name in PHOTO_NAMES]


def scene_window(pieces, left, top):
    """The SHOT-sized window of the scene whose top-left pixel is at (left, top)."""
    window = Image.new("RGB", SHOT)
    first_column, first_row = left // PIECE[0], top // PIECE[1]
    last_column = (left + SHOT[0] - 1) // PIECE[0]
    last_row = (top + SHOT[1] - 1) // PIECE[1]
    for row in range(first_row, last_row + 1):
        for column in range(first_column, last_column + 1):
            piece = pieces[(row + column) % len(pieces)]
            window.paste(piece, (column * PIECE[0] - left, row * PIECE[1] - top))
    return window


class Border:
    """A wavy line across the composite: base + a sum of two sines of the position along it."""

    def __init__(self, base, rng):
        self.base = base
        self.waves = [(0.6 * WAVE, rng.uniform(300.0, 700.0), rng.uniform(0, 2 * math.pi)),
                      (0.4 * WAVE, rng.uniform(60.0, 150.0), rng.uniform(0, 2 * math.pi))]

    def at(self, t):
        offset = sum(a * math.sin(2 * math.pi * t / period + phase) for a, period, phase in self.waves)
        return self.base + int(round(offset))


def cell_edges(length):
    return [k * length // GRID for k in range(GRID + 1)]


class PngGreyWriter:
    """An 8-bit grey PNG written row by row: unfiltered rows, deflated as they come."""

    IDAT_BYTES = 1 << 20

    def __init__(self, path, width, height):
        self.file = open(path, "wb")
        self.file.write(b"\x89PNG\r\n\x1a\n")
        self.chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
        self.deflate = zlib.compressobj(6)
        self.pending = []
        self.pending_bytes = 0

    def chunk(self, tag, data):
        self.file.write(struct.pack(">I", len(data)) + tag + data)
        self.file.write(struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))

    def row(self, data):
        self.queue(self.deflate.compress(b"\x00" + data))

    def queue(self, compressed):
        self.pending.append(compressed)
        self.pending_bytes += len(compressed)
        if self.pending_bytes >= self.IDAT_BYTES:
            self.flush_idat()

    def flush_idat(self):
        if self.pending_bytes:
            self.chunk(b"IDAT", b"".join(self.pending))
        self.pending = []
        self.pending_bytes = 0

    def close(self):
        self.queue(self.deflate.flush())
        self.flush_idat()
        self.chunk(b"IEND", b"")
        self.file.close()


def write_labels(path, width, height, column_borders, row_borders):
    """Label of (x, y) = 16 * (row borders above it) + (column borders left of it).

    Returns every PREVIEW-th pixel of every PREVIEW-th row as a small grey image."""
    # The row borders as one offset per column, and the band of rows each one sweeps.
    row_offsets = [[border.at(x) for x in range(width)] for border in row_borders]
    bands = [(min(offsets), max(offsets)) for offsets in row_offsets]
    preview = bytearray()
    png = PngGreyWriter(path, width, height)
    for y in range(height):
        if y % 2048 == 0:
            print("labels: row %d of %d" % (y, height), flush=True)
        starts = [border.at(y) for border in column_borders] + [width]
        columns = bytearray()
        begin = 0
        for index, end in enumerate(starts):
            columns += bytes([index]) * (end - begin)
            begin = end
        rows_above = sum(1 for _, high in bands if high <= y)
        crossing = [k for k, (low, high) in enumerate(bands) if low <= y < high]
        if crossing:
            # A wavy border passes through this row: the cell row changes along it.
            above = [rows_above] * width
            for k in crossing:
                offsets = row_offsets[k]
                above = [a + (offsets[x] <= y) for x, a in enumerate(above)]
            row = bytes(GRID * a + c for a, c in zip(above, columns))
        else:
            row = bytes(columns).translate(bytes((v + GRID * rows_above) & 0xFF for v in range(256)))
        png.row(row)
        if y % PREVIEW == 0:
            preview += row[::PREVIEW]
    png.close()
    return Image.frombytes("L", ((width + PREVIEW - 1) // PREVIEW, (height + PREVIEW - 1) // PREVIEW), bytes(preview))


def make_inputs(args):
    rng = random.Random(args.seed)
    folder = os.path.abspath(args.out)
    shots_folder = os.path.join(folder, "shots")
    os.makedirs(shots_folder, exist_ok=True)

    xs = cell_edges(args.width)
    ys = cell_edges(args.height)
    widest = max(b - a for a, b in zip(xs, xs[1:]))
    tallest = max(b - a for a, b in zip(ys, ys[1:]))
    if widest + 2 * WAVE > SHOT[0] or tallest + 2 * WAVE > SHOT[1] or min(widest, tallest) <= 2 * WAVE:
        sys.exit("a composite of %d x %d needs cells that %d x %d shots cannot cover"
                 % (args.width, args.height, SHOT[0], SHOT[1]))

    column_borders = [Border(x, rng) for x in xs[1:-1]]
    row_borders = [Border(y, rng) for y in ys[1:-1]]

    # One shot per cell, shifted at random within what still covers the cell and the reach of
    # its wavy borders. The top row of shots starts at the composite's first row.
    pieces = scene_pieces()
    names, positions = [], []
    for j in range(GRID):
        for i in range(GRID):
            left = xs[i] - (WAVE if i > 0 else 0)
            right = xs[i + 1] + (WAVE if i < GRID - 1 else 0)
            top = ys[j] - (WAVE if j > 0 else 0)
            bottom = ys[j + 1] + (WAVE if j < GRID - 1 else 0)
            x = rng.randint(right - SHOT[0], left)
            y = rng.randint(max(bottom - SHOT[1], 0) if j == 0 else bottom - SHOT[1], top)
            gain = 2.0 ** rng.uniform(-0.8, 0.8)
            tint = tuple(rng.uniform(0.82, 1.22) for _ in range(3))
            path = os.path.join(shots_folder, "shot_%03d.png" % len(names))
            scene_window(pieces, x, y).point(exposure_table(gain, tint)).save(path, compress_level=1)
            names.append(path)
            positions.append((x, y))
        print("shots: %d of %d" % (len(names), GRID * GRID), flush=True)

    with open(os.path.join(folder, "images.txt"), "w") as out:
        out.write("".join(name + "\n" for name in names))
    with open(os.path.join(folder, "positions.txt"), "w") as out:
        out.write("".join("%d %d\n" % p for p in positions))
    preview = write_labels(os.path.join(folder, "labels.png"), args.width, args.height, column_borders, row_borders)
    preview.save(os.path.join(folder, "labels_preview.png"))
    print("%d %d" % (args.width, args.height))


def make_preview(args):
    """Side by side at 1/PREVIEW scale: the shots cut along the seams, and relumine's result."""
    folder = os.path.abspath(args.out)
    labels = Image.open(os.path.join(folder, "labels_preview.png"))
    with open(os.path.join(folder, "images.txt")) as f:
        names = f.read().split()
    with open(os.path.join(folder, "positions.txt")) as f:
        numbers = [int(v) for v in f.read().split()]
    naive = Image.new("RGB", labels.size)
    for index, name in enumerate(names):
        x, y = numbers[2 * index], numbers[2 * index + 1]
        # Shot pixel (u, v) lands on composite pixel (x + u, y + v); keep those on the preview grid.
        u0, v0 = (-x) % PREVIEW, (-y) % PREVIEW
        shot = Image.open(name).convert("RGB")
        columns = (shot.width - u0 + PREVIEW - 1) // PREVIEW
        rows = (shot.height - v0 + PREVIEW - 1) // PREVIEW
        # Nearest-pixel sampling at u0 + PREVIEW * k: the sampling box starts just under half a
        # step before it, on a frame of half a step so that the box stays on the picture.
        half = PREVIEW // 2
        framed = Image.new("RGB", (shot.width + PREVIEW, shot.height + PREVIEW))
        framed.paste(shot, (half, half))
        start_u, start_v = u0 + 0.25, v0 + 0.25
        small = framed.resize((columns, rows), Image.NEAREST,
                              box=(start_u, start_v, start_u + PREVIEW * columns, start_v + PREVIEW * rows))
        placed = Image.new("RGB", labels.size)
        placed.paste(small, ((x + u0) // PREVIEW, (y + v0) // PREVIEW))
        mask = labels.point(lambda v, i=index: 255 if v == i else 0)
        naive.paste(placed, (0, 0), mask)

    Image.MAX_IMAGE_PIXELS = None
    result = Image.open(args.result)
    result = result.reduce(PREVIEW).convert("RGB").resize(labels.size)
    gap, caption = 8, 18
    view = Image.new("RGB", (2 * labels.width + gap, labels.height + caption), (255, 255, 255))
    view.paste(naive, (0, caption))
    view.paste(result, (labels.width + gap, caption))
    draw = ImageDraw.Draw(view)
    draw.text((4, 3), "256 shots cut along the seams (1/%d scale)" % PREVIEW, fill=(0, 0, 0))
    draw.text((labels.width + gap + 4, 3), "relumine, out-of-core", fill=(0, 0, 0))
    view.save(args.sideBySide)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    inputs = commands.add_parser("inputs", help="make the shots, the lists and the label image")
    inputs.add_argument("--out", required=True, help="scratch folder for the generated inputs")
    inputs.add_argument("--width", type=int, default=12800)
    inputs.add_argument("--height", type=int, default=8320)
    inputs.add_argument("--seed", type=int, default=9)
    preview = commands.add_parser("preview", help="the small side-by-side view")
    preview.add_argument("--out", required=True, help="the folder the inputs were made in")
    preview.add_argument("--result", required=True)
    preview.add_argument("--sideBySide", required=True)
    args = parser.parse_args()
    if args.command == "inputs":
        make_inputs(args)
    else:
        make_preview(args)


if __name__ == "__main__":
    main()
