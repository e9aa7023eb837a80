"""Putting a swapped live config back when the host fails, in-process with a scripted host."""

import sqlite3

import pytest

from lorvane.worker import benchmarks
from lorvane.worker.runner import Cancelled, Job
from lorvane.worker.store import History
from lorvane.worker.transport import TransportError

REL = "pub/m-GGUF/m.gguf.json"
LIVE = '{"load": {"fields": []}}'


class Host:
    """Config files in memory; `fail_writes` lists the write numbers (1, 2, …) that fail."""

    def __init__(self, fail_writes=()):
        self.files = {REL: LIVE}
        self.fail_writes = set(fail_writes)
        self.writes = 0
        self.calls = []

    def call(self, op, members=None):
        self.calls.append(op)
        if op == "configs":
            return dict(self.files)
        if op == "write":
            self.writes += 1
            if self.writes in self.fail_writes:
                raise TransportError("SSH to lab failed: Connection reset by peer")
            for rel, text in members["files"].items():
                if text is None:
                    self.files.pop(rel, None)
                else:
                    self.files[rel] = text
            return {"configs": dict(self.files)}
        return {}


class FakeApp:
    def __init__(self, db):
        self.history = History(db)


def target(db, host, selected=True):
    t = benchmarks.Target.__new__(benchmarks.Target)
    t.app, t.rel, t.host, t.machine, t.url = FakeApp(db), REL, host, "this computer", None
    t.model_key = t.load_key = "pub/m"
    t.variant = {"concrete": "pub/m-GGUF/m.gguf", "selected_variant": selected}
    t.selected, t.concrete = selected, t.variant["concrete"]
    return t


@pytest.fixture
def canned_runs(monkeypatch):
    def runs(job, url, load_name=None):
        return [{"prompt": "summary", "tokens_per_second": 50.0, "draft_tokens": 10,
                 "accepted_draft_tokens": 5}]
    monkeypatch.setattr(benchmarks, "run_prompts", runs)
    monkeypatch.setattr(benchmarks, "CONFIG_SETTLE_S", 0)


def pending(db):
    conn = sqlite3.connect(db)
    try:
        return conn.execute("SELECT rel, text FROM pending_restores").fetchall()
    finally:
        conn.close()


def test_a_put_back_that_fails_stays_pending_and_fails_the_mtp_job(db_path, canned_runs):
    host = Host(fail_writes={3})  # off, on, then the put-back
    job = Job(1, "mtp", "t", REL, None)
    with pytest.raises(RuntimeError, match="^MTP benchmark done, but the live settings file could"
                                           " not be verified: check History.$"):
        benchmarks.mtp_by_swapping(job, target(db_path, host))
    assert pending(db_path) == [(REL, LIVE)]  # the desktop's next scan puts it back
    assert host.files[REL] != LIVE


def test_a_failed_side_write_still_puts_the_live_text_back(db_path, canned_runs):
    host = Host(fail_writes={2})  # the 'on' side
    job = Job(1, "mtp", "t", REL, None)
    with pytest.raises(TransportError, match="Connection reset"):
        benchmarks.mtp_by_swapping(job, target(db_path, host))
    assert host.files[REL] == LIVE and pending(db_path) == []
    # the instance was unloaded after the side that ran, and before each side
    assert host.calls.count("unload") == 3


def test_a_stop_during_the_settle_wait_ends_it_and_puts_the_file_back(db_path, canned_runs,
                                                                       monkeypatch):
    monkeypatch.setattr(benchmarks, "CONFIG_SETTLE_S", 30)
    job = Job(1, "compare", "t", REL, None)

    class StoppedAfterWrite(Host):
        def call(self, op, members=None):
            out = super().call(op, members)
            if op == "write":
                job._cancel.set()  # the user clicks Stop while LM Studio settles
            return out

    host = StoppedAfterWrite()
    sides = [("Current", LIVE), ("Proposed (not applied yet)", '{"preset": ""}')]
    with pytest.raises(Cancelled):
        benchmarks.compare(job, target(db_path, host), sides, None)
    assert host.writes == 2 and host.files[REL] == LIVE and pending(db_path) == []
