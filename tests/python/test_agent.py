"""The host agent as a program (python -, as SSH runs it) and in-process (`handle`): envelope,
operations, config writes, lms calls and memory."""

import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import AGENT_PATH, envelope, lms_calls, model_gguf, run_agent


# --- As a program ----------------------------------------------------------------------------

def test_request_line_and_environment_give_the_same_reply(lm_home):
    by_line = run_agent({"op": "whoami"})
    by_env = run_agent(env_request=json.dumps({"op": "whoami"}))
    assert by_line.returncode == 0 and by_env.returncode == 0
    a, b = envelope(by_line.stdout), envelope(by_env.stdout)
    assert a == b and a["ok"] is True
    assert set(a["result"]) == {"hostname", "user"} and a["result"]["hostname"]


def test_environment_request_wins_over_the_request_line(lm_home):
    done = run_agent({"op": "nope"}, env_request=json.dumps({"op": "whoami"}))
    assert envelope(done.stdout)["ok"] is True


def test_unknown_op_is_a_key_error_envelope(lm_home):
    done = run_agent({"op": "explode"})
    assert done.returncode == 0
    assert envelope(done.stdout) == {"ok": False, "error": "KeyError: 'explode'"}


def test_no_request_at_all_writes_no_marker():
    done = run_agent(None)
    assert done.returncode != 0
    assert "<<<LORVANE-JSON>>>" not in done.stdout
    assert "NameError" in done.stderr and "REQUEST" in done.stderr


def test_reply_is_plain_json_with_non_ascii_escaped(lm_home):
    rel = "pub/alpha-GGUF/alpha-Q4_K_M.gguf.json"
    text = '{"note": "caf\u00e9 \u2014 \u6f22"}'
    done = run_agent({"op": "write", "files": {rel: text}})
    assert done.stdout.isascii()
    body = done.stdout[len("<<<LORVANE-JSON>>>"):-len("<<<END-LORVANE-JSON>>>\n")]
    assert body.startswith('{"ok": true, "result": {"configs": {')  # default separators
    assert envelope(done.stdout)["result"]["configs"][rel] == text


def cut_like_the_application(stdout):
    """The reply as the application reads it: after the first begin marker, up to the first end
    marker, every text strictly UTF-8 (its JSON reader refuses lone surrogates, NaN and
    Infinity)."""
    body = stdout.split("<<<LORVANE-JSON>>>", 1)[1].split("<<<END-LORVANE-JSON>>>", 1)[0]

    def strict(value):
        if isinstance(value, str):
            value.encode("utf-8")
        elif isinstance(value, dict):
            for k, v in value.items():
                strict(k)
                strict(v)
        elif isinstance(value, list):
            for v in value:
                strict(v)
    def refuse(word):
        raise ValueError("not JSON: " + word)
    reply = json.loads(body, parse_constant=refuse)
    strict(reply)
    return reply


def test_texts_from_files_cannot_break_the_reply(lm_home):
    folder = lm_home / "models" / "pub" / "odd"
    model_gguf(folder / "marker.gguf", extra=[("general.name", 8, "<<<END-LORVANE-JSON>>> x"),
                                              ("odd.nan", 6, float("nan")),
                                              ("odd.list", 9, (12, [float("-inf"), 0.5]))])
    # A name that is not UTF-8 (an old archive's Latin-1 name).
    model_gguf(os.fsdecode(bytes(folder) + b"/caf\xe9.gguf"))
    note = '{"note": "<<<END-LORVANE-JSON>>>"}'
    rel = "pub/odd/marker.gguf.json"
    written = cut_like_the_application(run_agent({"op": "write", "files": {rel: note}}).stdout)
    assert written["result"]["configs"][rel] == note
    reply = cut_like_the_application(run_agent({"op": "probe"}).stdout)
    assert reply["ok"] is True
    models = {m["rel"]: m for m in reply["result"]["models"]}
    header = models["pub/odd/marker.gguf"]["gguf"]
    assert header["general.name"] == "<<<END-LORVANE-JSON>>> x"
    assert header["odd.nan"] is None and header["odd.list"] == [None, 0.5]
    assert "pub/odd/caf\ufffd.gguf" in models
    assert reply["result"]["configs"][rel] == note


