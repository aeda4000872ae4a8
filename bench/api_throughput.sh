#!/usr/bin/env bash
# The admin API beside nginx in one run: wrk asks for GET /api/stats with
# HTTP Basic authentication over kept-alive connections on loopback, from
# `tessaline serve` (its credential cache spares every request after the
# first the bcrypt check) and from nginx serving a static JSON file of the
# same size behind auth_basic, which hashes the password on every request
# (an apr1 hash, htpasswd's usual format, unless NGINX_HASH says else). For each number of connections: requests/s,
# latency p50 and p99, the server's CPU time per request (all its processes,
# bench/cpu_sampler.py) and the ratio tessaline / nginx of the requests/s
# (above 1: faster), the median of the rounds; each server goes first in
# every other round.
# nginx runs worker_processes auto (one worker per logical processor, the
# setting a tuned nginx uses) while this service runs its own fixed number
# of I/O threads; neither logs the requests (nginx: access_log off) and both
# keep a connection for any number of requests.
#   bench/api_throughput.sh [seconds per run, default 5] [rounds, default 5]
# CONNECTIONS lists the numbers of connections ("1 16 128"), WRK_THREADS
# caps wrk's threads (4), NGINX_HASH picks nginx's password hash: apr1 (1000
# rounds of MD5), sha512 (crypt(3), 5000 rounds of SHA-512) or sha1 (one
# SHA-1, next to free: compares the HTTP layers alone). Installs wrk with apt and unpacks nginx's package
# into the build folder when they are missing (this takes root).
# BUILD_DIR names the build folder (build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
rounds=${2:-5}
read -ra connections <<<"${CONNECTIONS:-1 16 128}"
wrk_threads=${WRK_THREADS:-4}
nginx_hash=${NGINX_HASH:-apr1}
[[ $nginx_hash =~ ^(apr1|sha512|sha1)$ ]] || { echo "NGINX_HASH: apr1, sha512 or sha1" >&2; exit 2; }

bench_targets=(tessaline)
. bench/common.sh

if ! command -v wrk >/dev/null; then
  [[ $(id -u) == 0 ]] || { echo "wrk is missing: apt-get install wrk, or run this as root" >&2; exit 1; }
  install_wrk() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq wrk >/dev/null; }
  install_wrk || (apt-get update -qq && install_wrk)
fi
nginx_bin=/usr/sbin/nginx
if [[ ! -x $nginx_bin ]]; then
  unpack nginx
  nginx_bin=$build/peers/nginx/usr/sbin/nginx
fi

servers=(ours nginx)
declare -A label=([ours]=tessaline [nginx]=nginx) url server_pid
user=bench
password=$(openssl rand -hex 12)

# This service: the saved setup of a scratch data folder, with the API on a
# loopback port and one administrator account. Sharing needs a file server:
# plain FTP on another port, which nothing uses here.
ours=$work/ours
mkdir -p "$ours/share" "$ours/home"
ours_env=(HOME="$ours/home" XDG_CONFIG_HOME="$ours/home/.config" XDG_STATE_HOME="$ours/home/.local/state"
  TESSALINE_DATA_DIR="$ours/data" TESSALINE_KEY_DIR="$ours/keys")
api_port=$(free_port)
ftp_port=$(free_port)
env "${ours_env[@]}" "$build/src/shell/tessaline" setup import - <<JSON
{
  "ip": "127.0.0.1",
  "root": "$ours/share",
  "ftp": {"enabled": true, "port": $ftp_port}, "ftps": {"enabled": false}, "sftp": {"enabled": false},
  "api": {"enabled": true, "port": $api_port},
  "accounts": [{"user": "$user", "password": "$password", "admin": true, "read": true, "list": true, "home": "."}]
}
JSON
env "${ours_env[@]}" "$build/src/shell/tessaline" serve >/dev/null 2>"$ours/serve.log" &
server_pid[ours]=$!
wait_port "$api_port" "${server_pid[ours]}" "tessaline serve" "$ours/serve.log"
url[ours]=http://127.0.0.1:$api_port/api/stats

# nginx: the answer this service gave, as a file behind Basic authentication.
# Run as root, its workers are nobody's, so its files must be theirs to read.
conf=$work/nginx
mkdir -p "$conf/temp"
chmod 711 "$work"
curl -sS --fail -u "$user:$password" -o "$conf/stats.json" "${url[ours]}"
case $nginx_hash in
  apr1) hash=$(openssl passwd -apr1 "$password") ;;
  sha512) hash=$(openssl passwd -6 "$password") ;;
  sha1) hash="{SHA}$(printf '%s' "$password" | openssl dgst -sha1 -binary | base64)" ;;
