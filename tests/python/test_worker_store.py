"""Measured speeds for time estimates, from stored benchmarks and test results."""

import json
import sqlite3

from lorvane.worker.app import App


def add(conn, table, rel, kind, result, status="ok", target="this computer"):
    if table == "benchmarks":
        conn.execute("INSERT INTO benchmarks (created_at, target, rel, kind, result)"
                     " VALUES ('2026-01-01T00:00:00Z', ?, ?, ?, ?)",
                     (target, rel, kind, json.dumps(result)))
    else:
        conn.execute("INSERT INTO test_results (run_id, created_at, target, rel, test, status,"
                     " result) VALUES (1, '2026-01-01T00:00:00Z', ?, ?, ?, ?, ?)",
                     (target, rel, kind, status, json.dumps(result)))


def test_rates_take_the_newest_figures(db_path):
    conn = sqlite3.connect(db_path)
    conn.execute("INSERT INTO test_runs (created_at, target, plan, status)"
                 " VALUES ('2026-01-01T00:00:00Z', 'this computer', '{}', 'done')")
    speed = {"tokens_per_second": 30, "prompt_tokens": 3000, "time_to_first_token_s": 2,
             "load_seconds": 4.5}
    add(conn, "benchmarks", "a.json", "speed", dict(speed, tokens_per_second=10))
    add(conn, "benchmarks", "a.json", "speed", speed)
    add(conn, "benchmarks", "a.json", "speed", dict(speed, tokens_per_second=99),
        target="elsewhere")
    add(conn, "benchmarks", "b.json", "speed", dict(speed, time_to_first_token_s=0))
    conn.execute("INSERT INTO benchmarks (created_at, target, rel, kind, result)"
                 " VALUES ('2026-01-01T00:00:00Z', 'this computer', 'c.json', 'speed', 'NaN{')")
    add(conn, "test_results", "a.json", "speed", {"tokens_per_second": 0, "load_seconds": 6})
    add(conn, "test_results", "b.json", "speed", {"tokens_per_second": 50}, status="failed")
    add(conn, "test_results", "b.json", "prefill",
        {"sizes": {"1024": {"prompt_tokens_per_second": 900},
                   "8192": {"prompt_tokens_per_second": 700},
                   "32768": {"prompt_tokens_per_second": 0}}})
    add(conn, "test_results", "d.json", "speed", {"tokens_per_second": 12, "load_seconds": 1})
    conn.commit()
    conn.close()
    rates = App(db_path.parent).rates("this computer")
    assert rates == {
        "a.json": {"tps": 30, "pps": 1500, "load_s": 6},  # a zero rate does not replace one
        "b.json": {"tps": 30, "pps": 700, "load_s": 4.5},
        "d.json": {"tps": 12, "pps": None, "load_s": 1},
    }


def test_model_list_names_other_variants_by_file():
    plan = {"a.gguf.json": ["pub/a", "pub/a", {"concrete": "a.gguf"}],
            "b.gguf.json": ["pub/a", "pub/a", {"concrete": "b.gguf", "selected_variant": False}]}
    assert [(m["load_key"], m["sdk_id"]) for m in App.model_list(plan)] == [
        ("pub/a", None), ("pub/a", "b.gguf")]