def test_a_request_that_is_not_json_fails_in_the_envelope():
    done = run_agent(env_request="{not json")
    reply = envelope(done.stdout)
    assert reply["ok"] is False and reply["error"].startswith("JSONDecodeError: ")


# --- Dispatch and errors in-process ---------------------------------------------------------------

@pytest.mark.parametrize("request_, error", [
    ({}, "KeyError: 'op'"),
    ({"op": "estimate"}, "KeyError: 'model_key'"),
    ({"op": "load", "model_key": "pub/alpha"}, "KeyError: 'identifier'"),
    ({"op": "write"}, "KeyError: 'files'"),
])
def test_missing_members_fail_as_key_errors(agent, lm_home, request_, error):
    assert agent.handle(request_) == {"ok": False, "error": error}


# --- write ---------------------------------------------------------------------------------

def cfg(home):
    return Path(home) / ".internal" / "user-concrete-model-default-config"


@pytest.fixture
def outside(tmp_path):
    folder = tmp_path / "outside"
    folder.mkdir()
    (folder / "victim.json").write_text("{}")
    return folder


@pytest.mark.parametrize("rel, error", [
    ("../escape.json", "ValueError: refusing to touch a path outside the config folder: ../escape.json"),
    ("pub/../../../outside/victim.json",
     "ValueError: refusing to touch a path outside the config folder: pub/../../../outside/victim.json"),
    ("/etc/lorvane-test.json", "ValueError: refusing to touch a path outside the config folder: /etc/lorvane-test.json"),
    ("link/victim.json", "ValueError: refusing to touch a path outside the config folder: link/victim.json"),
    ("pub/notes.txt", "ValueError: only .json config files may be written: pub/notes.txt"),
    ("pub/upper.JSON", "ValueError: only .json config files may be written: pub/upper.JSON"),
])
def test_write_refuses_paths_and_writes_nothing(agent, lm_home, outside, rel, error):
    (cfg(lm_home) / "link").symlink_to(outside)
    before = sorted(p for p in cfg(lm_home).rglob("*"))
    good = "pub/new/model.gguf.json"
    reply = agent.handle({"op": "write", "files": {good: "{}", rel: "{}"}})
    assert reply == {"ok": False, "error": error}
    assert sorted(p for p in cfg(lm_home).rglob("*")) == before
    assert (outside / "victim.json").read_text() == "{}"
    assert not (cfg(lm_home) / "pub" / "new").exists()


def test_write_checks_json_before_writing_anything(agent, lm_home):
    reply = agent.handle({"op": "write", "files": {"a/b.gguf.json": "{}", "a/c.gguf.json": "{\"x\": "}})
    assert reply["ok"] is False and reply["error"].startswith("JSONDecodeError: ")
    assert not (cfg(lm_home) / "a").exists()


def test_write_creates_folders_keeps_line_endings_and_leaves_no_temporary_files(agent, lm_home):
    text = '{\r\n  "load": {"fields": []}\n}'
    rel = "newpub/newmodel/file.gguf.json"
    reply = agent.handle({"op": "write", "files": {rel: text}})
    assert reply["ok"], reply
    assert reply["result"]["configs"][rel] == text
    assert (cfg(lm_home) / rel).read_bytes() == text.encode()
    leftovers = [p for p in cfg(lm_home).rglob("*") if p.name.startswith(".lorvane-")]
    assert leftovers == []


def test_write_replaces_an_existing_file_in_request_order(agent, lm_home):
    rel = "pub/alpha-GGUF/alpha-Q4_K_M.gguf.json"
    reply = agent.handle({"op": "write", "files": {rel: '{"v": 1}'}})
    assert reply["result"]["configs"][rel] == '{"v": 1}'


