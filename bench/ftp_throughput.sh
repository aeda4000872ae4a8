#!/usr/bin/env bash
# FTP and FTPS beside vsftpd and Pure-FTPd in one run, all on loopback with
# the same certificate and the same client (curl); bench/ftp_servers.sh
# starts the three:
#  - throughput: one file stored and fetched over plain FTP and over explicit
#    FTPS (curl --ssl-reqd), best and median of the rounds, in MiB/s and as the
#    ratio this service / best peer (above 1: faster), over the transfer
#    itself; the time before it (connect, TLS, sign-in, data connection) is
#    shown apart; and the CPU time per GiB moved, the server's own (its
#    reaped session processes included) and the server's and curl's
#    together, which still compares the servers when the client is what
#    limits the speed. The table takes the sum: on loopback the system
#    delivers a segment in the call of whichever side sets it moving, so a
#    server can shift the delivery's cost onto the client or take it on.
#  - memory: signed-in idle control connections opened by Python's ftplib,
#    the growth of resident memory of this service's one process against
#    that of all the processes of each peer (both fork per connection), RSS
#    and PSS (the ratio: this service / smallest peer, below 1: smaller).
#  - sign-in: SIGNINS (50) sessions one after another, each signing in to
#    an account of its own and listing its folder, the median milliseconds
#    of the sign-in and of the whole, beside one bcrypt comparison's; then
#    as many sign-ins again to one account.
#   bench/ftp_throughput.sh [size in MiB, default 1024] [rounds, default 5] [idle sessions, default 500]
# Runs as root; unpacks vsftpd and Pure-FTPd (bench/ftp_servers.sh).
# BUILD_DIR names the build folder (build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
rounds=${2:-5}
idle=${3:-500}
signins=${SIGNINS:-50}

# An account of its own for every sign-in that must find nothing
# remembered: s<round><mode><n>.
extra_users=()
for ((round = 1; round <= rounds; round++)); do
  for mode in ftp ftps; do
    for ((n = 1; n <= signins; n++)); do extra_users+=("s$round$mode$n"); done
  done
done
. bench/ftp_servers.sh

mkdir -p "$work/local"
head -c $((size_mib << 20)) /dev/urandom >"$work/local/file.bin"
echo "load before: $(uptime)"

# Memory first, while the servers are fresh: <rss before> <rss after>
# <pss before> <pss after> in KiB, by server.
declare -A memory
for server in "${servers[@]}"; do
  read -r _ rss0 rss1 pss0 pss1 < <(/usr/bin/python3 bench/sessions.py idle ftp 127.0.0.1 \
    "${port_ftp[$server]}" "${user[$server]}" "${pass[$server]}" "$idle" "${server_pid[$server]}")
  memory[$server.rss]=$((rss1 - rss0))
  memory[$server.pss]=$((pss1 - pss0))
  record "$server.pss" "$(awk -v k=$((pss1 - pss0)) -v n="$idle" 'BEGIN { print k / n }')"
done

# Sign-in latency, SIGNINS sessions one after another a round: the median
# milliseconds of USER and PASS, and of connect to listing, each session
# with an account of its own, so that every sign-in runs a bcrypt
# comparison (beside them the median of ten); then as many sign-ins to one
# account with the same password, which this service remembers for two
# minutes once one has succeeded.
for ((round = 1; round <= rounds; round++)); do
  rotate "$round"
  record bcrypt "$(/usr/bin/python3 bench/sessions.py bcrypt 10)"
  for mode in ftp ftps; do
    for server in "${order[@]}"; do
      read -r signin whole < <(/usr/bin/python3 bench/sessions.py signin "$mode" 127.0.0.1 \
        "$(port "$server" "$mode")" "s$round$mode*" "${pass[$server]}" "$signins")
      record "$server.$mode.signin" "$signin"
      record "$server.$mode.session" "$whole"
      read -r signin whole < <(/usr/bin/python3 bench/sessions.py signin "$mode" 127.0.0.1 \
        "$(port "$server" "$mode")" "${user[$server]}" "${pass[$server]}" "$signins")
      record "$server.$mode.again" "$signin"
    done
  done
