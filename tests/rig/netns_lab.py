#!/usr/bin/env python3
"""A NetLab (netns.py) for tests written in other languages: builds the network described by the
JSON on its command line, says so in one line, and removes it all when its standard input closes
or it is sent SIGTERM or SIGINT.

    netns_lab.py '{"namespaces": {"prog": {"hosts": ["10.203.0.20 studio.local"]}, "lan": {}},
                   "links": [["prog", ["10.203.0.5/24"], "lan", ["10.203.0.20/24"]]],
                   "servers": [["lan", ["10.203.0.20:1234:v1"]]]}'

Answers {"namespaces": {role: name}, "ports": [[ports of each server entry]], "ip": path} once
everything is up, or {"skip": reason} when namespaces cannot be made here (then it exits at
once). Any failure while building removes what was made and exits 1 with the reason on
standard error.
"""

import json
import signal
import sys
import threading

import netns


def main():
    layout = json.loads(sys.argv[1])
    reason = netns.unavailable()
    if reason:
        print(json.dumps({"skip": reason}), flush=True)
        return 0
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    lab = netns.NetLab()
    try:
        names = {role: lab.namespace(role, hosts=opts.get("hosts", ()))
                 for role, opts in layout.get("namespaces", {}).items()}
        for a, a_addrs, b, b_addrs in layout.get("links", []):
            lab.link(names[a], a_addrs, names[b], b_addrs)
        ports = [lab.serve(names[role], listens) for role, listens in layout.get("servers", [])]
        print(json.dumps({"namespaces": names, "ports": ports, "ip": netns.IP}), flush=True)
        # Ends when the test closes our input (also when the test process dies) or signals us.
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
        done.wait()
    except Exception as e:  # noqa: BLE001 - reported whole, then everything is removed
        print("netns lab: %s" % e, file=sys.stderr, flush=True)
        return 1
    finally:
        lab.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
