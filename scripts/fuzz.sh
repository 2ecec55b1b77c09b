#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined sanitizers) in build-fuzz/ and runs them.
#   scripts/fuzz.sh [seconds per target] [parallel jobs] [target ...]
# Defaults: 600 seconds, 12 jobs, every target. Crashing inputs land in build-fuzz/findings/<target>/,
# the grown corpus in build-fuzz/corpus/<target>/, each run's log in build-fuzz/logs/<target>.log;
# the last lines of every log (executions, coverage) are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
jobs="${2:-12}"
shift $(( $# > 2 ? 2 : $# ))

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
  else
    echo "fuzz.sh needs clang and libclang-rt-14-dev (apt-get install clang libclang-rt-14-dev)" >&2
    exit 2
  fi
fi
scripts/install_deps.sh

dir="$PWD/build-fuzz"
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address -DFUZZ=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_reader_png fuzz_reader_jpg fuzz_reader_wdp fuzz_reader_tif fuzz_reader_int fuzz_reader_int16 fuzz_reader_half
           fuzz_reader_float fuzz_reader_double fuzz_relumine_options fuzz_patchmeld_options fuzz_image_list
           fuzz_position_list)
fi
cmake --build "$dir" -j 4 --target "${targets[@]}"

# The seed of a target: its own folder of tests/fuzz_corpus, by the part of the name after "fuzz_".
seeds_of() {
  case "$1" in
    fuzz_reader_*) echo "$PWD/tests/fuzz_corpus/${1#fuzz_reader_}" ;;
    *) echo "$PWD/tests/fuzz_corpus/${1#fuzz_}" ;;
  esac
}

export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$dir/logs"
run_one() {
  local target="$1"
  local corpus="$dir/corpus/$target" findings="$dir/findings/$target"
  mkdir -p "$corpus" "$findings"
  local seeds
  seeds="$(seeds_of "$target")"
  # Fork mode: a refused input abandons what the reader had allocated (the fatal-error path never
  # returns), so each fuzzing child's memory grows; the parent replaces a child that reaches the
  # memory limit and keeps merging the coverage. Single allocations above the malloc limit are
  # kept as oom-* inputs; crashes and timeouts stop nothing but are kept as crash-* and timeout-*.
  # Allocations that fail return null (as they do outside the sanitizer) for the code to refuse.
  "$dir/fuzz/$target" "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) -fork=1 -ignore_ooms=1 \
    -ignore_timeouts=0 -ignore_crashes=1 -max_total_time="$seconds" -rss_limit_mb=1536 \
    -malloc_limit_mb=1024 -timeout=20 -max_len=65536 -close_fd_mask=3 \
    -artifact_prefix="$findings/" >"$dir/logs/$target.log" 2>&1 || true
}
export -f run_one seeds_of
export dir seconds
export FUZZ_SANDBOX_ROOT="$dir/sandbox"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
rm -rf "$FUZZ_SANDBOX_ROOT"

for target in "${targets[@]}"; do
  log="$dir/logs/$target.log"
  executions=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  crashes=$(find "$dir/findings/$target" -type f -name 'crash-*' | wc -l)
  timeouts=$(find "$dir/findings/$target" -type f -name 'timeout-*' | wc -l)
  ooms=$(find "$dir/findings/$target" -type f -name 'oom-*' | wc -l)
  printf '%-26s %6ss  executions %-10s crashes %s  timeouts %s  out-of-memory %s\n' \
    "$target" "$seconds" "${executions:-?}" "$crashes" "$timeouts" "$ooms"
done
