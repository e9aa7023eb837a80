"""Shared fixtures: the agent module, small GGUF files, a temporary LM Studio home with the fake
`lms`, a history database with the real schema, and a real sshd on loopback."""

import json
import os
import re
import sqlite3
import struct
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
RIG = ROOT / "tests" / "rig"
AGENT_PATH = ROOT / "lorvane" / "agent.py"
for p in (str(ROOT), str(RIG)):
    if p not in sys.path:
        sys.path.insert(0, p)

import fake_lms  # noqa: E402
import sshd as sshd_rig  # noqa: E402
from lorvane import agent as agent_module  # noqa: E402

# --- GGUF bytes ---------------------------------------------------------------------------

_FORMATS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q",
            11: "<q", 12: "<d"}


def gguf_string(text):
    data = text if isinstance(text, bytes) else text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def gguf_value(kind, value):
    if kind in _FORMATS:
        return struct.pack(_FORMATS[kind], value)
    if kind == 8:
        return gguf_string(value)
    if kind == 9:
        inner, items = value
        return struct.pack("<IQ", inner, len(items)) + b"".join(gguf_value(inner, v) for v in items)
    raise ValueError(kind)


def gguf_bytes(pairs, version=3, magic=b"GGUF"):
    """A GGUF header: `pairs` is a list of (key, type code, value); an array value is
    (element type, list)."""
    out = magic + struct.pack("<IQQ", version, 0, len(pairs))
    for key, kind, value in pairs:
        out += gguf_string(key) + struct.pack("<I", kind) + gguf_value(kind, value)
    return out


def token_fingerprint(tokens):
    import hashlib
    h = hashlib.sha256()
    for t in tokens:
        h.update(gguf_string(t))
    return h.hexdigest()[:16]


