"""The worker's job runner: order, stops, the kept-job limit, time left and failure texts."""

import os
import stat
import threading
import time

import pytest

from lorvane.worker.runner import Cancelled, Job, KeepAwake, Runner


class NoKeepAwake:
    def __init__(self, why):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def runner(**kw):
    kw.setdefault("keep_awake", NoKeepAwake)
    return Runner(**kw)


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    raise AssertionError("condition not reached")


def finished(job):
    return job.snapshot()["status"] in ("done", "failed", "cancelled")


def test_jobs_run_in_order_and_a_stopped_queued_job_never_starts():
    jobs = runner()
    gate = threading.Event()
    started = []

    def body(name, block=False):
        def run(job):
            started.append(name)
            if block:
                gate.wait(10)
            return name
        return run

    first = jobs.submit("speed", "first", "a.json", body("first", block=True))
    second = jobs.submit("speed", "second", "b.json", body("second"))
    third = jobs.submit("speed", "third", "c.json", body("third"))
    wait_for(lambda: first.snapshot()["status"] == "running")
    assert second.snapshot()["stage"] == "Waiting for the job ahead of it to finish"

    jobs.cancel(second)
    snap = second.snapshot()
    assert (snap["status"], snap["stage"]) == ("cancelled", "Stopped before it started")
    assert snap["finished_at"] and snap["cancel_requested"] is True
    gate.set()
    wait_for(lambda: finished(third))
    assert started == ["first", "third"]
    assert third.snapshot(with_result=True)["result"] == "third"
    assert [s["id"] for s in jobs.snapshots()] == [3, 2, 1]  # newest first


def test_only_the_newest_30_finished_jobs_are_kept():
    jobs = runner()
    gate = threading.Event()
    done = [jobs.submit("speed", "job %d" % i, None, lambda job: None) for i in range(31)]
    wait_for(lambda: all(finished(j) for j in done))
    blocker = jobs.submit("speed", "running", None, lambda job: gate.wait(10))
    queued = jobs.submit("speed", "queued", None, lambda job: None)
    wait_for(lambda: blocker.snapshot()["status"] == "running")
    ids = {s["id"] for s in jobs.snapshots()}
    assert 1 not in ids and 2 in ids and len(ids) == 32
    assert {blocker.id, queued.id} <= ids
    gate.set()
    wait_for(lambda: finished(queued))
    ids = {s["id"] for s in jobs.snapshots()}
    assert len(ids) == 30 and min(ids) == 4


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize("step, total, estimate, elapsed, eta", [
    (3, 10, None, 30, 70),      # from the steps done so far
    (0, 10, 100, 30, 70),       # no step yet: the estimate less the time spent
    (0, None, 20, 30, 0),       # an estimate already overrun never goes below 0
    (0, None, None, 30, None),  # nothing to go on
])
def test_time_left_of_a_running_job(step, total, estimate, elapsed, eta):
    clock = Clock()
    job = Job(1, "speed", "t", None, None, estimate_s=estimate, clock=clock)
    job.status, job._started = "running", clock.now
    job.step, job.total = step, total
    clock.now += elapsed
    snap = job.snapshot()
    assert snap["eta_s"] == eta and snap["elapsed_s"] == elapsed


def test_time_left_of_queued_and_finished_jobs():
    job = Job(1, "tests", "t", None, None, estimate_s=120)
    assert job.snapshot()["eta_s"] == 120 and job.snapshot()["elapsed_s"] is None
    job.status = "done"
    assert job.snapshot()["eta_s"] is None and job.snapshot()["elapsed_s"] is None


class Odd(Exception):
    pass


@pytest.mark.parametrize("error, text", [
    (ValueError("Scan first, then benchmark."), "Scan first, then benchmark."),
    (RuntimeError("lms load failed: no output"), "lms load failed: no output"),
    (KeyError("rel"), "KeyError: 'rel'"),
    (Odd("strange"), "Odd: strange"),
])
def test_failure_texts(error, text):
    jobs = runner()

    def body(job):
        raise error

    job = jobs.submit("speed", "t", None, body)
    wait_for(lambda: finished(job))
    snap = job.snapshot()
    assert (snap["status"], snap["stage"], snap["error"]) == ("failed", "Failed", text)
    # the runner goes on after a failure
    after = jobs.submit("speed", "t", None, lambda job: 1)
    wait_for(lambda: finished(after))
    assert after.snapshot()["status"] == "done"


def test_stop_of_a_running_job_surfaces_at_its_next_report_and_unloads():
    stopped = threading.Event()
    jobs = runner(on_stop=stopped.set)
    inside = threading.Event()

    def body(job):
        job.progress("Starting", 0, 4)
        inside.set()
        job.wait(30)  # ended at once by the stop
        job.advance("never reached")

    job = jobs.submit("speed", "t", None, body)
    inside.wait(10)
    began = time.monotonic()
    jobs.cancel(job)
    wait_for(lambda: finished(job))
    assert time.monotonic() - began < 5
    snap = job.snapshot()
    assert (snap["status"], snap["stage"]) == ("cancelled", "Stopped")
    assert stopped.wait(5)
    assert [e[1] for e in snap["log"]] == ["Starting"]


def test_an_error_after_a_stop_counts_as_stopped():
    jobs = runner(on_stop=lambda: (_ for _ in ()).throw(RuntimeError("unload failed")))
    inside, release = threading.Event(), threading.Event()

    def body(job):
        inside.set()
        release.wait(10)
        raise RuntimeError("connection dropped")  # what aborting the request looks like

    job = jobs.submit("speed", "t", None, body)
    inside.wait(10)
    jobs.cancel(job)
    release.set()
    wait_for(lambda: finished(job))
    assert job.snapshot()["status"] == "cancelled" and job.snapshot()["error"] is None


def test_cancelling_a_finished_job_changes_nothing():
    jobs = runner()
    job = jobs.submit("speed", "t", None, lambda job: 5)
    wait_for(lambda: finished(job))
    assert jobs.cancel(job).snapshot()["cancel_requested"] is False


def test_progress_log_keeps_the_last_200_and_shows_40():
    job = Job(1, "speed", "t", None, None)
    for i in range(250):
        job.progress("stage %d" % i, check=False)
    assert len(job.log) == 200 and job.log[0][1] == "stage 50"
    assert [e[1] for e in job.snapshot()["log"]] == ["stage %d" % i for i in range(210, 250)]
    job._cancel.set()
    with pytest.raises(Cancelled):
        job.advance("after the stop")
    assert (job.step, job.stage) == (1, "after the stop")  # reported, then stopped


def fake_inhibit(folder, record):
    path = folder / "systemd-inhibit"
    path.write_text("#!/bin/sh\necho \"$@\" > '%s'\nexec sleep 30\n" % record)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def test_keep_awake_holds_an_inhibitor_for_the_job_and_ends_it(tmp_path, monkeypatch):
    record = tmp_path / "args"
    fake_inhibit(tmp_path, record)
    monkeypatch.setenv("PATH", str(tmp_path) + os.pathsep + os.environ["PATH"])
    with KeepAwake("Benchmark pub/model.gguf") as hold:
        child = hold.child
        assert child is not None and child.poll() is None
        wait_for(record.exists)
    assert child.poll() is not None
    assert record.read_text().split() == [
        "--what=idle:sleep", "--who=Lorvane", "--why=Benchmark", "pub/model.gguf",
        "--mode=block", "sleep", "infinity"]


def test_keep_awake_without_systemd_inhibit_does_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with KeepAwake("x") as hold:
        assert hold.child is None
