#!/usr/bin/env bash
# One fuzz campaign by hand, on one core, from a scratch copy of a target's
# committed corpora, with its log and final figures kept in OUT_DIR:
#
#   fuzz/campaign.sh libfuzzer TARGET LIMIT OUT_DIR [BUILD_DIR]
#       TARGET: graph | frame | model | tflite (the libFuzzer targets of
#       fuzz/README.md); LIMIT: -runs=N or -max_total_time=SECONDS.
#       BUILD_DIR (default build-fuzz) holds the targets, built with clang
#       and the sanitizers (see fuzz/README.md).
#   fuzz/campaign.sh afl SECONDS OUT_DIR [BUILD_DIR]
#       AFL++ on the model runtime's target (tflite_model_fuzzer), from
#       BUILD_DIR (default build-afl), a tree configured with
#       CC=afl-clang-fast CXX=afl-clang-fast++ (see fuzz/README.md).
#
# New inputs stay in OUT_DIR/work; an input that crashed a target is left
# as OUT_DIR/crash-* (libFuzzer) or in OUT_DIR/afl/default/crashes, to be
# moved into the target's regressions/ folder with its fix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
engine=${1:?usage: see the top of $0}
shift

corpora() {  # the committed corpus folders of a target
  case $1 in
    graph) echo "$root/fuzz/graph/corpus $root/fuzz/graph/grown $root/fuzz/graph/regressions" ;;
    frame) echo "$root/fuzz/frame/corpus" ;;
    model) echo "$root/fuzz/model/corpus $root/fuzz/model/regressions" ;;
    tflite) echo "$root/fuzz/model/corpus $root/fuzz/tflite/regressions" ;;
    *) echo "unknown target $1" >&2; exit 2 ;;
  esac
}

seed_work() {  # seed_work OUT_DIR TARGET
  rm -rf "$1/work"
  mkdir -p "$1/work"
  for folder in $(corpora "$2"); do
    find "$folder" -maxdepth 1 -type f -exec cp {} "$1/work/" \;
  done
}

case $engine in
  libfuzzer)
    target=${1:?target}; limit=${2:?limit}; out=${3:?out dir}
    build=${4:-$root/build-fuzz}
    case $target in
      graph) binary=graph/graph_resource_fuzzer
             extra=(-dict="$root/fuzz/graph/graph.dict") ;;
      frame) binary=frame/frame_fuzzer; extra=(-detect_leaks=0) ;;
      model) binary=model/model_stages_fuzzer; extra=() ;;
      tflite) binary=tflite/tflite_model_fuzzer; extra=() ;;
      *) echo "unknown target $target" >&2; exit 2 ;;
    esac
    mkdir -p "$out"
    seed_work "$out" "$target"
    leaks=1
    [ "$target" = frame ] && leaks=0
    # A finding ends the fuzzer with a non-zero status: kept in the log, and
    # the figures are still shown.
    status=0
    ASAN_OPTIONS=detect_leaks=$leaks "$build/fuzz/$binary" "$limit" \
      "${extra[@]}" -timeout=300 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$out/" "$out/work" > "$out/$target.log" 2>&1 || status=$?
    echo "exit $status" >> "$out/$target.log"
    grep -E '^stat::|^exit' "$out/$target.log"
    ;;
  afl)
    seconds=${1:?seconds}; out=${2:?out dir}
    build=${3:-$root/build-afl}
    mkdir -p "$out"
    seed_work "$out" tflite
    # AFL++ wants the sanitizers to abort and not to look for leaks.
    AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 \
      AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
      ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0 \
      afl-fuzz -i "$out/work" -o "$out/afl" -m none -t 2000 -V "$seconds" \
      -- "$build/fuzz/tflite/tflite_model_fuzzer" > "$out/afl.log" 2>&1
    grep -E '^(run_time|execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs)' \
      "$out/afl/default/fuzzer_stats"
    ;;
  *) echo "usage: see the top of $0" >&2; exit 2 ;;
esac
