"""The agent's GGUF reader and scan against the program's own (tests/rig/gguf_dump) on every
sample model: remote and local scans must pair drafts and size models alike."""

import json
import subprocess

import pytest

import make_samples


@pytest.fixture(scope="module")
def models_root():
    return make_samples.build(quiet=True) / "models"


def gguf_files(root):
    return sorted(p for p in root.rglob("*") if p.suffix.lower() == ".gguf" and p.is_file())


def test_fingerprints_equal_the_native_reader_on_every_sample_file(agent, gguf_dump, models_root):
    files = gguf_files(models_root)
    assert len(files) >= 5
    done = subprocess.run([str(gguf_dump)] + [str(f) for f in files], capture_output=True,
                          text=True, check=True)
    native = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(native) == len(files)
    fingerprints = 0
    for path, line in zip(files, native):
        assert "error" not in line, line
        ours = agent.read_gguf(str(path))
        theirs = line["gguf"]
        assert ours.get("_vocab") == theirs.get("_vocab"), path
        fingerprints += "_vocab" in ours
        # Scalars outside the tokenizer are the same values in both forms.
        for key, value in theirs.items():
            if key.startswith("tokenizer.") or key == "_vocab" or isinstance(value, (list, dict)):
                continue
            assert ours[key] == pytest.approx(value), (path, key)
    assert fingerprints >= len(files) - 2  # projectors carry no vocabulary


def test_scan_entries_equal_the_native_scan(agent, gguf_dump, models_root):
    done = subprocess.run([str(gguf_dump), "--scan", str(models_root)], capture_output=True,
                          text=True, check=True)
    native = {m["rel"]: m for m in json.loads(done.stdout)}
    ours = {m["rel"]: m for m in agent.scan_root(str(models_root))}
    assert set(ours) == set(native)
    for rel, theirs in native.items():
        mine = ours[rel]
        assert mine["format"] == theirs["format"] and mine["size_bytes"] == theirs["size_bytes"]
        if theirs["format"] == "gguf":
            assert mine["mmproj_bytes"] == theirs["mmproj_bytes"], rel
            assert mine["vocab"] == theirs["vocab"], rel
            continue
        arch, native_arch = mine["arch"], theirs["arch"]
        for key in ("num_hidden_layers", "num_attention_heads", "num_key_value_heads",
                    "head_dim", "hidden_size", "layer_types", "model_type", "top_model_type",
                    "sliding_window", "max_position_embeddings", "mtp_weights"):
            assert arch.get(key) == native_arch.get(key), (rel, key)
        if "mtp" in native_arch:
            assert arch["mtp"]["num_hidden_layers"] == native_arch["mtp"]["num_hidden_layers"]
