"""Our GGUF reader and folder scan checked against independent readers on the sample folder:
the `gguf` package's GGUFReader for GGUF headers and the `safetensors` package for shard
headers. Our side runs as the gguf_dump tool (tests/rig/gguf_dump.cpp)."""

import hashlib
import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "rig"))
import make_samples  # noqa: E402

MODELS = make_samples.MODELS


def _dump_tool():
    env = os.environ.get("LORVANE_GGUF_DUMP")
    candidates = [Path(env)] if env else [ROOT / d / "bin" / "gguf_dump" for d in ("build", "build-lib", "build-asan")]
    for c in candidates:
        if c.is_file():
            return c
    pytest.fail("gguf_dump is not built (ninja -C build gguf_dump, or set LORVANE_GGUF_DUMP)")


@pytest.fixture(scope="module")
def samples():
    make_samples.build(quiet=True)
    return sorted(MODELS.rglob("*.gguf"))


@pytest.fixture(scope="module")
def ours(samples):
    out = subprocess.run([str(_dump_tool()), *map(str, samples)], capture_output=True, check=True, text=True).stdout
    return {Path(line["path"]): line for line in map(json.loads, out.splitlines())}


def _independent(path):
    """The metadata map by the rules of our reader, built from GGUFReader's fields: the
    tokenizer filter, the token fingerprint, arrays over 1,024 or empty as None. Values are
    (type name, value) so that 32-bit floats are compared as 32-bit floats."""
    from gguf import GGUFReader, GGUFValueType as T

    reader = GGUFReader(path)
    out = {}
    for name, field in reader.fields.items():
        if name.startswith("GGUF."):
            continue  # the reader's own pseudo-fields (version and counts)
        kind = field.types[0]
        if name == "tokenizer.ggml.tokens" and kind == T.ARRAY and field.types[1] == T.STRING:
            digest = hashlib.sha256()
            for i in field.data:
                token = bytes(field.parts[i])
                digest.update(struct.pack("<Q", len(token)) + token)
            out["_vocab"] = ("vocab", {"size": len(field.data), "sha256": digest.hexdigest()[:16]})
            continue
        if name.startswith("tokenizer."):
            continue
        key = "_vocab" if name == "tokenizer.ggml.tokens" else name
        if kind == T.ARRAY:
            sub = field.types[1]
            if not field.data or len(field.data) > 1024:
                out[key] = ("null", None)
            else:
                out[key] = ("list", [_scalar(sub, field.parts[i]) for i in field.data])
        else:
            out[key] = _scalar(kind, field.parts[field.data[0]])
    return out


def _scalar(kind, part):
    from gguf import GGUFValueType as T
    if kind == T.STRING:
        return ("str", bytes(part).decode("utf-8", errors="replace"))
    if kind == T.FLOAT32:
        return ("f32", np.float32(part[0]))
    if kind == T.BOOL:
        return ("bool", bool(part[0]))
    if kind == T.FLOAT64:
        return ("f64", float(part[0]))
    return ("int", int(part[0]))


def _same(typed, value):
    kind, want = typed
    if kind == "f32":
        return isinstance(value, float) and np.float32(value) == want
    if kind == "list":
        return isinstance(value, list) and len(value) == len(want) and all(_same(w, v) for w, v in zip(want, value))
    if kind == "int":
        return isinstance(value, int) and not isinstance(value, bool) and value == want
    if kind == "f64":
        return isinstance(value, float) and value == want
    return value == want


def test_every_sample_header_matches_the_gguf_package(samples, ours):
    assert len(samples) >= 10
    for path in samples:
        mine = ours[path]
        assert "error" not in mine, (path, mine.get("error"))
        theirs = _independent(path)
        got = mine["gguf"]
        assert set(got) == set(theirs), path
        for key, typed in theirs.items():
            assert _same(typed, got[key]), (path.name, key, typed, got[key])


