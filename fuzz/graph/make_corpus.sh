#!/usr/bin/env bash
# Writes the graph fuzzer's seed corpus from the readable configurations:
# seeds/*.pbtxt here, the shipped graph resource and the two stored subgraph
# definitions. Each becomes a text and a wire-form input, behind two mode
# bytes (see graph_resource_fuzzer.cc) that rotate through packet kinds,
# delegates, frame counts and teardowns, so the corpus reaches those paths
# from the start. Usage: fuzz/graph/make_corpus.sh BUILD_DIR (a build tree
# with tools/graph_text_to_binary).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tool=${1:?usage: make_corpus.sh BUILD_DIR}/tools/graph_text_to_binary
out=$here/corpus
rm -rf "$out"
mkdir -p "$out"

# (byte 0 without its text bit, byte 1) pairs.
modes=("02 00" "04 01" "0e 02" "12 00" "22 01" "32 02" "42 00" "82 03"
       "06 04" "02 08" "02 10" "02 20" "02 40" "2c 01" "1a 05" "86 09")
i=0
next_mode() {  # sets a and b to the next pair
  local mode=${modes[$((i % ${#modes[@]}))]}
  a=${mode% *}
  b=${mode#* }
  i=$((i + 1))
}
emit() {  # emit NAME FILE
  local name=$1 file=$2 wire
  next_mode
  { printf "\\x$(printf %02x $((0x$a | 1)))\\x$b"; cat "$file"; } \
    > "$out/$name.txt"
  next_mode
  wire=$(mktemp)
  "$tool" "$file" "$wire" >/dev/null
  { printf "\\x$a\\x$b"; cat "$wire"; } > "$out/$name.bin"
  rm -f "$wire"
}

emit velmora_gpu "$root/graphs/velmora_gpu.pbtxt"
emit subgraph_velmora_gpu "$root/modules/velmora/velmora_gpu.pbtxt"
emit subgraph_model_loader "$root/modules/velmora/velmora_model_loader.pbtxt"
for seed in "$here"/seeds/*.pbtxt; do
  emit "$(basename "$seed" .pbtxt)" "$seed"
done
# The empty resource, and the shipped one cut short.
printf '\x02\x00' > "$out/empty.bin"
head -c 40 "$out/velmora_gpu.bin" > "$out/truncated.bin"
echo "wrote $(ls "$out" | wc -l) inputs to $out"
