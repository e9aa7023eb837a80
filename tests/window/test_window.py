"""The real program under Xvfb: the page is served from the asset root, reaches the back end
through window.lorvane, keeps local storage in the data folder, a second launch raises the first
and exits 0, and closing the window ends the program cleanly."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import base_env, wait_for
from xclose import close_window

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>window test</title></head>
<body style="margin:0">
<div style="width:200px;height:100px;background:rgb(51,68,85)"></div>
<script src="/app.js"></script>
<script>
const say = (text) => console.log(text);
(async () => {
  say('REPLY ' + JSON.stringify(await lorvane.request('/api/settings', 'null')));
  try { await lorvane.request('/api/no-such-route', 'null'); say('REJECT none'); }
  catch (e) { say('REJECT ' + (e instanceof Error) + ' ' + e.message); }
  const many = await Promise.all(Array.from({length: 8}, () => lorvane.request('/api/settings', 'null')));
  say('PARALLEL ' + many.filter((r) => r.theme === 'system').length);
  say('MISSING ' + (await fetch('/no-such-file.js')).status);
  say('REQUEST_GLOBAL ' + (typeof Request === 'function' && 'clone' in Request.prototype));
  const count = Number(localStorage.getItem('starts') || 0) + 1;
  localStorage.setItem('starts', String(count));
  say('STORAGE ' + count);
  if (count === 1) {
    location.assign('http://127.0.0.1:9/elsewhere');
    setTimeout(() => say('STAYED ' + location.href), 1500);
  }
})();
</script>
</body></html>
"""


class Running:
    def __init__(self, binary, env, log):
        self.log = log
        self.handle = open(log, "wb")
        self.proc = subprocess.Popen([str(binary)], env=env, stdout=subprocess.DEVNULL, stderr=self.handle)

    def text(self):
        return Path(self.log).read_text(errors="replace")

    def line(self, prefix, timeout=30):
        def found():
            m = re.search(r"^console\.log: " + re.escape(prefix) + r" ?(.*)$", self.text(), re.M)
            return m and m.group(1)
        return wait_for(lambda: found() or (self.proc.poll() is not None and pytest.fail(
            f"the program ended (status {self.proc.returncode}):\n{self.text()}")), timeout, prefix)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.handle.close()


def pixel(image, x, y):
    channels = ",".join(f"%[fx:round(255*p{{{x},{y}}}.{c})]" for c in "rgb")
    out = subprocess.run(["convert", str(image), "-format", channels, "info:"],
                         check=True, capture_output=True, text=True).stdout
    return tuple(int(v) for v in out.split(","))


@pytest.fixture
def window_env(places, display):
    (places["assets"] / "index.html").write_text(PAGE)
    (places["assets"] / "app.js").write_text("console.log('APPJS loaded');\n")
    env = base_env(places)
    env.update({"DISPLAY": display, "LORVANE_ECHO_CONSOLE": "1", "GSETTINGS_BACKEND": "memory",
                "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1"})
    return env



def close_until_gone(display, proc, timeout=30):
    """Closes the one Lorvane window as a user would, and again while it stays open: the close
    guard refuses without a word while a request holds the lock (the page's first worker request
    unpacks and starts the worker). Gives the exit status."""
    deadline = time.monotonic() + timeout
    while True:
        assert close_window(display, "Lorvane") in (0, 1)
        try:
            return proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            if time.monotonic() > deadline:
                raise


