#!/usr/bin/env python3
"""Builds the sample LM Studio folder samples/lmstudio/ from the inputs in samples/.

Every model file holds its real header (GGUF: header, key/values and tensor infos, written
with the `gguf` package; safetensors: the 8-byte length and the JSON header) and is then
extended to its full nominal size, leaving the tensor data as a sparse hole. The folder is a
complete LM Studio home: settings.json (whose downloadsFolder names its models folder), the
hub manifests, per-model config files (copied only when missing, since a program run on the
folder may edit them) and rig/lms-ls.json, the `lms ls --json` listing with real sizes.

Running it again is cheap: a stamp of the inputs says whether the folder is up to date.

    python3 tests/rig/make_samples.py [--force]
"""

from __future__ import annotations

import argparse
import fcntl
import hashlib
import json
import os
import random
import shutil
import struct
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SAMPLES = REPO / "samples"
HOME = SAMPLES / "lmstudio"
MODELS = HOME / "models"
CONFIG_DIR = Path(".internal") / "user-concrete-model-default-config"
STAMP = HOME / ".built"

GGUF_ALIGNMENT = 32
SHARD_BYTES = 5 * 1024**3  # MLX conversions split weights at about 5 GB


# ---------------------------------------------------------------- vocabularies

def _bytes_to_unicode() -> list[str]:
    """GPT-2's printable stand-ins for the 256 byte values (byte-level BPE tokens)."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    out, n = {}, 0
    for b in range(256):
        if b in keep:
            out[b] = chr(b)
        else:
            out[b] = chr(256 + n)
            n += 1
    return [out[b] for b in range(256)]


SYLLABLES = ["a", "e", "i", "o", "u", "th", "er", "in", "an", "re", "on", "at", "en", "nd", "st", "es", "ing",
             "ion", "ed", "or", "al", "ar", "le", "ou", "it", "is", "ic", "as", "ent", "ro", "de", "co", "ma",
             "pro", "con", "per", "ver", "ter", "und", "sch", "zh", "qu", "ly", "ment", "ness", "ous", "ive"]


def vocabulary(name: str, recipe: dict) -> dict:
    """Deterministic token list, token types, merges (BPE) or scores (SentencePiece)."""
    rng = random.Random(name)
    special = list(recipe["special"])
    count = recipe["tokens"]
    style = recipe["style"]
    tokens: list[str] = []
    seen: set[str] = set()

    def add(t: str) -> None:
        if t not in seen and len(tokens) < count:
            seen.add(t)
            tokens.append(t)

    if style == "bpe":
        for t in _bytes_to_unicode():
            add(t)
    elif style == "spm":
        for b in range(256):
            add(f"<0x{b:02X}>")
    else:
        for c in "abcdefghijklmnopqrstuvwxyz0123456789.,;:!?'\"()-":
            add(c)
    base = len(tokens)
    while len(tokens) < count - len(special):
        word = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 3)))
        if style == "bpe":
            add(("Ġ" if rng.random() < 0.6 else "") + word)
        elif style == "spm":
            add(("▁" if rng.random() < 0.6 else "") + word)
        else:
            add(("##" if rng.random() < 0.3 else "") + word)
    for t in special:
        add(t)
    types = [3 if t in special else (6 if t.startswith("<0x") else 1) for t in tokens]
    out = {"tokens": tokens, "types": types}
    if style == "bpe":
        merges = []
        for t in tokens[base:len(tokens) - len(special)]:
            cut = max(1, len(t) // 2)
            merges.append(f"{t[:cut]} {t[cut:]}" if len(t) > 1 else f"{t} {t}")
        out["merges"] = merges
        out["model"] = "gpt2"
    elif style == "spm":
        out["scores"] = [-float(i) for i in range(len(tokens))]
        out["model"] = "llama"
    else:
        out["model"] = "bert"
    out["special"] = special
    return out


# ---------------------------------------------------------------- GGUF

def _gguf():
    import gguf  # the independent writer: PyPI's gguf package
    return gguf


def _typed(gguf, value):
    """(value, type, sub_type) for a catalog metadata value."""
    T = gguf.GGUFValueType
    if isinstance(value, dict):
        (kind, v), = value.items()
        names = {"u8": T.UINT8, "i8": T.INT8, "u16": T.UINT16, "i16": T.INT16, "u32": T.UINT32, "i32": T.INT32,
                 "u64": T.UINT64, "i64": T.INT64, "f32": T.FLOAT32, "f64": T.FLOAT64, "bool": T.BOOL, "str": T.STRING}
        return v, names[kind], None
    if isinstance(value, bool):
        return value, T.BOOL, None
    if isinstance(value, int):
        return value, T.UINT32, None
    if isinstance(value, float):
        return value, T.FLOAT32, None
    if isinstance(value, str):
        return value, T.STRING, None
    if isinstance(value, list):
        first = value[0]
        sub = T.BOOL if isinstance(first, bool) else T.INT32 if isinstance(first, int) else \
            T.FLOAT32 if isinstance(first, float) else T.STRING
        return value, T.ARRAY, sub
    raise ValueError(f"unsupported metadata value {value!r}")


def _qtype(gguf, name: str, cols: int):
    """The quantisation of a weight: the file's type where the row length allows, else Q8_0, else F16."""
    Q = gguf.GGMLQuantizationType
    want = getattr(Q, name)
    for t in (want, Q.Q8_0, Q.F16):
        if cols % gguf.GGML_QUANT_SIZES[t][0] == 0:
            return t
    return Q.F16


