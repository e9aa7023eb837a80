"""Test runs end to end: the worker process, the real lmstudio SDK, the stand-in LM Studio server
(scripted chat replies, recall from the prompt, instances that hold real memory, parallel
requests) and the fake `lms` on one temporary home, results in a real lorvane.db."""

import json
import sqlite3
import time

import pytest

from conftest import loaded, server_calls, worker_with_stand_in, write_json
from lms_server import StandIn, configure
from lorvane.worker import suite
from lorvane.worker.app import App

ALPHA = "pub/alpha-GGUF/alpha-Q4_K_M.gguf"
BETA = "pub/beta-GGUF/beta-Q8_0.gguf"
KEYS = {ALPHA: "pub/alpha", BETA: "pub/beta"}
FAST = {"tokens_per_second": 20000.0, "time_to_first_token_s": 0.005, "load_s": 0.05}
MIB = 1024 ** 2


def variant(concrete, **changes):
    out = {"rel": concrete + ".json", "concrete": concrete, "format": "gguf",
           "selected_variant": True, "mtp_supported": False, "draft_candidates": [],
           "model_max_context": 32768, "weights_bytes": 4 * 1024 ** 3,
           "overhead_bytes": 1417339207, "kv_per_token_base": 65536, "kv_mtp_extra": 0,
           "kv_fixed": 0, "current_text": None, "proposed_text": None}
    out.update(changes)
    return out


def plan_of(*variants):
    return {v["rel"]: [KEYS[v["concrete"]], KEYS[v["concrete"]], v] for v in variants}


@pytest.fixture
def rig(lm_home, worker_data, start_worker):
    """(home, server, worker): the stand-in on the small home, a worker pointed at it."""
    with worker_with_stand_in(lm_home, worker_data, start_worker, **FAST) as r:
        yield r


def rows(db, sql, args=()):
    conn = sqlite3.connect(db)
    try:
        return conn.execute(sql, args).fetchall()
    finally:
        conn.close()


def stored(db, run_id):
    return [(rel, test, status, json.loads(result)) for rel, test, status, result in rows(
        db, "SELECT rel, test, status, result FROM test_results WHERE run_id=? ORDER BY id",
        (run_id,))]


def load_contexts(home):
    return [[f["value"] for f in c["loadConfigStack"]["layers"][0]["config"]["fields"]
             if f["key"] == "llm.load.contextLength"][0] for c in server_calls(home, "loadModel")]


# Scripted replies for alpha: correct, wrong, empty, thinking only, think tags, tool calls with
# good and broken arguments. Questions without a script get filler, which fails.
ALPHA_CHAT = [
    {"contains": "capital of France", "content": "Paris"},
    {"contains": "exactly three lines",
     "content": "<think>Red: apple, cherry, strawberry.</think>\n- apple\n- cherry\n- strawberry"},
    {"contains": "only in lowercase", "content": "", "reasoning_content": "The ocean is",
     "finish_reason": "length", "tokens": 2048},
    {"contains": "fewer than 15 words", "content": ""},
    {"contains": "with the word DONE", "content": "Keep the room dark. DONE"},
    {"contains": "about electric cars", "content": "Electric cars are quiet."},
    {"contains": "set to \"Alice\"", "content": '```json\n{"name": "Alice", "age": 30}\n```'},
    {"contains": "weather like in Paris",
     "tool_calls": [{"name": "get_weather", "arguments": '{"city": "Paris"}'}]},
    {"contains": "100 US dollars",
     "tool_calls": [{"name": "convert_currency", "arguments": '{"amount": 100, "from": USD'}]},
    {"contains": "What is 2 + 2?", "content": "2 + 2 = 4"},
]


