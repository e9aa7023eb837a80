"""End to end through the program's request driver and a real sshd on loopback: a scan with
access "ssh" sees what the native scan sees, apply and restore change the remote files, and the
machine name comes from the far side's whoami with the address's records re-filed."""

import getpass
import os
import socket
import sqlite3

import pytest

from conftest import AGENT_PATH, drive, model_gguf, schema_sql

SSH_SETTINGS = {"access": "ssh", "ssh_target": "127.0.0.1"}


def cfg(home):
    return home / ".internal" / "user-concrete-model-default-config"


@pytest.fixture
def remote_env(ssh_path, tmp_path):
    # The program's own LM Studio home is empty: everything must come over SSH.
    return {"LMSTUDIO_HOME": str(tmp_path / "no-local-lmstudio")}


def test_scan_over_ssh_matches_the_native_scan(request_driver, sample_home, remote_env, tmp_path):
    (native,) = drive(request_driver, tmp_path / "native-data", [("/api/scan", None)],
                      {"LMSTUDIO_HOME": str(sample_home)})
    saved, remote = drive(request_driver, tmp_path / "ssh-data",
                          [("/api/settings", SSH_SETTINGS), ("/api/scan", None)], remote_env)
    assert saved["ok"], saved
    assert native["ok"] and remote["ok"], (native, remote)
    a, b = native["reply"], remote["reply"]
    assert a["models"], "the sample home should hold models"
    assert b["models"] == a["models"]
    # LM Studio's estimates came over SSH too: every key in one agent call.
    assert any(v["kv_source"] == "LM Studio estimate" for m in b["models"] for v in m["variants"])
    # Only what the agent reports differently about the machine itself.
    host_a, host_b = a.pop("host"), b.pop("host")
    assert host_b["os"].lower() == host_a["os"] and host_b["hostname"] == host_a["hostname"]
    assert host_b["downloads_folder"] == host_a["downloads_folder"]
    mem_a, mem_b = a.pop("memory"), b.pop("memory")
    assert mem_b["total_bytes"] == mem_a["total_bytes"] and mem_b["unified"] is False
    assert a.pop("target") == "this computer"
    assert b.pop("target").endswith("@" + host_a["hostname"].split(".")[0].lower())
    # Where each read: this computer's folder, or the SSH target and the folder the far side names.
    source_a, source_b = a.pop("source"), b.pop("source")
    assert source_a == {"machine": "this computer", "folder": str(sample_home), "ssh_target": ""}
    assert source_b["ssh_target"] == "127.0.0.1" and source_b["folder"]
    assert source_b["machine"] != "this computer"
    assert b == a


def test_scan_over_ssh_survives_texts_that_could_break_the_reply(request_driver, lm_home,
                                                                 remote_env, tmp_path):
    folder = lm_home / "models" / "pub" / "odd"
    model_gguf(folder / "marker.gguf", extra=[("general.name", 8, "<<<END-LORVANE-JSON>>>"),
                                              ("odd.nan", 6, float("nan"))])
    model_gguf(os.fsdecode(bytes(folder) + b"/caf\xe9.gguf"))  # a name that is not UTF-8
    (native,) = drive(request_driver, tmp_path / "native-data", [("/api/scan", None)],
                      {"LMSTUDIO_HOME": str(lm_home)})
    saved, remote = drive(request_driver, tmp_path / "ssh-data",
                          [("/api/settings", SSH_SETTINGS), ("/api/scan", None)], remote_env)
    assert native["ok"] and remote["ok"], (native, remote)
    assert remote["reply"]["models"] == native["reply"]["models"]


def test_apply_and_restore_over_ssh(request_driver, lm_home, remote_env, tmp_path):
    before = {p.relative_to(cfg(lm_home)).as_posix(): p.read_text()
              for p in cfg(lm_home).rglob("*.json")}
    data = tmp_path / "data"
    saved, scan = drive(request_driver, data, [("/api/settings", SSH_SETTINGS),
                                               ("/api/scan", None)], remote_env)
    variants = [v for m in scan["reply"]["models"] for v in m["variants"]]
    proposed = {v["rel"]: v["proposed_text"] for v in variants
                if v["proposed_text"] != v["current_text"]}
    assert len(proposed) >= 2, variants

    answers = drive(request_driver, data, [
        ("/api/scan", None),
        ("/api/apply", {"rels": sorted(proposed)}),
    ], remote_env)
    applied = answers[1]
    assert applied["ok"], applied
    assert applied["reply"]["written"] == sorted(proposed)
    assert not applied["reply"].get("verify_failed")
    for rel, text in proposed.items():
        assert (cfg(lm_home) / rel).read_text() == text

    snapshot = applied["reply"]["snapshot_id"]
    (restored,) = drive(request_driver, data, [("/api/restore", {"snapshot_id": snapshot})],
                        remote_env)
    assert restored["ok"], restored
    after = {p.relative_to(cfg(lm_home)).as_posix(): p.read_text()
             for p in cfg(lm_home).rglob("*.json")}
    assert after == before
    # The files that did not exist before are gone again, with their emptied folders.
    for rel in set(proposed) - set(before):
        assert not (cfg(lm_home) / rel).parent.exists()


def test_machine_name_refiles_the_address(request_driver, lm_home, remote_env, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    conn = sqlite3.connect(data / "lorvane.db")
    conn.executescript(schema_sql())
    conn.execute("INSERT INTO benchmarks (created_at, target, rel, kind, result) "
                 "VALUES ('2026-01-01T00:00:00Z', '127.0.0.1', 'm.json', 'speed', '{}')")
    rel = "pub/beta-GGUF/beta-Q8_0.gguf.json"
    swapped = '{"load": {"fields": [{"key": "llm.load.contextLength", "value": 2048}]}}'
    conn.execute("INSERT INTO pending_restores (target, rel, text, created_at) "
                 "VALUES ('127.0.0.1', ?, ?, '2026-01-01T00:00:00Z')", (rel, swapped))
    conn.commit()
    conn.close()

    saved, scan = drive(request_driver, data, [("/api/settings", SSH_SETTINGS),
                                               ("/api/scan", None)], remote_env)
    assert scan["ok"], scan
    name = getpass.getuser() + "@" + socket.gethostname().split(".")[0].lower()
    assert scan["reply"]["target"] == name
    conn = sqlite3.connect(data / "lorvane.db")
    assert conn.execute("SELECT target FROM benchmarks").fetchall() == [(name,)]
    # The re-filed swap was put back on the remote computer by the scan's recovery.
    assert conn.execute("SELECT COUNT(*) FROM pending_restores").fetchone() == (0,)
    conn.close()
    assert (cfg(lm_home) / rel).read_text() == swapped
    assert scan["reply"].get("restored_pending") == [rel]


def test_the_program_sends_this_agent_byte_for_byte(request_driver, tmp_path, monkeypatch):
    seen = tmp_path / "stdin"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ssh").write_text("#!/bin/sh\ncat > %s\nexit 1\n" % seen)
    (bin_dir / "ssh").chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])
    drive(request_driver, tmp_path / "data", [("/api/settings", SSH_SETTINGS),
                                              ("/api/scan", None)], {})
    first, rest = seen.read_bytes().split(b"\n", 1)
    assert first.startswith(b"REQUEST = ")
    assert rest == AGENT_PATH.read_bytes()
