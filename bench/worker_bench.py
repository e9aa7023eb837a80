#!/usr/bin/env python3
"""The SDK worker behind the page bridge, against the stand-in LM Studio server:

- round trip: an /api/jobs poll (answered by the worker) against an /api/settings request
  (answered by the desktop alone), medians through the same bridge; target at most 3 ×;
- cold start: the first worker request of a new bridge, archive already unpacked, against
  python3 importing the SDK from the unpacked folder alone; target at most 1.5 ×;
- overhead: a speed benchmark with the stand-in set to 50 tokens/s for 256 tokens against the
  stand-in's own load plus generation time; target at most 1.2 ×.

    bench/worker_bench.py <build dir>
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "rig"))
from lmhome import make_home  # noqa: E402
from lms_server import StandIn, configure  # noqa: E402
from page_bridge import PageBridge  # noqa: E402

TOKENS_PER_SECOND = 50.0
LOAD_S = 1.5
FIRST_TOKEN_S = 0.35
REPLY_TOKENS = 256


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main(build):
    program = Path(build) / "bin" / "lorvane_page_bridge"
    tmp = Path(tempfile.mkdtemp(prefix="lorvane-worker-bench-"))
    home = make_home(tmp / "lms", lms=True)
    data = tmp / "data"
    data.mkdir()
    with StandIn(home).start() as server:
        configure(home, None, tokens_per_second=TOKENS_PER_SECOND, load_s=LOAD_S,
                  time_to_first_token_s=FIRST_TOKEN_S)
        (data / "settings.json").write_text(json.dumps({"lmstudio_url": server.url}))
        env = dict(os.environ, LORVANE_DATA_DIR=str(data), LMSTUDIO_HOME=str(home),
                   XDG_CACHE_HOME=str(tmp / "cache"))

        # Unpack once; every later start finds the runtime in place.
        bridge = PageBridge(program, env)
        bridge.request("/api/sdk")
        bridge.stop()
        runtime = next((data / "Lorvane").glob("sdk-*"))

        starts = []
        for _ in range(5):
            bridge = PageBridge(program, env)
            starts.append(timed(lambda: bridge.request("/api/sdk")))
            bridge.stop()
        imports = [timed(lambda: subprocess.run(
            [sys.executable, "-B", "-X", "utf8", "-c",
             "import sys; sys.path.insert(0, 'packages'); import lmstudio"],
            cwd=runtime, check=True)) for _ in range(5)]
        start, imp = statistics.median(starts), statistics.median(imports)
        print("cold start: first request %.0f ms, SDK import alone %.0f ms: %.2f x (target <= 1.5)"
              % (start * 1e3, imp * 1e3, start / imp))

        bridge = PageBridge(program, env)
        try:
            bridge.request("/api/sdk")
            jobs = [timed(lambda: bridge.request("/api/jobs")) for _ in range(200)]
            settings = [timed(lambda: bridge.request("/api/settings")) for _ in range(200)]
            j, s = statistics.median(jobs), statistics.median(settings)
            print("round trip: /api/jobs %.2f ms, /api/settings %.2f ms: %.2f x (target <= 3)"
                  % (j * 1e3, s * 1e3, j / s))

            scan = bridge.request("/api/scan")
            rel = scan["models"][0]["variants"][0]["rel"]
            t0 = time.perf_counter()
            job = bridge.request("/api/benchmark", {"rel": rel})["job"]
            while True:
                job = bridge.request("/api/job?id=%d" % job["id"])
                if job["status"] not in ("queued", "running"):
                    break
                time.sleep(0.02)
            took = time.perf_counter() - t0
            assert job["status"] == "done", job
            own = LOAD_S + FIRST_TOKEN_S + REPLY_TOKENS / TOKENS_PER_SECOND
            print("overhead: speed benchmark %.2f s, stand-in's load and generation %.2f s: "
                  "%.2f x (target <= 1.2)" % (took, own, took / own))
        finally:
            bridge.stop()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build-release")
