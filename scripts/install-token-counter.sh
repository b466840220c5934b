#!/usr/bin/env bash
# Installs the token counter of the estimate's measurement (gpt-tokenizer, pinned by
# tests/tokens/package-lock.json) into build/tools/tokens, unless that lock file is already
# installed there. Needs npm and the npm registry; exits 0 when the counter is ready, 1 when it
# could not be installed, after a bounded wait. scripts/measure-token-estimate.sh runs it.
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/install-locked-npm-tool.sh" tokens gpt-tokenizer "Token counter"
