#!/usr/bin/env bash
# Measures the dry run's token estimate against a real tokenizer (gpt-tokenizer, o200k_base and
# cl100k_base, installed by scripts/install-token-counter.sh) over the source files below each
# folder given: per folder, the files, both totals, the error of the total and the median and
# 90th percentile of the error per file.
#   scripts/measure-token-estimate.sh FOLDER...
# BUILD_DIR names the build tree holding reviewer_estimate_tokens (default build/test).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BUILD_DIR:-$root/build/test}"
estimator="$build/tests/reviewer_estimate_tokens"
counter_dir="$root/build/tools/tokens"
if [[ $# -eq 0 ]]; then
    echo "usage: $0 FOLDER..." >&2
    exit 2
fi
if [[ ! -x "$estimator" ]]; then
    echo "$estimator is not built (cmake --build $build --target reviewer_estimate_tokens)." >&2
    exit 1
fi
"$root/scripts/install-token-counter.sh"
cp "$root/tests/tokens/count-tokens.mjs" "$counter_dir/"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for folder in "$@"; do
    find "$folder" -type f \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' \
        -o -name '*.hpp' -o -name '*.cs' -o -name '*.php' -o -name '*.lua' \) -size +0 -print0 |
        sort -z >"$work/files"
    xargs -0 -r node "$counter_dir/count-tokens.mjs" <"$work/files" | sort -t$'\t' -k3 >"$work/real"
    xargs -0 -r "$estimator" <"$work/files" | sort -t$'\t' -k2 >"$work/estimate"
    # real: o200k cl100k path; estimate: estimate path; joined by path.
    join -t$'\t' -1 3 -2 2 "$work/real" "$work/estimate" |
        awk -F'\t' -v folder="$folder" '
            function abs(x) { return x < 0 ? -x : x }
            { n++; o += $2; c += $3; e += $4; err[n] = abs($4 - $2) / ($2 > 0 ? $2 : 1) }
            END {
                if (n == 0) { printf "%s: no source files\n", folder; exit }
                p90 = int(n * 0.9); if (p90 < 1) p90 = 1
                # A plain insertion sort: the per-file errors, for the median and the 90th percentile.
                for (i = 2; i <= n; i++) { v = err[i]; j = i - 1
                    while (j > 0 && err[j] > v) { err[j + 1] = err[j]; j-- } err[j + 1] = v }
                printf "%s: %d files; o200k %d, cl100k %d, estimate %d tokens; error of the total %+.1f%% (o200k), %+.1f%% (cl100k); per file (o200k) median %.1f%%, 90th percentile %.1f%%\n",
                    folder, n, o, c, e, 100 * (e - o) / o, 100 * (e - c) / c,
                    100 * err[int((n + 1) / 2)], 100 * err[p90]
            }'
done
