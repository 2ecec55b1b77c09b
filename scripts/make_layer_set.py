#!/usr/bin/python3
"""Cuts a stitcher-style layer set out of one scene: overlapping RGBA crops, each re-exposed and tinted, with
ragged alpha edges and noise under the transparent pixels, plus the position list that places them.

usage: make_layer_set.py <scene image> <output directory> [--columns 3] [--rows 2] [--overlap 0.3] [--seed 1]
                         [--scale 1]

Writes layer<k>.png (RGBA), positions.txt (one "x y" line per layer) and truth.txt (per layer: x y width height
gain_r gain_g gain_b) into the output directory. --scale enlarges the scene first (bilinear), for bigger canvases.
"""
import argparse
import os

import numpy as np
from PIL import Image


def ragged_mask(height, width, rng, depth):
    """A box mask whose four edges wander inwards by up to `depth` pixels, smoothly, pixel-row by pixel-row."""
    mask = np.ones((height, width), dtype=bool)
    if depth <= 0:
        return mask

    def wander(n):
        steps = rng.normal(0.0, 1.0, n).cumsum()
        steps -= steps.min()
        top = steps.max()
        return (steps / top * depth if top > 0 else np.zeros(n)).astype(int) + 1

    left, right = wander(height), wander(height)
    top, bottom = wander(width), wander(width)
    for y in range(height):
        mask[y, :left[y]] = False
        mask[y, width - right[y]:] = False
    for x in range(width):
        mask[:top[x], x] = False
        mask[height - bottom[x]:, x] = False
    return mask


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scene")
    parser.add_argument("out")
    parser.add_argument("--columns", type=int, default=3)
    parser.add_argument("--rows", type=int, default=2)
    parser.add_argument("--overlap", type=float, default=0.3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--depth", type=int, default=8, help="how far the ragged edges reach in")
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    scene = Image.open(args.scene).convert("RGB")
    if args.scale != 1.0:
        scene = scene.resize((int(scene.width * args.scale), int(scene.height * args.scale)), Image.BILINEAR)
    pixels = np.asarray(scene)  # 8-bit: large scenes stay a few bytes a pixel
    height, width = pixels.shape[:2]
    os.makedirs(args.out, exist_ok=True)

    # Tiles of a columns x rows grid, each grown into its neighbours by the overlap.
    tile_w, tile_h = width / args.columns, height / args.rows
    grow_w, grow_h = tile_w * args.overlap / 2, tile_h * args.overlap / 2
    positions, truth = [], []
    k = 0
    for row in range(args.rows):
        for column in range(args.columns):
            x0 = max(0, int(column * tile_w - grow_w))
            x1 = min(width, int((column + 1) * tile_w + grow_w))
            y0 = max(0, int(row * tile_h - grow_h))
            y1 = min(height, int((row + 1) * tile_h + grow_h))
            gain = rng.uniform(0.7, 1.3)
            tint = rng.uniform(0.93, 1.07, 3)
            gains = gain * tint
            crop = np.clip(pixels[y0:y1, x0:x1].astype(np.float32) * gains.astype(np.float32), 0, 255)
            mask = ragged_mask(y1 - y0, x1 - x0, rng, args.depth)
            noise = rng.integers(0, 256, crop.shape, dtype=np.uint8)
            colour = np.where(mask[..., None], np.rint(crop), noise).astype(np.uint8)
            alpha = np.where(mask, 255, 0).astype(np.uint8)
            Image.fromarray(np.dstack([colour, alpha]), "RGBA").save(os.path.join(args.out, "layer%d.png" % k))
            positions.append("%d %d" % (x0, y0))
            truth.append("%d %d %d %d %.6f %.6f %.6f" % (x0, y0, x1 - x0, y1 - y0, *gains))
            k += 1
    with open(os.path.join(args.out, "positions.txt"), "w") as f:
        f.write("\n".join(positions) + "\n")
    with open(os.path.join(args.out, "truth.txt"), "w") as f:
        f.write("\n".join(truth) + "\n")


if __name__ == "__main__":
    main()