def _tensor_plan(model: dict) -> list[tuple[str, list[int], str]]:
    """Tensor infos (name, numpy-order shape, kind) where kind is 'w' (quantised), 'hi' (higher
    precision weight), 'f32' (norms) or 'f16' (projector weights)."""
    d = model["dims"]
    out: list[tuple[str, list[int], str]] = []
    if model.get("projector"):
        e, ff = d["embd"], d["ff"]
        out.append(("v.patch_embd.weight", [e, 3, 14, 14], "f16"))
        out.append(("v.position_embd.weight", [d["patches"], e], "f16"))
        for i in range(d["layers"]):
            for n in ("attn_q", "attn_k", "attn_v", "attn_out"):
                out.append((f"v.blk.{i}.{n}.weight", [e, e], "f16"))
            out.append((f"v.blk.{i}.ffn_up.weight", [ff, e], "f16"))
            out.append((f"v.blk.{i}.ffn_down.weight", [e, ff], "f16"))
            out.append((f"v.blk.{i}.ln1.weight", [e], "f32"))
            out.append((f"v.blk.{i}.ln2.weight", [e], "f32"))
        out.append(("mm.input_projection.weight", [e, d["proj"]], "f16"))
        return out
    e, ff, heads, kv, klen = d["embd"], d["ff"], d["heads"], d["kv"], d["klen"]
    experts, ff_exp, shared = d.get("experts", 0), d.get("ff_exp", 0), d.get("shared_ff", 0)
    attention = set(model.get("attention_layers", range(d["layers"])))
    out.append(("token_embd.weight", [d["vocab"], e], "hi"))
    for i in range(d["layers"]):
        b = f"blk.{i}"
        out.append((f"{b}.attn_norm.weight", [e], "f32"))
        if i in attention:
            out.append((f"{b}.attn_q.weight", [heads * klen, e], "w"))
            out.append((f"{b}.attn_k.weight", [kv * klen, e], "w"))
            out.append((f"{b}.attn_v.weight", [kv * klen, e], "w"))
            out.append((f"{b}.attn_output.weight", [e, heads * klen], "w"))
        else:
            inner = model["meta"].get(f"{model['arch']}.ssm.inner_size", 2 * e)
            out.append((f"{b}.ssm_in.weight", [2 * inner + 256, e], "w"))
            out.append((f"{b}.ssm_out.weight", [e, inner], "w"))
            out.append((f"{b}.ssm_norm.weight", [inner], "f32"))
        out.append((f"{b}.ffn_norm.weight", [e], "f32"))
        if experts and i >= d.get("dense_first", 0):
            out.append((f"{b}.ffn_gate_inp.weight", [experts, e], "f32"))
            out.append((f"{b}.ffn_gate_exps.weight", [experts, ff_exp, e], "w"))
            out.append((f"{b}.ffn_up_exps.weight", [experts, ff_exp, e], "w"))
            out.append((f"{b}.ffn_down_exps.weight", [experts, e, ff_exp], "w"))
            if shared:
                out.append((f"{b}.ffn_gate_shexp.weight", [shared, e], "w"))
                out.append((f"{b}.ffn_up_shexp.weight", [shared, e], "w"))
                out.append((f"{b}.ffn_down_shexp.weight", [e, shared], "w"))
        else:
            out.append((f"{b}.ffn_gate.weight", [ff, e], "w"))
            out.append((f"{b}.ffn_up.weight", [ff, e], "w"))
            out.append((f"{b}.ffn_down.weight", [e, ff], "w"))
    out.append(("output_norm.weight", [e], "f32"))
    if not d.get("tied"):
        out.append(("output.weight", [d["vocab"], e], "hi"))
    return out


