"""Start-up of the real program: a bad settings file stops it before any window opens."""

import json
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


@pytest.mark.skipif(not PROGRAM.exists(), reason="the window program is not built")
def test_self_test_reports_the_sdk_and_writes_its_reply(tmp_path):
    data = tmp_path / "data"
    env = dict(os.environ, LORVANE_DATA_DIR=str(data), DISPLAY=":nowhere")
    run = subprocess.run([str(PROGRAM), "--self-test"], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    report = data / "self-test.json"
    assert report.stat().st_mode & 0o777 == 0o600
    reply = json.loads(report.read_text())
    assert reply["installed"] is True and reply["version"] == "1.5.0"
    # The worker ran from the unpacked archive in the data folder, not from the user's cache.
    assert [p.name[:4] for p in (data / "Lorvane").iterdir()] == ["sdk-"]


@pytest.mark.skipif(not PROGRAM.exists(), reason="the window program is not built")
def test_self_test_fails_with_status_1_when_the_sdk_cannot_run(tmp_path):
    data = tmp_path / "data"
    empty = tmp_path / "no-python"
    empty.mkdir()
    env = dict(os.environ, LORVANE_DATA_DIR=str(data), DISPLAY=":nowhere", PATH=str(empty))
    run = subprocess.run([str(PROGRAM), "--self-test"], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 1
    assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d self-test failed: SDK worker stopped: "
                    r"python3 was not found", run.stderr), run.stderr
    assert not (data / "self-test.json").exists()
