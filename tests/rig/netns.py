"""Private networks for tests: network namespaces joined by veth pairs, made and removed by one
test, so that nothing a test sends can reach this machine's real interfaces or any outside
address.

    with NetLab() as lab:
        prog = lab.namespace("prog", hosts=["10.201.7.20 Studio.lan."])
        lan = lab.namespace("lan")
        lab.link(prog, ["10.201.7.5/24"], lan, ["10.201.7.20/24"])
        ports = lab.serve(lan, ["10.201.7.20:1234:v1"])
        subprocess.run(lab.argv(prog, ["program", ...]))

Rules it keeps:
- Every namespace is named "<run tag>-<role>", the run tag unique to this NetLab; links are made
  with both ends inside namespaces of this lab (`ip -n A link add ... peer ... netns B`), so the
  root namespace never gets a link, an address or a route.
- Addresses must lie in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
- Names are looked up through /etc/netns/<name>/hosts with an nsswitch.conf of "hosts: files",
  which `ip netns exec` binds over /etc, so no look-up leaves the namespace.
- close() ends every process it started, by its pid, then deletes every namespace and its
  /etc/netns folder; it runs also when the test fails (use it as a context manager or fixture).

Namespaces need root. `unavailable()` says why they cannot be used here, or None.
"""

import ipaddress
import os
import secrets
import select
import shutil
import subprocess
import sys

IP = shutil.which("ip") or "/usr/sbin/ip"
RIG = os.path.dirname(os.path.abspath(__file__))
PRIVATE = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16")]


def unavailable():
    """None when namespaces can be made here, else the reason."""
    if os.geteuid() != 0:
        return "network namespaces need root (ip netns); running as uid %d" % os.geteuid()
    if not os.path.exists(IP):
        return "iproute2's ip command is not installed"
    return None


def _private(cidr):
    iface = ipaddress.ip_interface(cidr)
    if iface.version != 4 or not any(iface.ip in n for n in PRIVATE):
        raise ValueError("test address %s is not in a private IPv4 range" % cidr)
    return str(iface)


def _ip(*args):
    done = subprocess.run([IP, *args], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError("ip %s failed: %s" % (" ".join(args), done.stderr.strip()))
    return done.stdout


class NetLab:
    def __init__(self):
        self.tag = "lv%s" % secrets.token_hex(4)
        self.namespaces = []
        self.procs = []
        self.links = 0

    # --- building ---------------------------------------------------------------------------

    def namespace(self, role, hosts=()):
        """A new namespace with loopback up and the given /etc/hosts lines (after localhost)."""
        name = "%s-%s" % (self.tag, role)
        _ip("netns", "add", name)
        self.namespaces.append(name)
        _ip("-n", name, "link", "set", "lo", "up")
        self.hosts(name, hosts)
        return name

    def hosts(self, name, lines):
        """Replaces the namespace's hosts file."""
        self._own(name)
        folder = os.path.join("/etc/netns", name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n" + "".join(line + "\n" for line in lines))
        with open(os.path.join(folder, "nsswitch.conf"), "w") as f:
            f.write("hosts: files\n")

    def link(self, a, a_addrs, b, b_addrs):
        """A veth pair from namespace a to namespace b, each end with its addresses; gives the
        two interface names."""
        self._own(a)
        self._own(b)
        a_addrs = [_private(x) for x in a_addrs]
        b_addrs = [_private(x) for x in b_addrs]
        self.links += 1
        ea, eb = "lva%d" % self.links, "lvb%d" % self.links
        _ip("-n", a, "link", "add", ea, "type", "veth", "peer", "name", eb, "netns", b)
        for ns, end, addrs in ((a, ea, a_addrs), (b, eb, b_addrs)):
            for addr in addrs:
                _ip("-n", ns, "addr", "add", addr, "dev", end)
            _ip("-n", ns, "link", "set", end, "up")
        return ea, eb

    def _own(self, name):
        if name not in self.namespaces:
            raise ValueError("namespace %s is not one of this test's" % name)

    # --- running ------------------------------------------------------------------------------

    def argv(self, name, argv):
        """argv run inside the namespace (ip execs it, so the pid is the program's)."""
        self._own(name)
        return [IP, "netns", "exec", name, *argv]

    def spawn(self, name, argv, **popen):
        """Starts argv inside the namespace; close() ends it."""
        proc = subprocess.Popen(self.argv(name, argv), **popen)
        self.procs.append(proc)
        return proc

    def serve(self, name, listens, tls=None, log=None):
        """Starts identify_server.py inside the namespace with these HOST:PORT:KIND entries;
        gives the ports in order, once all listen."""
        argv = [sys.executable, os.path.join(RIG, "identify_server.py")]
        for entry in listens:
            argv += ["--listen", entry]
        if tls:
            argv += ["--tls", *tls]
        if log is None:
            argv.append("--quiet")
        proc = self.spawn(name, argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=log or subprocess.DEVNULL, text=True)
        return ready_ports(proc)

    # --- removing -----------------------------------------------------------------------------

    def close(self):
        errors = []
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            for stream in (proc.stdout, proc.stderr, proc.stdin):
                if stream:
                    stream.close()
        self.procs = []
        for name in reversed(self.namespaces):
            try:
                _ip("netns", "del", name)
            except RuntimeError as e:
                errors.append(str(e))
            shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)
        self.namespaces = []
        if errors:
            raise RuntimeError("; ".join(errors))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ready_ports(proc, timeout=15):
    """Reads identify_server's "READY <port> ..." line; gives the ports."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    # The server writes the whole line at once, flushed.
    line = proc.stdout.readline() if ready else ""
    words = line.split()
    if not words or words[0] != "READY":
        raise RuntimeError("server did not start (exit %s): %r" % (proc.poll(), line))
    return [int(p) for p in words[1:]]
