#!/bin/sh
# Window tests: the real program under Xvfb and the page bridge (pytest), and window.lorvane in
# Chromium through the page bridge (node:test, with playwright-core from tests/web).
# LORVANE_BIN and LORVANE_PAGE_BRIDGE name the programs (default: build/bin, else build-shell/bin);
# LORVANE_SCREENSHOT_DIR keeps the window's screenshot.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
python3 -m pytest -q tests/window
if [ ! -d tests/web/node_modules/playwright-core ]; then
  (cd tests/web && npm ci --no-audit --no-fund)
fi
node --test --test-concurrency=1 tests/window/
