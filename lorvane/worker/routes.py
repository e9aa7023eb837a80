"""The worker's routes and the handling of one request line.

A route takes (app, args) and returns the reply's `data`, or raises with a plain message that
becomes the reply's `error`.
"""

import json
import sys

from . import benchmarks, lmsdk, suite
from .benchmarks import Target

NO_SUCH_JOB = "No such job (jobs are kept until the app is closed)."
NOT_FINITE = "The reply held a number that is not finite (NaN or infinity)."


def _whole(value):
    """A whole number from a JSON number or a text of digits, else None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value) if value.is_integer() else None
    if isinstance(value, str) and value.strip().isdigit():
        return int(value.strip())
    return None


def list_jobs(app, args):
    return {"jobs": app.jobs.snapshots()}


def one_job(app, args):
    ids = args.get("id")
    first = ids[0] if isinstance(ids, list) and ids else ids
    job_id = _whole(first)
    job = app.jobs.get(job_id) if job_id is not None else None
    if job is None:
        raise ValueError(NO_SUCH_JOB)
    return job.snapshot(with_result=True)


def cancel_job(app, args):
    job_id = _whole(args.get("id"))
    job = app.jobs.get(job_id) if job_id is not None else None
    if job is None:
        raise ValueError("No such job.")
    return app.jobs.cancel(job).snapshot()


def sdk_status(app, args):
    if lmsdk.installed():
        return {"installed": True, "version": lmsdk.version(), "python": sys.executable}
    return {"installed": False, "requirement": lmsdk.REQUIREMENT, "python": sys.executable}


def _target(app, args, selected_only=False):
    rel = args.get("rel")
    return Target(app, rel, app.planned(rel, selected_only))


def speed_benchmark(app, args):
    t = _target(app, args)
    return app.start("speed", "Benchmark %s" % t.concrete, t.rel, 3,
                     lambda job: benchmarks.speed(job, t))


def mtp_benchmark(app, args):
    rel = args.get("rel")
    entry = app.planned(rel)
    if entry[2].get("mtp_supported") is not True:
        raise ValueError("This model has no multi-token-prediction layers.")
    t = Target(app, rel, entry)
    title = "Draft MTP benchmark of %s" % t.concrete
    if t.selected:
        return app.start("mtp", title, rel, 2 * (2 + 2),
                         lambda job: benchmarks.mtp_by_command_line(job, t))
    return app.start("mtp", title, rel, 2 * (3 + 2), lambda job: benchmarks.mtp_by_swapping(job, t))


def draft_benchmark(app, args):
    rel = args.get("rel")
    entry = app.planned(rel, selected_only=True)
    variant = entry[2]
    candidates = variant.get("draft_candidates")
    keys = [c.get("model_key") for c in candidates or [] if isinstance(c, dict)
            and isinstance(c.get("model_key"), str) and c.get("model_key")]
    if not keys:
        raise ValueError(variant.get("draft_note") or "No compatible draft model.")
    t = Target(app, rel, entry)
    return app.start("draft", "Draft-model benchmark of %s" % t.concrete, rel,
                     (1 + len(keys)) * (2 + 2), lambda job: benchmarks.drafts(job, t, keys))


def compare_configs(app, args):
    t = _target(app, args)
    sides, snapshot_id = benchmarks.comparison_sides(t)
    return app.start("compare", "Before/after comparison of %s" % t.concrete, t.rel,
                     len(sides) * (3 + 2), lambda job: benchmarks.compare(job, t, sides, snapshot_id))


ROUTES = {
    "/api/jobs": list_jobs,
    "/api/job": one_job,
    "/api/job/cancel": cancel_job,
    "/api/sdk": sdk_status,
    "/api/tests": suite.tests_catalogue,
    "/api/tests/run": suite.tests_run,
    "/api/benchmark": speed_benchmark,
    "/api/benchmark/mtp": mtp_benchmark,
    "/api/benchmark/draft": draft_benchmark,
    "/api/compare": compare_configs,
}


def _message(error):
    return str(error) or type(error).__name__


def handle_line(app, line, routes=ROUTES):
    """The reply line (strict JSON, no newline) for one request line."""
    try:
        request = json.loads(line)
        if not isinstance(request, dict):
            raise ValueError("Unknown SDK operation")
        route = routes.get(request.get("path"))
        if route is None:
            raise ValueError("Unknown SDK operation")
        if "plan" in request:
            app.set_plan(request["plan"])
        args = request.get("args")
        reply = {"data": route(app, {} if args is None else args)}
    except Exception as e:
        reply = {"error": _message(e)}
    try:
        return json.dumps(reply, allow_nan=False)
    except ValueError:
        return json.dumps({"error": NOT_FINITE})
    except TypeError as e:
        return json.dumps({"error": _message(e)})
