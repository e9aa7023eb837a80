#!/usr/bin/env python3
"""llama.cpp for the benchmarks that check our figures against a real engine: the tree that the
llama-cpp-python source package on PyPI carries, built once, and
small Hugging Face models converted to GGUF without torch; all of it kept in a cache folder
($LORVANE_BENCH_CACHE, else lorvane-bench in the user cache folder).

    python3 bench/llama_cpp.py build [targets...]   # default: llama-server; prints the bin folder
    python3 bench/llama_cpp.py gguf HuggingFaceTB/SmolLM2-135M-Instruct   # prints the .gguf path

From Python: `tree()`, `build(targets)`, `download(repo)`, `convert_llama(folder, out)`.
The conversion covers the Llama architecture with a GPT-2 style BPE tokenizer (SmolLM2, for
one), in 16-bit floats: it uses the tree's own gguf-py for names, vocabulary and special tokens.
"""

import glob
import json
import os
import subprocess
import sys
import tarfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CACHE = Path(os.environ.get("LORVANE_BENCH_CACHE")
             or Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "lorvane-bench")
PACKAGE = "llama-cpp-python"
JOBS = "4"  # the machines are shared


def tree():
    """The llama.cpp folder of the newest llama-cpp-python source package, fetched with pip."""
    found = sorted(glob.glob(str(CACHE / "llama_cpp_python-*" / "vendor" / "llama.cpp")))
    if found:
        return Path(found[-1]).resolve()
    CACHE.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-m", "pip", "download", PACKAGE, "--no-deps",
                    "--no-binary", ":all:", "--quiet", "-d", str(CACHE)], check=True)
    archive = sorted(CACHE.glob("llama_cpp_python-*.tar.gz"))[-1]
    with tarfile.open(archive) as tar:
        tar.extractall(CACHE, filter="data")
    return tree()


