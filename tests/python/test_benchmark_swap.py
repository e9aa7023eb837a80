"""A worker killed in the middle of a before/after comparison: the program's next scan puts the
swapped live settings file back byte for byte and records it in History."""

import json
import os
import signal
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "rig"))
from lmhome import make_home  # noqa: E402
from lms_server import StandIn, configure  # noqa: E402
from page_bridge import PageBridge  # noqa: E402

BRIDGE = Path(os.environ.get("LORVANE_PAGE_BRIDGE", ROOT / "build" / "bin" / "lorvane_page_bridge"))
CONFIGS = ".internal/user-concrete-model-default-config"


def wait_for_job(bridge, job_id, predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        job = bridge.request("/api/job?id=%d" % job_id)
        if predicate(job):
            return job
        assert job["status"] in ("queued", "running"), job
        time.sleep(0.05)
    pytest.fail("job never reached the expected state: %s" % job)


@pytest.mark.skipif(not BRIDGE.exists(), reason="the page bridge is not built")
def test_killed_worker_mid_swap_is_put_back_by_the_next_scan(tmp_path):
    home = make_home(tmp_path / "lms", lms=True)
    data = tmp_path / "data"
    data.mkdir()
    with StandIn(home).start() as server:
        # Slow enough that the second side is still being measured when the worker dies.
        configure(home, None, tokens_per_second=200, load_s=0.1, time_to_first_token_s=0.05)
        (data / "settings.json").write_text(json.dumps({"lmstudio_url": server.url}))
        env = dict(os.environ, LORVANE_DATA_DIR=str(data), LMSTUDIO_HOME=str(home),
                   XDG_CACHE_HOME=str(tmp_path / "cache"), LORVANE_CONFIG_SETTLE_S="0")
        bridge = PageBridge(BRIDGE, env)
        try:
            scan = bridge.request("/api/scan")
            variant = next(v for m in scan["models"] for v in m["variants"]
                           if v["proposed_text"] and v["rel"].endswith(".gguf.json"))
            live = home / CONFIGS / variant["rel"]
            original = live.read_bytes()
            job = bridge.request("/api/compare", {"rel": variant["rel"]})["job"]
            wait_for_job(bridge, job["id"], lambda j: "Running test prompt" in j["stage"]
                         and any("Proposed" in entry[1] for entry in j["log"]))
            assert live.read_bytes() != original  # the proposed side is in place
            os.kill(bridge.worker_pid(), signal.SIGKILL)
            time.sleep(0.3)

            after = bridge.request("/api/scan")
            assert after["restored_pending"] == [variant["rel"]]
            assert live.read_bytes() == original
            snapshots = bridge.request("/api/history")["snapshots"]
            assert snapshots[0]["kind"] == "restore"
            assert snapshots[0]["note"] == "Recovered settings after interrupted test"
            # The worker's own safety copy came first, before anything was written.
            assert any(s["kind"] == "backup" and "before/after" in s["note"] for s in snapshots)
            # Nothing stays pending: a third scan restores nothing.
            assert bridge.request("/api/scan")["restored_pending"] == []
        finally:
            bridge.stop()
