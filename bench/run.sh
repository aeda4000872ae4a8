#!/usr/bin/env bash
# The benchmark command: builds Tessaline optimised and runs every
# side-by-side benchmark on loopback, each starting its servers with their
# configuration in a scratch folder and stopping them at the end, with the
# server that goes first changing from round to round:
#   bench/ftp_throughput.sh  FTP and FTPS 1 GiB get and put (curl), server and client CPU
#                            per GiB, sign-in latency, memory per idle session,
#                            beside vsftpd and Pure-FTPd
#   bench/ftp_files.sh       2000 files of 4 KiB down and up (lftp mirror,
#                            ftplib), 32 clients fetching 64 MiB each
#   bench/sftp_throughput.sh SFTP 1 GiB, 2000 files (sftp -b), sign-in latency,
#                            memory per idle session, beside sshd + sftp-server
#   bench/api_throughput.sh  the admin API beside nginx (wrk)
# and, for context, the machine's own limits in the same run: loopback TCP
# (iperf3), disk write (dd with fdatasync) and openssl speed for the ciphers
# in use. Prints one table (this service's median, the best peer's, the ratio
# Tessaline / peer: median of the rounds, lowest and highest) and writes it
# with the machine's facts and every part's own output to bench/RESULTS.md.
#   bench/run.sh [--quick]
# --quick: smaller amounts and one round, a smoke check of a few minutes
# (its table is written to bench/RESULTS-quick.md). Each part has a time
# limit, so that the whole ends within 25 minutes; a part that fails or runs
# out of time is named in the table and the others still run. Runs as root
# (the FTP peers need it). BUILD_DIR names the build folder (build-bench).
set -euo pipefail
shopt -s inherit_errexit
export LC_ALL=C
cd "$(dirname "$0")/.."

quick=0
case ${1:-} in
  "") ;;
  --quick) quick=1 ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d' | cut -c3- >&2; exit 2 ;;
esac
if [[ $(id -u) != 0 ]]; then
  echo "run as root: vsftpd and Pure-FTPd need it" >&2
  exit 1
fi

scripts/install-deps.sh --bench
export BUILD_DIR=${BUILD_DIR:-build-bench}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-6}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target serve tessaline >/dev/null

scratch=$(mktemp -d)
# The parts clean up after themselves, also when their time limit ends
# them (SIGTERM); this ends what is left when the command itself is stopped.
cleanup() {
  local pids
  pids=$(pgrep -P $$ || true)
  [[ -z $pids ]] || kill $pids 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The parts make their scratch folders in this one, so that none outlives
# the command even when a part is stopped before its own clean-up (lftp,
# stopped, kills its process group). The peers' unprivileged workers pass
# through it.
chmod 711 "$scratch"
export TMPDIR=$scratch
export BENCH_RESULTS=$scratch/results.tsv
: >"$BENCH_RESULTS"
started=$(date -u '+%Y-%m-%d %H:%M UTC')
load() { cut -d' ' -f1-3 /proc/loadavg; }

# The machine's limits, as fields of the facts list.
facts=$scratch/facts.md
fact() { printf -- '- %s: %s\n' "$1" "$2" | tee -a "$facts"; }
fact "processor" "$(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) logical processors"
fact "memory" "$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
fact "system" "$(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r)"
fact "clients" "$(curl --version | head -1 | cut -d' ' -f1-2), $(lftp --version | head -1 | sed 's/.*Version \([^ ]*\).*/lftp \1/'), $(ssh -V 2>&1 | cut -d, -f1), $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2), Python $(python3 -c 'import platform; print(platform.python_version())')"
fact "load average (1, 5, 15 min) at the start" "$(load)"
iperf_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# (Not iperf3 -s -1: the probe for its port would be its one client.)
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
iperf_pid=$!
until (exec 3<>"/dev/tcp/127.0.0.1/$iperf_port") 2>/dev/null; do sleep 0.1; done
fact "loopback TCP, one stream (iperf3)" "$(iperf3 -c 127.0.0.1 -p "$iperf_port" -t $((quick ? 2 : 5)) -J |
  python3 -c 'import json, sys; print("%.0f MiB/s" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8 / 2**20))')"
kill "$iperf_pid"
wait "$iperf_pid" || true
fact "disk write, 1 GiB to the scratch folder's file system (dd, fdatasync)" "$(dd if=/dev/zero of="$scratch/disk" bs=1M \
  count=$((quick ? 256 : 1024)) conv=fdatasync 2>&1 | awk -F', ' 'END { print $NF }')"
