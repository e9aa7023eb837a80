"""Benchmark jobs end to end: the worker process, the real lmstudio SDK, the stand-in LM Studio
server and the fake `lms` on one temporary LM Studio home, results in a real lorvane.db."""

import json
import signal
import sqlite3
import time

import pytest

from conftest import lms_calls, loaded, server_calls, worker_with_stand_in
from lms_server import configure

ALPHA = "pub/alpha-GGUF/alpha-Q4_K_M.gguf"   # has a config file in the small home
BETA = "pub/beta-GGUF/beta-Q8_0.gguf"        # has none
CONFIGS = ".internal/user-concrete-model-default-config"
FAST = {"tokens_per_second": 2000.0, "time_to_first_token_s": 0.01, "load_s": 0.02}


def proposed(context=16384, k8=True):
    fields = [{"key": "llm.load.contextLength", "value": context}]
    if k8:
        fields += [{"key": "llm.load.llama.kCacheQuantizationType",
                    "value": {"checked": True, "value": "q8_0"}},
                   {"key": "llm.load.llama.vCacheQuantizationType",
                    "value": {"checked": True, "value": "q8_0"}}]
    return json.dumps({"load": {"fields": fields}, "operation": {"fields": []}, "preset": ""},
                      indent=2, sort_keys=True) + "\n"


def variant(concrete, **changes):
    out = {"rel": concrete + ".json", "concrete": concrete, "format": "gguf",
           "selected_variant": True, "mtp_supported": True, "draft_candidates": [],
           "proposed_text": proposed(), "weights_bytes": 4 * 1024 ** 3,
           "overhead_bytes": 1417339207, "kv_per_token_base": 65536, "kv_mtp_extra": 2048,
           "kv_fixed": 0}
    out.update(changes)
    return out


def plan_of(*variants):
    keys = {ALPHA: "pub/alpha", BETA: "pub/beta"}
    return {v["rel"]: [keys[v["concrete"]], keys[v["concrete"]], v] for v in variants}


@pytest.fixture
def rig(lm_home, worker_data, start_worker):
    """(home, server, worker): the stand-in on the small home, a worker pointed at it."""
    with worker_with_stand_in(lm_home, worker_data, start_worker, **FAST) as r:
        yield r


def live_path(home, concrete):
    return home / CONFIGS / (concrete + ".json")