def test_deleting_the_last_file_removes_emptied_folders_but_not_the_config_folder(agent, lm_home):
    rel = "pub/alpha-GGUF/alpha-Q4_K_M.gguf.json"
    reply = agent.handle({"op": "write", "files": {rel: None}})
    assert reply == {"ok": True, "result": {"configs": {}}}
    assert cfg(lm_home).is_dir()
    assert list(cfg(lm_home).iterdir()) == []
    # A second delete of the same key is no error.
    assert agent.handle({"op": "write", "files": {rel: None}})["ok"] is True


def test_deleting_stops_at_the_first_folder_still_in_use(agent, lm_home):
    keep = "pub/other/keep.gguf.json"
    gone = "pub/alpha-GGUF/alpha-Q4_K_M.gguf.json"
    agent.handle({"op": "write", "files": {keep: "{}"}})
    reply = agent.handle({"op": "write", "files": {gone: None}})
    assert set(reply["result"]["configs"]) == {keep}
    assert not (cfg(lm_home) / "pub" / "alpha-GGUF").exists()
    assert (cfg(lm_home) / "pub" / "other").is_dir()


def test_configs_lists_json_files_sorted_with_slash_keys(agent, lm_home):
    agent.handle({"op": "write", "files": {"b/x.gguf.json": "{}", "a/y.gguf.json": "[]"}})
    (cfg(lm_home) / "a" / "notes.txt").write_text("skip me")
    keys = list(agent.handle({"op": "configs"})["result"])
    assert keys == sorted(keys) and "a/y.gguf.json" in keys and "a/notes.txt" not in keys


def test_configs_without_a_config_folder_is_empty(agent, tmp_path, monkeypatch):
    monkeypatch.setenv("LMSTUDIO_HOME", str(tmp_path / "empty-home"))
    assert agent.handle({"op": "configs"}) == {"ok": True, "result": {}}


# --- load, unload, estimate (through the fake lms) -------------------------------------------

BASE_LOAD = ["load", "pub/alpha", "--identifier", "lorvane-benchmark", "-y", "-c", "8192",
             "--ttl", "900"]


@pytest.mark.parametrize("extra, args", [
    ({}, BASE_LOAD),
    ({"mtp": None}, BASE_LOAD),
    ({"mtp": False}, BASE_LOAD + ["--no-speculative-draft-mtp"]),
    ({"mtp": True}, BASE_LOAD + ["--speculative-draft-mtp"]),
    ({"draft": "pub/beta"},
     BASE_LOAD + ["--speculative-draft-simple", "--speculative-draft-model", "pub/beta"]),
    ({"draft": ""}, BASE_LOAD),
    ({"context": 32768, "ttl": 60},
     ["load", "pub/alpha", "--identifier", "lorvane-benchmark", "-y", "-c", "32768", "--ttl", "60"]),
])
def test_load_arguments(agent, lm_home, extra, args):
    reply = agent.handle(dict({"op": "load", "model_key": "pub/alpha",
                               "identifier": "lorvane-benchmark"}, **extra))
    assert reply == {"ok": True, "result": {"message": "Model loaded successfully in 1.23s."}}
    assert lms_calls(lm_home)[-1] == args


@pytest.mark.parametrize("members, error", [
    ({"identifier": "a" * 65}, "ValueError: bad model key or identifier"),
    ({"identifier": "-bench"}, "ValueError: bad model key or identifier"),
    ({"identifier": "bench\n"}, "ValueError: bad model key or identifier"),
    ({"identifier": "has space"}, "ValueError: bad model key or identifier"),
    ({"model_key": "--help"}, "ValueError: bad model key or identifier"),
    ({"draft": "-x"}, "ValueError: bad draft model key"),
])
def test_load_refuses_bad_arguments_without_running_lms(agent, lm_home, members, error):
    request = dict({"op": "load", "model_key": "pub/alpha", "identifier": "bench"}, **members)
    assert agent.handle(request) == {"ok": False, "error": error}
    assert lms_calls(lm_home) == []


