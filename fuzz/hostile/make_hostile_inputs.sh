#!/usr/bin/env bash
# Writes the hostile inputs that probe the front ends' bounds, as bundle
# folders the velmora command (--bundle), the element (bundle=) and Python
# (Segmenter(bundle=...)) take, plus loose files for --background:
#   velmora_gpu_nodes_N   N VelmoraGpu nodes side by side on input_video,
#                         one of them on output_video (N = 100, 2000)
#   velmora_gpu_chain_N   N VelmoraGpu nodes in a chain (N = 5000)
#   readers_N_of_1g       N LocalFileContentsCalculator nodes reading one
#                         sparse 1 GiB file (N = 8)
#   silent_handler        an input handler that never fires (a stream that
#                         is never written)
#   size_pair_output      a size pair on "output_video" instead of a frame
#   fifo_models           FIFOs as both model files
#   directory_models      directories as both model files
#   fifo_graph            a FIFO as the graph resource
#   fifo.png, fifo.mp4    FIFOs as backgrounds (loose)
# Every bundle but the FIFO and directory ones holds the model files of
# MODELS_DIR (velmora.tflite, velmora_landscape.tflite).
# Usage: make_hostile_inputs.sh BUILD_DIR OUT_DIR [MODELS_DIR]
# (BUILD_DIR: a build tree with tools/graph_text_to_binary; MODELS_DIR
# defaults to BUILD_DIR/lib/velmora.bundle).
set -euo pipefail
build=${1:?usage: make_hostile_inputs.sh BUILD_DIR OUT_DIR [MODELS_DIR]}
out=${2:?usage: make_hostile_inputs.sh BUILD_DIR OUT_DIR [MODELS_DIR]}
models=${3:-$build/lib/velmora.bundle}
tool=$build/tools/graph_text_to_binary
mkdir -p "$out"

bundle() {  # bundle NAME < graph text
  local folder=$out/$1 text
  rm -rf "$folder"
  mkdir -p "$folder"
  text=$(mktemp)
  cat > "$text"
  "$tool" "$text" "$folder/velmora_gpu.binarypb" >/dev/null
  rm -f "$text"
  cp "$models/velmora.tflite" "$models/velmora_landscape.tflite" "$folder/"
}

side_by_side() {  # side_by_side N
  echo 'input_stream: "input_video"'
  echo 'node { calculator: "VelmoraGpu" input_stream: "IMAGE:input_video"'
  echo '       output_stream: "SEGMENTATION_MASK:output_video" }'
  for ((i = 1; i < $1; ++i)); do
    echo "node { calculator: \"VelmoraGpu\" input_stream: \"IMAGE:input_video\""
    echo "       output_stream: \"SEGMENTATION_MASK:mask_$i\" }"
  done
}
for n in 100 2000; do side_by_side "$n" | bundle "velmora_gpu_nodes_$n"; done

chain() {  # chain N: each node segments the mask of the one before
  echo 'input_stream: "input_video"'
  local from=input_video
  for ((i = 1; i < $1; ++i)); do
    echo "node { calculator: \"VelmoraGpu\" input_stream: \"IMAGE:$from\""
    echo "       output_stream: \"SEGMENTATION_MASK:mask_$i\" }"
    from=mask_$i
  done
  echo "node { calculator: \"VelmoraGpu\" input_stream: \"IMAGE:$from\""
  echo '       output_stream: "SEGMENTATION_MASK:output_video" }'
}
chain 5000 | bundle velmora_gpu_chain_5000

big=$out/one_gib.bin
rm -f "$big"
truncate -s 1G "$big"
{
  echo 'input_stream: "input_video"'
  echo 'node { calculator: "VelmoraGpu" input_stream: "IMAGE:input_video"'
  echo '       output_stream: "SEGMENTATION_MASK:output_video" }'
  for ((i = 0; i < 8; ++i)); do
    echo "node { calculator: \"ConstantSidePacketCalculator\""
    echo "  output_side_packet: \"PACKET:path_$i\""
    echo "  options { [kit.ConstantSidePacketCalculatorOptions.ext] {"
    echo "    packet { string_value: \"$big\" } } } }"
    echo "node { calculator: \"LocalFileContentsCalculator\""
    echo "  input_side_packet: \"FILE_PATH:path_$i\""
    echo "  output_side_packet: \"CONTENTS:contents_$i\" }"
  done
} | bundle readers_8_of_1g

bundle silent_handler <<'GRAPH'
input_stream: "input_video"
input_stream: "never"
node {
  calculator: "RecolorCalculator"
  input_stream: "IMAGE_GPU:input_video"
  input_stream: "MASK_GPU:never"
  output_stream: "IMAGE_GPU:output_video"
}
GRAPH

bundle size_pair_output <<'GRAPH'
input_stream: "input_video"
node {
  calculator: "ImagePropertiesCalculator"
  input_stream: "IMAGE_GPU:input_video"
  output_stream: "SIZE:output_video"
}
GRAPH

special() {  # special NAME mkfifo|mkdir FILE...
  local folder=$out/$1 make=$2
  shift 2
  rm -rf "$folder"
  mkdir -p "$folder"
  cp "$models/velmora_gpu.binarypb" "$models/velmora.tflite" \
     "$models/velmora_landscape.tflite" "$folder/"
  for file in "$@"; do
    rm -f "$folder/$file"
    "$make" "$folder/$file"
  done
}
special fifo_models mkfifo velmora.tflite velmora_landscape.tflite
special directory_models mkdir velmora.tflite velmora_landscape.tflite
special fifo_graph mkfifo velmora_gpu.binarypb
rm -f "$out/fifo.png" "$out/fifo.mp4"
mkfifo "$out/fifo.png" "$out/fifo.mp4"
echo "hostile inputs in $out"
