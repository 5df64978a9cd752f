#!/usr/bin/env bash
# Builds the Release server and starts it in the foreground on the example
# configuration (listeners and sources on port 8000). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
tw_need_packages "${TW_BUILD_PACKAGES[@]}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/app/tw_relx2 examples/tw_relx2.conf
