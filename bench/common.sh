# Shared by the side-by-side benchmark scripts (sourced, from the project's
# top folder): builds the bench server, makes the scratch folder $work, and
# on exit stops every server whose process id is in the variables named by
# $server_pid_vars, then removes $work. BUILD_DIR names the build folder
# (build-bench).
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=ON >/dev/null
cmake --build "$build" --target serve >/dev/null

work=$(mktemp -d)
# Runs under errexit: a stopped server's status must not end it early.
cleanup() {
  local name pid
  for name in $server_pid_vars; do
    pid=${!name:-}
    [[ -n $pid ]] || continue
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The seconds of every round, by what was measured: record KEY SECONDS;
# best KEY and median KEY print the fastest and the middle round. On a
# shared machine the median is the steadier of the two.
declare -A times
record() { times[$1]+="$2 "; }
best() { tr ' ' '\n' <<<"${times[$1]}" | grep . | sort -g | head -1; }
median() {
  tr ' ' '\n' <<<"${times[$1]}" | grep . | sort -g |
    awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# wait_port PORT PID NAME LOG: waits until PORT accepts connections; fails
# with the log when the process ends first.
wait_port() {
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    kill -0 "$2" || { echo "$3 did not start" >&2; cat "$4" >&2; exit 1; }
    sleep 0.1
  done
}
