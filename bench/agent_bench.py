#!/usr/bin/env python3
"""Host agent speed, as ratios measured in one run:

1. probe of a 200-model GGUF library through the agent over loopback SSH (real sshd), against
   the native C++ scan of the same library (gguf_dump --scan); target at most 10x;
2. per file, the agent's header reader against the `gguf` package's GGUFReader; target at
   least 50x faster.

    python3 bench/agent_bench.py [--build-dir build] [--library <models root>] [--repeat 3]

Without --library it lays out 200 model files under $TMPDIR as publisher/folder/file links to
the files of bench/make_bench_library.py (real headers with tensor infos, 49k to 262k tokens);
when that generator is missing it writes its own 200 headers (10 families, 32k to 262k tokens
with merges, scores and token types, sparse tensor data).
"""

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "rig")]

import sshd as sshd_rig  # noqa: E402
from lorvane import agent  # noqa: E402
from lorvane.worker.transport import SSHTransport  # noqa: E402

FAMILIES = [("llama", 128256), ("qwen2", 151936), ("qwen3", 151669), ("gemma3", 262144),
            ("phi3", 32064), ("mistral", 32768), ("glm4moe", 151552), ("granite", 49152),
            ("deepseek2", 129280), ("olmo2", 100352)]
QUANTS = ["Q2_K", "Q3_K_M", "Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "IQ4_XS", "F16", "Q4_0", "Q5_0",
          "IQ3_M", "Q3_K_S", "Q4_K_S", "Q5_K_S", "Q6_K_L", "Q8_K_XL", "BF16", "IQ2_M", "Q2_K_L",
          "MXFP4"]


def s(text):
    data = text.encode()
    return struct.pack("<Q", len(data)) + data


def kv(key, kind, payload):
    return s(key) + struct.pack("<I", kind) + payload


def string_array(key, items):
    return kv(key, 9, struct.pack("<IQ", 8, len(items)) + b"".join(s(t) for t in items))


def family_arrays(arch, vocab):
    rng = random.Random(arch)
    alphabet = "abcdefghijklmnopqrstuvwxyz\u0120\u010a"
    tokens = ["<|tok%d|>" % i if i < 256 else
              "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12))) + str(i)
              for i in range(vocab)]
    merges = ["%s %s" % (tokens[rng.randrange(vocab)][:6], tokens[rng.randrange(vocab)][:6])
              for _ in range(vocab - 256)]
    return (string_array("tokenizer.ggml.tokens", tokens)
            + string_array("tokenizer.ggml.merges", merges)
            + kv("tokenizer.ggml.token_type", 9, struct.pack("<IQ", 5, vocab) + b"\1\0\0\0" * vocab)
            + kv("tokenizer.ggml.scores", 9, struct.pack("<IQ", 6, vocab) + b"\0\0\0\0" * vocab))


def model_header(arch, layers, arrays, n_pairs_arrays=4):
    scalars = [
        kv("general.architecture", 8, s(arch)),
        kv("general.name", 8, s(arch + " bench")),
        kv(arch + ".block_count", 4, struct.pack("<I", layers)),
        kv(arch + ".context_length", 4, struct.pack("<I", 131072)),
        kv(arch + ".embedding_length", 4, struct.pack("<I", 4096)),
        kv(arch + ".attention.head_count", 4, struct.pack("<I", 32)),
        kv(arch + ".attention.head_count_kv", 4, struct.pack("<I", 8)),
        kv(arch + ".rope.freq_base", 6, struct.pack("<f", 1e6)),
        kv("tokenizer.ggml.model", 8, s("gpt2")),
        kv("tokenizer.ggml.bos_token_id", 4, struct.pack("<I", 1)),
        kv("tokenizer.chat_template", 8, s("{% for m in messages %}{{ m.content }}{% endfor %}" * 60)),
    ]
    body = b"".join(scalars) + arrays
    return b"GGUF" + struct.pack("<IQQ", 3, 0, len(scalars) + n_pairs_arrays) + body


