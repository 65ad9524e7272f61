#!/usr/bin/env bash
# Source-based coverage of the graph runtime's main files reached by a
# fuzz target's corpus. Builds (once) a clang tree with coverage mapping in
# build-cov, runs the target over the given corpus folders without fuzzing,
# and prints the line, region and branch coverage of validated_graph.cc,
# subgraph_expansion.cc, kit_graph.cc, graph_run.cc and node_runtime.cc.
# Usage: fuzz/coverage.sh [TARGET] [CORPUS_DIR...]
#   TARGET defaults to graph_resource_fuzzer, the folders to its committed
#   corpora (seeds, grown) and regressions. Set SHOW=1 to list the lines
#   never reached.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in llvm-profdata llvm-cov; do
  if ! command -v "$tool" >/dev/null; then
    echo "coverage.sh needs $tool: apt-get install llvm" >&2
    exit 1
  fi
done
target=${1:-graph_resource_fuzzer}
shift || true
dirs=("$@")
if [ ${#dirs[@]} -eq 0 ]; then
  dirs=(fuzz/graph/corpus fuzz/graph/grown fuzz/graph/regressions)
fi
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B build-cov -G Ninja -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCHMARKS=OFF \
  -DVELMORA_BUILD_FUZZERS=ON "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate \
  -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
cmake --build build-cov -j "${JOBS:-4}" --target "$target" >/dev/null
binary=$(find build-cov/fuzz -name "$target" -type f -perm -u+x | head -1)
profiles=$(mktemp -d)
# The same memory limit as a campaign's: the bounds let a graph resource ask
# for tensors of up to 2 GiB.
if ! LLVM_PROFILE_FILE="$profiles/%p.profraw" ASAN_OPTIONS=detect_leaks=0 \
  "$binary" -runs=0 -timeout=600 -rss_limit_mb=6144 \
  -artifact_prefix="$profiles/" "${dirs[@]}" >"$profiles/run.log" 2>&1; then
  echo "the corpus run failed; its last lines:" >&2
  tail -n 20 "$profiles/run.log" >&2
fi
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
files=(kit/framework/validated_graph.cc kit/framework/subgraph_expansion.cc
       kit/framework/kit_graph.cc kit/framework/graph_run.cc
       kit/framework/node_runtime.cc)
llvm-cov report build-cov/lib/libvelmora.so \
  -instr-profile="$profiles/merged.profdata" "${files[@]}"
if [ "${SHOW:-0}" = 1 ]; then
  llvm-cov show build-cov/lib/libvelmora.so \
    -instr-profile="$profiles/merged.profdata" -show-line-counts-or-regions \
    "${files[@]}"
fi
rm -rf "$profiles"
