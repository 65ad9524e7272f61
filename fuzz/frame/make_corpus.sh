#!/usr/bin/env bash
# Writes the frame fuzzer's seed corpus: the sizes the pipeline must handle
# (1 x 1, 1 x 4096, 4097 x 3, odd and even ones), every pixel format, made
# and wrapped memory with padded and misaligned rows, both model selections,
# and a few refused sizes. The header layout is in frame_fuzzer.cc.
# Usage: fuzz/frame/make_corpus.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus
rm -rf "$out"
mkdir -p "$out"

le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }
byte() { printf "\\x$(printf %02x "$1")"; }
# seed NAME WIDTH HEIGHT LAYOUT FORMAT FLAGS PIXELS(printf escapes)
seed() {
  { le16 "$2"; le16 "$3"; byte "$4"; byte "$5"; byte "$6"; printf "$7"; } \
    > "$out/$1"
}
skin='\x96\xac\xe0\xff'   # B G R A of a skin tone
blue='\xc8\x50\x28\xff'
seed bgra_64x48 64 48 6 0 0 "$skin$skin$blue"
seed bgra_1x1 1 1 0 0 0 "$skin"
seed bgra_1x4096 1 4096 0 0 0 "$skin$blue"
seed bgra_4097x3 4097 3 0 0 0 "$blue$skin$skin"
seed bgra_333x17_wrapped 333 17 3 0 1 "$skin$blue$blue"
seed bgra_31x7_wrapped_misaligned 31 7 1 0 7 "$skin"
seed bgra_2x2_landscape 2 2 12 0 8 "$skin$blue"
seed bgra_640x480_landscape_wrapped 640 480 64 0 9 "$skin$skin$blue$blue"
seed bgra_17x1_wrapped_offset 17 1 0 0 5 "$blue"
seed rgba_16x16 16 16 6 1 0 "$skin"
seed argb_16x16_wrapped 16 16 2 2 1 "$skin"
seed gray8_15x9 15 9 0 3 0 '\x80\x10'
seed gray8_15x9_wrapped 15 9 5 3 3 '\x80'
seed float_8x8 8 8 6 4 0 '\x00\x00\x80\x3f'
seed half_rgba_8x8 8 8 6 5 0 '\x00\x3c\x00\x00'
seed float_rgba_4x4_wrapped 4 4 0 6 1 '\x00\x00\x80\x3f'
seed unknown_format_8x8 8 8 0 7 0 ''
seed zero_width 0 8 0 0 0 ''
seed zero_height_wrapped 8 0 0 0 1 ''
seed too_wide 16385 1 0 0 0 ''
seed too_tall_wrapped 1 16385 0 0 1 ''
echo "wrote $(ls "$out" | wc -l) inputs to $out"
