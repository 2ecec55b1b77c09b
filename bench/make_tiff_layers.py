#!/usr/bin/python3
"""Cuts a stitcher-style layer set out of one scene, as a stitcher's remapper leaves it: 16-bit RGBA
TIFF layers in strips, uncompressed, each placed on the canvas by its XPosition / YPosition tags
(resolution 1 pixel per inch) and giving the canvas size in the PIXAR full width / length tags.
The layers are overlapping crops of a columns x rows grid, each re-exposed and tinted, with ragged
alpha edges and noise under the transparent pixels.

usage: make_tiff_layers.py <scene image> <output directory> [--columns 3] [--rows 2] [--overlap 0.3]
                           [--seed 1] [--scale 1] [--depth 16]

Writes layer<k>.tif and positions.txt (one "x y" line per layer) into the output directory. --scale
enlarges the scene first (bilinear), for bigger canvases. Layers are formed and written a band of
rows at a time, so a gigapixel set needs a few GB of memory, mostly the enlarged 8-bit scene.
"""
import argparse
import os
import struct

import numpy as np
from PIL import Image

Image.MAX_IMAGE_PIXELS = None

SHORT, LONG, RATIONAL = 3, 4, 5
BAND_ROWS = 512


def wander(n, rng, depth):
    """How far an edge reaches in at each of its n pixels: a smooth random walk from 1 to depth + 1."""
    if depth <= 0:
        return np.ones(n, dtype=np.int64)
    steps = rng.normal(0.0, 1.0, n).cumsum()
    steps -= steps.min()
    top = steps.max()
    return (steps / top * depth if top > 0 else np.zeros(n)).astype(np.int64) + 1


