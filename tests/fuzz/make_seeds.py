#!/usr/bin/env python3
"""Writes a few small, well-formed GGUF headers into the given folder as the fuzzer's seeds:
every value type, kept and streamed arrays, the token list and dropped tokenizer keys."""

import struct
import sys
from pathlib import Path


def s(text):
    b = text.encode() if isinstance(text, str) else text
    return struct.pack("<Q", len(b)) + b


FORMATS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}


def value(kind, v):
    if kind in FORMATS:
        return struct.pack(FORMATS[kind], v)
    if kind == 8:
        return s(v)
    inner, items = v
    return struct.pack("<IQ", inner, len(items)) + b"".join(value(inner, x) for x in items)


def header(pairs, version=3):
    out = b"GGUF" + struct.pack("<IQQ", version, 0, len(pairs))
    for key, kind, v in pairs:
        out += s(key) + struct.pack("<I", kind) + value(kind, v)
    return out


def main(dest):
    dest = Path(dest)
    dest.mkdir(parents=True, exist_ok=True)
    scalars = [(f"k.{k}", k, v) for k, v in [(0, 255), (1, -1), (2, 65535), (3, -2), (4, 7), (5, -7), (6, 0.5),
                                             (7, True), (8, "text"), (10, 2**64 - 1), (11, -(2**63)), (12, 0.25)]]
    seeds = {
        "scalars": header(scalars),
        "tokens": header([("general.architecture", 8, "llama"), ("tokenizer.ggml.tokens", 9, (8, ["<s>", "a", "bc"])),
                          ("tokenizer.ggml.merges", 9, (8, ["a b"] * 3)), ("tokenizer.chat_template", 8, "{{x}}")]),
        "arrays": header([("small", 9, (5, list(range(8)))), ("long", 9, (6, [1.0] * 1100)),
                          ("names", 9, (8, ["x", "y"])), ("empty", 9, (4, []))]),
        "int-tokens": header([("tokenizer.ggml.tokens", 9, (4, [1, 2, 3]))]),
        "v2": header([("general.name", 8, b"n\xffme")], version=2),
    }
    for name, data in seeds.items():
        (dest / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])
