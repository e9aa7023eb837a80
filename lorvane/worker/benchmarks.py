"""The benchmark jobs: speed at the proposed settings, Draft MTP on against off, each draft model
against the model alone, and a before/after comparison of two config texts.

Every job loads the model as the one benchmark instance and unloads it on every way out. Jobs
that need another config in force swap the live file: it is backed up and recorded as a
pending restore before the first write, and written back whatever happens (if the worker is
killed, the desktop's next scan puts it back from the pending restore).
"""

import math
import os
import secrets
import sys
import time

from . import configdoc, lmsdk
from .app import BENCHMARK_ID

TEST_CONTEXT = 8192
REPLY_TOKENS = 256
TEMPERATURE = 0.7
SPEED_TTL_S = 600
RUN_TTL_S = 900
MTP_MIN_SPEEDUP = 0.05


def _settle_s():
    # Loads within about 1 s of a rewrite sometimes used the old file. Tests set
    # LORVANE_CONFIG_SETTLE_S to 0 so that they do not wait; the product always waits 3 s.
    try:
        value = float(os.environ.get("LORVANE_CONFIG_SETTLE_S") or 3)
    except ValueError:
        return 3
    if not math.isfinite(value) or value < 0:
        return 3
    return int(value) if value.is_integer() else value


CONFIG_SETTLE_S = _settle_s()
# Rates come from floating-point timings: a 5.0 % gain can compute as 0.04999999999999993.
_SPEEDUP_SLACK = 1e-9

# Four sentences of about 68 tokens: 45 copies make the ~3,000-token prompt the page promises.
_PARAGRAPH = (
    "Distributed systems rarely fail at once: one slow disk starts retries that spread between"
    " services. Engineers add time-outs, back-off and circuit breakers so a struggling dependency"
    " can recover. They watch logs, metrics and traces, since an unseen failure is never"
    " understood. Teams also rehearse outages, so recovery is practised before a real incident.")

SUMMARY_PROMPT = (" ".join([_PARAGRAPH] * 45) + "\n\n"
                  "Summarise the ideas above as five numbered points, then say which one"
                  " matters most for a small team and why.")

CODE_PROMPT = (
    "Write a Python module that reads a CSV file of orders (columns: order_id, customer,"
    " amount, date), totals the amount per customer and finds the busiest day by number of"
    " orders. Use type hints and docstrings, and include three unit tests. Reply with the code"
    " only.")

RUN_PROMPTS = (("summary", SUMMARY_PROMPT), ("code", CODE_PROMPT))


class Target:
    """What a benchmark job works on, taken when it was requested: a later plan or settings
    change does not move a running job."""

    def __init__(self, app, rel, entry):
        self.app = app
        self.rel = rel
        self.model_key, self.load_key, self.variant = entry
        self.selected = self.variant.get("selected_variant") is not False
        self.concrete = self.variant.get("concrete") or rel
        self.host = app.transport()
        self.machine = app.machine(self.host)
        self.url = app.settings().get("lmstudio_url")

    def unload(self):
        self.host.call("unload", {"identifier": BENCHMARK_ID})

    def load(self, **members):
        request = {"model_key": self.load_key, "identifier": BENCHMARK_ID,
                   "context": TEST_CONTEXT, "ttl": RUN_TTL_S}
        request.update(members)
        self.host.call("load", request)

    def live_text(self):
        configs = self.host.call("configs")
        return configs.get(self.rel) if isinstance(configs, dict) else None


# --- measuring ------------------------------------------------------------------------------

def _number(v):
    """v when it is a non-zero number, else None."""
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) and v else None


def _rate(run):
    return _number(run.get("tokens_per_second"))


def _mean_rate(runs):
    rates = [r for r in (_rate(run) for run in runs) if r is not None]
    return sum(rates) / len(rates) if rates else None


