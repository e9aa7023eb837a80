#!/usr/bin/env python3
"""Fills a data folder's lorvane.db with the results of real test runs: the program's own Desktop
(through lorvane_request) runs the test suite in its worker against the stand-in LM Studio server
on a sample LM Studio home, so the reports read exactly what the worker stores.

    python3 tests/rig/make_results.py --build-dir build --data DIR [--home H] [--models N]

--home names an LM Studio home made by tests/rig/lmhome.py (one is made under DIR when absent);
the stand-in's figures are set in its rig/lms-server.json. Two runs are made: the Full preset on
N model files (two variants of qwen/qwen3-8b among them), then Generation speed again on two of
them, so that speed trends have two points. The reply is printed as one JSON line:
{"target", "rels", "runs": [run ids], "results": count}.

The stand-in answers fast (thousands of tokens per second) so that a Full run takes seconds;
per-model figures differ so that every chart has an order to show.
"""

import argparse
import json
import os
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from lms_server import StandIn, configure  # noqa: E402

# Library keys first in the order their files are tested.
PREFERRED = ["qwen/qwen3-8b", "meta-llama-3.1-8b-instruct", "qwen2.5-0.5b-instruct", "gemma-3-12b-it",
             "mistral-nemo-instruct-2407", "granite-4.0-h-tiny"]
FULL = ["speed", "memory", "instructions", "json", "tools", "prefill", "recall", "reasoning", "coding",
        "concurrency", "prefill_long", "recall_long", "mtp", "draft"]

# A few right answers, so that question scores differ between models (the stand-in otherwise
# answers with filler words, which every rule grades wrong).
GOOD = [
    {"contains": "capital of France", "content": "Paris", "tokens": 2},
    {"contains": "Sort these words alphabetically", "content": "apple, kiwi, mango, pear", "tokens": 8},
    {"contains": "end your reply with the word DONE", "content": "Keep the bedroom dark and cool. DONE", "tokens": 9},
    {"contains": "\"Alice\"", "content": "{\"name\": \"Alice\", \"age\": 30}", "tokens": 12},
]
# Per library key: generation speed, prompt reading, load time, recall mode, how many right answers.
FIGURES = {
    "qwen/qwen3-8b": (16000.0, 90000.0, 0.06, "all", 4),
    "meta-llama-3.1-8b-instruct": (14000.0, 80000.0, 0.05, "some", 2),
    "qwen2.5-0.5b-instruct": (30000.0, 200000.0, 0.02, "some", 1),
    "gemma-3-12b-it": (9000.0, 50000.0, 0.08, "all", 3),
}


class Desktop:
    """The program's Desktop in a lorvane_request child: one request line, one reply line."""

    def __init__(self, build_dir, data, home):
        env = dict(os.environ, LORVANE_DATA_DIR=data, LMSTUDIO_HOME=home)
        self.child = subprocess.Popen([os.path.join(build_dir, "bin", "lorvane_request")], env=env, text=True,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def request(self, path, body=None):
        self.child.stdin.write(path + "\t" + json.dumps(body) + "\n")
        self.child.stdin.flush()
        reply = json.loads(self.child.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError("%s: %s" % (path, reply.get("error")))
        return reply["reply"]

    def wait(self, job_id, timeout=600):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            job = self.request("/api/job?id=%s" % job_id)
            if job.get("status") in ("done", "failed", "cancelled"):
                return job
            time.sleep(0.2)
        raise RuntimeError("job %s did not finish in %d s" % (job_id, timeout))

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=60)


def choose(scan, count):
    """Config rels to test: two variants of the first multi-variant model, then one file of each
    further preferred model."""
    by_key = {row["model_key"]: row for row in scan["models"] if row.get("type") == "llm" and row.get("variants")}
    rels = []
    for key in PREFERRED:
        row = by_key.get(key)
        if not row:
            continue
        variants = [v for v in row["variants"] if v.get("format") == "gguf"] or row["variants"]
        rels += [v["rel"] for v in variants[:2 if not rels else 1]]
        if len(rels) >= count:
            break
    return rels[:count]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", required=True)
    p.add_argument("--data", required=True)
    p.add_argument("--home")
    p.add_argument("--models", type=int, default=4)
    a = p.parse_args()
    os.makedirs(a.data, exist_ok=True)
    home = a.home or os.path.join(a.data, "lmstudio")
    if not os.path.isdir(home):
        subprocess.run([sys.executable, os.path.join(HERE, "lmhome.py"), home, "--lms"], check=True,
                       stdout=subprocess.DEVNULL)
    configure(home, None, time_to_first_token_s=0.004, load_s=0.05, tokens_per_second=12000.0,
              prompt_tokens_per_second=60000.0, parallel=2)
    for key, (tps, pps, load_s, recall, right) in FIGURES.items():
        configure(home, key, tokens_per_second=tps, prompt_tokens_per_second=pps, load_s=load_s, recall=recall,
                  chat=GOOD[:right], mtp={"tokens_per_second": tps * 1.18, "draft_tokens": 400, "accepted": 310})
    with StandIn(home).start() as server:
        desk = Desktop(a.build_dir, a.data, home)
        try:
            desk.request("/api/settings", {"access": "local", "lmstudio_url": server.url})
            scan = desk.request("/api/scan", {})
            rels = choose(scan, a.models)
            runs = []
            for tests, chosen, preset in ((FULL, rels, "full"), (["speed"], rels[:2], None)):
                if preset is None:
                    # The second run finds the first model a little slower, as after an update.
                    configure(home, PREFERRED[0], tokens_per_second=FIGURES[PREFERRED[0]][0] * 0.93)
                job = desk.request("/api/tests/run", {"tests": tests, "rels": chosen, "preset": preset})["job"]
                done = desk.wait(job["id"])
                if done.get("status") != "done":
                    raise RuntimeError("test run ended %s: %s" % (done.get("status"), done.get("error")))
                runs.append(done.get("result", {}).get("run_id"))
        finally:
            desk.close()
    conn = sqlite3.connect(os.path.join(a.data, "lorvane.db"))
    try:
        count = conn.execute("SELECT count(*) FROM test_results").fetchone()[0]
    finally:
        conn.close()
    print(json.dumps({"target": scan["target"], "rels": rels, "runs": runs, "results": count}))


if __name__ == "__main__":
    main()
