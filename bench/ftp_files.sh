#!/usr/bin/env bash
# Many small files, many clients at once and one large file over FTP and
# explicit FTPS: this service beside vsftpd and Pure-FTPd in one run, all on
# loopback with the same certificate (bench/ftp_servers.sh starts them).
# Rows (--rows or ROWS; a word picks the rows it names or begins, so
# "small" is both small rows; all of them by default):
#   small-ftp, small-ftps  FILES files of KIB KiB (files/s): lftp mirror down
#                          and up (mirror -R) of one folder, and Python's
#                          ftplib storing and fetching them one at a time
#                          on one control connection; the files are checked
#                          byte-exact through a checksum listing
#   parallel-ftp           CLIENTS lftp processes each fetching one MIB MiB
#                          file at once (MiB/s: all the bytes over the wall
#                          time, sign-in included), and as many ftplib
#                          clients that sign in, wait for each other, then
#                          fetch it together (MiB/s over the fetching alone;
#                          the round lines show when the last had signed
#                          in); both check the size that arrived
#   parallel-ftps          the ftplib clients over FTPS
#   big-ftps               one BIG_MIB MiB file fetched and stored by ftplib
#                          over FTPS (MiB/s; curl's are bench/ftp_throughput.sh's)
# Times count the transfers after sign-in, except in the lftp parallel row
# (every server checks the same bcrypt password of cost 10; this service remembers
# it for two minutes once it was right). Each round every server goes
# first in turn; the table shows the median round (and the slowest and
# fastest) and this service's ratio to the best peer (above 1: faster).
#   bench/ftp_files.sh [--files N] [--kib N] [--clients N] [--mib N]
#                      [--big-mib N] [--rounds N] [--rows "ROW..."] [--quick]
# Defaults: 2000 files of 4 KiB, 32 clients of 64 MiB, 1024 MiB, 3 rounds;
# --quick: 300 files, 8 clients of 16 MiB, 128 MiB. Runs as root; unpacks
# vsftpd and Pure-FTPd (bench/ftp_servers.sh). BUILD_DIR names the build
# folder (build-bench).
set -euo pipefail
shopt -s inherit_errexit  # a failed check inside $(...) ends the script
export LC_ALL=C           # decimal points in $EPOCHREALTIME and awk
cd "$(dirname "$0")/.."

