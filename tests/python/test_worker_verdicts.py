"""Benchmark verdicts, side summaries and the worker's reading and switching of config texts."""

import json
from pathlib import Path

import pytest

from lorvane.worker import benchmarks, configdoc


def run(prompt, tps, drafted=0, accepted=0, ttft=1.0, prompt_tokens=3000):
    return {"prompt": prompt, "tokens_per_second": tps, "time_to_first_token_s": ttft,
            "predicted_tokens": 256, "prompt_tokens": prompt_tokens, "draft_tokens": drafted,
            "accepted_draft_tokens": accepted}


def pair(off, on, drafted=100, accepted=60):
    return ([run("summary", off), run("code", off)],
            [run("summary", on, drafted, accepted), run("code", on, drafted, accepted)])


@pytest.mark.parametrize("off, on, drafted, recommend, explanation", [
    (100, 105, 100, True,
     "MTP made generation 5% faster (100.0 to 105.0 tokens/s), with 60% of drafted tokens"
     " accepted."),
    (18, 18.9, 100, True,  # 18.9/18 - 1 computes as 0.04999999999999982
     "MTP made generation 5% faster (18.0 to 18.9 tokens/s), with 60% of drafted tokens"
     " accepted."),
    (100, 104.9, 100, False,
     "MTP changed speed by +4.9% (100.0 to 104.9 tokens/s), below the 5% needed to be worth it."),
    (100, 80, 100, False, "MTP made generation 20% slower (100.0 to 80.0 tokens/s)."),
    (100, 150, 0, False,
     "MTP did not engage: LM Studio produced no draft tokens for this model and runtime."),
    (0, 0, 100, False, "Couldn't measure speed."),
])
def test_verdict(off, on, drafted, recommend, explanation):
    without, with_ = pair(off, on, drafted)
    v = benchmarks.verdict(without, with_, "MTP")
    assert (v["recommend"], v["explanation"]) == (recommend, explanation)
    assert v["engaged"] is (drafted > 0)
    assert v["acceptance_rate"] == (0.6 if drafted else None)
    if off:
        assert v["per_prompt_speedup"] == {"summary": pytest.approx(on / off - 1),
                                           "code": pytest.approx(on / off - 1)}
    else:
        assert v["speedup"] is None and v["per_prompt_speedup"] == {}


def test_verdict_means_skip_runs_without_a_rate_and_pair_prompts_by_position():
    without = [run("summary", 50), run("code", 0)]
    with_ = [run("summary", 60, 10, 5), run("code", 90, 10, 5)]
    v = benchmarks.verdict(without, with_, "Draft model pub/tiny")
    assert v["off_tokens_per_second"] == 50 and v["on_tokens_per_second"] == 75
    assert v["speedup"] == pytest.approx(0.5)
    assert v["per_prompt_speedup"] == {"summary": pytest.approx(0.2)}
    assert v["explanation"].startswith("Draft model pub/tiny made generation 50% faster")


BASE = [run("summary", 100), run("code", 100)]


@pytest.mark.parametrize("candidates, best, recommend, explanation", [
    ([("pub/a", 103), ("pub/b", 120)], "pub/b", True,
     "Draft model pub/b made generation 20% faster (100.0 to 120.0 tokens/s), with 60% of drafted"
     " tokens accepted. Pick it under Speculative Decoding in LM Studio's settings for this"
     " model."),
    ([("pub/a", 103)], "pub/a", False,
     "Draft model pub/a changed speed by +3.0% (100.0 to 103.0 tokens/s), below the 5% needed to"
     " be worth it. Leave speculative decoding off for this model."),
    ([("pub/a", 97), ("pub/b", 97)], "pub/a", False,  # a tie goes to the first candidate
     "No draft model sped this model up. The best, pub/a, changed speed by -3.0%."),
    ([("pub/a", 0)], None, False, "Couldn't measure speed."),
])
def test_draft_verdict(candidates, best, recommend, explanation):
    measured = [(key, pair(100, tps)[1]) for key, tps in candidates]
    v = benchmarks.draft_verdict(BASE, measured)
    assert (v["best"], v["recommend"], v["explanation"]) == (best, recommend, explanation)
    assert list(v["drafts"]) == [key for key, _ in candidates]
    assert v["drafts"][candidates[0][0]]["runs"] == measured[0][1]
    assert v["baseline_runs"] == BASE


def test_side_summary_takes_first_token_time_from_the_summary_run():
    runs = [run("code", 30, ttft=0.5, prompt_tokens=100), run("summary", 50, ttft=2.0)]
    s = benchmarks.summary(runs)
    assert s == {"tokens_per_second": 40, "time_to_first_token_s": 2.0,
                 "prompt_tokens_per_second": 1500, "runs": runs}
    assert benchmarks.summary([run("code", 0, ttft=0)])["prompt_tokens_per_second"] is None


