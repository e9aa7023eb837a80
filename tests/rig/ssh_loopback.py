#!/usr/bin/env python3
"""The only `ssh` a test may run: the real client, held to loopback.

    ssh_loopback.py <client config> <allowed-hosts file> <ssh arguments...>
    ssh_loopback.py --guard <ssh arguments...>

With a config it runs /usr/bin/ssh with `-F <config>` added in front of the product's own
arguments, after checking that the destination is 127.0.0.1, localhost or ::1, or an address
listed in the allowed-hosts file (the addresses of network namespaces the test created), and
that no argument names a proxy or another host name. Anything else ends with status 255 and a
message on standard error, so a mistake fails the test instead of sending traffic.

With --guard it refuses every call: it stands first on PATH for tests that set up no ssh, so a
stored setting naming a real machine can never reach the real client.
"""

import os
import sys

SSH = "/usr/bin/ssh"
LOOPBACK = {"127.0.0.1", "localhost", "::1"}
# ssh's options that take an argument (ssh(1)).
WITH_ARGUMENT = set("BbcDEeFIiJLlmOoPpQRSWw")
# Options that could send the connection through, or on to, somewhere else.
FORBIDDEN_OPTIONS = ("proxycommand", "proxyjump", "hostname", "localforward", "remoteforward",
                     "dynamicforward", "localcommand", "permitlocalcommand")


def refuse(why):
    sys.stderr.write("lorvane test rig: refusing to run ssh: %s\n" % why)
    sys.exit(255)


def destination(args):
    """The destination argument of an ssh command line, or None; refuses forbidden options."""
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--":
            return args[i + 1] if i + 1 < len(args) else None
        if not a.startswith("-") or a == "-":
            return a
        letter = a[1:2]
        value = a[2:] or (args[i + 1] if i + 1 < len(args) else "")
        if letter == "J":
            refuse("a jump host (-J)")
        if letter == "o" and (value.split("=")[0].split() or [""])[0].lower() in FORBIDDEN_OPTIONS:
            refuse("the option %s" % value)
        i += 2 if letter in WITH_ARGUMENT and not a[2:] else 1
    return None


def host_of(target):
    host = target.rsplit("@", 1)[-1]
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host


def main(argv):
    if not argv or argv[0] == "--guard":
        refuse("this test set up no ssh of its own")
    config, allowed_file, args = argv[0], argv[1], argv[2:]
    allowed = set(LOOPBACK)
    try:
        with open(allowed_file) as f:
            allowed.update(line.strip() for line in f if line.strip())
    except FileNotFoundError:
        pass
    target = destination(args)
    if target is None:
        refuse("no destination in %r" % args)
    host = host_of(target)
    if host not in allowed:
        refuse("%s is not loopback or a namespace of this test" % host)
    os.execv(SSH, [SSH, "-F", config] + args)


if __name__ == "__main__":
    main(sys.argv[1:])
