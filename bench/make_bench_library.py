#!/usr/bin/env python3
"""Generates the GGUF reader's benchmark library: 80 realistic model headers in 8 tokenizer
families (vocabularies of 49,152 to 262,144 tokens, each with its merges and token types),
about 300 tensor infos each, extended to full size as sparse files.

    python3 bench/make_bench_library.py [folder, default build-bench/library]

Beside the files it writes index.json: for each file its family, the byte length of the
key/value header (what our reader reads) and the span of the token list (what it hashes),
so that the benchmark's floor can read exactly those bytes. Skips work when index.json is
already there for the same generator."""

from __future__ import annotations

import hashlib
import json
import os
import random
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FAMILIES = [  # name, tokenizer vocabulary, architecture, (layers, embd, heads, kv heads, ff)
    ("smollm", 49152, "llama", (32, 2048, 32, 32, 8192)),
    ("deepseek", 65536, "llama", (30, 4096, 32, 32, 11008)),
    ("granite", 100352, "granite", (40, 4096, 32, 8, 12800)),
    ("llama3", 128256, "llama", (32, 4096, 32, 8, 14336)),
    ("glm4", 151552, "glm4", (40, 4096, 32, 2, 13696)),
    ("qwen", 151936, "qwen2", (28, 3584, 28, 4, 18944)),
    ("o200k", 200064, "gpt-oss", (24, 2880, 64, 8, 2880)),
    ("gemma3", 262144, "gemma3", (34, 2560, 8, 4, 10240)),
]
# name, general.file_type, ggml type of the weights, its block (elements, bytes)
QUANTS = [("Q4_K_M", 15, 12, (256, 144)), ("Q5_K_M", 17, 13, (256, 176)), ("Q6_K", 18, 14, (256, 210)),
          ("Q8_0", 7, 8, (32, 34)), ("Q3_K_L", 13, 11, (256, 110)), ("IQ4_XS", 30, 23, (256, 136)),
          ("Q4_0", 2, 2, (32, 18)), ("Q5_0", 8, 6, (32, 22)), ("Q2_K", 10, 10, (256, 84)), ("F16", 1, 1, (1, 2))]


def s(text: str | bytes) -> bytes:
    b = text.encode() if isinstance(text, str) else text
    return struct.pack("<Q", len(b)) + b


def kv(key: str, kind: int, payload: bytes) -> bytes:
    return s(key) + struct.pack("<I", kind) + payload


def u32(key, v):
    return kv(key, 4, struct.pack("<I", v))


def f32(key, v):
    return kv(key, 6, struct.pack("<f", v))


def text(key, v):
    return kv(key, 8, s(v))


def tokens_of(family: str, n: int) -> list[bytes]:
    rng = random.Random(family)
    letters = "abcdefghijklmnopqrstuvwxyzĠ▁"
    out, seen = [], set()
    while len(out) < n:
        t = "".join(rng.choice(letters) for _ in range(rng.randint(2, 9))).encode()
        if t not in seen:
            seen.add(t)
            out.append(t)
    return out


