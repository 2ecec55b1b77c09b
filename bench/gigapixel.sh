#!/usr/bin/env bash
# A gigapixel out-of-core solve: the half gradients of a 32768 x 32768 composite (the synthetic
# scene shot in 16 x 16 cells of their own exposure, no difference across the wavy cell borders)
# are generated on local disk without holding them in memory, then relumine integrates them
# out-of-core with --progress into a BMP. Prints the time, peak memory, bytes read and written and
# the mean disk rate over the run, beside the time dd needs for the same bytes at the rates it
# reaches in the work directory in the same run (one stream, direct I/O, measured just before the
# solve on a probe file as large as the gradients, at most 8 GiB).
#
# Usage: bench/gigapixel.sh [build directory] [work directory on local disk]
#   The build directory defaults to build-bench beside the sources; it is configured (Release,
#   BUILD_BENCHMARKS=ON) when missing, and switched to BUILD_BENCHMARKS=ON when it was configured
#   without the benchmarks, as the README's build is.
#   GIGAPIXEL_SIDE (default 32768) sets the side (8192: about ten seconds and 3 GB of disk);
#   GIGAPIXEL_THREADS the solver threads; GIGAPIXEL_KEEP=1 keeps the files. The work directory is
#   removed at the end.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build-bench}
work=${2:-$source_dir/build-gigapixel}
side=${GIGAPIXEL_SIDE:-32768}
threads=${GIGAPIXEL_THREADS:+--threads $GIGAPIXEL_THREADS}

# What the run needs on disk: two half gradient files (6 bytes a pixel each), the scratch stores
# of every out-of-core level (two of half rows on the solve grid, 4/3 of the finest level's
# 12 bytes a sample), the BMP (3 bytes a pixel; an 8-bit output takes the rows as they finish, so
# there is no file of finished float rows) and a tenth more for the solve grid's margin.
needed=$(awk -v s="$side" 'BEGIN { p = (s + 1) * (s + 1); printf "%.0f", 1.1 * (12 * p + 16 * p + 3 * s * s) }')
mkdir -p "$work"
free=$(df --output=avail -B1 "$work" | tail -1)
awk -v n="$needed" -v f="$free" -v w="$work" 'BEGIN { printf "needs %.1f GB of disk in %s; %.1f GB free\n", n / 1e9, w, f / 1e9 }'
if [ "$free" -lt "$needed" ]; then
  echo "not enough free disk" >&2
  exit 1
fi

cleanup() {
  if [ "${GIGAPIXEL_KEEP:-0}" != 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON > /dev/null
elif ! grep -q '^BUILD_BENCHMARKS:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "configuring $build with -DBUILD_BENCHMARKS=ON for the gradient generator"
  cmake -S "$source_dir" -B "$build" -DBUILD_BENCHMARKS=ON > /dev/null
fi
cmake --build "$build" --target relumine bench_make_gradients -j4 > /dev/null
source "$source_dir/bench/dd_reference.sh"

echo "== generating the ${side} x ${side} composite's half gradients in $work"
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
start=$(date +%s.%N)
"$build/bench/bench_make_gradients" "$side" "$side" "$work/x.half" "$work/y.half" half composite
echo "generated in $(elapsed "$start") s"

# The disk's rates for one stream of direct transfers, on the same disk just before the solve.
probe_blocks=$(awk -v s="$side" 'BEGIN { b = int(12 * s * s / 4194304) + 1; printf "%d", b < 2048 ? b : 2048 }')
read -r dd_write dd_read < <(dd_direct_rates "$work/dd_probe" "$probe_blocks")
rm -f "$work/dd_probe"
echo "dd with direct I/O, $((probe_blocks * 4)) MiB in one stream: write $dd_write GB/s, read $dd_read GB/s"

echo "== relumine, out-of-core with half storage, scratch files in $work"
# The progress line is rewritten in place; every tenth of a pass is kept, with the time since the
# start (the other lines reach the pipe when the next progress line is flushed).
log="$work/relumine.log"
start=$(date +%s.%N)
/usr/bin/time -v -o "$work/time.txt" "$build/relumine/relumine" --inX "$work/x.half" --inY "$work/y.half" \
  --out "$work/result.bmp" --width "$side" --height "$side" --average 128 128 128 --temp "$work" \
  --progress --verbose $threads | tee "$log" | stdbuf -o0 tr '\r' '\n' | while IFS= read -r line; do
  case "$line" in
    \[*0.0%\]) printf '%7s s  %s\n' "$(elapsed "$start")" "$line" ;;
    \[*) ;;
    *) printf '%7s s  %s\n' "$(elapsed "$start")" "$line" ;;
  esac
done
seconds=$(elapsed "$start")

read_mb=$(sed -n 's/^I\/O (Read\/Write): \([0-9]*\) \/ \([0-9]*\) MB$/\1/p' "$log")
written_mb=$(sed -n 's/^I\/O (Read\/Write): \([0-9]*\) \/ \([0-9]*\) MB$/\2/p' "$log")
peak_mb=$(sed -n 's/^Peak working set: \([0-9]*\) MB$/\1/p' "$log")
inputs=$(sed -n 's/^\tFile system inputs: //p' "$work/time.txt")
outputs=$(sed -n 's/^\tFile system outputs: //p' "$work/time.txt")
bmp_mb=$(( $(stat -c %s "$work/result.bmp") >> 20 ))

echo "== figures"
awk -v t="$seconds" -v r="$read_mb" -v w="$written_mb" -v p="$peak_mb" -v i="$inputs" -v o="$outputs" \
    -v b="$bmp_mb" -v dr="$dd_read" -v dw="$dd_write" -v s="$side" 'BEGIN {
  gb = 1048576 / 1e9
  printf "image %d x %d = %.2f gigapixels in %.1f s (%.2f MP/s), peak working set %d MB\n", s, s, s * s / 1e9, t, s * s / 1e6 / t, p
  printf "row store: read %.1f GB, written %.1f GB; whole process (kernel block counts): read %.1f GB, written %.1f GB (BMP %.1f GB)\n", r * gb, w * gb, i * 512 / 1e9, o * 512 / 1e9, b * gb
  rate = (i + o) * 512 / 1e9 / t
  dd = i * 512 / 1e9 / dr + o * 512 / 1e9 / dw
  printf "mean disk rate over the run %.2f GB/s; dd (measured above) moves the same bytes in %.1f s (%.2f GB/s): the run takes %.2f times as long\n", rate, dd, (i + o) * 512 / 1e9 / dd, t / dd
}'
