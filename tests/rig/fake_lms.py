#!/usr/bin/env python3
"""Stand-in for LM Studio's `lms` command, speaking its output formats.

The LM Studio home it serves is, in order: $FAKE_LMS_HOME (set by the launcher that `install`
writes), the grandparent of argv[0] when this file is run as <home>/bin/lms (a link or copy),
else $LMSTUDIO_HOME.

Files under <home>/rig/:
- lms-ls.json: what `ls --json` prints (the library listing); without it the library is empty.
- lms-calls.jsonl: one JSON line per call, the argument list (appended).
- lms-loaded.json: the loaded instances, shared with the stand-in server (lms_server.py): a list
  of {identifier, modelKey, path, contextLength, mtp, draft, ttlMs}; a plain string (the older
  form) is an identifier. Changed under an flock on lms-loaded.lock and replaced by rename.
- lms-server.json: per-model behaviour that tests set (see lms_server.py); `load` honours its
  fail_load and, only when a test set it, load_s.
- lms-fail: subcommands that fail ("ls", "load", "estimate", "unload", or "all"), one a line;
  $FAKE_LMS_FAIL (comma-separated) does the same for local runs.

Standard library only: it also runs under a remote python3 over SSH.
"""

import json
import os
import sys
import tempfile
import time

try:
    import fcntl
except ImportError:  # not on Windows; there the state is only replaced atomically
    fcntl = None

GIB = 1024 ** 3


def home_folder():
    env = os.environ.get("FAKE_LMS_HOME")
    if env:
        return env
    me = os.path.abspath(sys.argv[0])
    if os.path.basename(me) in ("lms", "lms.exe") and os.path.basename(os.path.dirname(me)) == "bin":
        return os.path.dirname(os.path.dirname(me))
    return os.path.expanduser(os.environ.get("LMSTUDIO_HOME", "~/.lmstudio"))


def install(home, python=None):
    """Writes <home>/bin/lms, a launcher that runs this file for that home."""
    path = os.path.join(home, "bin", "lms")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nFAKE_LMS_HOME='%s' exec '%s' '%s' \"$@\"\n"
                % (os.path.abspath(home), python or sys.executable, os.path.abspath(__file__)))
    os.chmod(path, 0o755)
    return path


def size_1024(n):
    """lms's formatSizeBytes1024."""
    for unit, scale in (("TiB", 1024 ** 4), ("GiB", GIB), ("MiB", 1024 ** 2), ("KiB", 1024)):
        if n >= scale:
            return "%.2f %s" % (n / scale, unit)
    return "%d Bytes" % n


