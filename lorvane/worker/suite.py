"""The test suite: the catalogue, which tests apply to which model file, time estimates from
measured rates, and the run itself.

A run takes one model at a time. The base tests share one load at 16K; recall at 32K and prompt
reading at 32K share a load at 40K; each long recall size has a load of its own; the speed-up
tests run the benchmarks. Every result is stored the moment it exists, so a stop keeps what ran.
Speed and context tests read the SDK's statistics; quality tests use the chat endpoint.
"""

import random
import secrets
import statistics
import sys
import threading
import time
import traceback

from . import benchmarks, chat, configdoc, grading, lmsdk, questions, results
from .app import BENCHMARK_ID, App
from .runner import Cancelled, _failure_text

K = 1024
BASE_CONTEXT = 16 * K
MID_CONTEXT = 40 * K
QUALITY_REPLY_TOKENS = 2048
REQUEST_LIMIT_S = 900
RUN_TTL_S = 1800
SIZES = {"recall": (8 * K, 32 * K), "recall_long": (128 * K, 256 * K),
         "prefill": (1 * K, 8 * K), "prefill_long": (32 * K,)}
DEFAULT_RATES = {"tps": 30.0, "pps": 700.0, "load_s": 15.0}
CONCURRENCY_LEVELS = (1, 2, 4)
CONCURRENCY_TOKENS = 200
BASE_TESTS = ("speed", "memory", "concurrency", "prefill", "recall", "instructions", "json",
              "tools", "reasoning", "coding")
# Tests that load the model their own way; every other test shares the base load.
OWN_LOAD_TESTS = ("prefill_long", "recall_long", "mtp", "draft")
SPEED_TOKENS = 450
SPEED_TOPICS = ("how a refrigerator keeps food cold", "the water cycle", "how bicycle gears work")
MEMORY_TOKENS = 16
MEMORY_SETTLE_S = 2
RECALL_MARGIN = 200
RECALL_ANSWER_CHARS = 300
QUALITY_ANSWER_CHARS = 400
SAMPLE_CHARS = 20000
SIZE_TOLERANCE = 0.03

CATALOGUE = [
    {"id": "speed", "name": "Generation speed", "preset": "quick", "kind": "speed",
     "about": "Writes three explanations of about 400 words and measures tokens per second and"
              " the time to the first token, at a 16K context."},
    {"id": "memory", "name": "Real memory use", "preset": "quick", "kind": "speed",
     "about": "Reads how much memory the computer uses before loading the model and after a"
              " short reply at 16K, and compares it with the planner's estimate."},
    {"id": "instructions", "name": "Instruction following", "preset": "quick", "kind": "quality",
     "about": "Seven requests with an exact format: one word, three bullets, lowercase only, a"
              " word limit, a closing word, two sentences, a sorted list."},
    {"id": "json", "name": "Structured output (JSON)", "preset": "quick", "kind": "quality",
     "about": "Four requests for a JSON value; each passes only when the reply parses to exactly"
              " the value asked for."},
    {"id": "tools", "name": "Tool calling", "preset": "quick", "kind": "quality",
     "about": "Seven requests with three made-up tools (weather, currency, calendar): passes"
              " when the model calls the right tools with the right arguments, or none."},
    {"id": "prefill", "name": "Prompt reading speed", "preset": "standard", "kind": "speed",
     "about": "How fast the model reads prompts of 1K and 8K tokens, from the time to the first"
              " token."},
    {"id": "recall", "name": "Long-context recall (8K, 32K)", "preset": "standard",
     "kind": "context",
     "about": "Hides three locker codes in a long document of 8K and 32K tokens and asks for"
              " them back."},
    {"id": "reasoning", "name": "Reasoning and maths", "preset": "standard", "kind": "quality",
     "about": "Ten short problems in arithmetic, logic and time; the final line must hold the"
              " right answer."},
    {"id": "coding", "name": "Coding", "preset": "standard", "kind": "quality",
     "about": "Eight tasks: predict what small Python programs print, write a function and an"
              " SQL query. Code is only parsed, never run."},
    {"id": "concurrency", "name": "Several requests at once", "preset": "standard",
     "kind": "speed",
     "about": "Sends 1, 2 and 4 requests at the same time and measures the total and"
              " per-request speed."},
    {"id": "prefill_long", "name": "Prompt reading at 32K", "preset": "full", "kind": "speed",
     "about": "How fast the model reads a 32K-token prompt, loaded at a 40K context."},
    {"id": "recall_long", "name": "Long-context recall (128K, 256K)", "preset": "full",
     "kind": "context",
     "about": "The recall test at 128K and 256K tokens, each with a load of its own. Needs a"
              " model and memory that take such contexts."},
    {"id": "mtp", "name": "Draft MTP speed-up", "preset": "full", "kind": "speedup",
     "about": "Runs the Draft MTP benchmark: two test prompts with MTP off, then on."},
    {"id": "draft", "name": "Draft-model speed-up", "preset": "full", "kind": "speedup",
     "about": "Runs the draft-model benchmark: the model alone, then with each compatible"
              " smaller model as its draft."},
]
IDS = [t["id"] for t in CATALOGUE]
NAMES = {t["id"]: t["name"] for t in CATALOGUE}
PRESETS = {
    "quick": [t["id"] for t in CATALOGUE if t["preset"] == "quick"],
    "standard": [t["id"] for t in CATALOGUE if t["preset"] in ("quick", "standard")],
    "full": list(IDS),
}

