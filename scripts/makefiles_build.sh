#!/usr/bin/env bash
# Builds with CMake's default generator (Unix Makefiles), as a new user's
# `cmake -S . -B DIR && cmake --build DIR -j` does, from a clean tree:
#   1. the library target alone, which must yield its bundle (the graph
#      resource and the model files beside libvelmora.so), so that a library
#      built that way starts its graph;
#   2. then every target of a Release tree (the library, the velmora command,
#      the GStreamer element, the Python module, the tools, the tests and the
#      benchmarks, with the bundles of each), at the machine's job count, so
#      that a missing dependency between targets shows;
#   3. and segments a picture with the command built that way.
# The tests themselves run in the Ninja tree of scripts/test.sh. Usage:
#   scripts/makefiles_build.sh [DIR] [cmake args...]    (DIR: build-make)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
dir=${1:-build-make}; shift || true
jobs=${VELMORA_JOBS:-$(nproc)}
# Clean means a fresh tree: an earlier build tree is removed, anything else
# in the way is not.
if [ -e "$dir" ] && [ ! -f "$dir/CMakeCache.txt" ]; then
  echo "makefiles_build: $dir exists and is not a build tree" >&2
  exit 2
fi
rm -rf "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=ON \
  -DVELMORA_BUILD_BENCHMARKS=ON "$@" >/dev/null
grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$dir/CMakeCache.txt"

cmake --build "$dir" -j "$jobs" --target velmora
for file in libvelmora.so velmora.bundle/velmora_gpu.binarypb \
            velmora.bundle/velmora.tflite velmora.bundle/velmora_landscape.tflite; do
  if [ ! -s "$dir/lib/$file" ]; then
    echo "makefiles_build: the velmora target did not make lib/$file" >&2
    exit 1
  fi
done

cmake --build "$dir" -j "$jobs"
for file in bin/velmora bin/velmora.bundle/velmora_view_blur.binarypb \
            lib/gstreamer-1.0/libgstvelmora.so \
            lib/gstreamer-1.0/gstvelmora.bundle/velmora_view_blur.binarypb; do
  if [ ! -s "$dir/$file" ]; then
    echo "makefiles_build: the build did not make $file" >&2
    exit 1
  fi
done
picture=/usr/share/doc/opencv-doc/examples/data/messi5.jpg
"$dir/bin/velmora" segment "$picture" -o "$dir/smoke" --view mask
compgen -G "$dir/smoke/*.png" >/dev/null
echo "makefiles_build: Unix Makefiles build of $dir complete"
