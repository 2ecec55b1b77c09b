#!/usr/bin/env bash
# Turns PNG layers and their position list into stitcher-style TIFF layers: 16-bit RGBA, LZW, unassociated alpha, the place in the position tags and the canvas (the layers' union) in the canvas-size tags.
# Usage: scripts/layers_to_tiff.sh <position list> <output folder> <layer.png> [<layer.png> ...]
# Each layer.png becomes <output folder>/layer.tif. Needs ImageMagick (convert, identify) and
# libtiff-tools (tiffset).
set -euo pipefail
if [ $# -lt 3 ]; then
  sed -n '3,5p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
positions=$1
out=$2
shift 2
mkdir -p "$out"
mapfile -t places < <(grep -v '^[[:space:]]*$' "$positions")
if [ ${#places[@]} -ne $# ]; then
  echo "layers_to_tiff.sh: $positions has ${#places[@]} positions for $# layers" >&2
  exit 1
fi

# The canvas: the union of the layers' boxes, from the origin.
width=0
height=0
i=0
for layer in "$@"; do
  read -r x y <<< "${places[$i]}"
  read -r w h < <(identify -format '%w %h\n' "$layer")
  width=$((x + w > width ? x + w : width))
  height=$((y + h > height ? y + h : height))
  i=$((i + 1))
done

i=0
for layer in "$@"; do
  read -r x y <<< "${places[$i]}"
  tiff="$out/$(basename "${layer%.*}").tif"
  # One pixel per resolution unit, so the position tags hold pixel offsets.
  convert "$layer" -depth 16 -compress lzw -define tiff:alpha=unassociated -units PixelsPerInch -density 1 \
          -page "+$x+$y" "$tiff"
  tiffset -s 33300 "$width" "$tiff"
  tiffset -s 33301 "$height" "$tiff"
  i=$((i + 1))
done
echo "$width x $height canvas, $# layers in $out"
