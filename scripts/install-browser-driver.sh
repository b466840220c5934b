#!/usr/bin/env bash
# Installs the browser tests' driver (playwright-core, pinned by tests/browser/package-lock.json)
# into build/tools/browser, unless that lock file is already installed there. It uses the
# system Chromium and never downloads a browser. Needs npm and the npm registry; exits 0 when
# the driver is ready, 1 when it could not be installed, after a bounded wait.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source_dir="$root/tests/browser"
prefix="$root/build/tools/browser"

if [[ -f "$prefix/node_modules/playwright-core/package.json" ]] &&
        cmp -s "$source_dir/package-lock.json" "$prefix/package-lock.json"; then
    exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
    echo "Browser driver not installed: npm is not available." >&2
    exit 1
fi
mkdir -p "$prefix"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$prefix/"
# No browser download, whatever the package's install scripts would do.
if ! PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout 300 npm ci --prefix "$prefix" --no-audit \
        --no-fund --ignore-scripts --fetch-timeout=30000 --fetch-retries=1 \
        >"$prefix/install.log" 2>&1; then
    rm -f "$prefix/package-lock.json"
    echo "Browser driver not installed: npm ci in $prefix failed (see $prefix/install.log)." >&2
    exit 1
fi