def model_gguf(path, arch="llama", layers=4, context=4096, tokens=("a", "b", "c"), extra=()):
    """A small but well-formed model header (no tensor data)."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    pairs = [("general.architecture", 8, arch),
             (arch + ".block_count", 4, layers),
             (arch + ".context_length", 4, context),
             (arch + ".attention.head_count", 4, 8),
             (arch + ".attention.head_count_kv", 4, 2),
             (arch + ".embedding_length", 4, 512),
             ("tokenizer.ggml.model", 8, "gpt2"),
             ("tokenizer.ggml.tokens", 9, (8, list(tokens))),
             ("tokenizer.ggml.bos_token_id", 4, 1),
             ("tokenizer.chat_template", 8, "{{ messages }}")] + list(extra)
    path.write_bytes(gguf_bytes(pairs))
    return path


# --- LM Studio home ------------------------------------------------------------------------

def write_json(path, value):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value))
    return path


def safetensors_header(path, names):
    header = {n: {"dtype": "F16", "shape": [1], "data_offsets": [0, 2]} for n in names}
    header["__metadata__"] = {"format": "pt"}
    header = json.dumps(header).encode()
    Path(path).write_bytes(struct.pack("<Q", len(header)) + header + b"\0\0")


def make_home(home):
    """A small LM Studio home: two GGUF models (one with a projector), one MLX folder, a hub
    manifest, a config file, the listing and the fake lms."""
    home = Path(home)
    models = home / "models"
    model_gguf(models / "pub" / "alpha-GGUF" / "alpha-Q4_K_M.gguf", tokens=("x", "y", "z"))
    (models / "pub" / "alpha-GGUF" / "mmproj-alpha-f16.gguf").write_bytes(b"GGUF" + b"\0" * 60)
    model_gguf(models / "pub" / "beta-GGUF" / "beta-Q8_0.gguf", arch="qwen3", layers=8)
    mlx = models / "pub" / "gamma-4bit"
    write_json(mlx / "config.json", {"model_type": "qwen3", "num_hidden_layers": 2,
                                     "num_attention_heads": 4, "num_key_value_heads": 2,
                                     "hidden_size": 64, "quantization": {"bits": 4}})
    safetensors_header(mlx / "model.safetensors", ["model.layers.0.self_attn.q_proj.weight"])
    write_json(home / "hub" / "models" / "pub" / "alpha" / "manifest.json",
               {"owner": "pub", "name": "alpha",
                "dependencies": [{"purpose": "baseModel", "modelKeys": ["pub/alpha-GGUF"]}]})
    write_json(home / ".internal" / "user-concrete-model-default-config" / "pub" / "alpha-GGUF"
               / "alpha-Q4_K_M.gguf.json", {"preset": "", "load": {"fields": []}})
    listing = [
        {"type": "llm", "modelKey": "pub/alpha", "format": "gguf", "displayName": "Alpha",
         "path": "pub/alpha-GGUF/alpha-Q4_K_M.gguf", "sizeBytes": 4 * 1024 ** 3,
         "architecture": "llama", "maxContextLength": 4096},
        {"type": "llm", "modelKey": "pub/beta", "format": "gguf", "displayName": "Beta",
         "path": "pub/beta-GGUF/beta-Q8_0.gguf", "sizeBytes": 8 * 1024 ** 3,
         "architecture": "qwen3", "maxContextLength": 4096},
    ]
    write_json(home / "rig" / "lms-ls.json", listing)
    fake_lms.install(str(home))
    return home


@pytest.fixture
def agent():
    return agent_module


@pytest.fixture
def lm_home(tmp_path, monkeypatch):
    home = make_home(tmp_path / "lmstudio")
    monkeypatch.setenv("LMSTUDIO_HOME", str(home))
    monkeypatch.delenv("FAKE_LMS_FAIL", raising=False)
    return home


def lms_calls(home):
    path = Path(home) / "rig" / "lms-calls.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def loaded(home):
    """The instances the fake lms and the stand-in server share."""
    path = Path(home) / "rig" / "lms-loaded.json"
    return json.loads(path.read_text()) if path.exists() else []


def server_calls(home, endpoint):
    """The parameters of the stand-in server's requests to `endpoint`, in order."""
    path = Path(home) / "rig" / "lms-server-calls.jsonl"
    calls = [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []
    return [c["parameter"] for c in calls if c["endpoint"] == endpoint]


# --- Running the agent as a program --------------------------------------------------------

def request_line(request):
    return "REQUEST = " + json.dumps(json.dumps(request)) + "\n"


def run_agent(request=None, env_request=None, env=None, python=sys.executable):
    """Runs agent.py as `python -` the way SSH does: the REQUEST line (unless `request` is None)
    then the source. Gives the CompletedProcess."""
    source = AGENT_PATH.read_text()
    stdin = (request_line(request) if request is not None else "") + source
    full_env = dict(os.environ, **(env or {}))
    full_env.pop("LORVANE_REQUEST", None)
    if env_request is not None:
        full_env["LORVANE_REQUEST"] = env_request
    return subprocess.run([python, "-"], input=stdin, capture_output=True, text=True,
                          env=full_env, timeout=60)


def envelope(stdout):
    begin, end = agent_module.BEGIN_MARKER, agent_module.END_MARKER
    assert stdout.startswith(begin) and stdout.endswith(end + "\n"), stdout
    return json.loads(stdout[len(begin):-len(end) - 1])


# --- History database ----------------------------------------------------------------------

def schema_sql():
    text = (ROOT / "src" / "history" / "db.cpp").read_text()
    return re.search(r'kSchema = R"sql\((.*?)\)sql"', text, re.S).group(1)


@pytest.fixture
def db_path(tmp_path):
    path = tmp_path / "lorvane.db"
    conn = sqlite3.connect(path)
    conn.executescript("PRAGMA foreign_keys=ON;" + schema_sql())
    conn.close()
    return path


# --- SSH -----------------------------------------------------------------------------------

@pytest.fixture(scope="session", autouse=True)
def ssh_guard(tmp_path_factory):
    """Every test runs with an `ssh` first on PATH that refuses every call: only a test's own
    fake or loopback wrapper, put before it, ever runs the real client."""
    folder = sshd_rig.guard(str(tmp_path_factory.mktemp("ssh-guard")))
    old = os.environ.get("PATH", "")
    os.environ["PATH"] = sshd_rig.path_with(folder)
    yield folder
    os.environ["PATH"] = old


@pytest.fixture(scope="session")
def ssh_server(tmp_path_factory):
    if not sshd_rig.available():
        pytest.skip("openssh-server is not installed")
    if os.geteuid() != 0 and not os.path.isdir("/run/sshd"):
        pytest.skip("sshd needs /run/sshd, which only root can create")
    folder = tmp_path_factory.mktemp("sshd")
    server = sshd_rig.SshServer(folder, folder / "no-home")
    server.start()
    yield server
    server.stop()


@pytest.fixture
def ssh_path(ssh_server, monkeypatch, request):
    """Puts a trusted-key `ssh` wrapper first on PATH, for this test's LM Studio home: the
    sample home when the test uses it, else the small one."""
    name = "sample_home" if "sample_home" in request.fixturenames else "lm_home"
    home = request.getfixturevalue(name)
    folder = ssh_server.wrapper(request.node.name, lmstudio_home=str(home))
    monkeypatch.setenv("PATH", sshd_rig.path_with(folder))
    return folder


# --- The C++ request driver and the sample home ----------------------------------------------

def built_tool(name):
    """build/bin/<name> (or $LORVANE_BUILD_DIR/bin/<name>); skips the test when not built."""
    build = Path(os.environ.get("LORVANE_BUILD_DIR") or ROOT / "build")
    path = build / "bin" / name
    if not path.exists():
        pytest.skip("%s is not built in %s" % (name, build))
    return path


@pytest.fixture(scope="session")
def request_driver():
    return built_tool("lorvane_request")


@pytest.fixture(scope="session")
def gguf_dump():
    return built_tool("gguf_dump")


def drive(driver, data_dir, requests, env):
    """Runs the driver once over `requests` [(path, body)] with LORVANE_DATA_DIR = data_dir;
    gives the decoded answer lines."""
    text = "".join("%s\t%s\n" % (path, json.dumps(body)) for path, body in requests)
    done = subprocess.run([str(driver)], input=text, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, LORVANE_DATA_DIR=str(data_dir), **env))
    assert done.returncode == 0, done.stderr
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(answers) == len(requests), done.stderr
    return answers


