#!/bin/sh
# Runs every fuzz target of a fuzz build for SECONDS each, on a working corpus
# seeded from tests/fuzz/corpus. A crash, leak or broken property fails the run;
# the input that caused it is left under BUILD/fuzz-artifacts.
# Usage: run-fuzz.sh BUILD SECONDS
set -eu
build=$1
seconds=$2
src=$(cd "$(dirname "$0")/.." && pwd)
failed=""
mkdir -p "$build/fuzz-corpus" "$build/fuzz-artifacts"
for target in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    work="$build/fuzz-corpus/$name"
    mkdir -p "$work"
    echo "== $name: ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" "$src/tests/fuzz/corpus/$name" \
            > "$build/fuzz-$name.log" 2>&1; then
        echo "   FAILED (see $build/fuzz-$name.log)"
        tail -n 30 "$build/fuzz-$name.log"
        failed="$failed $name"
    else
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/fuzz-$name.log" | sed 's/^/   /'
    fi
done
if [ -n "$failed" ]; then
    echo "fuzz findings in:$failed"
    exit 1
fi
