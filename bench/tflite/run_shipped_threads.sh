#!/usr/bin/env bash
# The shipped models on our runtime beside their peers, in one run: pins
# tflite_shipped_threads_bench (our delegate by interpreters and threads,
# XNNPACK alone, OpenCV DNN) and ONNX Runtime (bench/tflite/onnxruntime_peer.py,
# from a venv of pinned versions, bench/.venv-peers, made on first use) to a
# set of cores, first quiet, then beside 3 busy processes pinned to the same
# cores, and prints both.
#   bench/tflite/run_shipped_threads.sh BUILD_DIR [CORES] [-- benchmark flags]
# CORES is a taskset list (default 0-3). The single-core FMA peak is measured
# once, quiet, and handed to both runs. Without the Python package index the
# ONNX Runtime lines are left out, with a note.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run_shipped_threads.sh BUILD_DIR [CORES] [-- flags]}
shift
cores=0-3
if [[ $# -gt 0 && $1 != -- ]]; then cores=$1; shift; fi
[[ ${1:-} == -- ]] && shift
bench="$build/bench/tflite/tflite_shipped_threads_bench"
writer="$build/bench/tflite/tflite_write_onnx"
venv="$here/../.venv-peers"

grep -m1 'model name' /proc/cpuinfo || true
echo "flags: $(grep -m1 -o -w 'avx512f\|avx2\|fma' /proc/cpuinfo | sort -u | tr '\n' ' ')"
peak=$(taskset -c "$cores" "$bench" --benchmark_filter=SingleCorePeak \
  --benchmark_format=csv 2>/dev/null | awk -F, '/SingleCorePeak/ {print $(NF-1)}')
echo "single-core FMA peak: $peak GFLOPS (cores $cores)"
export VELMORA_PEAK_GFLOPS=$peak

onnx_dir=$(mktemp -d)
busy=()
cleanup() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$onnx_dir"
}
trap cleanup EXIT
declare -A mflop
for model in velmora velmora_accurate; do
  line=$("$writer" "$here/../../resources/$model.tflite" "$onnx_dir/$model")
  mflop[$model]=${line##* }
done

ort=yes
if [[ ! -x $venv/bin/python ]] || ! "$venv/bin/python" -c 'import onnxruntime' 2>/dev/null; then
  if ! { python3 -m venv "$venv" && "$venv/bin/pip" install -q -r "$here/peers-requirements.txt"; } >&2; then
    echo "note: ONNX Runtime could not be installed; its lines are left out"
    ort=no
  fi
fi

run_all() {
  taskset -c "$cores" "$bench" --benchmark_filter='BM_Shipped|BM_DirectXnnpack|BM_OpenCvDnn' "$@"
  if [[ $ort == yes ]]; then
    for model in velmora velmora_accurate; do
      taskset -c "$cores" "$venv/bin/python" "$here/onnxruntime_peer.py" \
        "$onnx_dir/$model" "${mflop[$model]}" "$peak" 1 2 4
    done
  fi
}

echo "== quiet, cores $cores"
run_all "$@"
for _ in 1 2 3; do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  busy+=($!)
done
echo "== beside 3 busy processes on cores $cores"
run_all "$@"
