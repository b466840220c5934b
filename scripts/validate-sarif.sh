#!/usr/bin/env bash
# Validates SARIF logs with the SARIF Multitool: the SARIF 2.1.0 schema, the SARIF rules and
# GitHub's ingestion rules. Usage: scripts/validate-sarif.sh LOG...
# It works offline: the one rule that would fetch the log's URIs is turned off
# (scripts/sarif-validation.xml).
# Prints what the validator found. Exits 0 when no log has an error, 1 when one has (or when a
# log could not be checked at all), 77 when the validator is not installed
# (scripts/install-sarif-validator.sh installs it; SARIF_MULTITOOL names another executable).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ $# -eq 0 ]]; then
    echo "Usage: $0 LOG..." >&2
    exit 2
fi
tool=${SARIF_MULTITOOL:-$root/build/tools/sarif/node_modules/@microsoft/sarif-multitool-linux/Sarif.Multitool}
if [[ ! -x "$tool" ]]; then
    echo "SARIF validator not installed ($tool); run scripts/install-sarif-validator.sh" >&2
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for log in "$@"; do
    if [[ ! -f "$log" ]]; then
        echo "$log: no such file" >&2
        status=1
        continue
    fi
    # The validator's own exit status is 0 even when it reports errors, so its findings are read
    # from the SARIF log it writes. Notes are asked for too: a log the validator cannot read at
    # all (a "level" outside the schema's values, say) gives no finding whatsoever, whereas every
    # readable log gets at least a note, so an empty list of findings is a failure as well.
    findings="$work/findings.sarif"
    rm -f "$findings"
    if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 "$tool" validate "$log" --rule-kind "Gh;Sarif" \
            --config "$root/scripts/sarif-validation.xml" --level "Error;Warning;Note" \
            --output "$findings" --log ForceOverwrite >"$work/console.txt" 2>&1 ||
            [[ ! -s "$findings" ]]; then
        cat "$work/console.txt" >&2
        echo "$log: the validator failed" >&2
        status=1
        continue
    fi
    grep -E ': (error|warning|note) ' "$work/console.txt" || true
    counts=$(node -e '
        const log = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
        const count = {error: 0, warning: 0, note: 0, none: 0};
        let results = 0;
        for (const run of log.runs || []) {
            for (const result of run.results || []) {
                ++results;
                count[result.level || "warning"]++;
            }
        }
        console.log(`${results} ${count.error} ${count.warning} ${count.note}`);
    ' "$findings")
    read -r results errors warnings notes <<<"$counts"
    if [[ "$results" -eq 0 ]]; then
        echo "$log: the validator reported nothing at all: it could not read the log" >&2
        status=1
    elif [[ "$errors" -gt 0 ]]; then
        echo "$log: INVALID: $errors errors, $warnings warnings, $notes notes"
        status=1
    else
        echo "$log: valid: $errors errors, $warnings warnings, $notes notes"
    fi
done
exit "$status"
