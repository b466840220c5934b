#!/usr/bin/env bash
# Installs the token counter of the estimate's measurement (gpt-tokenizer, pinned by
# tests/tokens/package-lock.json) into build/tools/tokens, unless that lock file is already
# installed there. Needs npm and the npm registry; exits 0 when the counter is ready, 1 when it
# could not be installed, after a bounded wait. scripts/measure-token-estimate.sh runs it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source_dir="$root/tests/tokens"
prefix="$root/build/tools/tokens"

if [[ -f "$prefix/node_modules/gpt-tokenizer/package.json" ]] &&
        cmp -s "$source_dir/package-lock.json" "$prefix/package-lock.json"; then
    exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
    echo "Token counter not installed: npm is not available." >&2
    exit 1
fi
mkdir -p "$prefix"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$prefix/"
if ! timeout 300 npm ci --prefix "$prefix" --no-audit --no-fund --ignore-scripts \
        --fetch-timeout=30000 --fetch-retries=1 >"$prefix/install.log" 2>&1; then
    rm -f "$prefix/package-lock.json"
    echo "Token counter not installed: npm ci in $prefix failed (see $prefix/install.log)." >&2
    exit 1
fi
