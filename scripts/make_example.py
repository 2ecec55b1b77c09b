#!/usr/bin/env python3
"""The one-time recipe of the example compositing job in examples/.

From the sample photo examples/photos/coffee.png it makes
  examples/coffee_dim.png   a second shot of the right part of the same scene,
                            about one stop darker and tinted blue;
  examples/labels.png       600 x 400 grey label image: 0 (black) takes coffee.png,
                            255 (white) takes coffee_dim.png; the two meet along
                            an irregular, wavy seam;
  examples/images.txt       the image list, paths relative to examples/;
  examples/positions.txt    where each image sits on the composite.

The label values are 0 and 255 so that the label image can be looked at; patchmeld
reads them with --lScale 255 (255 / 255 = index 1).

The files are committed; the recipe is kept so that they can be made again or
changed. It needs Python 3 with PIL (Debian: python3-pil). Run it from anywhere:
    python3 scripts/make_example.py
"""

import math
import os
import sys

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")

# The second shot covers the columns from CROP_LEFT to the right edge of the scene.
CROP_LEFT = 280
# Exposure of the second shot against the first, in linear light, and its colour cast.
GAIN = 0.5
TINT = (0.72, 0.95, 1.5)
GAMMA = 2.2


def seam_column(y):
    """Column where the second photo starts in composite row y: a sum of three waves."""
    return (430.0
            + 42.0 * math.sin(2.0 * math.pi * y / 170.0 + 0.3)
            + 17.0 * math.sin(2.0 * math.pi * y / 53.0 + 1.7)
            + 6.0 * math.sin(2.0 * math.pi * y / 19.0 + 4.1))


def exposure_table(channel_gain):
    """A 256-entry lookup table: decode the display gamma, scale, encode again."""
    table = []
    for value in range(256):
        linear = (value / 255.0) ** GAMMA * channel_gain
        encoded = 255.0 * min(linear, 1.0) ** (1.0 / GAMMA)
        table.append(int(round(encoded)))
    return table


def make_second_photo(scene):
    crop = scene.crop((CROP_LEFT, 0, scene.width, scene.height))
    lut = []
    for channel_tint in TINT:
        lut += exposure_table(GAIN * channel_tint)
    return crop.point(lut)


def make_labels(width, height):
    labels = Image.new("L", (width, height), 0)
    pixels = labels.load()
    for y in range(height):
        start = int(round(seam_column(y)))
        if start <= CROP_LEFT or start >= width:
            sys.exit("the seam leaves the part that both photos cover")
        for x in range(start, width):
            pixels[x, y] = 255
    return labels


def main():
    scene = Image.open(os.path.join(EXAMPLES, "photos", "coffee.png")).convert("RGB")
    make_second_photo(scene).save(os.path.join(EXAMPLES, "coffee_dim.png"), optimize=True)
    make_labels(scene.width, scene.height).save(os.path.join(EXAMPLES, "labels.png"), optimize=True)
    with open(os.path.join(EXAMPLES, "images.txt"), "w") as out:
        out.write("photos/coffee.png\ncoffee_dim.png\n")
    with open(os.path.join(EXAMPLES, "positions.txt"), "w") as out:
        out.write("0 0\n%d 0\n" % CROP_LEFT)
    print("wrote coffee_dim.png, labels.png, images.txt and positions.txt in", EXAMPLES)


if __name__ == "__main__":
    main()
