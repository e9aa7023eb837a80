"""The stand-in LM Studio server, driven by the real `lmstudio` SDK and by the fake `lms`."""

import json
import math
import signal
import subprocess
import sys
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import httpx
import httpx_ws
import lmstudio as lms
import pytest

from conftest import RIG

sys.path.insert(0, str(RIG))
import lms_server  # noqa: E402
from lms_server import StandIn, configure, count_tokens  # noqa: E402

BIG = "qwen2.5-7b-instruct"
SMALL = "qwen2.5-0.5b-instruct"
GEMMA = "gemma-3-12b-it"  # its sample config file saves context 32768
GEMMA_CONFIG = ".internal/user-concrete-model-default-config/lmstudio-community/gemma-3-12b-it-GGUF/" \
               "gemma-3-12b-it-Q4_K_M.gguf.json"
PROMPT = "Summarise how distributed systems fail and what engineers do about it"  # 11 words


@pytest.fixture
def home(sample_home):
    configure(sample_home, tokens_per_second=2000, time_to_first_token_s=0.01, load_s=0.02)
    return sample_home


@pytest.fixture
def server(home):
    with StandIn(home).start() as s:
        yield s


@pytest.fixture
def client(server):
    with lms.Client("127.0.0.1:%d" % server.port) as c:
        yield c


def lms_cli(home, *args):
    return subprocess.run([str(home / "bin" / "lms"), *args], capture_output=True, text=True,
                          timeout=30)


def calls(home):
    return [json.loads(line) for line in (home / "rig" / "lms-server-calls.jsonl").read_text().splitlines()]


def loaded_file(home):
    return json.loads((home / "rig" / "lms-loaded.json").read_text())


def test_token_count_is_four_thirds_of_the_words():
    assert [count_tokens(t) for t in ("", "one", "one two", "a b c", PROMPT)] == [0, 1, 3, 4, 15]


def test_sdk_load_respond_info_count_unload(home, server, client):
    configure(home, BIG, tokens_per_second=400, time_to_first_token_s=0.2, load_s=0.3)
    started = time.monotonic()
    model = client.llm.load_new_instance(BIG, "bench-1", ttl=600, config={"contextLength": 8192})
    assert time.monotonic() - started >= 0.3
    started = time.monotonic()
    result = model.respond(PROMPT, config={"maxTokens": 80, "temperature": 0.7})
    took = time.monotonic() - started
    stats = result.stats
    assert (stats.stop_reason, stats.tokens_per_second, stats.time_to_first_token_sec) \
        == ("maxPredictedTokensReached", 400.0, 0.2)
    assert (stats.prompt_tokens_count, stats.predicted_tokens_count, stats.total_tokens_count) \
        == (15, 80, 95)
    assert stats.total_draft_tokens_count is None
    assert len(result.content.split()) == 80
    assert 0.2 + 80 / 400 <= took < 0.2 + 80 / 400 + 0.3
    info = model.get_info()
    assert (info.identifier, info.model_key, info.context_length) == ("bench-1", BIG, 8192)
    assert model.count_tokens(PROMPT) == stats.prompt_tokens_count
    assert len(model.tokenize(PROMPT)) == 15
    assert loaded_file(home)[0] == {"identifier": "bench-1", "modelKey": BIG, "path": info.path,
                                    "contextLength": 8192, "mtp": False, "draft": None,
                                    "ttlMs": 600000}
    model.unload()
    assert client.llm.list_loaded() == [] and loaded_file(home) == []
    endpoints = [(c["kind"], c["endpoint"]) for c in calls(home) if c["kind"] != "http"]
    assert endpoints == [("channel", "loadModel"), ("channel", "predict"), ("rpc", "getModelInfo"),
                         ("rpc", "countTokens"), ("rpc", "tokenize"), ("rpc", "unloadModel"),
                         ("rpc", "listLoaded")]
    predict = [c for c in calls(home) if c["endpoint"] == "predict"][0]["parameter"]
    assert predict["modelSpecifier"] == {"type": "query", "query": {"identifier": "bench-1"}}


