#!/bin/sh
# Page tests: unit tests always; browser flows when the page bridge has been built.
# LORVANE_PAGE_BRIDGE names the bridge program (default: build-shell/bin/lorvane_page_bridge).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$here"

if ! command -v node >/dev/null 2>&1; then
  echo "tests/web: Node.js 20 or newer is needed (node not found on PATH)" >&2
  exit 1
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "tests/web: Node.js 20 or newer is needed, found $(node --version)" >&2
  exit 1
fi
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi

node --test unit/

bridge=${LORVANE_PAGE_BRIDGE:-$root/build-shell/bin/lorvane_page_bridge}
if [ -x "$bridge" ]; then
  LORVANE_PAGE_BRIDGE=$bridge node --test --test-concurrency=1 flow/
else
  echo "tests/web: $bridge not built; browser flows skipped (build target lorvane_page_bridge with -DLORVANE_SHELL=ON)"
fi
