#!/usr/bin/env bash
# Builds the tests and the reviewer with ThreadSanitizer (build/tsan) and runs the tests of the
# code that runs on several threads: the worker pool, the reorder window, the request gate and
# breaker, the budget, the cache stores, the HTTP client's abort flag, the interrupt watchdog, the
# streamed outputs, the run-wide record of refused request members and the end-to-end runs with
# several workers (the Code Quality report's among them). Any data race fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/packages.sh"
"$root/scripts/ensure-packages.sh" "${TEST_PACKAGES[@]}"

build="$root/build/tsan"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREVIEWER_TSAN=ON \
    -DREVIEWER_WERROR=ON -DREVIEWER_BUILD_TESTS=ON >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; exit 1; }

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" \
    -R '^(BriefLock|StatIndex|WorkerPool|ReorderWindow|RequestGate|RequestBreaker|RequestBudget|Budget|DryRun|RefusalStop|RetryPolicy|AnalysisCache|reviewer_postgres_tests|HttpClient|ParallelRun|StreamedOutputs|StreamedRun|ProgressLine|SplitFiles|OutputTargets|ProviderReplies|RequestMembers|PullRequestReview|CodeQualityRun)'