def test_identifier_of_64_characters_is_accepted(agent, lm_home):
    ident = "a" * 64
    assert agent.handle({"op": "load", "model_key": "pub/alpha", "identifier": ident})["ok"]


def test_load_failure_reports_the_first_two_detail_lines(agent, lm_home, monkeypatch):
    monkeypatch.setenv("FAKE_LMS_FAIL", "load")
    reply = agent.handle({"op": "load", "model_key": "pub/alpha", "identifier": "bench"})
    assert reply == {"ok": False, "error": "RuntimeError: lms load failed: Error: Failed to load "
                                           "model Error: Not enough memory to load the model"}


def test_load_of_an_unknown_model_fails_with_lms_text(agent, lm_home):
    reply = agent.handle({"op": "load", "model_key": "pub/missing", "identifier": "bench"})
    assert reply == {"ok": False, "error": "RuntimeError: lms load failed: Error: Model not found"}


def test_load_output_is_cleaned_of_escapes_and_hints(agent, lm_home):
    lms = lm_home / "bin" / "lms"
    lms.write_text("#!/bin/sh\nprintf '\\033[?25l\\rLoading x 10%%\\r\\033[K\\033[?25h'\n"
                   "printf 'lms tip\\nTo do this\\n$ lms ls\\n\\033[31mError: boom\\033[0m\\nsecond\\nthird\\n' >&2\n"
                   "exit 1\n")
    reply = agent.handle({"op": "load", "model_key": "k", "identifier": "bench"})
    assert reply["error"] == "RuntimeError: lms load failed: Error: boom second"


def test_load_without_success_line_fails_even_with_exit_zero(agent, lm_home):
    (lm_home / "bin" / "lms").write_text("#!/bin/sh\nexit 0\n")
    reply = agent.handle({"op": "load", "model_key": "k", "identifier": "bench"})
    assert reply["error"] == "RuntimeError: lms load failed: no output"


def test_unload(agent, lm_home):
    agent.handle({"op": "load", "model_key": "pub/alpha", "identifier": "bench"})
    reply = agent.handle({"op": "unload", "identifier": "bench"})
    assert reply == {"ok": True, "result": {"unloaded": True, "message": 'Model "bench" unloaded.'}}
    assert lms_calls(lm_home)[-1] == ["unload", "bench"]
    assert agent.handle({"op": "unload", "identifier": "-all"}) == {
        "ok": False, "error": "ValueError: bad identifier"}


def test_unload_failure_is_reported_not_raised(agent, lm_home, monkeypatch):
    monkeypatch.setenv("FAKE_LMS_FAIL", "unload")
    reply = agent.handle({"op": "unload", "identifier": "bench"})
    assert reply == {"ok": True, "result": {"unloaded": False,
                                            "message": "Error: LM Studio is not running"}}


def test_estimate_reads_lms_totals(agent, lm_home):
    reply = agent.handle({"op": "estimate", "model_key": "pub/alpha", "contexts": [8192, 131072]})
    assert reply["ok"], reply
    folder = lm_home / "models" / "pub" / "alpha-GGUF"
    files = sum(p.stat().st_size for p in folder.iterdir())  # the model and its projector
    per_token = 4 * (64 + 64) * 2 * 2  # 4 layers, 2 KV heads of 512 / 8, f16 keys and values
    for context in (8192, 131072):
        exact = files + per_token * context + 384 * 1024 ** 2
        # lms prints MiB with two decimals
        assert abs(reply["result"][str(context)] - exact) <= 0.005 * 1024 ** 2
    assert sorted(lms_calls(lm_home)[-2:]) == [
        ["load", "pub/alpha", "--estimate-only", "-y", "-c", c] for c in ("131072", "8192")]


