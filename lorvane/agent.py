"""Lorvane host agent: the host operations on the computer that runs LM Studio.

Run as a program it reads one JSON request (from LORVANE_REQUEST, else from the REQUEST line
that the sender prepends) and prints one reply envelope between the two markers. Imported as a
module, `handle` answers a request in-process. Python 3.8 or later, standard library only: the
script is piped to whatever python3 the LM Studio computer has.
"""

import fnmatch
import getpass
import hashlib
import json
import math
import os
import platform
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

BEGIN_MARKER = "<<<LORVANE-JSON>>>"
END_MARKER = "<<<END-LORVANE-JSON>>>"

IDENTIFIER = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")
# lms has printed sizes in base 1000 (B, KB, ...) and, since early 2026, in base 1024 with
# "Bytes" for small values; both are read.
UNITS = {"B": 1, "Bytes": 1, "KB": 1000, "MB": 1000000, "GB": 1000000000, "TB": 1000000000000,
         "KiB": 1024, "MiB": 1048576, "GiB": 1073741824, "TiB": 1099511627776}
ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
MTP_NAME = re.compile(r"(^|\.)(mtp|nextn)", re.IGNORECASE)
LAYER_NAME = re.compile(r"\blayers\.(\d+)\.")
MAX_TENSOR_HEADER = 104857600

# Members of a safetensors model's text configuration that the planner may read.
ARCH_KEYS = (
    "model_type", "num_hidden_layers", "num_attention_heads", "num_key_value_heads", "head_dim",
    "hidden_size", "sliding_window", "sliding_window_size", "layer_types",
    "max_position_embeddings", "model_max_length", "full_attention_interval", "num_experts",
    "num_local_experts", "n_routed_experts", "num_experts_per_tok", "global_head_dim",
    "num_global_key_value_heads", "attention_k_eq_v", "num_kv_shared_layers", "local_layer_ids",
    "kv_lora_rank", "qk_rope_head_dim", "linear_num_key_heads", "linear_num_value_heads",
    "linear_key_head_dim", "linear_value_head_dim", "swa_num_key_value_heads", "swa_head_dim",
    "rope_scaling", "num_nextn_predict_layers",
)


# --- Folders and commands -------------------------------------------------------------------

def lmstudio_home():
    env = os.environ.get("LMSTUDIO_HOME")
    if env:
        return os.path.expanduser(env)
    home = os.path.expanduser("~")
    for path in (os.path.join(home, ".lmstudio"), os.path.join(home, ".cache", "lm-studio")):
        if os.path.isdir(path):
            return path
    return os.path.join(home, ".lmstudio")


def config_dir(home=None):
    return os.path.join(home or lmstudio_home(), ".internal", "user-concrete-model-default-config")


def lms_command(home=None):
    name = "lms.exe" if platform.system() == "Windows" else "lms"
    bundled = os.path.join(home or lmstudio_home(), "bin", name)
    if os.path.exists(bundled):
        return bundled
    return shutil.which("lms")


def run(args, timeout):
    """Runs a program without a shell; gives (exit code, stdout, stderr) as text."""
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    return (done.returncode, done.stdout.decode("utf-8", "replace"),
            done.stderr.decode("utf-8", "replace"))


def run_lms(args, timeout):
    """Runs lms; gives its exit code and the trimmed output lines worth showing."""
    lms = lms_command()
    if not lms:
        raise RuntimeError("lms CLI not found")
    code, out, err = run([lms] + args, timeout)
    text = ESCAPES.sub("\n", out + "\n" + err).replace("\r", "\n")
    lines = [line.strip() for line in text.split("\n")]
    return code, [line for line in lines if line and not line.startswith("Loading ")]


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


# --- GGUF header ----------------------------------------------------------------------------

_U8 = struct.Struct("<B")
_I8 = struct.Struct("<b")
_U16 = struct.Struct("<H")
_I16 = struct.Struct("<h")
_U32 = struct.Struct("<I")
_I32 = struct.Struct("<i")
_F32 = struct.Struct("<f")
_U64 = struct.Struct("<Q")
_I64 = struct.Struct("<q")
_F64 = struct.Struct("<d")
_SCALARS = {0: _U8, 1: _I8, 2: _U16, 3: _I16, 4: _U32, 5: _I32, 6: _F32, 10: _U64, 11: _I64,
            12: _F64}
