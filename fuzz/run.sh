#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) when needed and runs each for a bounded time
# over its seed corpus in fuzz/corpus/<target>.
#
#   fuzz/run.sh [SECONDS-PER-TARGET] [TARGET...]    default: 60 seconds, every target
#
# Inputs that reach new code are kept in a scratch folder outside git
# (FUZZ_WORK, default build-fuzz/work), so later runs start from them too;
# fuzz/corpus stays as committed. FUZZ_JOBS targets run at once (default 1).
# A target that crashes, breaks an invariant, hangs or leaks fails the run,
# and the path of the input that does it is printed; replay it with
# build-fuzz/fuzz/<target> <path>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [SECONDS-PER-TARGET] [TARGET...]" >&2
  exit 2
fi
shift $(($# > 0 ? 1 : 0))

all=()
for source in fuzz/*.cpp; do
  all+=("$(basename "$source" .cpp)")
done
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=("${all[@]}")
fi
for target in "${targets[@]}"; do
  if [[ ! -f "fuzz/$target.cpp" ]]; then
    echo "fuzz/run.sh: no target \"$target\"; targets: ${all[*]}" >&2
    exit 2
  fi
done

scripts/install-deps.sh --fuzz
build=build-fuzz
# A unity build: each room compiles as a few large sources, so the Asio and
# Beast headers are parsed far fewer times (about a third less build time).
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_UNITY_BUILD=ON \
    -DTESSALINE_FUZZ=ON -DTESSALINE_TESTS=OFF >/dev/null
fi
started=$SECONDS
cmake --build "$build" --target fuzz
echo "fuzz: targets built in $((SECONDS - started)) s"

work="${FUZZ_WORK:-$build/work}"
parallel="${FUZZ_JOBS:-1}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
# The targets that serve a home or write an audit trail keep those files
# in memory where they can, in a folder of this run's own.
scratch_root=/dev/shm
[[ -d "$scratch_root" && -w "$scratch_root" ]] || scratch_root="$work"
scratch="$(mktemp -d "$scratch_root/tessaline-fuzz-run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# Runs one target; its log and outcome go to the work folder.
run_target() {
  local target="$1"
  local found="$work/corpus/$target" artifacts="$work/artifacts/$target" log="$work/logs/$target.log"
  mkdir -p "$found" "$artifacts" "$work/logs"
  rm -f "$artifacts"/crash-* "$artifacts"/timeout-* "$artifacts"/leak-* "$artifacts"/oom-*
  local status=0
  # New inputs go to the first folder; the committed seeds are only read.
  TMPDIR="$scratch" "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$found" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  echo "$status" >"$work/logs/$target.status"
}

for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do
    wait -n || true
  done
  run_target "$target" &
done
wait

passed=0
failed=0
for target in "${targets[@]}"; do
  log="$work/logs/$target.log"
  status="$(cat "$work/logs/$target.status")"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  if [[ "$status" == 0 ]]; then
    passed=$((passed + 1))
    printf 'fuzz: %-18s ok      %10s runs  %6s/s\n' "$target" "${execs:-?}" "${rate:-?}"
  else
    failed=$((failed + 1))
    printf 'fuzz: %-18s FAILED  (exit %s)\n' "$target" "$status"
    grep -E 'invariant broken|ERROR: |runtime error|SUMMARY' "$log" | head -5 | sed 's/^/    /' || true
    for reproducer in "$work/artifacts/$target"/{crash,timeout,leak,oom}-*; do
      [[ -e "$reproducer" ]] && echo "    reproducer: $reproducer"
    done
    echo "    log: $log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