@pytest.mark.parametrize("settings, limit, wall, ttft, reason", [
    ({}, 60, 0.01 + 60 / 2000, 0.01, "maxPredictedTokensReached"),
    # Prompt processing adds prompt tokens / speed to the time to first token.
    ({"prompt_tokens_per_second": 50}, 20, 0.01 + 15 / 50 + 20 / 2000, 0.01 + 15 / 50,
     "maxPredictedTokensReached"),
    # A stall counts in the wall time only.
    ({"slow_s": 0.4}, 20, 0.4 + 0.01 + 20 / 2000, 0.01, "maxPredictedTokensReached"),
    # Without a limit the reply ends on its own.
    ({}, None, 0.01 + lms_server.DEFAULT_REPLY_TOKENS / 2000, 0.01, "eosFound"),
    # A speed of 0 is reported as such and the reply still ends.
    ({"tokens_per_second": 0}, 20, 0.01, 0.01, "maxPredictedTokensReached"),
], ids=["plain", "prompt-speed", "slow", "no-limit", "zero-speed"])
def test_reply_timing_follows_the_settings(home, server, client, settings, limit, wall, ttft, reason):
    configure(home, BIG, **settings)
    model = client.llm.load_new_instance(BIG, "bench")
    config = {"maxTokens": limit} if limit else {"maxTokens": False}
    started = time.monotonic()
    stats = model.respond(PROMPT, config=config).stats
    took = time.monotonic() - started
    assert wall <= took < wall + 0.3
    assert stats.time_to_first_token_sec == pytest.approx(ttft)
    assert stats.tokens_per_second == settings.get("tokens_per_second", 2000)
    assert stats.stop_reason == reason
    assert stats.predicted_tokens_count == (limit or lms_server.DEFAULT_REPLY_TOKENS)


MTP = {"tokens_per_second": 615.5, "draft_tokens": 120, "accepted": 90}
DRAFT = {"tokens_per_second": 552.25, "draft_tokens": 100, "accepted": 37}


@pytest.mark.parametrize("flags, expected", [
    (["--speculative-draft-mtp"], (615.5, None, 120, 90, 30)),
    (["--speculative-draft-simple", "--speculative-draft-model", SMALL], (552.25, SMALL, 100, 37, 63)),
    (["--no-speculative-draft-mtp"], (2000.0, None, None, None, None)),
], ids=["mtp", "draft", "plain"])
def test_lms_load_with_drafting_shows_draft_counts(home, server, client, flags, expected):
    configure(home, BIG, mtp=MTP, drafts={SMALL: DRAFT})
    done = lms_cli(home, "load", BIG, "--identifier", "bench", "-y", "-c", "8192", *flags)
    assert done.returncode == 0, done.stderr
    stats = client.llm.model("bench").respond(PROMPT, config={"maxTokens": 64}).stats
    assert (stats.tokens_per_second, stats.used_draft_model_key, stats.total_draft_tokens_count,
            stats.accepted_draft_tokens_count, stats.rejected_draft_tokens_count) == expected
    if expected[2] is not None:
        assert stats.ignored_draft_tokens_count == 0


def test_drafting_without_settings_produces_no_drafts(home, server, client):
    assert lms_cli(home, "load", BIG, "--identifier", "bench", "--speculative-draft-mtp").returncode == 0
    stats = client.llm.model("bench").respond(PROMPT, config={"maxTokens": 16}).stats
    assert (stats.total_draft_tokens_count, stats.accepted_draft_tokens_count) == (0, 0)


def test_draft_model_asked_for_per_prediction(home, server, client):
    configure(home, BIG, drafts={SMALL: DRAFT})
    model = client.llm.load_new_instance(BIG, "bench")
    stats = model.respond(PROMPT, config={"maxTokens": 64, "draftModel": SMALL}).stats
    assert (stats.used_draft_model_key, stats.accepted_draft_tokens_count) == (SMALL, 37)


def test_saved_config_file_applies_to_loads_by_either_side(home, server, client):
    # The per-model file decides what a load leaves unset: context, and Draft MTP under the key
    # this system writes.
    path = home / GEMMA_CONFIG
    doc = json.loads(path.read_text())
    doc["load"]["fields"].append({"key": "llm.load.speculativeDecoding.draftMtp", "value": True})
    path.write_text(json.dumps(doc))
    configure(home, GEMMA, mtp=MTP)
    model = client.llm.load_new_instance(GEMMA, "by-sdk")
    assert model.get_context_length() == 32768
    assert model.respond(PROMPT, config={"maxTokens": 8}).stats.total_draft_tokens_count == 120
    assert lms_cli(home, "load", GEMMA, "--identifier", "by-lms", "-c", "4096",
                   "--no-speculative-draft-mtp").returncode == 0
    by_lms = client.llm.model("by-lms")
    assert by_lms.get_context_length() == 4096
    assert by_lms.respond(PROMPT, config={"maxTokens": 8}).stats.total_draft_tokens_count is None


