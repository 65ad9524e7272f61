#!/usr/bin/env bash
# Builds and runs the test suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the threaded suites (ctest label "threaded") under ThreadSanitizer.
# Any sanitizer report fails the run.
#
# The AddressSanitizer build uses clang with the library instrumented for
# libFuzzer, so the fuzz targets link in the same tree, and its ctest run
# includes a fixed number of runs of each from its seed corpus (label
# "fuzz"), without a build of its own for the fuzzers. The ThreadSanitizer
# build stays with the default compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
./scripts/build.sh build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=address,undefined \
  -DVELMORA_BUILD_TESTS=ON \
  -DVELMORA_BUILD_BENCHMARKS=OFF -DVELMORA_BUILD_FUZZERS=ON
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" -LE no_asan

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan_suppressions.txt
./scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=thread \
  -DVELMORA_BUILD_TESTS=ON \
  -DVELMORA_BUILD_BENCHMARKS=OFF
ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" -L threaded
