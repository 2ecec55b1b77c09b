#!/usr/bin/env python3
"""Pictures that go with a compositing job: the naive composite and a side-by-side view.

The naive composite takes every pixel straight from the image that the label image
names, placed where the position list puts it (the same rule patchmeld applies to the
gradients), so the seams between the images stay as they are. The side-by-side view
shows the naive composite on the left and relumine's result on the right.

    example_views.py --in LIST [--positions POS] --labels LABELS [--lScale N]
                     --result RESULT.png --naive NAIVE.png --sideBySide VIEW.png

Paths in the list are taken relative to the current directory, as patchmeld does.
Needs Python 3 with PIL (Debian: python3-pil).
"""

import argparse
import sys

from PIL import Image, ImageDraw

GAP = 8
CAPTION_HEIGHT = 18


def read_words(path):
    with open(path) as f:
        return f.read().split()


def naive_composite(names, positions, labels, label_scale):
    width, height = labels.size
    label_values = labels if labels.mode == "L" else labels.convert("RGB").getchannel(0)
    composite = Image.new("RGB", (width, height), (0, 0, 0))
    for index, (name, (x, y)) in enumerate(zip(names, positions)):
        # Pixels whose label index is this image's: value // scale == index.
        low = index * label_scale
        high = low + label_scale - 1
        mask = label_values.point(lambda v, lo=low, hi=high: 255 if lo <= v <= hi else 0)
        placed = Image.new("RGB", (width, height), (0, 0, 0))
        placed.paste(Image.open(name).convert("RGB"), (x, y))
        composite.paste(placed, (0, 0), mask)
    return composite


def side_by_side(left, right, left_caption, right_caption):
    width = left.width + GAP + right.width
    height = CAPTION_HEIGHT + max(left.height, right.height)
    view = Image.new("RGB", (width, height), (255, 255, 255))
    view.paste(left, (0, CAPTION_HEIGHT))
    view.paste(right, (left.width + GAP, CAPTION_HEIGHT))
    draw = ImageDraw.Draw(view)
    draw.text((4, 3), left_caption, fill=(0, 0, 0))
    draw.text((left.width + GAP + 4, 3), right_caption, fill=(0, 0, 0))
    return view


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--in", dest="image_list", required=True)
    parser.add_argument("--positions")
    parser.add_argument("--labels", required=True)
    parser.add_argument("--lScale", type=int, default=1)
    parser.add_argument("--result", required=True)
    parser.add_argument("--naive", required=True)
    parser.add_argument("--sideBySide", required=True)
    args = parser.parse_args()

    names = read_words(args.image_list)
    if args.positions:
        numbers = [int(v) for v in read_words(args.positions)]
        positions = list(zip(numbers[0::2], numbers[1::2]))
        if len(positions) < len(names):
            sys.exit("%s holds fewer positions than %s holds images" % (args.positions, args.image_list))
    else:
        positions = [(0, 0)] * len(names)

    labels = Image.open(args.labels)
    naive = naive_composite(names, positions, labels, args.lScale)
    naive.save(args.naive)
    result = Image.open(args.result).convert("RGB")
    side_by_side(naive, result, "cut along the seam", "relumine").save(args.sideBySide)


if __name__ == "__main__":
    main()