rm -f "$scratch/disk"
# The ciphers in use: TLS 1.3's AES-128-GCM (this service) and AES-256-GCM
# (the FTP peers) for FTPS, aes128-gcm@openssh.com for SFTP.
for cipher in aes-128-gcm aes-256-gcm chacha20-poly1305; do
  fact "openssl speed -evp $cipher, 16 KiB blocks, one core" "$(openssl speed -mr -seconds 1 -evp "$cipher" 2>/dev/null |
    awk -F: '/^\+F:/ { printf "%.0f MiB/s", $NF / 2^20 }')"
done

# The parts: name, time limit in seconds, command. Small files over FTPS
# get one round in the full run: the peers take some 50 ms a file to
# mirror down with lftp, 100 s a round each.
if ((quick)); then
  parts=(
    "ftp_throughput 240 env SIGNINS=10 bench/ftp_throughput.sh 64 1 50"
    "ftp_files 240 bench/ftp_files.sh --quick --rounds 1 --rows small\ parallel"
    "sftp_throughput 120 env FILES=300 IDLE=50 SIGNINS=10 bench/sftp_throughput.sh 64 1"
    "api_throughput 60 bench/api_throughput.sh 1 1"
  )
else
  parts=(
    "ftp_throughput 360 bench/ftp_throughput.sh 1024 5 500"
    "ftp_files 180 bench/ftp_files.sh --rounds 3 --rows small-ftp\ parallel"
    "sftp_throughput 330 bench/sftp_throughput.sh 1024 3"
    "api_throughput 150 bench/api_throughput.sh 5 3"
    "ftps_files 480 bench/ftp_files.sh --rounds 1 --rows small-ftps"
  )
fi
# No part may run past 24 minutes from here, whatever its own limit.
deadline=$((SECONDS + 24 * 60))
declare -A part_load
failed=()
for part in "${parts[@]}"; do
  eval "set -- $part"
  name=$1 limit=$2
  shift 2
  ((limit <= deadline - SECONDS)) || limit=$((deadline - SECONDS))
  echo "== $name ($*), at most $limit s, load $(load)"
  before=$(load)
  status=1
  if ((limit > 0)); then
    # In the background, so that a signal to this command is acted on at once.
    timeout "$limit" "$@" 2>&1 | tee "$scratch/$name.log" &
    wait $! && status=0 || status=$?
  fi
  if ((status != 0)); then
    failed+=("$name")
    echo "== $name failed or ran out of time" | tee -a "$scratch/$name.log"
  fi
  part_load[$name]="$before → $(load)"
done
fact "load average at the end" "$(load)"

# The table, from the parts' result lines (bench/common.sh's result).
table=$scratch/table.md
{
  echo "| Row | Tessaline | Best peer | Ratio Tessaline ÷ peer, median (min–max) | Goal | Met |"
  echo "|---|---|---|---|---|---|"
  while IFS=$'\t' read -r row unit better ours peer peer_value ratio low high others; do
    goal="≥ 1"
    [[ $better == lower ]] && goal="≤ 1"
    [[ $peer == bcrypt-10 ]] && goal="≤ 1.10"
    met=$(awk -v r="$ratio" -v g="${goal#* }" -v op="${goal%% *}" 'BEGIN { print (op == "≥" ? r >= g : r <= g) ? "yes" : "no" }')
    printf '| %s | %s %s | %s %s %s | %s (%s–%s) | %s | %s |\n' "$row" "$ours" "$unit" "$peer" "$peer_value" "$unit" \
      "$ratio" "$low" "$high" "$goal" "$met"
  done <"$BENCH_RESULTS"
  for name in "${failed[@]}"; do echo "| $name: failed or ran out of time (its output is below) | | | | | no |"; done
} >"$table"
echo
cat "$table"

out=bench/RESULTS.md
((quick)) && out=bench/RESULTS-quick.md
{
  echo "# Benchmark results"
  echo
  echo "\`bench/run.sh$( ((quick)) && echo " --quick")\`, started $started, on loopback; commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src bench ':!bench/RESULTS*.md' || echo " with changes")."
  echo "Each row is the median of the rounds (every server going first in turn); the ratio is Tessaline's value"
  echo "over the best peer's, per round, their median (lowest–highest). Rates: higher is better (goal ≥ 1);"
  echo "times, CPU and memory: lower is better (goal ≤ 1); sign-in: against one bcrypt cost-10 comparison"
  echo "measured in the same rounds (goal ≤ 1.10). The machine is shared: see the load averages."
  echo
  cat "$table"
  echo
  echo "## Machine"
  echo
  cat "$facts"
  for part in "${parts[@]}"; do
    eval "set -- $part"
    echo "- load average during $1: ${part_load[$1]}"
  done
  echo
  echo "## Each part's output"
  for part in "${parts[@]}"; do
    eval "set -- $part"
    echo
    echo "### $1"
    echo
    echo '```'
    cat "$scratch/$1.log"
    echo '```'
  done
} >"$out"
echo "written to $out"
