#!/usr/bin/env bash
# Installs the browser tests' driver (playwright-core, pinned by tests/browser/package-lock.json)
# into build/tools/browser, unless that lock file is already installed there. It uses the
# system Chromium and never downloads a browser. Needs npm and the npm registry; exits 0 when
# the driver is ready, 1 when it could not be installed, after a bounded wait.
set -euo pipefail
# No browser download, whatever the package's install scripts would do.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 exec "$(dirname "${BASH_SOURCE[0]}")/install-locked-npm-tool.sh" \
    browser playwright-core "Browser driver"
