#!/usr/bin/env bash
# In-core memory per pixel and time of relumine at 16 and 64 megapixels (float gradients, float
# output), beside the bytes of its input and output files measured in the same run, for one build
# or for a build and a baseline build side by side; and, out-of-core at 256 megapixels (half
# gradients), the seconds from the end of the last pass to the end of the process.
# Usage: bench/incore_memory.sh [build directory] [baseline build directory] [work directory]
# Builds must be configured with -DBUILD_BENCHMARKS=ON. INCORE_SIDES (default "4096 8192") and
# OOC_SIDE (default 16384; 0 skips the out-of-core run) choose the sizes; RUNS (default 1) the runs.
set -euo pipefail

build=${1:-build}
baseline=${2:-}
work=${3:-$(mktemp -d "${TMPDIR:-/tmp}/incore-memory.XXXXXX")}
sides=${INCORE_SIDES:-4096 8192}
oocSide=${OOC_SIDE:-16384}
runs=${RUNS:-1}
mkdir -p "$work"
trap 'rm -f "$work"/x.* "$work"/y.* "$work"/out.* "$work"/time.txt "$work"/run.log; rmdir "$work" 2>/dev/null || true' EXIT

for b in "$build" $baseline; do
  cmake --build "$b" --target relumine bench_make_gradients -j4 > /dev/null
done

# run BUILD SIDE: one in-core solve; prints peak RSS bytes per pixel, wall seconds, Solver Time.
run() {
  local b=$1 side=$2
  /usr/bin/time -v -o "$work/time.txt" "$b/relumine/relumine" --inX "$work/x.float" --inY "$work/y.float" \
    --out "$work/out.float" --width "$side" --height "$side" --inCoreRes 100000 > "$work/run.log"
  local rss wall solve
  rss=$(sed -n 's/^\tMaximum resident set size (kbytes): //p' "$work/time.txt")
  wall=$(sed -n 's/^\tElapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  solve=$(sed -n 's/^Solver Time: *\([0-9.]*\) seconds/\1/p' "$work/run.log")
  awk -v r="$rss" -v s="$side" -v w="$wall" -v t="$solve" \
    'BEGIN { printf "%.1f B/px peak RSS (%.0f MB), %.2f s wall, %.2f s Solver Time", r * 1024 / (s * s), r / 1024, w, t }'
}

for side in $sides; do
  echo "== in-core, $side x $side, float gradients and output"
  "$build/bench/bench_make_gradients" "$side" "$side" "$work/x.float" "$work/y.float" float > /dev/null 2>&1
  for r in $(seq "$runs"); do
    for b in "$build" $baseline; do
      line=$(run "$b" "$side")
      files=$(stat -c %s "$work/x.float" "$work/y.float" "$work/out.float" | awk '{ s += $1 } END { print s }')
      awk -v f="$files" -v s="$side" -v l="$line" -v b="$b" \
        'BEGIN { printf "%-28s %s; input + output files %.1f B/px\n", b ":", l, f / (s * s) }'
    done
  done
  rm -f "$work/x.float" "$work/y.float" "$work/out.float"
done

if [ "$oocSide" -gt 0 ]; then
  echo "== out-of-core, $oocSide x $oocSide, half gradients, float output; scratch files in $work"
  "$build/bench/bench_make_gradients" "$oocSide" "$oocSide" "$work/x.half" "$work/y.half" half > /dev/null 2>&1
  for b in "$build" $baseline; do
    # The pass lines are stamped as they come; the time after the last pass runs to the exit.
    stdbuf -oL "$b/relumine/relumine" --inX "$work/x.half" --inY "$work/y.half" --out "$work/out.float" \
      --width "$oocSide" --height "$oocSide" --temp "$work" --verbose |
      while IFS= read -r l; do printf "%s %s\n" "$(date +%s.%N)" "$l"; done > "$work/run.log"
    finished=$(date +%s.%N)
    awk -v end="$finished" -v b="$b" '
      / Out-Of-Core Restriction:/ { restriction = $NF }
      / Out-Of-Core Prolongation:/ { last = $1; prolongation = $NF }
      / Solver Time:/ { solve = $(NF - 1) }
      END { printf "%-28s restriction %.1f s, prolongation %.1f s, Solver Time %.1f s, after the last pass %.1f s\n",
                   b ":", restriction, prolongation, solve, end - last }' "$work/run.log"
  done
fi