_CHUNK = 1 << 20
_WINDOW = 32 << 20  # most bytes read ahead to walk a string list in one piece
# Real headers hold well under a megabyte of text outside the token and merge lists (which are
# stepped over, never kept); a few sparse 16 MiB strings would otherwise cost gigabytes here and
# in the reply. The same limit holds in the application's own reader.
MAX_HEADER_TEXT = 64 << 20


class _Header:
    """Reads a GGUF header through one growing buffer.

    `buf[pos:]` holds the bytes not yet consumed; `offset` is the file position of `buf[0]`.
    Lengths are checked against the file size before anything is read for them.
    """

    def __init__(self, f):
        self.f = f
        self.size = os.fstat(f.fileno()).st_size
        self.buf = b""
        self.pos = 0
        self.offset = 0
        self.text_bytes = 0  # bytes of the strings read whole so far (keys and values)

    def need(self, n):
        if len(self.buf) - self.pos >= n:
            return
        if self.offset + self.pos + n > self.size:
            raise ValueError("unexpected end of file")
        rest = self.buf[self.pos:]
        self.offset += self.pos
        self.buf = rest + self.f.read(max(n - len(rest), _CHUNK))
        self.pos = 0
        if len(self.buf) < n:
            raise ValueError("unexpected end of file")

    def skip(self, n):
        if self.offset + self.pos + n > self.size:
            raise ValueError("unexpected end of file")
        if len(self.buf) - self.pos >= n:
            self.pos += n
            return
        self.f.seek(self.offset + self.pos + n)
        self.offset += self.pos + n
        self.buf = b""
        self.pos = 0

    def scalar(self, fmt):
        self.need(fmt.size)
        value = fmt.unpack_from(self.buf, self.pos)[0]
        self.pos += fmt.size
        return value

    def raw(self, n):
        self.need(n)
        data = self.buf[self.pos:self.pos + n]
        self.pos += n
        return data

    def string(self):
        n = self.scalar(_U64)
        self.text_bytes += n
        if self.text_bytes > MAX_HEADER_TEXT:
            raise ValueError("GGUF header holds more than %d MiB of text" % (MAX_HEADER_TEXT >> 20))
        return self.raw(n).decode("utf-8", "replace")

    def strings(self, count, digest=None):
        """Steps over `count` strings, feeding their raw bytes (lengths included) to `digest`."""
        # Token and merge lists are nearly all of a header: with the list inside one buffer,
        # the walk is a single add per string, and one digest update covers the whole span.
        want = min(self.size - self.offset - self.pos, _WINDOW, 32 * count)
        if len(self.buf) - self.pos < want:
            self.need(want)
        buf, start = self.buf, self.pos
        pos = start
        unpack = _U64.unpack_from
        try:
            for _ in range(count):
                pos += 8 + unpack(buf, pos)[0]
        except struct.error:
            pos = len(buf) + 1
        if pos <= len(buf):
            if digest:
                digest.update(memoryview(buf)[start:pos])
            self.pos = pos
            return
        self._strings_in_pieces(count, digest)

    def _strings_in_pieces(self, count, digest):
        """The same walk for a list longer than the buffer, refilling it as it goes."""
        buf, pos, start = self.buf, self.pos, self.pos
        unpack = _U64.unpack_from
        for _ in range(count):
            if pos + 8 > len(buf):
                if digest:
                    digest.update(memoryview(buf)[start:pos])
                self.pos = pos
                self.need(8)
                buf, pos = self.buf, self.pos
                start = pos
            end = pos + 8 + unpack(buf, pos)[0]
            if end > len(buf):
                if digest:
                    digest.update(memoryview(buf)[start:pos])
                self.pos = pos
                self.need(end - pos)
                buf, pos = self.buf, self.pos
                start = pos
                end = pos + 8 + unpack(buf, pos)[0]
            pos = end
        if digest:
            digest.update(memoryview(buf)[start:pos])
        self.pos = pos

    def value(self, kind):
        fmt = _SCALARS.get(kind)
        if fmt:
            return self.scalar(fmt)
        if kind == 7:
            return self.scalar(_U8) != 0
        if kind == 8:
            return self.string()
        if kind == 9:
            return self.array(self.scalar(_U32), self.scalar(_U64), keep=True)
        raise ValueError("unknown GGUF type %d" % kind)

    def array(self, kind, count, keep):
        """Reads an array; gives None (left out of the map) when it is not kept."""
        if not keep or count > 1024:
            self.skip_values(kind, count)
            return None
        return [self.value(kind) for _ in range(count)]

    def skip_values(self, kind, count):
        fmt = _SCALARS.get(kind)
        if fmt:
            self.skip(fmt.size * count)
        elif kind == 7:
            self.skip(count)
        elif kind == 8:
            self.strings(count)
        elif kind == 9:
            for _ in range(count):
                self.skip_values(self.scalar(_U32), self.scalar(_U64))
        else:
            raise ValueError("unknown GGUF type %d" % kind)