STOPPED_NOTE = "Stopped by you; the results up to then are kept."
MEMORY_SHARED = ("The test copy would share its weights with the copy of this model that is"
                 " already loaded, so its memory can't be measured on its own. Unload that copy"
                 " in LM Studio and run again.")
MEMORY_NOTE = ("Used memory of the whole computer before the load and %d s after a short reply;"
               " other programs' changes in that time count too." % MEMORY_SETTLE_S)
MEMORY_DOWN_NOTE = ("The computer's used memory went down while the model was loaded: other"
                    " programs freed memory, so this figure is not the model's.")


def thousands(n):
    return "{:,}".format(int(n))


def load_context(size):
    """The context a prompt of `size` tokens is loaded with: room for the prompt and the reply."""
    return size + 4 * K if size <= 8 * K else size + 8 * K


def max_context(variant):
    """The model's maximum context, or None when unknown."""
    value = configdoc.num(variant.get("model_max_context"))
    return int(value) if value > 0 else None


def fits(size, variant):
    top = max_context(variant)
    return top is None or load_context(size) <= top


def too_long(variant):
    return "The model's maximum context is %s tokens." % thousands(max_context(variant))


def draft_keys(variant):
    return [c.get("model_key") for c in variant.get("draft_candidates") or []
            if isinstance(c, dict) and isinstance(c.get("model_key"), str) and c.get("model_key")]


def applicable(test, variant):
    """None when `test` can run on the variant, else the reason it cannot."""
    if test == "mtp" and variant.get("mtp_supported") is not True:
        return "No multi-token-prediction layers."
    if test == "draft":
        if not draft_keys(variant):
            return variant.get("draft_note") or "No compatible draft model in the library."
        if variant.get("selected_variant") is False:
            return "Draft models only load with the variant selected in LM Studio."
    if test in SIZES and not any(fits(s, variant) for s in SIZES[test]):
        return "The model's maximum context (%s tokens) is too short." % thousands(
            max_context(variant))
    return None


# --- estimates -------------------------------------------------------------------------------

def _rates(rates):
    out = dict(DEFAULT_RATES)
    for key in out:
        value = configdoc.num((rates or {}).get(key))
        if value > 0:
            out[key] = value
    return out


def estimate(test, variant, rates):
    """Seconds the test takes on the variant at the given {tps, pps, load_s}."""
    r = _rates(rates)
    load = r["load_s"]

    def gen(n):
        return n / r["tps"]

    def read(n, slow=1.0):
        return n / r["pps"] * slow

    if test == "speed":
        return 3 * (gen(SPEED_TOKENS) + 1)
    if test == "memory":
        return 5
    if test in questions.SETS:
        items, typical, _ = questions.SETS[test]
        return len(items) * gen(typical)
    if test == "concurrency":
        return 3 * gen(CONCURRENCY_TOKENS) * 1.5 + 5
    if test == "prefill":
        return read(9 * K) + 4
    if test == "prefill_long":
        return load * 1.5 + read(32 * K, 1.3) + 5
    if test in ("recall", "recall_long"):
        total = 0.0
        for s in SIZES[test]:
            if fits(s, variant):
                own_load = load * 1.5 if s > 8 * K or test == "recall_long" else 0
                total += own_load + read(s, 1 + s / (256 * K)) + gen(400)
        return total
    if test == "mtp":
        return 2 * (load + 2 * gen(256) + read(3 * K)) + 10
    if test == "draft":
        return (1 + len(draft_keys(variant))) * (load + 2 * gen(256) + read(3 * K)) + 10
    raise ValueError("Unknown test %s" % test)


