#!/usr/bin/env bash
# relumine's out-of-core solve of one set of gradients written to each output format, beside the
# same solve written to a raw half image (no encoding: the reference) in the same run, the formats
# taking turns. Prints each format's seconds (the median of the runs), its ratio to the raw
# image's and the file's size: what encoding the image adds to the last pass.
# Usage: bench/output_formats.sh [build directory] [work directory on local disk]
#   OUTPUT_BENCH_SIDE     side of the synthetic composite (default 8192: 64 MP)
#   OUTPUT_BENCH_RUNS     runs of each format (default 3)
#   OUTPUT_BENCH_TASKSET  processors to run on, as taskset -c takes them (default: all)
set -euo pipefail

build=${1:-build}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/output-bench.XXXXXX")}
side=${OUTPUT_BENCH_SIDE:-8192}
runs=${OUTPUT_BENCH_RUNS:-3}
mkdir -p "$work/scratch"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

if [ ! -x "$build/bench/bench_make_gradients" ]; then
  cmake -S "$(dirname "$0")/.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON > /dev/null
fi
cmake --build "$build" --target relumine bench_make_gradients -j "$(nproc)" > /dev/null
"$build/bench/bench_make_gradients" "$side" "$side" "$work/x.half" "$work/y.half" half composite > /dev/null

prefix=()
if [ -n "${OUTPUT_BENCH_TASKSET:-}" ]; then prefix=(taskset -c "$OUTPUT_BENCH_TASKSET"); fi
formats=("half" "tif --depth 16" "tif" "tif --depth 16 --compression deflate" "png" "png --depth 16" "jpg" "bmp")
declare -A times sizes
echo "== ${side} x ${side}, out-of-core, ${runs} runs of each format (load: $(cut -d' ' -f1-3 /proc/loadavg))"
for ((run = 0; run < runs; run++)); do
  for format in "${formats[@]}"; do
    read -r extension options <<< "$format"
    out="$work/out.$extension"
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    "${prefix[@]}" "$build/relumine/relumine" --inX "$work/x.half" --inY "$work/y.half" --width "$side" \
      --height "$side" --average 128 128 128 --temp "$work/scratch" --out "$out" $options > /dev/null
    times[$format]+="$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') "
    sizes[$format]=$(stat -c %s "$out")
    rm -f "$out"
  done
done
median() { tr ' ' '\n' <<< "$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
reference=$(median "${times[half]}")
for format in "${formats[@]}"; do
  seconds=$(median "${times[$format]}")
  printf "%-40s %6.2f s  %5.2fx the raw half image  %7.1f MB  (runs: %s)\n" "$format" "$seconds" \
    "$(awk -v s="$seconds" -v r="$reference" 'BEGIN { print s / r }')" \
    "$(awk -v b="${sizes[$format]}" 'BEGIN { print b / 1048576 }')" "${times[$format]% }"
done
