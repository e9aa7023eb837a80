"""The page bridge over loopback HTTP: the address line, the token on every bridge call, requests
reaching the real Desktop, named events through the long poll, and the page files with the
bridge injected ahead of the page's own scripts."""

import json
import re
import signal
import socket
import subprocess
import threading
import urllib.error
import urllib.request

import pytest

from conftest import base_env

LINE = re.compile(r"^LORVANE_PAGE_BRIDGE (http://127\.0\.0\.1:(\d+))/index\.html#token=([0-9a-f]{64})$")


@pytest.fixture
def bridge(bridge_bin, places):
    (places["assets"] / "index.html").write_text(
        "<!DOCTYPE html><HTML lang=en><Head><title>t</title><script src=\"/app.js\"></script></head>"
        "<body></body></html>")
    (places["assets"] / "app.js").write_text("console.log('page');\n")
    proc = subprocess.Popen([str(bridge_bin)], env=base_env(places), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    first = proc.stdout.readline().rstrip("\n")
    match = LINE.match(first)
    if not match:
        proc.kill()
        pytest.fail(f"unexpected first line {first!r}: {proc.stderr.read()}")
    yield {"proc": proc, "base": match.group(1), "port": int(match.group(2)), "token": match.group(3)}
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def call(base, path, body=None, token=None, timeout=30):
    headers = {"Content-Type": "application/json"}
    if token is not None:
        headers["X-Lorvane-Token"] = token
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, headers=headers, method="GET" if data is None else "POST")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


@pytest.mark.parametrize("path, body", [
    ("/__lorvane/request", {"path": "/api/settings", "body": "null"}),
    ("/__lorvane/events?after=-1", None),
    ("/__lorvane/emit", {"name": "x", "payload": 1}),
])
@pytest.mark.parametrize("token", [None, "", "0" * 64, "short"])
def test_bridge_calls_without_the_token_are_refused(bridge, path, body, token):
    status, _ = call(bridge["base"], path, body, token)
    assert status == 403


def test_requests_reach_the_desktop(bridge, places):
    base, token = bridge["base"], bridge["token"]
    status, text = call(base, "/__lorvane/request", {"path": "/api/settings", "body": "null"}, token)
    assert status == 200
    reply = json.loads(text)
    assert reply["ok"] is True and reply["value"]["theme"] == "system"

    # A save goes through the real Desktop into the data folder.
    _, text = call(base, "/__lorvane/request", {"path": "/api/settings", "body": '{"theme": "dark"}'}, token)
    assert json.loads(text)["value"]["theme"] == "dark"
    assert json.loads((places["data"] / "settings.json").read_text())["theme"] == "dark"

    for path, body, error in [("/api/nothing", "null", "unknown request"),
                              ("/api/settings", '{"theme": "pink"}', "invalid theme")]:
        _, text = call(base, "/__lorvane/request", {"path": path, "body": body}, token)
        assert json.loads(text) == {"ok": False, "error": error}

    status, _ = call(base, "/__lorvane/request", {"path": 5}, token)
    assert status == 400


def test_named_events_reach_a_waiting_poll(bridge):
    base, token = bridge["base"], bridge["token"]
    _, text = call(base, "/__lorvane/events?after=-1", token=token)
    start = json.loads(text)
    assert start["events"] == []

    got = {}
    poll = threading.Thread(target=lambda: got.update(
        json.loads(call(base, f"/__lorvane/events?after={start['next']}", token=token)[1])))
    poll.start()
    assert call(base, "/__lorvane/emit", {"name": "update-progress", "payload": 42}, token)[0] == 200
    poll.join(timeout=10)
    assert got["events"] == [{"name": "update-progress", "payload": 42}]
    assert got["next"] == start["next"] + 1


def test_page_files_carry_the_bridge_first(bridge):
    base = bridge["base"]
    status, html = call(base, "/index.html")
    assert status == 200
    bridge_at = html.index('<script src="/__lorvane/bridge.js">')
    assert html.index('<script src="/__lorvane/transport.js">') < bridge_at < html.index('src="/app.js"')
    assert html.startswith("<!DOCTYPE html><HTML lang=en><Head><script")
    assert call(base, "/")[1] == html
    assert "window.lorvane" in call(base, "/__lorvane/bridge.js")[1]
    assert call(base, "/app.js") == (200, "console.log('page');\n")
    assert call(base, "/missing.js")[0] == 404


@pytest.mark.parametrize("raw", ["/../conftest.py", "/%2e%2e/conftest.py", "/..%2fconftest.py", "/a\\..\\b"])
def test_paths_cannot_leave_the_asset_root(bridge, places, raw):
    (places["assets"].parent / "conftest.py").write_text("secret")
    with socket.create_connection(("127.0.0.1", bridge["port"]), timeout=10) as s:
        s.sendall(f"GET {raw} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    assert b"secret" not in answer
    assert answer.split(b" ")[1] in (b"400", b"404")


def test_listens_on_loopback_only_and_ends_on_sigterm(bridge):
    port_hex = f"{bridge['port']:04X}"
    listening = [line.split()[1] for line in open("/proc/net/tcp").read().splitlines()[1:]
                 if line.split()[1].endswith(":" + port_hex) and line.split()[3] == "0A"]
    assert listening == ["0100007F:" + port_hex]
    bridge["proc"].send_signal(signal.SIGTERM)
    assert bridge["proc"].wait(timeout=30) == 0
