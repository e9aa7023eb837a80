"""Background jobs, one at a time on the "lorvane-jobs" thread, with progress the page polls.

Locks: the runner's lock guards the job list and the queued-to-cancelled change; each job's
lock guards its own fields. A job body reports progress through its Job, which is also where a
stop request surfaces (as Cancelled) at the next report.
"""

import shutil
import subprocess
import sys
import threading
import time
import traceback

from .store import now

KEEP_FINISHED = 30
LOG_KEPT = 200
LOG_SHOWN = 40
WAITING = "Waiting for the job ahead of it to finish"


class Cancelled(Exception):
    """Raised inside a job body when the user stopped the job."""


class Job:
    def __init__(self, job_id, kind, title, rel, body, estimate_s=None, clock=time.monotonic):
        self.id = job_id
        self.kind = kind
        self.title = title
        self.rel = rel
        self.body = body
        self.estimate_s = estimate_s
        self.status = "queued"
        self.created_at = now()
        self.started_at = None
        self.finished_at = None
        self.stage = WAITING
        self.step = 0
        self.total = None
        self.log = []
        self.result = None
        self.error = None
        self.lock = threading.Lock()
        self.clock = clock
        self._started = None  # clock value at the start
        self._cancel = threading.Event()

    @property
    def cancel_requested(self):
        return self._cancel.is_set()

    def _elapsed(self):
        return self.clock() - self._started if self._started is not None else 0.0

    def progress(self, stage, step=None, total=None, check=True):
        """Sets the stage (and the counters given), logs it, then raises Cancelled when the job
        was stopped. Cleanup paths pass check=False so that they can finish their work."""
        with self.lock:
            self.stage = stage
            if total is not None:
                self.total = total
            if step is not None:
                self.step = step
            self.log.append([int(self._elapsed()), stage])
            del self.log[:-LOG_KEPT]
        if check:
            self.check()

    def advance(self, stage, check=True):
        with self.lock:
            step = self.step + 1
        self.progress(stage, step, check=check)

    def check(self):
        if self._cancel.is_set():
            raise Cancelled()

    def wait(self, seconds):
        """Sleeps, but a stop ends the wait at once (raising Cancelled)."""
        if self._cancel.wait(seconds):
            raise Cancelled()

    def snapshot(self, with_result=False):
        with self.lock:
            running = self.status == "running"
            elapsed = self._elapsed() if running else None
            eta = None
            if self.status == "queued":
                eta = self.estimate_s
            elif running:
                if self.total and self.step:
                    eta = elapsed / self.step * (self.total - self.step)
                elif self.estimate_s is not None:
                    eta = max(self.estimate_s - elapsed, 0)
            out = {
                "id": self.id, "kind": self.kind, "title": self.title, "rel": self.rel,
                "status": self.status, "created_at": self.created_at,
                "started_at": self.started_at, "finished_at": self.finished_at,
                "stage": self.stage, "step": self.step, "total": self.total,
                "elapsed_s": int(elapsed) if elapsed is not None else None,
                "eta_s": round(eta) if eta is not None else None,
                "error": self.error, "log": [list(e) for e in self.log[-LOG_SHOWN:]],
                "cancel_requested": self._cancel.is_set(),
            }
            if with_result:
                out["result"] = self.result
            return out


def _failure_text(error):
    # Transport and SDK errors are RuntimeErrors whose message is already meant for the user.
    if isinstance(error, (ValueError, RuntimeError)):
        return str(error)
    return "%s: %s" % (type(error).__name__, error)