def build_file(path: Path, family, quant, tokens: list[bytes]) -> dict:
    name, vocab, arch, (layers, embd, heads, kv_heads, ff) = family
    qname, ftype, wtype, (block, block_bytes) = quant
    head = []
    head.append(text("general.architecture", arch))
    head.append(text("general.type", "model"))
    head.append(text("general.name", f"{name} {qname}"))
    head.append(u32("general.file_type", ftype))
    head.append(u32("general.quantization_version", 2))
    for k, v in [("block_count", layers), ("context_length", 131072), ("embedding_length", embd),
                 ("feed_forward_length", ff), ("attention.head_count", heads), ("attention.head_count_kv", kv_heads),
                 ("vocab_size", vocab)]:
        head.append(u32(f"{arch}.{k}", v))
    head.append(f32(f"{arch}.rope.freq_base", 500000.0))
    head.append(f32(f"{arch}.attention.layer_norm_rms_epsilon", 1e-5))
    head.append(text("tokenizer.ggml.model", "gpt2"))
    head.append(text("tokenizer.ggml.pre", name))
    before_tokens = b"".join(head) + s("tokenizer.ggml.tokens") + struct.pack("<IIQ", 9, 8, len(tokens))
    token_bytes = b"".join(struct.pack("<Q", len(t)) + t for t in tokens)
    rest = [kv("tokenizer.ggml.token_type", 9, struct.pack("<IQ", 5, len(tokens)) + struct.pack(f"<{len(tokens)}i", *([1] * len(tokens))))]
    merges = [t[: len(t) // 2] + b" " + t[len(t) // 2:] for t in tokens[: len(tokens) - 256]]
    rest.append(kv("tokenizer.ggml.merges", 9, struct.pack("<IQ", 8, len(merges)) + b"".join(s(m) for m in merges)))
    rest.append(u32("tokenizer.ggml.bos_token_id", 1))
    rest.append(u32("tokenizer.ggml.eos_token_id", 2))
    rest.append(text("tokenizer.chat_template", "{% for m in messages %}{{ m['content'] }}{% endfor %}" * 20))
    pairs = len(head) + 1 + len(rest)
    start = b"GGUF" + struct.pack("<IQQ", 3, 0, pairs)  # tensor count patched below
    kv_bytes = before_tokens + token_bytes + b"".join(rest)

    infos, offset = [], 0
    shapes = [("token_embd.weight", [embd, vocab])]
    for i in range(layers):
        for n, shape in [("attn_norm", [embd]), ("attn_q", [embd, heads * 128]), ("attn_k", [embd, kv_heads * 128]),
                         ("attn_v", [embd, kv_heads * 128]), ("attn_output", [heads * 128, embd]), ("ffn_norm", [embd]),
                         ("ffn_gate", [embd, ff]), ("ffn_up", [embd, ff]), ("ffn_down", [ff, embd])]:
            shapes.append((f"blk.{i}.{n}.weight", shape))
    shapes += [("output_norm.weight", [embd]), ("output.weight", [embd, vocab])]
    for tname, shape in shapes:
        count = 1
        for d in shape:
            count *= d
        if len(shape) == 1:
            ttype, nbytes = 0, count * 4  # F32 norms
        elif shape[0] % block == 0:
            ttype, nbytes = wtype, count // block * block_bytes
        else:  # rows that the block does not divide fall back to Q8_0, as llama.cpp's quantizer does
            ttype, nbytes = 8, count // 32 * 34
        infos.append(s(tname) + struct.pack("<I", len(shape)) + b"".join(struct.pack("<Q", d) for d in shape)
                     + struct.pack("<IQ", ttype, offset))
        offset += (nbytes + 31) // 32 * 32
    start = b"GGUF" + struct.pack("<IQQ", 3, len(infos), pairs)
    data = start + kv_bytes + b"".join(infos)
    data += b"\0" * (-len(data) % 32)
    path.write_bytes(data)
    os.truncate(path, len(data) + offset)
    token_start = len(start) + len(before_tokens)
    return {"file": path.name, "family": name, "header_bytes": len(start) + len(kv_bytes),
            "token_span": [token_start, len(token_bytes)], "tokens": len(tokens), "tensors": len(infos)}


def build(folder: Path) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    stamp = hashlib.sha256(Path(__file__).read_bytes()).hexdigest()
    index_path = folder / "index.json"
    if index_path.exists():
        index = json.loads(index_path.read_text())
        if index.get("stamp") == stamp and all((folder / f["file"]).exists() for f in index["files"]):
            return index_path
    files = []
    for family in FAMILIES:
        tokens = tokens_of(family[0], family[1])
        for quant in QUANTS:
            path = folder / f"{family[0]}-{quant[0]}.gguf"
            files.append(build_file(path, family, quant, tokens))
    index_path.write_text(json.dumps({"stamp": stamp, "files": files}, indent=1) + "\n")
    return index_path


if __name__ == "__main__":
    dest = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build-bench" / "library"
    print(build(dest))
