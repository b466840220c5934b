#!/usr/bin/env bash
# Builds the benchmarks (Release, build/bench) and prints every figure next to its baseline,
# measured in the same run: MD5 against OpenSSL, the SARIF and Markdown writers against the JSON
# report, a cached re-run against md5sum, one trusting the stat index against a stat-only floor
# (reviewer_stat_floor), the miss path, peak memory, growth, a cached re-run in a
# git work tree with git's ignore rules against one without, patterns made to backtrack against an
# ordinary one, a run with REVIEW_BASE against a cached full run (and the sources it opens, under
# strace) and against git status; then parallel runs against a slow
# provider that limits concurrency; then shards against one PostgreSQL cache, and cached re-runs
# against PostgreSQL next to SQLite. Takes ten to twelve minutes. Arguments go to
# reviewer_run_bench, e.g.
#   bench/run.sh --files 2000 --repeat 3
# or, after "provider", to reviewer_provider_bench alone, e.g.
#   bench/run.sh provider --only 1,2 --trace --keep
# or, after "split", to reviewer_split_bench (ten 300 KB files reviewed in parts), followed by
# reviewer_cut_bench (what random edits cost, cut by content against cut by offset), or,
# after "shards", to reviewer_shard_bench alone, e.g.
#   bench/run.sh shards --files 5000 --repeat 9
# or, after "memory", to reviewer_peak_memory_bench (peak memory against an earlier build), e.g.
#   bench/run.sh memory --baseline ../old-build/reviewer
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/packages.sh"
"$root/scripts/ensure-packages.sh" "${BENCH_PACKAGES[@]}"

build="$root/build/bench"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREVIEWER_BUILD_TESTS=OFF \
    -DREVIEWER_BUILD_BENCH=ON >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; exit 1; }

echo "machine: $(nproc) CPUs,$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"
echo
if [[ ${1:-} == provider ]]; then
    shift
    exec "$build/bench/reviewer_provider_bench" "$@"
fi
if [[ ${1:-} == split ]]; then
    shift
    "$build/bench/reviewer_split_bench" "$@"
    exec "$build/bench/reviewer_cut_bench"
fi
if [[ ${1:-} == memory ]]; then
    shift
    exec "$build/bench/reviewer_peak_memory_bench" "$@"
fi
if [[ ${1:-} == shards ]]; then
    shift
    exec "$build/bench/reviewer_shard_bench" "$@"
fi
"$build/bench/reviewer_digest_bench" --benchmark_color=false
"$build/bench/reviewer_report_bench"
# The HTML page: written against the JSON report, then opened three times in Chromium when the
# browser tests' driver is installed (scripts/install-browser-driver.sh).
page="$build/html_page_bench.html"
"$build/bench/reviewer_html_page_bench" --page "$page"
if "$root/scripts/install-browser-driver.sh"; then
    for _ in 1 2 3; do
        node "$root/tests/browser/html_page.test.mjs" --page "$page" --timing | head -n 1 || true
    done
fi
rm -f "$page"
"$build/bench/reviewer_run_bench" "$@"
echo
"$build/bench/reviewer_gitignore_bench"
"$build/bench/reviewer_pattern_bench"
"$build/bench/reviewer_change_bench"
"$build/bench/reviewer_provider_bench"
echo
"$build/bench/reviewer_shard_bench"
echo
"$build/bench/reviewer_split_bench"
"$build/bench/reviewer_cut_bench"