def model_estimate(variant, tests, rates):
    """{test: whole seconds for each applicable test, `_load`: the base load when any base test
    is among them}."""
    out = {}
    for test in tests:
        if applicable(test, variant) is None:
            out[test] = round(estimate(test, variant, rates))
    if any(t in BASE_TESTS for t in out):
        out["_load"] = round(_rates(rates)["load_s"] + 5)
    return out


def plan_estimate(models, tests, rates_by_rel):
    """{rel: model_estimate} for model entries (model_entries)."""
    return {m["rel"]: model_estimate(m["variant"], tests, rates_by_rel.get(m["rel"]))
            for m in models}


def model_entries(plan):
    """The plan's entries as {rel, model_key, load_key, sdk_id, variant}, in plan order."""
    return [dict(m, rel=rel) for rel, m in zip(plan.keys(), App.model_list(plan))]


# --- the SDK calls the suite adds to the benchmarks' ----------------------------------------

def _sdk_error(e):
    return lmsdk.SDKError(str(e).strip() or type(e).__name__)


class Session(lmsdk.Session):
    def count_tokens(self, handle, text):
        try:
            return handle.count_tokens(text)
        except Exception as e:
            raise _sdk_error(e)

    def list_loaded(self):
        """[(identifier, model key)] of the loaded LLM instances."""
        try:
            return [(h.identifier, h.get_info().model_key) for h in self.client.llm.list_loaded()]
        except Exception as e:
            raise _sdk_error(e)


# --- filler text -----------------------------------------------------------------------------

WHO = ("The gardener", "A young engineer", "The old captain", "Our neighbour", "The librarian",
       "A travelling musician", "The baker", "My cousin", "The night guard", "A retired teacher",
       "The shopkeeper", "A quiet student")
DID = ("repaired", "painted", "carried", "described", "measured", "cleaned", "borrowed", "sold",
       "found", "studied", "wrapped", "moved")
WHAT = ("the wooden fence", "a set of brass hinges", "the folding bicycle", "an old map of the"
        " valley", "the kitchen clock", "a basket of apples", "the broken lantern", "a pile of"
        " letters", "the garden gate", "a small sailing boat", "the long ladder", "a box of tools")
WHEN = ("on a rainy morning", "late in the evening", "before the market opened", "during the"
        " long winter", "after lunch", "at the end of summer", "on the first day of spring",
        "just before midnight", "on a quiet Sunday")
WHY = ("because the neighbours had asked", "to pass the time", "for the village fair", "as a"
       " favour to a friend", "because nobody else would", "to win a small bet", "for no"
       " particular reason", "to keep a promise", "before the guests arrived")
PARAGRAPH_SHARE = 0.12


class Filler:
    """Plain sentences from fixed word lists, from a seeded generator; the text only grows, so
    every cut of it starts the same."""

    def __init__(self, rng):
        self.rng = rng
        self.parts = []
        self.length = 0

    def _grow(self, chars):
        pick = self.rng.choice
        while self.length < chars:
            sentence = "%s %s %s %s %s." % (pick(WHO), pick(DID), pick(WHAT), pick(WHEN), pick(WHY))
            sentence += "\n\n" if self.rng.random() < PARAGRAPH_SHARE else " "
            self.parts.append(sentence)
            self.length += len(sentence)

    def text(self, chars):
        """The first `chars` characters, cut back to the last whole word."""
        chars = max(int(chars), 1)
        self._grow(chars + 1)
        text = "".join(self.parts)[:chars + 1]
        cut = text.rfind(" ", 0, chars + 1)
        return (text[:cut] if cut > 0 else text[:chars]).rstrip()


def sized_text(count, tokens, rng):
    """Filler of about `tokens` tokens by the model's own count: characters per token measured on
    a 20,000-character sample, then one correction when the count is off by more than 3 %."""
    filler = Filler(rng)
    sample = filler.text(SAMPLE_CHARS)
    per_token = len(sample) / max(count(sample), 1)
    chars = round(tokens * per_token)
    text = filler.text(chars)
    got = count(text)
    if got and abs(got - tokens) > SIZE_TOLERANCE * tokens:
        text = filler.text(round(chars * tokens / got))
    return text


