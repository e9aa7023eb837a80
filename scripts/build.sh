#!/usr/bin/env bash
# Configures and builds into a folder: scripts/build.sh <dir> [--target T] [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
target=()
if [ "${1:-}" = --target ]; then target=(--target "$2"); shift 2; fi
# Configuring again is cheap and keeps the folder's options what this command asks for.
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" "${target[@]}"
