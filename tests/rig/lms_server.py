#!/usr/bin/env python3
"""Stand-in for LM Studio's server on 127.0.0.1, spoken to by the real `lmstudio` SDK and our code.

It serves GET /lmstudio-greeting; the SDK's WebSocket namespaces (/llm, /embedding, /system) with
the authentication packet and the RPC and channel envelopes; GET /api/v0/models[/<id>],
/api/v1/models and /v1/models; POST /v1/chat/completions and /api/v0/chat/completions (plain or
`stream: true`). Unknown paths get LM Studio's "Unexpected endpoint or method." with status 200.

Files under <home>/rig/:
- lms-ls.json: the library, the fake `lms`'s listing.
- lms-loaded.json: the loaded instances, shared with the fake `lms` (fake_lms.LoadedState), so a
  model loaded or unloaded by either is seen by both.
- lms-server.json: behaviour per model, read afresh on every request:
    {"default": {...}, "models": {"<modelKey, variant key or file path>": {...}}}
  The settings of a model are DEFAULTS, then "default", then the entries for its modelKey, its
  file path and the key it was loaded by. All are optional:
    tokens_per_second, time_to_first_token_s, load_s, prompt_tokens_per_second,
    mtp {tokens_per_second, draft_tokens, accepted}       (instance loaded with Draft MTP on),
    drafts {"<draft key>": {tokens_per_second, draft_tokens, accepted}}  (loaded with that draft,
      or asked for it per prediction with llm.prediction.speculativeDecoding.draftModel),
    fail_load "<text>" (loads fail with that text), drop_after_fragments n (the socket is closed
    after n fragments), slow_s (a stall before the first fragment that the stats do not count),
    nan_stats true (tokensPerSecond is NaN),
    chat [{contains, content, reasoning_content, reasoning, tool_calls [{name, arguments}],
      finish_reason, tokens, slow_s}]  (a plain chat completion whose last user message holds
      `contains` gets that reply instead of filler: the first rule that matches; `arguments` is
      sent as given when it is text, so a test can send arguments that are not JSON),
    recall "all" | "some"  (a chat completion that holds "The access code for the <colour>
      locker is <code>." sentences is answered "<colour>=<code>, ..." for all of them, or for
      all but the last),
    parallel n  (at most n replies of an instance generate at once; the others wait their turn,
      and the wait is not part of their time to first token),
    memory_bytes n  (each instance loaded through the server holds n bytes of anonymous memory
      with every page written, released on unload, by either side).
- lms-server-calls.jsonl: one line per request, {"kind": "rpc"|"channel"|"http", "endpoint",
  "parameter"}; a channel cancel is {"kind": "channel", "endpoint": "cancel", "parameter":
  {"channelId", "endpoint"}}.

Figures, so that benchmark arithmetic is checkable: a reply of n tokens takes
slow_s + time to first token + n / tokens_per_second of wall time, where the time to first token
is time_to_first_token_s plus prompt tokens / prompt_tokens_per_second when that is set; the stats
report exactly those figures. The reply is n filler words, one token each: n is the request's
maxPredictedTokens (stop reason "maxPredictedTokensReached") or, without a limit,
DEFAULT_REPLY_TOKENS ("eosFound"). A text counts round(words * 4 / 3) tokens (count_tokens); the
prompt count is that of all message texts joined. Draft counts are the configured integers, with
rejected = draft_tokens - accepted and none ignored; a reply stopped early scales them down.
A stop ends a reply within POLL_S: the SDK's channel cancel ("userStopped"), or an unload of the
instance by either side ("modelUnloaded"). Loads take load_s, reported as four progress steps.
Time-to-live values are stored but never expire an instance.

From Python:   with StandIn(home).start() as server: lms.Client("127.0.0.1:%d" % server.port)
               configure(home, "qwen/qwen3-8b", tokens_per_second=500)
As a process:  python3 tests/rig/lms_server.py --home H [--port N] [--port-file F]
               (prints "LMS_SERVER http://127.0.0.1:PORT", runs until SIGTERM or SIGINT)

Standard library only, with a small RFC 6455 layer, so any python3 runs it.
"""

import argparse
import base64
import hashlib
import http.server
import json
import mmap
import os
import re
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_lms  # noqa: E402

DEFAULTS = {"tokens_per_second": 40.0, "time_to_first_token_s": 0.35, "load_s": 1.5}
DEFAULT_REPLY_TOKENS = 100
POLL_S = 0.05           # how often a running reply looks for a stop or an unload by `lms`
LOAD_STEPS = 4
MAX_MESSAGE = 16 << 20  # the SDK's largest messages are chat histories; far below this
FILLER = ("the", "quick", "model", "writes", "plain", "filler", "words", "one", "token", "each",
          "so", "that", "timing", "stays", "easy", "to", "check")
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
RECALL_CODE = re.compile(r"The access code for the (\w+) locker is (\d+)\.")
PAGE = mmap.PAGESIZE
RUNTIME = {"name": "llama.cpp-linux-x86_64", "version": "1.50.2", "supported_formats": ["gguf"]}


def count_tokens(text):
    return round(len(text.split()) * 4 / 3)


def configure(home, key=None, **settings):
    """Merges `settings` into <home>/rig/lms-server.json, for `key` or (None) the default."""
    path = os.path.join(home, "rig", "lms-server.json")
    doc = fake_lms.read_json(path, {})
    doc = doc if isinstance(doc, dict) else {}
    section = doc.setdefault("default", {}) if key is None \
        else doc.setdefault("models", {}).setdefault(key, {})
    section.update(settings)
    fake_lms.write_json_atomic(path, doc)
    return doc


class ServerError(Exception):
    """Sent to the client as an LM Studio error object."""

    def __init__(self, title, display_data=None):
        super().__init__(title)
        self.title, self.display_data = title, display_data

    def payload(self):
        out = {"title": self.title, "rootTitle": self.title}
        if self.display_data:
            out["displayData"] = self.display_data
        return out


class Dropped(Exception):
    """The reply is cut off by closing the connection (drop_after_fragments)."""


class WebSocketClosed(Exception):
    pass


# --- RFC 6455, server side ------------------------------------------------------------------

