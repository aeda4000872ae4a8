#!/usr/bin/env bash
# FTP and FTPS beside vsftpd in one run, both on loopback with the same
# certificate and the same client (curl):
#  - throughput: one file stored and fetched over plain FTP and over explicit
#    FTPS (curl --ssl-reqd), best and median of the rounds, in MiB/s and as the ratio
#    this service / vsftpd (above 1: faster), over the transfer itself; the
#    time before it (connect, TLS, sign-in, data connection) is shown apart;
#  - memory: signed-in idle control connections opened by Python's ftplib,
#    the growth of resident memory of this service's one process against
#    that of all vsftpd processes (it forks per connection), RSS and PSS
#    (the ratio: this service / vsftpd, below 1: smaller).
#   bench/ftp_throughput.sh [size in MiB, default 1024] [rounds, default 5] [idle sessions, default 500]
# Runs as root (vsftpd starts as root and drops to its "ftp" user for
# anonymous sessions); installs vsftpd when missing. BUILD_DIR names the
# build folder (build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
rounds=${2:-5}
idle=${3:-500}

if [[ $(id -u) != 0 ]]; then
  echo "run as root: vsftpd needs it" >&2
  exit 1
fi
if [[ ! -x /usr/sbin/vsftpd ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq vsftpd >/dev/null
fi
ulimit -n 8192

server_pid_vars="serve_pid vsftpd_pid"
. bench/common.sh

mkdir -p "$work/ours" "$work/local" "$work/keys" "$work/vsftpd/root/up" "$work/vsftpd/empty"
head -c $((size_mib << 20)) /dev/urandom >"$work/local/file.bin"
echo "load before: $(uptime)"

# This service: FTP and FTPS, one account whose home is $work/ours. The FTPS
# certificate it makes in $work/keys serves vsftpd too.
password=$(head -c 12 /dev/urandom | base64)
ftp_port=$(free_port)
ftps_port=$(free_port)
"$build/bench/serve" "$work/ours" bench "$password" "$work/keys" ftp="$ftp_port" ftps="$ftps_port" \
  passive=51200-51299 >"$work/serve.out" 2>"$work/serve.log" &
serve_pid=$!
wait_port "$ftp_port" "$serve_pid" serve "$work/serve.log"
wait_port "$ftps_port" "$serve_pid" serve "$work/serve.log"

# vsftpd: anonymous sessions that may store into up/ (the anonymous root
# itself may not be writable), plain FTP and explicit TLS on one port.
chown ftp:ftp "$work/vsftpd/root/up"
vsftpd_port=$(free_port)
cat >"$work/vsftpd/conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$vsftpd_port
background=NO
anonymous_enable=YES
local_enable=NO
no_anon_password=YES
anon_root=$work/vsftpd/root
write_enable=YES
anon_upload_enable=YES
anon_umask=022
secure_chroot_dir=$work/vsftpd/empty
pasv_enable=YES
pasv_min_port=51300
pasv_max_port=51399
max_clients=0
max_per_ip=0
xferlog_enable=NO
vsftpd_log_file=$work/vsftpd/log
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$work/keys/ftps-cert.pem
rsa_private_key_file=$work/keys/ftps-key.pem
CONF
/usr/sbin/vsftpd "$work/vsftpd/conf" 2>"$work/vsftpd/stderr" &
vsftpd_pid=$!
wait_port "$vsftpd_port" "$vsftpd_pid" vsftpd "$work/vsftpd/stderr"

# Memory first, while both servers are fresh.
memory() {
  /usr/bin/python3 bench/ftp_idle_sessions.py 127.0.0.1 "$1" "$2" "$3" "$idle" "$4"
}
ours_memory=$(memory "$ftp_port" bench "$password" "$serve_pid")
vsftpd_memory=$(memory "$vsftpd_port" anonymous bench@ "$vsftpd_pid")
read -r _ ours_rss0 ours_rss1 ours_pss0 ours_pss1 <<<"$ours_memory"
read -r _ vs_rss0 vs_rss1 vs_pss0 vs_pss1 <<<"$vsftpd_memory"

# The URL, the credentials and the TLS options of one server and mode.
curl_args() {
  local server=$1 mode=$2 path=$3
  if [[ $server == ours ]]; then
    local port=$ftp_port
    [[ $mode == ftps ]] && port=$ftps_port
    printf '%s\n' -u "bench:$password" "ftp://127.0.0.1:$port/$path"
  else
    printf '%s\n' "ftp://127.0.0.1:$vsftpd_port/up/$path"
  fi
  [[ $mode == ftps ]] && printf '%s\n' --ssl-reqd -k
  return 0
}
stored() { [[ $1 == ours ]] && echo "$work/ours/file.bin" || echo "$work/vsftpd/root/up/file.bin"; }

# One transfer as curl times it: the seconds until the data connection is
# ready (connect, TLS, sign-in, PASV) and the seconds of the transfer itself.
# Throughput counts the transfer only: vsftpd's anonymous sign-in checks no
# password, while this service's runs bcrypt (some 60 ms).
transfer() {
  local server=$1 mode=$2 dir=$3 args
  local timing='%{time_pretransfer} %{time_total}\n'
  mapfile -t args < <(curl_args "$server" "$mode" file.bin)
  if [[ $dir == put ]]; then
    rm -f "$(stored "$server")"  # vsftpd's anonymous sessions may not overwrite
  else
    rm -f "$work/local/got.bin"
  fi
  # Every transfer starts with no dirty pages left by the one before, so
  # that neither server meets the other's writeback.
  sync
  if [[ $dir == put ]]; then
    curl -sS --fail -w "$timing" -o /dev/null -T "$work/local/file.bin" "${args[@]}"
  else
    curl -sS --fail -w "$timing" -o "$work/local/got.bin" "${args[@]}"
  fi | awk '{ print $1, $2 - $1 }'
}

# The TLS both servers negotiate with curl.
for server in ours vsftpd; do
  mapfile -t args < <(curl_args "$server" ftps "")
  tls=$(curl -sS -v -o /dev/null "${args[@]}" 2>&1 | sed -n 's/^\* SSL connection using //p' | head -1)
  echo "FTPS $server: $tls"
done

for ((round = 1; round <= rounds; round++)); do
  # Each server goes first in every other round, so that neither always
  # meets what the other left behind (dirty pages, a warm cache).
  order=(ours vsftpd)
  ((round % 2)) || order=(vsftpd ours)
  line="round $round (seconds, ${order[0]} first):"
  for mode in ftp ftps; do
    for dir in put get; do
      for server in "${order[@]}"; do
        read -r setup t < <(transfer "$server" "$mode" "$dir")
        if [[ $dir == put ]] && ! cmp -s "$work/local/file.bin" "$(stored "$server")"; then
          echo "$server $mode: stored file differs" >&2
          exit 1
        fi
        if [[ $dir == get ]] && ! cmp -s "$work/local/file.bin" "$work/local/got.bin"; then
          echo "$server $mode: fetched file differs" >&2
          exit 1
        fi
        record "$server.$mode.$dir" "$t"
        record "$server.$mode.setup" "$setup"
        line+=" $mode.$dir.$server $t"
      done
    done
  done
  echo "$line"
done

echo "load after: $(uptime)"
echo "FTP throughput, $size_mib MiB, curl, $rounds rounds (MiB/s; ratio this service / vsftpd, above 1: faster):"
for mode in ftp ftps; do
  for dir in get put; do
    for stat in best median; do
      awk -v m="$mode" -v d="$dir" -v s="$stat" -v n="$size_mib" -v o="$($stat "ours.$mode.$dir")" \
        -v p="$($stat "vsftpd.$mode.$dir")" \
        'BEGIN { printf "  %-4s %s %-6s  tessaline %7.1f  vsftpd %7.1f  ratio %.2f\n", m, d, s, n / o, n / p, p / o }'
    done
  done
done
echo "Before the first byte: connect, TLS, sign-in, data connection (median seconds):"
for mode in ftp ftps; do
  printf '  %-4s tessaline %.3f  vsftpd %.3f\n' "$mode" "$(median "ours.$mode.setup")" "$(median "vsftpd.$mode.setup")"
done
echo "Memory of $idle idle signed-in FTP sessions (growth, MiB; per session, KiB):"
awk -v n="$idle" -v o="$((ours_rss1 - ours_rss0))" -v p="$((vs_rss1 - vs_rss0))" \
  'BEGIN { printf "  RSS  tessaline %7.1f (%5.1f)  vsftpd %7.1f (%5.1f)  ratio %.3f\n", o / 1024, o / n, p / 1024, p / n, o / p }'
awk -v n="$idle" -v o="$((ours_pss1 - ours_pss0))" -v p="$((vs_pss1 - vs_pss0))" \
  'BEGIN { printf "  PSS  tessaline %7.1f (%5.1f)  vsftpd %7.1f (%5.1f)  ratio %.3f\n", o / 1024, o / n, p / 1024, p / n, o / p }'