def test_model_by_variant_key_loads_once_with_the_variant_settings(home, client):
    configure(home, "qwen/qwen3-8b", tokens_per_second=700, time_to_first_token_s=0.02)
    configure(home, "qwen/qwen3-8b@q8_0", tokens_per_second=900)
    first = client.llm.model("qwen/qwen3-8b@q8_0")
    again = client.llm.model("qwen/qwen3-8b@q8_0")
    assert first.identifier == again.identifier == "qwen/qwen3-8b"
    assert loaded_file(home) == [{"identifier": "qwen/qwen3-8b", "modelKey": "qwen/qwen3-8b@q8_0",
                                  "path": "qwen/qwen3-8b", "contextLength": 4096, "mtp": False,
                                  "draft": None, "ttlMs": 3600000}]
    stats = again.respond(PROMPT, config={"maxTokens": 8}).stats
    assert (stats.tokens_per_second, stats.time_to_first_token_sec) == (900.0, 0.02)
    assert [c["endpoint"] for c in calls(home) if c["kind"] == "channel"] == ["getOrLoad"] * 2 + ["predict"]


def test_a_variant_loads_by_its_own_file_with_its_library_entry_settings(home, client):
    """What the app does for a variant LM Studio has not selected: load it by its path."""
    configure(home, "qwen/qwen3-8b", tokens_per_second=777)
    q8 = "lmstudio-community/Qwen3-8B-GGUF/Qwen3-8B-Q8_0.gguf"
    model = client.llm.load_new_instance(q8, "lorvane-benchmark", ttl=60)
    info = model.get_info()
    assert (info.model_key, info.format) == (q8, "gguf")
    assert info.size_bytes > 8 * 1024 ** 3  # the Q8_0 file, not the selected Q4_K_M
    assert model.respond(PROMPT, config={"maxTokens": 8}).stats.tokens_per_second == 777.0
    # The listings still show the library, not every file.
    assert q8 not in [m.model_key for m in client.list_downloaded_models()]


def test_loaded_state_is_shared_with_lms(home, server, client):
    done = lms_cli(home, "load", BIG, "--identifier", "from-lms", "-c", "16384", "--ttl", "60")
    assert done.returncode == 0, done.stderr
    assert [m.identifier for m in client.llm.list_loaded()] == ["from-lms"]
    assert client.llm.model("from-lms").get_info().context_length == 16384
    assert loaded_file(home)[0]["ttlMs"] == 60000

    client.llm.load_new_instance(SMALL, "from-sdk")
    done = lms_cli(home, "unload", "from-sdk")
    assert 'Model "from-sdk" unloaded.' in done.stderr
    client.llm.unload("from-lms")
    assert client.llm.list_loaded() == [] and loaded_file(home) == []
    assert "Cannot find a model" in lms_cli(home, "unload", "from-lms").stderr

    # The older identifier-only form still reads, with the model found in the library.
    (home / "rig" / "lms-loaded.json").write_text(json.dumps([SMALL]))
    info = client.llm.model(SMALL).get_info()
    assert (info.identifier, info.model_key, info.path) == (
        SMALL, SMALL, "lmstudio-community/Qwen2.5-0.5B-Instruct-GGUF/Qwen2.5-0.5B-Instruct-Q8_0.gguf")


def test_identifiers_are_unique_on_both_sides(home, server, client):
    assert lms_cli(home, "load", BIG, "--identifier", "bench").returncode == 0
    with pytest.raises(lms.LMStudioServerError, match='identifier "bench" is already loaded'):
        client.llm.load_new_instance(SMALL, "bench")
    done = lms_cli(home, "load", SMALL, "--identifier", "bench")
    assert done.returncode == 1 and 'identifier "bench" is already loaded' in done.stderr
    # Without an identifier LM Studio numbers further instances of a model.
    assert [client.llm.load_new_instance(SMALL).identifier for _ in range(2)] == [SMALL, SMALL + ":2"]
    assert [i["identifier"] for i in loaded_file(home)] == ["bench", SMALL, SMALL + ":2"]


