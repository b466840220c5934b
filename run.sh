#!/usr/bin/env bash
# Builds the optimised reviewer when needed (quietly) and runs it with every argument unchanged.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$root/scripts/packages.sh"
"$root/scripts/ensure-packages.sh" "${BUILD_PACKAGES[@]}"

build="$root/build/release"
log="$build/build.log"
mkdir -p "$build"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREVIEWER_BUILD_TESTS=OFF \
        >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$build/CMakeCache.txt"
        exit 1
    fi
fi
if ! cmake --build "$build" --target reviewer -j "$(nproc)" >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
exec "$build/reviewer" "$@"
