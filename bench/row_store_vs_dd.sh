#!/usr/bin/env bash
# Row store throughput beside dd with direct I/O, on the same directory in the same run.
#
# Usage: bench/row_store_vs_dd.sh [directory [GiB [bench binary]]]
# The binary defaults to build-bench/bench/bench_row_store_throughput, configured and built here
# (with -DBUILD_BENCHMARKS=ON) when it is missing. Every file made here is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
directory=${1:-.}
gib=${2:-2}
binary=${3:-$here/build-bench/bench/bench_row_store_throughput}

if [[ ! -x $binary ]]; then
  cmake -S "$here" -B "$here/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$here/build-bench" -j4 --target bench_row_store_throughput >/dev/null
  binary=$here/build-bench/bench/bench_row_store_throughput
fi

probe=$(mktemp "$directory/dd_probe_XXXXXX")
trap 'rm -f "$probe"' EXIT
blocks=$(awk -v g="$gib" 'BEGIN { printf "%d", g * 256 }')  # 4 MiB blocks
bytes=$((blocks * 4 * 1024 * 1024))

now() { date +%s.%N; }
rate() { awk -v b="$bytes" -v s="$1" -v e="$2" 'BEGIN { printf "%8.1f MB/s  (%.2f s)", b / 1e6 / (e - s), e - s }'; }

start=$(now)
dd if=/dev/zero of="$probe" bs=4M count="$blocks" oflag=direct status=none
middle=$(now)
dd if="$probe" of=/dev/null bs=4M iflag=direct status=none
end=$(now)
rm -f "$probe"

echo "dd write (oflag=direct): $(rate "$start" "$middle")"
echo "dd read  (iflag=direct): $(rate "$middle" "$end")"
"$binary" "$directory" "$gib"
