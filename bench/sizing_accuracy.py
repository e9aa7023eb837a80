#!/usr/bin/env python3
"""Sizing accuracy: the scan's weights and KV-cache figures against what llama.cpp (the engine
LM Studio runs for GGUF) allocates for the same files.

    python3 bench/sizing_accuracy.py --llama <llama.cpp build/bin> [--build-dir build-release]
                                     [--work build-bench/sizing]

Models: gpt2 and SmolLM2-135M-Instruct with their published config.json from the Hugging Face
cache, and the published shapes of gemma-3-270m-it (sliding window) and Qwen3-0.6B. Allocation
depends on the shapes, not on the weights, so every model is written here with the `gguf`
package (zero weights, a small byte-fallback vocabulary), as F16 and, through llama-quantize, as
Q8_0. Each is loaded CPU-only with flash attention at 2K, 8K and 32K, f16 and q8_0 caches, at
one sequence and at LM Studio's defaults (4 parallel sessions, unified cache, physical batch
512), and llama.cpp's logged KV cache sizes (both caches with sliding windows) and model buffers
are compared with the scan's `weights_bytes` and its cache at that context:
(kv_per_token_base x context + kv_fixed, the window capped at the context) x 0.53125 for q8_0.
Prints one table of ratios (scan / llama.cpp). Targets: KV within 1%, weights within 3%.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import urllib.request
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "rig"))

# Published shapes (config.json of each repository); gpt2 and SmolLM2 are read from the cache.
SHAPES = {
    "gpt2": {"repo": "openai-community/gpt2", "arch": "gpt2"},
    "smollm2-135m": {"repo": "HuggingFaceTB/SmolLM2-135M-Instruct", "arch": "llama"},
    "gemma-3-270m": {"arch": "gemma3", "hidden_size": 640, "num_hidden_layers": 18,
                     "num_attention_heads": 4, "num_key_value_heads": 1, "head_dim": 256,
                     "intermediate_size": 2048, "sliding_window": 512,
                     "max_position_embeddings": 32768},
    "qwen3-0.6b": {"arch": "qwen3", "hidden_size": 1024, "num_hidden_layers": 28,
                   "num_attention_heads": 16, "num_key_value_heads": 8, "head_dim": 128,
                   "intermediate_size": 3072, "max_position_embeddings": 40960},
}
CONTEXTS = (2048, 8192, 32768)
LAYOUTS = {"1 seq": {"parallel": 1, "unified": False},
           "4 unified": {"parallel": 4, "unified": True}}
MIB = 1024 ** 2


def published(name):
    shape = dict(SHAPES[name])
    repo = shape.pop("repo", None)
    if repo:
        url = "https://huggingface.co/%s/resolve/main/config.json" % repo
        with urllib.request.urlopen(url, timeout=60) as r:
            config = json.load(r)
        if shape["arch"] == "gpt2":
            shape.update(hidden_size=config["n_embd"], num_hidden_layers=config["n_layer"],
                         num_attention_heads=config["n_head"],
                         num_key_value_heads=config["n_head"], intermediate_size=4 * config["n_embd"],
                         max_position_embeddings=config["n_positions"])
        else:
            shape.update({k: config[k] for k in ("hidden_size", "num_hidden_layers", "num_attention_heads",
                                                 "num_key_value_heads", "intermediate_size",
                                                 "max_position_embeddings")})
        shape["source"] = repo
    else:
        shape["source"] = "published shape"
    shape.setdefault("head_dim", shape["hidden_size"] // shape["num_attention_heads"])
    return shape


def write_gguf(path, s):
    import gguf

    arch = s["arch"]
    w = gguf.GGUFWriter(str(path), arch)
    e, layers, heads, kv, hd, ff = (s["hidden_size"], s["num_hidden_layers"], s["num_attention_heads"],
                                    s["num_key_value_heads"], s["head_dim"], s["intermediate_size"])
    tokens = ["<unk>", "<s>", "</s>"] + ["<0x%02X>" % b for b in range(256)] + list("abcdefghijklmnopqrstuvwxyz ")
    vocab = len(tokens)
    w.add_context_length(s["max_position_embeddings"])
    w.add_embedding_length(e)
    w.add_block_count(layers)
    w.add_feed_forward_length(ff)
    w.add_head_count(heads)
    w.add_head_count_kv(kv)
    if arch == "gpt2":
        w.add_layer_norm_eps(1e-5)
    else:
        w.add_layer_norm_rms_eps(1e-6)
        w.add_key_length(hd)
        w.add_value_length(hd)
        w.add_rope_freq_base(10000.0)
    if arch == "gemma3":
        w.add_sliding_window(s["sliding_window"])
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores([0.0] * vocab)
    w.add_token_types([2, 3, 3] + [6] * 256 + [1] * 27)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_unk_token_id(0)

    def t(name, *ne):  # ggml order: ne0 first; numpy takes it reversed
        dtype = np.float32 if len(ne) == 1 else np.float16
        w.add_tensor(name, np.zeros(tuple(reversed(ne)), dtype=dtype))

    t("token_embd.weight", e, vocab)
    if arch == "gpt2":
        t("position_embd.weight", e, s["max_position_embeddings"])
    for i in range(layers):
        b = "blk.%d." % i
        t(b + "attn_norm.weight", e)
        if arch == "gpt2":
            t(b + "attn_norm.bias", e)
            t(b + "attn_qkv.weight", e, 3 * e)
            t(b + "attn_qkv.bias", 3 * e)
            t(b + "attn_output.weight", e, e)
            t(b + "attn_output.bias", e)
            t(b + "ffn_norm.weight", e)
            t(b + "ffn_norm.bias", e)
            t(b + "ffn_up.weight", e, ff)
            t(b + "ffn_up.bias", ff)
            t(b + "ffn_down.weight", ff, e)
            t(b + "ffn_down.bias", e)
            continue
        t(b + "attn_q.weight", e, heads * hd)
        t(b + "attn_k.weight", e, kv * hd)
        t(b + "attn_v.weight", e, kv * hd)
        t(b + "attn_output.weight", heads * hd, e)
        if arch in ("qwen3", "gemma3"):
            t(b + "attn_q_norm.weight", hd)
            t(b + "attn_k_norm.weight", hd)
        if arch == "gemma3":
            t(b + "post_attention_norm.weight", e)
            t(b + "post_ffw_norm.weight", e)
        t(b + "ffn_norm.weight", e)
        t(b + "ffn_gate.weight", e, ff)
        t(b + "ffn_up.weight", e, ff)
        t(b + "ffn_down.weight", ff, e)
    t("output_norm.weight", e)
    if arch == "gpt2":
        t("output_norm.bias", e)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def llama_figures(binary, model, context, cache, layout):
    """KV bytes (every cache llama.cpp logs) and model buffer bytes of one load."""
    args = [str(binary), "-m", str(model), "-c", str(context), "-fa", "on",
            "-ctk", cache, "-ctv", cache, "-ub", "512", "-b", "2048", "-t", "4",
            "-npl", str(layout["parallel"]), "-kvu" if layout["unified"] else "-no-kvu",
            "-npp", "1", "-ntg", "1", "--no-repack", "-v"]
    done = subprocess.run(args, capture_output=True, text=True, timeout=600)
    log = done.stdout + done.stderr
    kv = sum(float(m) for m in re.findall(r"llama_kv_cache: size = +([\d.]+) MiB", log)) * MIB
    weights = sum(float(m) for m in re.findall(r"model buffer size = +([\d.]+) MiB", log)) * MIB
    cells = re.findall(r"llama_kv_cache: size = +[\d.]+ MiB \( *(\d+) cells, *(\d+) layers", log)
    if not kv or not weights:
        raise RuntimeError("no figures from llama.cpp:\n" + log[-3000:])
    return kv, weights, cells


def scan_figures(driver, home, data, parallel):
    """The scan's variant rows of `home`, by concrete rel, with the load settings' sessions."""
    configs = home / ".internal" / "user-concrete-model-default-config"
    for f in (home / "models").rglob("*.gguf"):
        rel = f.relative_to(home / "models").as_posix()
        c = configs / (rel + ".json")
        c.parent.mkdir(parents=True, exist_ok=True)
        fields = [] if parallel is None else [
            {"key": "llm.load.numParallelSessions", "value": parallel},
            {"key": "llm.load.useUnifiedKvCache", "value": parallel > 1}]
        c.write_text(json.dumps({"load": {"fields": fields}}))
    text = "/api/scan\tnull\n"
    env = dict(os.environ, LORVANE_DATA_DIR=str(data), LMSTUDIO_HOME=str(home), PATH="/usr/bin:/bin")
    done = subprocess.run([str(driver)], input=text, capture_output=True, text=True, env=env, timeout=300)
    reply = json.loads(done.stdout.splitlines()[0])
    if not reply.get("ok"):
        raise RuntimeError("scan failed: %s" % reply)
    return {v["concrete"]: v for m in reply["reply"]["models"] for v in m["variants"]}


def scan_kv(v, context, cache):
    window = v.get("kv_window_tokens") or 0
    fixed = v["kv_fixed"] * (min(context, window) / window if window else 1)
    total = v["kv_per_token_base"] * context + fixed
    return total * (34 / 64 if cache == "q8_0" else 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--llama", required=True, help="llama.cpp build/bin with llama-batched-bench, llama-quantize")
    ap.add_argument("--build-dir", default=str(ROOT / "build-release"))
    ap.add_argument("--work", default=str(ROOT / "build-bench" / "sizing"))
    a = ap.parse_args()
    llama, work = Path(a.llama), Path(a.work)
    driver = Path(a.build_dir) / "bin" / "lorvane_request"
    home = work / "home"
    models = home / "models" / "bench"
    rows = []
    for name in SHAPES:
        shape = published(name)
        folder = models / (name + "-GGUF")
        folder.mkdir(parents=True, exist_ok=True)
        f16, q8 = folder / (name + "-F16.gguf"), folder / (name + "-Q8_0.gguf")
        if not f16.exists():
            write_gguf(f16, shape)
        if not q8.exists():
            subprocess.run([str(llama / "llama-quantize"), str(f16), str(q8), "Q8_0"], check=True,
                           capture_output=True)
        print("%s: %s, %d layers, %d/%d heads of %d" % (name, shape["source"], shape["num_hidden_layers"],
                                                        shape["num_attention_heads"],
                                                        shape["num_key_value_heads"], shape["head_dim"]),
              flush=True)
    scans = {label: scan_figures(driver, home, work / ("data-" + label.replace(" ", "-")), lay["parallel"])
             for label, lay in LAYOUTS.items()}
    print("\n%-14s %-6s %-9s %6s %5s  %12s %12s %7s   %s" % ("model", "file", "layout", "ctx", "cache",
                                                          "llama.cpp KV", "scan KV", "ratio", "weights ratio"))
    worst_kv = worst_w = 0.0
    for name in SHAPES:
        for kind in ("F16", "Q8_0"):
            rel = "bench/%s-GGUF/%s-%s.gguf" % (name, name, kind)
            model = home / "models" / rel
            for label, layout in LAYOUTS.items():
                v = scans[label][rel]
                for context in CONTEXTS:
                    for cache in ("f16", "q8_0"):
                        if kind == "Q8_0" and (cache == "q8_0" or context != 8192):
                            continue  # the cache does not depend on the weights' type
                        kv, weights, _ = llama_figures(llama / "llama-batched-bench", model, context, cache, layout)
                        kv_ratio = scan_kv(v, context, cache) / kv
                        w_ratio = v["weights_bytes"] / weights
                        worst_kv = max(worst_kv, abs(kv_ratio - 1))
                        worst_w = max(worst_w, abs(w_ratio - 1))
                        rows.append((name, kind, label, context, cache, kv, kv_ratio, w_ratio))
                        print("%-14s %-6s %-9s %6d %5s  %9.2f MiB %9.2f MiB %7.4f   %.4f" % (
                            name, kind, label, context, cache, kv / MIB, scan_kv(v, context, cache) / MIB,
                            kv_ratio, w_ratio), flush=True)
    print("\nworst KV deviation %.2f%% (target at most 1%%), worst weights deviation %.2f%% (target at most 3%%)"
          % (100 * worst_kv, 100 * worst_w))


if __name__ == "__main__":
    main()
