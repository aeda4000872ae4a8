#!/usr/bin/env bash
# Builds the tests of the rooms named by -L (default: app) with ThreadSanitizer
# in build-tsan and runs them; every argument goes to ctest, for example
#   scripts/tsan.sh                  the desktop service's tests (-L app)
#   scripts/tsan.sh -L 'engine|api'  the tests of two rooms
# TSAN_JOBS sets the build and test parallelism (default: all cores).
# Any ThreadSanitizer report fails the test that printed it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=${TSAN_JOBS:-$(nproc)}

args=("$@")
labels=
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -L) labels=${args[i + 1]:-} ;;
    -LE*) ;;
    -L*) labels=${args[i]#-L} ;;
  esac
done
# Only the rooms that were built can run.
if [[ -z $labels ]]; then
  labels=app
  args=(-L app "${args[@]}")
fi
# One test executable per room: -L 'a|b' builds test_a and test_b.
targets=()
IFS='|' read -ra rooms <<<"$labels"
for room in "${rooms[@]}"; do
  targets+=("test_$room")
done

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 halt_on_error=0 exitcode=66"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" "${args[@]}"
