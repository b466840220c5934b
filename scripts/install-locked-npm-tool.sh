#!/usr/bin/env bash
# Usage: install-locked-npm-tool.sh NAME PACKAGE WHAT
# Installs the test-only npm tool pinned by tests/NAME/package-lock.json into build/tools/NAME,
# unless that lock file is already installed there with PACKAGE in it; WHAT names the tool in
# the lines that say why it is not installed. Needs npm and the npm registry; exits 0 when the
# tool is ready, 1 when it could not be installed, after a bounded wait. Install scripts never
# run.
set -euo pipefail
[[ $# -eq 3 ]] || { echo "usage: ${0##*/} NAME PACKAGE WHAT" >&2; exit 2; }
name=$1 package=$2 what=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source_dir="$root/tests/$name"
prefix="$root/build/tools/$name"

if [[ -f "$prefix/node_modules/$package/package.json" ]] &&
        cmp -s "$source_dir/package-lock.json" "$prefix/package-lock.json"; then
    exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
    echo "$what not installed: npm is not available." >&2
    exit 1
fi
mkdir -p "$prefix"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$prefix/"
if ! timeout 300 npm ci --prefix "$prefix" --no-audit --no-fund --ignore-scripts \
        --fetch-timeout=30000 --fetch-retries=1 >"$prefix/install.log" 2>&1; then
    rm -f "$prefix/package-lock.json"
    echo "$what not installed: npm ci in $prefix failed (see $prefix/install.log)." >&2
    exit 1
fi