@pytest.fixture
def sample_home(tmp_path, monkeypatch):
    """The sample LM Studio home (tests/rig/lmhome.py) with the fake lms, or the small home
    when the sample generator is not there."""
    home = tmp_path / "sample-home"
    maker = RIG / "lmhome.py"
    if maker.exists():
        subprocess.run([sys.executable, str(maker), str(home), "--lms"], check=True, timeout=300)
    else:
        make_home(home)
    monkeypatch.setenv("LMSTUDIO_HOME", str(home))
    return home


# --- The SDK worker as a child process -----------------------------------------------------

WORKER_SCRIPT = ROOT / "sdk_worker.py"


class WorkerProcess:
    """sdk_worker.py run the way the desktop runs it: its folder as working directory, JSON lines
    in and out. `request` gives the decoded reply line."""

    def __init__(self, data_dir, script=WORKER_SCRIPT, env=None, python=sys.executable):
        self.data_dir = Path(data_dir)
        self.data_dir.mkdir(parents=True, exist_ok=True)
        full_env = dict(os.environ, LORVANE_CONFIG_SETTLE_S="0", **(env or {}))
        self.proc = subprocess.Popen(
            [python, "-B", "-X", "utf8", str(script), str(self.data_dir)],
            cwd=str(Path(script).parent), env=full_env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")

    def request(self, path, args=None, plan=None):
        message = {"path": path, "args": args}
        if plan is not None:
            message["plan"] = plan
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "worker ended: %s" % self.proc.stderr.read()
        return json.loads(line)

    def data(self, path, args=None, plan=None):
        reply = self.request(path, args, plan)
        assert "error" not in reply, reply["error"]
        return reply["data"]

    def finish(self, job_id, timeout=120):
        """The job's snapshot once it has ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            job = self.data("/api/job", {"id": [str(job_id)]})
            if job["status"] in ("done", "failed", "cancelled"):
                return job
            time.sleep(0.05)
        raise AssertionError("job %s did not finish" % job_id)

    def close(self, timeout=60):
        """Closes its input and waits for it to end; gives (exit status, standard error)."""
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err


@pytest.fixture
def worker_data(tmp_path, db_path):
    """A data directory holding lorvane.db with the real schema and local access settings."""
    write_json(tmp_path / "settings.json", {"access": "local",
                                            "lmstudio_url": "http://127.0.0.1:9"})
    return tmp_path


@pytest.fixture
def start_worker():
    started = []

    def start(data_dir, **kw):
        w = WorkerProcess(data_dir, **kw)
        started.append(w)
        return w

    yield start
    for w in started:
        if w.proc.poll() is None:
            w.close()


@contextmanager
def worker_with_stand_in(home, data_dir, start_worker, **speeds):
    """(home, server, worker): a stand-in LM Studio server on `home` with default `speeds`, and a
    worker on `data_dir` whose settings point at it."""
    from lms_server import StandIn, configure
    configure(str(home), None, **speeds)
    with StandIn(str(home)).start() as server:
        write_json(Path(data_dir) / "settings.json", {"access": "local", "lmstudio_url": server.url})
        yield home, server, start_worker(data_dir)
