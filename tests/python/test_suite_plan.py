"""The suite's plan: the catalogue and presets, which tests apply to a model file and why not,
the time estimates from measured rates, the filler text sized with the model's own token count,
and where the recall codes are hidden."""

import random
import re

import pytest

from lorvane.worker import suite

K = 1024


def variant(**changes):
    out = {"concrete": "pub/m-GGUF/m.gguf", "format": "gguf", "selected_variant": True,
           "mtp_supported": True, "model_max_context": 262144 + 8 * K,
           "draft_candidates": [{"model_key": "pub/small"}, {"model_key": "pub/tiny"}]}
    out.update(changes)
    return out


def test_catalogue_order_and_presets():
    assert suite.IDS == ["speed", "memory", "instructions", "json", "tools", "prefill", "recall",
                         "reasoning", "coding", "concurrency", "prefill_long", "recall_long",
                         "mtp", "draft"]
    assert suite.PRESETS["quick"] == ["speed", "memory", "instructions", "json", "tools"]
    assert suite.PRESETS["standard"] == suite.IDS[:10]
    assert suite.PRESETS["full"] == suite.IDS
    assert all(t["about"] and t["kind"] in ("speed", "quality", "context", "speedup")
               for t in suite.CATALOGUE)


@pytest.mark.parametrize("test, changes, reason", [
    ("mtp", {"mtp_supported": False}, "No multi-token-prediction layers."),
    ("mtp", {}, None),
    ("draft", {"draft_candidates": [], "draft_note": "No smaller compatible model with the same"
               " vocabulary was found."},
     "No smaller compatible model with the same vocabulary was found."),
    ("draft", {"draft_candidates": []}, "No compatible draft model in the library."),
    ("draft", {"selected_variant": False}, "Draft models only load with the variant selected in"
     " LM Studio."),
    # recall at 8K needs a 12K load
    ("recall", {"model_max_context": 8192}, "The model's maximum context (8,192 tokens) is too short."),
    ("recall", {"model_max_context": 12 * K}, None),
    ("recall", {"model_max_context": 32768}, None),
    ("recall_long", {"model_max_context": 32768},
     "The model's maximum context (32,768 tokens) is too short."),
    ("recall_long", {"model_max_context": 136 * K}, None),
    ("prefill", {"model_max_context": 4096}, "The model's maximum context (4,096 tokens) is too short."),
    ("prefill", {"model_max_context": 5 * K}, None),
    ("prefill_long", {"model_max_context": 40 * K - 1},
     "The model's maximum context (40,959 tokens) is too short."),
    ("recall_long", {"model_max_context": None}, None),  # unknown maximum: let LM Studio decide
    ("speed", {"model_max_context": 2048}, None),
])
def test_applicable(test, changes, reason):
    assert suite.applicable(test, variant(**changes)) == reason


def gen(n, tps=30):
    return n / tps


def read(n, slow=1.0, pps=700):
    return n / pps * slow


@pytest.mark.parametrize("test, seconds", [
    ("speed", 3 * (gen(450) + 1)),
    ("memory", 5),
    ("instructions", 7 * gen(250)),
    ("json", 4 * gen(250)),
    ("tools", 7 * gen(250)),
    ("reasoning", 10 * gen(600)),
    ("coding", 8 * gen(450)),
    ("concurrency", 3 * gen(200) * 1.5 + 5),
    ("prefill", read(9 * K) + 4),
    ("prefill_long", 15 * 1.5 + read(32 * K, 1.3) + 5),
    ("recall", read(8 * K, 1 + 8 / 256) + gen(400)
     + 15 * 1.5 + read(32 * K, 1 + 32 / 256) + gen(400)),
    ("recall_long", 15 * 1.5 + read(128 * K, 1.5) + gen(400) + 15 * 1.5 + read(256 * K, 2) + gen(400)),
    ("mtp", 2 * (15 + 2 * gen(256) + read(3 * K)) + 10),
    ("draft", 3 * (15 + 2 * gen(256) + read(3 * K)) + 10),
])
def test_estimates_at_the_default_rates(test, seconds):
    for unmeasured in (None, {}, {"tps": None, "pps": 0, "load_s": None}):
        assert suite.estimate(test, variant(), unmeasured) == pytest.approx(seconds)