def read_gguf(path):
    """The GGUF metadata map of a file, with the token fingerprint under `_vocab`."""
    with open(path, "rb") as f:
        r = _Header(f)
        if r.size < 4 or r.raw(4) != b"GGUF":
            raise ValueError("not a GGUF file")
        if r.scalar(_U32) < 2:
            raise ValueError("GGUF v1 is not supported")
        r.scalar(_U64)
        pairs = r.scalar(_U64)
        meta = {}
        for _ in range(pairs):
            key = r.string()
            if not key:
                # as llama.cpp: a parse that lost its place reads zero padding as empty keys
                raise ValueError("invalid GGUF key")
            kind = r.scalar(_U32)
            if not key.startswith("tokenizer."):
                value = r.value(kind)
                if kind != 9 or value is not None:
                    meta[key] = value
                continue
            if kind != 9:
                value = r.value(kind)
                if kind != 8:
                    meta[key] = value
                continue
            inner, count = r.scalar(_U32), r.scalar(_U64)
            if key == "tokenizer.ggml.tokens" and inner == 8:
                digest = hashlib.sha256()
                r.strings(count, digest)
                meta["_vocab"] = {"size": count, "sha256": digest.hexdigest()[:16]}
            else:
                r.skip_values(inner, count)
        return meta


# --- Model scan -----------------------------------------------------------------------------

def _listing(folder):
    """(sub-folders, files) of a folder in name order; links to folders are not descended."""
    dirs, files = [], []
    try:
        entries = sorted(os.scandir(folder), key=lambda e: e.name)
    except OSError:
        return dirs, files
    for entry in entries:
        try:
            if entry.is_dir(follow_symlinks=False):
                dirs.append(entry.name)
            elif entry.is_file():
                st = entry.stat()
                files.append((entry.name, st.st_size, st.st_mtime_ns))
        except OSError:
            continue
    return dirs, files


def candidate_folders(root):
    """Relative paths of the folders one and two levels below the root, hidden ones skipped."""
    out = []
    for first in _listing(root)[0]:
        if first.startswith("."):
            continue
        out.append(first)
        for second in _listing(os.path.join(root, first))[0]:
            if not second.startswith("."):
                out.append(first + "/" + second)
    return out


def tensor_names(folder, shards):
    index = os.path.join(folder, "model.safetensors.index.json")
    # A regular file only: reading a FIFO of that name would block the probe.
    if os.path.isfile(index):
        weight_map = read_json(index).get("weight_map")
        return list(weight_map) if isinstance(weight_map, dict) else []
    names = []
    for shard in shards:
        with open(os.path.join(folder, shard), "rb") as f:
            head = f.read(8)
            if len(head) < 8:
                raise ValueError("bad tensor header")
            length = _U64.unpack(head)[0]
            if length > MAX_TENSOR_HEADER:
                raise ValueError("bad tensor header")
            data = f.read(length)
            if len(data) < length:
                raise ValueError("bad tensor header")
        names.extend(k for k in json.loads(data.decode("utf-8")) if k != "__metadata__")
    return names


def has_mtp_weights(names, layers):
    for name in names:
        if MTP_NAME.search(name):
            return True
        m = LAYER_NAME.search(name)
        if m and is_number(layers) and layers and int(m.group(1)) >= layers \
                and "vision" not in name and "visual" not in name:
            return True
    return False


