#!/usr/bin/env bash
# Builds and runs the whole test suite in the Release build and in the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then runs every fuzz target
# for 20 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
tw_need_packages "${TW_BUILD_PACKAGES[@]}" ffmpeg ezstream curl

jobs=$(nproc)
for type in Release Asan; do
    dir=build/$(echo "$type" | tr '[:upper:]' '[:lower:]')
    echo "== $type build in $dir"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure </dev/null
done

echo "== Fuzz build in build/fuzz"
tools/fuzz.sh --all 20
