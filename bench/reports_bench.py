#!/usr/bin/env python3
"""Reports benchmark: the Reports tab with 50 model files and 5,000 stored results.

- /api/reports against one plain SQL query over the same rows with each result's JSON parsed
  (bench/reports_bench.cpp; limit 1.3), and
- drawing the advanced mode in Chromium against drawing it for 5 files and 500 results
  (bench/web/reports.js; limit 12).

The rows are real: a Full test run and a second speed run against the stand-in LM Studio server
(tests/rig/make_results.py) give one stored row of every kind, which are then repeated over the
files and runs of each case, so every result has the size and shape the worker writes.

    python3 bench/reports_bench.py <build dir>
"""

import json
import os
import shutil
import sqlite3
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build-bench", "reports")


def run(*args, **kw):
    return subprocess.run(list(args), check=True, text=True, **kw)


def seed(build):
    data = os.path.join(WORK, "seed")
    shutil.rmtree(data, ignore_errors=True)
    run(sys.executable, os.path.join(ROOT, "tests/rig/make_results.py"), "--build-dir", build, "--data", data,
        stdout=subprocess.DEVNULL)
    # The variant rows of the scan, for the plans of the cases.
    env = dict(os.environ, LORVANE_DATA_DIR=data, LMSTUDIO_HOME=os.path.join(data, "lmstudio"))
    out = run(os.path.join(build, "bin", "lorvane_request"), input="/api/scan\t{}\n", env=env,
              capture_output=True).stdout
    scan = json.loads(out.splitlines()[0])["reply"]
    variants = [v for row in scan["models"] if row.get("type") == "llm" for v in row["variants"]]
    conn = sqlite3.connect(os.path.join(data, "lorvane.db"))
    try:
        rows = conn.execute("SELECT test, status, result FROM test_results ORDER BY id").fetchall()
    finally:
        conn.close()
    return data, variants, rows


def make_case(seed_dir, variants, rows, files, results):
    """A data folder with `files` planned files and `results` stored results spread over them."""
    data = os.path.join(WORK, "%d-files" % files)
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    shutil.copy(os.path.join(seed_dir, "lorvane.db"), os.path.join(data, "lorvane.db"))
    plan = {}
    for i in range(files):
        v = dict(variants[i % len(variants)])
        rel = "bench/model-%02d/%s" % (i, v["rel"].rsplit("/", 1)[-1])
        v.update(rel=rel, concrete=rel[:-len(".json")], model_key="bench/model-%02d" % (i // 2),
                 selected_variant=i % 2 == 0)
        plan[rel] = v
    rels = list(plan)
    conn = sqlite3.connect(os.path.join(data, "lorvane.db"))
    try:
        conn.executescript("DELETE FROM test_results; DELETE FROM test_runs; DELETE FROM benchmarks;")
        per_run = files * len(rows)
        run_id = None
        for n in range(results):
            if n % per_run == 0:
                cur = conn.execute("INSERT INTO test_runs (created_at, finished_at, target, preset, plan, status)"
                                   " VALUES (?, ?, 'this computer', 'full', '{}', 'done')",
                                   ("2026-03-%02dT09:00:00+00:00" % (1 + n // per_run % 28),
                                    "2026-03-%02dT10:00:00+00:00" % (1 + n // per_run % 28)))
                run_id = cur.lastrowid
            test, status, result = rows[n % len(rows)]
            rel = rels[(n // len(rows)) % files]
            conn.execute("INSERT INTO test_results (run_id, created_at, target, rel, model_key, test, status, result)"
                         " VALUES (?, ?, 'this computer', ?, ?, ?, ?, ?)",
                         (run_id, "2026-03-%02dT09:%02d:%02d+00:00" % (1 + n // per_run % 28, n // 60 % 60, n % 60),
                          rel, plan[rel]["model_key"], test, status, result))
        conn.commit()
    finally:
        conn.close()
    with open(os.path.join(data, "plan.json"), "w") as f:
        json.dump(plan, f)
    return data


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-release")
    os.makedirs(WORK, exist_ok=True)
    seed_dir, variants, rows = seed(build)
    tool = os.path.join(build, "bin", "reports_bench")
    replies = {}
    ok = True
    for files, results in ((5, 500), (50, 5000)):
        data = make_case(seed_dir, variants, rows, files, results)
        reply = os.path.join(data, "reply.json")
        proc = subprocess.run([tool, data, os.path.join(data, "plan.json"), reply], text=True, capture_output=True)
        if files == 50:
            sys.stdout.write(proc.stdout)
            ok = ok and proc.returncode == 0
        elif not os.path.exists(reply):
            sys.stderr.write(proc.stderr)
            return 1
        replies[files] = reply
    page = subprocess.run(["node", os.path.join(ROOT, "bench/web/reports.js"), replies[5], replies[50]])
    return 0 if ok and page.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
