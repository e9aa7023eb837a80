"""How the worker reaches the computer that hosts LM Studio.

Both transports offer `call(op, members)` → the operation's result, raising `TransportError`
with a plain message on any failure:

- `LocalTransport`: LM Studio is on this computer; the host agent runs in-process.
- `SSHTransport`: the host agent is piped into a remote Python over `ssh`, one process per call.

`transport_for(settings)` chooses one from the worker's settings; `machine_name` gives the name
under which the worker files its history for a transport.
"""

import importlib.util
import json
import os
import re
import sqlite3
import subprocess
import threading
import time

# No real reply comes near these: a probe of a large library is a few megabytes. Past the
# output limit ssh is stopped and the reply refused; standard error is only ever quoted, and its
# end says why a run failed.
MAX_REPLY_BYTES = 256 << 20
ERROR_TAIL_BYTES = 8 << 10

AGENT_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "agent.py")
LOCAL_NAME = "this computer"

_TARGET = (re.compile(r"(?:[A-Za-z0-9._-]+@)?[A-Za-z0-9.-]+"),
           re.compile(r"(?:[A-Za-z0-9._-]+@)?\[[0-9A-Fa-f:]+\]"))
_PYTHON = re.compile(r"[A-Za-z0-9_./\\:-]+")


class TransportError(RuntimeError):
    """A host operation failed; the message is meant for the user."""


def _load_agent():
    try:
        from .. import agent  # lorvane/ on the import path as a package
        return agent
    except (ImportError, ValueError):
        found = importlib.util.spec_from_file_location("lorvane_agent", AGENT_PATH)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module


agent = _load_agent()


class LocalTransport:
    name = LOCAL_NAME

    def call(self, op, members=None):
        request = dict(members or {})
        request["op"] = op
        reply = agent.handle(request)
        if not reply.get("ok"):
            raise TransportError(reply.get("error") or "no reply")
        return reply.get("result")


def agent_source():
    """The agent's text exactly as shipped, piped after the REQUEST line."""
    with open(AGENT_PATH, "rb") as f:
        return f.read().decode("utf-8")


def reply_text(stdout):
    """The text between the last complete pair of markers, else after the last begin marker.

    The agent writes its reply last; a login banner or profile script that prints the markers
    first must not stand in for it.
    """
    end = stdout.rfind(agent.END_MARKER)
    if end >= 0:
        begin = stdout.rfind(agent.BEGIN_MARKER, 0, end)
        if begin >= 0:
            return stdout[begin + len(agent.BEGIN_MARKER):end]
    return stdout[stdout.rfind(agent.BEGIN_MARKER) + len(agent.BEGIN_MARKER):]


def run_bounded(command, text, timeout):
    """Runs `command` with `text` on standard input; gives (exit code, standard output, the end of
    standard error, whether the output limit stopped it), both decoded as UTF-8 with
    replacement. Raises FileNotFoundError when the program is missing and
    subprocess.TimeoutExpired (after killing it) when the time limit passes."""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            creationflags=getattr(subprocess, "CREATE_NO_WINDOW", 0))
    out, err, state = bytearray(), bytearray(), {"too_large": False}

    def feed():
        try:
            proc.stdin.write(text.encode("utf-8"))
        except OSError:
            pass  # it stopped reading; its output says why
        finally:
            try:
                proc.stdin.close()
            except OSError:
                pass

    def read_out():
        while True:
            chunk = proc.stdout.read1(1 << 16)
            if not chunk:
                return
            if len(out) + len(chunk) > MAX_REPLY_BYTES:
                state["too_large"] = True
                proc.kill()
                return
            out.extend(chunk)

    def read_err():
        while True:
            chunk = proc.stderr.read1(1 << 16)
            if not chunk:
                return
            err.extend(chunk)
            if len(err) > 2 * ERROR_TAIL_BYTES:
                del err[:len(err) - ERROR_TAIL_BYTES]

    threads = [threading.Thread(target=f, daemon=True) for f in (feed, read_out, read_err)]
    for t in threads:
        t.start()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise
    finally:
        for t in threads:
            t.join(5)
    del err[:max(0, len(err) - ERROR_TAIL_BYTES)]
    return (proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"),
            state["too_large"])


