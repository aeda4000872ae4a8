# Shared by the FTP benchmark scripts (sourced, from the project's top
# folder, after their own argument checks): makes sure the peers are there,
# sources bench/common.sh (build, scratch folder $work, clean-up on exit)
# and starts three servers on loopback, each with plain FTP and explicit
# FTPS using the certificate this service makes in $work/keys:
#   ours      this service (bench/serve), one account with a bcrypt password
#   vsftpd    one virtual user (PAM with its own password file, through a
#             service file in /etc/pam.d removed on exit) whose password is
#             the same bcrypt hash as Pure-FTPd's, storing below up/ since
#             its root, a chroot, may not be writable
#   pureftpd  Pure-FTPd with one virtual user (its own password file) whose
#             password is a bcrypt hash of the same cost as ours (10)
# The accounts named in the array extra_users (set before sourcing; none by
# default) exist on all three too, with the same password.
# Per server S of $servers: ${label[S]} its name in tables, ${server_pid[S]},
# ${port_ftp[S]} and ${port_ftps[S]} (the peers serve both on one port),
# ${user[S]}/${pass[S]}, ${disk[S]} the folder on disk that the FTP path
# ${remote[S]} names ("" or "up/"), where the benchmarks put and find files.
# Runs as root: vsftpd and Pure-FTPd start as root and drop to the system
# user ftp for the sessions.
if [[ $(id -u) != 0 ]]; then
  echo "run as root: vsftpd and Pure-FTPd need it" >&2
  exit 1
fi

. bench/common.sh

unpack vsftpd
unpack pure-ftpd pure-ftpd-common
# The sessions' user, as vsftpd's package makes it (with a home that exists).
if ! id ftp >/dev/null 2>&1; then
  mkdir -p /srv/ftp
  useradd --system --user-group --home-dir /srv/ftp --no-create-home --shell /usr/sbin/nologin ftp
fi
vsftpd_bin=$build/peers/vsftpd/usr/sbin/vsftpd
pure_dir=$build/peers/pure-ftpd
ulimit -n 8192

servers=(ours vsftpd pureftpd)
declare -A label=([ours]=tessaline [vsftpd]=vsftpd [pureftpd]=pure-ftpd)
declare -A port_ftp port_ftps user pass disk remote server_pid
password=$(openssl rand -hex 12)  # hex: safe inside URLs and lftp commands
# The peers' password as a bcrypt hash of cost 10, so that their sign-ins
# cost what ours does; libxcrypt itself, as Python's crypt module is going away.
hash=$(/usr/bin/python3 - "$password" <<'PY'
import ctypes, sys
lib = ctypes.CDLL("libcrypt.so.1")
lib.crypt_gensalt.restype = lib.crypt.restype = ctypes.c_char_p
lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
print(lib.crypt(sys.argv[1].encode(), lib.crypt_gensalt(b"$2b$", 10, None, 0)).decode())
PY
)

# This service: FTP and FTPS on two ports, one account whose home is
# $work/ours. The FTPS certificate it makes in $work/keys serves the peers too.
mkdir -p "$work/ours" "$work/keys"
[[ -v extra_users ]] || extra_users=()
printf '%s\n' "${extra_users[@]}" >"$work/extra-users"
port_ftp[ours]=$(free_port)
port_ftps[ours]=$(free_port)
user[ours]=bench pass[ours]=$password disk[ours]=$work/ours remote[ours]=
"$build/bench/serve" "$work/ours" bench "$password" "$work/keys" ftp="${port_ftp[ours]}" \
  ftps="${port_ftps[ours]}" passive=50000-51999 accounts="$work/extra-users" >"$work/serve.out" 2>"$work/serve.log" &
server_pid[ours]=$!
wait_port "${port_ftp[ours]}" "${server_pid[ours]}" serve "$work/serve.log"
wait_port "${port_ftps[ours]}" "${server_pid[ours]}" serve "$work/serve.log"

# vsftpd: one virtual user "bench" (a guest mapped to the system user ftp
# with its rights) checked by pam_pwdfile against the bcrypt hash, chrooted
# in root/ and storing below up/; plain FTP and explicit TLS on one port.
# vsftpd reads its PAM service from /etc/pam.d alone. ftplib does not reuse
# the TLS session on data connections, so vsftpd must not require it.
mkdir -p "$work/vsftpd/root/up" "$work/vsftpd/empty"
chmod a+x "$work" "$work/vsftpd"  # it enters its root as the user ftp
chown ftp:ftp "$work/vsftpd/root/up"
port_ftp[vsftpd]=$(free_port)
port_ftps[vsftpd]=${port_ftp[vsftpd]}
user[vsftpd]=bench pass[vsftpd]=$password disk[vsftpd]=$work/vsftpd/root/up remote[vsftpd]=up/
for name in bench "${extra_users[@]}"; do echo "$name:$hash"; done >"$work/vsftpd/passwd"
vsftpd_pam=tessaline-bench-vsftpd-$$
printf '%s\n' "auth required pam_pwdfile.so pwdfile=$work/vsftpd/passwd" "account required pam_permit.so" \
  >"/etc/pam.d/$vsftpd_pam"
