#!/usr/bin/env bash
# Installs what is needed, builds Velmora and runs the main job: the velmora
# command segments the person in a real clip (the pedestrian clip that
# Debian's opencv-doc package ships) and writes a segmented video and a
# contact sheet into out/. Extra arguments go to `velmora segment` (for
# example --view blur).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=OFF \
  -DVELMORA_BUILD_BENCHMARKS=OFF

clip=/usr/share/doc/opencv-doc/examples/data/vtest.avi
mkdir -p out
video=out/vtest_segmented.mp4
sheet=out/vtest_contact_sheet.png
# -y: each run replaces the outputs of the one before.
build/bin/velmora segment "$clip" -o "$video" --view overlay --contact-sheet "$sheet" -y "$@"
echo "run: segmented video: $PWD/$video"
echo "run: contact sheet:   $PWD/$sheet"
