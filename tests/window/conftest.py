"""Fixtures for the window and page-bridge tests: the built programs, a private Xvfb display, and
temporary folders standing in for every place the program keeps data."""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def program(env_name, name):
    """The built program `name`: $<env_name>, else build/bin, else build-shell/bin."""
    if os.environ.get(env_name):
        path = Path(os.environ[env_name])
    else:
        path = next((d / name for d in (ROOT / "build" / "bin", ROOT / "build-shell" / "bin")
                     if (d / name).exists()), ROOT / "build" / "bin" / name)
    if not path.exists():
        pytest.fail(f"{path} is not built (configure with -DLORVANE_SHELL=ON and build {name})")
    return path


@pytest.fixture(scope="session")
def lorvane_bin():
    return program("LORVANE_BIN", "lorvane")


@pytest.fixture(scope="session")
def bridge_bin():
    return program("LORVANE_PAGE_BRIDGE", "lorvane_page_bridge")


@pytest.fixture(scope="session")
def display():
    """A fresh Xvfb on the first free display of :91 to :95, ended after the session."""
    for number in range(91, 96):
        if Path(f"/tmp/.X11-unix/X{number}").exists() or Path(f"/tmp/.X{number}-lock").exists():
            continue
        proc = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if Path(f"/tmp/.X11-unix/X{number}").exists() or proc.poll() is not None:
                break
            time.sleep(0.05)
        if proc.poll() is None:
            yield f":{number}"
            proc.terminate()
            proc.wait(timeout=10)
            return
    pytest.fail("no free X display between :91 and :95")


@pytest.fixture
def places(tmp_path):
    """Data, LM Studio home, runtime and home folders, all inside the test's own folder."""
    folders = {name: tmp_path / name for name in ("data", "lmstudio", "home", "assets")}
    for path in folders.values():
        path.mkdir(mode=0o700)
    # A Unix socket's path must stay short (108 bytes), so the runtime folder is not nested deep.
    folders["runtime"] = Path(tempfile.mkdtemp(prefix="lorvane-run-", dir="/tmp"))
    yield folders
    shutil.rmtree(folders["runtime"], ignore_errors=True)


def base_env(places):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LORVANE_", "XDG_", "LMSTUDIO_"))}
    env.update({
        "HOME": str(places["home"]),
        "XDG_RUNTIME_DIR": str(places["runtime"]),
        "XDG_CONFIG_HOME": str(places["home"] / ".config"),
        "XDG_CACHE_HOME": str(places["home"] / ".cache"),
        "XDG_DATA_HOME": str(places["home"] / ".local" / "share"),
        "LORVANE_DATA_DIR": str(places["data"]),
        "LMSTUDIO_HOME": str(places["lmstudio"]),
        "LORVANE_ASSET_DIR": str(places["assets"]),
    })
    return env


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = predicate()
        if got:
            return got
        time.sleep(0.1)
    pytest.fail(f"timed out waiting for {what}")
