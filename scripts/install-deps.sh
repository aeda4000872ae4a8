#!/usr/bin/env bash
# Installs the Debian packages Tessaline needs to build and test.
# Idempotent: packages that dpkg already knows as installed are skipped.
#   scripts/install-deps.sh            build dependencies only
#   scripts/install-deps.sh --fuzz     build dependencies and the fuzzing compiler
#   scripts/install-deps.sh --test     build and test dependencies, fuzzing compiler included
#   scripts/install-deps.sh --bench    build dependencies and the benchmarks' clients and peers (bench/run.sh)
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-filesystem1.81-dev libboost-url1.81-dev
  libssl-dev libssh-dev libcrypt-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xdg-utils
)
test_pkgs=(openssh-client sshpass python3 python3-paramiko curl lftp openssl rclone desktop-file-utils
  xvfb xauth dbus at-spi2-core python3-gi gir1.2-atspi-2.0 libxtst6 imagemagick
  chromium fonts-noto-cjk fonts-noto-core)
# libFuzzer comes with clang's runtime libraries. Debian 12's default clang
# (14) cannot compile the sources: its concepts support is too old for
# libstdc++'s std::expected.
fuzz_pkgs=(clang-19 libclang-rt-19-dev)
# vsftpd, Pure-FTPd and nginx are unpacked into the build folder by the
# benchmark scripts themselves: installed, they would run as system services.
# libpam-pwdfile checks the bcrypt password of vsftpd's virtual user.
bench_pkgs=(openssh-client openssh-server sshpass python3 python3-paramiko curl lftp openssl iperf3 wrk
  libpam-pwdfile)

want=("${build_pkgs[@]}")
# The front end is bundled with node and npm; a node already on the machine is used as it is.
if ! command -v node >/dev/null 2>&1; then
  want+=(nodejs npm)
fi
case "${1:-}" in
  --test) want+=("${test_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
  --fuzz) want+=("${fuzz_pkgs[@]}") ;;
  --bench) want+=("${bench_pkgs[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#want[@]} packages present"
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
