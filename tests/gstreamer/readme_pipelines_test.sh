#!/usr/bin/env bash
# gst-inspect-1.0 finds velmorasegment through GST_PLUGIN_PATH, and every
# gst-launch-1.0 line of the README that writes files runs as written (with
# this build folder in place of build/), producing its files. Lines that
# show a display or a video device are left to the reader.
#   readme_pipelines_test.sh PLUGIN_DIR README BUILD_DIR
set -euo pipefail
plugin_dir=$1
readme=$2
build_dir=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GST_REGISTRY="$work/registry.bin"

GST_PLUGIN_PATH="$plugin_dir" gst-inspect-1.0 velmorasegment >"$work/inspect.txt"
grep -q 'velmorasegment' "$work/inspect.txt"
grep -q 'view' "$work/inspect.txt"

# The library is quiet: a successful quiet pipeline prints nothing at all,
# and VELMORA_LOG=1 brings the library's lines back.
quiet_pipeline=(gst-launch-1.0 -q videotestsrc num-buffers=5
  '!' video/x-raw,format=BGRA,width=64,height=48
  '!' velmorasegment view=mask '!' fakesink)
GST_PLUGIN_PATH="$plugin_dir" "${quiet_pipeline[@]}" >"$work/quiet.txt" 2>&1
if [ -s "$work/quiet.txt" ]; then
  echo "gst-launch-1.0 -q printed something:" >&2
  cat "$work/quiet.txt" >&2
  exit 1
fi
VELMORA_LOG=1 GST_PLUGIN_PATH="$plugin_dir" "${quiet_pipeline[@]}" \
  >"$work/logged.txt" 2>&1
grep -q 'Successfully loaded: velmora.tflite' "$work/logged.txt"

ran=0
while IFS= read -r line; do
  command=${line#    }
  case "$command" in
    *autovideosink* | *v4l2*) continue ;;
  esac
  for file in $(grep -o 'location=[^ ]*' <<<"$command" | sed 's/location=//'); do
    case "$file" in
      /*) if [ ! -e "$file" ]; then
            echo "skipped (no $file): $command"
            continue 2
          fi ;;
    esac
  done
  echo "running: $command"
  run_dir="$work/run$ran"
  mkdir -p "$run_dir"
  (cd "$run_dir" && timeout 300 bash -c "${command//build\//$build_dir/}")
  if [ -z "$(ls -A "$run_dir")" ]; then
    echo "the line wrote nothing: $command" >&2
    exit 1
  fi
  ran=$((ran + 1))
done < <(grep -E '^    GST_PLUGIN_PATH=build/.*gst-launch-1\.0 .*velmorasegment' "$readme")

if [ "$ran" -eq 0 ]; then
  echo "no gst-launch-1.0 line of the README ran" >&2
  exit 1
fi