def architecture(folder, shards):
    config = read_json(os.path.join(folder, "config.json"))
    if not isinstance(config, dict):
        raise ValueError("not a JSON object")
    text = config
    for key in ("text_config", "llm_config"):
        if isinstance(config.get(key), dict):
            text = config[key]
            break
    arch = {k: text[k] for k in ARCH_KEYS if k in text}
    arch["architectures"] = config.get("architectures")
    arch["top_model_type"] = config.get("model_type")
    quant = None
    if "quantization" in config:
        quant = config["quantization"]
    elif "quantization_config" in config:
        quant = config["quantization_config"]
    else:
        arch["quant_bits"] = None
    if isinstance(quant, dict):
        arch["quant_bits"] = quant.get("bits")

    mtp = None
    if isinstance(config.get("mtp_config"), dict):
        m = config["mtp_config"]
        mtp = {k: m.get(k) for k in ("num_hidden_layers", "local_layer_ids", "target_layer_ids")}
    else:
        for key in ("mtp_num_hidden_layers", "num_nextn_predict_layers"):
            if is_number(text.get(key)) and text[key]:
                mtp = {"num_hidden_layers": int(text[key]), "local_layer_ids": [],
                       "target_layer_ids": None}
                break
    if mtp is not None:
        arch["mtp"] = mtp
        try:
            arch["mtp_weights"] = has_mtp_weights(tensor_names(folder, shards),
                                                  text.get("num_hidden_layers"))
        except Exception:
            pass  # names unknown: the planner then counts the MTP layers as present
    return arch


def scan_root(root):
    """Model entries of one models root, each carrying `root`."""
    if not os.path.isdir(root):
        return []
    models = []
    for rel in candidate_folders(root):
        folder = os.path.join(root, *rel.split("/"))
        files = _listing(folder)[1]
        names = [f[0] for f in files]
        shards = [name for name in names if name.endswith(".safetensors")]
        if shards and "config.json" in names:
            entry = {"rel": rel, "format": "safetensors", "size_bytes": sum(f[1] for f in files)}
            try:
                entry["arch"] = architecture(folder, shards)
            except Exception as e:
                entry["error"] = "config.json: %s" % e
            entry["root"] = root
            models.append(entry)
        projectors = [(n, s) for n, s, _ in files if n.lower().startswith("mmproj")]
        for name, size, modified in files:
            if not name.lower().endswith(".gguf") or name.lower().startswith("mmproj"):
                continue
            entry = {"rel": rel + "/" + name, "format": "gguf", "size_bytes": size,
                     "modified_ns": modified, "mmproj": [n for n, _ in projectors],
                     "mmproj_bytes": [s for _, s in projectors], "vocab": None}
            try:
                meta = read_gguf(os.path.join(folder, name))
                entry["vocab"] = meta.pop("_vocab", None)
                entry["gguf"] = meta
            except Exception as e:
                entry["error"] = "gguf header: %s" % e
            entry["root"] = root
            models.append(entry)
    return models


def _names(folder):
    try:
        return sorted(os.listdir(folder))
    except OSError:
        return []


def hub_map(home):
    hub = {}
    base = os.path.join(home, "hub", "models")
    for owner in _names(base):
        folder = os.path.join(base, owner)
        for name in _names(folder):
            path = os.path.join(folder, name, "manifest.json")
            if not os.path.isfile(path):
                continue
            try:
                manifest = read_json(path)
            except Exception:
                continue
            if not isinstance(manifest, dict):
                continue
            keys = []
            deps = manifest.get("dependencies")
            for dep in deps if isinstance(deps, list) else []:
                if isinstance(dep, dict) and dep.get("purpose") == "baseModel" \
                        and isinstance(dep.get("modelKeys"), list):
                    keys.extend(dep["modelKeys"])
            hub["%s/%s" % (manifest.get("owner"), manifest.get("name"))] = keys
    return hub


def lms_listing():
    lms = lms_command()
    if not lms:
        return None
    try:
        return json.loads(run([lms, "ls", "--json"], 60)[1])
    except Exception:
        return None


# --- Memory ---------------------------------------------------------------------------------