def test_concurrent_loads_lose_no_instance(home, server):
    def load(i):
        if i % 2:
            return lms_cli(home, "load", SMALL, "--identifier", "lms-%d" % i).returncode
        with lms.Client("127.0.0.1:%d" % server.port) as c:
            c.llm.load_new_instance(SMALL, "sdk-%d" % i)
        return 0
    with ThreadPoolExecutor(16) as pool:
        assert list(pool.map(load, range(16))) == [0] * 16
    assert sorted(i["identifier"] for i in loaded_file(home)) == sorted(
        ("lms-%d" if i % 2 else "sdk-%d") % i for i in range(16))


@pytest.mark.parametrize("stop, reason", [
    ("cancel", "userStopped"),
    ("sdk-unload", "modelUnloaded"),
    ("lms-unload", "modelUnloaded"),
])
def test_a_stop_ends_the_reply_promptly(home, server, client, stop, reason):
    configure(home, BIG, tokens_per_second=20)
    model = client.llm.load_new_instance(BIG, "bench")
    stream = model.respond_stream(PROMPT, config={"maxTokens": 200})  # 10 s when left alone
    fragments = iter(stream)
    next(fragments)
    started = time.monotonic()
    if stop == "cancel":
        stream.cancel()
    elif stop == "sdk-unload":
        with lms.Client("127.0.0.1:%d" % server.port) as other:
            other.llm.unload("bench")
    else:
        assert lms_cli(home, "unload", "bench").returncode == 0
    for _ in fragments:
        pass
    stats = stream.result().stats
    assert time.monotonic() - started < 1.0
    assert stats.stop_reason == reason
    assert 1 <= stats.predicted_tokens_count < 40


def test_failures_reach_the_sdk(home, server, client):
    configure(home, BIG, fail_load="Not enough memory to load the model")
    with pytest.raises(lms.LMStudioServerError, match="Not enough memory to load the model"):
        client.llm.load_new_instance(BIG, "bench")
    assert not (home / "rig" / "lms-loaded.json").exists() or loaded_file(home) == []
    done = lms_cli(home, "load", BIG, "--identifier", "bench")
    assert done.returncode == 1 and "Not enough memory to load the model" in done.stderr
    with pytest.raises(lms.LMStudioModelNotFoundError):
        client.llm.load_new_instance("nobody/nothing", "bench")
    with pytest.raises(lms.LMStudioModelNotFoundError):
        client.llm.unload("not-loaded")


def test_dropped_connection_fails_the_reply(home, server):
    configure(home, BIG, drop_after_fragments=3)
    with lms.Client("127.0.0.1:%d" % server.port) as client:
        model = client.llm.load_new_instance(BIG, "bench")
        seen = []
        started = time.monotonic()
        with pytest.raises(lms.LMStudioError):
            model.respond(PROMPT, config={"maxTokens": 50}, on_prediction_fragment=seen.append)
        assert time.monotonic() - started < 5
        assert len(seen) == 3


def test_nan_speed_is_sent_as_nan(home, server, client):
    configure(home, BIG, nan_stats=True)
    stats = client.llm.load_new_instance(BIG, "bench").respond(PROMPT, config={"maxTokens": 4}).stats
    assert math.isnan(stats.tokens_per_second) and stats.predicted_tokens_count == 4


def test_websocket_ping_is_answered_and_auth_is_checked(server):
    with httpx_ws.connect_ws("ws://127.0.0.1:%d/llm" % server.port,
                             keepalive_ping_interval_seconds=None) as ws:
        ws.send_json({"authVersion": 1, "clientIdentifier": str(uuid.uuid4()),
                      "clientPasskey": str(uuid.uuid4())})
        assert ws.receive_json() == {"success": True}
        assert ws.ping(b"are you there").wait(2)
        ws.send_json({"type": "rpcCall", "endpoint": "listLoaded", "callId": 7})
        assert ws.receive_json() == {"type": "rpcResult", "callId": 7, "result": []}
    with httpx_ws.connect_ws("ws://127.0.0.1:%d/system" % server.port) as ws:
        ws.send_json({"authVersion": 2, "clientIdentifier": "x", "clientPasskey": "y"})
        assert ws.receive_json()["success"] is False