def test_quick_preset_on_two_models_stores_every_result_graded(rig, worker_data):
    home, _, w = rig
    configure(str(home), "pub/alpha", chat=ALPHA_CHAT, memory_bytes=2048 * MIB, load_s=0.4)
    a, b = variant(ALPHA), variant(BETA, selected_variant=False)
    started = w.data("/api/tests/run", {"tests": suite.PRESETS["quick"], "rels": [a["rel"], b["rel"]],
                                        "preset": "quick"}, plan_of(a, b))
    assert started["job"]["title"] == "Test run: 5 tests on 2 models"
    assert started["job"]["kind"] == "tests" and started["job"]["rel"] is None
    # estimates at the default rates: nothing was measured yet
    each = sum(suite.model_estimate(a, suite.PRESETS["quick"], None).values())
    assert started["estimate_s"] == 2 * each
    job = w.finish(started["job"]["id"])
    assert job["status"] == "done", job["error"]
    assert job["stage"] == "Finished" and job["step"] == job["total"] == 2 * each
    stages = [e[1] for e in job["log"]]
    assert "Model 2 of 2 · " + BETA in stages and stages[-1] == "All tests finished"

    db = worker_data / "lorvane.db"
    run_id = job["result"]["run_id"]
    [(status, preset, plan, note, finished)] = rows(
        db, "SELECT status, preset, plan, note, finished_at FROM test_runs WHERE id=?", (run_id,))
    assert (status, preset, note) == ("done", "quick", None) and finished
    assert json.loads(plan) == {"tests": suite.PRESETS["quick"], "rels": [a["rel"], b["rel"]],
                                "estimate_s": 2 * each}
    results = stored(db, run_id)
    order = ["speed", "memory", "instructions", "json", "tools"]
    assert [(r[0], r[1]) for r in results] == [(a["rel"], t) for t in order] + [
        (b["rel"], t) for t in order]
    assert all(r[2] == "ok" for r in results)
    by = {(r[0], r[1]): r[3] for r in results}

    speed = by[a["rel"], "speed"]
    assert len(speed["runs"]) == 3 and speed["tokens_per_second"] == 20000.0
    assert (speed["min"], speed["max"], speed["stdev"], speed["context"]) == (
        20000.0, 20000.0, 0, 16384)
    assert all(r["predicted_tokens"] == 450 for r in speed["runs"])
    assert speed["load_seconds"] >= 0.4 and speed["load_seconds"] == round(speed["load_seconds"], 1)

    memory = by[a["rel"], "memory"]
    # The whole computer is measured, and other programs come and go (builds on a shared
    # machine add gigabytes), so only a floor is firm: the 2 GiB the stand-in held.
    assert memory["measured_bytes"] > 1024 * MIB, "the stand-in held 2 GiB"
    assert isinstance(memory["measured_bytes"], int)
    assert memory["estimate_bytes"] == 4 * 1024 ** 3 + 1417339207 + 16384 * 65536
    assert memory["context"] == 16384 and memory["note"]

    instructions = by[a["rel"], "instructions"]
    assert (instructions["passed"], instructions["total"]) == (3, 7)
    assert instructions["score"] == pytest.approx(3 / 7)
    items = {i["id"]: i for i in instructions["items"]}
    assert [i["id"] for i in instructions["items"]] == [
        "one_word", "three_bullets", "lowercase", "short_summary", "ends_with_done", "however",
        "sorted_list"]
    assert (items["one_word"]["passed"], items["one_word"]["answer"]) == (True, "Paris")
    assert items["three_bullets"]["passed"] and items["three_bullets"]["answer"].startswith("- apple")
    assert (items["lowercase"]["passed"], items["lowercase"]["note"], items["lowercase"]["tokens"]) \
        == (False, "No answer: it ran out of tokens while thinking.", 2048)
    assert items["short_summary"]["note"] == "Empty reply."
    assert items["sorted_list"]["passed"] is False and len(items["sorted_list"]["answer"]) == 400
    assert all(i["seconds"] > 0 and "calls" not in i for i in instructions["items"])
    assert by[a["rel"], "json"]["passed"] == 1

    tools = {i["id"]: i for i in by[a["rel"], "tools"]["items"]}
    assert by[a["rel"], "tools"]["passed"] == 2
    assert tools["weather"]["calls"] == [{"name": "get_weather", "args": {"city": "Paris"}}]
    assert (tools["currency"]["passed"], tools["currency"]["calls"]) == (
        False, [{"name": "convert_currency", "args": None}])
    assert tools["no_tool"]["passed"] and tools["no_tool"]["calls"] == []

    # the stand-in's filler is all lower-case words, which is what that question asks for
    assert [i["id"] for i in by[b["rel"], "instructions"]["items"] if i["passed"]] == ["lowercase"]
    assert [by[b["rel"], t]["passed"] for t in ("json", "tools")] == [0, 0]
    # the other variant was loaded by its file name, every load at 16K with 30 minutes to live
    loads = server_calls(home, "loadModel")
    assert [c["modelKey"] for c in loads] == ["pub/alpha", BETA]
    assert load_contexts(home) == [16384, 16384]
    assert all(c["ttlMs"] == 1800 * 1000 for c in loads)
    chats = server_calls(home, "POST /v1/chat/completions")
    assert len(chats) == 2 * 18
    assert {c["model"] for c in chats} == {"lorvane-benchmark"}
    assert {(c["max_tokens"], c["temperature"], c["stream"]) for c in chats} == {(2048, 0.0, False)}
    assert sum(1 for c in chats if "tools" in c) == 2 * 7
    assert loaded(home) == []

    # the stored speed now drives the estimates; the run is listed with its count
    listing = w.data("/api/tests")
    assert [m["measured_speed"] for m in listing["models"]] == [True, True]
    assert listing["models"][0]["estimate"]["speed"] == round(3 * (450 / 20000 + 1))
    [run] = listing["runs"]
    assert (run["id"], run["results"], run["status"], run["preset"]) == (run_id, 10, "done", "quick")
    assert listing["target"] == "this computer"


