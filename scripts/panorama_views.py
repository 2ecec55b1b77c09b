#!/usr/bin/python3
"""Pictures of a panorama job: the layers cut along the seams beside the blend, both laid on a light grey
backdrop where they are transparent.

usage: panorama_views.py --positions <list> --seams <label png> --result <png> --plain <png> --sideBySide <png>
                         [--other <png> --otherLabel <text>] <layer> ...
"""
import argparse

import numpy as np
from PIL import Image, ImageDraw

BACKDROP = 200


def on_backdrop(rgba):
    alpha = rgba[..., 3:4].astype(np.float64) / 255.0
    return (rgba[..., :3] * alpha + BACKDROP * (1.0 - alpha)).round().astype(np.uint8)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--positions", required=True)
    parser.add_argument("--seams", required=True)
    parser.add_argument("--result", required=True)
    parser.add_argument("--plain", required=True)
    parser.add_argument("--sideBySide", required=True)
    parser.add_argument("--other", help="another blender's result, shown third")
    parser.add_argument("--otherLabel", default="")
    parser.add_argument("layers", nargs="+")
    args = parser.parse_args()

    seams = np.asarray(Image.open(args.seams).convert("L"))
    height, width = seams.shape
    places = [tuple(int(v) for v in line.split()) for line in open(args.positions) if line.strip()]
    plain = np.zeros((height, width, 4), dtype=np.uint8)
    for k, (path, (x, y)) in enumerate(zip(args.layers, places)):
        layer = np.asarray(Image.open(path).convert("RGBA"))
        h, w = layer.shape[:2]
        mine = seams[y:y + h, x:x + w] == k
        plain[y:y + h, x:x + w][mine] = layer[mine]
    Image.fromarray(on_backdrop(plain)).save(args.plain)

    panels = [(on_backdrop(plain), "cut along the seams"),
              (on_backdrop(np.asarray(Image.open(args.result).convert("RGBA"))), "layermeld")]
    if args.other:
        panels.append((on_backdrop(np.asarray(Image.open(args.other).convert("RGBA"))), args.otherLabel))
    gap = 8
    sheet = Image.new("RGB", (len(panels) * width + (len(panels) - 1) * gap, height + 20), (255, 255, 255))
    draw = ImageDraw.Draw(sheet)
    for i, (panel, label) in enumerate(panels):
        sheet.paste(Image.fromarray(panel), (i * (width + gap), 20))
        draw.text((i * (width + gap) + 4, 4), label, fill=(0, 0, 0))
    sheet.save(args.sideBySide)


if __name__ == "__main__":
    main()