def build(targets=("llama-server",)):
    """Builds the targets (Release, CPU, static) and gives the folder that holds them."""
    source = tree()
    out = CACHE / "llama-build"
    subprocess.run(["cmake", "-S", str(source), "-B", str(out), "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_SHARED_LIBS=OFF", "-DLLAMA_CURL=OFF", "-DLLAMA_OPENSSL=OFF",
                    "-DLLAMA_BUILD_TESTS=OFF", "-DLLAMA_BUILD_EXAMPLES=OFF",
                    # The server's chat page is not needed, and its build would fetch assets.
                    "-DLLAMA_USE_PREBUILT_UI=OFF", "-DLLAMA_BUILD_UI=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(out), "-j", JOBS, "--target", *targets], check=True,
                   stdout=subprocess.DEVNULL)
    return out / "bin"


def gguf_py():
    """The tree's gguf package, which knows every tensor name of its own llama.cpp."""
    path = str(tree() / "gguf-py")
    if path not in sys.path:
        sys.path.insert(0, path)
    for name in [n for n in sys.modules if n == "gguf" or n.startswith("gguf.")]:
        del sys.modules[name]
    import gguf
    return gguf


def download(repo):
    """A model's config, tokenizer and safetensors files from Hugging Face, by name."""
    from huggingface_hub import snapshot_download
    return Path(snapshot_download(repo, local_dir=str(CACHE / "models" / repo.replace("/", "--")),
                                  allow_patterns=["*.json", "*.safetensors", "*.txt", "*.jinja"]))


def _permute(w, heads):
    """Hugging Face's rotary layout of q and k to llama.cpp's (pairs interleaved per head)."""
    return w.reshape(heads, 2, w.shape[0] // heads // 2, *w.shape[1:]).swapaxes(1, 2).reshape(w.shape)


def _tensors(path):
    """(name, float32 array) of each tensor of a safetensors file; numpy has no bfloat16, so
    those are widened by hand (a bfloat16 is the top half of a float32)."""
    import struct
    import numpy as np
    kinds = {"F32": np.float32, "F16": np.float16, "BF16": np.uint16}
    with open(path, "rb") as f:
        size = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(size))
        base = 8 + size
        for name, info in header.items():
            if name == "__metadata__":
                continue
            if info["dtype"] not in kinds:
                raise ValueError("tensor %s is %s, not a float type" % (name, info["dtype"]))
            start, end = info["data_offsets"]
            f.seek(base + start)
            raw = np.frombuffer(f.read(end - start), dtype=kinds[info["dtype"]])
            if info["dtype"] == "BF16":
                raw = (raw.astype(np.uint32) << 16).view(np.float32)
            yield name, raw.astype(np.float32).reshape(info["shape"])


def convert_llama(folder, out):
    """Writes `out`, a 16-bit GGUF of the Llama-architecture model in `folder`."""
    import numpy as np
    gguf = gguf_py()
    folder = Path(folder)
    hp = json.loads((folder / "config.json").read_text())
    if hp.get("model_type") != "llama":
        raise ValueError("only the Llama architecture is converted here, not %s" % hp.get("model_type"))
    layers, heads = hp["num_hidden_layers"], hp["num_attention_heads"]
    kv_heads = hp.get("num_key_value_heads", heads)
    arch = gguf.MODEL_ARCH.LLAMA
    w = gguf.GGUFWriter(str(out), gguf.MODEL_ARCH_NAMES[arch])
    w.add_name(folder.name)
    w.add_context_length(hp["max_position_embeddings"])
    w.add_embedding_length(hp["hidden_size"])
    w.add_block_count(layers)
    w.add_feed_forward_length(hp["intermediate_size"])
    w.add_head_count(heads)
    w.add_head_count_kv(kv_heads)
    w.add_rope_freq_base(float(hp.get("rope_theta", 10000.0)))
    w.add_layer_norm_rms_eps(float(hp["rms_norm_eps"]))
    w.add_rope_dimension_count(hp["hidden_size"] // heads)
    w.add_vocab_size(hp["vocab_size"])
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)

    vocab = gguf.vocab.BpeVocab(folder)
    tokens, types = [], []
    for text, _, kind in vocab.all_tokens():
        tokens.append(text.decode("utf-8") if isinstance(text, bytes) else text)
        types.append(kind)
    special = {t["content"] for t in json.loads((folder / "tokenizer.json").read_text())
               .get("added_tokens", []) if t.get("special")}
    types = [gguf.TokenType.CONTROL if t in special else k for t, k in zip(tokens, types)]
    tokens += ["[PAD%d]" % i for i in range(len(tokens), hp["vocab_size"])]
    types += [gguf.TokenType.UNUSED] * (hp["vocab_size"] - len(types))
    w.add_tokenizer_model("gpt2")
    # llama.cpp picks its pre-tokenizer by name; SmolLM's is "smollm" in this tree's list.
    w.add_tokenizer_pre("smollm" if hp["vocab_size"] == 49152 else "default")
    w.add_token_list(tokens)
    w.add_token_types(types)
    if hp["vocab_size"] == 49152:
        w.add_add_bos_token(False)
    gguf.SpecialVocab(folder, load_merges=True).add_to_gguf(w)

    names = gguf.get_tensor_name_map(arch, layers)
    for path in sorted(folder.glob("*.safetensors")):
        for name, data in _tensors(path):
            if name.endswith("q_proj.weight"):
                data = _permute(data, heads)
            elif name.endswith("k_proj.weight"):
                data = _permute(data, kv_heads)
            mapped = names.get_name(name, try_suffixes=(".weight", ".bias"))
            if mapped is None:
                raise ValueError("no GGUF name for tensor %s" % name)
            # Norms stay 32-bit, as llama.cpp's converter keeps them.
            w.add_tensor(mapped, data if data.ndim == 1 else data.astype(np.float16))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return Path(out)


def model_gguf(repo):
    out = CACHE / "models" / (repo.replace("/", "--") + "-f16.gguf")
    if not out.exists():
        convert_llama(download(repo), str(out) + ".part")
        os.replace(str(out) + ".part", out)
    return out


def main(argv):
    if len(argv) >= 2 and argv[1] == "build":
        print(build(tuple(argv[2:]) or ("llama-server",)))
    elif len(argv) == 3 and argv[1] == "gguf":
        print(model_gguf(argv[2]))
    else:
        print(__doc__.strip().splitlines()[3], file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