COLOURS = ("red", "green", "blue")
RECALL_AT = (0.1, 0.5, 0.9)


def recall_prompt(body, codes):
    """The recall question over `body` with one code sentence after the next ". " from 10 %,
    50 % and 90 % of the text."""
    text = body
    for colour, share in reversed(list(zip(COLOURS, RECALL_AT))):
        at = text.find(". ", int(len(body) * share))
        at = len(text) if at < 0 else at + 2
        text = text[:at] + "The access code for the %s locker is %s. " % (colour, codes[colour]) \
            + text[at:]
    return ("The document below hides the access codes of three lockers.\n\n<document>\n%s\n"
            "</document>\n\nWhat are the access codes of the red, green and blue lockers? Answer in"
            " the form red=NNNN, green=NNNN, blue=NNNN." % text)


# --- the run ---------------------------------------------------------------------------------

class _Within:
    """The suite's job as a benchmark sees it: stage texts pass through; the step stays the
    suite's, counted in estimated seconds."""

    def __init__(self, run, prefix):
        self.run, self.prefix = run, prefix

    def progress(self, stage, step=None, total=None, check=True):
        self.run.stage(self.prefix + stage, check)

    def advance(self, stage, check=True):
        self.run.stage(self.prefix + stage, check)

    def check(self):
        self.run.job.check()

    def wait(self, seconds):
        self.run.job.wait(seconds)


