#!/usr/bin/env bash
# Scratch traffic of a level chain beside dd with direct I/O, on the same directory in the same run.
#
# Usage: bench/level_chain_io_vs_dd.sh [directory [width [height [levels [rounds [build directory]]]]]]
# Each round moves the bytes of the chain's stores with dd (one stream, 4 MiB blocks, oflag=direct
# then iflag=direct), then through the row store with bench_level_chain_io (every store of the
# chain written in lock step, then read back); the medians over the rounds are compared, since
# shared disks vary a lot from one run to the next. The build directory (default build-bench) is
# configured with BUILD_BENCHMARKS=ON and the benchmark built when it is missing. Every file made
# here is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
directory=${1:-.}
width=${2:-16384}
height=${3:-8192}
levels=${4:-6}
rounds=${5:-3}
build=${6:-$here/build-bench}
binary=$build/bench/bench_level_chain_io

if [[ ! -x $binary ]]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j4 --target bench_level_chain_io >/dev/null
fi

probe=$(mktemp "$directory/dd_probe_XXXXXX")
trap 'rm -f "$probe"' EXIT
# Two half stores per level of three channels, 6 bytes a sample, rounded up to whole 4 MiB blocks.
bytes=$(awk -v w="$width" -v h="$height" -v l="$levels" 'BEGIN {
  for (i = 0; i < l; i++) { s += 2 * 6 * int(w / 2 ^ i) * int(h / 2 ^ i) }; printf "%d", s }')
blocks=$(( (bytes + 4194303) / 4194304 ))
moved=$((blocks * 4194304))

source "$here/bench/dd_reference.sh"
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ddWrite=() ddRead=() chainWrite=() chainRead=()
for ((round = 1; round <= rounds; round++)); do
  read -r w r < <(dd_direct_rates "$probe" "$blocks")
  ddWrite+=("$w")
  ddRead+=("$r")

  report=$("$binary" "$directory" "$width" "$height" "$levels")
  chainWrite+=("$(awk '/^level chain write:/ { print $4 }' <<<"$report")")
  chainRead+=("$(awk '/^level chain read:/ { print $4 }' <<<"$report")")
  [[ $round == 1 ]] && head -1 <<<"$report"
  echo "round $round: dd write ${ddWrite[-1]}, read ${ddRead[-1]}; level chain write ${chainWrite[-1]}, read ${chainRead[-1]} GB/s"
done

dw=$(median "${ddWrite[@]}") dr=$(median "${ddRead[@]}") cw=$(median "${chainWrite[@]}") cr=$(median "${chainRead[@]}")
echo "median of $rounds rounds, GB/s ($((moved >> 20)) MiB each way for dd):"
printf '  write: dd (oflag=direct) %6.3f   level chain %6.3f   (%3.0f %% of dd)\n' "$dw" "$cw" "$(awk -v a="$cw" -v b="$dw" 'BEGIN { print 100 * a / b }')"
printf '  read:  dd (iflag=direct) %6.3f   level chain %6.3f   (%3.0f %% of dd)\n' "$dr" "$cr" "$(awk -v a="$cr" -v b="$dr" 'BEGIN { print 100 * a / b }')"