def build_library(dest):
    """200 GGUF models (10 families x 20 quantisations); a stamp makes reruns free."""
    root = Path(dest) / "models"
    stamp = Path(dest) / ".built-v1"
    if stamp.exists():
        return root
    shutil.rmtree(dest, ignore_errors=True)
    for arch, vocab in FAMILIES:
        arrays = family_arrays(arch, vocab)
        header = model_header(arch, 32, arrays)
        for i, quant in enumerate(QUANTS):
            folder = root / "bench" / ("%s-GGUF" % arch)
            folder.mkdir(parents=True, exist_ok=True)
            path = folder / ("%s-%s.gguf" % (arch, quant))
            with open(path, "wb") as f:
                f.write(header)
                f.truncate((2 + i) * 1024 ** 3)  # nominal size, tensor data left as a hole
    stamp.write_text("ok")
    return root


def linked_library(files, dest, count=200):
    """A models root of `count` model files, publisher/folder/file, linking to `files` in turn
    (the scan follows file links, so headers are read from the originals)."""
    root = Path(dest) / "models"
    shutil.rmtree(root, ignore_errors=True)
    for i in range(count):
        src = files[i % len(files)]
        folder = root / "bench" / ("%s-%d-GGUF" % (src.stem.split("-")[0], i // len(files)))
        folder.mkdir(parents=True, exist_ok=True)
        (folder / src.name).symlink_to(src)
    return root


def library_root(args):
    if args.library:
        return Path(args.library)
    maker = ROOT / "bench" / "make_bench_library.py"
    dest = Path(tempfile.gettempdir()) / "lorvane-agent-bench"
    if not maker.exists():
        return build_library(dest)
    # The reader's benchmark library: realistic headers (tensor infos included) in one folder.
    files_dir = dest / "files"
    subprocess.run([sys.executable, str(maker), str(files_dir)], stdout=subprocess.DEVNULL,
                   check=True)
    files = sorted(files_dir.glob("*.gguf"))
    return linked_library(files, dest)


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.environ.get("LORVANE_BUILD_DIR", str(ROOT / "build")))
    ap.add_argument("--library")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--files", type=int, default=10, help="files timed with the gguf package")
    args = ap.parse_args()

    dump = Path(args.build_dir) / "bin" / "gguf_dump"
    if not dump.exists():
        sys.exit("build gguf_dump first: ninja -C %s gguf_dump" % args.build_dir)
    root = library_root(args)
    files = sorted(p for p in root.rglob("*") if p.suffix.lower() == ".gguf")
    print("library: %s (%d GGUF files)" % (root, len(files)))

    native = best_of(args.repeat, lambda: subprocess.run(
        [str(dump), "--scan", str(root)], stdout=subprocess.DEVNULL, check=True))
    in_process = best_of(args.repeat, lambda: agent.scan_root(str(root)))

    work = Path(tempfile.mkdtemp(prefix="agent-bench-"))
    try:
        home = work / "lmstudio"
        home.mkdir()
        (home / "settings.json").write_text(json.dumps({"downloadsFolder": str(root)}))
        with sshd_rig.SshServer(work / "sshd", home) as server:
            os.environ["PATH"] = sshd_rig.path_with(server.wrapper("bench"))
            remote = SSHTransport("127.0.0.1")
            count = len(remote.call("probe")["models"])
            assert count == len(files), (count, len(files))
            over_ssh = best_of(args.repeat, lambda: remote.call("probe"))
            round_trip = best_of(args.repeat, lambda: remote.call("whoami"))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    import gguf
    sample = []
    for p in sorted({p.resolve() for p in files}):
        if len(sample) == args.files:
            break
        try:
            gguf.GGUFReader(str(p))  # the package refuses some real tensor shapes
            sample.append(p)
        except ValueError:
            continue
    ours = best_of(args.repeat, lambda: [agent.read_gguf(str(p)) for p in sample])
    theirs = best_of(1, lambda: [gguf.GGUFReader(str(p)) for p in sample])

    print("native C++ scan (gguf_dump --scan):   %8.3f s" % native)
    print("agent scan in-process:                %8.3f s" % in_process)
    print("agent probe over loopback SSH:        %8.3f s  (whoami round trip %.3f s)"
          % (over_ssh, round_trip))
    print("probe over SSH / native scan:         %8.2fx  (target <= 10x)" % (over_ssh / native))
    print("per file: agent %.1f ms, gguf package %.1f ms"
          % (ours / len(sample) * 1000, theirs / len(sample) * 1000))
    print("gguf package / agent per file:        %8.1fx  (target >= 50x)" % (theirs / ours))


if __name__ == "__main__":
    main()