class Run:
    """One test run over its models; `store` writes each result as it comes."""

    def __init__(self, app, job, run_id, machine, url, host, tests, models, estimates, total):
        self.app, self.job, self.run_id = app, job, run_id
        self.machine, self.url, self.host = machine, url, host
        self.tests, self.models, self.estimates = tests, models, estimates
        self.total = max(int(total), 1)
        self.done = 0.0
        self.prefix = ""
        self.rng = random.Random(run_id)

    # progress and storage

    def stage(self, text, check=True):
        self.job.progress(self.prefix + text, min(int(self.done), self.total - 1), self.total,
                          check=check)

    def spent(self, m, key):
        self.done += self.estimates.get(m["rel"], {}).get(key, 0)

    def store(self, m, test, status, result):
        try:
            results.add_result(self.app.history, self.run_id, self.machine, m["rel"],
                               m["model_key"], test, status, result)
        except ValueError as e:  # a figure that is not a number: the test failed
            results.add_result(self.app.history, self.run_id, self.machine, m["rel"],
                               m["model_key"], test, "failed", {"error": "ValueError: %s" % e})

    def failed(self, e):
        """The failure of one test as stored; a stop (which aborts requests) is not one."""
        if isinstance(e, Cancelled) or self.job.cancel_requested:
            raise Cancelled()
        traceback.print_exc(file=sys.stderr)
        return {"error": "%s: %s" % (type(e).__name__, e)}

    def attempt(self, m, test, work):
        """Runs one test and stores its result: "ok", or "failed" with its error."""
        self.stage(NAMES[test])
        try:
            result = work()
        except BaseException as e:
            self.store(m, test, "failed", self.failed(e))
        else:
            self.store(m, test, "ok", result)
        self.spent(m, test)

    def sized(self, work):
        """One size of a sized test: its entry, or {error} when it failed."""
        try:
            return work()
        except BaseException as e:
            return self.failed(e)

    # the whole run

    def run(self):
        for n, m in enumerate(self.models, 1):
            v = m["variant"]
            self.prefix = ""
            self.stage("Model %d of %d · %s" % (n, len(self.models), v.get("concrete") or m["rel"]))
            self.prefix = "Model %d of %d · %s · " % (n, len(self.models),
                                                    v.get("concrete") or m["rel"])
            self.run_model(m)
        self.prefix = ""
        self.job.progress("All tests finished", self.total, self.total)

    def run_model(self, m):
        v = m["variant"]
        runnable = []
        for test in self.tests:
            reason = applicable(test, v)
            if reason is None:
                runnable.append(test)
                continue
            result = {"reason": reason}
            if test in SIZES and max_context(v) is not None:
                result["sizes"] = {str(s): {"skipped": too_long(v)} for s in SIZES[test]}
            self.store(m, test, "skipped", result)
        if not runnable:
            return
        self.unload_quietly()
        recall = {}
        base = [t for t in runnable if t in BASE_TESTS]
        if base:
            self.base_tests(m, base, recall)
        if "recall" in runnable or "prefill_long" in runnable:
            self.mid_tests(m, runnable, recall)
        if "recall" in runnable:
            self.store_sized(m, "recall", recall)
            self.spent(m, "recall")
        if "recall_long" in runnable:
            self.long_recall(m)
        for test, work in (("mtp", self.mtp), ("draft", self.draft)):
            if test in runnable:
                self.attempt(m, test, lambda work=work: work(m, test))

    def unload_quietly(self):
        try:
            self.host.call("unload", {"identifier": BENCHMARK_ID})
        except Exception as e:  # the load after it reports what is wrong
            print("Could not unload a leftover test copy: %s" % e, file=sys.stderr, flush=True)

    def load(self, sdk, m, context):
        name = m["sdk_id"] or m["load_key"]
        return sdk.load(name, BENCHMARK_ID, RUN_TTL_S, {"contextLength": context})

    def unload(self, sdk, handle):
        self.stage("Unloading the test copy", check=False)
        try:
            sdk.unload(handle)
        except Exception:
            self.unload_quietly()  # the SDK's connection may be what failed

    def store_sized(self, m, test, sizes):
        """A recall test with all its sizes: "ok" when any size ran, else skipped (or failed)
        with the first size's reason."""
        entries = {str(s): sizes[s] for s in SIZES[test] if s in sizes}
        if any("found" in e for e in entries.values()):
            self.store(m, test, "ok", {"sizes": entries})
        elif any("error" in e for e in entries.values()):
            first = next(e for e in entries.values() if "error" in e)
            self.store(m, test, "failed", {"error": first["error"], "sizes": entries})
        else:
            first = next((e["skipped"] for e in entries.values() if "skipped" in e),
                         "Nothing ran.")
            self.store(m, test, "skipped", {"reason": first, "sizes": entries})

    # base load: speed, memory, concurrency, prefill, recall at 8K, question sets

    def base_tests(self, m, base, recall):
        try:
            sdk = Session(self.url).__enter__()
        except lmsdk.SDKError as e:
            for test in base:
                if test == "recall":
                    recall[8 * K] = self.failed(e)
                else:
                    self.store(m, test, "failed", self.failed(e))
            return
        try:
            before = None
            if "memory" in base:
                shared = [i for i, key in sdk.list_loaded()
                          if i != BENCHMARK_ID and key in (m["model_key"], m["load_key"])]
                if shared:
                    self.store(m, "memory", "skipped", {"reason": MEMORY_SHARED})
                    base = [t for t in base if t != "memory"]
                else:
                    before = self.used_memory()
            self.stage("Loading the model at %s tokens" % thousands(BASE_CONTEXT))
            started = time.monotonic()
            try:
                handle = self.load(sdk, m, BASE_CONTEXT)
            except lmsdk.SDKError as e:
                if self.job.cancel_requested:
                    raise Cancelled()
                reason = "LM Studio couldn't load the model: %s" % e
                self.spent(m, "_load")
                for test in base:
                    if test == "recall":
                        recall[8 * K] = {"skipped": reason}
                    else:
                        self.store(m, test, "skipped", {"reason": reason})
                        self.spent(m, test)
                return
            load_s = round(time.monotonic() - started, 1)
            self.spent(m, "_load")
            try:
                self.base_in_order(sdk, handle, m, base, recall, before, load_s)
            finally:
                self.unload(sdk, handle)
        finally:
            sdk.__exit__(None, None, None)

    def base_in_order(self, sdk, handle, m, base, recall, before, load_s):
        v = m["variant"]
        work = {
            "speed": lambda: self.speed(sdk, handle, load_s),
            "memory": lambda: self.memory(sdk, handle, v, before),
            "concurrency": self.concurrency,
            "prefill": lambda: self.prefill(sdk, handle, v),
        }
        for test in ("speed", "memory", "concurrency", "prefill"):
            if test in base:
                self.attempt(m, test, work[test])
        if "recall" in base:
            size = 8 * K
            if fits(size, v):
                self.stage("%s at %s" % (NAMES["recall"], "8K"))
                recall[size] = self.sized(lambda: self.recall_size(sdk, handle, size))
            else:
                recall[size] = {"skipped": too_long(v)}
        for test in questions.SETS:
            if test in base:
                self.attempt(m, test, lambda test=test: self.question_set(test))

    def used_memory(self):
        return configdoc.num((self.host.call("memstat") or {}).get("used_bytes"))

    def speed(self, sdk, handle, load_s):
        runs = []
        for n, topic in enumerate(SPEED_TOPICS, 1):
            self.stage("%s, prompt %d of %d" % (NAMES["speed"], n, len(SPEED_TOPICS)))
            prompt = ("Run %s\n\nWrite a clear explanation of about 400 words of %s."
                      % (secrets.token_hex(4), topic))
            stats = sdk.respond(handle, prompt, SPEED_TOKENS, 0.7)
            runs.append({"tokens_per_second": stats["tokens_per_second"],
                         "time_to_first_token_s": stats["time_to_first_token_s"],
                         "predicted_tokens": stats["predicted_tokens"],
                         "prompt_tokens": stats["prompt_tokens"],
                         "stop_reason": stats["stop_reason"]})
        rates = [r["tokens_per_second"] or 0 for r in runs]
        return {"runs": runs, "tokens_per_second": statistics.fmean(rates), "min": min(rates),
                "max": max(rates), "stdev": statistics.stdev(rates) if len(rates) > 1 else 0,
                "time_to_first_token_s": statistics.fmean(
                    r["time_to_first_token_s"] or 0 for r in runs),
                "load_seconds": load_s, "context": BASE_CONTEXT}

    def memory(self, sdk, handle, v, before):
        sdk.respond(handle, "Say hello in five words.", MEMORY_TOKENS, 0.7)
        self.job.wait(MEMORY_SETTLE_S)
        measured = self.used_memory() - before
        try:
            text = configdoc.with_load_field(v.get("current_text"), configdoc.CONTEXT_KEY,
                                             BASE_CONTEXT)
        except ValueError:  # a live file that is not JSON: LM Studio loads with its defaults
            text = configdoc.with_load_field(None, configdoc.CONTEXT_KEY, BASE_CONTEXT)
        estimate_bytes = configdoc.config_facts(text, v)["memory_bytes"]
        return {"measured_bytes": int(measured), "context": BASE_CONTEXT,
                "estimate_bytes": estimate_bytes, "weights_bytes": v.get("weights_bytes"),
                "note": MEMORY_NOTE if measured > 0 else MEMORY_DOWN_NOTE}

    def concurrency(self):
        levels = {}
        for n in CONCURRENCY_LEVELS:
            self.stage("%s: %d at once" % (NAMES["concurrency"], n))
            replies, errors = [None] * n, []

            def one(i):
                try:
                    replies[i] = chat.chat(
                        self.url, "Run %s\n\nWrite a short story about a lighthouse keeper."
                        % secrets.token_hex(4), CONCURRENCY_TOKENS, REQUEST_LIMIT_S, 0.7)
                except Exception as e:
                    errors.append(e)
            threads = [threading.Thread(target=one, args=(i,), name="lorvane-concurrency")
                       for i in range(n)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            seconds = time.monotonic() - started
            self.job.check()
            if errors:
                raise errors[0]
            tokens = sum(r["tokens"] or 0 for r in replies)
            levels[str(n)] = {
                "total_tokens_per_second": tokens / seconds if seconds > 0 else 0,
                "per_request_tokens_per_second": statistics.fmean(
                    (r["tokens"] or 0) / r["seconds"] if r["seconds"] > 0 else 0 for r in replies),
                "seconds": seconds, "tokens": tokens}
        return {"levels": levels}

    def prefill(self, sdk, handle, v):
        return {"sizes": self.prefill_sizes(sdk, handle, v, SIZES["prefill"])}

    def prefill_sizes(self, sdk, handle, v, sizes):
        out = {}
        for size in sizes:
            if not fits(size, v):
                out[str(size)] = {"skipped": too_long(v)}
                continue
            self.stage("Reading a %dK-token prompt" % (size // K))
            text = sized_text(lambda t: sdk.count_tokens(handle, t), size, self.rng)
            prompt = "Run %s\n\n%s\n\nReply with the single word OK." % (secrets.token_hex(4), text)
            stats = sdk.respond(handle, prompt, 4, 0.0)
            ttft, count = stats["time_to_first_token_s"], stats["prompt_tokens"]
            out[str(size)] = {"prompt_tokens": count, "time_to_first_token_s": ttft,
                              "prompt_tokens_per_second": count / ttft if ttft and count else None}
        return out

    def recall_size(self, sdk, handle, size):
        body = sized_text(lambda t: sdk.count_tokens(handle, t), size - RECALL_MARGIN, self.rng)
        codes = {c: str(self.rng.randint(1000, 9999)) for c in COLOURS}
        reply = chat.chat(self.url, recall_prompt(body, codes), QUALITY_REPLY_TOKENS,
                          REQUEST_LIMIT_S + size / 64)
        out = grading.grade_recall(codes, reply)
        out.update(seconds=reply["seconds"], answer=reply["answer"][:RECALL_ANSWER_CHARS])
        return out

    def question_set(self, test):
        def check():
            self.job.check()
        return question_set(self.url, test, self.stage, check)

    # loads of their own: 40K for recall at 32K and prompt reading at 32K, one per long recall

    def own_load(self, m, context, work, failed):
        """Loads at `context`, runs work(sdk, handle), unloads. A failed load (or SDK connection)
        calls failed(reason) instead."""
        try:
            with Session(self.url) as sdk:
                self.stage("Loading the model at %s tokens" % thousands(context))
                try:
                    handle = self.load(sdk, m, context)
                except lmsdk.SDKError as e:
                    if self.job.cancel_requested:
                        raise Cancelled()
                    failed("LM Studio couldn't load the model at %s tokens: %s"
                           % (thousands(context), e))
                    return
                try:
                    work(sdk, handle)
                finally:
                    self.unload(sdk, handle)
        except lmsdk.SDKError as e:
            if self.job.cancel_requested:
                raise Cancelled()
            failed(str(e))

    def mid_tests(self, m, runnable, recall):
        v = m["variant"]
        want_recall = "recall" in runnable
        want_prefill = "prefill_long" in runnable
        if want_recall and not fits(32 * K, v):
            recall[32 * K] = {"skipped": too_long(v)}
            want_recall = False
        # prefill_long only runs when 40K fits (applicable), so the load below always fits
        if not (want_recall or want_prefill):
            return

        def work(sdk, handle):
            if want_recall:
                self.stage("%s at %s" % (NAMES["recall"], "32K"))
                recall[32 * K] = self.sized(lambda: self.recall_size(sdk, handle, 32 * K))
            if want_prefill:
                self.attempt(m, "prefill_long", lambda: {"sizes": self.prefill_sizes(
                    sdk, handle, v, SIZES["prefill_long"])})

        def failed(reason):
            if want_recall:
                recall[32 * K] = {"skipped": reason}
            if want_prefill:
                self.store(m, "prefill_long", "skipped", {"reason": reason})
                self.spent(m, "prefill_long")
        self.own_load(m, MID_CONTEXT, work, failed)

    def long_recall(self, m):
        v = m["variant"]
        sizes = {}
        for size in SIZES["recall_long"]:
            if not fits(size, v):
                sizes[size] = {"skipped": too_long(v)}
                continue

            def work(sdk, handle, size=size):
                self.stage("%s at %dK" % (NAMES["recall"], size // K))
                sizes[size] = self.sized(lambda: self.recall_size(sdk, handle, size))

            def failed(reason, size=size):
                sizes[size] = {"skipped": reason}
            self.own_load(m, load_context(size), work, failed)
        self.store_sized(m, "recall_long", sizes)
        self.spent(m, "recall_long")

    # the speed-up tests are the benchmarks, run inside this job

    def target(self, m):
        return benchmarks.Target(self.app, m["rel"], (m["model_key"], m["load_key"], m["variant"]))

    def mtp(self, m, test):
        target = self.target(m)
        job = _Within(self, NAMES["mtp"] + ": ")
        if target.selected:
            return benchmarks.mtp_by_command_line(job, target)
        return benchmarks.mtp_by_swapping(job, target)

    def draft(self, m, test):
        return benchmarks.drafts(_Within(self, NAMES["draft"] + ": "), self.target(m),
                                 draft_keys(m["variant"]))


def question_set(url, test, stage, check):
    """Asks every question of a set once through the chat endpoint at `url` and grades it.
    `stage` (text) reports each question; `check` raises when the run was stopped. A reply past
    the time limit fails its question; any other chat failure fails the set."""
    items, _, tools = questions.SETS[test]
    graded = []
    for n, q in enumerate(items, 1):
        stage("%s, question %d of %d" % (NAMES[test], n, len(items)))
        try:
            reply = chat.chat(url, q["prompt"], QUALITY_REPLY_TOKENS, REQUEST_LIMIT_S, tools=tools)
        except chat.ChatTimeout as e:
            check()  # a stop aborts the request in flight: that is no time-out
            item = {"id": q["id"], "passed": False, "answer": "", "note": str(e),
                    "seconds": REQUEST_LIMIT_S, "tokens": None}
        else:
            check()
            passed, note = grading.grade(q, reply)
            item = {"id": q["id"], "passed": passed,
                    "answer": reply["answer"][:QUALITY_ANSWER_CHARS], "note": note,
                    "seconds": reply["seconds"], "tokens": reply["tokens"]}
            if tools:
                item["calls"] = reply["calls"]
        if tools and "calls" not in item:
            item["calls"] = []
        graded.append(item)
    passed = sum(1 for i in graded if i["passed"])
    return {"score": passed / len(graded), "passed": passed, "total": len(graded),
            "items": graded}


def run_suite(app, job, run_id, machine, tests, models, estimates, total):
    host = app.transport()
    url = app.settings().get("lmstudio_url")
    Run(app, job, run_id, machine, url, host, tests, models, estimates, total).run()


# --- routes ----------------------------------------------------------------------------------

def tests_catalogue(app, args):
    """/api/tests: the catalogue, the presets, each planned model file with what applies to it
    and how long each test would take, and the machine's newest runs."""
    plan = app.plan_copy()
    host = app.transport()
    machine = app.machine(host)
    rates = app.rates(machine)
    models = []
    for m in model_entries(plan):
        v = m["variant"]
        skip = {t: r for t in IDS for r in [applicable(t, v)] if r is not None}
        models.append({
            "rel": m["rel"], "model_key": m["model_key"], "concrete": v.get("concrete"),
            "format": v.get("format"), "selected": v.get("selected_variant") is not False,
            "weights_bytes": v.get("weights_bytes"), "model_max_context": v.get("model_max_context"),
            "skip": skip, "estimate": model_estimate(v, IDS, rates.get(m["rel"])),
            "measured_speed": m["rel"] in rates})
    return {"tests": CATALOGUE, "presets": PRESETS, "models": models,
            "runs": results.recent_runs(app.history, machine), "target": machine}


def tests_run(app, args):
    """/api/tests/run: starts a test run of the chosen tests on the chosen model files."""
    asked = args.get("tests") if isinstance(args.get("tests"), list) else []
    tests = [t for t in IDS if t in asked]
    rels = args.get("rels") if isinstance(args.get("rels"), list) else []
    plan = app.plan_copy()
    by_rel = {m["rel"]: m for m in model_entries(plan)}
    models, seen = [], set()
    for rel in rels:
        if isinstance(rel, str) and rel in by_rel and rel not in seen:
            seen.add(rel)
            models.append(by_rel[rel])
    if not tests or not models:
        raise ValueError("Choose at least one test and one model.")
    if not lmsdk.installed():
        raise ValueError("The tests use the LM Studio SDK, which isn't installed: install it from"
                         " the Models tab first.")
    machine = app.machine(app.transport())
    estimates = plan_estimate(models, tests, app.rates(machine))
    estimate_s = sum(sum(e.values()) for e in estimates.values())
    preset = args.get("preset") if args.get("preset") in PRESETS else "custom"
    title = "Test run: %d test%s on %d model%s" % (
        len(tests), "" if len(tests) == 1 else "s", len(models), "" if len(models) == 1 else "s")
    total = max(estimate_s, 1)

    def task(job):
        run_id = results.start_run(app.history, machine, preset, {
            "tests": tests, "rels": [m["rel"] for m in models], "estimate_s": estimate_s})
        try:
            run_suite(app, job, run_id, machine, tests, models, estimates, total)
        except BaseException as e:
            if isinstance(e, Cancelled) or job.cancel_requested:
                results.finish_run(app.history, run_id, "cancelled", STOPPED_NOTE)
            else:
                results.finish_run(app.history, run_id, "failed", _failure_text(e))
            raise
        results.finish_run(app.history, run_id, "done")
        return {"run_id": run_id}

    reply = app.start("tests", title, None, total, task, estimate_s)
    reply["estimate_s"] = estimate_s
    return reply
