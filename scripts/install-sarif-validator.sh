#!/usr/bin/env bash
# Installs the SARIF validator (the SARIF Multitool for Linux, a pinned npm package) into
# build/tools/sarif, unless that version is already there. Needs npm and the npm registry.
# Exits 0 when the validator is ready, 1 when it could not be installed; it never waits long
# for an unreachable registry. scripts/validate-sarif.sh runs it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
package="@microsoft/sarif-multitool-linux"
version="5.7.0"
prefix="$root/build/tools/sarif"
tool="$prefix/node_modules/$package/Sarif.Multitool"
manifest="$prefix/node_modules/$package/package.json"

if [[ -x "$tool" && -f "$manifest" ]] && grep -q "\"version\": *\"$version\"" "$manifest"; then
    exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
    echo "SARIF validator not installed: npm is not available." >&2
    exit 1
fi
mkdir -p "$prefix"
# A registry that does not answer fails the install after a bounded wait instead of hanging.
if ! timeout 300 npm install --prefix "$prefix" --no-save --no-audit --no-fund \
        --fetch-timeout=30000 --fetch-retries=1 "$package@$version" \
        >"$prefix/install.log" 2>&1; then
    echo "SARIF validator not installed: npm install $package@$version failed" \
        "(see $prefix/install.log)." >&2
    exit 1
fi
# The package's own postinstall only sets this bit; npm may skip install scripts.
chmod u+x "$tool"
