#!/usr/bin/env bash
# Runs the velmora command lines of the README's examples block (the ```sh
# block after "These run as written") as written, over a clip with sound, a
# photo and a background that ffmpeg makes, and checks that each succeeds
# and writes what it names.
#   readme_commands_test.sh VELMORA README.md
set -euo pipefail
velmora=$1
readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 \
  -c:v libx264 -c:a aac clip.mp4
ffmpeg -v error -i clip.mp4 -c copy clip.mkv
ffmpeg -v error -f lavfi -i testsrc2=size=320x240 -frames:v 1 photo.png
ffmpeg -v error -f lavfi -i color=c=green:size=160x120 -frames:v 1 beach.jpg

block=$(awk '/^These run as written/ { found = 1 }
             found && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside { print }' "$readme")
if [ -z "$block" ]; then
  echo "FAIL: the README has no examples block" >&2
  exit 1
fi
ran=0
while IFS= read -r line; do
  [ -z "$line" ] && continue
  echo "+ $line"
  # The program is the build tree's; everything else as written.
  command=${line//velmora segment/\"$velmora\" segment}
  command=${command//velmora live/\"$velmora\" live}
  if ! bash -o pipefail -c "$command" >out.txt 2>err.txt; then
    echo "FAIL: $line" >&2
    cat err.txt >&2
    exit 1
  fi
  cat out.txt >>all_out.txt
  ran=$((ran + 1))
done <<<"$block"

for made in blurred.mp4 small.mkv frames/frame_000005.png cutout.png \
            person.png overlaid.mkv preview.mkv; do
  if [ ! -s "$made" ]; then
    echo "FAIL: $made was not written" >&2
    exit 1
  fi
done
grep -q '"ok": true' all_out.txt || { echo "FAIL: no JSON summary" >&2; exit 1; }
[ "$(ffprobe -v error -select_streams a -show_entries stream=codec_name \
      -of csv=p=0 blurred.mp4)" = aac ] || {
  echo "FAIL: blurred.mp4 lost its sound" >&2
  exit 1
}
echo "$ran passed, 0 failed"