def test_fingerprints_pair_models_that_share_a_tokenizer(ours):
    def sha(rel):
        return ours[MODELS / rel]["gguf"].get("_vocab", {}).get("sha256")

    q25_7b = sha("lmstudio-community/Qwen2.5-7B-Instruct-GGUF/Qwen2.5-7B-Instruct-Q4_K_M.gguf")
    q25_05b = sha("lmstudio-community/Qwen2.5-0.5B-Instruct-GGUF/Qwen2.5-0.5B-Instruct-Q8_0.gguf")
    q3_8b = sha("lmstudio-community/Qwen3-8B-GGUF/Qwen3-8B-Q4_K_M.gguf")
    q3_next = sha("lmstudio-community/Qwen3-Next-80B-A3B-Instruct-GGUF/Qwen3-Next-80B-A3B-Instruct-Q4_K_M.gguf")
    llama = sha("lmstudio-community/Meta-Llama-3.1-8B-Instruct-GGUF/Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf")
    assert q25_7b == q25_05b and q3_8b == q3_next
    assert len({q25_7b, q3_8b, llama}) == 3
    assert sha("lmstudio-community/gemma-3-12b-it-GGUF/mmproj-model-f16.gguf") is None


def test_scan_of_the_sample_folder():
    out = subprocess.run([str(_dump_tool()), "--scan", str(MODELS)], capture_output=True, check=True, text=True).stdout
    entries = {e["rel"]: e for e in json.loads(out)}
    catalog = json.loads((make_samples.SAMPLES / "catalog.json").read_text())
    models = [m["rel"] for m in catalog["gguf"] if not m.get("projector")]
    folders = [m["rel"] for m in catalog["safetensors"]]
    assert sorted(entries) == sorted(models + folders)

    for rel in models:
        e = entries[rel]
        assert e["size_bytes"] == (MODELS / rel).stat().st_size
        assert e["vocab"] == e["gguf"]["_vocab"]
    gemma = entries["lmstudio-community/gemma-3-12b-it-GGUF/gemma-3-12b-it-Q4_K_M.gguf"]
    assert gemma["mmproj_bytes"] == [(MODELS / "lmstudio-community/gemma-3-12b-it-GGUF/mmproj-model-f16.gguf").stat().st_size]

    for rel in folders:
        e = entries[rel]
        assert e["format"] == "safetensors"
        assert e["size_bytes"] == sum(p.stat().st_size for p in (MODELS / rel).iterdir())
    arch = {rel: entries[rel]["arch"] for rel in folders}
    assert arch["mlx-community/Qwen3-Next-80B-A3B-Instruct-4bit"]["mtp"] == {"num_hidden_layers": 1}
    assert arch["mlx-community/Qwen3-Next-80B-A3B-Instruct-4bit"]["mtp_weights"] is True
    assert arch["mlx-community/GLM-4.5-Air-4bit"]["mtp"] == {"num_hidden_layers": 1}
    assert arch["mlx-community/GLM-4.5-Air-4bit"]["mtp_weights"] is False
    assert "mtp" not in arch["mlx-community/Llama-3.2-3B-Instruct-4bit"]
    gemma27 = arch["mlx-community/gemma-3-27b-it-4bit"]
    assert gemma27["top_model_type"] == "gemma3" and gemma27["model_type"] == "gemma3_text"
    assert gemma27["layer_types"].count("full_attention") == 10 and gemma27["sliding_window"] == 1024
    assert arch["mlx-community/DeepSeek-V2-Lite-Chat-4bit-mlx"]["kv_lora_rank"] == 512


def test_sample_shards_open_with_the_safetensors_package():
    from safetensors import safe_open

    make_samples.build(quiet=True)
    for index in MODELS.rglob("model.safetensors.index.json"):
        weight_map = json.loads(index.read_text())["weight_map"]
        names = set()
        for shard in sorted(index.parent.glob("*.safetensors")):
            with safe_open(str(shard), framework="numpy") as f:
                names |= set(f.keys())
        assert names == set(weight_map), index.parent.name


def test_sample_disk_use_is_small():
    make_samples.build(quiet=True)
    blocks = sum(p.stat().st_blocks * 512 for p in make_samples.HOME.rglob("*") if p.is_file())
    nominal = sum(p.stat().st_size for p in MODELS.rglob("*") if p.is_file())
    assert blocks < 20 * 1024**2
    assert nominal > 200 * 1024**3
