#!/usr/bin/env bash
# Runs tflite_shipped_threads_bench pinned to a set of cores, first quiet,
# then beside 3 busy processes pinned to the same cores, and prints both.
#   bench/tflite/run_shipped_threads.sh BUILD_DIR [CORES] [-- benchmark flags]
# CORES is a taskset list (default 0-3). The single-core FMA peak is measured
# once, quiet, and handed to both runs.
set -euo pipefail
build=${1:?usage: run_shipped_threads.sh BUILD_DIR [CORES] [-- flags]}
shift
cores=0-3
if [[ $# -gt 0 && $1 != -- ]]; then cores=$1; shift; fi
[[ ${1:-} == -- ]] && shift
bench="$build/bench/tflite/tflite_shipped_threads_bench"

grep -m1 'model name' /proc/cpuinfo || true
echo "flags: $(grep -m1 -o -w 'avx512f\|avx2\|fma' /proc/cpuinfo | sort -u | tr '\n' ' ')"
peak=$(taskset -c "$cores" "$bench" --benchmark_filter=SingleCorePeak \
  --benchmark_format=csv 2>/dev/null | awk -F, '/SingleCorePeak/ {print $(NF-1)}')
echo "single-core FMA peak: $peak GFLOPS (cores $cores)"
export VELMORA_PEAK_GFLOPS=$peak

echo "== quiet, cores $cores"
taskset -c "$cores" "$bench" --benchmark_filter=BM_Shipped "$@"

busy=()
stop_busy() { for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_busy EXIT
for _ in 1 2 3; do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  busy+=($!)
done
echo "== beside 3 busy processes on cores $cores"
taskset -c "$cores" "$bench" --benchmark_filter=BM_Shipped "$@"
