#!/usr/bin/env bash
# After `cmake --install` into a fresh prefix, GStreamer finds velmorasegment
# in <libdir>/gstreamer-1.0 of that prefix, the plugin loads the installed
# libvelmora.so (not the build tree's), and pipelines run there with the
# installed bundles: the library's (graph resource, models) and the
# element's (the view graphs).
#   installed_plugin_test.sh BUILD_DIR
set -euo pipefail
build_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
plugin=$(find "$prefix" -name libgstvelmora.so | head -n 1)
if [ -z "$plugin" ]; then
  echo "cmake --install put no libgstvelmora.so under $prefix" >&2
  exit 1
fi
plugin_dir=$(dirname "$plugin")
export GST_REGISTRY="$work/registry.bin"
export GST_PLUGIN_PATH="$plugin_dir"

gst-inspect-1.0 velmorasegment >"$work/inspect.txt"
grep -q "Filename *$plugin" "$work/inspect.txt"
library=$(ldd "$plugin" | awk '/libvelmora\.so/ {print $3}')
case "$library" in
  "$prefix"/*) ;;
  *) echo "the installed plugin loads libvelmora.so from $library" >&2
     exit 1 ;;
esac

for view in output mask overlay blur; do
  gst-launch-1.0 -q videotestsrc num-buffers=8 \
    ! video/x-raw,format=BGRA,width=320,height=240 \
    ! velmorasegment view=$view ! fakesink
done
