#!/usr/bin/env python3
"""Builds the scan benchmark's LM Studio home: 200 models (hard links to the benchmark
library's realistic GGUF headers, each in its own publisher/model folder) with a config file
for every model, and no `lms`, so that a scan measures Lorvane's own work.

    python3 bench/make_scan_home.py [home, default build-bench/scan-home]

Prints the home's path."""

import json
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import make_bench_library  # noqa: E402

MODELS = 200


def build(home: Path) -> Path:
    index = json.loads(make_bench_library.build(ROOT / "build-bench" / "library").read_text())
    library = ROOT / "build-bench" / "library"
    files = [library / f["file"] for f in index["files"]]
    models = home / "models"
    configs = home / ".internal" / "user-concrete-model-default-config"
    for i in range(MODELS):
        source = files[i % len(files)]
        rel = f"bench-{i // 20:02d}/{source.stem}-{i:03d}-GGUF/{source.name}"
        target = models / rel
        if not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            os.link(source, target)
        config = configs / (rel + ".json")
        config.parent.mkdir(parents=True, exist_ok=True)
        config.write_text(json.dumps({
            "preset": "",
            "operation": {"fields": [{"key": "llm.prediction.temperature", "value": 0.7}]},
            "load": {"fields": [{"key": "llm.load.contextLength", "value": 4096 * (1 + i % 8)}]},
        }, indent=2) + "\n")
    (home / "settings.json").write_text(json.dumps({"downloadsFolder": str(models)}) + "\n")
    return home


if __name__ == "__main__":
    home = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build-bench" / "scan-home"
    print(build(home.resolve()))