files=2000 kib=4 clients=32 mib=64 big_mib=1024 rounds=3
rows=${ROWS:-small parallel big}
usage() { sed -n '/^# Rows/,/^# folder/p' "$0" | cut -c3- >&2; exit "$1"; }
while (($#)); do
  case $1 in
    --files) files=$2 ;;
    --kib) kib=$2 ;;
    --clients) clients=$2 ;;
    --mib) mib=$2 ;;
    --big-mib) big_mib=$2 ;;
    --rounds) rounds=$2 ;;
    --rows) rows=$2 ;;
    --quick) files=300 clients=8 mib=16 big_mib=128; shift; continue ;;
    -h | --help) usage 0 ;;
    *) usage 2 ;;
  esac
  (($# >= 2)) || usage 2
  shift 2
done

# The measurements of each row, in the order they run and print.
all_rows=(small-ftp small-ftps parallel-ftp parallel-ftps big-ftps)
declare -A kinds=(
  [small-ftp]="lftp-get lftp-put ftplib-get ftplib-put"
  [small-ftps]="lftp-get lftp-put ftplib-get ftplib-put"
  [parallel-ftp]="lftp-get ftplib-get"
  [parallel-ftps]=ftplib-get
  [big-ftps]="ftplib-get ftplib-put"
)
selected=()
for row in "${all_rows[@]}"; do
  for word in $rows; do
    if [[ $row == "$word" || $row == "$word"-* ]]; then
      selected+=("$row")
      break
    fi
  done
done
((${#selected[@]})) || { echo "no row matches: $rows" >&2; usage 2; }
wants() { [[ " ${selected[*]} " == *" $1"* ]]; }

. bench/ftp_servers.sh

# The files, made once; each server finds them in its folder as hard links
# (the same pages in the cache for all three).
mkdir -p "$work/local/small"
if wants small; then
  head -c $((files * kib << 10)) /dev/urandom | split -b $((kib << 10)) -a 6 -d - "$work/local/small/f"
  (cd "$work/local/small" && sha256sum -- *) >"$work/small.sums"
fi
if wants parallel; then head -c $((mib << 20)) /dev/urandom >"$work/local/par.bin"; fi
if wants big; then head -c $((big_mib << 20)) /dev/urandom >"$work/local/big.bin"; fi
chmod -R a+rX "$work/local"  # vsftpd serves world-readable files only
for server in "${servers[@]}"; do
  cp -al "$work/local/small" "${disk[$server]}/src"
  for f in par big; do
    if [[ -e $work/local/$f.bin ]]; then ln "$work/local/$f.bin" "${disk[$server]}/$f.bin"; fi
  done
done
echo "load before: $(uptime)"

print_ciphers
for server in "${servers[@]}"; do
  echo "FTPS ${label[$server]} (ftplib): $(/usr/bin/python3 bench/ftp_files.py cipher 127.0.0.1 \
    "${port_ftps[$server]}" "${user[$server]}" "${pass[$server]}")"
done

# DIR must hold exactly the small files, byte for byte.
same_files() {
  if ! diff -q "$work/small.sums" <(cd "$1" && sha256sum -- *) >/dev/null; then
    echo "$2: the files differ from the ones sent" >&2
    exit 1
  fi
}

# ftplib CMD SERVER MODE ARGS...: bench/ftp_files.py signed in to SERVER.
ftplib() {
  local cmd=$1 server=$2 mode=$3
  shift 3
  /usr/bin/python3 bench/ftp_files.py "$cmd" 127.0.0.1 "$(port "$server" "$mode")" \
    "${user[$server]}" "${pass[$server]}" "$([[ $mode == ftps ]] && echo 1 || echo 0)" "$@"
}

# lftp_timed SERVER MODE COMMANDS: runs the lftp commands in the server's
# folder and prints their seconds, after sign-in (cd signs in; "!" takes
# the rest of its line, hence a line each). Plain FTP must not turn to TLS
# by itself where a peer offers it on the same port. (timeout stays in the
# script's process group, which a time limit around the script ends.)
lftp_timed() {
  local server=$1 mode=$2 tls="set ftp:ssl-allow no"
  [[ $mode == ftps ]] && tls="set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:verify-certificate no"
  timeout --foreground 900 lftp -c "set cmd:fail-exit yes; set net:max-retries 2; set net:reconnect-interval-base 1; $tls
    open -u ${user[$server]},${pass[$server]} -p $(port "$server" "$mode") 127.0.0.1
    cd /${remote[$server]}
    !date +%s.%N
    $3
    !date +%s.%N" |
    awk 'NR == 1 { start = $1 } END { printf "%.6f\n", $1 - start }'
}

# CLIENTS lftp processes at once, each signing in and fetching par.bin into
# a byte count that is checked: the seconds from their start to the last
# one's end. (Not curl: curl 7.88 leaves a data connection unattempted until
# a timer of 200 ms or a second fires whenever the passive reply arrives
# before it has finished sending the command, so a fast server made its
# clients wait longest.)
lftp_parallel() {
  local server=$1 i start pids=() failed=0
  start=$EPOCHREALTIME
  for ((i = 0; i < clients; i++)); do
    timeout --foreground 900 lftp -c "set cmd:fail-exit yes; set ftp:ssl-allow no
      open -u ${user[$server]},${pass[$server]} -p $(port "$server" ftp) 127.0.0.1
      cat /${remote[$server]}par.bin" | wc -c >"$work/lftp.$i" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || failed=1; done
  local end=$EPOCHREALTIME
  if ((failed)) || [[ $(cat "$work"/lftp.* | awk -v size=$((mib << 20)) '$1 == size' | wc -l) != "$clients" ]]; then
    echo "$server parallel-ftp: lftp failed or fetched the wrong size" >&2
    exit 1
  fi
  rm -f "$work"/lftp.*
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}

# measure ROW KIND SERVER: the seconds of one measurement, after checking
# what arrived. Each starts with no dirty pages left by the one before.
measure() {
  local row=$1 kind=$2 server=$3 mode=${1##*-} dir=${disk[$3]}
  rm -rf "$work/got" "$work/got.bin" "$dir/dst" "$dir/up.bin"
  sync
  case $row:$kind in
    small-*:lftp-get)
      lftp_timed "$server" "$mode" "mirror src $work/got"
      same_files "$work/got" "$server $row $kind" ;;
    small-*:lftp-put)
      lftp_timed "$server" "$mode" "mirror -R $work/local/small dst"
      same_files "$dir/dst" "$server $row $kind" ;;
    small-*:ftplib-get)
      ftplib get "$server" "$mode" "/${remote[$server]}src" "$work/local/small" "$work/got"
      same_files "$work/got" "$server $row $kind" ;;
    small-*:ftplib-put)
      ftplib put "$server" "$mode" "/${remote[$server]}dst" "$work/local/small"
      same_files "$dir/dst" "$server $row $kind" ;;
    parallel-ftp:lftp-get)
      lftp_parallel "$server" ;;
    parallel-*:ftplib-get)
      ftplib parallel "$server" "$mode" "/${remote[$server]}par.bin" "$clients" $((mib << 20)) ;;
    big-ftps:ftplib-get)
      ftplib get1 "$server" "$mode" "/${remote[$server]}big.bin" "$work/got.bin"
      cmp -s "$work/local/big.bin" "$work/got.bin" || { echo "$server $row $kind: differs" >&2; exit 1; } ;;
    big-ftps:ftplib-put)
      ftplib put1 "$server" "$mode" "/${remote[$server]}up.bin" "$work/local/big.bin"
      cmp -s "$work/local/big.bin" "$dir/up.bin" || { echo "$server $row $kind: differs" >&2; exit 1; } ;;
  esac
}

