#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each of them, side by side,
# for a bounded time: fuzz/run.sh [seconds per target, default 60]. Exits non-zero when a
# target finds a fault; the input that caused it is kept as build/fuzz/artifacts/<target>-*.
# The corpora grow in build/fuzz/corpus/<target>, starting from fuzz/seeds/<target>.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/packages.sh"
"$root/scripts/ensure-packages.sh" "${FUZZ_PACKAGES[@]}"

build="$root/build/fuzz"
mkdir -p "$build/artifacts"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >"$build/configure.log" 2>&1 ||
        { cat "$build/configure.log" >&2; rm -f "$build/CMakeCache.txt"; exit 1; }
fi
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; exit 1; }

targets=(config exclude_patterns extract_json json_text md5)
pids=()
for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target"
    "$build/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/artifacts/$target-" \
        "$build/corpus/$target" "$root/fuzz/seeds/$target" >"$build/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'Done [0-9]* runs' "$build/$target.log" | tail -1 || true)
        echo "fuzz ${target}: no fault in ${seconds} s (${runs#Done })"
    else
        echo "fuzz ${target}: FAULT; log: $build/$target.log" >&2
        grep -E 'ERROR|SUMMARY|Test unit written' "$build/$target.log" >&2 || true
        failed=1
    fi
done
exit "$failed"
