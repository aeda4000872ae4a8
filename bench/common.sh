# Shared by the side-by-side benchmark scripts (sourced, from the project's
# top folder): builds the bench server, makes the scratch folder $work, and
# on exit (an error, Ctrl-C and SIGTERM too) stops every process the script
# left running, servers and clients, then removes $work.
# BUILD_DIR names the build folder (build-bench).
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=ON >/dev/null
cmake --build "$build" --target serve >/dev/null

work=$(mktemp -d)
# Every process below PID, deepest first.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    descendants "$child"
    echo "$child"
  done
}
# Stops every process this script started and is still running: servers
# with the sessions they forked (vsftpd, Pure-FTPd), and clients too when
# the script ends early (SIGTERM reaches the script alone). Runs under
# errexit: a stopped server's status must not end it early.
cleanup() {
  local pids
  pids=$(descendants $$)
  [[ -z $pids ]] || kill $pids 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The seconds of every round, by what was measured: record KEY SECONDS;
# best KEY, median KEY and worst KEY print the fastest, the middle and the
# slowest round. On a shared machine the median is the steadiest.
declare -A times
record() { times[$1]+="$2 "; }
sorted_times() { tr ' ' '\n' <<<"${times[$1]}" | grep . | sort -g; }
best() { sorted_times "$1" | head -1; }
worst() { sorted_times "$1" | tail -1; }
median() {
  sorted_times "$1" | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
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
