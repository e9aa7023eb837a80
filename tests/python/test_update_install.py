"""The Linux installer made by scripts/package.sh, run as the program runs it: per-user folders,
versions side by side behind a `current` link switched in one rename, waiting for the old
program, restarting the new one, surviving a kill at the switch, and never touching the data
folder. A small stand-in program is packaged instead of the real one; the real program's update
through its window is tests/window/test_update_window.py."""

import hashlib
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Stands in for the program: records its version (from the folder it runs in) and process id.
STUB = """#!/bin/sh
here=$(dirname "$(readlink -f "$0")")
echo "$(cat "$here/VERSION") $$ $here" >> "$HOME/runs"
"""


@pytest.fixture(scope="module")
def installers(tmp_path_factory):
    """Installers of the stand-in for versions 1.0.0, 1.0.1 and 1.0.2."""
    folder = tmp_path_factory.mktemp("installers")
    stub = folder / "stub"
    stub.write_text(STUB)
    stub.chmod(0o755)
    made = {}
    for version in ("1.0.0", "1.0.1", "1.0.2"):
        out = subprocess.run(["bash", str(ROOT / "scripts" / "package.sh"), "--program", str(stub),
                              "--version", version, "--out", str(folder)],
                             capture_output=True, text=True, check=True)
        path = Path(out.stdout.splitlines()[0])
        assert path.name == f"Lorvane-Setup-{version}-linux-x64.run"
        made[version] = path
    return made


@pytest.fixture
def home(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    # The program's data folder, which no install or uninstall may touch.
    data = home / ".config" / "Lorvane"
    data.mkdir(parents=True)
    (data / "settings.json").write_text('{\n  "theme": "dark"\n}')
    (data / "lorvane.db").write_bytes(b"SQLite format 3\x00" + bytes(range(256)) * 8)
    return home


def env_for(home, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "LORVANE_"))}
    env.update({"HOME": str(home), "TMPDIR": str(home.parent)}, **extra)
    return env


def run_installer(installer, home, *args, **kw):
    return subprocess.run(["sh", str(installer), "--quiet", "--", *args], env=kw.pop("env", env_for(home)),
                          capture_output=True, text=True, timeout=60, **kw)


def data_digest(home):
    data = home / ".config" / "Lorvane"
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(data.iterdir())}


def apps(home):
    return home / ".local" / "share" / "lorvane"


def runs(home):
    path = home / "runs"
    return [line.split() for line in path.read_text().splitlines()] if path.exists() else []


def current_runs(home):
    """Runs the installed program through the command on PATH; returns the version it reports."""
    before = len(runs(home))
    subprocess.run([str(home / ".local" / "bin" / "lorvane")], env=env_for(home), check=True, timeout=10)
    return runs(home)[before][0]


def test_installs_for_this_user_with_menu_entry_icon_and_uninstaller(installers, home):
    digest = data_digest(home)
    done = run_installer(installers["1.0.0"], home)
    assert done.returncode == 0, done.stderr
    root = apps(home)
    assert os.readlink(root / "current") == "1.0.0"
    assert (root / "1.0.0" / "uninstall").stat().st_mode & 0o111
    assert os.readlink(home / ".local" / "bin" / "lorvane") == str(root / "current" / "lorvane")
    entry = (home / ".local" / "share" / "applications" / "lorvane.desktop").read_text()
    assert f'Exec="{root}/current/lorvane"' in entry and "Icon=lorvane" in entry
    assert (home / ".local" / "share" / "icons" / "hicolor" / "scalable" / "apps" / "lorvane.svg").exists()
    assert current_runs(home) == "1.0.0"
    assert runs(home) == [["1.0.0", runs(home)[0][1], str(root / "1.0.0")]]  # not started by the install
    assert data_digest(home) == digest