def meminfo():
    """/proc/meminfo as name → KiB."""
    values = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, _, rest = line.partition(":")
            parts = rest.split()
            if parts and parts[0].isdigit():
                values[name.strip()] = int(parts[0])
    return values


def windows_memory():
    """(total, available) physical bytes from GlobalMemoryStatusEx."""
    import ctypes

    class Status(ctypes.Structure):
        _fields_ = [("dwLength", ctypes.c_ulong), ("dwMemoryLoad", ctypes.c_ulong),
                    ("ullTotalPhys", ctypes.c_ulonglong), ("ullAvailPhys", ctypes.c_ulonglong),
                    ("ullTotalPageFile", ctypes.c_ulonglong),
                    ("ullAvailPageFile", ctypes.c_ulonglong),
                    ("ullTotalVirtual", ctypes.c_ulonglong),
                    ("ullAvailVirtual", ctypes.c_ulonglong),
                    ("ullAvailExtendedVirtual", ctypes.c_ulonglong)]

    status = Status()
    status.dwLength = ctypes.sizeof(Status)
    if not ctypes.windll.kernel32.GlobalMemoryStatusEx(ctypes.byref(status)):
        raise OSError("GlobalMemoryStatusEx failed")
    return status.ullTotalPhys, status.ullAvailPhys


def memory():
    mem = {"total_bytes": None, "vram_bytes": None, "unified": False,
           "gpu_wired_limit_bytes": None}
    system = platform.system()
    try:
        if system == "Darwin":
            mem["total_bytes"] = int(run(["sysctl", "-n", "hw.memsize"], 5)[1].strip())
            mem["unified"] = platform.machine() == "arm64"
            limit = run(["sysctl", "-n", "iogpu.wired_limit_mb"], 5)[1].strip()
            if limit.isdigit() and int(limit) > 0:
                mem["gpu_wired_limit_bytes"] = int(limit) * 1048576
        elif system == "Linux":
            mem["total_bytes"] = meminfo()["MemTotal"] * 1024
        elif system == "Windows":
            mem["total_bytes"] = windows_memory()[0]
    except Exception:
        pass  # values reached so far stand
    try:
        smi = shutil.which("nvidia-smi")
        if smi:
            out = run([smi, "--query-gpu=memory.total", "--format=csv,noheader,nounits"], 10)[1]
            sizes = [int(p) for p in out.split() if p.isdigit()]
            if sizes:
                mem["vram_bytes"] = sum(sizes) * 1048576
    except Exception:
        pass
    return mem


# --- Operations -----------------------------------------------------------------------------

def op_whoami(request):
    return {"hostname": socket.gethostname(), "user": getpass.getuser()}


def op_probe(request):
    home = lmstudio_home()
    try:
        settings = read_json(os.path.join(home, "settings.json"))
    except Exception:
        settings = {}
    downloads = settings.get("downloadsFolder") if isinstance(settings, dict) else None
    if isinstance(downloads, str) and downloads:
        downloads = os.path.expanduser(downloads)
    else:
        downloads = os.path.join(home, "models")
    models = []
    roots = [downloads]
    if os.path.normpath(os.path.join(home, "models")) != os.path.normpath(downloads):
        roots.append(os.path.join(home, "models"))
    roots.append(os.path.join(home, ".internal", "bundled-models"))
    for root in roots:
        models.extend(scan_root(root))
    return {
        "os": platform.system(),
        "machine": platform.machine(),
        "hostname": socket.gethostname(),
        "python": platform.python_version(),
        "lmstudio_home": home,
        "home_exists": os.path.isdir(home),
        "config_dir": config_dir(home),
        "downloads_folder": downloads,
        "downloads_mounted": os.path.isdir(downloads),
        "memory": memory(),
        "models": models,
        "hub": hub_map(home),
        "lms_ls": lms_listing(),
        "lms_program": lms_program(),
        "configs": op_configs(request),
    }


# One config file is a few kilobytes; past this it is no config of LM Studio's, and reading it
# whole would cost its size in memory on both machines.
MAX_CONFIG_BYTES = 16 << 20


def _linked(path):
    return "linked config path refused: %s" % path


