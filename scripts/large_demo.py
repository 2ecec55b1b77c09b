#!/usr/bin/env python3
"""Inputs of the large out-of-core demo: a mosaic of re-exposed, shifted photo tiles.

The composite (12800 x 8320 by default, 101 MPixels in relumine's count) is cut into
16 x 16 cells whose borders are wavy lines. Each cell is taken from one tile image: an
enlarged copy of one of the sample photos at its own exposure and colour cast, placed
with its own shift. Neighbouring cells use different tiles, so every cell border is a
seam that relumine has to hide.

Nothing here holds the composite in memory: the tiles are a handful of small PNG files
(the image list names each of them many times, at different positions), and the label
image is written as an 8-bit grey PNG one row at a time through zlib, its label value
being the cell's index in the image list (patchmeld with the default --lScale 1).

    large_demo.py --out DIR [--width W] [--height H] [--seed N]

writes DIR/tiles/*.png, DIR/images.txt, DIR/positions.txt and DIR/labels.png, and prints
the composite's width and height as its last line ("W H").
Needs Python 3 with PIL (Debian: python3-pil).
"""

import argparse
import math
import os
import random
import struct
import sys
import zlib

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = os.path.join(ROOT, "examples", "photos")

GRID = 16                      # cells per row and per column; 256 cells fit 8-bit labels
WAVE = 40                      # how far a cell border strays from its straight line
EXPOSURES = 8                  # exposure and colour variants of each photo
SOURCES = (("coffee.png", 2.0), ("chelsea.png", 2.4))   # photo and its enlargement
GAMMA = 2.2


def exposure_table(gain, tint):
    """Per-channel 256-entry table: decode the display gamma, scale, encode again."""
    table = []
    for channel_tint in tint:
        for value in range(256):
            linear = (value / 255.0) ** GAMMA * gain * channel_tint
            table.append(int(round(255.0 * min(linear, 1.0) ** (1.0 / GAMMA))))
    return table


def make_tiles(folder, rng):
    """Writes the tile images; returns their paths and sizes."""
    os.makedirs(folder, exist_ok=True)
    tiles = []
    for name, scale in SOURCES:
        photo = Image.open(os.path.join(PHOTOS, name)).convert("RGB")
        size = (int(round(photo.width * scale)), int(round(photo.height * scale)))
        enlarged = photo.resize(size, Image.LANCZOS)
        for variant in range(EXPOSURES):
            gain = 2.0 ** rng.uniform(-1.3, 0.6)
            tint = tuple(rng.uniform(0.8, 1.25) for _ in range(3))
            path = os.path.join(folder, "%s_%d.png" % (os.path.splitext(name)[0], variant))
            enlarged.point(exposure_table(gain, tint)).save(path, compress_level=1)
            tiles.append((path, size))
    return tiles


class Border:
    """A wavy line across the composite: offset(t) = base + a sum of two sines of t."""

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
    """Label of (x, y) = 16 * (row borders above it) + (column borders left of it)."""
    # The row borders as one offset per column, and the band of rows each one sweeps.
    row_offsets = [[border.at(x) for x in range(width)] for border in row_borders]
    bands = [(min(offsets), max(offsets)) for offsets in row_offsets]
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
        if not crossing:
            png.row(bytes(columns).translate(bytes((v + GRID * rows_above) & 0xFF for v in range(256))))
            continue
        # Rows that a wavy border passes through: the cell row changes along x.
        above = [rows_above] * width
        for k in crossing:
            offsets = row_offsets[k]
            above = [a + (offsets[x] <= y) for x, a in enumerate(above)]
        png.row(bytes(GRID * a + c for a, c in zip(above, columns)))
    png.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="scratch folder for the generated inputs")
    parser.add_argument("--width", type=int, default=12800)
    parser.add_argument("--height", type=int, default=8320)
    parser.add_argument("--seed", type=int, default=9)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    folder = os.path.abspath(args.out)
    tiles = make_tiles(os.path.join(folder, "tiles"), rng)
    tile_width = min(size[0] for _, size in tiles)
    tile_height = min(size[1] for _, size in tiles)

    xs = cell_edges(args.width)
    ys = cell_edges(args.height)
    widest = max(b - a for a, b in zip(xs, xs[1:]))
    tallest = max(b - a for a, b in zip(ys, ys[1:]))
    if widest + 2 * WAVE > tile_width or tallest + 2 * WAVE > tile_height or min(widest, tallest) <= 2 * WAVE:
        sys.exit("a composite of %d x %d needs cells that the %d x %d tiles cannot cover"
                 % (args.width, args.height, tile_width, tile_height))

    column_borders = [Border(x, rng) for x in xs[1:-1]]
    row_borders = [Border(y, rng) for y in ys[1:-1]]

    # One tile per cell, unlike its left and upper neighbours, shifted at random within
    # what still covers the cell and the reach of its wavy borders.
    names, positions, chosen = [], [], {}
    for j in range(GRID):
        for i in range(GRID):
            taken = {chosen.get((i - 1, j)), chosen.get((i, j - 1))}
            tile = rng.choice([t for t in range(len(tiles)) if t not in taken])
            chosen[(i, j)] = tile
            path, (width, height) = tiles[tile]
            left = xs[i] - (WAVE if i > 0 else 0)
            right = xs[i + 1] + (WAVE if i < GRID - 1 else 0)
            top = ys[j] - (WAVE if j > 0 else 0)
            bottom = ys[j + 1] + (WAVE if j < GRID - 1 else 0)
            names.append(path)
            # The top row of tiles starts at the composite's first row: no image starts above it.
            lowest_top = max(bottom - height, 0) if j == 0 else bottom - height
            positions.append((rng.randint(right - width, left), rng.randint(lowest_top, top)))

    with open(os.path.join(folder, "images.txt"), "w") as out:
        out.write("".join(name + "\n" for name in names))
    with open(os.path.join(folder, "positions.txt"), "w") as out:
        out.write("".join("%d %d\n" % p for p in positions))
    write_labels(os.path.join(folder, "labels.png"), args.width, args.height, column_borders, row_borders)
    print("%d %d" % (args.width, args.height))


if __name__ == "__main__":
    main()