def test_standard_context_tests_recall_read_prompts_and_share_loads(rig, worker_data):
    home, _, w = rig
    configure(str(home), "pub/alpha", recall="all", prompt_tokens_per_second=40000.0)
    configure(str(home), "pub/beta", recall="some", prompt_tokens_per_second=40000.0)
    a = variant(ALPHA, model_max_context=300 * 1024)
    b = variant(BETA, model_max_context=32768)
    tests = ["prefill", "recall", "prefill_long"]
    started = w.data("/api/tests/run", {"tests": tests, "rels": [a["rel"], b["rel"]]},
                     plan_of(a, b))
    job = w.finish(started["job"]["id"])
    assert job["status"] == "done", job["error"]
    db = worker_data / "lorvane.db"
    results = stored(db, job["result"]["run_id"])
    assert rows(db, "SELECT preset FROM test_runs") == [("custom",)]
    by = {(r[0], r[1]): (r[2], r[3]) for r in results}
    # b's 32K maximum: prefill_long does not apply; recall keeps 8K
    assert by[b["rel"], "prefill_long"] == ("skipped", {
        "reason": "The model's maximum context (32,768 tokens) is too short.",
        "sizes": {"32768": {"skipped": "The model's maximum context is 32,768 tokens."}}})

    for rel in (a["rel"], b["rel"]):
        status, prefill = by[rel, "prefill"]
        assert status == "ok"
        for size in (1024, 8192):
            entry = prefill["sizes"][str(size)]
            # the filler is sized with the model's own count: within 3 % plus the prompt's lines
            assert abs(entry["prompt_tokens"] - size) <= 0.03 * size + 20
            assert entry["prompt_tokens_per_second"] == pytest.approx(
                entry["prompt_tokens"] / entry["time_to_first_token_s"])
    long_prefill = by[a["rel"], "prefill_long"][1]["sizes"]["32768"]
    assert abs(long_prefill["prompt_tokens"] - 32768) <= 0.03 * 32768 + 20

    recall_a = by[a["rel"], "recall"][1]["sizes"]
    assert [recall_a[s]["found"] for s in ("8192", "32768")] == [3, 3]
    assert recall_a["8192"]["by_color"] == {"red": True, "green": True, "blue": True}
    assert recall_a["8192"]["answer"].startswith("red=")
    recall_b = by[b["rel"], "recall"][1]["sizes"]
    assert recall_b["8192"]["found"] == 2 and recall_b["8192"]["by_color"]["blue"] is False
    assert recall_b["32768"] == {"skipped": "The model's maximum context is 32,768 tokens."}
    # a: one base load and one 40K load shared by recall at 32K and prompt reading at 32K
    assert load_contexts(home) == [16384, 40960, 16384]
    assert loaded(home) == []


def test_concurrency_levels_follow_the_server_s_parallel_slots(rig, worker_data):
    home, _, w = rig
    # 200 tokens at 400 tokens/s is 0.5 s a request; two at a time
    configure(str(home), "pub/alpha", tokens_per_second=400.0, parallel=2)
    a = variant(ALPHA)
    started = w.data("/api/tests/run", {"tests": ["concurrency"], "rels": [a["rel"]]}, plan_of(a))
    job = w.finish(started["job"]["id"])
    assert job["status"] == "done", job["error"]
    [(_, _, status, result)] = stored(worker_data / "lorvane.db", job["result"]["run_id"])
    levels = result["levels"]
    assert status == "ok" and sorted(levels) == ["1", "2", "4"]
    assert [levels[n]["tokens"] for n in ("1", "2", "4")] == [200, 400, 800]
    total = [levels[n]["total_tokens_per_second"] for n in ("1", "2", "4")]
    assert total[0] == pytest.approx(400, rel=0.15)
    assert total[1] == pytest.approx(800, rel=0.15)
    assert total[2] == pytest.approx(800, rel=0.15), "four requests, two slots: two rounds"
    assert levels["4"]["seconds"] == pytest.approx(1.0, rel=0.2)
    assert levels["1"]["per_request_tokens_per_second"] == pytest.approx(400, rel=0.15)
    assert levels["4"]["per_request_tokens_per_second"] == pytest.approx(300, rel=0.15)
    chats = server_calls(home, "POST /v1/chat/completions")
    assert {(c["max_tokens"], c["temperature"]) for c in chats} == {(200, 0.7)}


