"""The worker's transports: checks, the ssh argument list, real SSH to a loopback sshd with its
failure hints, the choice from settings, and the machine name with its re-filing."""

import json
import os
import sqlite3
import stat

import pytest

from conftest import lms_calls
from lorvane.worker import transport as tr
from lorvane.worker.transport import (LocalTransport, MachineNames, SSHTransport, TransportError,
                                      derive_name, transport_for)


# --- Creation checks and the argument list ---------------------------------------------------

@pytest.mark.parametrize("target", ["host", " studio.local ", "bob@192.168.1.20", "a_b@h-1.lan",
                                    "[::1]", "bob@[fe80::1]"])
def test_targets_accepted(target):
    assert SSHTransport(target).target == target.strip()


@pytest.mark.parametrize("target", ["", "a b", "a@b@c", "host;rm", "host:22", "[::1", "@host",
                                    "bob@", "-oProxyCommand=x", "u@-oProxyCommand=x", "h\nx",
                                    "bob@[::1]x"])
def test_targets_refused(target):
    with pytest.raises(TransportError, match="^SSH target must look like user@host or host$"):
        SSHTransport(target)


@pytest.mark.parametrize("kwargs, message", [
    ({"identity": " -i/etc/x"}, "Private key path can't start with '-'"),
    ({"python": "python3 -c 'x'"}, r"Remote Python command may only contain letters, digits and ./\\:_-"),
    ({"python": "py;rm"}, r"Remote Python command may only contain letters, digits and ./\\:_-"),
])
def test_identity_and_python_refused(kwargs, message):
    with pytest.raises(TransportError, match="^" + message + "$"):
        SSHTransport("host", **kwargs)


def test_command(monkeypatch):
    monkeypatch.setenv("HOME", "/home/u")
    t = SSHTransport("bob@studio", port="2222", identity="~/.ssh/id_ed25519",
                     python=r"C:\Python\python.exe")
    assert t.command() == ["ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p", "2222",
                           "-i", "/home/u/.ssh/id_ed25519", "--", "bob@studio",
                           r"C:\Python\python.exe", "-"]
    assert SSHTransport("studio").command() == [
        "ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", "studio", "python3", "-"]
    assert t.name == "bob@studio" and LocalTransport().name == "this computer"


@pytest.mark.parametrize("settings, expected", [
    ({"access": "local", "ssh_target": "x"}, ("local",)),
    ({"access": "SSH", "ssh_target": "x"}, ("local",)),
    ({}, ("local",)),
    ({"access": "ssh", "ssh_target": "bob@h", "ssh_port": "", "ssh_identity": "",
      "remote_python": ""}, ("ssh", "bob@h", None, None, "python3")),
    ({"access": "ssh", "ssh_target": "h", "ssh_port": "22", "ssh_identity": "/k",
      "remote_python": "python3.12"}, ("ssh", "h", "22", "/k", "python3.12")),
    # A port stored by hand as a JSON number keeps its -p, as in the application.
    ({"access": "ssh", "ssh_target": "h", "ssh_port": 22, "remote_python": None},
     ("ssh", "h", "22", None, "python3")),
    ({"access": "ssh", "ssh_target": "h", "ssh_port": True}, ("ssh", "h", None, None, "python3")),
    ({"access": "ssh", "ssh_target": "h", "ssh_port": None}, ("ssh", "h", None, None, "python3")),
])
def test_transport_for_settings(settings, expected):
    t = transport_for(settings)
    if expected == ("local",):
        assert isinstance(t, LocalTransport)
    else:
        assert isinstance(t, SSHTransport)
        assert ("ssh", t.target, t.port, t.identity, t.python) == expected


# --- In-process ----------------------------------------------------------------------------

def test_local_transport_calls_the_agent_in_process(lm_home):
    t = LocalTransport()
    assert t.call("load", {"model_key": "pub/alpha", "identifier": "bench", "mtp": False}) == {
        "message": "Model loaded successfully in 1.23s."}
    assert lms_calls(lm_home)[-1][-1] == "--no-speculative-draft-mtp"
    with pytest.raises(TransportError, match="^ValueError: bad identifier$"):
        t.call("unload", {"identifier": "-x"})
    with pytest.raises(TransportError, match="^KeyError: 'nope'$"):
        t.call("nope")


# --- Fake ssh programs: retry, time-out, missing ssh ---------------------------------------------

def fake_ssh(folder, script, monkeypatch):
    folder.mkdir(exist_ok=True)
    path = folder / "ssh"
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", str(folder) + os.pathsep + os.environ["PATH"])
    return path


