"""Start-up of the real program: a bad settings file stops it before any window opens."""

import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PROGRAM = Path(os.environ.get("LORVANE_BIN", ROOT / "build" / "bin" / "lorvane"))


@pytest.mark.skipif(not PROGRAM.exists(), reason="the window program is not built")
@pytest.mark.parametrize("text", ["[]", "{", '"theme"'])
def test_bad_settings_file_stops_start_up_and_is_kept(tmp_path, text):
    data = tmp_path / "data"
    data.mkdir()
    (data / "settings.json").write_text(text)
    env = dict(os.environ, LORVANE_DATA_DIR=str(data), DISPLAY=":nowhere")
    run = subprocess.run([str(PROGRAM)], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*settings\.json", run.stderr), run.stderr
    assert (data / "settings.json").read_text() == text


@pytest.mark.skipif(not PROGRAM.exists(), reason="the window program is not built")
def test_unusable_data_folder_stops_start_up(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    env = dict(os.environ, LORVANE_DATA_DIR=str(blocker / "data"), DISPLAY=":nowhere")
    run = subprocess.run([str(PROGRAM)], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert "mkdir" in run.stderr