done

# One transfer as curl times it: the seconds until the data connection is
# ready (connect, TLS, sign-in, PASV) and the seconds of the transfer itself;
# then curl's own CPU seconds. Throughput counts the transfer only, without
# the sign-in's bcrypt check.
transfer() {
  local server=$1 mode=$2 dir=$3 args
  local timing='%{time_pretransfer} %{time_total}\n' TIMEFORMAT='%U %S'
  mapfile -t args < <(curl_args "$server" "$mode" file.bin)
  if [[ $dir == put ]]; then
    rm -f "${disk[$server]}/file.bin"  # every upload makes a new file
  else
    rm -f "$work/local/got.bin"
  fi
  # Every transfer starts with no dirty pages left by the one before, so
  # that no server meets another's writeback.
  sync
  local files=(-o "$work/local/got.bin")
  [[ $dir == put ]] && files=(-o /dev/null -T "$work/local/file.bin")
  # bash's time writes to the block's stderr; curl's own goes to the script's.
  { time curl -sS --fail -w "$timing" "${files[@]}" "${args[@]}" 2>&3 >"$work/curl.out"; } 3>&2 2>"$work/curl.cpu"
  awk 'NR == FNR { setup = $1; total = $2; next } { print setup, total - setup, $1 + $2 }' "$work/curl.out" "$work/curl.cpu"
}

print_ciphers

for ((round = 1; round <= rounds; round++)); do
  rotate "$round"
  line="round $round (seconds, ${label[${order[0]}]} first):"
  for mode in ftp ftps; do
    for dir in put get; do
      for server in "${order[@]}"; do
        # A download fetches what the upload before it stored.
        # The server's CPU time over the transfer, its session processes
        # included.
        coproc sampler { /usr/bin/python3 bench/cpu_sampler.py "${server_pid[$server]}"; }
        read -r _ <&"${sampler[0]}"
        read -r setup t client_cpu < <(transfer "$server" "$mode" "$dir")
        exec {sampler[1]}>&-
        read -r cpu <&"${sampler[0]}"
        wait "$sampler_PID"
        record "$server.$mode.$dir.cpu" "$(awk -v c="$cpu" -v n="$size_mib" 'BEGIN { print c * 1024 / n }')"
        record "$server.$mode.$dir.both" \
          "$(awk -v c="$cpu" -v k="$client_cpu" -v n="$size_mib" 'BEGIN { print (c + k) * 1024 / n }')"
        got=$work/local/got.bin
        [[ $dir == put ]] && got=${disk[$server]}/file.bin
        if ! cmp -s "$work/local/file.bin" "$got"; then
          echo "${label[$server]} $mode $dir: the file differs" >&2
          exit 1
        fi
        record "$server.$mode.$dir" "$t"
        record "$server.$mode.setup" "$setup"
        line+=" $mode.$dir.${label[$server]} $t"
      done
    done
  done
  echo "$line"
done
echo "load after: $(uptime)"

# line3 WHAT FORMAT faster|smaller OURS VSFTPD PUREFTPD: a table line, the
# three values and ours over the best peer's (the fastest or the smallest).
line3() {
  awk -v what="$1" -v f="$2" -v r="$3" -v o="$4" -v v="$5" -v p="$6" 'BEGIN {
    best = v > p ? v : p; small = v < p ? v : p
    ratio = r == "faster" ? sprintf("%.2f", o / best) : sprintf("%.3f", o / small)
    printf "  %-14s tessaline " f "  vsftpd " f "  pure-ftpd " f "  ratio %s\n", what, o, v, p, ratio }'
}
echo "FTP throughput, $size_mib MiB, curl, $rounds rounds (MiB/s; ratio this service / best peer, above 1: faster):"
for mode in ftp ftps; do
  for dir in get put; do
    for stat in best median; do
      line3 "$mode $dir $stat" "%7.1f" faster \
        "$(awk -v n="$size_mib" -v t="$($stat "ours.$mode.$dir")" 'BEGIN { print n / t }')" \
        "$(awk -v n="$size_mib" -v t="$($stat "vsftpd.$mode.$dir")" 'BEGIN { print n / t }')" \
        "$(awk -v n="$size_mib" -v t="$($stat "pureftpd.$mode.$dir")" 'BEGIN { print n / t }')"
    done
  done
