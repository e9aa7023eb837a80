#!/usr/bin/env bash
# Runs every benchmark in a Release build and prints its figures (ratios measured in one run).
#   bench/run.sh [build dir, default build-release]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
bash scripts/setup.sh test
export PATH=$PWD/.venv/bin:$PATH
bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release
echo "== GGUF reader"
python3 bench/gguf_bench.py "$dir"
echo "== Config documents"
"$dir/bin/config_bench"
echo "== Memory bound of a scan over hostile headers"
"$dir/bin/hostile_rss_bench" "$PWD"
echo "== Scan"
home=$(python3 bench/make_scan_home.py)
lmshome=$(python3 bench/make_estimate_home.py)
"$dir/bin/scan_bench" "$home" "$lmshome"
if [ -f bench/agent_bench.py ]; then echo "== Host agent over SSH"; python3 bench/agent_bench.py --build-dir "$dir"; fi
echo "== Finding LM Studio (in network namespaces)"
python3 bench/discovery_bench.py "$dir"
echo "== SDK worker"
python3 bench/worker_bench.py "$dir"
echo "== Test suite"
python3 bench/suite_bench.py "$dir"
echo "== Page"
(cd tests/web && [ -d node_modules ] || npm ci --no-audit --no-fund) >/dev/null
LORVANE_PAGE_BRIDGE=$PWD/$dir/bin/lorvane_page_bridge node bench/web/render.js
echo "== Reports"
python3 bench/reports_bench.py "$dir"
