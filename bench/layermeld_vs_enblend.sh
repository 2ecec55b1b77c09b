#!/usr/bin/env bash
# layermeld beside enblend on the same stitcher-style layers: six overlapping RGBA layers cut from an
# enlarged photo, re-exposed and tinted, with ragged alpha edges (scripts/make_layer_set.py). Prints
# seconds and peak memory of each blender at each size, and of patchmeld + relumine on layermeld's
# seams (the gradient-file route layermeld replaces). enblend reads the same pixels as TIFF with
# position tags (converted by ImageMagick, tagged by libtiff's tiffset); layermeld reads the PNG
# layers with a position list.
# Usage: bench/layermeld_vs_enblend.sh [build directory] [work directory on local disk]
# Needs Debian enblend and libtiff-tools (tiffset) besides the build's packages.
# LAYERMELD_BENCH_SCALES lists the enlargements of the 600 x 400 photo (default "4 16": about 4 and
# 61 megapixels); LAYERMELD_BENCH_ENBLEND=0 skips enblend.
set -euo pipefail

build=${1:-build}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/layermeld-bench.XXXXXX")}
scales=${LAYERMELD_BENCH_SCALES:-4 16}
run_enblend=${LAYERMELD_BENCH_ENBLEND:-1}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target layermeld patchmeld relumine -j4 > /dev/null
if ! command -v enblend > /dev/null; then run_enblend=0; echo "enblend not installed (Debian enblend): skipped"; fi

# Runs a command under /usr/bin/time and prints "<label>: <seconds> s, <peak> MB", or its last
# message when it fails.
measure() {
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt" || {
    printf '%-32s failed: %s\n' "$label" "$(grep -v '^Command exited' "$work/err.txt" | tail -n 2 | head -n 1)"
    return 0; }
  read -r seconds kilobytes < "$work/time.txt"
  printf '%-32s %8.2f s %8d MB\n' "$label" "$seconds" $((kilobytes / 1024))
}

for scale in $scales; do
  set_dir="$work/set$scale"
  # Edges ragged by up to 16 pixels at every size, as a stitcher's masks are.
  /usr/bin/python3 "$here/scripts/make_layer_set.py" "$here/examples/photos/coffee.png" "$set_dir" --scale "$scale" \
    --depth 16
  layers=("$set_dir"/layer?.png)
  megapixels=$(/usr/bin/python3 -c "print(round(600 * $scale * 400 * $scale / 1e6, 1))")
  echo "== $((600 * scale)) x $((400 * scale)) canvas ($megapixels Mpx), ${#layers[@]} layers"

  measure "layermeld" "$build/layermeld/layermeld" -o "$set_dir/layermeld.png" --positions "$set_dir/positions.txt" \
    --temp "$set_dir" --save-seams "$set_dir/seams.png" "${layers[@]}"

  # The two-program route on the same seams: gradient files written, then read back.
  printf '%s\n' "${layers[@]}" > "$set_dir/layers.txt"
  measure "patchmeld (gradient files)" "$build/patchmeld/patchmeld" --in "$set_dir/layers.txt" \
    --positions "$set_dir/positions.txt" --labels "$set_dir/seams.png" --outX "$set_dir/x.half" \
    --outY "$set_dir/y.half" --hFill --noPad
  read -r _ r g b < <(grep '^Average:' "$work/out.txt")
  measure "relumine (gradient files)" "$build/relumine/relumine" --inX "$set_dir/x.half" --inY "$set_dir/y.half" \
    --out "$set_dir/relumine.png" --width $((600 * scale)) --height $((400 * scale)) --noPad --temp "$set_dir" \
    --average "$r" "$g" "$b"
  rm -f "$set_dir/x.half" "$set_dir/y.half"

  if [ "$run_enblend" = 1 ]; then
    tiffs=()
    while read -r x y; do
      index=${#tiffs[@]}
      convert "$set_dir/layer$index.png" "$set_dir/layer$index.tif"
      # Resolution 1 pixel per inch: the position tags count pixels.
      for tag in "296 2" "282 1" "283 1" "286 $x" "287 $y"; do
        # shellcheck disable=SC2086
        tiffset -s $tag "$set_dir/layer$index.tif"
      done
      tiffs+=("$set_dir/layer$index.tif")
    done < "$set_dir/positions.txt"
    measure "enblend" enblend -o "$set_dir/enblend.tif" "${tiffs[@]}"
  fi
  rm -rf "$set_dir"
done
