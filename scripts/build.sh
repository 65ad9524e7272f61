#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh DIR [cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
jobs=$(nproc)
# A tree configured with another compiler cannot be reconfigured in place.
for arg in "$@"; do
  case $arg in
    -DCMAKE_CXX_COMPILER=*)
      want=$(command -v "${arg#*=}" || echo "${arg#*=}")
      have=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
      if [ -n "$have" ] && [ "$(realpath "$have")" != "$(realpath "$want")" ]; then
        rm -rf "$dir"
      fi ;;
  esac
done
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
