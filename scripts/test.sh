#!/usr/bin/env bash
# Configures, builds everything (library, program, tests, benchmarks) and runs the test suite.
#
# ASAN=1 builds the torch-free part (library, program, core_tests) with AddressSanitizer and
# UndefinedBehaviorSanitizer instead, in its own folder (BUILD_DIR, default build-asan), and
# runs its tests: LibTorch under the sanitizers is impractical, so the tensor programs are
# left out.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"
if [[ "${ASAN:-0}" == "1" ]]; then
  BUILD_DIR="${BUILD_DIR:-build-asan}"
  SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQT_WITH_TORCH=OFF -DQT_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_EXE_LINKER_FLAGS="$SAN"
  cmake --build "$BUILD_DIR" -j "$JOBS"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
  exit 0
fi
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