def run_prompts(job, url, load_name=None):
    """A run of the prompts on the benchmark instance, loading `load_name` by name first when
    given; gives one run record per prompt."""
    records = []
    with lmsdk.Session(url) as sdk:
        if load_name:
            sdk.load(load_name, BENCHMARK_ID, RUN_TTL_S, {"contextLength": TEST_CONTEXT})
        handle = sdk.model(BENCHMARK_ID)
        for n, (name, prompt) in enumerate(RUN_PROMPTS, 1):
            job.advance("Running test prompt %d of %d (%s)" % (n, len(RUN_PROMPTS), name))
            # A fresh prefix each time, so LM Studio cannot answer from a cached prompt.
            text = "Benchmark run %s.\n\n%s" % (secrets.token_hex(4), prompt)
            stats = sdk.respond(handle, text, REPLY_TOKENS, TEMPERATURE)
            records.append({
                "prompt": name,
                "tokens_per_second": stats["tokens_per_second"],
                "time_to_first_token_s": stats["time_to_first_token_s"],
                "predicted_tokens": stats["predicted_tokens"],
                "prompt_tokens": stats["prompt_tokens"],
                "draft_tokens": stats["draft_tokens"],
                "accepted_draft_tokens": stats["accepted_draft_tokens"],
            })
    return records


def _then_unload(job, target, done_stage, work):
    """Runs `work` and then always unloads the benchmark instance, reporting both stages. An
    unload failure only counts when nothing else went wrong."""
    ok = False
    try:
        out = work()
        ok = True
        return out
    finally:
        job.advance("Unloading the test copy", check=False)
        try:
            target.unload()
        except Exception:
            if ok:
                raise
        job.progress(done_stage, check=False)


def summary(runs):
    """Summary of a side: mean rate, and first-token time and prompt speed of the summary run."""
    first = next((r for r in runs if r.get("prompt") == "summary"), runs[0] if runs else {})
    ttft, prompt = first.get("time_to_first_token_s"), first.get("prompt_tokens")
    pps = prompt / ttft if _number(ttft) and _number(prompt) else None
    return {"tokens_per_second": _mean_rate(runs), "time_to_first_token_s": ttft,
            "prompt_tokens_per_second": pps, "runs": runs}


# --- verdicts -------------------------------------------------------------------------------

def verdict(without, with_, name):
    """Whether a drafting method (`name`: "MTP" or "Draft model <key>") is worth turning on."""
    off, on = _mean_rate(without), _mean_rate(with_)
    drafted = sum(r.get("draft_tokens") or 0 for r in with_)
    accepted = sum(r.get("accepted_draft_tokens") or 0 for r in with_)
    engaged = drafted > 0
    speedup = on / off - 1 if off is not None and on is not None else None
    per_prompt = {}
    for a, b in zip(without, with_):
        if _rate(a) and _rate(b):
            per_prompt[a.get("prompt")] = _rate(b) / _rate(a) - 1
    acceptance = accepted / drafted if drafted else None
    recommend = engaged and speedup is not None and speedup >= MTP_MIN_SPEEDUP - _SPEEDUP_SLACK
    if not engaged:
        text = ("%s did not engage: LM Studio produced no draft tokens for this model and"
                " runtime." % name)
    elif speedup is None:
        text = "Couldn't measure speed."
    elif recommend:
        text = ("%s made generation %.0f%% faster (%.1f to %.1f tokens/s), with %.0f%% of drafted"
                " tokens accepted." % (name, speedup * 100, off, on, acceptance * 100))
    elif speedup < 0:
        text = "%s made generation %.0f%% slower (%.1f to %.1f tokens/s)." % (
            name, -speedup * 100, off, on)
    else:
        text = ("%s changed speed by %+.1f%% (%.1f to %.1f tokens/s), below the %d%% needed to be"
                " worth it." % (name, speedup * 100, off, on, round(MTP_MIN_SPEEDUP * 100)))
    return {"off_tokens_per_second": off, "on_tokens_per_second": on, "speedup": speedup,
            "per_prompt_speedup": per_prompt, "engaged": engaged, "acceptance_rate": acceptance,
            "recommend": recommend, "explanation": text}


