#!/usr/bin/env python3
"""The test suite's own cost: a quick-preset run (speed, memory, instructions, JSON, tools) on one
model, by the SDK worker as the desktop runs it, against the stand-in LM Studio server set to a
fixed load time, first-token time and generation rate, and to 40-token answers for every question.

The reference is what the stand-in itself spends: the load, three 450-token speed replies, the
memory test's 16-token reply and its fixed 2 s wait, and the 18 answers; target at most 1.2 ×.

    bench/suite_bench.py [build dir, unused: the worker runs from this tree]
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "rig"))
sys.path.insert(0, str(ROOT))
from lmhome import make_home  # noqa: E402
from lms_server import StandIn, configure  # noqa: E402
from lorvane.worker import questions, suite  # noqa: E402

TOKENS_PER_SECOND = 200.0
FIRST_TOKEN_S = 0.35
LOAD_S = 1.5
ANSWER_TOKENS = 40
MODEL_KEY = "qwen2.5-7b-instruct"
MODEL_PATH = "lmstudio-community/Qwen2.5-7B-Instruct-GGUF/Qwen2.5-7B-Instruct-Q4_K_M.gguf"


def schema():
    text = (ROOT / "src" / "history" / "db.cpp").read_text()
    return text.split('kSchema = R"sql(', 1)[1].split(')sql"', 1)[0]


class Worker:
    def __init__(self, data, env):
        self.proc = subprocess.Popen(
            [sys.executable, "-B", "-X", "utf8", str(ROOT / "sdk_worker.py"), str(data)],
            cwd=str(ROOT), env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def data(self, path, args=None, plan=None):
        message = {"path": path, "args": args}
        if plan is not None:
            message["plan"] = plan
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["data"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def main():
    tmp = Path(tempfile.mkdtemp(prefix="lorvane-suite-bench-"))
    home = make_home(tmp / "lms", lms=True)
    data = tmp / "data"
    data.mkdir()
    conn = sqlite3.connect(data / "lorvane.db")
    conn.executescript(schema())
    conn.close()
    rel = MODEL_PATH + ".json"
    variant = {"rel": rel, "concrete": MODEL_PATH, "format": "gguf", "selected_variant": True,
               "mtp_supported": False, "draft_candidates": [], "model_max_context": 32768,
               "weights_bytes": 4683073888, "overhead_bytes": 536870912,
               "kv_per_token_base": 57344, "kv_fixed": 0, "current_text": None}
    plan = {rel: [MODEL_KEY, MODEL_KEY, variant]}
    with StandIn(home).start() as server:
        configure(home, None, tokens_per_second=TOKENS_PER_SECOND, load_s=LOAD_S,
                  time_to_first_token_s=FIRST_TOKEN_S,
                  chat=[{"contains": "", "content": "ok", "tokens": ANSWER_TOKENS}])
        (data / "settings.json").write_text(json.dumps({"lmstudio_url": server.url}))
        env = dict(os.environ, LORVANE_DATA_DIR=str(data), LMSTUDIO_HOME=str(home))
        worker = Worker(data, env)
        try:
            worker.data("/api/sdk")
            t0 = time.perf_counter()
            job = worker.data("/api/tests/run", {"tests": suite.PRESETS["quick"], "rels": [rel],
                                                 "preset": "quick"}, plan)["job"]
            while job["status"] in ("queued", "running"):
                time.sleep(0.02)
                job = worker.data("/api/job", {"id": [str(job["id"])]})
            took = time.perf_counter() - t0
        finally:
            worker.close()
    assert job["status"] == "done", job
    answers = sum(len(questions.SETS[t][0]) for t in ("instructions", "json", "tools"))
    reply = FIRST_TOKEN_S
    own = (LOAD_S + 3 * (reply + suite.SPEED_TOKENS / TOKENS_PER_SECOND)
           + reply + suite.MEMORY_TOKENS / TOKENS_PER_SECOND + suite.MEMORY_SETTLE_S
           + answers * (reply + ANSWER_TOKENS / TOKENS_PER_SECOND))
    print("quick preset: run %.2f s, stand-in's load, replies and the 2 s wait %.2f s: "
          "%.2f x (target <= 1.2)" % (took, own, took / own))


if __name__ == "__main__":
    main()
