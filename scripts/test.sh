#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through ctest.
#   scripts/test.sh                      Release build in build/, all tests
#   scripts/test.sh --clang              the same built with clang, in build-clang/
#   scripts/test.sh --sanitize address   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --sanitize thread    ThreadSanitizer in build-tsan/, support, row-store, solver, compositor, MPI
#                                        and image encoder tests
# WERROR=ON in the environment turns compiler warnings into errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
compiler=""
case "${1:-}" in
  --sanitize) sanitize="${2:?--sanitize needs address or thread}" ;;
  --clang) compiler=clang ;;
  "") ;;
  *) echo "unknown option: $1 (--clang or --sanitize address|thread)" >&2; exit 2 ;;
esac

scripts/install_deps.sh

jobs=$(nproc)
case "$sanitize" in
  "") dir=build; type=Release; labels="" ;;
  address) dir=build-asan; type=RelWithDebInfo; labels="" ;;
  thread) dir=build-tsan; type=RelWithDebInfo; labels="support|grid|multigrid|patchmeld|mpi" ;;
  *) echo "unknown sanitizer: $sanitize (address or thread)" >&2; exit 2 ;;
esac
compilers=()
if [ "$compiler" = clang ]; then
  dir=build-clang
  compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi

cmake -S . -B "$dir" "${compilers[@]}" -DCMAKE_BUILD_TYPE="$type" -DSANITIZE="$sanitize" -DWERROR="${WERROR:-OFF}" \
  -DBUILD_BENCHMARKS="$([ -z "$sanitize" ] && echo ON || echo OFF)"
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1"
if [ -n "$labels" ]; then
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$labels"
  # Of the image tests only the encoders' run threads.
  if [ "$sanitize" = thread ]; then ctest --test-dir "$dir" --output-on-failure -j "$jobs" -R '^(TIFFStripEncoder|PNGBlockEncoder)\.'; fi
else
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
fi
