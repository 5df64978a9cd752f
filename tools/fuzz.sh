#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang++, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them.
#   tools/fuzz.sh TARGET SECONDS   one target for longer, e.g. tools/fuzz.sh httplibResponse 600
#   tools/fuzz.sh --all SECONDS    every target at once, as the test command does
# Each run starts from a temporary copy of fuzz/corpus/<target>, so the checked-in
# seeds never grow. Any crash, leak or sanitizer report fails the run; the input
# that caused it is kept in build/fuzz/artifacts/<target>/ and the log is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
tw_need_packages "${TW_BUILD_PACKAGES[@]}" clang libclang-rt-dev

if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
    echo "usage: tools/fuzz.sh TARGET|--all SECONDS" >&2
    exit 2
fi
seconds=$2
dir=build/fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_targets

if [ "$1" = --all ]; then
    targets=()
    for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
else
    [ -f "fuzz/$1.cpp" ] || { echo "no fuzz target fuzz/$1.cpp" >&2; exit 2; }
    targets=("$1")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target: corpus copy, run, log; its exit status goes to <target>.rc.
run_one() {
    local t=$1 corpus="$work/$1/corpus" artifacts="$dir/artifacts/$1" rc=0
    mkdir -p "$corpus" "$artifacts"
    [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t/." "$corpus/"
    "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" >"$work/$t.log" 2>&1 || rc=$?
    echo "$rc" >"$work/$t.rc"
}

for t in "${targets[@]}"; do
    # At most one target per core at a time.
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 0.5; done
    run_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
    if [ "$(cat "$work/$t.rc")" = 0 ]; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -n 1)
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log" | tail -n 1)
        echo "fuzz $t: ok, ${runs:-?} runs in ${seconds} s (${rate:-?} exec/s)"
    else
        failed=1
        echo "fuzz $t: FAILED" >&2
        cat "$work/$t.log" >&2
    fi
done
exit $failed
