#!/usr/bin/env bash
# Row store throughput beside dd with direct I/O, on the same directory in the same run.
#
# Usage: bench/row_store_vs_dd.sh [directory [GiB [rounds [bench binary]]]]
# Each round writes and reads GiB with dd (oflag=direct / iflag=direct, 4 MiB blocks), then with
# the threaded row store (bench_row_store_throughput); the medians over the rounds are compared,
# since shared disks vary a lot from one run to the next. The binary defaults to
# build-bench/bench/bench_row_store_throughput, configured and built here (BUILD_BENCHMARKS=ON)
# when missing. Every file made here is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
directory=${1:-.}
gib=${2:-2}
rounds=${3:-3}
binary=${4:-$here/build-bench/bench/bench_row_store_throughput}

if [[ ! -x $binary ]]; then
  cmake -S "$here" -B "$here/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$here/build-bench" -j4 --target bench_row_store_throughput >/dev/null
  binary=$here/build-bench/bench/bench_row_store_throughput
fi

probe=$(mktemp "$directory/dd_probe_XXXXXX")
trap 'rm -f "$probe"' EXIT
blocks=$(awk -v g="$gib" 'BEGIN { printf "%d", g * 256 }')  # 4 MiB blocks

source "$here/bench/dd_reference.sh"
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ddWrite=() ddRead=() storeWrite=() storeRead=()
for ((round = 1; round <= rounds; round++)); do
  read -r w r < <(dd_direct_rates "$probe" "$blocks")
  ddWrite+=("$(awk -v g="$w" 'BEGIN { printf "%.1f", g * 1000 }')")
  ddRead+=("$(awk -v g="$r" 'BEGIN { printf "%.1f", g * 1000 }')")

  report=$("$binary" "$directory" "$gib")
  storeWrite+=("$(awk '/^row store write:/ { print $4 }' <<<"$report")")
  storeRead+=("$(awk '/^row store read:/ { print $4 }' <<<"$report")")
  [[ $round == 1 ]] && head -1 <<<"$report"
  echo "round $round: dd write ${ddWrite[-1]}, read ${ddRead[-1]}; row store write ${storeWrite[-1]}, read ${storeRead[-1]} MB/s"
done

dw=$(median "${ddWrite[@]}") dr=$(median "${ddRead[@]}") sw=$(median "${storeWrite[@]}") sr=$(median "${storeRead[@]}")
echo "median of $rounds rounds, MB/s:"
printf '  write: dd (oflag=direct) %8.1f   row store %8.1f   (%3.0f %% of dd)\n' "$dw" "$sw" "$(awk -v a="$sw" -v b="$dw" 'BEGIN { print 100 * a / b }')"
printf '  read:  dd (iflag=direct) %8.1f   row store %8.1f   (%3.0f %% of dd)\n' "$dr" "$sr" "$(awk -v a="$sr" -v b="$dr" 'BEGIN { print 100 * a / b }')"
