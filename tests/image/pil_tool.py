#!/usr/bin/env python3
"""Makes and decodes small test pictures with PIL, as an encoder and decoder independent of the program.

  pil_tool.py encode MODE WIDTH HEIGHT RAW OUT [PALETTE_RAW [TRANSPARENT_INDEX]]
      RAW holds the interleaved samples of MODE (L, LA, RGB, RGBA, or P: palette indices).
      For P, PALETTE_RAW holds the RGB palette; TRANSPARENT_INDEX makes that entry transparent.
  pil_tool.py decode IN MODE RAW
      Writes the interleaved samples of IN converted to MODE (RGB, RGBA or L).
"""
import sys

from PIL import Image


def encode(mode, width, height, raw_path, out_path, palette_path=None, transparent=None):
    with open(raw_path, "rb") as raw:
        picture = Image.frombytes(mode, (width, height), raw.read())
    options = {}
    if mode == "P":
        with open(palette_path, "rb") as palette:
            picture.putpalette(palette.read())
        if transparent is not None:
            options["transparency"] = transparent
    if out_path.lower().endswith((".jpg", ".jpeg")):
        options["quality"] = 95
    picture.save(out_path, **options)


def decode(in_path, mode, raw_path):
    with Image.open(in_path) as picture:
        data = picture.convert(mode).tobytes()
    with open(raw_path, "wb") as raw:
        raw.write(data)


def main(arguments):
    if len(arguments) >= 7 and arguments[1] == "encode":
        palette = arguments[7] if len(arguments) > 7 else None
        transparent = int(arguments[8]) if len(arguments) > 8 else None
        encode(arguments[2], int(arguments[3]), int(arguments[4]), arguments[5], arguments[6], palette, transparent)
        return 0
    if len(arguments) == 5 and arguments[1] == "decode":
        decode(arguments[2], arguments[3], arguments[4])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