def test_system_lists_downloaded_models(home, client):
    listing = json.loads((home / "rig" / "lms-ls.json").read_text())
    models = client.list_downloaded_models()
    assert [m.model_key for m in models] == [e["modelKey"] for e in listing]
    assert {m.type for m in models} == {"llm", "embedding"}


def test_rest_listings_follow_the_loaded_state(home, server):
    assert lms_cli(home, "load", BIG, "--identifier", BIG, "-c", "8192").returncode == 0
    http = httpx.Client(base_url=server.url, timeout=5)
    assert http.get("/lmstudio-greeting").json() == {"lmstudio": True}
    v0 = {m["id"]: m for m in http.get("/api/v0/models").json()["data"]}
    assert v0[BIG]["state"] == "loaded" and v0[BIG]["loaded_context_length"] == 8192
    assert (v0[SMALL]["state"], v0[SMALL]["compatibility_type"]) == ("not-loaded", "gguf")
    assert v0["llama-3.2-3b-instruct"]["compatibility_type"] == "mlx"
    assert v0["text-embedding-nomic-embed-text-v1.5"]["type"] == "embeddings"
    assert http.get("/api/v0/models/" + BIG).json()["state"] == "loaded"
    v1 = {m["key"]: m for m in http.get("/api/v1/models").json()["models"]}
    assert v1[BIG]["loaded_instances"] == [{"id": BIG, "config": {"context_length": 8192}}]
    assert v1["qwen/qwen3-8b"]["variants"][0] == "qwen/qwen3-8b@q4_k_m"
    assert BIG in [m["id"] for m in http.get("/v1/models").json()["data"]]
    odd = http.get("/nowhere")
    assert odd.status_code == 200 and odd.json() == {"error": "Unexpected endpoint or method. (GET /nowhere)"}


def test_chat_completions(home, server):
    configure(home, SMALL, drafts={}, tokens_per_second=500)
    http = httpx.Client(base_url=server.url, timeout=10)
    ask = {"model": SMALL, "messages": [{"role": "user", "content": PROMPT}], "max_tokens": 12}
    # A model not loaded yet is loaded on demand, as LM Studio's JIT loading does.
    whole = http.post("/v1/chat/completions", json=ask).json()
    assert [i["identifier"] for i in loaded_file(home)] == [SMALL]
    assert len(whole["choices"][0]["message"]["content"].split()) == 12
    assert whole["choices"][0]["finish_reason"] == "length"
    assert whole["usage"] == {"prompt_tokens": 15, "completion_tokens": 12, "total_tokens": 27}

    v0 = http.post("/api/v0/chat/completions", json=ask).json()
    assert (v0["stats"]["tokens_per_second"], v0["stats"]["stop_reason"]) == (500.0, "maxPredictedTokensReached")

    lines = []
    with http.stream("POST", "/v1/chat/completions",
                     json=dict(ask, stream=True, stream_options={"include_usage": True})) as r:
        lines = [line for line in r.iter_lines() if line]
    assert lines[-1] == "data: [DONE]"
    chunks = [json.loads(line[len("data: "):]) for line in lines[:-1]]
    text = "".join(c["choices"][0]["delta"].get("content", "") for c in chunks if c["choices"])
    assert len(text.split()) == 12
    assert chunks[-2]["choices"][0]["finish_reason"] == "length"
    assert chunks[-1]["usage"]["completion_tokens"] == 12

    missing = http.post("/v1/chat/completions", json=dict(ask, model="nobody/nothing"))
    assert missing.status_code == 404 and missing.json()["error"]["code"] == "model_not_found"


def test_command_line_prints_its_url_and_stops_on_sigterm(home, tmp_path):
    port_file = tmp_path / "port"
    proc = subprocess.Popen([sys.executable, str(RIG / "lms_server.py"), "--home", str(home),
                             "--port-file", str(port_file)], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        port = int(port_file.read_text())
        assert line == "LMS_SERVER http://127.0.0.1:%d" % port
        assert httpx.get("http://127.0.0.1:%d/lmstudio-greeting" % port).json() == {"lmstudio": True}
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(5) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