class SSHTransport:
    """Runs each operation as `ssh ... -- <target> <python> -` with the agent on standard input.

    Raises TransportError on creation when the target, identity or Python command could change
    what ssh or the remote shell does.
    """

    def __init__(self, target, port=None, identity=None, python="python3", timeout=180):
        target = (target or "").strip()
        # A host beginning with "-" would be read by ssh as an option (u@-oProxyCommand=...).
        if not any(p.fullmatch(target) for p in _TARGET) or target.split("@")[-1].startswith("-"):
            raise TransportError("SSH target must look like user@host or host")
        if identity and identity.lstrip().startswith("-"):
            raise TransportError("Private key path can't start with '-'")
        python = python or "python3"
        if not _PYTHON.fullmatch(python):
            raise TransportError(
                "Remote Python command may only contain letters, digits and ./\\:_-")
        self.target = target
        self.name = target
        self.port = port
        self.identity = identity
        self.python = python
        self.timeout = timeout

    def command(self):
        args = ["ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10"]
        if self.port is not None:
            args += ["-p", str(int(self.port))]
        if self.identity:
            args += ["-i", os.path.expanduser(self.identity)]
        return args + ["--", self.target, self.python, "-"]

    def call(self, op, members=None):
        request = dict(members or {})
        request["op"] = op
        text = "REQUEST = " + json.dumps(json.dumps(request)) + "\n" + agent_source()
        for attempt in (1, 2):
            try:
                code, stdout, stderr, too_large = run_bounded(self.command(), text, self.timeout)
            except FileNotFoundError:
                raise TransportError("The ssh command isn't installed or isn't on PATH.")
            except subprocess.TimeoutExpired:
                raise TransportError("SSH to %s timed out." % self.target)
            if too_large:
                raise TransportError("SSH to %s failed: the reply is larger than %d MiB"
                                     % (self.target, MAX_REPLY_BYTES >> 20))
            found = agent.BEGIN_MARKER in stdout
            # A cold look-up of a ".local" name can miss once; nothing ran on the far side.
            if attempt == 1 and not found and "Could not resolve hostname" in stderr:
                time.sleep(1)
                continue
            break
        if not found:
            raise TransportError("SSH to %s failed: %s" % (self.target, self._hint(stderr)))
        try:
            reply = json.loads(reply_text(stdout))
        except ValueError as e:
            raise TransportError("SSH to %s sent an unreadable reply: %s" % (self.target, e))
        if not isinstance(reply, dict):
            raise TransportError("SSH to %s sent an unreadable reply: not a JSON object"
                                 % self.target)
        if not reply.get("ok"):
            raise TransportError(reply.get("error") or "the host agent failed without saying why")
        return reply.get("result")

    def _hint(self, stderr):
        lines = [line.strip() for line in stderr.splitlines() if line.strip()]
        message = lines[-1] if lines else "no reply"
        if "Host key verification failed" in message:
            message += (" This computer hasn't trusted that host's SSH key yet. Run `ssh %s` once"
                        " in a terminal, check the fingerprint and answer yes, then try again."
                        % self.target)
        elif "Permission denied" in message:
            message += " Key-based login is required; set up an SSH key for this host (see README)."
        elif "command not found" in stderr or "not recognized" in stderr:
            message += " Python wasn't found there; set 'Python on that computer' in Settings."
        return message


def _text(settings, key):
    value = settings.get(key)
    return value if isinstance(value, str) else ""


def _port(settings):
    """`ssh_port` as its text, None when empty: stored as the text "22" or, by hand, as the
    JSON number 22, it is the same port (the application reads it the same way)."""
    value = settings.get("ssh_port")
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)) and float(value).is_integer():
        return str(int(value))
    if isinstance(value, str):
        return value.strip() or None
    return None


def transport_for(settings):
    """An SSHTransport for access "ssh", else a LocalTransport."""
    if _text(settings, "access") != "ssh":
        return LocalTransport()
    return SSHTransport(_text(settings, "ssh_target"),
                        port=_port(settings),
                        identity=_text(settings, "ssh_identity") or None,
                        python=_text(settings, "remote_python") or "python3")


# Statements that move an address's records to the machine's name, in order. pending_restores
# stays: the application re-files it, and its rows may collide with the name's.
_REFILE = (
    "UPDATE snapshots SET target=? WHERE target=?",
    "UPDATE benchmarks SET target=? WHERE target=?",
    "UPDATE test_runs SET target=? WHERE target=?",
    "UPDATE test_results SET target=? WHERE target=?",
    "UPDATE OR IGNORE mtp_prefs SET target=? WHERE target=?",
)


def refile(db_path, address, name):
    """Moves the records filed under `address` to `name` in one transaction.

    The name's own MTP choices win over the address's for the same model: the address's rows
    left behind by the OR IGNORE are dropped. Any database error rolls everything back and is
    raised (sqlite3.Error).
    """
    conn = sqlite3.connect(db_path, timeout=5, isolation_level=None)
    try:
        conn.execute("PRAGMA foreign_keys=ON")
        conn.execute("BEGIN IMMEDIATE")
        try:
            for sql in _REFILE:
                conn.execute(sql, (name, address))
            conn.execute("DELETE FROM mtp_prefs WHERE target=?", (address,))
            conn.execute("COMMIT")
        except BaseException:
            conn.execute("ROLLBACK")
            raise
    finally:
        conn.close()


def derive_name(target, whoami):
    """The machine name from the target text and the `whoami` reply."""
    hostname = whoami.get("hostname") if isinstance(whoami, dict) else None
    label = (hostname if isinstance(hostname, str) else "").split(".")[0].lower()
    if not label:
        return target
    if "@" in target:
        user = target.split("@", 1)[0]
    else:
        user = whoami.get("user")
        user = user if isinstance(user, str) else ""
    name = user + "@" + label if user else label
    # History filed under this computer's own name would restore onto it without `force`.
    return target if name == LOCAL_NAME else name


class MachineNames:
    """The worker's machine names: one `whoami` per target text for the life of the process."""

    def __init__(self):
        self._names = {}
        self._lock = threading.Lock()

    def name(self, transport, db_path):
        """The name to file history under; the first time a target's name differs from its
        text, the records of that address in `db_path` are re-filed under the name. Raises
        TransportError from `whoami`, or sqlite3.Error; nothing is cached then."""
        if not isinstance(transport, SSHTransport):
            return LOCAL_NAME
        with self._lock:
            name = self._names.get(transport.target)
            if name is not None:
                return name
        name = derive_name(transport.target, transport.call("whoami"))
        with self._lock:
            if transport.target in self._names:
                return self._names[transport.target]
            if name != transport.target:
                refile(db_path, transport.target, name)
            self._names[transport.target] = name
        return name


_names = MachineNames()


def machine_name(transport, db_path):
    """`MachineNames.name` with the process-wide cache."""
    return _names.name(transport, db_path)
