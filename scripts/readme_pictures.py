#!/usr/bin/env python3
"""The README's pictures, made small from what scripts/demo.sh wrote into examples/out/.

    readme_pictures.py      after scripts/demo.sh and scripts/demo.sh --large

writes examples/pictures/example.png (the example cut along the seam and relumine's
result, at half size) and examples/pictures/large.png (a corner of the large job's
1/16 scale preview, in 256 colours). Both are committed, so they stay small.
Needs Python 3 with PIL (Debian: python3-pil).
"""

import os
import sys

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from example_views import side_by_side  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "examples", "out")
PICTURES = os.path.join(ROOT, "examples", "pictures")

LARGE_PART = (400, 260)     # the part of each half of the large preview that is kept
PREVIEW_GAP = 8             # between the halves of the large preview
PREVIEW_CAPTION = 18        # above them


def half_size(path):
    image = Image.open(path).convert("RGB")
    return image.resize((image.width // 2, image.height // 2), Image.LANCZOS)


def main():
    os.makedirs(PICTURES, exist_ok=True)
    example = side_by_side(half_size(os.path.join(OUT, "naive.png")), half_size(os.path.join(OUT, "result.png")),
                           "cut along the seam", "relumine")
    example.save(os.path.join(PICTURES, "example.png"), optimize=True)

    preview_path = os.path.join(OUT, "large", "side_by_side_preview.png")
    if not os.path.exists(preview_path):
        print("no large preview yet (scripts/demo.sh --large): only example.png written")
        return
    preview = Image.open(preview_path).convert("RGB")
    half_width = (preview.width - PREVIEW_GAP) // 2
    width, height = LARGE_PART
    halves = [preview.crop((left, PREVIEW_CAPTION, left + width, PREVIEW_CAPTION + height))
              for left in (0, half_width + PREVIEW_GAP)]
    large = side_by_side(halves[0], halves[1], "256 shots cut along the seams (1/16)", "relumine, out-of-core")
    large.quantize(256, dither=Image.Dither.NONE).save(os.path.join(PICTURES, "large.png"), optimize=True)


if __name__ == "__main__":
    main()