def test_window_page_bridge_single_instance_and_close(lorvane_bin, window_env, places, display, tmp_path):
    first = Running(lorvane_bin, window_env, tmp_path / "first.log")
    try:
        reply = json.loads(first.line("REPLY"))
        assert reply["theme"] == "system" and reply["memory_budget_percent"] == 70
        assert first.line("APPJS") == "loaded"
        assert first.line("REJECT") == "true unknown request"
        assert first.line("PARALLEL") == "8"
        assert first.line("MISSING") == "404"
        assert first.line("REQUEST_GLOBAL") == "true"  # the Fetch API's own Request
        assert first.line("STORAGE") == "1"
        # Leaving our own page is refused: the page is still there to report.
        assert first.line("STAYED") == "lorvane://app/index.html"

        shot = Path(os.environ.get("LORVANE_SCREENSHOT_DIR", tmp_path)) / "window.png"
        subprocess.run(["import", "-display", display, "-window", "root", str(shot)], check=True)
        assert pixel(shot, 50, 50) == (51, 68, 85)        # the page painted
        assert pixel(shot, 1355, 895) == (26, 29, 35)     # the view's own background, 1360 x 900
        assert pixel(shot, 1365, 905) == (0, 0, 0)        # outside the window

        second = subprocess.run([str(lorvane_bin)], env=window_env, capture_output=True, timeout=30)
        assert second.returncode == 0, second.stderr
        wait_for(lambda: "window raised for a second launch" in first.text(), 10, "the raise log line")
        assert first.proc.poll() is None

        assert close_until_gone(display, first.proc) == 0
    finally:
        first.stop()

    # Local storage lives in the data folder and survives a restart; nothing lands in the home.
    again = Running(lorvane_bin, window_env, tmp_path / "again.log")
    try:
        assert again.line("STORAGE") == "2"
        assert close_until_gone(display, again.proc) == 0
    finally:
        again.stop()
    assert (places["data"] / "webview" / "data").is_dir()
    stray = [str(p) for p in places["home"].rglob("*") if re.search("webkit|storage", p.name, re.I)]
    assert stray == []


def test_embedded_page_shell_paints_without_errors(lorvane_bin, window_env, display, tmp_path):
    env = {k: v for k, v in window_env.items() if k != "LORVANE_ASSET_DIR"}
    app = Running(lorvane_bin, env, tmp_path / "page.log")
    try:
        shot = Path(os.environ.get("LORVANE_SCREENSHOT_DIR", tmp_path)) / "page-shell.png"

        def painted():
            subprocess.run(["import", "-display", display, "-window", "root", str(shot)], check=True)
            return pixel(shot, 700, 450) not in ((26, 29, 35), (0, 0, 0))  # neither bare view nor no window
        wait_for(painted, 30, "the page to paint over the window's background")
        time.sleep(1)  # the start-up requests have settled
        errors = [line for line in app.text().splitlines()
                  if line.startswith("console.error:") and ("lorvane://" in line or "unhandled" in line)]
        assert errors == []
        assert app.proc.poll() is None
    finally:
        close_until_gone(display, app.proc)
        app.stop()


@pytest.fixture
def short_tmp():
    """A temporary folder with a short path: Unix socket paths are limited to 108 bytes."""
    path = Path(tempfile.mkdtemp(prefix="lv-", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_without_a_runtime_folder_the_lock_lives_in_a_private_folder(lorvane_bin, window_env, short_tmp, tmp_path,
                                                                     display):
    env = {k: v for k, v in window_env.items() if k != "XDG_RUNTIME_DIR"}
    env["TMPDIR"] = str(short_tmp)
    first = Running(lorvane_bin, env, tmp_path / "first.log")
    try:
        first.line("STORAGE")
        private = short_tmp / f"lorvane-{os.getuid()}"
        assert private.is_dir() and (private.stat().st_mode & 0o777) == 0o700
        assert subprocess.run([str(lorvane_bin)], env=env, capture_output=True, timeout=30).returncode == 0
        wait_for(lambda: "window raised for a second launch" in first.text(), 10, "the raise log line")
    finally:
        close_until_gone(display, first.proc)
        first.stop()


def open_to_others(path):
    path.mkdir()
    path.chmod(0o755)


def link_to_another_folder(path):
    (path.parent / "elsewhere").mkdir(mode=0o700)
    path.symlink_to(path.parent / "elsewhere")


@pytest.mark.parametrize("make", [open_to_others, link_to_another_folder])
def test_an_unsafe_private_folder_is_refused(lorvane_bin, window_env, short_tmp, make):
    private = short_tmp / f"lorvane-{os.getuid()}"
    make(private)
    env = {k: v for k, v in window_env.items() if k != "XDG_RUNTIME_DIR"}
    env["TMPDIR"] = str(short_tmp)
    done = subprocess.run([str(lorvane_bin)], env=env, capture_output=True, text=True, timeout=30)
    assert "unsafe runtime folder" in done.stderr
    assert list(private.iterdir()) == []
