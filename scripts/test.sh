#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through ctest.
#   scripts/test.sh                      Release build in build/, all tests
#   scripts/test.sh --sanitize address   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --sanitize thread    ThreadSanitizer in build-tsan/, row-store and solver tests
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  sanitize="${2:?--sanitize needs address or thread}"
fi

scripts/install_deps.sh

jobs=$(nproc)
case "$sanitize" in
  "") dir=build; type=Release; labels="" ;;
  address) dir=build-asan; type=RelWithDebInfo; labels="" ;;
  thread) dir=build-tsan; type=RelWithDebInfo; labels="grid|multigrid" ;;
  *) echo "unknown sanitizer: $sanitize (address or thread)" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DSANITIZE="$sanitize" -DBUILD_BENCHMARKS="$([ -z "$sanitize" ] && echo ON || echo OFF)"
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1"
if [ -n "$labels" ]; then
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$labels"
else
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
fi