def test_unresolved_host_is_retried_once(tmp_path, monkeypatch):
    count = tmp_path / "count"
    fake_ssh(tmp_path / "bin", 'echo x >> %s\necho "ssh: Could not resolve hostname studio.local: '
             'Name or service not known" >&2\nexit 255\n' % count, monkeypatch)
    with pytest.raises(TransportError) as e:
        SSHTransport("studio.local").call("whoami")
    assert str(e.value) == ("SSH to studio.local failed: ssh: Could not resolve hostname "
                            "studio.local: Name or service not known")
    assert count.read_text().count("x") == 2


def test_retry_that_succeeds(tmp_path, monkeypatch):
    count = tmp_path / "count"
    reply = "<<<LORVANE-JSON>>>" + json.dumps({"ok": True, "result": {"n": 1}}) + "<<<END-LORVANE-JSON>>>"
    fake_ssh(tmp_path / "bin", 'cat > /dev/null\nif [ -f %s ]; then echo \'%s\'; exit 0; fi\n'
             'touch %s\necho "ssh: Could not resolve hostname h" >&2\nexit 255\n'
             % (count, reply, count), monkeypatch)
    assert SSHTransport("h").call("whoami") == {"n": 1}


def test_time_limit(tmp_path, monkeypatch):
    fake_ssh(tmp_path / "bin", "exec sleep 30\n", monkeypatch)
    with pytest.raises(TransportError, match=r"^SSH to h timed out\.$"):
        SSHTransport("h", timeout=0.5).call("whoami")


