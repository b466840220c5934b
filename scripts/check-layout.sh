#!/usr/bin/env bash
# Fails when a source folder includes a header of a folder it must not depend on. The folders
# follow the stages of a run, and each may use only the ones below it:
#   base <- http <- ai;  base <- cache;  base <- scan;
#   review uses ai, cache, scan;  report uses review and scan;
#   forge (a review posted on a pull request) uses report and what it uses, and http;
#   app uses everything.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
declare -A allowed=(
    [base]="base"
    [http]="base http"
    [ai]="base http ai"
    [cache]="base cache"
    [scan]="base scan"
    [review]="base http ai cache scan review"
    [report]="base scan review report"
    [forge]="base http ai scan review report forge"
    [app]="base http ai cache scan review report forge app"
)
status=0
for folder in "$root"/src/*/; do
    name=$(basename "$folder")
    if [[ -z "${allowed[$name]+set}" ]]; then
        echo "src/$name: a folder the layout does not know; add it to ${BASH_SOURCE[0]##*/}" >&2
        status=1
        continue
    fi
    while IFS=: read -r file line include; do
        used=${include#*\"}
        used=${used%%/*}
        if [[ " ${allowed[$name]} " != *" $used "* ]]; then
            echo "${file#"$root"/}:$line: src/$name must not include ${include#*#include }" >&2
            status=1
        fi
    done < <(grep -Hn '^#include "[a-z_]*/' "$folder"*.h "$folder"*.cpp 2>/dev/null || true)
done
exit $status
