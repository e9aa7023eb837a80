"""The self-update end to end: installers of versions 1.0.0 and 1.0.1 built by scripts/package.sh
for a stand-in website on loopback (https, with a certificate authority made by the test and
built into these two programs), 1.0.0 installed into a temporary home and started under Xvfb,
the banner's "Update now" clicked in the real window, and then the program quits, the
installer replaces it and version 1.0.1 comes back with the same settings and history.

An installer killed at the switch leaves a real program that starts. Building the two programs
takes a minute or two; the installer script's other cases (waiting, restarting, versions kept,
uninstalling) run on a stand-in program in tests/python/test_update_install.py."""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import ROOT, base_env, wait_for
from xclose import close_window

RIG = ROOT / "tests" / "rig"

# The real banner and kit, and a script that plays the user: on 1.0.0 it waits for the banner,
# clicks "Update now" and confirms; on every start it reports what the program answers.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>update test</title><link rel="stylesheet" href="/style.css"></head>
<body>
<span id="activity" class="hidden"></span><span id="status" class="muted"></span>
<main><div id="update-banner" class="banner hidden" role="status"></div></main>
<script src="/kit.js"></script>
<script src="/update.js"></script>
<script src="/user.js"></script>
</body></html>
"""

USER = """'use strict';
// The real page starts the update check from app.js; this page has only the banner's scripts.
startUpdates();
(async () => {
  const say = (text) => console.log(text);
  const ask = (path) => window.lorvane.request(path, 'null');
  const version = (await ask('/api/update/version')).current;
  say('SETTINGS ' + JSON.stringify(await ask('/api/settings')));
  say('HISTORY ' + JSON.stringify((await ask('/api/history')).snapshots.map((s) => [s.id, s.kind, s.note])));
  say('VERSION ' + version);
  if (version !== '1.0.0') return;
  window.lorvane.on('update-progress', (p) => say('PROGRESS ' + p));
  new MutationObserver(() => say('STATUS ' + $('#status').className + ' ' + $('#status').textContent))
    .observe($('#status'), { childList: true, characterData: true, subtree: true, attributes: true });
  const until = async (fn) => { for (;;) { const v = fn(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); } };
  const button = await until(() => !$('#update-banner').classList.contains('hidden') && $('#update-banner button.primary'));
  say('BANNER ' + $('#update-banner').textContent);
  button.click();
  (await until(() => $('dialog.ask button.primary'))).click();
})().catch((e) => console.log('FAILED ' + e.message));
"""


@pytest.fixture(scope="module")
def website(tmp_path_factory):
    """The stand-in website, and both installers published on it (1.0.1 as the newest)."""
    tmp = tmp_path_factory.mktemp("update")
    subprocess.run([sys.executable, str(RIG / "test_ca.py"), str(tmp / "tls"), "127.0.0.1"], check=True)
    root = tmp / "site"
    (root / "releases").mkdir(parents=True)
    site = subprocess.Popen([sys.executable, str(RIG / "update_site.py"), "--root", str(root), "--tls",
                             str(tmp / "tls" / "server.pem"), str(tmp / "tls" / "server.key")],
                            stdout=subprocess.PIPE, text=True)
    try:
        ready = site.stdout.readline().split()
        assert ready[0] == "READY", ready
        url = f"https://127.0.0.1:{ready[1]}"
        made = {}
        for version in ("1.0.0", "1.0.1"):
            out = subprocess.run(["bash", str(ROOT / "scripts" / "package.sh"), "--version", version, "--site", url,
                                  "--test-ca", str(tmp / "tls" / "ca.pem"), "--build-dir", str(tmp / "build"),
                                  "--out", str(root / "releases")],
                                 env={**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")},
                                 capture_output=True, text=True, timeout=1200)
            assert out.returncode == 0, out.stderr[-4000:]
            lines = out.stdout.strip().splitlines()
            made[version] = (Path(lines[-2]), json.loads(lines[-1]))
        (root / "latest-release.json").write_text(json.dumps({
            "version": "1.0.1", "improvements": ["Updates itself."], "installers": made["1.0.1"][1]}))
        yield {"root": root, "installers": {v: path for v, (path, _) in made.items()}}
    finally:
        site.terminate()
        site.wait(timeout=10)
        shutil.rmtree(tmp / "build", ignore_errors=True)


def console(text, prefix):
    return [m.group(1) for m in re.finditer(r"^console\.log: " + re.escape(prefix) + r" ?(.*)$", text, re.M)]


def seed_history(db):
    """A history database holding one snapshot, as an earlier run would have left it."""
    db.parent.mkdir(parents=True, mode=0o700)
    con = sqlite3.connect(db)
    con.executescript("""
        CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL,
          target TEXT NOT NULL, kind TEXT NOT NULL, note TEXT);
        CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT,
          snapshot_id INTEGER NOT NULL REFERENCES snapshots(id) ON DELETE CASCADE, rel TEXT NOT NULL,
          model_key TEXT, before TEXT, after TEXT);
        INSERT INTO snapshots (created_at, target, kind, note) VALUES ('2026-01-02T03:04:05Z', 'this computer', 'backup', 'kept through updates');
        INSERT INTO files (snapshot_id, rel, before, after) VALUES (1, 'pub/m/m.gguf.json', '{}', '{}');
    """)
    con.commit()
    con.close()


def process_alive(pid):
    try:
        state = Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return False
    return not re.search(r"^State:\s+[ZX]", state, re.M)


def test_banner_install_replaces_the_program_and_keeps_settings_and_history(website, places, display, tmp_path):
    home = places["home"]
    for f in (ROOT / "lorvane" / "static").iterdir():
        shutil.copy(f, places["assets"] / f.name)
    (places["assets"] / "index.html").write_text(PAGE)
    (places["assets"] / "user.js").write_text(USER)
    env = {k: v for k, v in base_env(places).items() if k != "LORVANE_DATA_DIR"}
    env.update({"DISPLAY": display, "LORVANE_ECHO_CONSOLE": "1", "GSETTINGS_BACKEND": "memory",
                "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
                "NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost"})

    installed = subprocess.run(["sh", str(website["installers"]["1.0.0"]), "--quiet", "--"], env=env,
                               capture_output=True, text=True, timeout=120)
    assert installed.returncode == 0, installed.stderr
    data = home / ".config" / "Lorvane"
    seed_history(data / "lorvane.db")
    (data / "settings.json").write_text(json.dumps({"theme": "midnight", "memory_budget_percent": 55}))
    apps = home / ".local" / "share" / "lorvane"
    assert os.readlink(apps / "current") == "1.0.0"

    log = tmp_path / "first.log"
    with open(log, "wb") as err:
        first = subprocess.Popen([str(home / ".local" / "bin" / "lorvane")], env=env,
                                 stdout=subprocess.DEVNULL, stderr=err)
    try:
        wait_for(lambda: console(log.read_text(errors="replace"), "VERSION"), 60, "version 1.0.0 to start")
        # The install request returns, then the window quits by itself so the installer can run.
        assert first.wait(timeout=120) == 0, log.read_text(errors="replace")
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    text = log.read_text(errors="replace")
    assert console(text, "FAILED") == []
    assert console(text, "VERSION") == ["1.0.0"]
    assert console(text, "BANNER") == ["Version 1.0.1 is available. Updates itself. Update now Later"]
    progress = [int(p) for p in console(text, "PROGRESS")]
    assert progress and progress[-1] == 100 and progress == sorted(set(progress)), progress
    statuses = console(text, "STATUS")
    assert "muted Downloading the update: %d%%" % progress[0] in statuses
    assert "muted Installing the update. The app will reopen." in statuses
    assert not any(s.startswith("bad-text") for s in statuses), statuses
    before_settings = console(text, "SETTINGS")[0]
    before_history = console(text, "HISTORY")[0]
    assert json.loads(before_history) == [[1, "backup", "kept through updates"]]

    # The installer waited for the old program, switched to 1.0.1 and started it.
    state = home / ".local" / "state" / "lorvane"
    wait_for(lambda: (state / "started.pid").exists(), 120, "the installer to start the new version")
    pid = int((state / "started.pid").read_text())
    try:
        install_log = state / "install.log"
        wait_for(lambda: console(install_log.read_text(errors="replace"), "VERSION"), 60, "version 1.0.1 to answer")
        after = install_log.read_text(errors="replace")
        assert console(after, "VERSION") == ["1.0.1"]
        assert console(after, "SETTINGS") == [before_settings]
        assert console(after, "HISTORY") == [before_history]
        assert json.loads(before_settings)["theme"] == "midnight"
        assert os.readlink(apps / "current") == "1.0.1"
        assert Path(f"/proc/{pid}/exe").resolve() == apps / "1.0.1" / "lorvane"
        assert (apps / "1.0.0" / "lorvane").exists(), "the previous version stays beside the new one"
        # The installer the program downloaded has served its purpose.
        assert list((home / ".cache" / "Lorvane" / "update").iterdir()) == []
    finally:
        close_window(display, "Lorvane")
        wait_for(lambda: not process_alive(pid), 30, "the new version to close")

    requests = [json.loads(line) for line in (website["root"] / "requests.jsonl").read_text().splitlines()]
    downloads = [r for r in requests if r["path"].startswith("/releases/")]
    assert [r["path"] for r in downloads] == ["/releases/Lorvane-Setup-1.0.1-linux-x64.run"]
    assert downloads[0]["user_agent"] == "Lorvane/1.0.0"


@pytest.mark.parametrize("kill_at, version", [("before", "1.0.0"), ("after", "1.0.1")])
def test_install_killed_at_the_switch_leaves_a_program_that_starts(website, places, display, tmp_path, kill_at,
                                                                   version):
    home = places["home"]
    (places["assets"] / "index.html").write_text(PAGE.replace('<script src="/update.js"></script>', ""))
    for name in ("kit.js", "style.css"):
        shutil.copy(ROOT / "lorvane" / "static" / name, places["assets"] / name)
    (places["assets"] / "user.js").write_text(
        "window.lorvane.request('/api/update/version', 'null').then((r) => console.log('VERSION ' + r.current));\n")
    env = {k: v for k, v in base_env(places).items() if k != "LORVANE_DATA_DIR"}
    env.update({"DISPLAY": display, "LORVANE_ECHO_CONSOLE": "1", "GSETTINGS_BACKEND": "memory",
                "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1"})
    assert subprocess.run(["sh", str(website["installers"]["1.0.0"]), "--quiet", "--"], env=env,
                          capture_output=True, timeout=120).returncode == 0
    fake = tmp_path / "fakebin"
    fake.mkdir()
    (fake / "mv").symlink_to(RIG / "mv_kill_at_switch.sh")
    killed = subprocess.run(["sh", str(website["installers"]["1.0.1"]), "--quiet", "--", "--silent"],
                            env={**env, "PATH": f"{fake}:{env['PATH']}", "KILL_AT": kill_at},
                            capture_output=True, timeout=120)
    assert killed.returncode == 137, killed.stderr

    log = tmp_path / "after-kill.log"
    with open(log, "wb") as err:
        app = subprocess.Popen([str(home / ".local" / "bin" / "lorvane")], env=env, stdout=subprocess.DEVNULL,
                               stderr=err)
    try:
        got = wait_for(lambda: console(log.read_text(errors="replace"), "VERSION")
                       or (app.poll() is not None and pytest.fail(log.read_text(errors="replace"))), 60,
                       "the program to start")
        assert got == [version]
    finally:
        close_window(display, "Lorvane")
        try:
            app.wait(timeout=15)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
