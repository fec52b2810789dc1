#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each of them.
#   scripts/fuzz.sh brief            each target over its seeds, then a few seconds (the test command)
#   scripts/fuzz.sh long [SECONDS]   each target for SECONDS (default 300)
#   scripts/fuzz.sh seeds            rewrites the binary seeds under tests/fuzz/corpus
# Seeds stay as they are: what a run finds goes to build-fuzz/corpus-<mode>/<target>, and a
# crashing input to build-fuzz/findings/<target>/ (add it to the seeds once it is mended).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-brief}
build=build-fuzz
seeds=tests/fuzz/corpus

cmake -S . -B "$build" -DQUORIX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target fuzz_targets fuzz_make_seeds

case $mode in
    brief) seconds=3 ;;
    long) seconds=${2:-300} ;;
    seeds)
        "$build/fuzz/fuzz_make_seeds" "$seeds"
        exit 0
        ;;
    *)
        echo "usage: $0 brief | long [SECONDS] | seeds" >&2
        exit 2
        ;;
esac

# Brief runs keep inputs to the size of the largest seed (at least 4 KiB); long runs may
# grow them to find what only deep nesting or many elements reach.
max_len=()
[ "$mode" = long ] && max_len=(-max_len=65536)
failed=()
for target in tests/fuzz/*.cpp; do
    name=$(basename "$target" .cpp)
    corpus=$build/corpus-$mode/$name findings=$build/findings/$name
    # A brief run starts from the seeds alone, so that it takes the same time every time;
    # long runs build on what earlier ones found.
    [ "$mode" = brief ] && rm -rf "$corpus"
    mkdir -p "$corpus" "$findings"
    log=$build/fuzz-$name.log
    # The first directory takes what the run discovers; the seeds are only read.
    if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" "${max_len[@]}" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds/$name" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        printf '%-22s %10s executions\n' "$name" "$runs"
    else
        printf '%-22s FAILED: see %s and %s\n' "$name" "$log" "$findings"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|invariant broken|.*runtime error)' "$log" | head -5 || true
        failed+=("$name")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]}" >&2
    exit 1
fi
