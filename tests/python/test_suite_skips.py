"""Tests that do not run, and why, as a run stores them: the worker's App in this process, the real
SDK and the stand-in LM Studio server on a temporary home, results in a real lorvane.db."""

import time

import pytest

from conftest import lms_calls, server_calls, write_json
from lms_server import StandIn, configure
from lorvane.worker import results, suite
from lorvane.worker.app import App

ALPHA = "pub/alpha-GGUF/alpha-Q4_K_M.gguf"
FAST = {"tokens_per_second": 5000.0, "time_to_first_token_s": 0.01, "load_s": 0.02}


def variant(**changes):
    out = {"rel": ALPHA + ".json", "concrete": ALPHA, "format": "gguf", "selected_variant": True,
           "mtp_supported": False, "draft_candidates": [], "model_max_context": 32768,
           "weights_bytes": 4 * 1024 ** 3, "overhead_bytes": 1417339207,
           "kv_per_token_base": 65536, "kv_fixed": 0, "current_text": None}
    out.update(changes)
    return out


@pytest.fixture
def rig(lm_home, worker_data):
    configure(str(lm_home), None, **FAST)
    with StandIn(str(lm_home)).start() as server:
        write_json(worker_data / "settings.json", {"access": "local", "lmstudio_url": server.url})
        yield lm_home, App(str(worker_data))


def run(app, v, tests):
    app.set_plan({v["rel"]: ["pub/alpha", "pub/alpha", v]})
    reply = suite.tests_run(app, {"tests": tests, "rels": [v["rel"]], "preset": None})
    job = app.jobs.get(reply["job"]["id"])
    deadline = time.monotonic() + 60
    while job.status in ("queued", "running"):
        assert time.monotonic() < deadline, job.snapshot()
        time.sleep(0.02)
    assert job.status == "done", job.error
    rows = results.results(app.history, job.result["run_id"])
    return {r["test"]: (r["status"], r["result"]) for r in rows}, rows


def test_a_32k_model_skips_the_long_recall_sizes_and_still_recalls_at_8k(rig):
    home, app = rig
    by_test, rows = run(app, variant(), ["recall", "recall_long"])
    assert [r["test"] for r in rows] == ["recall_long", "recall"]
    too_long = "The model's maximum context is 32,768 tokens."
    assert by_test["recall_long"] == ("skipped", {
        "reason": "The model's maximum context (32,768 tokens) is too short.",
        "sizes": {"131072": {"skipped": too_long}, "262144": {"skipped": too_long}}})
    status, recall = by_test["recall"]
    assert status == "ok"
    assert recall["sizes"]["32768"] == {"skipped": too_long}
    at_8k = recall["sizes"]["8192"]
    assert at_8k["of"] == 3 and 0 <= at_8k["found"] <= 3 and at_8k["seconds"] > 0
    [load] = server_calls(home, "loadModel")
    assert (load["identifier"], load["ttlMs"]) == ("lorvane-benchmark", 1800 * 1000)
    assert load["loadConfigStack"]["layers"][0]["config"]["fields"] == [
        {"key": "llm.load.contextLength", "value": 16384}]
    [asked] = [p for p in server_calls(home, "POST /v1/chat/completions")]
    prompt = asked["messages"][0]["content"]
    assert 8192 - 400 < round(len(prompt.split()) * 4 / 3) < 8192
    assert asked["max_tokens"] == 2048


def test_only_mtp_on_a_model_without_mtp_layers_stores_one_skipped_row_and_loads_nothing(rig):
    home, app = rig
    by_test, rows = run(app, variant(), ["mtp"])
    assert by_test == {"mtp": ("skipped", {"reason": "No multi-token-prediction layers."})}
    assert len(rows) == 1
    assert server_calls(home, "loadModel") == []
    assert [c for c in lms_calls(home) if c[0] in ("load", "unload")] == []


def test_a_failed_load_skips_every_base_test_with_lm_studio_s_message(rig):
    home, app = rig
    configure(str(home), "pub/alpha", fail_load="Not enough memory to load the model")
    by_test, _ = run(app, variant(model_max_context=65536), ["speed", "memory", "json", "recall"])
    assert set(by_test) == {"speed", "memory", "json", "recall"}
    for test, (status, result) in by_test.items():
        assert status == "skipped", test
        assert result["reason"].startswith("LM Studio couldn't load the model: ")
        assert "Not enough memory to load the model" in result["reason"]
    # recall's 32K size had its own load, which failed with its own message
    assert by_test["recall"][1]["sizes"]["32768"]["skipped"].startswith(
        "LM Studio couldn't load the model at 40,960 tokens: ")