cleanup_files+=("/etc/pam.d/$vsftpd_pam")
cat >"$work/vsftpd/conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=${port_ftp[vsftpd]}
background=NO
anonymous_enable=NO
local_enable=YES
guest_enable=YES
guest_username=ftp
virtual_use_local_privs=YES
pam_service_name=$vsftpd_pam
local_root=$work/vsftpd/root
chroot_local_user=YES
write_enable=YES
local_umask=022
secure_chroot_dir=$work/vsftpd/empty
pasv_enable=YES
pasv_min_port=54000
pasv_max_port=55999
max_clients=0
max_per_ip=0
xferlog_enable=NO
vsftpd_log_file=$work/vsftpd/log
ssl_enable=YES
force_local_logins_ssl=NO
force_local_data_ssl=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$work/keys/ftps-cert.pem
rsa_private_key_file=$work/keys/ftps-key.pem
CONF
"$vsftpd_bin" "$work/vsftpd/conf" 2>"$work/vsftpd/stderr" &
server_pid[vsftpd]=$!
wait_port "${port_ftp[vsftpd]}" "${server_pid[vsftpd]}" vsftpd "$work/vsftpd/stderr"

# Pure-FTPd: one virtual user "bench" mapped to the system user ftp and
# chrooted in its home, plain FTP and explicit TLS on one port (-Y 1). Its
# password file takes any crypt(3) hash (pure-pw itself would write an
# argon2 one).
# Pure-FTPd admits half as many clients as it has passive ports, hence the
# 2000 ports (for ftp_throughput.sh's 500 idle sessions and more). -L
# raises its listing limit (2000 entries by default); -H skips reverse DNS.
mkdir -p "$work/pure/home"
chown ftp:ftp "$work/pure/home"
port_ftp[pureftpd]=$(free_port)
port_ftps[pureftpd]=${port_ftp[pureftpd]}
user[pureftpd]=bench pass[pureftpd]=$password disk[pureftpd]=$work/pure/home remote[pureftpd]=
for name in bench "${extra_users[@]}"; do
  echo "$name:$hash:$(id -u ftp):$(id -g ftp)::$work/pure/home/./::::::::::::"
done >"$work/pure/passwd"
"$pure_dir/usr/bin/pure-pw" mkdb "$work/pure/passwd.pdb" -f "$work/pure/passwd" >/dev/null
"$pure_dir/usr/sbin/pure-ftpd" -S "127.0.0.1,${port_ftp[pureftpd]}" -4 -A -E -H \
  -l "puredb:$work/pure/passwd.pdb" -p 52000:53999 -c 1000 -C 1000 -L 100000:8 -U 133:022 \
  -Y 1 -2 "$work/keys/ftps-cert.pem,$work/keys/ftps-key.pem" >"$work/pure/log" 2>&1 &
server_pid[pureftpd]=$!
wait_port "${port_ftp[pureftpd]}" "${server_pid[pureftpd]}" pure-ftpd "$work/pure/log"

port() { [[ $2 == ftps ]] && echo "${port_ftps[$1]}" || echo "${port_ftp[$1]}"; }

# curl's arguments for SERVER MODE PATH (PATH below the server's folder).
curl_args() {
  local server=$1 mode=$2 path=$3
  printf '%s\n' -u "${user[$server]}:${pass[$server]}" \
    "ftp://127.0.0.1:$(port "$server" "$mode")/${remote[$server]}$path"
  [[ $mode == ftps ]] && printf '%s\n' --ssl-reqd -k
  return 0
}

# The order of the servers in round ROUND: each goes first in turn, so that
# none always meets what another left behind (dirty pages, a warm cache).
rotate() {
  local k=$((($1 - 1) % ${#servers[@]}))
  order=("${servers[@]:k}" "${servers[@]:0:k}")
}

# The TLS that every server negotiates with curl.
print_ciphers() {
  local server args tls
  for server in "${servers[@]}"; do
    mapfile -t args < <(curl_args "$server" ftps "")
    tls=$(curl -sS -v -o /dev/null "${args[@]}" 2>&1 | sed -n 's/^\* SSL connection using //p' | head -1)
    echo "FTPS ${label[$server]} (curl): $tls"
  done
}

# OURS VSFTPD PUREFTPD (higher is better): this service's value over the
# best peer's (above 1: ours is ahead).
ratio_to_best() {
  awk -v o="$1" -v a="$2" -v b="$3" 'BEGIN { p = a > b ? a : b; printf "%.2f", o / p }'
}