def test_estimates_follow_measured_rates_and_the_sizes_that_fit():
    rates = {"tps": 60.0, "pps": 1400.0, "load_s": 4.0}
    assert suite.estimate("speed", variant(), rates) == pytest.approx(3 * (450 / 60 + 1))
    assert suite.estimate("prefill_long", variant(), rates) == pytest.approx(
        6 + 32 * K / 1400 * 1.3 + 5)
    # a 32K model: recall counts its 8K size only, which shares the base load
    small = variant(model_max_context=32768)
    assert suite.estimate("recall", small, rates) == pytest.approx(
        8 * K / 1400 * (1 + 8 / 256) + 400 / 60)
    assert suite.model_estimate(small, ["recall", "recall_long", "prefill_long"], rates) == {
        "recall": 13, "_load": 9}
    # tests with loads of their own bring no base load
    assert suite.model_estimate(variant(), ["recall_long", "mtp"], rates) == {
        "recall_long": round(suite.estimate("recall_long", variant(), rates)),
        "mtp": round(suite.estimate("mtp", variant(), rates))}
    assert suite.model_estimate(variant(mtp_supported=False), ["mtp"], rates) == {}


def test_plan_estimate_uses_each_files_own_rates():
    models = [{"rel": "a.gguf.json", "variant": variant()},
              {"rel": "b.gguf.json", "variant": variant()}]
    out = suite.plan_estimate(models, ["speed"], {"a.gguf.json": {"tps": 450, "load_s": 2}})
    assert out == {"a.gguf.json": {"speed": 6, "_load": 7},
                   "b.gguf.json": {"speed": 48, "_load": 20}}


def words(text):
    return len(text.split())


@pytest.mark.parametrize("tokens", [1024, 8192 - 200, 32768])
def test_sized_text_hits_the_model_s_count_without_a_correction_when_the_ratio_holds(tokens):
    counts = []

    def count(text):
        counts.append(len(text))
        return round(words(text) * 4 / 3)

    text = suite.sized_text(count, tokens, random.Random(7))
    assert abs(count(text) - tokens) <= 0.03 * tokens
    assert len(counts) == 3, "the sample, the text, and the check above"
    assert counts[0] >= 19000 and not re.search(r"\d|\b(red|green|blue)\b", text)


def test_sized_text_corrects_once_when_long_texts_count_differently():
    calls = []

    def count(text):
        # a tokenizer that packs long texts tighter than the 20,000-character sample
        calls.append(len(text))
        return len(text) // 4 if len(text) <= 20000 else len(text) // 5

    text = suite.sized_text(count, 8000, random.Random(1))
    assert len(calls) == 2, "sample and first try; the corrected text is not counted again"
    assert calls[1] == pytest.approx(32000, abs=10)
    assert len(text) == pytest.approx(40000, abs=10)


def test_filler_is_the_same_for_the_same_seed_and_breaks_paragraphs():
    a = suite.Filler(random.Random(3)).text(50000)
    b = suite.Filler(random.Random(3)).text(20000)
    assert a.startswith(b) and not b.endswith(" ")
    share = a.count("\n\n") / a.count(".")
    assert 0.06 < share < 0.2


def test_recall_codes_sit_after_a_sentence_at_a_tenth_half_and_nine_tenths():
    body = suite.Filler(random.Random(5)).text(40000)
    codes = {"red": "4821", "green": "1937", "blue": "7710"}
    prompt = suite.recall_prompt(body, codes)
    doc = prompt.split("<document>\n", 1)[1].split("\n</document>", 1)[0]
    for colour, share in zip(("red", "green", "blue"), (0.1, 0.5, 0.9)):
        sentence = "The access code for the %s locker is %s. " % (colour, codes[colour])
        at = doc.index(sentence)
        assert doc[at - 2:at] == ". "
        assert share * len(body) <= at <= share * len(body) + 400
    assert prompt.endswith("Answer in the form red=NNNN, green=NNNN, blue=NNNN.")
