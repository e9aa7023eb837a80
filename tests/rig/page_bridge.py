"""The page bridge as a test or benchmark drives it: the real Desktop behind loopback HTTP.

    bridge = PageBridge(program, env)      # waits for its address line
    bridge.request("/api/scan")            # the reply, or BridgeError with the back end's text
    bridge.worker_pid()                    # the SDK worker it started, or None
    bridge.stop()

`env` is the whole environment of the bridge; it must set LORVANE_DATA_DIR (the bridge refuses
to run without one).
"""

import json
import os
import re
import signal
import subprocess
import urllib.request

LINE = re.compile(r"^LORVANE_PAGE_BRIDGE (http://127\.0\.0\.1:\d+)/index\.html#token=([0-9a-f]{64})$")


class BridgeError(RuntimeError):
    """The back end's error text for one request."""


class PageBridge:
    def __init__(self, program, env):
        self.proc = subprocess.Popen([str(program)], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().rstrip("\n")
        match = LINE.match(first)
        if not match:
            self.proc.kill()
            raise RuntimeError("page bridge did not start: %r %s" % (first, self.proc.stderr.read()))
        self.base, self.token = match.group(1), match.group(2)

    def request(self, path, body=None, timeout=120):
        data = json.dumps({"path": path, "body": json.dumps(body)}).encode()
        req = urllib.request.Request(self.base + "/__lorvane/request", data=data, method="POST",
                                     headers={"Content-Type": "application/json",
                                              "X-Lorvane-Token": self.token})
        with urllib.request.urlopen(req, timeout=timeout) as res:
            reply = json.loads(res.read())
        if not reply.get("ok"):
            raise BridgeError(reply.get("error"))
        return reply["value"]

    def worker_pid(self):
        """The bridge's python child (the SDK worker), found through /proc."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == self.proc.pid and name.startswith("python"):
                return int(entry)
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