class WebSocket:
    """Text messages over one upgraded connection. Pings are answered inside receive(); sends
    may come from any thread."""

    def __init__(self, sock, rfile):
        self.sock, self.rfile = sock, rfile
        self.lock = threading.Lock()
        self.closed = False

    def _read(self, n):
        data = self.rfile.read(n)
        if len(data) != n:
            raise WebSocketClosed()
        return data

    def _frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 1 << 16:
            head += bytes([126]) + struct.pack("!H", n)
        else:
            head += bytes([127]) + struct.pack("!Q", n)
        with self.lock:
            if self.closed and opcode != 0x8:
                raise WebSocketClosed()
            try:
                self.sock.sendall(head + payload)
            except OSError:
                self.closed = True
                raise WebSocketClosed() from None

    def send_json(self, value):
        self._frame(0x1, json.dumps(value).encode())

    def close(self, code=1000):
        if not self.closed:
            try:
                self._frame(0x8, struct.pack("!H", code))
            except WebSocketClosed:
                pass
            self.closed = True
        self.abort()

    def abort(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def receive(self):
        """The next text message, or None once the peer closed or broke the protocol."""
        parts, size = [], 0
        try:
            while True:
                b0, b1 = self._read(2)
                fin, opcode, n = b0 & 0x80, b0 & 0x0F, b1 & 0x7F
                if b0 & 0x70 or not b1 & 0x80:  # no extensions agreed; clients must mask
                    self.close(1002)
                    return None
                if n == 126:
                    n = struct.unpack("!H", self._read(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._read(8))[0]
                if opcode >= 0x8 and (n > 125 or not fin):
                    self.close(1002)
                    return None
                if size + n > MAX_MESSAGE:
                    self.close(1009)
                    return None
                mask = self._read(4)
                masked = self._read(n)
                key = (mask * (n // 4 + 1))[:n]
                payload = (int.from_bytes(masked, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
                if opcode == 0x8:
                    self.close()
                    return None
                if opcode == 0x9:
                    self._frame(0xA, payload)
                    continue
                if opcode == 0xA:
                    continue
                if (opcode == 0x0) != bool(parts) or opcode not in (0x0, 0x1, 0x2):
                    self.close(1002)
                    return None
                parts.append(payload)
                size += n
                if fin:
                    try:
                        return b"".join(parts).decode("utf-8")
                    except UnicodeDecodeError:
                        self.close(1007)
                        return None
        except (WebSocketClosed, OSError, ValueError):
            self.abort()
            return None


# --- Replies ---------------------------------------------------------------------------------

class Watch:
    """Stop signal of one running reply: a cancel, an unload through the server, or an unload by
    `lms` (seen in the shared state file, looked at every POLL_S)."""

    def __init__(self, standin, identifier):
        self.standin, self.identifier = standin, identifier
        self.event = threading.Event()
        self.reason = None
        self.checked = time.monotonic()

    def stop(self, reason):
        if self.reason is None:
            self.reason = reason
        self.event.set()

    def wait_until(self, deadline):
        """Waits for `deadline` (monotonic); gives the stop reason when stopped first."""
        while True:
            now = time.monotonic()
            if self.identifier and now - self.checked >= POLL_S:
                self.checked = now
                if not self.standin.is_loaded(self.identifier):
                    self.stop("modelUnloaded")
            if self.event.is_set():
                return self.reason
            if now >= deadline:
                return None
            self.event.wait(min(deadline - now, POLL_S))


class Reply:
    """The timing and figures of one reply, from the model's settings."""

    def __init__(self, settings, limit, prompt_tokens, draft=None, draft_key=None):
        self.limit = limit
        self.tokens = limit if limit is not None else DEFAULT_REPLY_TOKENS
        self.prompt_tokens = prompt_tokens
        self.draft, self.draft_key = draft, draft_key
        speed = (draft or {}).get("tokens_per_second")
        self.tps = float(settings["tokens_per_second"] if speed is None else speed)
        # A speed of 0 (a test of an unmeasurable run) still ends: its tokens come at once.
        self.interval = 1 / self.tps if self.tps > 0 else 0.0
        self.ttft = float(settings["time_to_first_token_s"])
        if settings.get("prompt_tokens_per_second"):
            self.ttft += prompt_tokens / float(settings["prompt_tokens_per_second"])
        self.slow = float(settings.get("slow_s") or 0)
        self.drop = settings.get("drop_after_fragments")
        self.nan = bool(settings.get("nan_stats"))
        self.accepted = int((draft or {}).get("accepted") or 0)

    def run(self, watch, emit):
        """Calls emit(index, text, drafted) per token on schedule; gives (count, stop reason)."""
        start = time.monotonic() + self.slow
        first = start + self.ttft
        for i in range(self.tokens):
            reason = watch.wait_until(first + i * self.interval)
            if reason:
                return i, reason
            if self.drop is not None and i >= int(self.drop):
                raise Dropped()
            word = FILLER[i % len(FILLER)]
            # Accepted drafts spread evenly over the reply.
            drafted = (i + 1) * self.accepted // self.tokens > i * self.accepted // self.tokens
            emit(i, word if i == 0 else " " + word, drafted)
        reason = watch.wait_until(first + self.tokens * self.interval)
        if reason:
            return self.tokens, reason
        return self.tokens, "eosFound" if self.limit is None else "maxPredictedTokensReached"

    def draft_counts(self, count):
        if self.draft is None:
            return None
        total = int(self.draft.get("draft_tokens") or 0)
        accepted = min(self.accepted, total)
        if count < self.tokens:
            total, accepted = total * count // self.tokens, accepted * count // self.tokens
        return total, accepted

    def stats(self, count, reason):
        out = {"stopReason": reason, "tokensPerSecond": float("nan") if self.nan else self.tps,
               "timeToFirstTokenSec": self.ttft, "promptTokensCount": self.prompt_tokens,
               "predictedTokensCount": count, "totalTokensCount": self.prompt_tokens + count}
        counts = self.draft_counts(count)
        if counts:
            total, accepted = counts
            if self.draft_key:
                out["usedDraftModelKey"] = self.draft_key
            out.update(totalDraftTokensCount=total, acceptedDraftTokensCount=accepted,
                       rejectedDraftTokensCount=total - accepted, ignoredDraftTokensCount=0)
        return out


def stack_fields(stack):
    """The fields of a KV config stack, later layers overriding earlier ones."""
    out = {}
    for layer in (stack or {}).get("layers") or []:
        for field in ((layer or {}).get("config") or {}).get("fields") or []:
            if isinstance(field, dict) and "key" in field:
                out[field["key"]] = field.get("value")
    return out


def token_limit(value):
    if isinstance(value, dict):
        value = value.get("value") if value.get("checked") else None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
        return None
    return int(value)


def message_text(content):
    if isinstance(content, str):
        return content
    return " ".join(p.get("text", "") for p in content or [] if isinstance(p, dict))


# --- The server ------------------------------------------------------------------------------

class StandIn:
    def __init__(self, home, port=0):
        self.home = os.path.abspath(str(home))
        self.rig = os.path.join(self.home, "rig")
        self.port = port
        self.state = fake_lms.LoadedState(self.rig)
        self._lock = threading.Lock()
        self._watches = set()
        self._connections = set()
        self._http = None
        self._memory = {}   # identifier -> mmap the instance holds
        self._slots = {}    # identifier -> (limit, semaphore) of parallel replies

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        os.makedirs(self.rig, exist_ok=True)
        self._http = HttpServer(("127.0.0.1", self.port), Handler)
        self._http.standin = self
        self.port = self._http.server_address[1]
        threading.Thread(target=self._http.serve_forever, args=(POLL_S,), name="lms-server",
                         daemon=True).start()
        threading.Thread(target=self._reap, name="lms-server-memory", daemon=True).start()
        return self

    def stop(self):
        if self._http is None:
            return
        self._http.shutdown()
        self._http.server_close()
        self._http = None
        with self._lock:
            held, self._memory = list(self._memory.values()), {}
        for block in held:
            block.close()
        with self._lock:
            watches, connections = list(self._watches), list(self._connections)
        for w in watches:
            w.stop("userStopped")
        for c in connections:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self if self._http else self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- bookkeeping ---

    def record(self, kind, endpoint, parameter=None):
        line = json.dumps({"kind": kind, "endpoint": endpoint, "parameter": parameter}) + "\n"
        with self._lock, open(os.path.join(self.rig, "lms-server-calls.jsonl"), "a") as f:
            f.write(line)

    def track(self, connection, add):
        with self._lock:
            (self._connections.add if add else self._connections.discard)(connection)

    def watch(self, identifier):
        w = Watch(self, identifier)
        with self._lock:
            self._watches.add(w)
        return w

    def unwatch(self, w):
        with self._lock:
            self._watches.discard(w)

    # --- memory held by loaded instances, parallel replies ---

    def hold_memory(self, identifier, size):
        """Anonymous memory with every page written, so the system counts it as used."""
        if not size or size <= 0:
            return
        block = mmap.mmap(-1, int(size))
        for at in range(0, int(size), PAGE):
            block[at] = 1
        with self._lock:
            old = self._memory.pop(identifier, None)
            self._memory[identifier] = block
        if old is not None:
            old.close()

    def release_memory(self, identifier):
        with self._lock:
            block = self._memory.pop(identifier, None)
        if block is not None:
            block.close()

    def _reap(self):
        """Releases the memory of instances that `lms unload` took away."""
        while self._http is not None:
            time.sleep(POLL_S * 4)
            with self._lock:
                held = list(self._memory)
            if not held:
                continue
            loaded = {i["identifier"] for i in self.loaded()}
            for identifier in held:
                if identifier not in loaded:
                    self.release_memory(identifier)

    def slot(self, identifier, limit, watch):
        """Waits for a free reply slot of the instance (no wait without a limit); gives a
        release function, or None when the reply was stopped while waiting."""
        if not limit or int(limit) <= 0:
            return lambda: None
        with self._lock:
            known = self._slots.get(identifier)
            if known is None or known[0] != int(limit):
                known = self._slots[identifier] = (int(limit), threading.Semaphore(int(limit)))
        semaphore = known[1]
        while not semaphore.acquire(timeout=POLL_S):
            if watch.wait_until(time.monotonic()):
                return None
        return semaphore.release

    # --- library and instances ---

    def listing(self):
        """The library, as the listings show it."""
        listing = fake_lms.read_json(os.path.join(self.rig, "lms-ls.json"), [])
        return [e for e in listing if isinstance(e, dict) and e.get("modelKey")] \
            if isinstance(listing, list) else []

    def models(self):
        """Everything a load or a specifier may name: the library and every downloaded model."""
        listing = self.listing()
        return listing + self.concrete_models(listing)

    def concrete_models(self, listing):
        """Every downloaded model by its own path, as LM Studio also loads a library entry's
        other variants: a GGUF file (projectors aside) or an MLX folder under the downloads
        folder, with the facts of the hub entry whose manifest names its repository, and
        `variantOf` naming that entry (so its per-model settings apply)."""
        hub = {}
        for entry in listing:
            manifest = fake_lms.read_json(os.path.join(self.home, "hub", "models", *entry["modelKey"].split("/"),
                                                       "manifest.json"), {})
            for dep in manifest.get("dependencies") or [] if isinstance(manifest, dict) else []:
                for src in dep.get("sources") or [] if isinstance(dep, dict) else []:
                    if isinstance(src, dict) and src.get("user") and src.get("repo"):
                        hub[(src["user"] + "/" + src["repo"]).lower()] = entry
        settings = fake_lms.read_json(os.path.join(self.home, "settings.json"), {})
        root = os.path.expanduser(settings.get("downloadsFolder") or "") if isinstance(settings, dict) else ""
        root = root or os.path.join(self.home, "models")
        out = []
        for user in sorted(os.listdir(root)) if os.path.isdir(root) else []:
            for repo in sorted(os.listdir(os.path.join(root, user))) if os.path.isdir(os.path.join(root, user)) else []:
                folder = os.path.join(root, user, repo)
                if not os.path.isdir(folder):
                    continue
                base = hub.get((user + "/" + repo).lower(), {})
                names = sorted(os.listdir(folder))
                if "config.json" in names:
                    paths = [(user + "/" + repo, "safetensors", sum(
                        os.path.getsize(os.path.join(folder, n)) for n in names
                        if os.path.isfile(os.path.join(folder, n))))]
                else:
                    paths = [(user + "/" + repo + "/" + n, "gguf", os.path.getsize(os.path.join(folder, n)))
                             for n in names if n.endswith(".gguf") and not n.lower().startswith("mmproj")]
                for rel, fmt, size in paths:
                    entry = dict(base)
                    entry.pop("variants", None)
                    entry.pop("selectedVariant", None)
                    entry.update({"modelKey": rel, "path": rel, "format": fmt, "sizeBytes": size,
                                  "variantOf": base.get("modelKey")})
                    entry.setdefault("type", "llm")
                    entry.setdefault("displayName", rel.rsplit("/", 1)[-1])
                    out.append(entry)
        return out

    def loaded(self):
        return self.state.read(self.models())

    def is_loaded(self, identifier):
        return any(i["identifier"] == identifier for i in self.loaded())

    def entry_of(self, item, listing=None):
        listing = self.models() if listing is None else listing
        return fake_lms.find_model(listing, item["modelKey"]) \
            or fake_lms.find_model(listing, item["path"]) or {}

    def settings(self, entry, item):
        out = dict(DEFAULTS)
        out.update(fake_lms.server_settings(self.rig, fake_lms.settings_keys(entry, item)))
        return out

    def find_instance(self, specifier, kind="llm"):
        """(item, entry) of the loaded instance a model specifier names, or a not-found error."""
        listing = self.models()
        items = [(i, self.entry_of(i, listing)) for i in self.state.read(listing)]
        items = [(i, e) for i, e in items if e.get("type", "llm") == kind]
        specifier = specifier or {}
        if specifier.get("type") == "instanceReference":
            ref = specifier.get("instanceReference")
            match = [p for p in items if reference(p[0]) == ref]
        else:
            query = specifier.get("query") or {}
            ident, path = query.get("identifier"), query.get("path")
            match = items
            if ident is not None:
                match = [p for p in items if p[0]["identifier"] == ident] \
                    or [p for p in items if ident in (p[0]["modelKey"], p[0]["path"])]
            if path is not None:
                match = [p for p in match if p[0]["path"] == path]
        if match:
            return match[0]
        query = specifier.get("query") if specifier.get("type") == "query" else {}
        raise ServerError("No loaded model satisfies all requirements specified in the query.",
                          {"code": "generic.noModelMatchingQuery", "query": query or {},
                           "loadedModelsSample": [i["identifier"] for i, _ in items][:10],
                           "totalLoadedModels": len(items)})

    def load(self, entry, item, progress, auto_identifier):
        """Waits load_s (calling progress(fraction) LOAD_STEPS times, which may raise), then adds
        the instance to the shared state. Gives the stored item."""
        settings = self.settings(entry, item)
        if settings.get("fail_load"):
            raise ServerError(str(settings["fail_load"]))
        if not auto_identifier and self.is_loaded(item["identifier"]):
            raise ServerError(already_loaded(item["identifier"]))
        step = float(settings["load_s"]) / LOAD_STEPS
        for k in range(1, LOAD_STEPS + 1):
            time.sleep(step)
            progress(k / LOAD_STEPS)

        def add(items):
            taken = {i["identifier"] for i in items}
            if auto_identifier:
                base, n = item["identifier"], 2
                while item["identifier"] in taken:
                    item["identifier"] = "%s:%d" % (base, n)
                    n += 1
            elif item["identifier"] in taken:
                raise ServerError(already_loaded(item["identifier"]))
            return items + [item]
        self.state.change(add, self.models())
        self.hold_memory(item["identifier"], settings.get("memory_bytes"))
        return item

    def unload(self, identifier):
        removed = []

        def remove(items):
            removed.extend(i for i in items if i["identifier"] == identifier)
            return [i for i in items if i["identifier"] != identifier]
        self.state.change(remove, self.models())
        self.release_memory(identifier)
        with self._lock:
            watches = [w for w in self._watches if w.identifier == identifier]
        for w in watches:
            w.stop("modelUnloaded")
        return bool(removed)

    def instance_for_load(self, key, fields, identifier, ttl_ms):
        entry = fake_lms.find_model(self.models(), key)
        if entry is None:
            raise ServerError('Cannot find a model with the key "%s".' % key,
                              {"code": "generic.noModelMatchingQuery", "query": {"identifier": key},
                               "loadedModelsSample": [], "totalLoadedModels": 0})
        mtp = [fields[k] for k in fake_lms.MTP_KEYS if k in fields]
        draft = None
        if fake_lms.truthy(fields.get("llm.load.llama.speculativeDecoding.draftSimple")):
            draft = fields.get("llm.load.llama.speculativeDecoding.draftModel") or None
        context = fields.get("llm.load.contextLength")
        item = fake_lms.new_instance(self.home, entry, key, identifier,
                                     context if isinstance(context, int) else None,
                                     fake_lms.truthy(mtp[-1]) if mtp else None, draft, ttl_ms)
        return entry, item

    def reply_for(self, item, entry, limit, prompt_tokens, draft_key=None):
        settings = self.settings(entry, item)
        draft_key = draft_key or item["draft"]
        if item["mtp"]:
            return Reply(settings, limit, prompt_tokens, dict(settings.get("mtp") or {}))
        if draft_key:
            drafts = settings.get("drafts") or {}
            return Reply(settings, limit, prompt_tokens, dict(drafts.get(draft_key) or {}), draft_key)
        return Reply(settings, limit, prompt_tokens)


def already_loaded(identifier):
    return 'A model with the identifier "%s" is already loaded.' % identifier


def reference(item):
    text = "%s\0%s\0%s" % (item["identifier"], item["modelKey"], item["path"])
    return base64.b32encode(hashlib.sha256(text.encode()).digest()).decode().lower()[:24]


def model_info(entry):
    """LLMInfo / EmbeddingModelInfo of a listing entry, with what the SDK requires filled in."""
    kind = entry.get("type") if entry.get("type") in ("llm", "embedding") else "llm"
    out = {"type": kind, "modelKey": entry.get("modelKey"), "format": entry.get("format") or "gguf",
           "displayName": entry.get("displayName") or entry.get("modelKey"),
           "publisher": entry.get("publisher") or entry.get("modelKey", "").split("/")[0],
           "path": entry.get("path") or entry.get("modelKey"),
           "sizeBytes": int(entry.get("sizeBytes") or 0),
           "indexedModelIdentifier": entry.get("indexedModelIdentifier") or entry.get("path"),
           "deviceIdentifier": None,
           "maxContextLength": int(entry.get("maxContextLength") or fake_lms.DEFAULT_CONTEXT)}
    for key in ("paramsString", "architecture", "quantization", "variants", "selectedVariant"):
        if entry.get(key) is not None:
            out[key] = entry[key]
    if kind == "llm":
        out["vision"] = bool(entry.get("vision"))
        out["trainedForToolUse"] = bool(entry.get("trainedForToolUse"))
    return out


def instance_info(item, entry):
    out = model_info(dict(entry, modelKey=item["modelKey"], path=item["path"]))
    for key in ("variants", "selectedVariant"):
        out.pop(key, None)
    out.update(identifier=item["identifier"], instanceReference=reference(item),
               contextLength=item["contextLength"], ttlMs=item["ttlMs"], lastUsedTime=None)
    return out


def load_config(item):
    fields = [{"key": "llm.load.contextLength", "value": item["contextLength"]}]
    if item["mtp"]:
        fields.append({"key": "llm.load.llama.speculativeDecoding.draftMtp", "value": True})
    if item["draft"]:
        fields += [{"key": "llm.load.llama.speculativeDecoding.draftSimple", "value": True},
                   {"key": "llm.load.llama.speculativeDecoding.draftModel", "value": item["draft"]}]
    return {"fields": fields}


# --- WebSocket sessions ----------------------------------------------------------------------

class Channel:
    def __init__(self, session, channel_id, endpoint):
        self.session, self.id, self.endpoint = session, channel_id, endpoint
        self.cancelled = threading.Event()
        self.watch = None

    def send(self, message):
        self.session.ws.send_json({"type": "channelSend", "channelId": self.id, "message": message})

    def cancel(self):
        self.cancelled.set()
        if self.watch:
            self.watch.stop("userStopped")


class Session:
    """One authenticated WebSocket of one namespace."""

    def __init__(self, standin, ws, namespace):
        self.standin, self.ws, self.namespace = standin, ws, namespace
        self.channels = {}
        self.lock = threading.Lock()

    def run(self):
        try:
            auth = json.loads(self.ws.receive() or "null")
        except ValueError:
            auth = None
        if not (isinstance(auth, dict) and auth.get("authVersion") == 1
                and all(isinstance(auth.get(k), str) and len(auth[k]) <= 256
                        for k in ("clientIdentifier", "clientPasskey"))):
            self._send({"success": False, "error": "Invalid authentication packet."})
            self.ws.close(1008)
            return
        self._send({"success": True})
        while True:
            text = self.ws.receive()
            if text is None:
                break
            try:
                message = json.loads(text)
            except ValueError:
                self._send({"type": "communicationWarning", "warning": "Received invalid JSON"})
                continue
            if isinstance(message, dict):
                self.dispatch(message)
        with self.lock:
            channels = list(self.channels.values())
        for c in channels:
            c.cancel()

    def _send(self, message):
        try:
            self.ws.send_json(message)
        except WebSocketClosed:
            pass

    def dispatch(self, message):
        kind = message.get("type")
        if kind == "rpcCall":
            self.rpc(message.get("callId"), message.get("endpoint"), message.get("parameter"))
        elif kind == "channelCreate":
            channel = Channel(self, message.get("channelId"), message.get("endpoint"))
            with self.lock:
                self.channels[channel.id] = channel
            self.standin.record("channel", channel.endpoint, message.get("creationParameter"))
            threading.Thread(target=self.run_channel, args=(channel, message.get("creationParameter")),
                             daemon=True).start()
        elif kind == "channelSend":
            with self.lock:
                channel = self.channels.get(message.get("channelId"))
            body = message.get("message") or {}
            if channel and body.get("type") == "cancel":
                self.standin.record("channel", "cancel",
                                    {"channelId": channel.id, "endpoint": channel.endpoint})
                channel.cancel()
        # channelAck, keepAlive and signal subscriptions need no answer here.

    def rpc(self, call_id, endpoint, parameter):
        self.standin.record("rpc", endpoint, parameter)
        handler = RPCS.get((self.namespace, endpoint)) or RPCS.get(("*", endpoint))
        try:
            if handler is None:
                raise ServerError("Unknown RPC endpoint %s/%s" % (self.namespace, endpoint))
            result = handler(self, parameter or {})
        except ServerError as e:
            self._send({"type": "rpcError", "callId": call_id, "error": e.payload()})
            return
        except Exception as e:  # a fault here must reach the test, not hang the client
            self._send({"type": "rpcError", "callId": call_id,
                        "error": {"title": "%s: %s" % (type(e).__name__, e)}})
            return
        reply = {"type": "rpcResult", "callId": call_id}
        if result is not None:
            reply["result"] = result
        self._send(reply)

    def run_channel(self, channel, parameter):
        handler = CHANNELS.get((self.namespace, channel.endpoint))
        try:
            if handler is None:
                raise ServerError("Unknown channel endpoint %s/%s" % (self.namespace, channel.endpoint))
            handler(self, channel, parameter or {})
            self.ws.send_json({"type": "channelClose", "channelId": channel.id})
        except ServerError as e:
            self._send({"type": "channelError", "channelId": channel.id, "error": e.payload()})
        except Dropped:
            self.ws.abort()
        except WebSocketClosed:
            pass
        except Exception as e:
            self._send({"type": "channelError", "channelId": channel.id,
                        "error": {"title": "%s: %s" % (type(e).__name__, e)}})
        finally:
            with self.lock:
                self.channels.pop(channel.id, None)

    @property
    def kind(self):
        return "embedding" if self.namespace == "embedding" else "llm"

    # --- RPCs ---

    def rpc_model_info(self, p):
        item, entry = self.standin.find_instance(p.get("specifier"), self.kind)
        return instance_info(item, entry)

    def rpc_load_config(self, p):
        item, _ = self.standin.find_instance(p.get("specifier"), self.kind)
        return load_config(item)

    def rpc_count_tokens(self, p):
        self.standin.find_instance(p.get("specifier"), self.kind)
        return {"tokenCount": count_tokens(str(p.get("inputString", "")))}

    def rpc_tokenize(self, p):
        self.standin.find_instance(p.get("specifier"), self.kind)
        text = str(p.get("inputString", ""))
        words = text.split() or [""]
        n = count_tokens(text)
        return {"tokens": [zlib.crc32(("%d:%s" % (i, words[i % len(words)])).encode()) % 32000
                           for i in range(n)]}

    def rpc_list_loaded(self, p):
        listing = self.standin.models()
        out = []
        for item in self.standin.state.read(listing):
            entry = self.standin.entry_of(item, listing)
            if entry.get("type", "llm") == self.kind:
                out.append(instance_info(item, entry))
        return out

    def rpc_unload(self, p):
        ident = p.get("identifier")
        if not self.standin.unload(ident):
            raise ServerError('Cannot find a model with the identifier "%s".' % ident,
                              {"code": "generic.noModelMatchingQuery",
                               "query": {"identifier": ident}, "loadedModelsSample": [],
                               "totalLoadedModels": len(self.standin.loaded())})
        return None

    def rpc_downloaded(self, p):
        return [model_info(e) for e in self.standin.listing() if e.get("type") in ("llm", "embedding")]

    # --- channels ---

    def _progress(self, channel, kind):
        def report(fraction):
            if channel.cancelled.is_set():
                raise ServerError("Model loading was cancelled.")
            channel.send({"type": kind, "progress": fraction})
        return report

    def ch_load(self, channel, p):
        key = p.get("modelKey")
        entry, item = self.standin.instance_for_load(key, stack_fields(p.get("loadConfigStack")),
                                                     p.get("identifier"), p.get("ttlMs"))
        channel.send({"type": "resolved", "info": model_info(entry)})
        item = self.standin.load(entry, item, self._progress(channel, "progress"),
                                 auto_identifier=not p.get("identifier"))
        channel.send({"type": "success", "info": instance_info(item, entry)})

    def ch_get_or_load(self, channel, p):
        ident = p.get("identifier")
        try:
            item, entry = self.standin.find_instance({"type": "query", "query": {"identifier": ident}},
                                                     self.kind)
        except ServerError:
            pass
        else:
            channel.send({"type": "alreadyLoaded", "info": instance_info(item, entry)})
            return
        entry, item = self.standin.instance_for_load(ident, stack_fields(p.get("loadConfigStack")),
                                                     None, p.get("loadTtlMs"))
        channel.send({"type": "startLoading", "identifier": item["identifier"],
                      "info": model_info(entry)})
        item = self.standin.load(entry, item, self._progress(channel, "loadProgress"),
                                 auto_identifier=True)
        channel.send({"type": "loadSuccess", "info": instance_info(item, entry)})

    def ch_predict(self, channel, p):
        item, entry = self.standin.find_instance(p.get("modelSpecifier"), "llm")
        fields = stack_fields(p.get("predictionConfigStack"))
        messages = ((p.get("history") or {}).get("messages")) or []
        prompt = "\n".join(message_text(m.get("content")) for m in messages if isinstance(m, dict))
        reply = self.standin.reply_for(item, entry,
                                       token_limit(fields.get("llm.prediction.maxPredictedTokens")),
                                       count_tokens(prompt),
                                       fields.get("llm.prediction.speculativeDecoding.draftModel"))
        channel.watch = watch = self.standin.watch(item["identifier"])
        if channel.cancelled.is_set():
            watch.stop("userStopped")
        try:
            channel.send({"type": "promptProcessingProgress", "progress": 0.0})

            def emit(i, text, drafted):
                if i == 0:
                    channel.send({"type": "promptProcessingProgress", "progress": 1.0})
                channel.send({"type": "fragment", "fragment": {
                    "content": text, "tokensCount": 1, "containsDrafted": drafted,
                    "reasoningType": "none"}})
            count, reason = reply.run(watch, emit)
        finally:
            self.standin.unwatch(watch)
        channel.send({"type": "success", "stats": reply.stats(count, reason),
                      "modelInfo": instance_info(item, entry), "loadModelConfig": load_config(item),
                      "predictionConfig": {"fields": [{"key": k, "value": v} for k, v in fields.items()]}})


RPCS = {
    ("*", "getModelInfo"): Session.rpc_model_info,
    ("*", "getLoadConfig"): Session.rpc_load_config,
    ("*", "countTokens"): Session.rpc_count_tokens,
    ("*", "tokenize"): Session.rpc_tokenize,
    ("*", "listLoaded"): Session.rpc_list_loaded,
    ("*", "unloadModel"): Session.rpc_unload,
    ("system", "listDownloadedModels"): Session.rpc_downloaded,
}
CHANNELS = {
    ("llm", "loadModel"): Session.ch_load,
    ("embedding", "loadModel"): Session.ch_load,
    ("llm", "getOrLoad"): Session.ch_get_or_load,
    ("embedding", "getOrLoad"): Session.ch_get_or_load,
    ("llm", "predict"): Session.ch_predict,
}
NAMESPACES = ("llm", "embedding", "system", "diagnostics", "files", "repository", "plugins")


# --- HTTP ------------------------------------------------------------------------------------

class HttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False


def rest_format(entry):
    return "mlx" if entry.get("format") == "safetensors" else entry.get("format") or "gguf"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "lms-standin"

    def log_message(self, *args):
        pass

    @property
    def standin(self):
        return self.server.standin

    def setup(self):
        super().setup()
        self.standin.track(self.connection, True)

    def finish(self):
        self.standin.track(self.connection, False)
        try:
            super().finish()
        except OSError:
            pass

    def send_json(self, value, status=200):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_MESSAGE:
            raise ValueError("request too large")
        return json.loads(self.rfile.read(n) or b"null")

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if self.headers.get("Upgrade", "").lower() == "websocket":
            return self.upgrade(path.strip("/"))
        self.standin.record("http", "GET " + path)
        if path == "/lmstudio-greeting":
            return self.send_json({"lmstudio": True})
        if path == "/api/v0/models":
            return self.send_json({"object": "list", "data": self.v0_models()})
        if path.startswith("/api/v0/models/"):
            wanted = path[len("/api/v0/models/"):]
            found = [m for m in self.v0_models() if m["id"] == wanted]
            if found:
                return self.send_json(found[0])
            return self.send_json({"error": 'Model "%s" not found' % wanted}, 404)
        if path == "/api/v1/models":
            return self.send_json({"models": self.v1_models()})
        if path == "/v1/models":
            return self.send_json({"object": "list", "data": [
                {"id": m["id"], "object": "model", "owned_by": "organization_owner"}
                for m in self.v0_models()]})
        self.unexpected()

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        try:
            body = self.body()
        except ValueError:
            self.standin.record("http", "POST " + path)
            return self.send_json({"error": "'body' is not valid JSON"}, 400)
        self.standin.record("http", "POST " + path, body)
        if path in ("/v1/chat/completions", "/api/v0/chat/completions"):
            return self.chat(body if isinstance(body, dict) else {}, path.startswith("/api/v0"))
        self.unexpected()

    def unexpected(self):
        # LM Studio answers unknown routes with 200 and this error text.
        self.send_json({"error": "Unexpected endpoint or method. (%s %s)" % (self.command, self.path)})

    # --- listings ---

    def v0_models(self):
        listing = self.standin.listing()
        loaded = self.standin.state.read(listing)
        out = []
        for entry in listing:
            mine = [i for i in loaded if self.standin.entry_of(i, listing) is entry]
            out.append(self.v0_entry(entry, entry["modelKey"], mine[0] if mine else None))
            out += [self.v0_entry(entry, i["identifier"], i) for i in mine
                    if i["identifier"] != entry["modelKey"]]
        return out

    @staticmethod
    def v0_entry(entry, ident, item):
        kind = entry.get("type")
        out = {"id": ident, "object": "model",
               "type": "embeddings" if kind == "embedding" else "vlm" if entry.get("vision") else "llm",
               "publisher": entry.get("publisher") or "", "arch": entry.get("architecture") or "",
               "compatibility_type": rest_format(entry),
               "quantization": (entry.get("quantization") or {}).get("name") or "",
               "state": "loaded" if item else "not-loaded",
               "max_context_length": int(entry.get("maxContextLength") or fake_lms.DEFAULT_CONTEXT)}
        if item:
            out["loaded_context_length"] = item["contextLength"]
        if entry.get("trainedForToolUse"):
            out["capabilities"] = ["tool_use"]
        return out

    def v1_models(self):
        listing = self.standin.listing()
        loaded = self.standin.state.read(listing)
        out = []
        for entry in listing:
            quant = entry.get("quantization") or {}
            model = {"type": entry.get("type") or "llm", "publisher": entry.get("publisher") or "",
                     "key": entry["modelKey"],
                     "display_name": entry.get("displayName") or entry["modelKey"],
                     "architecture": entry.get("architecture"),
                     "quantization": {"name": quant.get("name"), "bits_per_weight": quant.get("bits")}
                     if quant else None,
                     "size_bytes": int(entry.get("sizeBytes") or 0),
                     "params_string": entry.get("paramsString"),
                     "loaded_instances": [{"id": i["identifier"],
                                           "config": {"context_length": i["contextLength"]}}
                                          for i in loaded if self.standin.entry_of(i, listing) is entry],
                     "max_context_length": int(entry.get("maxContextLength") or fake_lms.DEFAULT_CONTEXT),
                     "format": rest_format(entry)}
            if model["type"] == "llm":
                model["capabilities"] = {"vision": bool(entry.get("vision")),
                                         "trained_for_tool_use": bool(entry.get("trainedForToolUse"))}
                model["description"] = None
            if entry.get("variants"):
                model["variants"] = entry["variants"]
                model["selected_variant"] = entry.get("selectedVariant")
            out.append(model)
        return out

    # --- chat completions ---

    def chat_error(self, status, message, code=None):
        self.send_json({"error": {"message": message, "type": "invalid_request_error",
                                  "param": "model" if code else None, "code": code}}, status)

    def chat(self, body, v0):
        name = body.get("model")
        standin = self.standin
        try:
            if name:
                item, entry = standin.find_instance({"type": "query", "query": {"identifier": name}})
            else:
                item, entry = standin.find_instance({"type": "query", "query": {}})
        except ServerError:
            if not name:
                return self.chat_error(400, "No models loaded. Please load a model in the developer "
                                            "page or use the 'lms load' command.")
            try:
                ttl = body.get("ttl")
                entry, item = standin.instance_for_load(name, {}, None,
                                                        int(ttl) * 1000 if isinstance(ttl, int) else None)
                item = standin.load(entry, item, lambda fraction: None, auto_identifier=True)
            except ServerError as e:
                if entry_missing(standin, name):
                    return self.chat_error(404, 'Model "%s" not found. Please specify a valid model.'
                                           % name, "model_not_found")
                return self.chat_error(400, "Failed to load model \"%s\". Error: %s" % (name, e.title))
        messages = body.get("messages") if isinstance(body.get("messages"), list) else []
        prompt = "\n".join(message_text(m.get("content")) for m in messages if isinstance(m, dict))
        limit = body.get("max_tokens")
        limit = limit if isinstance(limit, int) and not isinstance(limit, bool) and limit > 0 else None
        settings = standin.settings(entry, item)
        asked = [message_text(m.get("content")) for m in messages
                 if isinstance(m, dict) and m.get("role") == "user"]
        script = None if body.get("stream") else scripted(settings, asked[-1] if asked else "")
        if script is None:
            reply = standin.reply_for(item, entry, limit, count_tokens(prompt), body.get("draft_model"))
        else:
            reply = script_reply(settings, script, limit, count_tokens(prompt))
        model = item["identifier"]
        head = {"id": "chatcmpl-" + uuid.uuid4().hex[:20], "created": int(time.time()), "model": model,
                "system_fingerprint": model}
        watch = standin.watch(item["identifier"])
        release = standin.slot(item["identifier"], settings.get("parallel"), watch) or (lambda: None)
        started = time.monotonic()
        try:
            if body.get("stream"):
                self.chat_stream(body, reply, watch, head)
            else:
                self.chat_whole(reply, watch, head, entry, v0, started, script)
        except Dropped:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        finally:
            release()
            standin.unwatch(watch)

    def chat_whole(self, reply, watch, head, entry, v0, started, script=None):
        words = []
        count, reason = reply.run(watch, lambda i, text, drafted: words.append(text))
        message = {"role": "assistant", "content": "".join(words), "tool_calls": []}
        finish = finish_reason(reason)
        if script is not None:
            message, finish = script_message(script, reason)
        out = dict(head, object="chat.completion", choices=[{
            "index": 0, "logprobs": None, "finish_reason": finish, "message": message}],
            usage=usage(reply, count), stats={})
        if v0:
            stats = {"tokens_per_second": reply.stats(count, reason)["tokensPerSecond"],
                     "time_to_first_token": reply.ttft,
                     "generation_time": round(time.monotonic() - started, 3), "stop_reason": reason}
            counts = reply.draft_counts(count)
            if counts:
                stats.update(draft_model=reply.draft_key, total_draft_tokens_count=counts[0],
                             accepted_draft_tokens_count=counts[1],
                             rejected_draft_tokens_count=counts[0] - counts[1],
                             ignored_draft_tokens_count=0)
            out["stats"] = stats
            out["model_info"] = {"arch": entry.get("architecture") or "",
                                 "quant": (entry.get("quantization") or {}).get("name") or "",
                                 "format": rest_format(entry),
                                 "context_length": self.loaded_context(head["model"])}
            out["runtime"] = RUNTIME
        self.send_json(out)

    def loaded_context(self, identifier):
        for item in self.standin.loaded():
            if item["identifier"] == identifier:
                return item["contextLength"]
        return None

    def chat_stream(self, body, reply, watch, head):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

        def event(choice_delta, finish=None):
            chunk = dict(head, object="chat.completion.chunk", choices=[
                {"index": 0, "delta": choice_delta, "logprobs": None, "finish_reason": finish}])
            self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
            self.wfile.flush()

        try:
            count, reason = reply.run(watch, lambda i, text, drafted: event(
                {"role": "assistant", "content": text} if i == 0 else {"content": text}))
            event({}, finish_reason(reason))
            if (body.get("stream_options") or {}).get("include_usage"):
                chunk = dict(head, object="chat.completion.chunk", choices=[],
                             usage=usage(reply, count))
                self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
            self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()
        except OSError:  # the client went away: stop generating
            watch.stop("userStopped")

    # --- WebSocket upgrade ---

    def upgrade(self, namespace):
        key = self.headers.get("Sec-WebSocket-Key")
        if namespace not in NAMESPACES or not key or self.headers.get("Sec-WebSocket-Version") != "13":
            self.send_json({"error": "Unexpected WebSocket request (%s)" % self.path}, 400)
            return
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.close_connection = True
        Session(self.standin, WebSocket(self.connection, self.rfile), namespace).run()


def entry_missing(standin, name):
    return fake_lms.find_model(standin.models(), name) is None


def scripted(settings, asked):
    """The scripted reply to the last user message `asked`: the first "chat" rule whose
    `contains` it holds, else a recall answer when "recall" is set and it hides codes; None
    for the filler reply."""
    for rule in settings.get("chat") or []:
        if isinstance(rule, dict) and str(rule.get("contains", "")) in asked:
            return rule
    mode = settings.get("recall")
    codes = RECALL_CODE.findall(asked) if mode else []
    if codes:
        if mode == "some":
            codes = codes[:-1]
        return {"content": ", ".join("%s=%s" % pair for pair in codes)}
    return None


def script_reply(settings, script, limit, prompt_tokens):
    """Timing of a scripted reply: its `tokens` (else the count of its texts) within the
    request's limit, with its own `slow_s` when it has one."""
    texts = [script.get(k) for k in ("content", "reasoning_content", "reasoning")]
    tokens = script.get("tokens")
    if not isinstance(tokens, int) or isinstance(tokens, bool) or tokens < 0:
        tokens = max(count_tokens(" ".join(t for t in texts if isinstance(t, str))), 1)
    if limit is not None:
        tokens = min(tokens, limit)
    timing = dict(settings)
    if "slow_s" in script:
        timing["slow_s"] = script["slow_s"]
    return Reply(timing, tokens, prompt_tokens)


def script_message(script, reason):
    """(message, finish reason) of a scripted reply; a reply cut short by a stop says "stop"."""
    message = {"role": "assistant", "content": script.get("content", ""), "tool_calls": []}
    for key in ("reasoning_content", "reasoning"):
        if key in script:
            message[key] = script[key]
    for n, call in enumerate(script.get("tool_calls") or []):
        arguments = call.get("arguments")
        message["tool_calls"].append({
            "id": "%d" % (100000000 + n), "type": "function",
            "function": {"name": call.get("name"), "arguments": arguments
                         if isinstance(arguments, str) else json.dumps(arguments)}})
    if reason in ("userStopped", "modelUnloaded"):
        return message, "stop"
    finish = script.get("finish_reason") or ("tool_calls" if message["tool_calls"] else "stop")
    return message, finish


def finish_reason(reason):
    return "length" if reason == "maxPredictedTokensReached" else "stop"


def usage(reply, count):
    return {"prompt_tokens": reply.prompt_tokens, "completion_tokens": count,
            "total_tokens": reply.prompt_tokens + count}


def main(argv=None):
    ap = argparse.ArgumentParser(description="Stand-in LM Studio server on 127.0.0.1.")
    ap.add_argument("--home", required=True, help="the LM Studio home (its rig/ folder holds the state)")
    ap.add_argument("--port", type=int, default=0, help="port to bind (0: a free one)")
    ap.add_argument("--port-file", help="file to write the port to once listening")
    args = ap.parse_args(argv)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    server = StandIn(args.home, args.port).start()
    if args.port_file:
        folder = os.path.dirname(os.path.abspath(args.port_file))
        fd, temp = tempfile.mkstemp(prefix=".port-", dir=folder)
        with os.fdopen(fd, "w") as f:
            f.write("%d\n" % server.port)
        os.replace(temp, args.port_file)
    print("LMS_SERVER %s" % server.url, flush=True)
    while not done.wait(0.5):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
