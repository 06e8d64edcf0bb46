#!/bin/bash
# Runs every fuzz target of a fuzz build for SECONDS each, on a working corpus
# seeded from tests/fuzz/corpus, FUZZ_JOBS targets at a time (1). A crash, leak
# or broken property fails the run; the input that caused it is left under
# BUILD/fuzz-artifacts.
# Usage: run-fuzz.sh BUILD SECONDS
set -eu
build=$1
seconds=$2
jobs=${FUZZ_JOBS:-1}
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/fuzz-corpus" "$build/fuzz-artifacts"

run_one() {  # target
    local target=$1 name work
    name=$(basename "$target")
    work="$build/fuzz-corpus/$name"
    mkdir -p "$work"
    rm -f "$build/fuzz-$name.failed"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" "$src/tests/fuzz/corpus/$name" \
            > "$build/fuzz-$name.log" 2>&1; then
        touch "$build/fuzz-$name.failed"
    fi
}

names=()
for target in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    names+=("$(basename "$target")")
    echo "== $(basename "$target"): ${seconds}s"
    run_one "$target" &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
wait

failed=""
for name in "${names[@]}"; do
    if [ -e "$build/fuzz-$name.failed" ]; then
        echo "$name: FAILED (see $build/fuzz-$name.log)"
        tail -n 30 "$build/fuzz-$name.log"
        failed="$failed $name"
    else
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-$name.log")
        rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$build/fuzz-$name.log")
        echo "$name: ${seconds}s, $runs inputs, peak RSS $rss MB, no finding"
    fi
done
if [ -n "$failed" ]; then
    echo "fuzz findings in:$failed"
    exit 1
fi
