#!/usr/bin/env python3
"""A stand-in for `ssh` in unit tests of the SSH transport.

Installed as an executable named `ssh` first on PATH. Each call appends {"args", "input"} as
one JSON line to $FAKE_SSH_DIR/calls.jsonl and answers with the next entry of the JSON list in
$FAKE_SSH_DIR/script.json: {"stdout": text, "stderr": text, "exit": n, "sleep": seconds}.
The last entry repeats once the list is used up.
"""
import json
import os
import sys
import time

folder = os.environ["FAKE_SSH_DIR"]
data = sys.stdin.buffer.read().decode("utf-8", "replace")
with open(os.path.join(folder, "calls.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps({"args": sys.argv[1:], "input": data}) + "\n")
with open(os.path.join(folder, "calls.jsonl"), encoding="utf-8") as f:
    n = sum(1 for _ in f)
with open(os.path.join(folder, "script.json"), encoding="utf-8") as f:
    script = json.load(f)
step = script[min(n, len(script)) - 1]
time.sleep(step.get("sleep", 0))
sys.stdout.write(step.get("stdout", ""))
sys.stderr.write(step.get("stderr", ""))
sys.exit(step.get("exit", 0))
