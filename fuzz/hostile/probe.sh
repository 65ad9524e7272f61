#!/usr/bin/env bash
# Runs the velmora command over each hostile input of make_hostile_inputs.sh
# under an address-space limit, and prints one line per input: the exit
# status (or the signal that ended it), the seconds taken, whether anything
# was left at the output path, and the error's last line. A sound front end
# ends each with status 1, a clear error, within its timeout, and leaves
# nothing behind; status 0 is right only for graphs that keep the rules.
# Usage: probe.sh BUILD_DIR HOSTILE_DIR [LIMIT_KB] (default 2000000, 2 GB).
set -uo pipefail
build=${1:?usage: probe.sh BUILD_DIR HOSTILE_DIR [LIMIT_KB]}
hostile=${2:?usage: probe.sh BUILD_DIR HOSTILE_DIR [LIMIT_KB]}
limit=${3:-2000000}
velmora=$build/bin/velmora
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=$work/clip.mkv
ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 10 \
  -c:v ffv1 "$clip"

probe() {  # probe NAME ARGS...
  local name=$1 out=$work/out_$1.mp4 began status ended left
  shift
  began=$(date +%s.%N)
  (ulimit -v "$limit"; exec timeout 120 "$velmora" segment "$clip" -o "$out" \
     --timeout 10 -q "$@") > "$work/err" 2>&1
  status=$?
  ended=$(date +%s.%N)
  if ((status > 128 && status != 130)); then
    status="signal $((status - 128))"
  fi
  left=$(ls "$work" | grep -c "^out_$name" || true)
  printf '%-24s %-10s %6.1f s  left %s  %s\n' "$name" "$status" \
    "$(echo "$ended - $began" | bc)" "$left" "$(tail -n 1 "$work/err")"
  rm -f "$work"/out_"$name"*
}

for bundle in "$hostile"/*/; do
  name=$(basename "$bundle")
  probe "$name" --bundle "$bundle"
done
probe background_fifo_png --view replace --background "$hostile/fifo.png"
probe background_fifo_mp4 --view replace --background "$hostile/fifo.mp4"
probe background_dev_zero --view replace --background /dev/zero
probe background_directory --view replace --background "$hostile"
