#!/usr/bin/env python3
"""Speed of finding LM Studio servers, inside network namespaces made here (never on this
machine's real interfaces), as ratios measured in one run:

1. a sweep of one /24 where nothing answers (255 endpoints: 127.0.0.1 and 254 addresses without
   a host), against the bound that 128 workers and two 400 ms connection attempts per endpoint
   give (2 rounds of 0.8 s = 1.6 s), and against 2 rounds of one dead endpoint's measured cost
   (the connection test of an address without a host); target at most 1.3x the bound;
2. the same /24 with 20 answering stand-in servers that have reverse and forward names, against
   that bound plus the 20 servers' look-ups (one reverse, three forward each) measured alone in
   the same namespace; target at most 1.3x.

    sudo python3 bench/discovery_bench.py [build dir, default build-release] [--repeat 3]

Needs root for `ip netns`; without it, it says so and ends.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "rig"))

import netns  # noqa: E402

NET = "10.202.0"
WORKERS, ATTEMPT_S = 128, 0.4
SERVERS = range(20, 40)
SSH_TARGET = "me@nowhere.home"  # resolves to nothing: every server tries all three candidates


class Driver:
    """lorvane_request inside the namespace, fed one request at a time so each is timed alone."""

    def __init__(self, lab, ns, tool, data):
        data.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, LORVANE_DATA_DIR=str(data), LMSTUDIO_HOME=str(data / "no-lmstudio"))
        self.proc = lab.spawn(ns, [str(tool)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, env=env)

    def timed(self, path, body):
        start = time.perf_counter()
        self.proc.stdin.write("%s\t%s\n" % (path, json.dumps(body)))
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        took = time.perf_counter() - start
        answer = json.loads(line)
        if not answer["ok"]:
            raise RuntimeError("%s failed: %s" % (path, answer["error"]))
        return took, answer["reply"]


LOOKUPS = r"""
import socket, sys, time
start = time.perf_counter()
for n in sys.argv[2:]:
    host = sys.argv[1] + "." + n
    name = socket.getnameinfo((host, 0), socket.NI_NAMEREQD)[0]
    for candidate in ("nowhere.home", name.split(".")[0].lower() + ".local", name):
        try:
            socket.getaddrinfo(candidate, None, socket.AF_UNSPEC, socket.SOCK_STREAM)
        except OSError:
            pass
print(time.perf_counter() - start)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default="build-release")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    reason = netns.unavailable()
    if reason:
        print("skipped: " + reason)
        return 0
    tool = Path(args.build_dir).resolve() / "bin" / "lorvane_request"
    if not tool.exists():
        sys.exit("%s is not built" % tool)

    endpoints = 255
    rounds = math.ceil(endpoints / WORKERS)
    bound = rounds * 2 * ATTEMPT_S

    with netns.NetLab() as lab, tempfile.TemporaryDirectory() as tmp:
        prog = lab.namespace("prog", hosts=["%s.%d srv%d.lan" % (NET, n, n) for n in SERVERS])
        peer = lab.namespace("peer")
        _, peer_end = lab.link(prog, [NET + ".5/24"], peer, [])
        driver = Driver(lab, prog, tool, Path(tmp) / "data")
        driver.timed("/api/settings", {"discovery_ports": "1234", "ssh_target": SSH_TARGET,
                                       "lmstudio_url": "http://%s.250:1234" % NET})

        dead = statistics.median(driver.timed("/api/test", {})[0] for _ in range(args.repeat))
        quiet = []
        for _ in range(args.repeat):
            took, reply = driver.timed("/api/discover", {})
            assert reply["scanned_hosts"] == endpoints and reply["found"] == [], reply
            quiet.append(took)
        quiet = statistics.median(quiet)

        # The answering servers live on the peer's side of the same /24.
        for n in SERVERS:
            subprocess.run(lab.argv(peer, [netns.IP, "addr", "add", "%s.%d/24" % (NET, n),
                                           "dev", peer_end]), check=True)
        lab.serve(peer, ["%s.%d:1234:v1" % (NET, n) for n in SERVERS])
        lookups = statistics.median(
            float(subprocess.run(lab.argv(prog, [sys.executable, "-c", LOOKUPS, NET,
                                                 *map(str, SERVERS)]),
                                 check=True, capture_output=True, text=True).stdout)
            for _ in range(args.repeat))
        busy = []
        for _ in range(args.repeat):
            took, reply = driver.timed("/api/discover", {})
            hosts = sorted(s["host"] for s in reply["found"])
            assert hosts == sorted("%s.%d" % (NET, n) for n in SERVERS), hosts
            assert all(s["ssh_host"] == s["name"] for s in reply["found"]), reply["found"]
            busy.append(took)
        busy = statistics.median(busy)
        driver.proc.stdin.close()

    print("one dead endpoint (v1 then v0, 400 ms each): %.3f s" % dead)
    print("sweep of one silent /24 (%d endpoints): %.3f s = %.2fx the %.1f s bound (target <= 1.3x), "
          "%.2fx %d rounds of the measured dead endpoint" % (endpoints, quiet, quiet / bound, bound,
                                                              quiet / (rounds * dead), rounds))
    print("sweep with %d answering servers: %.3f s = %.2fx the bound plus their look-ups "
          "(%.3f s; target <= 1.3x)" % (len(SERVERS), busy, busy / (bound + lookups), lookups))
    return 0


if __name__ == "__main__":
    sys.exit(main())
