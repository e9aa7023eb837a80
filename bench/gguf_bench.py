#!/usr/bin/env python3
"""GGUF reader benchmark: builds the benchmark library when missing, runs the C++ timer
(bench/gguf_bench.cpp, built as gguf_bench) and times the `gguf` package's GGUFReader on one
file of each family, computing the same fingerprint. Prints the ratios measured in this run.

    python3 bench/gguf_bench.py [build dir, default build]   (build with: ninja -C build gguf_bench)

Targets: ours within 1.5x of the floor over the library; at least 50x faster than GGUFReader
per file; memory growth under 16 MiB reading a 262,144-token vocabulary."""

import hashlib
import json
import struct
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import make_bench_library  # noqa: E402


def their_fingerprint(path):
    from gguf import GGUFReader
    reader = GGUFReader(path)
    field = reader.fields["tokenizer.ggml.tokens"]
    digest = hashlib.sha256()
    for i in field.data:
        token = bytes(field.parts[i])
        digest.update(struct.pack("<Q", len(token)) + token)
    return digest.hexdigest()[:16]


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
    index = make_bench_library.build(ROOT / "build-bench" / "library")
    tool = build / "bin" / "gguf_bench"
    if not tool.exists():
        sys.exit(f"{tool} is missing: ninja -C {build} gguf_bench")
    ours = json.loads(subprocess.run([str(tool), str(index)], check=True, capture_output=True, text=True).stdout)

    print(f"library: {ours['files']} files")
    print(f"ours over the library:  {ours['ours_seconds'] * 1000:8.1f} ms")
    print(f"floor over the library: {ours['floor_seconds'] * 1000:8.1f} ms")
    print(f"ours / floor:           {ours['ratio_to_floor']:8.2f}x   (target <= 1.5x)")
    worst = None
    for family, f in ours["per_file"].items():
        t0 = time.perf_counter()
        their_fingerprint(f["path"])
        theirs = time.perf_counter() - t0
        ratio = theirs / f["seconds"]
        worst = ratio if worst is None else min(worst, ratio)
        print(f"  {family:9s} {f['tokens']:7d} tokens: ours {f['seconds'] * 1000:7.2f} ms, "
              f"gguf package {theirs * 1000:8.1f} ms, {ratio:6.0f}x")
    print(f"gguf package / ours per file, worst: {worst:.0f}x   (target >= 50x)")
    growth = ours["memory_growth_bytes"] / 1024**2
    print(f"memory growth reading {ours['memory_file_tokens']} tokens: {growth:.2f} MiB   (target < 16 MiB)")


if __name__ == "__main__":
    main()