def read_regular(path, limit):
    """A regular file's bytes, opened without blocking and without following a link.

    A FIFO would wait for a writer forever and a link may lead out of the folder: both are
    refused, as is a file longer than `limit`.
    """
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOFOLLOW", 0) \
        | getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags)
    except OSError as e:
        if os.path.islink(path):
            raise ValueError(_linked(path))
        raise e
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode):
            raise ValueError("read %s: not a regular file" % path)
        if st.st_size > limit:
            raise ValueError("config file too large: %s (over %d MiB)" % (path, limit >> 20))
        data = f.read(limit + 1)
        if len(data) > limit:
            raise ValueError("config file too large: %s (over %d MiB)" % (path, limit >> 20))
        return data


def op_configs(request):
    home = lmstudio_home()
    folder = config_dir(home)
    out = {}
    # The same rules as this computer's own reads: a link anywhere is refused, never followed.
    for path in (os.path.join(home, ".internal"), folder):
        if os.path.islink(path):
            raise ValueError(_linked(path))
    if not os.path.isdir(folder):
        return out
    found = []
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            if os.path.islink(os.path.join(parent, name)):
                raise ValueError(_linked(os.path.join(parent, name)))
        for name in files:
            if fnmatch.fnmatch(name, "*.json"):
                path = os.path.join(parent, name)
                found.append(os.path.relpath(path, folder).replace(os.sep, "/"))
    for rel in sorted(found):
        # Bytes as they are: line endings must survive a read-back comparison.
        data = read_regular(os.path.join(folder, *rel.split("/")), MAX_CONFIG_BYTES)
        out[rel] = data.decode("utf-8", "replace")
    return out