def draft_verdict(baseline, measured):
    """`measured`: [(draft key, runs)] in candidate order."""
    drafts = {}
    best = None
    for key, runs in measured:
        v = verdict(baseline, runs, "Draft model %s" % key)
        v["runs"] = runs
        drafts[key] = v
        if v["speedup"] is not None and (best is None or v["speedup"] > drafts[best]["speedup"]):
            best = key
    recommend = bool(best is not None and drafts[best]["recommend"])
    if best is None:
        text = "Couldn't measure speed."
    elif recommend:
        text = (drafts[best]["explanation"]
                + " Pick it under Speculative Decoding in LM Studio's settings for this model.")
    elif len(drafts) == 1:
        text = drafts[best]["explanation"] + " Leave speculative decoding off for this model."
    else:
        text = "No draft model sped this model up. The best, %s, changed speed by %+.1f%%." % (
            best, drafts[best]["speedup"] * 100)
    return {"baseline_runs": baseline, "drafts": drafts, "best": best, "recommend": recommend,
            "explanation": text}


# --- swapping the live config ---------------------------------------------------------------

def swap(job, target, live, sides, note):
    """Measures each (label, text) side with that text as the live config, then writes `live`
    back. Gives ([runs per side], restored)."""
    history = target.app.history
    history.record_backup(target.machine, target.rel, target.model_key, live, note)
    history.set_pending(target.machine, target.rel, live)
    results = []
    try:
        for label, text in sides:
            target.unload()
            job.advance("Writing the '%s' settings and waiting %d s for LM Studio to pick them up"
                        % (label, round(CONFIG_SETTLE_S)))
            target.host.call("write", {"files": {target.rel: text}})
            job.wait(CONFIG_SETTLE_S)

            def work(label=label):
                job.advance("Loading the model with the '%s' settings" % label)
                if target.selected:
                    target.load()  # Draft MTP and draft model as the file says
                    return run_prompts(job, target.url)
                return run_prompts(job, target.url, target.concrete)

            results.append(_then_unload(job, target, "Unloaded the '%s' test" % label, work))
    finally:
        restored = put_back(target, live)
    return results, restored


def put_back(target, live):
    """Writes the live text back; the pending restore goes only once the read-back matches, so
    a failed put-back is finished by the next scan."""
    try:
        configs = target.host.call("write", {"files": {target.rel: live}})["configs"]
        restored = configs.get(target.rel) == live
    except Exception as e:
        print("Could not put back %s: %s" % (target.rel, e), file=sys.stderr, flush=True)
        return False
    if restored:
        target.app.history.clear_pending(target.machine, target.rel)
    return restored


# --- the jobs -------------------------------------------------------------------------------

def speed(job, target):
    config = configdoc.load_config(target.variant.get("proposed_text"))
    name = target.load_key if target.selected else target.concrete
    shown = ("{:,}".format(config["contextLength"]) if "contextLength" in config
             else "LM Studio default")
    with lmsdk.Session(target.url) as sdk:
        job.advance("Loading %s with the proposed settings (context %s)" % (name, shown))
        started = time.monotonic()
        handle = sdk.load(name, BENCHMARK_ID, SPEED_TTL_S, config)
        load_s = time.monotonic() - started
        ok = False
        try:
            job.advance("Running a ~3,000-token test prompt")
            stats = sdk.respond(handle, SUMMARY_PROMPT, REPLY_TOKENS, TEMPERATURE)
            loaded = sdk.context_length(handle)
            ok = True
        finally:
            job.advance("Unloading the test copy", check=False)
            try:
                sdk.unload(handle)
            except Exception:
                try:
                    target.unload()  # the SDK's connection may be what failed
                except Exception:
                    if ok:
                        raise
    job.check()
    result = {"model_key": target.model_key, "concrete": target.concrete, "config": config,
              "load_seconds": round(load_s, 1),
              "time_to_first_token_s": stats["time_to_first_token_s"],
              "tokens_per_second": stats["tokens_per_second"],
              "prompt_tokens": stats["prompt_tokens"],
              "predicted_tokens": stats["predicted_tokens"],
              "stop_reason": stats["stop_reason"], "loaded_context": loaded}
    target.app.history.add_benchmark(target.machine, target.rel, "speed", result)
    return result


