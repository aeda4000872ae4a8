#!/usr/bin/env bash
# Sets up, builds and runs Tessaline. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF >/dev/null
cmake --build build-release --target tessaline
exec build-release/src/shell/tessaline "$@"