def wait_stage(worker, job_id, prefix, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        job = worker.data("/api/job", {"id": [str(job_id)]})
        if job["stage"].startswith(prefix):
            return job
        assert job["status"] in ("queued", "running"), job
        time.sleep(0.02)
    raise AssertionError("stage %r not reached" % prefix)


def run_job(worker, path, rel, plan):
    started = worker.data(path, {"rel": rel}, plan)
    return worker.finish(started["job"]["id"])


def stored(db, kind=None):
    conn = sqlite3.connect(db)
    try:
        rows = conn.execute("SELECT target, rel, kind, result, created_at FROM benchmarks"
                            + (" WHERE kind=?" if kind else "") + " ORDER BY id",
                            (kind,) if kind else ()).fetchall()
    finally:
        conn.close()
    return [(t, r, k, json.loads(res), c) for t, r, k, res, c in rows]


def db_rows(db, sql, args=()):
    conn = sqlite3.connect(db)
    try:
        return conn.execute(sql, args).fetchall()
    finally:
        conn.close()


def test_speed_benchmark_loads_the_proposed_settings_and_stores_the_figures(rig, worker_data):
    home, _, w = rig
    v = variant(ALPHA)
    job = run_job(w, "/api/benchmark", v["rel"], plan_of(v))
    assert job["status"] == "done", job["error"]
    assert job["title"] == "Benchmark " + ALPHA and (job["step"], job["total"]) == (3, 3)
    assert [e[1] for e in job["log"]] == [
        "Starting", "Loading pub/alpha with the proposed settings (context 16,384)",
        "Running a ~3,000-token test prompt", "Unloading the test copy"]
    r = job["result"]
    assert r["config"] == {"contextLength": 16384, "llamaKCacheQuantizationType": "q8_0",
                           "llamaVCacheQuantizationType": "q8_0"}
    assert (r["tokens_per_second"], r["time_to_first_token_s"]) == (2000.0, 0.01)
    assert (r["predicted_tokens"], r["stop_reason"]) == (256, "maxPredictedTokensReached")
    assert r["prompt_tokens"] > 2500 and r["loaded_context"] == 16384
    assert r["model_key"] == "pub/alpha" and r["concrete"] == ALPHA
    assert isinstance(r["load_seconds"], float)
    load = server_calls(home, "loadModel")[-1]
    assert (load["identifier"], load["ttlMs"]) == ("lorvane-benchmark", 600000)
    [(target, rel, kind, result, created)] = stored(worker_data / "lorvane.db")
    assert (target, rel, kind, result) == ("this computer", v["rel"], "speed", r)
    assert created.endswith("+00:00") and len(created) == 25
    assert loaded(home) == []


def test_speed_benchmark_of_another_variant_loads_it_by_file_name(rig):
    home, _, w = rig
    v = variant(ALPHA, selected_variant=False, proposed_text=None)
    job = run_job(w, "/api/benchmark", v["rel"], plan_of(v))
    assert job["status"] == "done", job["error"]
    assert job["log"][1][1] == "Loading %s with the proposed settings (context LM Studio default)" \
        % ALPHA
    assert server_calls(home, "loadModel")[-1]["modelKey"] == ALPHA


@pytest.mark.parametrize("on_tps, drafted, recommend, start", [
    (2100.0, 120, True, "MTP made generation 5% faster (2000.0 to 2100.0 tokens/s), with 75%"),
    (2098.0, 120, False, "MTP changed speed by +4.9%"),
    (2600.0, 0, False, "MTP did not engage: LM Studio produced no draft tokens"),
])
def test_mtp_benchmark_of_the_selected_variant(rig, worker_data, on_tps, drafted, recommend,
                                               start):
    home, _, w = rig
    configure(str(home), "pub/alpha", mtp={"tokens_per_second": on_tps, "draft_tokens": drafted,
                                           "accepted": drafted * 3 // 4})
    v = variant(ALPHA)
    job = run_job(w, "/api/benchmark/mtp", v["rel"], plan_of(v))
    assert job["status"] == "done", job["error"]
    assert job["title"] == "Draft MTP benchmark of " + ALPHA and job["step"] == job["total"] == 8
    r = job["result"]
    assert (r["recommend"], r["engaged"]) == (recommend, drafted > 0)
    assert r["explanation"].startswith(start)
    assert (r["off_tokens_per_second"], r["on_tokens_per_second"]) == (2000.0, on_tps)
    assert [run["prompt"] for run in r["runs"]["off"]] == ["summary", "code"]
    assert (r["model_key"], r["context"]) == ("pub/alpha", 8192)
    loads = [c for c in lms_calls(home) if c[0] == "load"]
    assert [c[-1] if "mtp" in c[-1] else None for c in loads] == [
        "--no-speculative-draft-mtp", "--speculative-draft-mtp"]
    assert all(c[c.index("-c") + 1] == "8192" for c in loads)
    assert stored(worker_data / "lorvane.db", "mtp")[0][3] == r
    assert loaded(home) == []


def test_mtp_benchmark_of_another_variant_swaps_the_live_file_and_puts_it_back(rig, worker_data):
    home, _, w = rig
    configure(str(home), "pub/alpha", mtp={"tokens_per_second": 3000.0, "draft_tokens": 80,
                                           "accepted": 60})
    live = live_path(home, ALPHA)
    before = live.read_bytes()
    v = variant(ALPHA, selected_variant=False)
    job = run_job(w, "/api/benchmark/mtp", v["rel"], plan_of(v))
    assert job["status"] == "done", job["error"]
    assert job["total"] == 10
    stages = [e[1] for e in job["log"]]
    assert "Writing the 'on' settings and waiting 0 s for LM Studio to pick them up" in stages
    assert "Unloaded the 'off' test" in stages
    r = job["result"]
    # the stand-in takes Draft MTP from the file, so the 'on' side ran with it
    assert (r["off_tokens_per_second"], r["on_tokens_per_second"]) == (2000.0, 3000.0)
    assert r["recommend"] is True
    assert live.read_bytes() == before
    db = worker_data / "lorvane.db"
    assert db_rows(db, "SELECT s.kind, s.note, f.rel, f.model_key, f.before = f.after, f.before"
                       " FROM snapshots s JOIN files f ON f.snapshot_id = s.id") == [
        ("backup", "Safety copy before a Draft MTP benchmark of " + v["rel"], v["rel"],
         "pub/alpha", 1, before.decode())]
    assert db_rows(db, "SELECT * FROM pending_restores") == []
    assert [c["modelKey"] for c in server_calls(home, "loadModel")] == [ALPHA, ALPHA]


def test_draft_benchmark_measures_each_candidate_against_the_model_alone(rig, worker_data):
    home, _, w = rig
    configure(str(home), "pub/alpha", drafts={
        "pub/tiny": {"tokens_per_second": 2500.0, "draft_tokens": 90, "accepted": 60},
        "pub/small": {"tokens_per_second": 2050.0, "draft_tokens": 90, "accepted": 30}})
    v = variant(ALPHA, draft_candidates=[{"model_key": "pub/small", "weights_bytes": 1},
                                         {"model_key": "pub/tiny", "weights_bytes": 1}])
    job = run_job(w, "/api/benchmark/draft", v["rel"], plan_of(v))
    assert job["status"] == "done", job["error"]
    assert job["title"] == "Draft-model benchmark of " + ALPHA and job["total"] == 12
    stages = [e[1] for e in job["log"]]
    assert [s for s in stages if s.startswith("Loading")] == [
        "Loading the model alone", "Loading the model with draft model pub/small",
        "Loading the model with draft model pub/tiny"]
    r = job["result"]
    assert (r["best"], r["recommend"]) == ("pub/tiny", True)
    assert r["explanation"].endswith(
        "Pick it under Speculative Decoding in LM Studio's settings for this model.")
    assert r["drafts"]["pub/small"]["speedup"] == pytest.approx(0.025)
    assert (r["model_key"], r["context"]) == ("pub/alpha", 8192)
    loads = [c for c in lms_calls(home) if c[0] == "load"]
    assert [c[c.index("--speculative-draft-model") + 1] if "--speculative-draft-model" in c
            else None for c in loads] == [None, "pub/small", "pub/tiny"]
    assert all("--no-speculative-draft-mtp" in c for c in loads)
    assert stored(worker_data / "lorvane.db", "draft")[0][3] == r


def test_comparison_of_current_and_proposed_settings(rig, worker_data):
    home, _, w = rig
    live = live_path(home, ALPHA)
    before = live.read_text()
    v = variant(ALPHA, selected_variant=False)
    job = run_job(w, "/api/compare", v["rel"], plan_of(v))
    assert job["status"] == "done", job["error"]
    assert job["title"] == "Before/after comparison of " + ALPHA and job["total"] == 10
    r = job["result"]
    assert (r["rel"], r["test_context"], r["apply_snapshot_id"], r["restored"], r["settle_s"]) \
        == (v["rel"], 8192, None, True, 0)
    assert r["before"]["label"] == "Current" and r["after"]["label"] == "Proposed (not applied yet)"
    assert (r["before"]["context"], r["before"]["kv_8bit"], r["before"]["memory_bytes"]) \
        == (None, False, None)
    assert (r["after"]["context"], r["after"]["kv_8bit"], r["after"]["mtp"]) == (16384, True, None)
    assert r["after"]["memory_bytes"] == 4 * 1024 ** 3 + 1417339207 + 16384 * 65536 * 34 // 64
    assert r["after"]["tokens_per_second"] == 2000.0 and len(r["after"]["runs"]) == 2
    assert r["after"]["prompt_tokens_per_second"] == pytest.approx(
        r["after"]["runs"][0]["prompt_tokens"] / 0.01)
    # each side was loaded with its own file in force
    loads = server_calls(home, "loadModel")
    assert [c["loadConfigStack"]["layers"][0]["config"]["fields"] for c in loads] == [
        [{"key": "llm.load.contextLength", "value": 8192}]] * 2
    assert live.read_text() == before
    assert stored(worker_data / "lorvane.db", "compare")[0][3] == r


def test_comparison_after_an_apply_measures_the_original_against_the_current_file(rig,
                                                                                 worker_data):
    home, _, w = rig
    live = live_path(home, ALPHA)
    original = live.read_text()
    applied = proposed(32768, k8=False)
    live.write_text(applied)
    db = worker_data / "lorvane.db"
    conn = sqlite3.connect(db)
    for note, after in (("older apply", original), ("Applied optimized settings", applied)):
        sid = conn.execute("INSERT INTO snapshots (created_at, target, kind, note) VALUES"
                           " ('2026-01-01T00:00:00Z', 'this computer', 'apply', ?)",
                           (note,)).lastrowid
        conn.execute("INSERT INTO files (snapshot_id, rel, model_key, before, after) VALUES"
                     " (?, ?, 'pub/alpha', ?, ?)", (sid, ALPHA + ".json", original, after))
    conn.commit()
    conn.close()
    v = variant(ALPHA)
    job = run_job(w, "/api/compare", v["rel"], plan_of(v))
    assert job["status"] == "done", job["error"]
    r = job["result"]
    assert (r["before"]["label"], r["after"]["label"], r["apply_snapshot_id"]) == (
        "Original (before snapshot #%d)" % sid, "Current (applied in snapshot #%d)" % sid, sid)
    assert r["after"]["context"] == 32768 and r["before"]["context"] is None
    assert live.read_text() == applied

    # edited by hand after the apply: the comparison falls back to the proposed text
    live.write_text(proposed(4096, k8=False))
    job = run_job(w, "/api/compare", v["rel"], plan_of(v))
    assert job["status"] == "done", job["error"]
    assert job["result"]["after"]["label"] == "Proposed (not applied yet)"
    assert job["result"]["before"]["context"] == 4096


def test_a_config_that_did_not_exist_is_deleted_again(rig, worker_data):
    home, _, w = rig
    v = variant(BETA)
    assert not live_path(home, BETA).exists()
    job = run_job(w, "/api/compare", v["rel"], plan_of(v))
    assert job["status"] == "done", job["error"]
    assert job["result"]["restored"] is True
    assert not live_path(home, BETA).exists()
    assert not (home / CONFIGS / "pub" / "beta-GGUF").exists()
    assert db_rows(worker_data / "lorvane.db", "SELECT before, after FROM files") == [(None, None)]


def test_stop_ends_a_running_swap_quickly_and_puts_the_file_back(rig, worker_data):
    home, _, w = rig
    configure(str(home), "pub/alpha", tokens_per_second=10.0)  # 25 s per reply
    live = live_path(home, ALPHA)
    before = live.read_bytes()
    v = variant(ALPHA, selected_variant=False)
    job_id = w.data("/api/benchmark/mtp", {"rel": v["rel"]}, plan_of(v))["job"]["id"]
    wait_stage(w, job_id, "Running test prompt 1 of 2")
    assert live.read_bytes() != before  # the 'off' side is in force
    began = time.monotonic()
    assert w.data("/api/job/cancel", {"id": job_id})["cancel_requested"] is True
    job = w.finish(job_id)
    assert time.monotonic() - began < 5
    assert (job["status"], job["stage"], job["error"]) == ("cancelled", "Stopped", None)
    assert live.read_bytes() == before
    assert db_rows(worker_data / "lorvane.db", "SELECT * FROM pending_restores") == []
    assert stored(worker_data / "lorvane.db") == []
    assert loaded(home) == []


def test_a_failed_load_fails_the_job_and_puts_the_file_back(rig, worker_data):
    home, _, w = rig
    configure(str(home), ALPHA, fail_load="Not enough memory to load the model")
    live = live_path(home, ALPHA)
    before = live.read_bytes()
    v = variant(ALPHA, selected_variant=False)
    job = run_job(w, "/api/benchmark/mtp", v["rel"], plan_of(v))
    assert job["status"] == "failed"
    assert "Not enough memory to load the model" in job["error"]
    assert live.read_bytes() == before
    assert db_rows(worker_data / "lorvane.db", "SELECT * FROM pending_restores") == []

    # the same through the command line, for the selected variant
    configure(str(home), "pub/alpha", fail_load="Not enough memory to load the model")
    job = run_job(w, "/api/benchmark/mtp", v["rel"], plan_of(variant(ALPHA)))
    assert (job["status"], job["error"]) == (  # the host agent's failure envelope, unchanged
        "failed", "RuntimeError: lms load failed: Error: Not enough memory to load the model")
    assert stored(worker_data / "lorvane.db") == []


def test_a_killed_worker_leaves_the_live_text_as_a_pending_restore(rig, worker_data):
    home, _, w = rig
    configure(str(home), "pub/alpha", tokens_per_second=10.0)
    live = live_path(home, ALPHA)
    before = live.read_text()
    v = variant(ALPHA, selected_variant=False)
    job_id = w.data("/api/benchmark/mtp", {"rel": v["rel"]}, plan_of(v))["job"]["id"]
    wait_stage(w, job_id, "Running test prompt 1 of 2")
    w.proc.send_signal(signal.SIGKILL)
    w.proc.wait(10)
    assert live.read_text() != before
    assert db_rows(worker_data / "lorvane.db", "SELECT target, rel, text FROM pending_restores") \
        == [("this computer", v["rel"], before)]


def test_closing_the_input_puts_a_swapped_file_back_before_the_worker_ends(rig, worker_data):
    home, _, w = rig
    configure(str(home), "pub/alpha", tokens_per_second=10.0)
    live = live_path(home, ALPHA)
    before = live.read_bytes()
    v = variant(ALPHA, selected_variant=False)
    job_id = w.data("/api/benchmark/mtp", {"rel": v["rel"]}, plan_of(v))["job"]["id"]
    wait_stage(w, job_id, "Running test prompt 1 of 2")
    status, _ = w.close(timeout=30)
    assert status == 0 and live.read_bytes() == before


@pytest.mark.parametrize("settings, error", [
    ({"nan_stats": True}, "LM Studio reported a figure that is not a number (NaN or infinity),"
                          " so the result was not stored."),
    ({"drop_after_fragments": 3}, "Client unexpectedly disconnected."),
])
def test_bad_replies_fail_the_job_and_store_nothing(rig, worker_data, settings, error):
    home, _, w = rig
    configure(str(home), "pub/alpha", **settings)
    v = variant(ALPHA)
    job = run_job(w, "/api/benchmark", v["rel"], plan_of(v))
    assert (job["status"], job["error"]) == ("failed", error)
    assert stored(worker_data / "lorvane.db") == []
    assert loaded(home) == []
    assert w.data("/api/jobs")["jobs"][0]["status"] == "failed"  # the worker goes on


def test_unreachable_server_fails_the_job_with_the_sdks_message(lm_home, worker_data,
                                                                start_worker):
    w = start_worker(worker_data)  # settings point at 127.0.0.1:9, where nothing listens
    v = variant(ALPHA)
    job = run_job(w, "/api/benchmark", v["rel"], plan_of(v))
    assert job["status"] == "failed"
    assert "LM Studio is not reachable at 127.0.0.1:9" in job["error"]
