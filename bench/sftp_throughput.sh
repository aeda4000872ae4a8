#!/usr/bin/env bash
# SFTP throughput beside OpenSSH in one run: the same client (OpenSSH's sftp
# in batch mode) and the same cipher fetch and store one file on loopback,
# from this project's service and from sshd with sftp-server; prints MiB/s
# for each and the ratios (this service / OpenSSH), best and median of the
# rounds.
#   bench/sftp_throughput.sh [size in MiB, default 1024] [rounds, default 5]
# Needs openssh-client, openssh-server and sshpass. BUILD_DIR names the
# build folder (build-bench); CIPHER the cipher (aes128-gcm@openssh.com).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
rounds=${2:-5}
cipher=${CIPHER:-aes128-gcm@openssh.com}

. bench/common.sh

mkdir -p "$work/ours" "$work/openssh" "$work/local" "$work/keys" "$work/sshd"
head -c $((size_mib << 20)) /dev/urandom >"$work/local/file.bin"

# This project's service, one account whose home is $work/ours.
password=$(head -c 12 /dev/urandom | base64)
"$build/bench/serve" "$work/ours" bench "$password" "$work/keys" sftp=0 >"$work/serve.out" 2>"$work/serve.log" &
serve_pid=$!
until grep -q '^listening' "$work/serve.out" 2>/dev/null; do
  kill -0 "$serve_pid" || { echo "serve did not start" >&2; exit 1; }
  sleep 0.1
done
ours_port=$(sed -n 's/^listening SFTP .*://p' "$work/serve.out")

# OpenSSH's sshd with sftp-server, key sign-in for the current user.
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/client_key"
cp "$work/sshd/client_key.pub" "$work/sshd/authorized_keys"
sshd_port=$(free_port)
cat >"$work/sshd/config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/sshd/host_key
PidFile $work/sshd/pid
AuthorizedKeysFile $work/sshd/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
[[ $(id -u) == 0 ]] && mkdir -p /run/sshd
/usr/sbin/sshd -D -f "$work/sshd/config" -E "$work/sshd/log" &
sshd_pid=$!
wait_port "$sshd_port" "$sshd_pid" sshd "$work/sshd/log"

common=(-q -c "$cipher" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
ours() { SSHPASS=$password sshpass -e sftp -o BatchMode=no -b "$1" "${common[@]}" -P "$ours_port" \
  -o PubkeyAuthentication=no bench@127.0.0.1 >/dev/null; }
openssh() { sftp -b "$1" "${common[@]}" -P "$sshd_port" -i "$work/sshd/client_key" "$(id -un)@127.0.0.1" >/dev/null; }

# Seconds one batch takes.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

printf 'put %s/local/file.bin file.bin\n' "$work" >"$work/put.ours"
printf 'get file.bin %s/local/got.bin\n' "$work" >"$work/get.ours"
printf 'put %s/local/file.bin %s/openssh/file.bin\n' "$work" "$work" >"$work/put.openssh"
printf 'get %s/openssh/file.bin %s/local/got.bin\n' "$work" "$work" >"$work/get.openssh"

for ((round = 1; round <= rounds; round++)); do
  # Each server goes first in every other round, so that neither always
  # meets what the other left behind (dirty pages, a warm cache).
  order=(ours openssh)
  ((round % 2)) || order=(openssh ours)
  for dir in put get; do
    for server in "${order[@]}"; do
      rm -f "$work/local/got.bin"
      t=$(timed "$server" "$work/$dir.$server")
      if [[ $dir == get ]] && ! cmp -s "$work/local/file.bin" "$work/local/got.bin"; then
        echo "$server: fetched file differs" >&2
        exit 1
      fi
      record "$server.$dir" "$t"
    done
  done
done
cmp -s "$work/local/file.bin" "$work/ours/file.bin" || { echo "stored file differs" >&2; exit 1; }

echo "SFTP throughput, $size_mib MiB, cipher $cipher, $rounds rounds (MiB/s; ratio this service / OpenSSH, above 1: faster):"
for dir in get put; do
  for stat in best median; do
    awk -v d="$dir" -v s="$stat" -v n="$size_mib" -v o="$($stat "ours.$dir")" -v p="$($stat "openssh.$dir")" \
      'BEGIN { printf "  %s %-6s  tessaline %7.1f  openssh %7.1f  ratio %.2f\n", d, s, n / o, n / p, p / o }'
  done
done
