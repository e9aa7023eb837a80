#!/usr/bin/env python3
"""Stand-in for LM Studio's `lms` command, speaking its output formats.

The LM Studio home it serves is, in order: $FAKE_LMS_HOME (set by the launcher that `install`
writes), the grandparent of argv[0] when this file is run as <home>/bin/lms (a link or copy),
else $LMSTUDIO_HOME.

Files under <home>/rig/:
- lms-ls.json: what `ls --json` prints (the library listing); without it the library is empty.
- lms-calls.jsonl: one JSON line per call, the argument list (appended).
- lms-loaded.json: identifiers of the loaded instances (kept between calls).
- lms-fail: subcommands that fail ("ls", "load", "estimate", "unload", or "all"), one a line;
  $FAKE_LMS_FAIL (comma-separated) does the same for local runs.

Standard library only: it also runs under a remote python3 over SSH.
"""

import json
import os
import sys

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

    def model(self, key):
        """The listing entry that `key` names (its modelKey or one of its variants), or None."""
        for entry in json.loads(self.listing_text()):
            if key == entry.get("modelKey") or key in (entry.get("variants") or []):
                return entry
        return None

    def loaded(self):
        try:
            with open(self.path("lms-loaded.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def set_loaded(self, ids):
        os.makedirs(self.rig, exist_ok=True)
        with open(self.path("lms-loaded.json"), "w") as f:
            json.dump(ids, f)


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
    mtp = "--speculative-draft-mtp" in args
    simple = "--speculative-draft-simple" in args
    draft = option(args, "--speculative-draft-model")
    if mtp and simple:
        err("Error: --speculative-draft-mtp and --speculative-draft-simple cannot be used together")
        return 1
    if bool(draft) != simple:
        err("Error: --speculative-draft-model requires --speculative-draft-simple")
        return 1
    ident = option(args, "--identifier") or entry["modelKey"]
    sys.stdout.write("\x1b[?25l\rLoading %s 50%% \u280b\r\x1b[K\x1b[?25h" % key)
    sys.stdout.flush()
    lms.set_loaded([i for i in lms.loaded() if i != ident] + [ident])
    err("Model loaded successfully in 1.23s.",
        "(%s)" % size_1024(int(entry.get("sizeBytes") or 0)),
        'To use the model in the API/SDK, use the identifier "%s".' % ident)
    return 0


def cmd_unload(lms, args):
    if lms.failing("unload"):
        err("Error: LM Studio is not running")
        return 1
    ident = args[0] if args else None
    loaded = lms.loaded()
    if ident not in loaded:
        # Real lms logs this and still exits 0.
        err("Model Not Found", 'Cannot find a model with the identifier "%s".' % ident)
        return 0
    lms.set_loaded([i for i in loaded if i != ident])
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