def tiff_header(width, height, x, y, canvas_width, canvas_height, rows_per_strip):
    """The header and first directory of a little-endian classic TIFF whose pixel data follows them
    directly, strip after strip. Returns the bytes to write before the pixels."""
    strips = (height + rows_per_strip - 1) // rows_per_strip
    row_bytes = width * 8
    entries = [
        (256, LONG, 1, width),
        (257, LONG, 1, height),
        (258, SHORT, 4, [16] * 4),
        (259, SHORT, 1, 1),  # no compression
        (262, SHORT, 1, 2),  # RGB
        (273, LONG, strips, None),  # strip offsets, filled below
        (277, SHORT, 1, 4),
        (278, LONG, 1, rows_per_strip),
        (279, LONG, strips, [min(rows_per_strip, height - s * rows_per_strip) * row_bytes for s in range(strips)]),
        (282, RATIONAL, 1, (1, 1)),
        (283, RATIONAL, 1, (1, 1)),
        (284, SHORT, 1, 1),  # contiguous samples
        (286, RATIONAL, 1, (x, 1)),
        (287, RATIONAL, 1, (y, 1)),
        (296, SHORT, 1, 2),  # inches: the position tags count pixels
        (338, SHORT, 1, 2),  # unassociated alpha
        (339, SHORT, 4, [1] * 4),  # unsigned integers
        (33300, LONG, 1, canvas_width),
        (33301, LONG, 1, canvas_height),
    ]
    directory_size = 2 + 12 * len(entries) + 4
    extra_at = 8 + directory_size

    def packed(kind, value):
        if kind == SHORT:
            return struct.pack("<%dH" % len(value), *value)
        if kind == LONG:
            return struct.pack("<%dI" % len(value), *value)
        return struct.pack("<II", *value)

    # Values that do not fit an entry's four bytes go after the directory; the strip offsets last,
    # once the pixels' start is known.
    extra = b""
    places = {}
    for tag, kind, count, value in entries:
        if tag == 273:
            continue
        size = {SHORT: 2, LONG: 4, RATIONAL: 8}[kind] * count
        if size > 4:
            places[tag] = extra_at + len(extra)
            extra += packed(kind, value if isinstance(value, (list, tuple)) else [value])
    offsets_at = extra_at + len(extra)
    pixels_at = offsets_at + 4 * strips
    if strips == 1:
        pixels_at = offsets_at
    offsets = [pixels_at + s * rows_per_strip * row_bytes for s in range(strips)]
    if pixels_at + height * row_bytes >= 1 << 32:
        raise SystemExit("layer of %d x %d is too large for a classic TIFF" % (width, height))
    if strips > 1:
        places[273] = offsets_at
        extra += packed(LONG, offsets)

    directory = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 273:
            value = offsets
        if tag in places:
            field = struct.pack("<I", places[tag])
        elif kind == SHORT:
            field = packed(SHORT, value if isinstance(value, list) else [value]).ljust(4, b"\0")
        else:
            field = packed(LONG, value if isinstance(value, list) else [value])
        directory += struct.pack("<HHI", tag, kind, count) + field
    directory += struct.pack("<I", 0)
    return b"II*\0" + struct.pack("<I", 8) + directory + extra


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scene")
    parser.add_argument("out")
    parser.add_argument("--columns", type=int, default=3)
    parser.add_argument("--rows", type=int, default=2)
    parser.add_argument("--overlap", type=float, default=0.3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--depth", type=int, default=16, help="how far the ragged edges reach in")
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    scene = Image.open(args.scene).convert("RGB")
    if args.scale != 1.0:
        scene = scene.resize((int(scene.width * args.scale), int(scene.height * args.scale)), Image.BILINEAR)
    pixels = np.asarray(scene)  # 8-bit: large scenes stay three bytes a pixel
    del scene
    height, width = pixels.shape[:2]
    os.makedirs(args.out, exist_ok=True)

    tile_w, tile_h = width / args.columns, height / args.rows
    grow_w, grow_h = tile_w * args.overlap / 2, tile_h * args.overlap / 2
    positions = []
    k = 0
    for row in range(args.rows):
        for column in range(args.columns):
            x0 = max(0, int(column * tile_w - grow_w))
            x1 = min(width, int((column + 1) * tile_w + grow_w))
            y0 = max(0, int(row * tile_h - grow_h))
            y1 = min(height, int((row + 1) * tile_h + grow_h))
            w, h = x1 - x0, y1 - y0
            gains = (rng.uniform(0.7, 1.3) * rng.uniform(0.93, 1.07, 3) * 257.0).astype(np.float32)
            left, right = wander(h, rng, args.depth), wander(h, rng, args.depth)
            top, bottom = wander(w, rng, args.depth), wander(w, rng, args.depth)
            rows_per_strip = max(1, (1 << 18) // (w * 8))
            columns = np.arange(w)
            with open(os.path.join(args.out, "layer%d.tif" % k), "wb") as f:
                f.write(tiff_header(w, h, x0, y0, width, height, rows_per_strip))
                for b0 in range(0, h, BAND_ROWS):
                    b1 = min(h, b0 + BAND_ROWS)
                    ys = np.arange(b0, b1)[:, None]
                    mask = ((columns[None, :] >= left[b0:b1, None]) & (columns[None, :] < w - right[b0:b1, None]) &
                            (ys >= top[None, :]) & (ys < h - bottom[None, :]))
                    colour = np.rint(np.clip(pixels[y0 + b0:y0 + b1, x0:x1].astype(np.float32) * gains, 0, 65535))
                    noise = rng.integers(0, 65536, colour.shape, dtype=np.uint16)
                    band = np.empty((b1 - b0, w, 4), dtype="<u2")
                    band[..., :3] = np.where(mask[..., None], colour.astype(np.uint16), noise)
                    band[..., 3] = np.where(mask, 65535, 0)
                    f.write(band.tobytes())
            positions.append("%d %d" % (x0, y0))
            k += 1
    with open(os.path.join(args.out, "positions.txt"), "w") as f:
        f.write("\n".join(positions) + "\n")


if __name__ == "__main__":
    main()
