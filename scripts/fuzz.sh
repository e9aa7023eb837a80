#!/usr/bin/env bash
# Builds every fuzz target in tests/fuzz with clang-19 (libFuzzer, ASan, UBSan) and runs each
# for a bounded time, seeded from the sample folder (and the GGUF seed writer):
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Targets: gguf config_document agent_reply safetensors (all when none is named). Each run
# prints its executions; a crash, a hang, a leak or an allocation past -malloc_limit_mb ends it
# with a non-zero status and leaves a reproducer in build-fuzz/<target>-crash-*. The corpus
# grown by a run is kept in build-fuzz/corpus/<target> for the next one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(gguf config_document agent_reply safetensors)
out=build-fuzz
mkdir -p "$out/obj"
[ -f samples/lmstudio/.built ] || python3 tests/rig/make_samples.py >/dev/null

flags=(-std=c++23 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Isrc)
# The library code the targets reach; the HTTP client, discovery and version stamp are not.
sources=(src/support/{json,text,files,process,embedded,sha256,clock}.cpp src/machine/{host,remote,target}.cpp
         src/library/{gguf,scan,resolve}.cpp src/planner/{config_document,profile,proposal,read}.cpp
         tests/fuzz/embedded_stub.cpp)
objects=()
for src in "${sources[@]}"; do objects+=("$out/obj/$(echo "$src" | tr / _).o"); done
for i in "${!sources[@]}"; do
  src=${sources[$i]} obj=${objects[$i]}
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find src -name '*.h' -newer "$obj" -print -quit)" ]; then
    echo "clang++-19 ${flags[*]} -Wno-deprecated-declarations -c $src -o $obj"
  fi
done | xargs -P4 -I{} sh -c '{}'
libs=(-lcrypto -lfmt)

python3 tests/fuzz/make_seeds.py "$out/seeds/gguf" >/dev/null
python3 tests/fuzz/sample_seeds.py "$out/seeds"
status=0
for t in "${targets[@]}"; do
  clang++-19 "${flags[@]}" -fsanitize=fuzzer "tests/fuzz/${t}_fuzz.cpp" "${objects[@]}" "${libs[@]}" -o "$out/${t}_fuzz"
  mkdir -p "$out/corpus/$t"
  # Replies, GGUF and shard headers of the samples run to a few hundred kilobytes. The GGUF
  # reader's largest allocation is one 16 MiB string; the shard header reader's is 100 MiB.
  max_len=65536 malloc=256
  case $t in agent_reply|safetensors|gguf) max_len=1048576 ;; esac
  [ "$t" = gguf ] && malloc=64
  echo "== $t ($seconds s)"
  if ! "$out/${t}_fuzz" "$out/corpus/$t" "$out/seeds/$t" -max_total_time="$seconds" -max_len=$max_len \
      -malloc_limit_mb=$malloc -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$out/$t-" \
      -print_final_stats=1 2>"$out/$t.log"; then
    status=1
    echo "   FAILED: see $out/$t.log and $out/$t-*"
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$out/$t.log" | sed 's/^/   /'
done
exit $status
