#!/usr/bin/env bash
# Installs what is needed, builds Velmora with its tests and benchmarks, and
# runs the whole suite. The switches are passed every time, so a build tree
# that run.sh configured without tests still gets them; a run that finds no
# test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=ON \
  -DVELMORA_BUILD_BENCHMARKS=ON
ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)"
