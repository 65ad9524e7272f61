#!/usr/bin/env bash
# Installs what is needed, builds Velmora and runs the main job on its shipped defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=OFF \
  -DVELMORA_BUILD_BENCHMARKS=OFF
if [ -x build/bin/velmora_demo ]; then
  exec build/bin/velmora_demo "$@"
fi
echo "run: the demo program is not built yet" >&2
exit 1
