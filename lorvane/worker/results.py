"""Test runs and their results in lorvane.db (tables test_runs and test_results), through the
worker's History: every call is one short connection that waits for the desktop's writes."""

from .store import load_json, now, strict_json

RUNS_SHOWN = 20


def start_run(history, target, preset, plan):
    """A new run in state "running"; gives its id."""
    return history.write([("INSERT INTO test_runs (created_at, target, preset, plan, status)"
                            " VALUES (?, ?, ?, ?, 'running')",
                            (now(), target, preset, strict_json(plan)))])


def add_result(history, run_id, target, rel, model_key, test, status, result):
    """Stores one result row at once, so that a stop or a crash keeps it. A result that does not
    encode as strict JSON raises ValueError and nothing is stored."""
    text = strict_json(result)
    return history.write([("INSERT INTO test_results (run_id, created_at, target, rel, model_key,"
                            " test, status, result) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                            (run_id, now(), target, rel, model_key, test, status, text))])


def finish_run(history, run_id, status, note=None):
    history.write([("UPDATE test_runs SET status=?, note=?, finished_at=? WHERE id=?",
                     (status, note, now(), run_id))])


def results(history, run_id):
    """[{rel, model_key, test, status, result}] of a run in the order they were stored."""
    rows = history.rows("SELECT rel, model_key, test, status, result FROM test_results"
                         " WHERE run_id=? ORDER BY id", (run_id,))
    for row in rows:
        row["result"] = load_json(row["result"])
    return rows


def recent_runs(history, target, limit=RUNS_SHOWN):
    """The machine's newest runs, newest first, each with its plan and its count of results."""
    rows = history.rows(
        "SELECT r.id AS id, r.created_at AS created_at, r.finished_at AS finished_at,"
        " r.preset AS preset, r.plan AS plan, r.status AS status, r.note AS note,"
        " (SELECT COUNT(*) FROM test_results t WHERE t.run_id = r.id) AS results"
        " FROM test_runs r WHERE r.target=? ORDER BY r.id DESC LIMIT ?", (target, limit))
    for row in rows:
        plan = load_json(row["plan"])
        row["plan"] = plan if isinstance(plan, dict) else {}
    return rows
