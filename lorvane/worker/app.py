"""The worker's application object: settings, the plan of the last scan, history and jobs."""

import copy
import json
import os
import sys
import threading

from . import transport as transports
from .runner import Runner
from .store import History

BENCHMARK_ID = "lorvane-benchmark"

DEFAULTS = {
    "lmstudio_url": "http://127.0.0.1:1234",
    "access": "local",
    "remote_python": "python3",
    "ssh_target": "",
    "ssh_port": "",
    "ssh_identity": "",
}


class App:
    """One per worker process. `lock` guards `plan` (replaced whole by requests that carry one)."""

    def __init__(self, data_dir, keep_awake=None):
        self.data_dir = os.path.abspath(data_dir)
        os.makedirs(self.data_dir, exist_ok=True)
        self.history = History(os.path.join(self.data_dir, "lorvane.db"))
        self.lock = threading.Lock()
        self.plan = {}
        self.names = transports.MachineNames()
        extra = {"keep_awake": keep_awake} if keep_awake is not None else {}
        self.jobs = Runner(on_stop=self.unload_benchmark, **extra)

    def settings(self):
        """settings.json over the defaults, read afresh each time (the desktop may save it)."""
        out = dict(DEFAULTS)
        try:
            with open(os.path.join(self.data_dir, "settings.json"), encoding="utf-8") as f:
                saved = json.load(f)
        except (OSError, ValueError):
            return out
        if isinstance(saved, dict):
            out.update(saved)
        return out

    def transport(self):
        return transports.transport_for(self.settings())

    def machine(self, transport):
        return self.names.name(transport, self.history.path)

    def set_plan(self, plan):
        with self.lock:
            self.plan = plan if isinstance(plan, dict) else {}

    def plan_copy(self):
        with self.lock:
            plan = copy.deepcopy(self.plan)
        if not plan:
            raise ValueError("Scan your models first: click Scan library on the Models tab.")
        return plan

    def planned(self, rel, selected_only=False):
        """(model key, load key, variant) of the plan entry for `rel`, a copy the job keeps."""
        with self.lock:
            entry = self.plan.get(rel) if isinstance(rel, str) else None
            entry = copy.deepcopy(entry)
        if not isinstance(entry, (list, tuple)) or len(entry) < 3 \
                or not isinstance(entry[2], dict):
            raise ValueError("Scan first, then benchmark.")
        model_key, load_key, variant = entry[0], entry[1], entry[2]
        if selected_only and variant.get("selected_variant") is False:
            raise ValueError(
                "LM Studio only loads a model's selected variant. Select %s in LM Studio's My"
                " Models, scan again, then benchmark it." % (variant.get("concrete") or rel))
        return model_key, load_key, variant

    def start(self, kind, title, rel, total, task, estimate_s=None):
        def body(job):
            job.progress("Starting", 0, total)
            return task(job)
        job = self.jobs.submit(kind, title, rel, body, estimate_s)
        return {"job": job.snapshot()}

    def rates(self, machine):
        return self.history.rates(machine)

    @staticmethod
    def model_list(plan):
        out = []
        for entry in plan.values():
            model_key, load_key, variant = entry[0], entry[1], entry[2]
            selected = variant.get("selected_variant") is not False
            out.append({"model_key": model_key, "load_key": load_key,
                        "sdk_id": None if selected else variant.get("concrete"),
                        "variant": variant})
        return out

    def unload_benchmark(self):
        """Asks the host to unload the benchmark instance; used by stops, errors are the
        caller's to ignore."""
        self.transport().call("unload", {"identifier": BENCHMARK_ID})

    def mark_interrupted(self):
        try:
            self.history.mark_interrupted()
        except Exception as e:  # the worker still serves benchmarks
            print("Could not mark interrupted test runs: %s" % e, file=sys.stderr)