done
declare -A cpu_heading=([cpu]="Server CPU" [both]="Server and client CPU")
for kind in cpu both; do
  echo "${cpu_heading[$kind]} per GiB moved (median seconds; ratio this service / least peer, below 1: cheaper):"
  for mode in ftp ftps; do
    for dir in get put; do
      line3 "$mode $dir" "%7.2f" smaller "$(median "ours.$mode.$dir.$kind")" "$(median "vsftpd.$mode.$dir.$kind")" \
        "$(median "pureftpd.$mode.$dir.$kind")"
    done
  done
done
echo "Before the first byte: connect, TLS, sign-in, data connection (median seconds):"
for mode in ftp ftps; do
  printf '  %-4s tessaline %.3f  vsftpd %.3f  pure-ftpd %.3f\n' "$mode" "$(median "ours.$mode.setup")" \
    "$(median "vsftpd.$mode.setup")" "$(median "pureftpd.$mode.setup")"
done
echo "Memory of $idle idle signed-in FTP sessions (growth, MiB; ratio this service / smallest peer, below 1: smaller):"
for kind in rss pss; do
  line3 "${kind^^}" "%7.1f" smaller "$(awk -v k="${memory[ours.$kind]}" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="${memory[vsftpd.$kind]}" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="${memory[pureftpd.$kind]}" 'BEGIN { print k / 1024 }')"
done
echo "Sign-in, $signins sessions a round (median ms of USER/PASS; of connect to listing; of USER/PASS again):"
for mode in ftp ftps; do
  printf '  %-4s tessaline %.1f; %.1f; %.1f  vsftpd %.1f; %.1f; %.1f  pure-ftpd %.1f; %.1f; %.1f  (one bcrypt-10 comparison %.1f)\n' \
    "$mode" "$(median "ours.$mode.signin")" "$(median "ours.$mode.session")" "$(median "ours.$mode.again")" \
    "$(median "vsftpd.$mode.signin")" "$(median "vsftpd.$mode.session")" "$(median "vsftpd.$mode.again")" \
    "$(median "pureftpd.$mode.signin")" "$(median "pureftpd.$mode.session")" "$(median "pureftpd.$mode.again")" \
    "$(median bcrypt)"
done

for mode in ftp ftps; do
  for dir in get put; do
    result "${mode^^} $size_mib MiB $dir (curl)" MiB/s "$size_mib" "ours.$mode.$dir" vsftpd="vsftpd.$mode.$dir" \
      pure-ftpd="pureftpd.$mode.$dir"
    result "${mode^^} $size_mib MiB $dir, server and client CPU" s/GiB "" "ours.$mode.$dir.both" \
      vsftpd="vsftpd.$mode.$dir.both" pure-ftpd="pureftpd.$mode.$dir.both"
  done
done
for mode in ftp ftps; do
  result "${mode^^} sign-in (USER/PASS)" ms "" "ours.$mode.signin" bcrypt-10=bcrypt
  result "${mode^^} connect, sign-in, listing" ms "" "ours.$mode.session" vsftpd="vsftpd.$mode.session" \
    pure-ftpd="pureftpd.$mode.session"
  result "${mode^^} sign-in again, same password" ms "" "ours.$mode.again" vsftpd="vsftpd.$mode.again" \
    pure-ftpd="pureftpd.$mode.again"
done
result "FTP memory per idle session (PSS, $idle)" KiB "" ours.pss vsftpd=vsftpd.pss pure-ftpd=pureftpd.pss
