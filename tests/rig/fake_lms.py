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


def estimate_bytes(size, context):
    """Weights plus a KV cache that grows with the model: deterministic, so tests can check it."""
    per_token = 2048 + size // 100000
    return size + 256 * 1024 ** 2 + per_token * context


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
    """Model key, file path, then the key the instance was loaded by (a variant), each once."""
    keys = []
    for key in (entry.get("modelKey"), entry.get("path"), item.get("path"), item.get("modelKey")):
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
        total = estimate_bytes(int(entry.get("sizeBytes") or 0), context)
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