def _inside(path, folder):
    path, folder = os.path.normcase(path), os.path.normcase(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def _finite(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("number out of range: %s" % text)
    return value


def _refuse_constant(name):
    raise ValueError("not a JSON number: %s" % name)


def decode_config(text):
    """A config text decoded as strict JSON: NaN, Infinity and 1e400 are refused, as this
    computer's own reader refuses them."""
    return json.loads(text, parse_float=_finite, parse_constant=_refuse_constant)


def write_refusal(home, folder, rel, text):
    """Why writing `text` (None deletes) to `rel` would be refused; None when it would not."""
    real = os.path.realpath(folder)
    path = os.path.realpath(os.path.join(real, rel))
    if not _inside(path, real):
        return "refusing to touch a path outside the config folder: %s" % rel
    if os.path.splitext(path)[1] != ".json":
        return "only .json config files may be written: %s" % rel
    # The walk a read makes: no link on the way, folders where folders go, a regular file last.
    walk = [os.path.join(home, ".internal"), folder]
    for part in rel.split("/"):
        walk.append(os.path.join(walk[-1], part))
    for i, step in enumerate(walk):
        try:
            st = os.lstat(step)
        except FileNotFoundError:
            break
        if stat.S_ISLNK(st.st_mode):
            return _linked(step)
        last = i == len(walk) - 1
        if last and not stat.S_ISREG(st.st_mode):
            return "not a regular file: %s" % step
        if not last and not stat.S_ISDIR(st.st_mode):
            return "not a folder: %s" % step
    if text is not None:
        try:
            decode_config(text)
        except (TypeError, ValueError):  # TypeError: not a text at all
            return "invalid JSON in %s" % rel
    return None


def _save(path):
    """(path, bytes or None, mode) of a file before a write, to put it back."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return path, None, 0o644
    return path, read_regular(path, MAX_CONFIG_BYTES), stat.S_IMODE(st.st_mode)


# A temporary file older than this run belongs to a write that was killed mid-way: every write
# renames or removes its own before it returns. Younger ones may be another run's, in progress.
_STARTED = time.time()


def _remove_stale_temporaries(folder):
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        if not (entry.name.startswith(".lorvane-") and entry.name.endswith(".tmp")):
            continue
        try:
            if entry.is_file(follow_symlinks=False) and entry.stat(follow_symlinks=False).st_mtime < _STARTED:
                os.remove(entry.path)
        except OSError:
            pass


def _put_file(path, data, mode=None):
    parent = os.path.dirname(path)
    os.makedirs(parent, exist_ok=True)
    _remove_stale_temporaries(parent)
    fd, tmp = tempfile.mkstemp(prefix=".lorvane-", suffix=".tmp", dir=parent)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise


def op_write(request):
    """Writes or deletes config files after checking every one; with `check`, only checks.

    A check replies {"refused": {rel: reason}}. A write refuses the whole request on the first
    refusal, before touching any file; a failure part-way puts back every file already written.
    """
    files = request["files"]
    home = lmstudio_home()
    folder = config_dir(home)
    if request.get("check"):
        refused = {}
        for rel, text in files.items():
            why = write_refusal(home, folder, rel, text)
            if why:
                refused[rel] = why
        return {"refused": refused}
    real = os.path.realpath(folder)
    targets = []
    for rel, text in files.items():
        why = write_refusal(home, folder, rel, None)
        if why:
            raise ValueError(why)
        targets.append((os.path.realpath(os.path.join(real, rel)), text))
    for rel, text in files.items():
        if text is not None:
            decode_config(text)
    done = []
    try:
        for path, text in targets:
            saved = _save(path)
            if text is None:
                if os.path.isfile(path):
                    os.remove(path)
                    _remove_empty_parents(os.path.dirname(path), real)
            else:
                _put_file(path, text.encode("utf-8"))
            done.append(saved)
    except Exception as e:
        problems = []
        for path, data, mode in reversed(done):
            try:
                if data is None:
                    if os.path.lexists(path):
                        os.remove(path)
                else:
                    _put_file(path, data, mode)
            except Exception as again:
                problems.append("could not put back %s: %s" % (path, again))
        if problems:
            raise RuntimeError("; ".join([str(e)] + problems)) from e
        raise
    return {"configs": op_configs(request)}


def _remove_empty_parents(parent, folder):
    while _inside(parent, folder) and os.path.normcase(parent) != os.path.normcase(folder):
        try:
            os.rmdir(parent)
        except OSError:
            return  # not empty: everything above it stays too
        parent = os.path.dirname(parent)


ESTIMATE_PROCESSES = 4  # lms runs at once: each starts LM Studio's command-line tool


def _estimate_total(lms, key, context):
    _, stdout, stderr = run([lms, "load", key, "--estimate-only", "-y", "-c", str(context)], 120)
    total = None
    for line in (stdout + "\n" + stderr).splitlines():
        if not line.strip().startswith("Estimated Total Memory"):
            continue
        pieces = line.replace(":", " ").split()
        if len(pieces) >= 2 and pieces[-1] in UNITS:
            total = float(pieces[-2]) * UNITS[pieces[-1]]
    return total


def op_estimate(request):
    """Totals by context text for `model_key`; with `model_keys`, by key and then context,
    at most ESTIMATE_PROCESSES lms runs at a time (the agent keeps nothing between calls)."""
    lms = lms_command()
    if not lms:
        raise RuntimeError("lms CLI not found")
    several = "model_keys" in request
    keys = request["model_keys"] if several else [request["model_key"]]
    if not isinstance(keys, list) or not all(isinstance(k, str) for k in keys):
        raise ValueError("bad model key")
    if any(key.startswith("-") for key in keys):
        raise ValueError("bad model key")
    contexts = request.get("contexts")
    contexts = [int(c) for c in ([8192, 131072] if contexts is None else contexts)]
    jobs = [(key, context) for key in keys for context in contexts]
    if len(jobs) > 1:
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(max_workers=ESTIMATE_PROCESSES) as pool:
            totals = list(pool.map(lambda job: _estimate_total(lms, *job), jobs))
    else:
        totals = [_estimate_total(lms, *job) for job in jobs]
    out = {}
    for (key, context), total in zip(jobs, totals):
        out.setdefault(key, {})[str(context)] = total
    return out if several else out.get(keys[0], {})


def lms_program():
    """The lms the estimates come from, with its modification time, so a new LM Studio is
    told apart from the one a kept estimate came from."""
    lms = lms_command()
    try:
        modified = os.stat(lms).st_mtime_ns if lms else 0
    except OSError:
        modified = 0
    return {"path": lms or "lms", "modified_ns": modified}


def op_load(request):
    key, ident = request["model_key"], request["identifier"]
    if not isinstance(key, str) or key.startswith("-") or not isinstance(ident, str) \
            or not IDENTIFIER.fullmatch(ident):
        raise ValueError("bad model key or identifier")
    context = request.get("context")
    ttl = request.get("ttl")
    args = ["load", key, "--identifier", ident, "-y",
            "-c", str(int(8192 if context is None else context)),
            "--ttl", str(int(900 if ttl is None else ttl))]
    mtp = request.get("mtp")
    if mtp is not None:
        args.append("--speculative-draft-mtp" if mtp else "--no-speculative-draft-mtp")
    draft = request.get("draft")
    if draft:
        if draft.startswith("-"):
            raise ValueError("bad draft model key")
        args += ["--speculative-draft-simple", "--speculative-draft-model", draft]
    code, lines = run_lms(args, 900)
    loaded = [line for line in lines if "loaded successfully" in line.lower()]
    if code == 0 and loaded:
        return {"message": loaded[0]}
    detail = [line for line in lines if not line.startswith(("lms ", "To ", "$"))][:2]
    raise RuntimeError("lms load failed: " + (" ".join(detail) or "no output"))


def op_unload(request):
    ident = request["identifier"]
    if not isinstance(ident, str) or not IDENTIFIER.fullmatch(ident):
        raise ValueError("bad identifier")
    code, lines = run_lms(["unload", ident], 120)
    return {"unloaded": code == 0, "message": lines[-1] if lines else ""}


def op_memstat(request):
    system = platform.system()
    if system == "Darwin":
        out = run(["vm_stat"], 10)[1]
        m = re.search(r"page size of (\d+)", out)
        page = int(m.group(1)) if m else 0
        counts = {}
        for name, count in re.findall(r'^"?([^":\n]+)"?:\s+(\d+)\.', out, re.MULTILINE):
            counts[name] = int(count)
        pages = sum(counts.get(n, 0) for n in
                    ("Pages active", "Pages wired down", "Pages occupied by compressor"))
        return {"used_bytes": pages * page}
    if system == "Linux":
        info = meminfo()
        free = info.get("MemAvailable", info.get("MemFree"))
        used = info["MemTotal"] - free if "MemTotal" in info and free is not None else 0
        return {"used_bytes": used * 1024}
    if system == "Windows":
        total, available = windows_memory()
        return {"used_bytes": total - available}
    raise RuntimeError("Can't read memory use on %s" % system)


OPERATIONS = {
    "whoami": op_whoami,
    "probe": op_probe,
    "configs": op_configs,
    "write": op_write,
    "estimate": op_estimate,
    "load": op_load,
    "unload": op_unload,
    "memstat": op_memstat,
}


def handle(request):
    """Answers one request with the reply envelope; never raises."""
    try:
        return {"ok": True, "result": OPERATIONS[request["op"]](request)}
    except Exception as e:
        return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}


def _portable(value):
    """`value` as the application's JSON reader takes it, as the native scan writes it.

    Names read from disk hold their bytes that are not UTF-8 as lone surrogates, which that
    reader refuses: they become U+FFFD. A header float that is not finite becomes null.
    """
    if isinstance(value, str):
        try:
            value.encode("utf-8")
            return value
        except UnicodeEncodeError:
            pass
        try:
            raw = value.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            raw = value.encode("utf-8", "surrogatepass")
        return raw.decode("utf-8", "replace")
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {_portable(k): _portable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_portable(v) for v in value]
    return value


def reply_text(reply):
    """The reply as the JSON text that goes between the markers."""
    try:
        text = json.dumps(reply, allow_nan=False)
    except ValueError:
        text = None
    # Only a surrogate escape (paired or lone) or a number that is not finite needs a closer look.
    if text is None or "\\ud" in text:
        text = json.dumps(_portable(reply))
    # "<" only stands inside strings here; escaped, no text from a file can end the reply early.
    return text.replace("<", "\\u003c")


def main():
    # With neither source the name REQUEST is undefined: the interpreter's error, no marker.
    text = os.environ.get("LORVANE_REQUEST") or REQUEST  # noqa: F821
    try:
        reply = handle(json.loads(text))
    except Exception as e:
        reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
    sys.stdout.write(BEGIN_MARKER + reply_text(reply) + END_MARKER + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