def test_missing_ssh(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(TransportError, match=r"^The ssh command isn't installed or isn't on PATH\.$"):
        SSHTransport("h").call("whoami")


def test_no_output_at_all(tmp_path, monkeypatch):
    fake_ssh(tmp_path / "bin", "cat > /dev/null\nexit 1\n", monkeypatch)
    with pytest.raises(TransportError, match="^SSH to h failed: no reply$"):
        SSHTransport("h").call("whoami")


@pytest.mark.parametrize("body, message", [
    ("{not json", r"^SSH to h sent an unreadable reply: Expecting property name"),
    ("[1]", r"^SSH to h sent an unreadable reply: not a JSON object$"),
    ("null", r"^SSH to h sent an unreadable reply: not a JSON object$"),
    ('{"ok": false}', r"^the host agent failed without saying why$"),
])
def test_replies_that_are_not_envelopes(tmp_path, monkeypatch, body, message):
    fake_ssh(tmp_path / "bin", "cat > /dev/null\necho '<<<LORVANE-JSON>>>%s<<<END-LORVANE-JSON>>>'\n"
             % body, monkeypatch)
    with pytest.raises(TransportError, match=message):
        SSHTransport("h").call("whoami")


def test_the_reply_is_the_last_complete_marker_pair(tmp_path, monkeypatch):
    banner = '<<<LORVANE-JSON>>>{"ok": true, "result": {"from": "banner"}}<<<END-LORVANE-JSON>>>'
    real = '<<<LORVANE-JSON>>>{"ok": true, "result": {"from": "agent"}}<<<END-LORVANE-JSON>>>'
    fake_ssh(tmp_path / "bin", "cat > /dev/null\necho '%s'\necho '<<<LORVANE-JSON>>>{'\necho '%s'\n"
             % (banner, real), monkeypatch)
    assert SSHTransport("h").call("whoami") == {"from": "agent"}


def test_reply_limits(tmp_path, monkeypatch):
    """Standard error is quoted by its end; standard output past 256 MiB stops ssh."""
    flood = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rig", "flood.py")
    fake_ssh(tmp_path / "bin", 'cat > /dev/null\nexec python3 %s\n' % flood, monkeypatch)
    monkeypatch.setenv("FLOOD", "stderr")
    with pytest.raises(TransportError) as e:
        SSHTransport("h").call("whoami")
    assert str(e.value) == "SSH to h failed: the real reason"
    monkeypatch.setenv("FLOOD", "stdout")
    with pytest.raises(TransportError,
                       match=r"^SSH to h failed: the reply is larger than 256 MiB$"):
        SSHTransport("h").call("whoami")


def test_input_is_the_request_line_then_the_agent(tmp_path, monkeypatch):
    seen = tmp_path / "stdin"
    fake_ssh(tmp_path / "bin", "cat > %s\nexit 1\n" % seen, monkeypatch)
    with pytest.raises(TransportError):
        SSHTransport("h").call("write", {"files": {"a\"b.json": "caf\u00e9\n"}})
    first, rest = seen.read_text().split("\n", 1)
    assert first.startswith("REQUEST = ")
    assert json.loads(json.loads(first[len("REQUEST = "):])) == {
        "files": {"a\"b.json": "caf\u00e9\n"}, "op": "write"}
    assert rest == tr.agent_source()


# --- Real SSH ------------------------------------------------------------------------------

def test_operations_over_ssh_match_in_process(ssh_path, lm_home):
    remote = SSHTransport("root@127.0.0.1")
    local = LocalTransport()
    assert remote.call("whoami") == local.call("whoami")
    assert remote.call("configs") == local.call("configs")
    probe = remote.call("probe")
    assert probe["lmstudio_home"] == str(lm_home)
    assert probe["models"] == local.call("probe")["models"]
    rel = "pub/beta-GGUF/beta-Q8_0.gguf.json"
    written = remote.call("write", {"files": {rel: '{"load": {"fields": []}}'}})
    assert written["configs"][rel] == '{"load": {"fields": []}}'
    assert (lm_home / ".internal" / "user-concrete-model-default-config" / rel).exists()
    assert remote.call("load", {"model_key": "pub/beta", "identifier": "lorvane-benchmark",
                                "mtp": True})["message"].startswith("Model loaded successfully")
    assert "--speculative-draft-mtp" in lms_calls(lm_home)[-1]
    assert remote.call("unload", {"identifier": "lorvane-benchmark"})["unloaded"] is True
    assert remote.call("memstat")["used_bytes"] > 0


def test_agent_failure_over_ssh_keeps_its_text(ssh_path):
    with pytest.raises(TransportError) as e:
        SSHTransport("127.0.0.1").call("write", {"files": {"../x.json": "{}"}})
    assert str(e.value) == "ValueError: refusing to touch a path outside the config folder: ../x.json"


def test_unknown_host_key_hint(ssh_server, lm_home, monkeypatch):
    monkeypatch.setenv("PATH", ssh_server.wrapper("unknown-host", known_hosts=False))
    with pytest.raises(TransportError) as e:
        SSHTransport("127.0.0.1").call("whoami")
    assert str(e.value) == (
        "SSH to 127.0.0.1 failed: Host key verification failed. This computer hasn't trusted that "
        "host's SSH key yet. Run `ssh 127.0.0.1` once in a terminal, check the fingerprint and "
        "answer yes, then try again.")


def test_refused_key_hint(ssh_server, lm_home, monkeypatch):
    monkeypatch.setenv("PATH", ssh_server.wrapper("stranger", identity="stranger_ed25519"))
    with pytest.raises(TransportError) as e:
        SSHTransport("root@127.0.0.1").call("whoami")
    assert str(e.value) == (
        "SSH to root@127.0.0.1 failed: root@127.0.0.1: Permission denied (publickey). Key-based "
        "login is required; set up an SSH key for this host (see README).")


def test_missing_python_hint(ssh_path):
    with pytest.raises(TransportError) as e:
        SSHTransport("127.0.0.1", python="python3-nowhere").call("whoami")
    assert str(e.value).startswith("SSH to 127.0.0.1 failed: ")
    assert "python3-nowhere: command not found" in str(e.value)
    assert str(e.value).endswith(" Python wasn't found there; set 'Python on that computer' in "
                                 "Settings.")


# --- Machine name --------------------------------------------------------------------------

@pytest.mark.parametrize("target, whoami, name", [
    ("192.168.1.20", {"hostname": "Studio.local", "user": "bob"}, "bob@studio"),
    ("alice@192.168.1.20", {"hostname": "Studio.local", "user": "bob"}, "alice@studio"),
    ("studio", {"hostname": "STUDIO", "user": ""}, "studio"),
    ("192.168.1.20", {"hostname": "", "user": "bob"}, "192.168.1.20"),
    ("bob@10.0.0.7", {"hostname": ".hidden", "user": "bob"}, "bob@10.0.0.7"),
    # No remote machine may take this computer's name.
    ("192.168.1.20", {"hostname": "This Computer.local", "user": ""}, "192.168.1.20"),
])
def test_derive_name(target, whoami, name):
    assert derive_name(target, whoami) == name


class CountingSSH(SSHTransport):
    def __init__(self, target, hostname="Studio.local", user="bob"):
        super().__init__(target)
        self.calls = 0
        self.reply = {"hostname": hostname, "user": user}

    def call(self, op, members=None):
        assert op == "whoami"
        self.calls += 1
        return self.reply


def rows(db, table):
    conn = sqlite3.connect(db)
    try:
        return conn.execute("SELECT target, * FROM %s ORDER BY rowid" % table).fetchall()
    finally:
        conn.close()


def fill(db, address, name):
    conn = sqlite3.connect(db)
    t = "2026-01-01T00:00:00Z"
    conn.executescript("PRAGMA foreign_keys=ON;")
    conn.execute("INSERT INTO snapshots (created_at, target, kind) VALUES (?, ?, 'scan')", (t, address))
    conn.execute("INSERT INTO benchmarks (created_at, target, rel, kind, result) VALUES (?, ?, 'm.json', 'speed', '{}')", (t, address))
    conn.execute("INSERT INTO test_runs (id, created_at, target, plan, status) VALUES (1, ?, ?, '{}', 'done')", (t, address))
    conn.execute("INSERT INTO test_results (run_id, created_at, target, rel, test, status, result) VALUES (1, ?, ?, 'm.json', 'speed', 'ok', '{}')", (t, address))
    conn.executemany("INSERT INTO mtp_prefs (target, rel, enabled) VALUES (?, ?, ?)",
                     [(address, "shared.json", 1), (address, "only-address.json", 1),
                      (name, "shared.json", 0)])
    conn.executemany("INSERT INTO pending_restores (target, rel, text, created_at) VALUES (?, ?, '{}', ?)",
                     [(address, "p.json", t)])
    conn.commit()
    conn.close()


def test_machine_name_refiles_the_address_once(db_path):
    fill(db_path, "192.168.1.20", "bob@studio")
    names = MachineNames()
    t = CountingSSH("192.168.1.20")
    assert names.name(t, db_path) == "bob@studio"
    assert names.name(t, db_path) == "bob@studio"
    assert names.name(CountingSSH("192.168.1.20"), db_path) == "bob@studio"  # per target text
    assert t.calls == 1
    for table in ("snapshots", "benchmarks", "test_runs", "test_results"):
        assert [r[0] for r in rows(db_path, table)] == ["bob@studio"], table
    conn = sqlite3.connect(db_path)
    prefs = conn.execute("SELECT target, rel, enabled FROM mtp_prefs ORDER BY rel").fetchall()
    pending = conn.execute("SELECT target FROM pending_restores").fetchall()
    conn.close()
    # The name's own choice wins; the address keeps nothing.
    assert prefs == [("bob@studio", "only-address.json", 1), ("bob@studio", "shared.json", 0)]
    assert pending == [("192.168.1.20",)]


def test_machine_name_for_local_and_for_a_target_that_is_its_name(db_path):
    names = MachineNames()
    assert names.name(LocalTransport(), db_path) == "this computer"
    fill(db_path, "studio", "other")
    assert names.name(CountingSSH("studio", hostname="studio.lan", user=""), db_path) == "studio"
    assert [r[0] for r in rows(db_path, "snapshots")] == ["studio"]


def test_refiling_is_one_transaction(db_path):
    fill(db_path, "10.0.0.7", "bob@studio")
    conn = sqlite3.connect(db_path)
    # A trigger makes the fourth statement fail after three tables were already updated.
    conn.execute("CREATE TRIGGER boom BEFORE UPDATE ON test_results "
                 "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END")
    conn.commit()
    conn.close()
    names = MachineNames()
    with pytest.raises(sqlite3.Error, match="disk on fire"):
        names.name(CountingSSH("10.0.0.7"), db_path)
    for table in ("snapshots", "benchmarks", "test_runs", "test_results"):
        assert [r[0] for r in rows(db_path, table)] == ["10.0.0.7"], table
    # Not cached after a failure: the next call tries again.
    t = CountingSSH("10.0.0.7")
    with pytest.raises(sqlite3.Error):
        names.name(t, db_path)
    assert t.calls == 1


def test_machine_name_over_real_ssh(ssh_path, db_path):
    fill(db_path, "127.0.0.1", "x")
    whoami = LocalTransport().call("whoami")
    expected = whoami["user"] + "@" + whoami["hostname"].split(".")[0].lower()
    assert MachineNames().name(SSHTransport("127.0.0.1"), db_path) == expected
    assert [r[0] for r in rows(db_path, "benchmarks")] == [expected]
    assert tr.machine_name(SSHTransport("root@127.0.0.1"), db_path) == \
        "root@" + whoami["hostname"].split(".")[0].lower()
