#!/usr/bin/env bash
# Builds the GGUF reader's fuzz target with clang-19 (libFuzzer, ASan, UBSan) and runs it for
# a bounded time: scripts/fuzz-gguf.sh [seconds, default 60]. Crashes, hangs and allocations
# beyond the reader's limits end the run with a non-zero status and a reproducer in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out=build-fuzz
mkdir -p "$out/corpus"
clang++-19 -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc tests/fuzz/gguf_fuzz.cpp src/library/gguf.cpp src/support/json.cpp src/support/sha256.cpp \
  -lcrypto -o "$out/gguf_fuzz"
python3 tests/fuzz/make_seeds.py "$out/seeds"
# The largest allocation the reader may make is one 16 MiB string; 64 MiB leaves room for the map.
"$out/gguf_fuzz" "$out/corpus" "$out/seeds" -max_total_time="$seconds" -max_len=65536 \
  -malloc_limit_mb=64 -rss_limit_mb=1024 -timeout=10 -artifact_prefix="$out/" -print_final_stats=1
