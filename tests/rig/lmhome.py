#!/usr/bin/env python3
"""Makes a temporary LM Studio home for a test, without ever copying a model file.

The home's settings.json names the sample models (samples/lmstudio/models, built when
missing) as `downloadsFolder`; it gets the hub manifests under hub/models/<owner>/<name>/,
a fresh copy of the per-model config files under .internal/user-concrete-model-default-config
and the `lms ls --json` listing at rig/lms-ls.json. With lms=True (--lms) it also gets
bin/lms, the launcher of tests/rig/fake_lms.py for this home.

From Python:   from lmhome import make_home; make_home(tmp_path / "lms", lms=True)
As a process:  python3 tests/rig/lmhome.py <dest-folder> [--lms]   (prints the folder)
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fake_lms  # noqa: E402
import make_samples  # noqa: E402


def make_home(dest: os.PathLike | str, lms: bool = False) -> Path:
    """Fills `dest` (created when missing) as an LM Studio home and returns its path."""
    sample = make_samples.build(quiet=True)
    home = Path(dest).resolve()
    home.mkdir(parents=True, exist_ok=True)
    (home / "settings.json").write_text(json.dumps({"downloadsFolder": str((sample / "models").resolve())}, indent=2) + "\n")

    hub = home / "hub"
    shutil.rmtree(hub, ignore_errors=True)
    shutil.copytree(make_samples.SAMPLES / "hub", hub)

    # Always the committed originals, so that a test never sees another run's edits.
    configs = home / make_samples.CONFIG_DIR
    shutil.rmtree(configs, ignore_errors=True)
    shutil.copytree(make_samples.SAMPLES / "config", configs)

    (home / "rig").mkdir(exist_ok=True)
    shutil.copyfile(sample / "rig" / "lms-ls.json", home / "rig" / "lms-ls.json")

    if lms:
        fake_lms.install(str(home))
    return home


def main() -> int:
    ap = argparse.ArgumentParser(description="Make a temporary LM Studio home on the sample models.")
    ap.add_argument("dest", help="folder to fill (created when missing)")
    ap.add_argument("--lms", action="store_true", help="also install bin/lms running the fake lms")
    args = ap.parse_args()
    print(make_home(args.dest, lms=args.lms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
