#!/usr/bin/env bash
# Fails when a C++ source or header of the project differs from what clang-format makes of it
# under .clang-format, naming each such file and the first lines that differ.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
mapfile -t files < <(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
[[ ${#files[@]} -gt 0 ]] || { echo "no sources found" >&2; exit 1; }
clang-format --dry-run -Werror "${files[@]}"
