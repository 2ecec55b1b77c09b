#!/usr/bin/env bash
# relumine-mpi on one machine: the half gradients of a 16384 x 16384 composite (256 MP, the
# synthetic scene of bench/gigapixel.sh) solved out-of-core by relumine with all its threads and by
# relumine-mpi on 1, 2, 4 and 8 ranks of one solver thread each, in the same run. Prints each
# run's time and, per rank, the peak memory (/usr/bin/time), the halo traffic and the coarse level
# it received (relumine-mpi --verbose), and how far each result is from relumine's.
#
# Usage: bench/mpi_bands.sh [build directory] [work directory on local disk]
#   The build directory defaults to build-bench beside the sources (configured when missing).
#   MPI_BENCH_SIDE (default 16384) sets the side, MPI_BENCH_RANKS (default "1 2 4 8") the rank
#   counts, MPI_BENCH_THREADS (default 1) the solver threads of each rank; MPI_BENCH_BLOCKING=1
#   runs every rank count above 1 a second time with each halo exchange waited for before the
#   step's residual (RELUMINE_MPI_BLOCKING_HALO=1), the reference for the overlap, and checks that
#   its output has the same bytes. The bands are
#   out-of-core like relumine's run (together they would need the 18 GB of an in-memory solve at
#   256 MP); MPI_BENCH_IN_MEMORY=1 solves relumine and every band in memory instead (about 70
#   bytes a pixel in all: MPI_BENCH_SIDE=8192 needs 4.7 GB). MPI_BENCH_OUTPUT=half writes every
#   result as a raw half image instead of float: out-of-core its rows then go out as the last pass
#   finishes them, at the predicted mean, instead of through the finished rows' scratch copy at the
#   exact mean. MPI_BENCH_BIND (for example none) is handed to mpirun's --bind-to: Open MPI binds
#   each of one or two ranks to a single processor, which it then shares with its I/O thread and
#   rank 0's writer. The work directory is removed at the end.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build-bench}
work=${2:-$source_dir/build-mpi-bench}
side=${MPI_BENCH_SIDE:-16384}
rank_counts=${MPI_BENCH_RANKS:-1 2 4 8}
threads=${MPI_BENCH_THREADS:-1}
output=${MPI_BENCH_OUTPUT:-float}
binding=()
if [ -n "${MPI_BENCH_BIND:-}" ]; then binding=(--bind-to "$MPI_BENCH_BIND"); fi
case "$output" in float | half) ;; *) echo "MPI_BENCH_OUTPUT must be float or half" >&2; exit 2 ;; esac
if [ "$(id -u)" -eq 0 ]; then export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1; fi

needed=$(awk -v s="$side" 'BEGIN { p = (s + 1) * (s + 1); printf "%.0f", 1.1 * (12 * p + 16 * p + 12 * p + 3 * 12 * s * s) }')
mkdir -p "$work"
free=$(df --output=avail -B1 "$work" | tail -1)
awk -v n="$needed" -v f="$free" -v w="$work" 'BEGIN { printf "needs %.1f GB of disk in %s; %.1f GB free\n", n / 1e9, w, f / 1e9 }'
if [ "$free" -lt "$needed" ]; then
  echo "not enough free disk" >&2
  exit 1
fi
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON > /dev/null
fi
cmake --build "$build" --target relumine relumine-mpi bench_make_gradients -j4 > /dev/null

elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
echo "== generating the ${side} x ${side} composite's half gradients"
"$build/bench/bench_make_gradients" "$side" "$side" "$work/x.half" "$work/y.half" half composite
arguments=(--inX "$work/x.half" --inY "$work/y.half" --width "$side" --height "$side" --average 128 128 128)
if [ "${MPI_BENCH_IN_MEMORY:-0}" = 1 ]; then arguments+=(--inCoreRes $((side + 1024))); fi

echo "== relumine, all threads (load: $(cut -d' ' -f1-3 /proc/loadavg))"
mkdir -p "$work/single"
start=$(date +%s.%N)
/usr/bin/time -f "%e %M" -o "$work/single.time" "$build/relumine/relumine" "${arguments[@]}" --out "$work/single.$output" \
  --temp "$work/single" > "$work/single.log"
read -r seconds kilobytes < "$work/single.time"
printf "relumine: %.1f s, peak %d MB, %s\n" "$seconds" $((kilobytes / 1024)) "$(grep '^I/O' "$work/single.log")"

compare() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys, numpy as np
def load(path):
    header = np.fromfile(path, dtype=np.int32, count=2)
    sample = np.float16 if path.endswith(".half") else np.float32
    return np.memmap(path, dtype=sample, mode="r", offset=8, shape=(int(header[1]), int(header[0]) * 3))
a, b = load(sys.argv[1]), load(sys.argv[2])
squares, largest = 0.0, 0.0
for y in range(0, a.shape[0], 256):
    d = b[y:y + 256].astype(np.float64) - a[y:y + 256]
    squares += float((d * d).sum()); largest = max(largest, float(np.abs(d).max()))
print("against relumine: %.4f grey levels RMS, %.4f largest" % ((squares / a.size) ** 0.5, largest))
PY
}

# One relumine-mpi run on $1 ranks; $2 is "overlapped" or "blocking" (every halo exchange waited
# for before the step's residual, as a reference for what the overlap hides).
run_ranks() {
  local ranks=$1 mode=$2 blocking=0
  if [ "$mode" = blocking ]; then blocking=1; fi
  echo "== relumine-mpi, $ranks ranks of $threads solver thread(s), $mode halo exchange (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  for ((r = 0; r < ranks; r++)); do mkdir -p "$work/rank$r"; done
  start=$(date +%s.%N)
  RELUMINE_MPI_BLOCKING_HALO=$blocking mpirun --oversubscribe "${binding[@]}" -np "$ranks" \
    sh -c '/usr/bin/time -f "%e %M" -o "$0.$OMPI_COMM_WORLD_RANK" "$@"' \
    "$work/ranks.time" "$build/relumine_mpi/relumine-mpi" "${arguments[@]}" --out "$work/banded.$output" \
    --temp "$work/rank%r" --threads "$threads" --verbose > "$work/banded.log"
  seconds=$(elapsed "$start")
  echo "$ranks ranks: ${seconds} s ($(grep '^Solver Time' "$work/banded.log"), $(grep '^I/O' "$work/banded.log"))"
  for ((r = 0; r < ranks; r++)); do
    read -r rank_seconds kilobytes < "$work/ranks.time.$r"
    line=$(grep "^Rank $r:" "$work/banded.log" | sed 's/, peak [0-9]* MB//')
    printf "  %s; %.1f s, peak %d MB\n" "$line" "$rank_seconds" $((kilobytes / 1024))
  done
  compare "$work/single.$output" "$work/banded.$output"
  if [ "$mode" = blocking ]; then
    if cmp -s "$work/overlapped.$output" "$work/banded.$output"; then echo "same bytes as the overlapped run"; else echo "DIFFERENT bytes from the overlapped run"; fi
  else
    mv "$work/banded.$output" "$work/overlapped.$output"
  fi
  rm -f "$work/banded.$output" "$work"/ranks.time.*
}

for ranks in $rank_counts; do
  run_ranks "$ranks" overlapped
  if [ "${MPI_BENCH_BLOCKING:-0}" = 1 ] && [ "$ranks" -gt 1 ]; then run_ranks "$ranks" blocking; fi
  rm -f "$work/overlapped.$output"
done