esac
printf '%s:%s\n' "$user" "$hash" >"$conf/htpasswd"
nginx_port=$(free_port)
cat >"$conf/nginx.conf" <<CONF
$([[ $(id -u) == 0 ]] && echo "user nobody nogroup;")
worker_processes auto;
daemon off;
pid $conf/pid;
error_log $conf/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 120s;
  client_body_temp_path $conf/temp/body;
  proxy_temp_path $conf/temp/proxy;
  fastcgi_temp_path $conf/temp/fastcgi;
  uwsgi_temp_path $conf/temp/uwsgi;
  scgi_temp_path $conf/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/stats {
      auth_basic "bench";
      auth_basic_user_file $conf/htpasswd;
      default_type "application/json; charset=utf-8";
      alias $conf/stats.json;
    }
  }
}
CONF
"$nginx_bin" -p "$conf" -e "$conf/error.log" -c "$conf/nginx.conf" &
server_pid[nginx]=$!
wait_port "$nginx_port" "${server_pid[nginx]}" nginx "$conf/error.log"
url[nginx]=http://127.0.0.1:$nginx_port/api/stats
curl -sS --fail -u "$user:$password" -o /dev/null "${url[nginx]}"

# What wrk prints when it ends: requests, seconds, latency p50 and p99 in
# milliseconds, and the requests that failed (any error, or an answer that
# is not 2xx or 3xx).
cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("result %d %.6f %.3f %.3f %d\n", summary.requests, summary.duration / 1e6,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    e.connect + e.read + e.write + e.status + e.timeout))
end
LUA
authorization="Authorization: Basic $(printf '%s:%s' "$user" "$password" | base64 -w0)"

# load SERVER CONNECTIONS SECONDS: one wrk run; prints requests/s, p50, p99
# and the server's CPU microseconds per request.
load() {
  local server=$1 conns=$2 out requests duration p50 p99 failed cpu
  coproc sampler { /usr/bin/python3 bench/cpu_sampler.py "${server_pid[$server]}"; }
  read -r _ <&"${sampler[0]}"
  out=$(wrk -t "$((conns < wrk_threads ? conns : wrk_threads))" -c "$conns" -d "${3}s" -s "$work/report.lua" \
    -H "$authorization" "${url[$server]}")
  exec {sampler[1]}>&-
  read -r cpu <&"${sampler[0]}"
  wait "$sampler_PID"
  read -r _ requests duration p50 p99 failed < <(grep '^result ' <<<"$out")
  if ((failed > 0 || requests == 0)); then
    echo "${label[$server]}, $conns connections: $failed of $requests requests failed" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v n="$requests" -v t="$duration" -v a="$p50" -v b="$p99" -v c="$cpu" \
    'BEGIN { printf "%.0f %.3f %.3f %.1f\n", n / t, a, b, c * 1e6 / n }'
}

echo "load before: $(uptime)"
for server in "${servers[@]}"; do load "$server" 16 1 >/dev/null; done  # warm-up
for ((round = 1; round <= rounds; round++)); do
  order=(ours nginx)
  ((round % 2)) || order=(nginx ours)
  line="round $round (requests/s, ${label[${order[0]}]} first):"
  for conns in "${connections[@]}"; do
    for server in "${order[@]}"; do
      read -r rps p50 p99 cpu < <(load "$server" "$conns" "$seconds")
      record "$server.$conns.rps" "$rps"
      record "$server.$conns.p50" "$p50"
      record "$server.$conns.p99" "$p99"
      record "$server.$conns.cpu" "$cpu"
      line+=" c$conns.${label[$server]} $rps"
    done
  done
  echo "$line"
done
echo "load after: $(uptime)"

echo "Admin API GET /api/stats ($(stat -c %s "$conf/stats.json") bytes), Basic authentication (nginx: $nginx_hash)," \
  "kept-alive connections, wrk ${seconds} s, median of $rounds rounds; nginx worker_processes auto ($(nproc) processors)."
echo "Latency in ms, server CPU in µs per request; ratio: tessaline / nginx requests/s (above 1: faster)."
printf '  %5s  %-40s  %-40s  %s\n' conns "tessaline   req/s     p50     p99   cpu" "nginx       req/s     p50     p99   cpu" ratio
for conns in "${connections[@]}"; do
  row=$(printf '  %5s' "$conns")
  for server in "${servers[@]}"; do
    row+=$(printf '  %15.0f %7.2f %7.2f %5.0f  ' "$(median "$server.$conns.rps")" "$(median "$server.$conns.p50")" \
      "$(median "$server.$conns.p99")" "$(median "$server.$conns.cpu")")
  done
  row+=$(awk -v o="$(median "ours.$conns.rps")" -v n="$(median "nginx.$conns.rps")" 'BEGIN { printf "%.2f", o / n }')
  echo "$row"
done
for conns in "${connections[@]}"; do
  result "Admin API GET /api/stats, $conns connections (wrk)" req/s higher "ours.$conns.rps" nginx="nginx.$conns.rps"
  result "Admin API, $conns connections, server CPU" µs/req "" "ours.$conns.cpu" nginx="nginx.$conns.cpu"
done
