#!/usr/bin/env bash
# The library end to end at 640x480 beside inference alone, at 1, 2 and 4
# cores, in one run: BM_EndToEndOverInference/0 (alternating blocks of
# frames through the segmenter and through the inference stage's default
# interpreters alone) pinned to the first 1, 2 and 4 CPUs of CPUS, ROUNDS
# times in turn, so that every core count sees the same machine load; prints
# the medians.
#   bench/segmenter/run_end_to_end.sh BUILD_DIR [CPUS] [ROUNDS]
# CPUS is a comma-separated list of CPU numbers (default 10,11,12,13);
# ROUNDS defaults to 5.
set -euo pipefail
build=${1:?usage: run_end_to_end.sh BUILD_DIR [CPUS] [ROUNDS]}
IFS=, read -r -a cpus <<<"${2:-10,11,12,13}"
rounds=${3:-5}
bench="$build/bench/segmenter/segmenter_pipeline_bench"
(( ${#cpus[@]} >= 4 )) || { echo "CPUS needs 4 CPUs" >&2; exit 2; }

grep -m1 'model name' /proc/cpuinfo || true
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A e2e ratio inference
for (( round = 1; round <= rounds; ++round )); do
  for n in 1 2 4; do
    set_list=$(IFS=,; echo "${cpus[*]:0:n}")
    # The last three columns: e2e_fps, e2e_over_inference, inference_fps.
    read -r fps r inf < <(taskset -c "$set_list" "$bench" \
      --benchmark_filter='BM_EndToEndOverInference/0/' \
      --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
      awk -F, 'END {print $(NF-2), $(NF-1), $NF}')
    e2e[$n]+="$fps "
    ratio[$n]+="$r "
    inference[$n]+="$inf "
    echo "round $round, $n cores ($set_list): e2e $fps fps, inference alone $inf fps, ratio $r"
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '%-6s %12s %16s %10s   (medians of %d rounds)\n' cores e2e_fps inference_fps ratio "$rounds"
for n in 1 2 4; do
  printf '%-6s %12s %16s %10s\n' "$n" "$(median <<<"${e2e[$n]}")" \
    "$(median <<<"${inference[$n]}")" "$(median <<<"${ratio[$n]}")"
done
