#!/bin/bash
# The long fuzz run: builds the fuzz preset, runs every fuzz target for the
# given number of seconds (default 600) at the same time, each on its own
# corpus in build/fuzz/longrun/<target>/corpus (seeded from tests/fuzz/corpus
# and kept between runs), and prints one line per target. libFuzzer runs in
# fork mode, so a crash does not end the run; the failing inputs of the last
# run are kept in build/fuzz/longrun/<target>/artifacts. Exits with 1 when any was found.
# Needs the top-level CMakeLists.txt to add tests/fuzz when KORVANE_FUZZ is set.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: $0 [seconds per target]" >&2
    exit 2
fi

targets=(fuzz_partition fuzz_parameters fuzz_registry_read fuzz_jni_text)
bin=build/fuzz/tests/fuzz
runs=build/fuzz/longrun

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

for t in "${targets[@]}"; do
    if [ ! -x "$bin/$t" ]; then
        echo "$bin/$t was not built: does CMakeLists.txt add tests/fuzz for KORVANE_FUZZ?" >&2
        exit 2
    fi
done

echo "Fuzzing ${targets[*]} for $seconds s each, in parallel; logs in $runs/<target>/log"
pids=()
for t in "${targets[@]}"; do
    dir=$runs/$t
    rm -rf "$dir/artifacts"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    cp -n tests/fuzz/corpus/"$t"/* "$dir/corpus/"
    "$bin/$t" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
        -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done

found_any=0
printf '\n%-20s %12s %8s  %s\n' target executions crashes corpus
for t in "${targets[@]}"; do
    dir=$runs/$t
    # Fork mode prints "#<executions>: cov: ... corp: ..." as it goes; the
    # last such line holds the totals of this run.
    executions=$(grep -oE '^#[0-9]+:' "$dir/log" | tail -n 1 | tr -d '#:')
    crashes=$(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    files=$(find "$dir/corpus" -type f | wc -l)
    bytes=$(find "$dir/corpus" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
    printf '%-20s %12s %8s  %s\n' "$t" "${executions:-?}" "$crashes" "$files files, $bytes bytes"
    [ "$crashes" -eq 0 ] || found_any=1
done
if [ $found_any -ne 0 ]; then
    echo
    echo "Failing inputs:"
    find "$runs"/*/artifacts -type f
    exit 1
fi
exit $status
