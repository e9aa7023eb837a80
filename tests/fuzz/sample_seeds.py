#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets from the sample LM Studio folder (samples/lmstudio,
built by tests/rig/make_samples.py):

    <dest>/config_document/ every per-model config file of the samples
    <dest>/agent_reply/   the agent's probe of the sample folder as ssh prints it, with a banner
                          before it, and a failure reply
    <dest>/safetensors/   each MLX folder's config.json, shard index and first shard header,
                          packed for FuzzedDataProvider (escaped strings, then raw bytes)
    <dest>/gguf/          the first megabyte of each sample GGUF file (its header, or the start
                          of a long one)

    python3 tests/fuzz/sample_seeds.py <dest>
"""

import json
import os
import struct
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "samples" / "lmstudio"
sys.path.insert(0, str(REPO))

from lorvane import agent  # noqa: E402

# The fuzzers' -max_len; seeds past it would be cut.
MAX_LEN = 1 << 20


def provider_string(data):
    """`data` as FuzzedDataProvider::ConsumeRandomLengthString reads it back."""
    return data.replace(b"\\", b"\\\\") + b"\\n"


def write(folder, name, data):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data[:MAX_LEN])


def config_seeds(dest):
    for path in sorted((SAMPLE / ".internal").rglob("*.json")) + sorted((REPO / "samples" / "config").rglob("*.json")):
        write(dest, "%s-%s" % (path.parent.name, path.name), path.read_bytes())


def agent_reply_seeds(dest):
    os.environ["LMSTUDIO_HOME"] = str(SAMPLE)
    reply = agent.handle({"op": "probe"})
    if reply.get("ok") and reply["result"].get("lms_ls") is None:
        # No lms here: the listing the fake lms would print.
        reply["result"]["lms_ls"] = json.loads((SAMPLE / "rig" / "lms-ls.json").read_text())
    text = (agent.BEGIN_MARKER + agent.reply_text(reply) + agent.END_MARKER + "\n").encode()
    write(dest, "probe", text)
    write(dest, "probe-after-banner", b"Welcome\n" + agent.BEGIN_MARKER.encode() + b"{}" +
          agent.END_MARKER.encode() + b"\n" + text)
    failed = agent.handle({"op": "explode"})
    write(dest, "failure", (agent.BEGIN_MARKER + agent.reply_text(failed) + agent.END_MARKER).encode())


def safetensors_seeds(dest):
    for folder in sorted(p.parent for p in (SAMPLE / "models").glob("*/*/config.json")):
        config = (folder / "config.json").read_bytes()
        index_path = folder / "model.safetensors.index.json"
        index = index_path.read_bytes() if index_path.exists() else b""
        shards = sorted(folder.glob("*.safetensors"))
        header = b""
        if shards:
            with open(shards[0], "rb") as f:
                head = f.read(8)
                if len(head) == 8:
                    header = head + f.read(min(struct.unpack("<Q", head)[0], MAX_LEN))
        write(dest, folder.name, provider_string(config) + provider_string(index) + header)


def gguf_seeds(dest):
    for path in sorted((SAMPLE / "models").rglob("*.gguf")):
        with open(path, "rb") as f:
            write(dest, path.name, f.read(MAX_LEN))


def main(dest):
    dest = Path(dest)
    if not (SAMPLE / ".built").exists():
        sys.exit("the sample folder is missing: run python3 tests/rig/make_samples.py")
    config_seeds(dest / "config_document")
    agent_reply_seeds(dest / "agent_reply")
    safetensors_seeds(dest / "safetensors")
    gguf_seeds(dest / "gguf")


if __name__ == "__main__":
    main(sys.argv[1])
