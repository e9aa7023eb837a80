#!/usr/bin/env bash
# Builds Lorvane and starts it. Without an LM Studio folder on this computer, it starts on the
# sample LM Studio folder instead (built on first use) and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
home_found() {
  if [ -n "${LMSTUDIO_HOME:-}" ]; then [ -e "${LMSTUDIO_HOME/#\~/$HOME}" ]; return; fi
  [ -e "$HOME/.lmstudio" ] || [ -e "$HOME/.cache/lm-studio" ]
}
need_sample=0
home_found || need_sample=1
LORVANE_NEED_VENV=$need_sample bash scripts/setup.sh run
bash scripts/build.sh build --target lorvane -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORVANE_SHELL=ON
if [ "$need_sample" = 1 ]; then
  .venv/bin/python3 tests/rig/make_samples.py
  sample_home=$PWD/data/sample-lmstudio
  [ -d "$sample_home" ] || .venv/bin/python3 tests/rig/lmhome.py "$sample_home" --lms >/dev/null
  export LMSTUDIO_HOME=$sample_home
  echo "No LM Studio folder found on this computer: starting on the sample LM Studio folder at $sample_home"
fi
exec build/bin/lorvane
