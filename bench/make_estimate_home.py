#!/usr/bin/env python3
"""Builds the estimate benchmark's LM Studio home: 40 library entries (hard links to the
benchmark library's realistic GGUF headers), their `lms ls --json` listing, and the fake `lms`,
which estimates each from the file's own header.

    python3 bench/make_estimate_home.py [home, default build-bench/estimate-home]

Prints the home's path."""

import json
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "rig"))
import fake_lms  # noqa: E402
import make_bench_library  # noqa: E402

ENTRIES = 40


def build(home: Path) -> Path:
    index = json.loads(make_bench_library.build(ROOT / "build-bench" / "library").read_text())
    library = ROOT / "build-bench" / "library"
    files = [library / f["file"] for f in index["files"]]
    models = home / "models"
    listing = []
    for i in range(ENTRIES):
        source = files[i % len(files)]
        rel = f"bench-{i // 10:02d}/{source.stem}-{i:03d}-GGUF/{source.name}"
        target = models / rel
        if not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            os.link(source, target)
        listing.append({"type": "llm", "modelKey": f"bench/model-{i:03d}", "format": "gguf",
                        "displayName": source.stem, "path": rel, "sizeBytes": target.stat().st_size,
                        "maxContextLength": 32768})
    (home / "rig").mkdir(parents=True, exist_ok=True)
    (home / "rig" / "lms-ls.json").write_text(json.dumps(listing) + "\n")
    (home / "settings.json").write_text(json.dumps({"downloadsFolder": str(models)}) + "\n")
    fake_lms.install(str(home))
    return home


if __name__ == "__main__":
    home = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build-bench" / "estimate-home"
    print(build(home.resolve()))