def mtp_by_command_line(job, target):
    runs = {}
    for side in ("off", "on"):
        target.unload()  # a leftover instance would be measured instead

        def work(side=side):
            job.advance("Loading the model with Draft MTP %s" % side)
            target.load(mtp=side == "on")
            return run_prompts(job, target.url)

        runs[side] = _then_unload(job, target, "Unloaded", work)
    job.check()
    return _store_mtp(target, runs)


def mtp_by_swapping(job, target):
    live = target.live_text()
    sides = [("off", configdoc.with_load_field(live, configdoc.DRAFT_MTP_KEY, False)),
             ("on", configdoc.with_load_field(live, configdoc.DRAFT_MTP_KEY, True))]
    results, restored = swap(job, target, live, sides,
                             "Safety copy before a Draft MTP benchmark of %s" % target.rel)
    if not restored:
        raise RuntimeError("MTP benchmark done, but the live settings file could not be verified:"
                           " check History.")
    job.check()
    return _store_mtp(target, {"off": results[0], "on": results[1]})


def _store_mtp(target, runs):
    result = verdict(runs["off"], runs["on"], "MTP")
    result.update({"runs": runs, "model_key": target.load_key, "context": TEST_CONTEXT})
    target.app.history.add_benchmark(target.machine, target.rel, "mtp", result)
    return result


def drafts(job, target, keys):
    measured = []
    for key in [None] + list(keys):
        target.unload()

        def work(key=key):
            job.advance("Loading the model %s" % ("alone" if key is None
                                                  else "with draft model " + key))
            target.load(mtp=False, **({"draft": key} if key else {}))
            return run_prompts(job, target.url)

        measured.append((key, _then_unload(job, target, "Unloaded", work)))
    job.check()
    result = draft_verdict(measured[0][1], measured[1:])
    result.update({"model_key": target.load_key, "context": TEST_CONTEXT})
    target.app.history.add_benchmark(target.machine, target.rel, "draft", result)
    return result


def comparison_sides(target):
    """[(label, text)] × 2 and the apply snapshot id, chosen when the comparison is asked for."""
    live = target.live_text()
    last = target.app.history.last_apply(target.machine, target.rel)
    if last is not None:
        snapshot_id, before, after = last
        if after == live:
            return [("Original (before snapshot #%d)" % snapshot_id, before),
                    ("Current (applied in snapshot #%d)" % snapshot_id, live)], snapshot_id
    proposed = target.variant.get("proposed_text")
    if isinstance(proposed, str) and proposed and proposed != live:
        return [("Current", live), ("Proposed (not applied yet)", proposed)], None
    raise ValueError("Nothing to compare: this model's settings haven't been changed by the app.")


def compare(job, target, sides, snapshot_id):
    live = target.live_text()
    results, restored = swap(job, target, live, sides,
                             "Safety copy before a before/after benchmark of %s" % target.rel)
    job.check()
    out = {"rel": target.rel, "test_context": TEST_CONTEXT, "apply_snapshot_id": snapshot_id,
           "restored": restored, "settle_s": CONFIG_SETTLE_S}
    for member, (label, text), runs in zip(("before", "after"), sides, results):
        side = {"label": label}
        side.update(summary(runs))
        side.update(configdoc.config_facts(text, target.variant))
        out[member] = side
    target.app.history.add_benchmark(target.machine, target.rel, "compare", out)
    return out
