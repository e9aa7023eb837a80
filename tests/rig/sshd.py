"""A real OpenSSH server on 127.0.0.1 for tests, and `ssh` wrappers that point the client at it.

    with SshServer(tmp, lmstudio_home) as server:
        bin_dir = server.wrapper("ok")           # put first on PATH
        ... run the product, which calls plain `ssh ... -- root@127.0.0.1 python3 -`

The server runs /usr/sbin/sshd by its absolute path in the foreground, with host and user keys
generated in the temporary folder, public-key login only, AcceptEnv LMSTUDIO_HOME, and is stopped
by its own pid. A wrapper adds only `-F <config>` to the product's argument list; each wrapper has
its own client config, so a test can present a trusted host key, an unknown one, or a key the
server refuses.
"""

import os
import shutil
import socket
import subprocess
import sys
import time

SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"
LOOPBACK_SSH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ssh_loopback.py")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "lorvane-test", "-f", path],
                   check=True, stdin=subprocess.DEVNULL)
    with open(path + ".pub") as f:
        return f.read().strip()


class SshServer:
    def __init__(self, folder, lmstudio_home):
        self.folder = os.path.abspath(folder)
        self.lmstudio_home = os.path.abspath(lmstudio_home)
        self.port = None
        self.proc = None
        self.log_path = os.path.join(self.folder, "sshd.log")

    def file(self, name):
        return os.path.join(self.folder, name)

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        # sshd's privilege separation needs this folder; the package does not create it when its
        # service never ran.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        host_pub = keygen(self.file("host_ed25519"))
        user_pub = keygen(self.file("id_ed25519"))
        keygen(self.file("stranger_ed25519"))  # never authorized: the refused-key case
        with open(self.file("authorized_keys"), "w") as f:
            f.write(user_pub + "\n")
        self.port = free_port()
        with open(self.file("known_hosts"), "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (self.port, " ".join(host_pub.split()[:2])))
        open(self.file("known_hosts_empty"), "w").close()
        with open(self.file("sshd_config"), "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1",
                "Port %d" % self.port,
                "HostKey %s" % self.file("host_ed25519"),
                "PidFile %s" % self.file("sshd.pid"),
                "AuthorizedKeysFile %s" % self.file("authorized_keys"),
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password",
                "UsePAM no",
                "StrictModes no",
                "AcceptEnv LMSTUDIO_HOME",
                "LogLevel VERBOSE",
            ]) + "\n")
        log = open(self.log_path, "w")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", self.file("sshd_config")],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("sshd exited: " + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("sshd did not start listening: " + self.log())

    def log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except OSError:
            return ""

    def wrapper(self, name="ok", known_hosts=True, identity="id_ed25519", lmstudio_home=None,
                allowed_hosts=()):
        """A folder holding an `ssh` wrapper with its own client config; returns the folder.

        The wrapper (ssh_loopback.py) refuses, with status 255, any destination other than
        loopback and `allowed_hosts` (addresses of network namespaces the test created)."""
        folder = self.file("client-" + name)
        os.makedirs(folder, exist_ok=True)
        config = os.path.join(folder, "ssh_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "Host *",
                "  Port %d" % self.port,
                "  UserKnownHostsFile %s" % self.file("known_hosts" if known_hosts
                                                      else "known_hosts_empty"),
                "  GlobalKnownHostsFile /dev/null",
                "  StrictHostKeyChecking yes",
                "  IdentityFile %s" % self.file(identity),
                "  IdentitiesOnly yes",
                "  SetEnv LMSTUDIO_HOME=%s" % (lmstudio_home or self.lmstudio_home),
            ]) + "\n")
        allowed = os.path.join(folder, "allowed_hosts")
        with open(allowed, "w") as f:
            f.write("".join(h + "\n" for h in allowed_hosts))
        ssh = os.path.join(folder, "ssh")
        with open(ssh, "w") as f:
            f.write('#!/bin/sh\nexec %s %s %s %s "$@"\n' % (sys.executable, LOOPBACK_SSH, config, allowed))
        os.chmod(ssh, 0o755)
        return folder

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def guard(folder):
    """A folder holding an `ssh` that refuses every call; returns the folder. Put first on
    PATH for tests that set up no ssh, so that nothing they run reaches the real client."""
    os.makedirs(folder, exist_ok=True)
    ssh = os.path.join(folder, "ssh")
    with open(ssh, "w") as f:
        f.write('#!/bin/sh\nexec %s %s --guard "$@"\n' % (sys.executable, LOOPBACK_SSH))
    os.chmod(ssh, 0o755)
    return folder


def path_with(folder):
    """PATH with `folder` first."""
    return folder + os.pathsep + os.environ.get("PATH", "")


def available():
    return os.path.exists(SSHD) and os.path.exists(SSH) and shutil.which("ssh-keygen") is not None
