#!/usr/bin/env bash
# layermeld beside enblend on the same stitcher-style layers: six overlapping layers cut from an
# enlarged photo, re-exposed and tinted, with ragged alpha edges, written as a stitcher's remapper
# writes them: 16-bit RGBA TIFF in strips, uncompressed, placed by their position tags
# (bench/make_tiff_layers.py). Both programs read those files as they are and write a 16-bit RGBA
# TIFF of the same compression. Prints seconds (the median of the runs, the two blenders taking
# turns) and peak memory (the largest of the runs) of each blender at each size, and of patchmeld +
# relumine on layermeld's seams (the gradient-file route layermeld replaces, run once) beside the
# time the gradient files alone take to write and read back.
# Usage: bench/layermeld_vs_enblend.sh [build directory] [work directory on local disk]
# Needs Debian enblend and libtiff-tools besides the build's packages.
#   LAYERMELD_BENCH_SCALES  enlargements of the 600 x 400 photo (default "4 16": 3.8 and 61 Mpx;
#                           64 gives a 38400 x 25600 canvas, 0.98 Gpx, needing about 35 GB of disk)
#   LAYERMELD_BENCH_RUNS    runs of each blender per size (default 3 up to 256 Mpx, else 1)
#   LAYERMELD_BENCH_ENBLEND 1 runs enblend at every size, 0 at none; default: up to 256 Mpx (it holds
#                           the whole canvas in memory, tens of GB at a gigapixel)
#   LAYERMELD_BENCH_PEERS   0 skips patchmeld + relumine
#   LAYERMELD_BENCH_COMPRESSION  output compression of both blenders: none (default) or lzw
# Each program runs with its default threads: layermeld's solver 3 threads (its layer decoding and
# seam finding their own), enblend all processors through OpenMP (OMP_NUM_THREADS unset).
set -euo pipefail

build=${1:-build}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/layermeld-bench.XXXXXX")}
scales=${LAYERMELD_BENCH_SCALES:-4 16}
run_enblend=${LAYERMELD_BENCH_ENBLEND:-auto}
run_peers=${LAYERMELD_BENCH_PEERS:-1}
compression=${LAYERMELD_BENCH_COMPRESSION:-none}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target layermeld patchmeld relumine -j4 > /dev/null
if ! command -v enblend > /dev/null; then run_enblend=0; echo "enblend not installed (Debian enblend): skipped"; fi
echo "output: 16-bit RGBA TIFF, compression $compression; layers: 16-bit RGBA TIFF, uncompressed strips"

# Runs a command under /usr/bin/time; sets `seconds` and `megabytes`, or prints the command's last
# message and returns 1 when it fails.
run_timed() {
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt" || {
    printf '  %s failed: %s\n' "$(basename "$1")" "$(grep -v '^Command exited' "$work/err.txt" | tail -n 2 | head -n 1)"
    return 1; }
  local kilobytes
  read -r seconds kilobytes < "$work/time.txt"
  megabytes=$((kilobytes / 1024))
}

# Prints "<label>: <seconds> s <peak> MB" and the figures' remark.
report() { printf '%-34s %8.2f s %8d MB  %s\n' "$1" "$2" "$3" "${4:-}"; }

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }

# Seconds between two `date +%s.%N` readings.
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }

for scale in $scales; do
  set_dir="$work/set$scale"
  width=$((600 * scale)) height=$((400 * scale))
  megapixels=$(awk -v p=$((width * height)) 'BEGIN { printf "%.1f", p / 1e6 }')
  /usr/bin/python3 "$here/bench/make_tiff_layers.py" "$here/examples/photos/coffee.png" "$set_dir" --scale "$scale"
  layers=("$set_dir"/layer?.tif)
  echo "== $width x $height canvas ($megapixels Mpx), ${#layers[@]} layers"

  enblend_here=$run_enblend
  if [ "$enblend_here" = auto ]; then enblend_here=$(awk -v m="$megapixels" 'BEGIN { print (m <= 256 ? 1 : 0) }'); fi
  runs=${LAYERMELD_BENCH_RUNS:-$(awk -v m="$megapixels" 'BEGIN { print (m <= 256 ? 3 : 1) }')}
  # The two blenders take turns, so that both see the same load of a shared machine.
  layermeld_times=() layermeld_peak=0 enblend_times=() enblend_peak=0 layermeld_seconds=0
  for ((run = 0; run < runs; run++)); do
    rm -f "$set_dir/layermeld.tif"
    if run_timed "$build/layermeld/layermeld" -o "$set_dir/layermeld.tif" --compression "$compression" \
      --temp "$set_dir" "${layers[@]}"; then
      layermeld_times+=("$seconds")
      layermeld_peak=$((megabytes > layermeld_peak ? megabytes : layermeld_peak))
    fi
    rm -f "$set_dir/layermeld.tif"
    if [ "$enblend_here" = 1 ] && run_timed enblend --compression="$compression" -o "$set_dir/enblend.tif" "${layers[@]}"; then
      enblend_times+=("$seconds")
      enblend_peak=$((megabytes > enblend_peak ? megabytes : enblend_peak))
    fi
    rm -f "$set_dir/enblend.tif"
  done
  if [ ${#layermeld_times[@]} -gt 0 ]; then
    layermeld_seconds=$(median "${layermeld_times[@]}")
    report "layermeld" "$layermeld_seconds" "$layermeld_peak" "(runs: ${layermeld_times[*]} s)"
  fi
  if [ ${#enblend_times[@]} -gt 0 ]; then
    enblend_seconds=$(median "${enblend_times[@]}")
    report "enblend" "$enblend_seconds" "$enblend_peak" "(runs: ${enblend_times[*]} s; $(awk -v e="$enblend_seconds" \
      -v l="$layermeld_seconds" 'BEGIN { if (l > 0) printf "%.1f x layermeld", e / l }'))"
  fi

  if [ "$run_peers" = 1 ]; then
    # The two-program route on the same seams: gradient files written, then read back.
    rm -f "$set_dir/layermeld.tif"
    run_timed "$build/layermeld/layermeld" -o "$set_dir/layermeld.tif" --compression "$compression" \
      --temp "$set_dir" --save-seams "$set_dir/seams.png" "${layers[@]}" &&
      report "layermeld --save-seams" "$seconds" "$megabytes"
    rm -f "$set_dir/layermeld.tif"
    printf '%s\n' "${layers[@]}" > "$set_dir/layers.txt"
    run_timed "$build/patchmeld/patchmeld" --in "$set_dir/layers.txt" --positions "$set_dir/positions.txt" \
      --labels "$set_dir/seams.png" --outX "$set_dir/x.half" --outY "$set_dir/y.half" --hFill --noPad
    patchmeld_seconds=$seconds
    report "patchmeld (gradient files)" "$seconds" "$megabytes"
    # The layers are read no more: their disk goes to relumine's scratch and output.
    rm -f "${layers[@]}"
    read -r _ r g b < <(grep '^Average:' "$work/out.txt")
    run_timed "$build/relumine/relumine" --inX "$set_dir/x.half" --inY "$set_dir/y.half" \
      --out "$set_dir/relumine.tif" --width "$width" --height "$height" --noPad --temp "$set_dir" \
      --depth 16 --compression "$compression" --average "$r" "$g" "$b"
    report "relumine (gradient files)" "$seconds" "$megabytes"
    peers=$(awk -v a="$patchmeld_seconds" -v b="$seconds" 'BEGIN { printf "%.2f", a + b }')
    rm -f "$set_dir/relumine.tif"
    # What the gradient files alone cost: the same bytes written to disk and read back.
    bytes=$(($(stat -c %s "$set_dir/x.half") + $(stat -c %s "$set_dir/y.half")))
    start=$(date +%s.%N)
    cat "$set_dir/x.half" "$set_dir/y.half" > "$set_dir/copy.half"
    sync "$set_dir/copy.half"
    write_seconds=$(since "$start")
    rm -f "$set_dir/x.half" "$set_dir/y.half"
    start=$(date +%s.%N)
    cat "$set_dir/copy.half" > /dev/null
    read_seconds=$(since "$start")
    rm -f "$set_dir/copy.half"
    awk -v p="$peers" -v w="$write_seconds" -v r="$read_seconds" -v g="$bytes" -v l="${layermeld_seconds:-0}" 'BEGIN {
      printf "patchmeld + relumine %.2f s; gradient files %.1f GB: written in %.2f s, read back in %.2f s\n", p, g / 1e9, w, r
      if (l > 0) printf "layermeld %.2f s is %.2f s faster; the gradient files take %.2f s\n", l, p - l, w + r
    }'
  fi
  rm -rf "$set_dir"
done