GGUF = {"format": "gguf", "weights_bytes": 8000000000, "overhead_bytes": 1713741824,
        "kv_fixed": 0, "kv_per_token_base": 131072, "kv_mtp_extra": 4096}


def doc(*fields):
    return json.dumps({"load": {"fields": [{"key": k, "value": v} for k, v in fields]}})


@pytest.mark.parametrize("text, variant, facts", [
    (doc(("llm.load.contextLength", 32768),
         ("llm.load.llama.kCacheQuantizationType", {"checked": True, "value": "q8_0"})), GGUF,
     {"context": 32768, "mtp": None, "kv_8bit": True, "memory_bytes": 11995443200}),
    (doc(("llm.load.contextLength", 4096), ("llm.load.speculativeDecoding.draftMtp", 1)), GGUF,
     {"context": 4096, "mtp": 1, "kv_8bit": False,
      "memory_bytes": 8000000000 + 1713741824 + 4096 * (131072 + 4096)}),
    (doc(("llm.load.mlx.kvCacheQuantization", {"enabled": "yes"})),
     dict(GGUF, format="safetensors"),
     {"context": None, "mtp": None, "kv_8bit": True, "memory_bytes": None}),
    (None, GGUF, {"context": None, "mtp": None, "kv_8bit": False, "memory_bytes": None}),
    ("not json", GGUF, {"context": None, "mtp": None, "kv_8bit": False, "memory_bytes": None}),
])
def test_config_facts(text, variant, facts):
    assert configdoc.config_facts(text, variant) == facts


def test_with_load_field_sets_one_field_and_keeps_the_rest_in_place():
    text = ('{"preset": "x", "load": {"fields": [7, {"key": "llm.load.contextLength", "value":'
            ' 4096}, {"key": "llm.load.speculativeDecoding.draftMtp", "value": false}]},'
            ' "operation": {"fields": []}, "name": "Caf\u00e9"}')
    out = configdoc.with_load_field(text, configdoc.DRAFT_MTP_KEY, True)
    assert not out.endswith("\n") and "\\u00e9" in out
    doc_out = json.loads(out)
    assert list(doc_out) == ["preset", "load", "operation", "name"]
    assert doc_out["load"]["fields"] == [
        7, {"key": "llm.load.contextLength", "value": 4096},
        {"key": "llm.load.speculativeDecoding.draftMtp", "value": True}]


@pytest.mark.parametrize("text, expected", [
    (None, {"preset": "", "operation": {"fields": []},
            "load": {"fields": [{"key": "llm.load.speculativeDecoding.draftMtp",
                                 "value": False}]}}),
    ('{"load": {}}', {"load": {"fields": [{"key": "llm.load.speculativeDecoding.draftMtp",
                                           "value": False}]}}),
])
def test_with_load_field_creates_what_is_missing(text, expected):
    out = configdoc.with_load_field(text, configdoc.DRAFT_MTP_KEY, False)
    assert json.loads(out) == expected
    assert list(json.loads(out)) == list(expected)


@pytest.mark.parametrize("text, message", [
    ("[1]", "The live settings file is not a JSON object."),
    ('{"load": []}', "invalid config section"),
    ('{"load": {"fields": {}}}', "invalid fields"),
    ("{", "The live settings file is not valid JSON"),
])
def test_with_load_field_refuses_what_it_cannot_edit(text, message):
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.")):
        configdoc.with_load_field(text, configdoc.DRAFT_MTP_KEY, True)


@pytest.mark.parametrize("fields, config", [
    ([("llm.load.contextLength", 32768),
      ("llm.load.llama.kCacheQuantizationType", {"checked": True, "value": "q8_0"}),
      ("llm.load.llama.vCacheQuantizationType", {"checked": False, "value": "q8_0"})],
     {"contextLength": 32768, "llamaKCacheQuantizationType": "q8_0"}),
    ([("llm.load.contextLength", "32768")], {}),
    ([], {}),
])
def test_speed_load_config_from_the_proposed_text(fields, config):
    assert configdoc.load_config(doc(*fields)) == config


def test_config_facts_agree_with_the_back_end_on_the_shared_vectors():
    """The same cases the desktop's planner is tested on (tests/vectors/config_memory.json)."""
    path = Path(__file__).resolve().parents[1] / "vectors" / "config_memory.json"
    cases = json.loads(path.read_text())["cases"]
    assert any(c["proposal"].get("kv_fixed") for c in cases), "a case with a fixed window"
    for c in cases:
        facts = configdoc.config_facts(c["config"], c["proposal"])
        assert facts["memory_bytes"] == c.get("worker_memory_bytes", c["memory_bytes"]), c["name"]
        assert facts["kv_8bit"] == c.get("worker_kv_8bit", c["kv_8bit"]), c["name"]