def test_estimate_of_several_keys_runs_four_lms_at_a_time(agent, lm_home, monkeypatch):
    monkeypatch.setenv("FAKE_LMS_ESTIMATE_DELAY", "0.5")
    keys = ["pub/alpha", "pub/beta", "pub/alpha", "pub/beta"]
    started = time.monotonic()
    reply = agent.handle({"op": "estimate", "model_keys": keys, "contexts": [8192, 131072]})
    took = time.monotonic() - started
    assert reply["ok"], reply
    assert set(reply["result"]) == {"pub/alpha", "pub/beta"}
    for totals in reply["result"].values():
        assert set(totals) == {"8192", "131072"} and totals["131072"] > totals["8192"] > 0
    single = agent.handle({"op": "estimate", "model_key": "pub/beta", "contexts": [8192]})
    assert single["result"] == {"8192": reply["result"]["pub/beta"]["8192"]}
    # 8 runs of half a second: 4 s one after another, about 1 s four at a time.
    assert took < 2.5
    assert agent.handle({"op": "estimate", "model_keys": ["pub/alpha", "-h"]}) == {
        "ok": False, "error": "ValueError: bad model key"}


def test_estimate_of_a_model_whose_file_is_gone_fails_like_lms(agent, lm_home):
    (lm_home / "models" / "pub" / "beta-GGUF" / "beta-Q8_0.gguf").unlink()
    reply = agent.handle({"op": "estimate", "model_key": "pub/beta", "contexts": [8192]})
    assert reply == {"ok": True, "result": {"8192": None}}


@pytest.mark.parametrize("line, total", [
    ("Estimated Total Memory: 9.50 GB", 9.5e9),
    ("  Estimated Total Memory:   512.00 MiB  ", 512 * 1048576),
    ("Estimated Total Memory: 2048 B", 2048),
    ("Estimated Total Memory: 1.50 TiB", 1.5 * 1024 ** 4),
    ("Estimated Total Memory: 512 Bytes", 512),
    ("Estimated Total Memory: 1.50 parsecs", None),
    ("Estimated GPU Memory:   3.00 GiB", None),
])
def test_estimate_line_parsing(agent, lm_home, line, total):
    (lm_home / "bin" / "lms").write_text("#!/bin/sh\necho 'Model: k' >&2\necho '%s' >&2\n" % line)
    reply = agent.handle({"op": "estimate", "model_key": "k", "contexts": [8192]})
    assert reply == {"ok": True, "result": {"8192": total}}


def test_estimate_last_line_wins_and_bad_numbers_fail(agent, lm_home):
    lms = lm_home / "bin" / "lms"
    lms.write_text("#!/bin/sh\necho 'Estimated Total Memory: 1.00 GiB'\n"
                   "echo 'Estimated Total Memory: 2.00 GiB' >&2\n")
    assert agent.handle({"op": "estimate", "model_key": "k", "contexts": [4096]})["result"] == {
        "4096": 2 * 1024 ** 3}
    lms.write_text("#!/bin/sh\necho 'Estimated Total Memory: lots GiB' >&2\n")
    assert agent.handle({"op": "estimate", "model_key": "k"})["error"].startswith("ValueError: ")


def test_estimate_default_contexts(agent, lm_home):
    reply = agent.handle({"op": "estimate", "model_key": "pub/beta"})
    assert list(reply["result"]) == ["8192", "131072"]


@pytest.mark.parametrize("op", ["estimate", "load", "unload"])
def test_without_lms_operations_fail_plainly(agent, tmp_path, monkeypatch, op):
    monkeypatch.setenv("LMSTUDIO_HOME", str(tmp_path))
    monkeypatch.setenv("PATH", "/nonexistent")
    reply = agent.handle({"op": op, "model_key": "pub/alpha", "identifier": "bench"})
    assert reply == {"ok": False, "error": "RuntimeError: lms CLI not found"}


def test_estimate_refuses_an_option_as_key(agent, lm_home):
    assert agent.handle({"op": "estimate", "model_key": "-h"}) == {
        "ok": False, "error": "ValueError: bad model key"}


# --- memstat -------------------------------------------------------------------------------

