#!/usr/bin/env bash
# SFTP beside OpenSSH in one run, on loopback, this project's service
# against sshd with sftp-server:
#  - throughput: the same client (OpenSSH's sftp in batch mode) and the
#    same cipher fetch and store one file, and FILES (2000) files of KIB (4)
#    KiB as one folder (put -r, get -r; checked byte-exact); MiB/s and
#    files/s for each and the ratios (this service / OpenSSH), best and
#    median of the rounds;
#  - sign-in: SIGNINS (50) paramiko sessions one after another a round,
#    each signing in (password for this service, to an account of its own;
#    key for sshd) and listing its folder: the median milliseconds of the
#    authentication request and of the whole, beside one bcrypt
#    comparison's; then as many sign-ins again to one account, which this
#    service remembers for two minutes;
#  - memory: IDLE (500) signed-in paramiko sessions with the file subsystem
#    open, the growth of PSS over all the server's processes.
#   bench/sftp_throughput.sh [size in MiB, default 1024] [rounds, default 5]
# Needs openssh-client, openssh-server, sshpass and python3-paramiko.
# BUILD_DIR names the build folder (build-bench); CIPHER the cipher
# (aes128-gcm@openssh.com).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
rounds=${2:-5}
cipher=${CIPHER:-aes128-gcm@openssh.com}
files=${FILES:-2000} kib=${KIB:-4} signins=${SIGNINS:-50} idle=${IDLE:-500}

. bench/common.sh

mkdir -p "$work/ours" "$work/openssh" "$work/local" "$work/keys" "$work/sshd"
head -c $((size_mib << 20)) /dev/urandom >"$work/local/file.bin"
mkdir -p "$work/local/small"
head -c $((files * kib << 10)) /dev/urandom | split -b $((kib << 10)) -a 6 -d - "$work/local/small/f"
(cd "$work/local/small" && sha256sum -- *) >"$work/small.sums"
cp -al "$work/local/small" "$work/ours/src"
cp -al "$work/local/small" "$work/openssh/src"
ulimit -n 8192

# This project's service, one account whose home is $work/ours, and an
# account of its own for every sign-in that must find nothing remembered
# (s<round>n<n>).
password=$(head -c 12 /dev/urandom | base64)
for ((round = 1; round <= rounds; round++)); do
  for ((n = 1; n <= signins; n++)); do echo "s${round}n$n"; done
done >"$work/extra-users"
"$build/bench/serve" "$work/ours" bench "$password" "$work/keys" sftp=0 accounts="$work/extra-users" \
  >"$work/serve.out" 2>"$work/serve.log" &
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
# The idle sessions sign in sixteen at a time.
MaxStartups 100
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

# The batches, by what they do and the server: its folder as its client names it.
declare -A home=([ours]="" [openssh]="$work/openssh/")
for server in ours openssh; do
  printf 'put %s/local/file.bin %sfile.bin\n' "$work" "${home[$server]}" >"$work/put.$server"
  printf 'get %sfile.bin %s/local/got.bin\n' "${home[$server]}" "$work" >"$work/get.$server"
  printf 'put -r %s/local/small %sdst\n' "$work" "${home[$server]}" >"$work/small-put.$server"
  printf 'get -r %ssrc %s/got\n' "${home[$server]}" "$work" >"$work/small-get.$server"
done

# DIR must hold exactly the small files, byte for byte.
same_files() {
  if ! diff -q "$work/small.sums" <(cd "$1" && sha256sum -- *) >/dev/null; then
    echo "$2: the files differ from the ones sent" >&2
    exit 1
  fi
}

# sessions COMMAND SERVER ARGS...: bench/sessions.py signed in to SERVER.
declare -A port=([ours]=$ours_port [openssh]=$sshd_port) \
  login=([ours]=bench [openssh]=$(id -un)) secret=([ours]=$password [openssh]=key:$work/sshd/client_key) \
  pid=([ours]=$serve_pid [openssh]=$sshd_pid)
sessions() {
  /usr/bin/python3 bench/sessions.py "$1" sftp 127.0.0.1 "${port[$2]}" "${login[$2]}" "${secret[$2]}" "${@:3}"
}
for server in ours openssh; do
  read -r _ _ _ pss0 pss1 < <(sessions idle "$server" "$idle" "${pid[$server]}")
  record "$server.pss" "$(awk -v k=$((pss1 - pss0)) -v n="$idle" 'BEGIN { print k / n }')"
done

for ((round = 1; round <= rounds; round++)); do
  # Each server goes first in every other round, so that neither always
  # meets what the other left behind (dirty pages, a warm cache).
  order=(ours openssh)
  ((round % 2)) || order=(openssh ours)
  for dir in put get small-put small-get; do
    for server in "${order[@]}"; do
      rm -rf "$work/local/got.bin" "$work/got" "$work/$server/dst"
      sync
      t=$(timed "$server" "$work/$dir.$server")
      case $dir in
        get) cmp -s "$work/local/file.bin" "$work/local/got.bin" || { echo "$server: fetched file differs" >&2; exit 1; } ;;
        small-put) same_files "$work/$server/dst" "$server $dir" ;;
        small-get) same_files "$work/got" "$server $dir" ;;
      esac
      record "$server.$dir" "$t"
    done
  done
  record bcrypt "$(/usr/bin/python3 bench/sessions.py bcrypt 10)"
  for server in "${order[@]}"; do
    [[ $server == ours ]] && login[ours]="s${round}n*"
    read -r signin whole < <(sessions signin "$server" "$signins")
    login[ours]=bench
    record "$server.signin" "$signin"
    record "$server.session" "$whole"
    read -r signin whole < <(sessions signin "$server" "$signins")
    record "$server.again" "$signin"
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
for dir in get put; do
  awk -v d="$dir" -v n="$files" -v o="$(median "ours.small-$dir")" -v p="$(median "openssh.small-$dir")" \
    'BEGIN { printf "  %s %d files median  tessaline %7.0f  openssh %7.0f files/s  ratio %.2f\n", d, n, n / o, n / p, p / o }'
done
printf '  sign-in median ms (authentication; connect to listing; again): tessaline %.1f; %.1f; %.1f  openssh (key) %.1f; %.1f; %.1f  (one bcrypt-10 comparison %.1f)\n' \
  "$(median ours.signin)" "$(median ours.session)" "$(median ours.again)" "$(median openssh.signin)" \
  "$(median openssh.session)" "$(median openssh.again)" "$(median bcrypt)"
awk -v o="$(median ours.pss)" -v p="$(median openssh.pss)" -v n="$idle" \
  'BEGIN { printf "  memory of %d idle sessions, PSS KiB each: tessaline %.0f  openssh %.0f  ratio %.3f\n", n, o, p, o / p }'

for dir in get put; do
  result "SFTP $size_mib MiB $dir (sftp)" MiB/s "$size_mib" "ours.$dir" openssh="openssh.$dir"
  result "SFTP $files files of $kib KiB $dir (sftp -b)" files/s "$files" "ours.small-$dir" openssh="openssh.small-$dir"
done
result "SFTP sign-in (password request)" ms "" ours.signin bcrypt-10=bcrypt
result "SFTP connect, sign-in, listing" ms "" ours.session openssh-key=openssh.session
result "SFTP sign-in again, same password" ms "" ours.again openssh-key=openssh.again
result "SFTP memory per idle session (PSS, $idle)" KiB "" ours.pss openssh=openssh.pss