def test_silent_update_waits_for_the_old_program_then_starts_the_new_one(installers, home):
    assert run_installer(installers["1.0.0"], home).returncode == 0
    digest = data_digest(home)
    old = subprocess.Popen(["sleep", "60"])
    try:
        update = subprocess.Popen(["sh", str(installers["1.0.1"]), "--quiet", "--", "--silent",
                                   f"--waitpid={old.pid}"], env=env_for(home),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.0)
        assert update.poll() is None, "the installer must wait for the old program"
        assert os.readlink(apps(home) / "current") == "1.0.0"
        old.kill()
        # The old program is now a zombie until we reap it: that counts as ended.
        out, err = update.communicate(timeout=30)
        assert update.returncode == 0, err
        assert out == "" and err == "", "silent means silent"
    finally:
        old.kill()
        old.wait()
    root = apps(home)
    assert os.readlink(root / "current") == "1.0.1"
    pid_file = home / ".local" / "state" / "lorvane" / "started.pid"
    for _ in range(100):
        if runs(home):
            break
        time.sleep(0.05)
    assert runs(home) == [["1.0.1", pid_file.read_text().strip(), str(root / "1.0.1")]]
    assert (root / "1.0.0").is_dir(), "the previous version stays as a fallback"
    assert data_digest(home) == digest

    # A third version retires the oldest; a reinstall of the current one gets a folder of its own.
    assert run_installer(installers["1.0.2"], home, "--silent").returncode == 0
    assert sorted(p.name for p in root.iterdir() if not p.name.startswith(".")) == ["1.0.1", "1.0.2", "current"]
    assert run_installer(installers["1.0.2"], home, "--silent").returncode == 0
    assert os.readlink(root / "current") == "1.0.2-2"
    assert sorted(p.name for p in root.iterdir() if not p.name.startswith(".")) == ["1.0.2", "1.0.2-2", "current"]
    assert current_runs(home) == "1.0.2"
    assert data_digest(home) == digest


@pytest.mark.parametrize("kill_at, runs_after", [("before", "1.0.0"), ("after", "1.0.1")])
def test_install_killed_at_the_switch_leaves_a_program_that_starts(installers, home, tmp_path, kill_at, runs_after):
    assert run_installer(installers["1.0.0"], home).returncode == 0
    digest = data_digest(home)
    fake = tmp_path / "fakebin"
    fake.mkdir()
    (fake / "mv").symlink_to(ROOT / "tests" / "rig" / "mv_kill_at_switch.sh")
    env = env_for(home, PATH=f"{fake}:{os.environ['PATH']}", KILL_AT=kill_at)
    killed = run_installer(installers["1.0.1"], home, "--silent", env=env)
    assert killed.returncode == 128 + signal.SIGKILL, killed.stderr
    assert current_runs(home) == runs_after
    assert data_digest(home) == digest

    # The next install clears what the killed one left and completes.
    again = run_installer(installers["1.0.1"], home, "--silent")
    assert again.returncode == 0, again.stderr
    leftovers = [p.name for p in apps(home).iterdir() if p.name.startswith((".staging", ".current"))]
    assert leftovers == []
    assert current_runs(home) == "1.0.1"


def test_uninstall_removes_the_program_and_keeps_settings_and_history(installers, home):
    assert run_installer(installers["1.0.0"], home).returncode == 0
    assert run_installer(installers["1.0.1"], home, "--silent").returncode == 0
    digest = data_digest(home)
    done = subprocess.run([str(apps(home) / "current" / "uninstall"), "--silent"], env=env_for(home),
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    left = sorted(str(p.relative_to(home)) for p in home.rglob("*") if p.is_file() or p.is_symlink())
    assert left == [".config/Lorvane/lorvane.db", ".config/Lorvane/settings.json"]
    assert data_digest(home) == digest


def test_unknown_switch_is_refused_before_anything_is_installed(installers, home):
    done = run_installer(installers["1.0.0"], home, "/SILENT")
    assert done.returncode == 2 and "unknown option /SILENT" in done.stderr
    assert not apps(home).exists()
    bad = run_installer(installers["1.0.0"], home, "--waitpid=12x")
    assert bad.returncode == 2 and not apps(home).exists()