for ((round = 1; round <= rounds; round++)); do
  rotate "$round"
  for row in "${selected[@]}"; do
    for kind in ${kinds[$row]}; do
      line="round $round $row $kind (seconds):"
      for server in "${order[@]}"; do
        # The seconds, and for the parallel rows a client's sign-in.
        out=$(measure "$row" "$kind" "$server")
        read -r t signin <<<"$out"
        record "$row $kind $server" "$t"
        line+=" ${label[$server]} $t${signin:+ (sign-in $signin)}"
      done
      echo "$line"
    done
  done
done
echo "load after: $(uptime)"

# The amount one measurement of ROW moves, and its unit.
amount() {
  case $1 in
    small-*) echo "$files files/s" ;;
    parallel-*) echo "$((clients * mib)) MiB/s" ;;
    big-*) echo "$big_mib MiB/s" ;;
  esac
}
echo "small: $files files of $kib KiB; parallel: $clients clients of $mib MiB; big: $big_mib MiB;" \
  "$rounds rounds: median (slowest-fastest) round"
printf '%-32s %-20s %-20s %-20s %s\n' row tessaline vsftpd pure-ftpd "ratio to best peer"
for row in "${selected[@]}"; do
  read -r n unit < <(amount "$row")
  for kind in ${kinds[$row]}; do
    cells=() rates=()
    for server in "${servers[@]}"; do
      key="$row $kind $server"
      rates+=("$(awk -v n="$n" -v t="$(median "$key")" 'BEGIN { print n / t }')")
      cells+=("$(awk -v n="$n" -v m="$(median "$key")" -v w="$(worst "$key")" -v b="$(best "$key")" \
        'BEGIN { printf "%.0f (%.0f-%.0f)", n / m, n / w, n / b }')")
    done
    printf '%-32s %-20s %-20s %-20s %s\n' "$row $kind ($unit)" "${cells[@]}" "$(ratio_to_best "${rates[@]}")"
  done
done
for row in "${selected[@]}"; do
  read -r n unit < <(amount "$row")
  mode=${row##*-}
  case $row in
    small-*) what="${mode^^} $files files of $kib KiB" ;;
    parallel-*) what="${mode^^} $clients clients × $mib MiB" ;;
    big-*) what="${mode^^} $big_mib MiB" ;;
  esac
  for kind in ${kinds[$row]}; do
    result "$what ${kind#*-} (${kind%-*})" "$unit" "$n" "$row $kind ours" vsftpd="$row $kind vsftpd" \
      pure-ftpd="$row $kind pureftpd"
  done
done
