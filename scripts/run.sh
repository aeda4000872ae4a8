#!/usr/bin/env bash
# Sets up, builds and runs Tessaline. Arguments go to the program; without
# arguments it opens the window when there is a display (DISPLAY or
# WAYLAND_DISPLAY), and otherwise shares the saved setup ("tessaline serve"),
# first saving the example setup in examples/demo-setup.json when nothing was
# ever saved: the folder ~/tessaline-share and the account "demo" with a new
# password that is shown here once and written nowhere else.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF >/dev/null
cmake --build build-release --target tessaline
program=build-release/src/shell/tessaline

if (($# > 0)); then
  exec "$program" "$@"
fi
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$program"
fi

data_dir="${TESSALINE_DATA_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/Tessaline}"
if [[ ! -e "$data_dir/profile.dat" && ! -e "$data_dir/profile.json" ]]; then
  share="$HOME/tessaline-share"
  mkdir -p "$share"
  password="$(LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 20 || true)"
  # The folder goes into a JSON string: escape backslashes and quotes.
  root_json="${share//\\/\\\\}"
  root_json="${root_json//\"/\\\"}"
  setup="$(<examples/demo-setup.json)"
  setup="${setup//@ROOT@/$root_json}"
  setup="${setup//@PASSWORD@/$password}"
  printf '%s' "$setup" | "$program" setup import -
  cat <<TEXT

  Tessaline shares $share with the account
      user:     demo
      password: $password
  The password is shown only now. To change the setup, edit a copy of
  examples/demo-setup.json and run: scripts/run.sh setup import FILE

  Connect from this computer (use its address from another one):
      sftp -P 2222 demo@localhost
      curl -k --ssl-reqd --user demo ftp://localhost:2990/
      lftp -u demo -p 2990 -e 'set ssl:verify-certificate no' localhost
  The FTPS certificate is made by Tessaline itself, hence -k and the lftp setting.

TEXT
fi
exec "$program" serve