class KeepAwake:
    """Holds the system's idle and sleep inhibitor while a job runs, where systemd-inhibit is
    there; without it the job simply runs."""

    def __init__(self, why):
        self.why = why
        self.child = None

    def __enter__(self):
        program = shutil.which("systemd-inhibit")
        if program:
            try:
                self.child = subprocess.Popen(
                    [program, "--what=idle:sleep", "--who=Lorvane", "--why=" + self.why,
                     "--mode=block", "sleep", "infinity"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
            except OSError:
                self.child = None
        return self

    def __exit__(self, *exc):
        child, self.child = self.child, None
        if child is not None:
            try:
                child.terminate()
                child.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                try:
                    child.kill()
                    child.wait(timeout=5)
                except (OSError, subprocess.TimeoutExpired):
                    pass
        return False


class Runner:
    """Runs submitted jobs in submission order on one thread.

    `on_stop` is called on a short-lived thread when a running job is stopped (the worker unloads
    the benchmark instance there, which aborts a request in flight); its failures are ignored.
    """

    def __init__(self, on_stop=None, keep_awake=KeepAwake, clock=time.monotonic):
        self.on_stop = on_stop
        self.keep_awake = keep_awake
        self.clock = clock
        self.jobs = []
        self.lock = threading.Lock()
        self._wake = threading.Condition(self.lock)
        self._next_id = 1
        self.thread = threading.Thread(target=self._loop, name="lorvane-jobs", daemon=True)
        self.thread.start()

    def submit(self, kind, title, rel, body, estimate_s=None):
        with self.lock:
            job = Job(self._next_id, kind, title, rel, body, estimate_s, clock=self.clock)
            self._next_id += 1
            self.jobs.append(job)
            self._wake.notify()
        return job

    def get(self, job_id):
        with self.lock:
            for job in self.jobs:
                if job.id == job_id:
                    return job
        return None

    def snapshots(self):
        with self.lock:
            jobs = list(self.jobs)
        return [job.snapshot() for job in reversed(jobs)]

    def cancel(self, job):
        """Stops a job: a queued one never starts; a running one stops at its next report."""
        with self.lock:
            with job.lock:
                status = job.status
                if status in ("done", "failed", "cancelled"):
                    return job
                job._cancel.set()
                if status == "queued":
                    job.status = "cancelled"
                    job.stage = "Stopped before it started"
                    job.finished_at = now()
            if status == "queued":
                self._prune()
        if status == "running" and self.on_stop is not None:
            threading.Thread(target=self._stop_quietly, name="lorvane-stop", daemon=True).start()
        return job

    def shutdown(self, timeout):
        """Stops every job and waits up to `timeout` seconds for the running one to end, so that
        a swapped config is put back before the process exits."""
        with self.lock:
            jobs = list(self.jobs)
        for job in jobs:
            self.cancel(job)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if not any(j.status == "running" for j in self.jobs):
                    return True
            time.sleep(0.05)
        return False

    def _stop_quietly(self):
        try:
            self.on_stop()
        except Exception:
            pass

    def _prune(self):
        """Drops finished jobs beyond the newest 30; the caller holds the runner's lock."""
        finished = [j for j in self.jobs if j.status in ("done", "failed", "cancelled")]
        drop = {j.id for j in finished[:-KEEP_FINISHED]} if len(finished) > KEEP_FINISHED else ()
        if drop:
            self.jobs = [j for j in self.jobs if j.id not in drop]

    def _next(self):
        with self.lock:
            while True:
                for job in self.jobs:
                    with job.lock:
                        if job.status == "queued":
                            job.status = "running"
                            job.started_at = now()
                            job._started = job.clock()
                            job.stage = "Starting"
                            return job
                self._wake.wait()

    def _loop(self):
        while True:
            job = self._next()
            try:
                with self.keep_awake(job.title):
                    result = job.body(job)
                outcome = ("done", "Finished", result, None)
            except Cancelled:
                outcome = ("cancelled", "Stopped", None, None)
            except BaseException as e:  # a failing job never stops the runner
                if job.cancel_requested:
                    outcome = ("cancelled", "Stopped", None, None)
                else:
                    traceback.print_exc(file=sys.stderr)
                    outcome = ("failed", "Failed", None, _failure_text(e))
            with self.lock:
                with job.lock:
                    job.status, job.stage, job.result, job.error = outcome
                    job.finished_at = now()
                self._prune()
