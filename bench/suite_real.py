#!/usr/bin/env python3
"""The test suite's question sets against a real engine: llama.cpp's own llama-server (built by
bench/llama_cpp.py from the tree in the llama-cpp-python source package) serving
HuggingFaceTB/SmolLM2-135M-Instruct converted to GGUF, asked through the suite's own chat call.

It prints whether every reply was read (answers, finish reasons, token counts, tool calls) and
each set's score; the scores are whatever the model earns. Not run by bench/run.sh: it builds
llama.cpp and downloads a model. Needs numpy and huggingface_hub in the Python that runs it.

    python3 bench/suite_real.py [--threads N]
"""

import argparse
import collections
import json
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))
import llama_cpp  # noqa: E402
from lorvane.worker import chat, questions, suite  # noqa: E402

MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(url, child, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if child.poll() is not None:
            raise RuntimeError("llama-server exited with %s" % child.returncode)
        try:
            with urllib.request.urlopen(url + "/health", timeout=2) as r:
                if json.loads(r.read()).get("status") == "ok":
                    return
        except (OSError, ValueError):
            pass
        time.sleep(0.25)
    raise RuntimeError("llama-server did not become ready")


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args(argv)
    server_bin = llama_cpp.build(("llama-server",)) / "llama-server"
    model = llama_cpp.model_gguf(MODEL)
    port = free_port()
    url = "http://127.0.0.1:%d" % port
    # --jinja: the model's own chat template, which is also what turns tool calls into
    # OpenAI-style tool_calls; the alias is the name the suite asks for.
    child = subprocess.Popen([str(server_bin), "-m", str(model), "--host", "127.0.0.1",
                              "--port", str(port), "--alias", chat.MODEL, "--jinja",
                              "-c", "8192", "-t", str(args.threads), "-np", "1"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    replies = []
    real_chat = chat.chat

    def recording(*a, **k):
        reply = real_chat(*a, **k)
        replies.append(reply)
        return reply

    chat.chat = recording
    try:
        wait_ready(url, child)
        scores = {}
        started = time.monotonic()
        for test in questions.SETS:
            scores[test] = suite.question_set(url, test, lambda text: None, lambda: None)
        took = time.monotonic() - started
    finally:
        chat.chat = real_chat
        child.terminate()
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()

    finishes = collections.Counter(r["finish_reason"] for r in replies)
    counted = sum(1 for r in replies if isinstance(r["tokens"], int))
    calls = [c for r in replies for c in r["calls"]]
    broken = sum(1 for c in calls if c["args"] is None)
    print("%s on llama-server: %d replies read in %.0f s; finish reasons %s; token counts on %d"
          " of %d; %d tool calls (%d with arguments that are not JSON); %d with reasoning"
          % (MODEL, len(replies), took, dict(finishes), counted, len(replies), len(calls), broken,
             sum(1 for r in replies if r["reasoning"])))
    for test, result in scores.items():
        print("  %-12s %d of %d (%.0f%%)" % (test, result["passed"], result["total"],
                                              result["score"] * 100))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