def estimate_bytes(home, entry, key, context):
    """LM Studio's estimated total for `entry` loaded by `key` at `context` tokens.

    LM Studio's estimator is closed; this one is stated instead, written apart from the
    planner: the weights (the model file and its folder's projectors), an f16 cache from the
    GGUF header's dimensions, and a fixed runtime part of 384 MiB. The cache is laid out as
    LM Studio's engine does at its defaults (4 sessions sharing one cache, batches of 512):
    full-attention layers keep every token; sliding-window layers keep the window of each
    session plus one batch, padded to 256 tokens, and no more than the context; recurrent
    layers and those between full-attention ones keep no tokens. A hub model or a key naming
    a variant ("<key>@q8_0") is the GGUF file of its base folder whose name holds the variant.
    Gives None when the files cannot be found or read.
    """
    import struct

    runtime = 384 * 1024 ** 2
    sessions, batch = 4, 512
    # Architectures that slide: the last layer of every n is full; the engine's own window
    # where the header names none.
    sliding = {"gemma2": (2, 4096), "gemma3": (6, 0), "cohere2": (4, 0), "gpt-oss": (2, 0),
               "llama4": (4, 8192), "olmo2": (4, 0)}

    def downloads():
        try:
            with open(os.path.join(home, "settings.json")) as f:
                folder = json.load(f).get("downloadsFolder")
        except (OSError, ValueError, AttributeError):
            folder = None
        return os.path.expanduser(folder) if folder else os.path.join(home, "models")

    def folder_ci(root, rel):
        """`rel` under root, matching each part's letter case loosely."""
        path = root
        for part in rel.replace("\\", "/").split("/"):
            try:
                names = os.listdir(path)
            except OSError:
                return None
            match = [n for n in names if n.lower() == part.lower()]
            if not match:
                return None
            path = os.path.join(path, match[0])
        return path

    def model_file():
        root = downloads()
        variant = key.split("@", 1)[1] if "@" in key else \
            str(entry.get("selectedVariant") or "").split("@", 1)[-1]
        path = folder_ci(root, entry.get("path") or "")
        if path and os.path.isfile(path):
            return path
        folders = []
        try:
            with open(os.path.join(home, "hub", "models", *(entry.get("path") or "").split("/"),
                                   "manifest.json")) as f:
                manifest = json.load(f)
            for dep in manifest.get("dependencies") or []:
                if dep.get("purpose") == "baseModel":
                    folders += [folder_ci(root, k) for k in dep.get("modelKeys") or []]
        except (OSError, ValueError, AttributeError):
            pass
        if path and os.path.isdir(path):
            folders.insert(0, path)
        for folder in filter(None, folders):
            files = sorted(n for n in os.listdir(folder)
                           if n.lower().endswith(".gguf") and not n.lower().startswith("mmproj"))
            chosen = [n for n in files if variant.lower() in n.lower()] or files
            if chosen:
                return os.path.join(folder, chosen[0])
        return None

    def header(path):
        """The header's key/values; string lists longer than 1,024 (the vocabulary) skipped."""
        scalars = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?",
                   10: "<Q", 11: "<q", 12: "<d"}
        data, pos = b"", 0

        def take(fmt):
            nonlocal pos
            v = struct.unpack_from(fmt, data, pos)[0]
            pos += struct.calcsize(fmt)
            return v

        def text():
            nonlocal pos
            n = take("<Q")
            pos += n
            return data[pos - n:pos].decode("utf-8", "replace")

        def value(kind):
            nonlocal pos
            if kind == 8:
                return text()
            if kind != 9:
                return take(scalars[kind])
            inner, count = take("<I"), take("<Q")
            if count <= 1024:
                return [value(inner) for _ in range(count)]
            if inner == 8:
                for _ in range(count):
                    pos += struct.unpack_from("<Q", data, pos)[0] + 8
            elif inner in scalars:
                pos += count * struct.calcsize(scalars[inner])
            else:
                for _ in range(count):
                    value(inner)
            return None

        def parse():
            nonlocal pos
            if data[:4] != b"GGUF" or struct.unpack_from("<I", data, 4)[0] < 2:
                return None
            pos = 16
            meta = {}
            for _ in range(take("<Q")):
                name = text()
                meta[name] = value(take("<I"))
            if pos > len(data):
                raise struct.error("header runs past the bytes read")
            return meta

        size = 4 << 20
        with open(path, "rb") as f:
            while True:  # read more only for a header that needs it
                data = f.read(size) if not data else data + f.read(size - len(data))
                try:
                    return parse()
                except struct.error:
                    if len(data) < size or size >= 256 << 20:
                        raise
                    size *= 4

    def biggest(v, default=0):
        if isinstance(v, list):
            return max([x for x in v if isinstance(x, (int, float))] or [default])
        return v if isinstance(v, (int, float)) and not isinstance(v, bool) else default

    def cache(meta):
        arch = meta.get("general.architecture", "")
        get = lambda name, default=0: biggest(meta.get("%s.%s" % (arch, name)), default)
        layers = get("block_count") - get("nextn_predict_layers")
        heads = get("attention.head_count", 1) or 1
        kv = get("attention.head_count_kv") or heads
        klen = get("attention.key_length") or get("embedding_length") // heads
        vlen = get("attention.value_length") or klen
        cell = (klen + vlen) * kv * 2  # bytes of one token in one layer, f16
        recurrent = meta.get(arch + ".attention.recurrent_layers")
        interval = get("full_attention_interval")
        if isinstance(recurrent, list) and recurrent:
            return sum(1 for r in recurrent if not r) * cell * context
        if interval > 0:
            return (layers // interval) * cell * context
        pattern = meta.get(arch + ".attention.sliding_window_pattern")
        window = get("attention.sliding_window")
        if arch in sliding:
            every, own = sliding[arch]
            present = arch + ".attention.sliding_window" in meta
            if arch == "llama4":  # chunks of 8,192 unless the header turns them off
                window = 0 if present and not window else own
            elif not present:
                window = own
            if isinstance(pattern, (int, float)) and not isinstance(pattern, bool):
                every = pattern
            flags = [every == 0 or i % every < every - 1 for i in range(layers)]
        else:
            flags = [bool(x) for x in pattern[:layers]] if isinstance(pattern, list) else []
        if not window or not any(flags):
            return layers * cell * context
        cells = -(-(window * sessions + batch) // 256) * 256
        swa = sum(flags)
        return (layers - swa) * cell * context + swa * cell * min(context, cells)

    path = model_file()
    if not path:
        return None
    try:
        meta = header(path)
    except (OSError, struct.error, KeyError, MemoryError, OverflowError):
        return None
    if meta is None:
        return None
    folder = os.path.dirname(path)
    weights = os.path.getsize(path) + sum(
        os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)
        if n.lower().startswith("mmproj") and os.path.isfile(os.path.join(folder, n)))
    return weights + cache(meta) + runtime


CONFIG_DIR = os.path.join(".internal", "user-concrete-model-default-config")
DEFAULT_CONTEXT = 4096
MTP_KEYS = ("llm.load.speculativeDecoding.draftMtp", "llm.load.llama.speculativeDecoding.draftMtp")


def read_json(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def write_json_atomic(path, value):
    """Replaces `path` by rename, so a reader in another process never sees half a file."""
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(value, f)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def find_model(listing, key):
    """The listing entry that `key` names (its modelKey, one of its variants or its path)."""
    for entry in listing:
        if key in (entry.get("modelKey"), entry.get("path")) or key in (entry.get("variants") or []):
            return entry
    return None


def truthy(value):
    if isinstance(value, dict):
        value = value.get("checked", value.get("enabled"))
    return bool(value)


def instance(ident, listing):
    """A loaded-state item in its full form; a plain string is the older identifier-only form."""
    item = dict(ident) if isinstance(ident, dict) else {"identifier": ident}
    entry = find_model(listing, item.get("modelKey") or item["identifier"]) or {}
    item.setdefault("modelKey", entry.get("modelKey", item["identifier"]))
    item.setdefault("path", entry.get("path", item["modelKey"]))
    item.setdefault("contextLength", DEFAULT_CONTEXT)
    item["mtp"] = bool(item.get("mtp"))
    item.setdefault("draft", None)
    item.setdefault("ttlMs", None)
    return item


class LoadedState:
    """lms-loaded.json, shared between this command and the stand-in server."""

    def __init__(self, rig):
        self.rig = rig
        self.path = os.path.join(rig, "lms-loaded.json")

    def read(self, listing=()):
        items = read_json(self.path, [])
        if not isinstance(items, list):
            return []
        return [instance(i, listing) for i in items
                if isinstance(i, str) or isinstance(i, dict) and isinstance(i.get("identifier"), str)]

    def change(self, edit, listing=()):
        """Applies `edit` (list of items -> new list) under the lock; gives the new list."""
        os.makedirs(self.rig, exist_ok=True)
        with open(os.path.join(self.rig, "lms-loaded.lock"), "a") as lock:
            if fcntl:
                fcntl.flock(lock, fcntl.LOCK_EX)
            items = edit(self.read(listing))
            write_json_atomic(self.path, items)
        return items


def saved_load_fields(home, path):
    """The load fields of the model's per-model config file, which LM Studio applies on load."""
    doc = read_json(os.path.join(home, CONFIG_DIR, *(path + ".json").split("/")), {})
    fields = (doc.get("load") or {}).get("fields") if isinstance(doc, dict) else None
    return {f["key"]: f.get("value") for f in fields or [] if isinstance(f, dict) and "key" in f}


def new_instance(home, entry, key, identifier=None, context=None, mtp=None, draft=None, ttl_ms=None):
    """The instance a load of `entry` (asked for by `key`) makes; what the call leaves unset
    comes from the per-model config file, as in LM Studio."""
    saved = saved_load_fields(home, entry.get("path") or "")
    if context is None:
        context = saved.get("llm.load.contextLength")
        if not isinstance(context, int) or isinstance(context, bool) or context < 1:
            context = min(DEFAULT_CONTEXT, entry.get("maxContextLength") or DEFAULT_CONTEXT)
    if mtp is None:
        mtp = not draft and any(truthy(saved.get(k)) for k in MTP_KEYS)
    if draft is None and not mtp \
            and truthy(saved.get("llm.load.llama.speculativeDecoding.draftSimple")):
        draft = saved.get("llm.load.llama.speculativeDecoding.draftModel") or None
    return {"identifier": identifier or entry["modelKey"],
            "modelKey": key if key in (entry.get("variants") or []) else entry["modelKey"],
            "path": entry.get("path") or entry["modelKey"], "contextLength": int(context),
            "mtp": bool(mtp), "draft": draft, "ttlMs": ttl_ms}


def server_settings(rig, keys):
    """Settings of lms-server.json for a model named by any of `keys`, most specific last."""
    doc = read_json(os.path.join(rig, "lms-server.json"), {})
    doc = doc if isinstance(doc, dict) else {}
    out = dict(doc.get("default") or {})
    models = doc.get("models") or {}
    for key in keys:
        extra = models.get(key) if key else None
        if isinstance(extra, dict):
            drafts = dict(out.get("drafts") or {}, **(extra.get("drafts") or {}))
            out.update(extra)
            if drafts:
                out["drafts"] = drafts
    return out


def settings_keys(entry, item):
    """The library entry a concrete model belongs to, model key, file path, then the key the
    instance was loaded by (a variant), each once."""
    keys = []
    for key in (entry.get("variantOf"), entry.get("modelKey"), entry.get("path"), item.get("path"),
                item.get("modelKey")):
        if key and key not in keys:
            keys.append(key)
    return keys


class Lms:
    def __init__(self, home):
        self.home = home
        self.rig = os.path.join(home, "rig")

    def path(self, name):
        return os.path.join(self.rig, name)

    def record(self, args):
        os.makedirs(self.rig, exist_ok=True)
        with open(self.path("lms-calls.jsonl"), "a") as f:
            f.write(json.dumps(args) + "\n")

    def failing(self, what):
        names = set(filter(None, os.environ.get("FAKE_LMS_FAIL", "").split(",")))
        try:
            with open(self.path("lms-fail")) as f:
                names |= {line.strip() for line in f if line.strip()}
        except OSError:
            pass
        return what in names or "all" in names

    def listing_text(self):
        try:
            with open(self.path("lms-ls.json")) as f:
                return f.read().strip()
        except OSError:
            return "[]"

    def listing(self):
        try:
            listing = json.loads(self.listing_text())
        except ValueError:
            return []
        return listing if isinstance(listing, list) else []

    def model(self, key):
        """The listing entry that `key` names, or None."""
        return find_model(self.listing(), key)

    def state(self):
        return LoadedState(self.rig)


def err(*lines):
    for line in lines:
        sys.stderr.write(line + "\n")


def option(args, *names):
    for i, a in enumerate(args):
        if a in names and i + 1 < len(args):
            return args[i + 1]
    return None


def cmd_ls(lms, args):
    if lms.failing("ls"):
        err("Error: LM Studio is not running")
        return 1
    if "--json" not in args:
        err("fake lms: only `ls --json` is supported")
        return 2
    print(lms.listing_text())
    return 0


def cmd_load(lms, args):
    key = args[0] if args and not args[0].startswith("-") else None
    estimate = "--estimate-only" in args
    if lms.failing("estimate" if estimate else "load"):
        err("Error: Failed to load model", "Error: Not enough memory to load the model")
        return 1
    entry = lms.model(key) if key else None
    if entry is None:
        err("Error: Model not found")
        return 1
    context = int(option(args, "-c", "--context-length") or 4096)
    if estimate:
        started = time.monotonic()
        total = estimate_bytes(lms.home, entry, key, context)
        # How long LM Studio takes to answer, the stand-in's own work included.
        delay = float(os.environ.get("FAKE_LMS_ESTIMATE_DELAY") or 0)
        time.sleep(max(0.0, delay - (time.monotonic() - started)))
        if total is None:
            err("Error: Failed to estimate resource usage for %s" % entry["modelKey"])
            return 1
        err("Model: %s" % entry["modelKey"],
            "Context Length: {:,}".format(context),
            "Estimated GPU Memory:   %s" % size_1024(total),
            "Estimated Total Memory: %s" % size_1024(total),
            "",
            "Estimate: This model may be loaded based on your resource guardrails settings.")
        return 0
    mtp = True if "--speculative-draft-mtp" in args else \
        False if "--no-speculative-draft-mtp" in args else None
    simple = "--speculative-draft-simple" in args
    draft = option(args, "--speculative-draft-model")
    if mtp and simple:
        err("Error: --speculative-draft-mtp and --speculative-draft-simple cannot be used together")
        return 1
    if bool(draft) != simple:
        err("Error: --speculative-draft-model requires --speculative-draft-simple")
        return 1
    given_context = option(args, "-c", "--context-length")
    ttl = option(args, "--ttl")
    item = new_instance(lms.home, entry, key, option(args, "--identifier"),
                        int(given_context) if given_context else None, mtp, draft,
                        int(ttl) * 1000 if ttl else None)
    ident = item["identifier"]
    settings = server_settings(lms.rig, settings_keys(entry, item))
    if settings.get("fail_load"):
        err("Error: %s" % settings["fail_load"])
        return 1
    started = time.monotonic()
    sys.stdout.write("\x1b[?25l\rLoading %s 50%% \u280b\r\x1b[K\x1b[?25h" % key)
    sys.stdout.flush()
    if "load_s" in settings:
        time.sleep(float(settings["load_s"]))

    def add(items):
        if any(i["identifier"] == ident for i in items):
            raise KeyError(ident)
        return items + [item]
    try:
        lms.state().change(add, lms.listing())
    except KeyError:
        err('Error: A model with the identifier "%s" is already loaded.' % ident)
        return 1
    took = "%.2fs" % (time.monotonic() - started) if "load_s" in settings else "1.23s"
    err("Model loaded successfully in %s." % took,
        "(%s)" % size_1024(int(entry.get("sizeBytes") or 0)),
        'To use the model in the API/SDK, use the identifier "%s".' % ident)
    return 0


def cmd_unload(lms, args):
    if lms.failing("unload"):
        err("Error: LM Studio is not running")
        return 1
    ident = args[0] if args else None
    found = []

    def remove(items):
        found.extend(i for i in items if i["identifier"] == ident)
        return [i for i in items if i["identifier"] != ident]
    lms.state().change(remove, lms.listing())
    if not found:
        # Real lms logs this and still exits 0.
        err("Model Not Found", 'Cannot find a model with the identifier "%s".' % ident)
        return 0
    err('Model "%s" unloaded.' % ident)
    return 0


def main(argv):
    lms = Lms(home_folder())
    lms.record(argv)
    commands = {"ls": cmd_ls, "load": cmd_load, "unload": cmd_unload}
    if not argv or argv[0] not in commands:
        err("fake lms: unsupported command %s" % " ".join(argv))
        return 2
    return commands[argv[0]](lms, argv[1:])


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--install":
        print(install(sys.argv[2]))
        sys.exit(0)
    sys.exit(main(sys.argv[1:]))