def test_a_stop_mid_run_keeps_the_finished_results_and_marks_the_run_cancelled(rig, worker_data):
    home, _, w = rig
    a = variant(ALPHA)
    started = w.data("/api/tests/run", {"tests": ["speed", "memory", "json"], "rels": [a["rel"]],
                                        "preset": "nonsense"}, plan_of(a))
    job_id = started["job"]["id"]
    deadline = time.monotonic() + 30
    while "Real memory use" not in w.data("/api/job", {"id": [str(job_id)]})["stage"]:
        assert time.monotonic() < deadline
        time.sleep(0.02)
    w.data("/api/job/cancel", {"id": job_id})
    job = w.finish(job_id)
    assert (job["status"], job["stage"], job["error"]) == ("cancelled", "Stopped", None)
    db = worker_data / "lorvane.db"
    assert [(t, s) for _, t, s, _ in stored(db, 1)] == [("speed", "ok")]
    assert rows(db, "SELECT status, note, preset, finished_at IS NOT NULL FROM test_runs") == [
        ("cancelled", "Stopped by you; the results up to then are kept.", "custom", 1)]
    deadline = time.monotonic() + 10
    while loaded(home):
        assert time.monotonic() < deadline, "the test copy stays loaded"
        time.sleep(0.05)


def test_long_recall_loads_each_size_and_the_speed_up_tests_run_the_benchmarks(rig, worker_data):
    home, _, w = rig
    configure(str(home), "pub/alpha", recall="all", prompt_tokens_per_second=200000.0,
              mtp={"tokens_per_second": 26000.0, "draft_tokens": 120, "accepted": 90})
    a = variant(ALPHA, model_max_context=200 * 1024, mtp_supported=True,
                draft_candidates=[{"model_key": "pub/beta"}])
    started = w.data("/api/tests/run", {"tests": ["recall_long", "mtp", "draft"],
                                        "rels": [a["rel"]], "preset": "full"}, plan_of(a))
    job = w.finish(started["job"]["id"], timeout=180)
    assert job["status"] == "done", job["error"]
    db = worker_data / "lorvane.db"
    by = {t: (s, r) for _, t, s, r in stored(db, job["result"]["run_id"])}
    status, recall = by["recall_long"]
    assert status == "ok"
    assert recall["sizes"]["131072"]["found"] == 3
    assert recall["sizes"]["262144"] == {"skipped": "The model's maximum context is 204,800 tokens."}
    assert load_contexts(home) == [139264]
    status, mtp = by["mtp"]
    assert status == "ok" and mtp["recommend"] is True and mtp["engaged"] is True
    assert mtp["explanation"].startswith("MTP made generation 30% faster")
    status, draft = by["draft"]
    assert status == "ok" and list(draft["drafts"]) == ["pub/beta"]
    # the benchmarks also file their results where the Models tab shows them
    assert [k for (k,) in rows(db, "SELECT kind FROM benchmarks ORDER BY id")] == ["mtp", "draft"]
    stages = [e[1] for e in job["log"]]
    assert any(s.endswith("Draft MTP speed-up: Loading the model with Draft MTP on") for s in stages)
    assert loaded(home) == []


def test_run_requests_that_cannot_start(rig):
    _, _, w = rig
    a = variant(ALPHA)
    assert w.request("/api/tests/run", {"tests": ["speed"], "rels": ["nope.gguf.json"]},
                     plan_of(a)) == {"error": "Choose at least one test and one model."}
    assert w.request("/api/tests/run", {"tests": ["nope"], "rels": [a["rel"]]}) == {
        "error": "Choose at least one test and one model."}
    assert w.data("/api/jobs") == {"jobs": []}


def test_a_reply_past_the_time_limit_fails_its_question_and_the_next_one_runs(
        lm_home, worker_data, monkeypatch):
    configure(str(lm_home), None, **FAST)
    configure(str(lm_home), "pub/alpha", chat=[
        {"contains": "set to \"Alice\"", "content": '{"name": "Alice", "age": 30}', "slow_s": 5},
        {"contains": "from 1 to 5", "content": "[1, 2, 3, 4, 5]"}])
    monkeypatch.setattr(suite, "REQUEST_LIMIT_S", 1)
    with StandIn(str(lm_home)).start() as server:
        write_json(worker_data / "settings.json", {"access": "local", "lmstudio_url": server.url})
        app = App(str(worker_data))
        a = variant(ALPHA)
        app.set_plan(plan_of(a))
        job = app.jobs.get(suite.tests_run(app, {"tests": ["json"], "rels": [a["rel"]]})["job"]["id"])
        deadline = time.monotonic() + 60
        while job.status in ("queued", "running"):
            assert time.monotonic() < deadline
            time.sleep(0.05)
    assert job.status == "done", job.error
    [(_, _, status, result)] = stored(worker_data / "lorvane.db", job.result["run_id"])
    person, numbers = result["items"][:2]
    assert (person["passed"], person["note"]) == (False, "No reply within 1 s.")
    assert numbers["passed"] is True and result["passed"] == 1
