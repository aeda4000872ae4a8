# Shared by the side-by-side benchmark scripts (sourced, from the project's
# top folder): builds the bench server (or the targets the script names in
# the array bench_targets before sourcing), makes the scratch folder $work,
# and on exit (an error, Ctrl-C and SIGTERM too) stops every process the
# script left running, servers and clients, then removes $work and the
# files named in cleanup_files.
# BUILD_DIR names the build folder (build-bench).
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=ON >/dev/null
cmake --build "$build" --target "${bench_targets[@]:-serve}" >/dev/null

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
  rm -rf "$work" "${cleanup_files[@]}"
}
# Files outside $work that a script made and that go with it.
cleanup_files=()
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

# result ROW UNIT AMOUNT OURS NAME=KEY...: with BENCH_RESULTS set (by
# bench/run.sh), appends one tab-separated line for its table: ROW, UNIT,
# "higher" or "lower" (which is better), this service's median, the best
# peer's name and median, the median, lowest and highest of the rounds'
# ratios this service / that peer, and every peer's NAME=median. The keys
# hold one value a round, recorded in round order. With a number for
# AMOUNT the values are seconds and the row shows AMOUNT per second (higher
# is better); with "higher" the values as they are, higher being better;
# with "" the values as they are, lower being better.
result() {
  [[ -n ${BENCH_RESULTS:-} ]] || return 0
  local row=$1 unit=$2 amount=$3 ours=$4 peer
  shift 4
  {
    echo "ours ${times[$ours]}"
    for peer; do echo "${peer%%=*} ${times[${peer#*=}]}"; done
  } | awk -v row="$row" -v unit="$unit" -v amount="$amount" '
    function shown(v) { return sprintf(v >= 100 || v == int(v) ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v) }
    function median(a, n,   i, j, t, s) {
      for (i = 1; i <= n; i++) s[i] = a[i]
      for (i = 2; i <= n; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
      return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
    }
    {
      name[NR] = $1; count[NR] = NF - 1
      for (i = 2; i <= NF; i++) { v = amount ~ /^[0-9.]+$/ ? amount / $i : $i; value[NR, i - 1] = v; one[i - 1] = v }
      med[NR] = median(one, NF - 1)
    }
    END {
      higher = amount != ""; best = 2
      for (p = 3; p <= NR; p++) if (higher ? med[p] > med[best] : med[p] < med[best]) best = p
      n = count[1] < count[best] ? count[1] : count[best]
      for (i = 1; i <= n; i++) r[i] = value[1, i] / value[best, i]
      lo = hi = r[1]
      for (i = 2; i <= n; i++) { lo = r[i] < lo ? r[i] : lo; hi = r[i] > hi ? r[i] : hi }
      others = ""
      for (p = 2; p <= NR; p++) others = others " " name[p] "=" shown(med[p])
      printf "%s\t%s\t%s\t%s\t%s\t%s\t%.2f\t%.2f\t%.2f\t%s\n", row, unit, higher ? "higher" : "lower",
        shown(med[1]), name[best], shown(med[best]), median(r, n), lo, hi, substr(others, 2)
    }' >>"$BENCH_RESULTS"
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

# unpack PKG...: the files of Debian packages, unpacked once into
# $build/peers/PKG, with the libraries they need installed as packages
# (which takes root). Peer servers run from there: installing their packages
# would start system services for every user of this machine, and vsftpd's
# and Pure-FTPd's would clash (both provide ftp-server, so either removes
# the other).
unpack() {
  local dir=$build/peers/$1 deb lib missing=()
  [[ -e $dir/unpacked ]] && return
  rm -rf "$dir" && mkdir -p "$dir/debs"
  (cd "$dir/debs" && apt-get download "$@" >/dev/null 2>&1) ||
    (apt-get update -qq && cd "$dir/debs" && apt-get download "$@" >/dev/null)
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir"
    for lib in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//' | grep -o '^ *lib[^ ]*'); do
      dpkg-query -W -f='${Status}' "$lib" 2>/dev/null | grep -q 'ok installed' || missing+=("$lib")
    done
  done
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
  fi
  touch "$dir/unpacked"
}