@pytest.mark.skipif(platform.system() != "Linux", reason="reads /proc/meminfo")
def test_memstat_on_linux_matches_meminfo(agent):
    used = agent.handle({"op": "memstat"})["result"]["used_bytes"]
    info = {}
    for line in Path("/proc/meminfo").read_text().splitlines():
        name, _, rest = line.partition(":")
        info[name] = int(rest.split()[0]) * 1024
    expected = info["MemTotal"] - info["MemAvailable"]
    assert 0 < used < info["MemTotal"]
    assert abs(used - expected) < 0.05 * info["MemTotal"]


@pytest.mark.parametrize("machine, wired, unified, limit", [
    ("arm64", "0\n", True, None),
    ("arm64", "49152\n", True, 49152 * 1048576),
    ("arm64", "sysctl: unknown oid 'iogpu.wired_limit_mb'", True, None),
    ("x86_64", "", False, None),
])
def test_memory_on_macos(agent, monkeypatch, machine, wired, unified, limit):
    monkeypatch.setattr(agent.platform, "system", lambda: "Darwin")
    monkeypatch.setattr(agent.platform, "machine", lambda: machine)
    monkeypatch.setattr(agent.shutil, "which", lambda name: None)
    printed = {"hw.memsize": "68719476736\n", "iogpu.wired_limit_mb": wired}
    monkeypatch.setattr(agent, "run", lambda args, timeout: (0, printed[args[-1]], ""))
    assert agent.memory() == {"total_bytes": 68719476736, "vram_bytes": None,
                              "unified": unified, "gpu_wired_limit_bytes": limit}


@pytest.mark.parametrize("printed, vram", [
    ("24576\n24576\n", 2 * 24576 * 1048576),
    ("0\n", 0),
    ("[N/A]\n", None),
])
def test_memory_adds_up_nvidia_gpus(agent, monkeypatch, printed, vram):
    monkeypatch.setattr(agent.shutil, "which", lambda name: "/usr/bin/" + name)
    monkeypatch.setattr(agent, "run", lambda args, timeout: (0, printed, ""))
    assert agent.memory()["vram_bytes"] == vram


VM_STAT = """Mach Virtual Memory Statistics: (page size of 16384 bytes)
Pages free:                               12345.
Pages active:                            100000.
Pages inactive:                           99999.
Pages wired down:                         50000.
"Translation faults":                  12345678.
Pages occupied by compressor:             25000.
"""


def test_memstat_on_macos_adds_active_wired_and_compressed_pages(agent, monkeypatch):
    monkeypatch.setattr(agent.platform, "system", lambda: "Darwin")
    monkeypatch.setattr(agent, "run", lambda args, timeout: (0, VM_STAT, ""))
    assert agent.handle({"op": "memstat"}) == {
        "ok": True, "result": {"used_bytes": (100000 + 50000 + 25000) * 16384}}


def test_memstat_elsewhere_fails(agent, monkeypatch):
    monkeypatch.setattr(agent.platform, "system", lambda: "Plan9")
    assert agent.handle({"op": "memstat"}) == {
        "ok": False, "error": "RuntimeError: Can't read memory use on Plan9"}


# --- Python version ------------------------------------------------------------------------

VERMIN = [sys.executable, "-c", "import sys, vermin; sys.exit(vermin.main())"]


def test_agent_needs_nothing_newer_than_python_3_8():
    done = subprocess.run(VERMIN + ["-t=3.8-", "--no-tips", "--violations", "--eval-annotations",
                                    str(AGENT_PATH)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_vermin_check_catches_newer_syntax(tmp_path):
    newer = tmp_path / "newer.py"
    newer.write_text("def f(x):\n    match x:\n        case 1:\n            return 'x'.removeprefix('y')\n")
    done = subprocess.run(VERMIN + ["-t=3.8-", "--no-tips", "--violations", str(newer)], capture_output=True, text=True)
    assert done.returncode != 0


def test_agent_uses_only_the_standard_library():
    import ast
    names = set()
    for node in ast.walk(ast.parse(AGENT_PATH.read_text())):
        if isinstance(node, ast.Import):
            names |= {a.name.split(".")[0] for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            names.add((node.module or "").split(".")[0])
    assert names <= set(sys.stdlib_module_names), names - set(sys.stdlib_module_names)
