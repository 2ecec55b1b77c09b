#!/usr/bin/python3
"""The README's picture of the wrap edge: a 360-degree layer set blended by layermeld without and with --wrap.

    wrap_picture.py [--layermeld build/layermeld/layermeld] [--photo examples/photos/coffee.png]
                    [--out examples/pictures/wrap.png]

A strip of the photo is made to run on round the full circle (its last columns fade into the
columns before its first), and cut into five overlapping layers of 148 columns every 108, each
re-exposed by its own gain; the last layer runs 40 columns past the right edge and shows the
strip's first columns there, as a stitcher writes the shot that straddles 180 degrees. Both blends
are shown at the place where the panorama's two ends meet: its last 150 columns, then its first
150, the wrap edge in the middle. Needs Python 3 with numpy and PIL (Debian: python3-numpy,
python3-pil).
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from example_views import side_by_side  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDTH, HEIGHT = 540, 240
BLEND = 60                      # columns over which the strip's end fades into its start
LAYER_WIDTH, STEP = 148, 108    # five layers, the last one straddling the wrap by 40 columns
GAINS = [0.72, 0.9, 1.05, 1.2, 1.36]
SHOWN = 150                     # columns shown on either side of the wrap edge


def write_float_image(path, pixels):
    """A raw float image: 32-bit width and height, then rows of interleaved samples."""
    height, width, _ = pixels.shape
    with open(path, "wb") as f:
        f.write(struct.pack("<ii", width, height))
        f.write(pixels.astype("<f4").tobytes())


def read_float_image(path):
    with open(path, "rb") as f:
        width, height = struct.unpack("<ii", f.read(8))
        return np.frombuffer(f.read(), dtype="<f4").reshape(height, width, 3)


def periodic_strip(photo):
    """WIDTH columns of the photo from column BLEND on, whose last BLEND columns fade into the columns before."""
    array = np.asarray(photo.convert("RGB"), dtype=np.float64)
    top = (array.shape[0] - HEIGHT) // 2
    strip = array[top:top + HEIGHT, BLEND:BLEND + WIDTH].copy()
    before = array[top:top + HEIGHT, 0:BLEND]
    t = (np.arange(BLEND) + 1.0) / (BLEND + 1.0)
    strip[:, WIDTH - BLEND:] = (1 - t)[None, :, None] * strip[:, WIDTH - BLEND:] + t[None, :, None] * before
    return strip


def blend(layermeld, directory, layers, wrap, out):
    command = [layermeld, "-o", out, "--canvas", "%dx%d" % (WIDTH, HEIGHT), "--positions",
               os.path.join(directory, "positions.txt")] + (["--wrap"] if wrap else []) + layers
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return read_float_image(out)


def wrap_edge(result):
    """The panorama's last SHOWN columns, then its first SHOWN: the wrap edge in the middle."""
    edge = np.concatenate([result[:, WIDTH - SHOWN:], result[:, :SHOWN]], axis=1)
    return Image.fromarray(np.clip(np.rint(edge), 0, 255).astype(np.uint8))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layermeld", default=os.path.join(ROOT, "build", "layermeld", "layermeld"))
    parser.add_argument("--photo", default=os.path.join(ROOT, "examples", "photos", "coffee.png"))
    parser.add_argument("--out", default=os.path.join(ROOT, "examples", "pictures", "wrap.png"))
    args = parser.parse_args()

    strip = periodic_strip(Image.open(args.photo))
    with tempfile.TemporaryDirectory() as directory:
        layers = []
        with open(os.path.join(directory, "positions.txt"), "w") as positions:
            for k, gain in enumerate(GAINS):
                left = STEP * k
                columns = (left + np.arange(LAYER_WIDTH)) % WIDTH
                path = os.path.join(directory, "layer%d.float" % k)
                write_float_image(path, gain * strip[:, columns])
                layers.append(path)
                positions.write("%d 0\n" % left)
        flat = blend(args.layermeld, directory, layers, False, os.path.join(directory, "flat.float"))
        wrapped = blend(args.layermeld, directory, layers, True, os.path.join(directory, "wrapped.float"))

    def step(result):
        """The mean brightness of the first ten columns less that of the last ten."""
        return result[:, :10].mean() - result[:, WIDTH - 10:].mean()

    print("brightness step where the ends meet (first ten columns less the last ten): %.2f without --wrap, "
          "%.2f with it, %.2f in the strip" % (step(flat), step(wrapped), step(strip)))
    view = side_by_side(wrap_edge(flat), wrap_edge(wrapped), "without --wrap: the two ends side by side",
                        "with --wrap")
    view.quantize(256, dither=Image.Dither.NONE).save(args.out, optimize=True)


if __name__ == "__main__":
    main()
