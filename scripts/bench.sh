#!/usr/bin/env bash
# Builds the benchmarks with optimisation and runs them (or the ones named).
#   scripts/bench.sh                 every benchmark
#   scripts/bench.sh security audit  some of them
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=ON >/dev/null
cmake --build build-bench
names=("$@")
if ((${#names[@]} == 0)); then
  for b in build-bench/bench/bench_*; do names+=("${b##*/bench_}"); done
fi
for n in "${names[@]}"; do
  echo "== $n"
  "build-bench/bench/bench_$n"
done
