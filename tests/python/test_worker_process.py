"""The worker process: start-up checks, the request loop and the checks its routes make before
a job starts."""

import json
import math
import os
import shutil
import sqlite3
import sys

import pytest

from conftest import ROOT, write_json

PLAN_VARIANT = {"rel": "pub/alpha-GGUF/alpha-Q4_K_M.gguf.json",
                "concrete": "pub/alpha-GGUF/alpha-Q4_K_M.gguf", "format": "gguf",
                "selected_variant": True, "mtp_supported": False, "draft_candidates": [],
                "draft_note": "No smaller compatible model with the same vocabulary was found.",
                "proposed_text": None, "current_text": None}
REL = PLAN_VARIANT["rel"]


def plan(**changes):
    return {REL: ["pub/alpha", "pub/alpha", dict(PLAN_VARIANT, **changes)]}


def copy_of_worker(folder):
    """The worker script and package in a folder of their own, as the archive unpacks them."""
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(ROOT / "sdk_worker.py", folder / "sdk_worker.py")
    shutil.copytree(ROOT / "lorvane", folder / "lorvane",
                    ignore=shutil.ignore_patterns("static", "__pycache__"))
    return folder / "sdk_worker.py"


def test_sdk_status_and_the_request_loop(worker_data, start_worker):
    w = start_worker(worker_data)
    sdk = w.data("/api/sdk")
    assert sdk["installed"] is True and sdk["version"] == "1.5.0"
    assert os.path.samefile(sdk["python"], sys.executable)
    assert w.data("/api/jobs") == {"jobs": []}
    assert w.request("/api/reports") == {"error": "Unknown SDK operation"}
    assert w.request("/api/tests") == {
        "error": "Scan your models first: click Scan library on the Models tab."}
    assert w.request("/api/job", {"id": ["abc"]}) == {
        "error": "No such job (jobs are kept until the app is closed)."}
    assert w.request("/api/job", {}) == {
        "error": "No such job (jobs are kept until the app is closed)."}
    assert w.request("/api/job/cancel", {"id": 7}) == {"error": "No such job."}
    w.proc.stdin.write("not json\n")
    w.proc.stdin.flush()
    assert "error" in json.loads(w.proc.stdout.readline())
    assert w.data("/api/jobs") == {"jobs": []}  # still serving
    status, err = w.close()
    assert status == 0


@pytest.mark.parametrize("path, args, the_plan, error", [
    ("/api/benchmark", {"rel": REL}, None, "Scan first, then benchmark."),
    ("/api/benchmark", {"rel": "other.gguf.json"}, plan(), "Scan first, then benchmark."),
    ("/api/benchmark/mtp", {"rel": REL}, plan(),
     "This model has no multi-token-prediction layers."),
    ("/api/benchmark/draft", {"rel": REL}, plan(),
     "No smaller compatible model with the same vocabulary was found."),
    ("/api/benchmark/draft", {"rel": REL}, plan(draft_note=None), "No compatible draft model."),
    ("/api/benchmark/draft", {"rel": REL},
     plan(selected_variant=False, draft_candidates=[{"model_key": "pub/tiny"}]),
     "LM Studio only loads a model's selected variant. Select pub/alpha-GGUF/alpha-Q4_K_M.gguf in"
     " LM Studio's My Models, scan again, then benchmark it."),
    ("/api/compare", {"rel": REL}, plan(),
     "Nothing to compare: this model's settings haven't been changed by the app."),
])
def test_routes_refuse_before_starting_a_job(worker_data, start_worker, lm_home, path, args,
                                             the_plan, error):
    w = start_worker(worker_data)
    assert w.request(path, args, the_plan) == {"error": error}
    assert w.data("/api/jobs") == {"jobs": []}


def test_start_marks_running_test_runs_interrupted(worker_data, start_worker):
    conn = sqlite3.connect(worker_data / "lorvane.db")
    conn.executemany("INSERT INTO test_runs (created_at, target, plan, status) VALUES (?,?,?,?)",
                     [("2026-01-01T00:00:00Z", "this computer", "{}", s)
                      for s in ("running", "done", "running")])
    conn.commit()
    w = start_worker(worker_data)
    w.data("/api/jobs")  # answered only once start-up is over
    statuses = [r[0] for r in conn.execute("SELECT status FROM test_runs ORDER BY id")]
    conn.close()
    assert statuses == ["interrupted", "done", "interrupted"]


def test_sdk_failing_to_import_ends_the_worker_before_any_reply(tmp_path, start_worker):
    script = copy_of_worker(tmp_path / "runtime")
    broken = tmp_path / "runtime" / "packages" / "lmstudio"
    broken.mkdir(parents=True)
    # The shipped packages come first: this broken copy wins over the one installed here.
    (broken / "__init__.py").write_text("raise ImportError('msgspec extension missing')\n")
    w = start_worker(tmp_path / "data", script=script)
    status, err = w.close()
    assert status == 1
    assert err.strip() == ("The LM Studio SDK could not be imported: ImportError: msgspec"
                           " extension missing")


def test_archive_built_for_another_python_refuses_to_start(tmp_path, start_worker):
    script = copy_of_worker(tmp_path / "runtime")
    (tmp_path / "runtime" / "python-version").write_text("3.99\n")
    w = start_worker(tmp_path / "data", script=script)
    status, err = w.close()
    running = "%d.%d.%d" % sys.version_info[:3]
    assert (status, err.strip()) == (
        1, "This build's worker needs Python 3.99, but python3 is %s." % running)


def test_archive_built_for_this_python_starts(tmp_path, start_worker):
    script = copy_of_worker(tmp_path / "runtime")
    (tmp_path / "runtime" / "python-version").write_text("%d.%d\n" % sys.version_info[:2])
    w = start_worker(tmp_path / "data", script=script)
    assert w.data("/api/jobs") == {"jobs": []}


def test_too_old_python_is_named(monkeypatch, capsys):
    sys.path.insert(0, str(ROOT))
    import sdk_worker
    monkeypatch.setattr(sys, "version_info", (3, 9, 2, "final", 0))
    with pytest.raises(SystemExit) as ended:
        sdk_worker.check_python()
    assert ended.value.code == 1
    assert capsys.readouterr().err == (
        "Python 3.10 or later is needed to run the LM Studio SDK; python3 is 3.9.2.\n")


def test_a_reply_holding_nan_becomes_an_error(tmp_path):
    from lorvane.worker.routes import handle_line

    class NoApp:
        def set_plan(self, plan):
            pass

    routes = {"/api/x": lambda app, args: {"tokens_per_second": math.nan},
              "/api/y": lambda app, args: {"fine": [1.5, None]}}
    reply = json.loads(handle_line(NoApp(), '{"path": "/api/x"}', routes))
    assert reply == {"error": "The reply held a number that is not finite (NaN or infinity)."}
    assert json.loads(handle_line(NoApp(), '{"path": "/api/y"}', routes)) == {
        "data": {"fine": [1.5, None]}}


def test_settings_that_do_not_parse_give_the_defaults(tmp_path):
    from lorvane.worker.app import App
    app = App(tmp_path / "new" / "data")  # created when missing
    (tmp_path / "new" / "data" / "settings.json").write_text("{broken")
    assert app.settings()["lmstudio_url"] == "http://127.0.0.1:1234"
    write_json(tmp_path / "new" / "data" / "settings.json", {"lmstudio_url": "http://[::1]:4321"})
    assert app.settings()["access"] == "local"
    from lorvane.worker.lmsdk import api_host
    assert api_host(app.settings()["lmstudio_url"]) == "[::1]:4321"
    assert api_host("http://localhost") == "localhost:1234"