def write_gguf(path: Path, model: dict, vocabs: dict) -> None:
    gguf = _gguf()
    import numpy
    Q = gguf.GGMLQuantizationType
    T = gguf.GGUFValueType
    path.parent.mkdir(parents=True, exist_ok=True)
    w = gguf.GGUFWriter(str(path), model["arch"])
    w.add_type("projector" if model.get("projector") else "model")
    w.add_name(model["name"])
    if "size_label" in model:
        w.add_size_label(model["size_label"])
    w.add_file_type(model["file_type"])
    w.add_quantization_version(gguf.GGML_QUANT_VERSION)
    for key, value in model["meta"].items():
        v, t, sub = _typed(gguf, value)
        w.add_key_value(key, v, t, sub_type=sub)
    arch = model["arch"]
    if "attention_layers" in model:
        layers, kv = model["dims"]["layers"], model["dims"]["kv"]
        att = set(model["attention_layers"])
        w.add_key_value(f"{arch}.attention.head_count_kv", [kv if i in att else 0 for i in range(layers)], T.ARRAY, sub_type=T.UINT32)
        w.add_key_value(f"{arch}.attention.recurrent_layers", [i not in att for i in range(layers)], T.ARRAY, sub_type=T.BOOL)
    if "vocab" in model:
        v = vocabs[model["vocab"]]
        w.add_tokenizer_model(v["model"])
        if v["model"] == "gpt2":
            w.add_tokenizer_pre({"llama3": "llama-bpe", "qwen2": "qwen2", "qwen3": "qwen2"}.get(model["vocab"], "default"))
        w.add_token_list(v["tokens"])
        w.add_token_types(v["types"])
        if "merges" in v:
            w.add_token_merges(v["merges"])
        if "scores" in v:
            w.add_token_scores(v["scores"])
        w.add_bos_token_id(v["tokens"].index(v["special"][0]))
        w.add_eos_token_id(v["tokens"].index(v["special"][1]))
        if model["vocab"] != "nomic":
            w.add_chat_template("{% for m in messages %}" + v["special"][-2] + "{{ m['role'] }}\n{{ m['content'] }}"
                                + v["special"][-1] + "\n{% endfor %}")

    quant = model.get("quant", "F16")
    high = {"Q4_K": "Q6_K"}.get(quant, quant)
    for name, shape, kind in _tensor_plan(model):
        cols = shape[-1]
        if kind == "f32":
            t = Q.F32
        elif kind == "f16":
            t = Q.F16
        else:
            t = _qtype(gguf, high if kind == "hi" else quant, cols)
        block, size = gguf.GGML_QUANT_SIZES[t]
        elements = 1
        for s in shape:
            elements *= s
        # Any dtype but uint8 makes the writer take the shape in elements, not bytes.
        w.add_tensor_info(name, shape, numpy.float32, elements // block * size, raw_dtype=t)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_ti_data_to_file()
    end_of_infos = w.fout[0].tell()
    data = 0
    last_end = 0
    for ti in w.tensors[0].values():
        last_end = data + ti.nbytes
        data += gguf.GGUFWriter.ggml_pad(ti.nbytes, GGUF_ALIGNMENT)
    w.close()
    start = gguf.GGUFWriter.ggml_pad(end_of_infos, GGUF_ALIGNMENT)
    os.truncate(path, start + last_end)


# ---------------------------------------------------------------- MLX / safetensors

def _layer_types(shorthand: str, layers: int) -> list[str]:
    if shorthand == "sliding5full1":
        return ["full_attention" if (i + 1) % 6 == 0 else "sliding_attention" for i in range(layers)]
    if shorthand == "linear3full1":
        return ["full_attention" if (i + 1) % 4 == 0 else "linear_attention" for i in range(layers)]
    raise ValueError(shorthand)


def _mlx_tensors(entry: dict, config: dict) -> list[tuple[str, str, list[int]]]:
    """(name, dtype, shape) of an MLX 4-bit conversion, in the order MLX writes them."""
    text = config.get("text_config", config)
    bits, group = entry["bits"], 64
    out: list[tuple[str, str, list[int]]] = []

    def linear(name: str, rows: int, cols: int, stack: int = 0) -> None:
        lead = [stack] if stack else []
        out.append((f"{name}.weight", "U32", lead + [rows, cols * bits // 32]))
        out.append((f"{name}.scales", "BF16", lead + [rows, cols // group]))
        out.append((f"{name}.biases", "BF16", lead + [rows, cols // group]))

    def norm(name: str, n: int) -> None:
        out.append((f"{name}.weight", "BF16", [n]))

    h = text["hidden_size"]
    heads = text["num_attention_heads"]
    kv = text.get("num_key_value_heads", heads)
    hd = text.get("head_dim", h // heads)
    ff = text["intermediate_size"]
    experts = text.get("n_routed_experts", text.get("num_experts", 0))
    moe_ff = text.get("moe_intermediate_size", 0)
    shared = text.get("shared_expert_intermediate_size", moe_ff * text.get("n_shared_experts", 0))
    first_dense = text.get("first_k_dense_replace", 0)
    types = text.get("layer_types") or ["full_attention"] * text["num_hidden_layers"]
    p = entry.get("prefix", "model.")

    def block(b: str, i: int, kind: str) -> None:
        norm(f"{b}.input_layernorm", h)
        if "kv_lora_rank" in text:
            rope, nope, vd, r = text["qk_rope_head_dim"], text["qk_nope_head_dim"], text["v_head_dim"], text["kv_lora_rank"]
            linear(f"{b}.self_attn.q_proj", heads * (nope + rope), h)
            linear(f"{b}.self_attn.kv_a_proj_with_mqa", r + rope, h)
            norm(f"{b}.self_attn.kv_a_layernorm", r)
            linear(f"{b}.self_attn.kv_b_proj", heads * (nope + vd), r)
            linear(f"{b}.self_attn.o_proj", h, heads * vd)
        elif kind == "linear_attention":
            kh, vh = text["linear_num_key_heads"], text["linear_num_value_heads"]
            kd, vd = text["linear_key_head_dim"], text["linear_value_head_dim"]
            linear(f"{b}.linear_attn.in_proj_qkvz", 2 * kh * kd + 2 * vh * vd, h)
            linear(f"{b}.linear_attn.in_proj_ba", 2 * vh, h)
            out.append((f"{b}.linear_attn.conv1d.weight", "BF16", [2 * kh * kd + vh * vd, 4, 1]))
            linear(f"{b}.linear_attn.out_proj", h, vh * vd)
        else:
            q_rows = heads * hd * (2 if text.get("model_type") == "qwen3_next" else 1)
            linear(f"{b}.self_attn.q_proj", q_rows, h)
            linear(f"{b}.self_attn.k_proj", kv * hd, h)
            linear(f"{b}.self_attn.v_proj", kv * hd, h)
            linear(f"{b}.self_attn.o_proj", h, heads * hd)
            if text.get("model_type") in ("qwen3", "qwen3_next", "gemma3_text"):
                norm(f"{b}.self_attn.q_norm", hd)
                norm(f"{b}.self_attn.k_norm", hd)
        norm(f"{b}.post_attention_layernorm", h)
        if experts and i >= first_dense:
            out.append((f"{b}.mlp.gate.weight", "BF16", [experts, h]))
            linear(f"{b}.mlp.switch_mlp.gate_proj", moe_ff, h, experts)
            linear(f"{b}.mlp.switch_mlp.up_proj", moe_ff, h, experts)
            linear(f"{b}.mlp.switch_mlp.down_proj", h, moe_ff, experts)
            if shared:
                linear(f"{b}.mlp.shared_experts.gate_proj", shared, h)
                linear(f"{b}.mlp.shared_experts.up_proj", shared, h)
                linear(f"{b}.mlp.shared_experts.down_proj", h, shared)
        else:
            linear(f"{b}.mlp.gate_proj", ff, h)
            linear(f"{b}.mlp.up_proj", ff, h)
            linear(f"{b}.mlp.down_proj", h, ff)

    linear(f"{p}embed_tokens", text["vocab_size"], h)
    for i, kind in enumerate(types):
        block(f"{p}layers.{i}", i, kind)
    norm(f"{p}norm", h)
    if not text.get("tie_word_embeddings", config.get("tie_word_embeddings", False)):
        linear("lm_head" if p == "model." else "language_model.lm_head", text["vocab_size"], h)
    if entry.get("mtp_tensors"):
        linear("mtp.fc", h, 2 * h)
        norm("mtp.pre_fc_norm_embedding", h)
        norm("mtp.pre_fc_norm_hidden", h)
        block("mtp.layers.0", 1, "full_attention")
        norm("mtp.norm", h)
    if "vision" in entry:
        v = entry["vision"]
        vb = "vision_tower.vision_model"
        out.append((f"{vb}.embeddings.patch_embedding.weight", "BF16", [v["hidden"], 14, 14, 3]))
        out.append((f"{vb}.embeddings.position_embedding.weight", "BF16", [4096, v["hidden"]]))
        for i in range(v["layers"]):
            lb = f"{vb}.encoder.layers.{i}"
            for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
                out.append((f"{lb}.self_attn.{n}.weight", "BF16", [v["hidden"], v["hidden"]]))
            out.append((f"{lb}.mlp.fc1.weight", "BF16", [v["ff"], v["hidden"]]))
            out.append((f"{lb}.mlp.fc2.weight", "BF16", [v["hidden"], v["ff"]]))
        out.append(("multi_modal_projector.mm_input_projection_weight", "BF16", [v["hidden"], h]))
    return out


DTYPE_BYTES = {"U32": 4, "BF16": 2, "F32": 4, "F16": 2}


def write_mlx(folder: Path, entry: dict, vocabs: dict) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    config = json.loads(json.dumps(entry["config"]))
    text = config.get("text_config", config)
    if isinstance(text.get("layer_types"), str):
        text["layer_types"] = _layer_types(text["layer_types"], text["num_hidden_layers"])
    tensors = _mlx_tensors(entry, config)

    shards: list[list[tuple[str, str, list[int], int]]] = [[]]
    used = 0
    for name, dtype, shape in tensors:
        n = DTYPE_BYTES[dtype]
        for s in shape:
            n *= s
        if used + n > SHARD_BYTES and shards[-1]:
            shards.append([])
            used = 0
        shards[-1].append((name, dtype, shape, n))
        used += n
    total = sum(t[3] for s in shards for t in s)
    weight_map = {}
    for k, shard in enumerate(shards):
        fname = "model.safetensors" if len(shards) == 1 else f"model-{k + 1:05d}-of-{len(shards):05d}.safetensors"
        header: dict = {"__metadata__": {"format": "mlx"}}
        offset = 0
        for name, dtype, shape, n in shard:
            header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + n]}
            offset += n
            weight_map[name] = fname
        raw = json.dumps(header, separators=(",", ":")).encode()
        raw += b" " * (-len(raw) % 8)
        path = folder / fname
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(raw)))
            f.write(raw)
        os.truncate(path, 8 + len(raw) + offset)
    (folder / "model.safetensors.index.json").write_text(
        json.dumps({"metadata": {"total_size": total}, "weight_map": dict(sorted(weight_map.items()))}, indent=2) + "\n")
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n")

    v = vocabs[entry["vocab"]]
    tok = {"version": "1.0", "added_tokens": [{"id": v["tokens"].index(s), "content": s, "special": True} for s in v["special"]],
           "model": {"type": "BPE", "vocab": {t: i for i, t in enumerate(v["tokens"][:512])}, "merges": v.get("merges", [])[:256]}}
    (folder / "tokenizer.json").write_text(json.dumps(tok, ensure_ascii=False) + "\n")
    (folder / "tokenizer_config.json").write_text(json.dumps(
        {"bos_token": v["special"][0], "eos_token": v["special"][1], "model_max_length": text.get("max_position_embeddings", 8192)},
        indent=2) + "\n")
    (folder / "generation_config.json").write_text(json.dumps({"do_sample": True, "eos_token_id": 1}, indent=2) + "\n")


# ---------------------------------------------------------------- the folder

def _stamp() -> str:
    h = hashlib.sha256()
    for p in [Path(__file__).resolve(), SAMPLES / "catalog.json", SAMPLES / "lms-ls.json"]:
        h.update(p.read_bytes())
    h.update(str(HOME.resolve()).encode())
    return h.hexdigest()


def _folder_size(path: Path) -> int:
    return sum(p.stat().st_size for p in path.iterdir() if p.is_file())


def build(force: bool = False, quiet: bool = False) -> Path:
    """Makes samples/lmstudio/ when it is missing or out of date; returns its path. Tests run in
    parallel may call it at once: a lock file lets one build while the others wait."""
    HOME.mkdir(parents=True, exist_ok=True)
    with open(HOME / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _build_locked(force, quiet)


def _build_locked(force: bool, quiet: bool) -> Path:
    stamp = _stamp()
    if not force and STAMP.exists() and STAMP.read_text().strip() == stamp and MODELS.is_dir():
        return HOME
    if not quiet:
        print(f"building the sample LM Studio folder in {HOME}", file=sys.stderr)
    catalog = json.loads((SAMPLES / "catalog.json").read_text())
    vocabs = {name: vocabulary(name, recipe) for name, recipe in catalog["vocabularies"].items()}
    for sub in ("models", "hub", "rig"):
        shutil.rmtree(HOME / sub, ignore_errors=True)
    STAMP.unlink(missing_ok=True)

    for model in catalog["gguf"]:
        write_gguf(MODELS / model["rel"], model, vocabs)
    for entry in catalog["safetensors"]:
        write_mlx(MODELS / entry["rel"], entry, vocabs)

    shutil.copytree(SAMPLES / "hub", HOME / "hub")
    configs = HOME / CONFIG_DIR
    for src in sorted((SAMPLES / "config").rglob("*.json")):
        dst = configs / src.relative_to(SAMPLES / "config")
        if not dst.exists():
            dst.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(src, dst)

    listing = json.loads((SAMPLES / "lms-ls.json").read_text())
    hub_keys = {}
    for manifest in (SAMPLES / "hub" / "models").glob("*/*/manifest.json"):
        m = json.loads(manifest.read_text())
        hub_keys[f"{m['owner']}/{m['name']}"] = [k for d in m.get("dependencies", []) if d.get("purpose") == "baseModel"
                                                 for k in d.get("modelKeys", [])]
    for item in listing:
        if item.get("sizeBytes") is not None:
            continue
        target = MODELS / item["path"]
        if item["path"] in hub_keys:
            # A hub entry's size is that of its selected variant.
            want = item["selectedVariant"].split("@", 1)[1]
            files = [p for p in MODELS.rglob("*.gguf") if want in p.name.lower()
                     and any(str(p.relative_to(MODELS)).lower().startswith(k.lower() + "/") for k in hub_keys[item["path"]])]
            item["sizeBytes"] = files[0].stat().st_size
        elif target.is_dir():
            item["sizeBytes"] = _folder_size(target)
        else:
            item["sizeBytes"] = target.stat().st_size
    (HOME / "rig").mkdir(parents=True, exist_ok=True)
    (HOME / "rig" / "lms-ls.json").write_text(json.dumps(listing, separators=(",", ":")) + "\n")
    (HOME / "settings.json").write_text(json.dumps({"downloadsFolder": str(MODELS.resolve())}, indent=2) + "\n")
    STAMP.write_text(stamp + "\n")
    return HOME


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--force", action="store_true", help="rebuild even when the folder is up to date")
    args = ap.parse_args()
    home = build(force=args.force)
    print(home)
    return 0


if __name__ == "__main__":
    sys.exit(main())
