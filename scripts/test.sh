#!/usr/bin/env bash
# Builds everything and runs every test: C++ (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer), Python, the window under Xvfb, and the page in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
export PATH=$PWD/.venv/bin:$PATH
python3 tests/rig/make_samples.py

failed=()
step() {
  local name=$1; shift
  echo "== $name"
  if "$@"; then echo "== $name: passed"; else echo "== $name: FAILED"; failed+=("$name"); fi
}

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORVANE_SHELL=ON
step "C++ tests" ctest --test-dir build --output-on-failure -j2 --timeout 300
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DLORVANE_SANITIZE=ON -DLORVANE_SHELL=OFF
step "C++ tests (ASan+UBSan)" env ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j2 --timeout 600
step "Python tests" python3 -m pytest -q tests/python
export LORVANE_BIN=$PWD/build/bin/lorvane LORVANE_PAGE_BRIDGE=$PWD/build/bin/lorvane_page_bridge
step "Window tests" sh tests/window/run.sh
step "Page tests" sh tests/web/run.sh

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed."
