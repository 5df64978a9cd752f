#!/usr/bin/env bash
# Builds the tree configured without tests (the server and the benchmarks need
# nothing of tests/), builds and runs the whole test suite in the Release build, in
# the AddressSanitizer + UndefinedBehaviorSanitizer build and in the
# ThreadSanitizer build, then runs every fuzz target for 20 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
tw_need_packages "${TW_BUILD_PACKAGES[@]}" ffmpeg ezstream curl chromium libxml2-utils file rtmpdump

jobs=$(nproc)
echo "== Release build without tests in build/notests"
cmake -S . -B build/notests -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/notests -j "$jobs"
for type in Release Asan Tsan; do
    dir=build/$(echo "$type" | tr '[:upper:]' '[:lower:]')
    echo "== $type build in $dir"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
    cmake --build "$dir" -j "$jobs"
    run=()
    # ThreadSanitizer stops at start-up ("unexpected memory mapping") on kernels
    # whose address-space randomisation it cannot handle; it runs without it.
    if [ "$type" = Tsan ] && ! "$dir/tests/tests_base" --gtest_list_tests >/dev/null 2>&1; then
        run=(setarch "$(uname -m)" -R)
    fi
    "${run[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure </dev/null
done

echo "== Fuzz build in build/fuzz"
tools/fuzz.sh --all 20
