#!/usr/bin/env bash
# Solver throughput: an in-core solve of about 16 megapixels (one solver thread and one per channel)
# and an out-of-core solve of 256 megapixels from generated gradient files, printing megapixels per
# second and peak memory.
# Usage: bench/solver.sh [build directory] [work directory on local disk]
# The build directory must be configured with -DBUILD_BENCHMARKS=ON.
set -euo pipefail

build=${1:-build}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/solver-bench.XXXXXX")}
side=${SOLVER_BENCH_SIDE:-16384}
mkdir -p "$work"
trap 'rm -f "$work/x.half" "$work/y.half"; rmdir "$work" 2>/dev/null || true' EXIT

cmake --build "$build" --target bench_make_gradients bench_solver_throughput -j4 > /dev/null

threads=$(nproc)
threads=$((threads < 3 ? threads : 3))
for count in 1 "$threads"; do
  echo "== in-core, 4096 x 4096, $count solver thread(s)"
  SOLVER_THREADS=$count "$build/bench/bench_solver_throughput" incore 4096 4096
done

echo "== generating ${side} x ${side} half gradients in $work"
"$build/bench/bench_make_gradients" "$side" "$side" "$work/x.half" "$work/y.half" half

echo "== out-of-core, ${side} x ${side}, half storage (scratch files in $work)"
SOLVER_THREADS=$threads TMP="$work" "$build/bench/bench_solver_throughput" outofcore "$work/x.half" "$work/y.half" "$side" "$side" half 1024
