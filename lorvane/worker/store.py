"""The worker's side of lorvane.db: measurements, safety snapshots and pending restores.

The desktop creates the schema and writes the same file at the same time; every call opens its
own short connection (the job thread and the request loop both use the store) and waits up to
5 s for the other side's writes.
"""

import datetime
import json
import math
import sqlite3


def now():
    """The worker's time form: UTC, whole seconds, "+00:00"."""
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()


def strict_json(value):
    """JSON text of a stored result; a non-finite number raises ValueError with a plain message,
    since the desktop's decoder cannot read NaN and would skip the whole row."""
    try:
        return json.dumps(value, allow_nan=False)
    except ValueError:
        raise ValueError("LM Studio reported a figure that is not a number (NaN or infinity),"
                         " so the result was not stored.")


def _finite(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


class History:
    def __init__(self, path):
        self.path = str(path)

    def connect(self):
        conn = sqlite3.connect(self.path, timeout=5, isolation_level=None)
        conn.row_factory = sqlite3.Row
        conn.execute("PRAGMA busy_timeout=5000")
        conn.execute("PRAGMA foreign_keys=ON")
        return conn

    def write(self, statements):
        """Runs [(sql, args)] in one transaction; gives the last row id."""
        conn = self.connect()
        try:
            conn.execute("BEGIN IMMEDIATE")
            try:
                last = None
                for sql, args in statements:
                    last = conn.execute(sql, args).lastrowid
                conn.execute("COMMIT")
                return last
            except BaseException:
                conn.execute("ROLLBACK")
                raise
        finally:
            conn.close()

    def rows(self, sql, args=()):
        conn = self.connect()
        try:
            return [dict(r) for r in conn.execute(sql, args).fetchall()]
        finally:
            conn.close()

    def mark_interrupted(self):
        """Test runs still "running" belong to an application run that ended mid-run."""
        self.write([("UPDATE test_runs SET status='interrupted' WHERE status='running'", ())])

    def add_benchmark(self, target, rel, kind, result):
        text = strict_json(result)
        return self.write([("INSERT INTO benchmarks (created_at, target, rel, kind, result)"
                             " VALUES (?, ?, ?, ?, ?)", (now(), target, rel, kind, text))])

    def record_backup(self, target, rel, model_key, text, note):
        """A "backup" snapshot of one file (before = after = its text); gives its id."""
        conn = self.connect()
        try:
            conn.execute("BEGIN IMMEDIATE")
            try:
                sid = conn.execute("INSERT INTO snapshots (created_at, target, kind, note)"
                                   " VALUES (?, ?, 'backup', ?)", (now(), target, note)).lastrowid
                conn.execute("INSERT INTO files (snapshot_id, rel, model_key, before, after)"
                             " VALUES (?, ?, ?, ?, ?)", (sid, rel, model_key, text, text))
                conn.execute("COMMIT")
                return sid
            except BaseException:
                conn.execute("ROLLBACK")
                raise
        finally:
            conn.close()

    def set_pending(self, target, rel, text):
        self.write([("INSERT OR REPLACE INTO pending_restores (target, rel, text, created_at)"
                      " VALUES (?, ?, ?, ?)", (target, rel, text, now()))])

    def clear_pending(self, target, rel):
        self.write([("DELETE FROM pending_restores WHERE target=? AND rel=?", (target, rel))])

    def pending(self, target):
        return {r["rel"]: r["text"] for r in self.rows(
            "SELECT rel, text FROM pending_restores WHERE target=?", (target,))}

    def last_apply(self, target, rel):
        """The newest "apply" snapshot of the machine that holds a file row for `rel`:
        (snapshot id, before, after), or None."""
        rows = self.rows(
            "SELECT s.id AS id, f.before AS before, f.after AS after FROM snapshots s"
            " JOIN files f ON f.snapshot_id = s.id"
            " WHERE s.target=? AND s.kind='apply' AND f.rel=? ORDER BY s.id DESC, f.id DESC"
            " LIMIT 1", (target, rel))
        return (rows[0]["id"], rows[0]["before"], rows[0]["after"]) if rows else None

    def rates(self, target):
        """{rel: {tps, pps, load_s}} from the newest speed benchmark of each rel, then every "ok"
        speed and prefill test result oldest first, so newer figures win."""
        out = {}
        newest = self.rows(
            "SELECT rel, result FROM benchmarks WHERE id IN (SELECT MAX(id) FROM benchmarks"
            " WHERE target=? AND kind='speed' GROUP BY rel)", (target,))
        for row in newest:
            result = _parse(row["result"])
            if result is None:
                continue
            tps = result.get("tokens_per_second")
            prompt, ttft = result.get("prompt_tokens"), result.get("time_to_first_token_s")
            pps = prompt / ttft if _finite(prompt) and _finite(ttft) and prompt and ttft else None
            out[row["rel"]] = {"tps": tps, "pps": pps, "load_s": result.get("load_seconds")}
        for row in self.rows(
                "SELECT rel, test, result FROM test_results WHERE target=? AND status='ok'"
                " AND test IN ('speed', 'prefill') ORDER BY id", (target,)):
            result = _parse(row["result"])
            if result is None:
                continue
            rate = out.setdefault(row["rel"], {"tps": None, "pps": None, "load_s": None})
            if row["test"] == "speed":
                if _finite(result.get("tokens_per_second")) and result["tokens_per_second"]:
                    rate["tps"] = result["tokens_per_second"]
                if _finite(result.get("load_seconds")) and result["load_seconds"]:
                    rate["load_s"] = result["load_seconds"]
            else:
                sizes = result.get("sizes") if isinstance(result.get("sizes"), dict) else {}
                speeds = [s.get("prompt_tokens_per_second") for s in sizes.values()
                          if isinstance(s, dict)]
                speeds = [v for v in speeds if _finite(v) and v]
                if speeds:
                    rate["pps"] = min(speeds)
        return out


def load_json(text):
    """A stored JSON text as its value; None when it is missing or does not parse."""
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return None


def _parse(text):
    value = load_json(text)
    return value if isinstance(value, dict) else None
