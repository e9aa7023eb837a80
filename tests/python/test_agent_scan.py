"""The agent's probe: LM Studio home and roots, the model scan, safetensors architecture and MTP,
hub manifests, and its own GGUF header reader."""

import os
import platform
import struct

import pytest

from conftest import (gguf_bytes, model_gguf, safetensors_header, token_fingerprint, write_json)


def probe(agent):
    reply = agent.handle({"op": "probe"})
    assert reply["ok"], reply
    return reply["result"]


def by_rel(models):
    return {m["rel"]: m for m in models}


# --- Envelope and roots ----------------------------------------------------------------------

def test_probe_envelope(agent, lm_home):
    env = probe(agent)
    assert set(env) == {"os", "machine", "hostname", "python", "lmstudio_home", "home_exists",
                        "config_dir", "downloads_folder", "downloads_mounted", "memory", "models",
                        "hub", "lms_ls", "lms_program", "configs"}
    assert env["os"] == platform.system() and env["machine"] == platform.machine()
    assert env["python"] == platform.python_version()
    assert env["lmstudio_home"] == str(lm_home) and env["home_exists"] is True
    assert env["config_dir"] == str(lm_home / ".internal" / "user-concrete-model-default-config")
    assert env["downloads_folder"] == str(lm_home / "models") and env["downloads_mounted"]
    assert set(env["memory"]) == {"total_bytes", "vram_bytes", "unified", "gpu_wired_limit_bytes"}
    if platform.system() == "Linux":
        assert env["memory"]["total_bytes"] > 0 and env["memory"]["unified"] is False
    assert env["hub"] == {"pub/alpha": ["pub/alpha-GGUF"]}
    lms = lm_home / "bin" / "lms"
    assert env["lms_program"] == {"path": str(lms), "modified_ns": lms.stat().st_mtime_ns}
    assert [e["modelKey"] for e in env["lms_ls"]] == ["pub/alpha", "pub/beta"]
    assert list(env["configs"]) == ["pub/alpha-GGUF/alpha-Q4_K_M.gguf.json"]
    assert [m["rel"] for m in env["models"]] == [
        "pub/alpha-GGUF/alpha-Q4_K_M.gguf", "pub/beta-GGUF/beta-Q8_0.gguf", "pub/gamma-4bit"]
    assert {m["root"] for m in env["models"]} == {str(lm_home / "models")}


def test_gguf_and_safetensors_entries(agent, lm_home):
    models = by_rel(probe(agent)["models"])
    alpha = models["pub/alpha-GGUF/alpha-Q4_K_M.gguf"]
    path = lm_home / "models" / "pub" / "alpha-GGUF" / "alpha-Q4_K_M.gguf"
    assert alpha["format"] == "gguf" and alpha["size_bytes"] == path.stat().st_size
    assert alpha["mmproj"] == ["mmproj-alpha-f16.gguf"] and alpha["mmproj_bytes"] == [64]
    assert alpha["vocab"] == {"size": 3, "sha256": token_fingerprint(["x", "y", "z"])}
    assert "_vocab" not in alpha["gguf"] and "error" not in alpha
    assert alpha["gguf"]["llama.block_count"] == 4
    assert models["pub/beta-GGUF/beta-Q8_0.gguf"]["mmproj"] == []

    gamma = models["pub/gamma-4bit"]
    folder = lm_home / "models" / "pub" / "gamma-4bit"
    assert gamma["format"] == "safetensors"
    assert gamma["size_bytes"] == sum(p.stat().st_size for p in folder.iterdir())
    assert gamma["arch"] == {"model_type": "qwen3", "num_hidden_layers": 2,
                             "num_attention_heads": 4, "num_key_value_heads": 2, "hidden_size": 64,
                             "architectures": None, "top_model_type": "qwen3", "quant_bits": 4}


def test_downloads_folder_elsewhere_adds_the_home_models_root(agent, lm_home, tmp_path):
    elsewhere = tmp_path / "disk" / "models"
    model_gguf(elsewhere / "far" / "m" / "far.gguf")
    model_gguf(lm_home / ".internal" / "bundled-models" / "lms" / "emb" / "emb.gguf")
    write_json(lm_home / "settings.json", {"downloadsFolder": str(elsewhere)})
    env = probe(agent)
    assert env["downloads_folder"] == str(elsewhere)
    roots = [(m["rel"], m["root"]) for m in env["models"]]
    assert roots[0] == ("far/m/far.gguf", str(elsewhere))
    assert roots[-1] == ("lms/emb/emb.gguf", str(lm_home / ".internal" / "bundled-models"))
    assert ("pub/gamma-4bit", str(lm_home / "models")) in roots


def test_downloads_folder_naming_the_home_models_folder_is_scanned_once(agent, lm_home):
    write_json(lm_home / "settings.json", {"downloadsFolder": str(lm_home / "models") + "/"})
    rels = [m["rel"] for m in probe(agent)["models"]]
    assert len(rels) == len(set(rels)) == 3


def test_unmounted_downloads_folder(agent, lm_home, tmp_path):
    write_json(lm_home / "settings.json", {"downloadsFolder": str(tmp_path / "unplugged")})
    env = probe(agent)
    assert env["downloads_mounted"] is False and len(env["models"]) == 3


@pytest.mark.parametrize("layout, chosen", [
    ({".lmstudio/": None, ".cache/lm-studio/": None}, ".lmstudio"),
    ({".cache/lm-studio/": None}, ".cache/lm-studio"),
    ({".lmstudio": "a file, not a folder", ".cache/lm-studio/": None}, ".cache/lm-studio"),
    ({}, ".lmstudio"),
])
def test_home_without_lmstudio_home(agent, tmp_path, monkeypatch, layout, chosen):
    for rel, content in layout.items():
        path = tmp_path / rel
        if rel.endswith("/"):
            path.mkdir(parents=True)
        else:
            path.write_text(content)
    monkeypatch.delenv("LMSTUDIO_HOME", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert probe(agent)["lmstudio_home"] == str(tmp_path / chosen)


def test_lmstudio_home_expands_tilde(agent, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("LMSTUDIO_HOME", "~/lms-home")
    assert probe(agent)["lmstudio_home"] == str(tmp_path / "lms-home")


def test_lms_listing_is_null_without_lms_or_json(agent, lm_home, monkeypatch):
    monkeypatch.setenv("FAKE_LMS_FAIL", "ls")
    (lm_home / "bin" / "lms").write_text("#!/bin/sh\necho 'not json'\n")
    assert probe(agent)["lms_ls"] is None
    (lm_home / "bin" / "lms").unlink()
    monkeypatch.setenv("PATH", "/nonexistent")
    assert probe(agent)["lms_ls"] is None


def test_hub_manifests(agent, lm_home):
    hub = lm_home / "hub" / "models"
    write_json(hub / "qwen" / "qwen3" / "manifest.json", {
        "owner": "qwen", "name": "qwen3",
        "dependencies": [{"purpose": "baseModel", "modelKeys": ["qwen/q-gguf", "qwen/q-mlx"]},
                         {"purpose": "draft", "modelKeys": ["x"]},
                         {"purpose": "baseModel", "modelKeys": ["qwen/q-extra"]}]})
    write_json(hub / "anon" / "thing" / "manifest.json", {"dependencies": []})
    (hub / "bad" / "broken").mkdir(parents=True)
    (hub / "bad" / "broken" / "manifest.json").write_text("{")
    assert probe(agent)["hub"] == {"pub/alpha": ["pub/alpha-GGUF"], "None/None": [],
                                   "qwen/qwen3": ["qwen/q-gguf", "qwen/q-mlx", "qwen/q-extra"]}


# --- Walk ----------------------------------------------------------------------------------

def test_walk_rules(agent, tmp_path, monkeypatch):
    home = tmp_path / "home"
    root = home / "models"
    for rel in ["top.gguf", "pub/x.gguf", "pub/m/model.Q4.GGUF", "pub/m/sub/deep.gguf",
                ".cache/m/hidden.gguf", "pub/.hidden/h.gguf", "pub/a/first.gguf",
                "pub/a/MMPROJ-a.gguf", "pub/a/mmproj-b.bin", "pub/w/x.gguf"]:
        model_gguf(root / rel)
    (root / "pub" / "w" / "weights.SAFETENSORS").write_bytes(b"x")
    write_json(root / "pub" / "w" / "config.json", {"model_type": "x"})
    (root / "pub" / "linked").symlink_to(root / "pub" / "a")
    monkeypatch.setenv("LMSTUDIO_HOME", str(home))
    models = probe(agent)["models"]
    assert [m["rel"] for m in models] == [
        "pub/x.gguf", "pub/a/first.gguf", "pub/m/model.Q4.GGUF", "pub/w/x.gguf"]
    first = by_rel(models)["pub/a/first.gguf"]
    assert first["mmproj"] == ["MMPROJ-a.gguf", "mmproj-b.bin"]
    assert len(first["mmproj_bytes"]) == 2


def test_safetensors_entry_comes_before_gguf_entries_of_its_folder(agent, tmp_path, monkeypatch):
    folder = tmp_path / "models" / "pub" / "both"
    model_gguf(folder / "a.gguf")
    write_json(folder / "config.json", {"model_type": "llama"})
    safetensors_header(folder / "model.safetensors", ["w"])
    monkeypatch.setenv("LMSTUDIO_HOME", str(tmp_path))
    assert [m["format"] for m in probe(agent)["models"]] == ["safetensors", "gguf"]


def test_bad_headers_are_recorded_per_entry(agent, tmp_path, monkeypatch):
    folder = tmp_path / "models" / "pub" / "bad"
    folder.mkdir(parents=True)
    (folder / "junk.gguf").write_bytes(b"not a model at all")
    (folder / "config.json").write_text("{oops")
    safetensors_header(folder / "model.safetensors", ["w"])
    (tmp_path / "models" / "pub" / "list").mkdir()
    (tmp_path / "models" / "pub" / "list" / "config.json").write_text("[1]")
    safetensors_header(tmp_path / "models" / "pub" / "list" / "model.safetensors", ["w"])
    monkeypatch.setenv("LMSTUDIO_HOME", str(tmp_path))
    models = by_rel(probe(agent)["models"])
    junk = models["pub/bad/junk.gguf"]
    assert junk["error"] == "gguf header: not a GGUF file" and "gguf" not in junk
    assert junk["vocab"] is None
    bad = models["pub/bad"]
    assert bad["error"].startswith("config.json: ") and "arch" not in bad
    assert models["pub/list"]["error"] == "config.json: not a JSON object"


# --- Architecture and MTP --------------------------------------------------------------------

def mlx(tmp_path, config, index=None, shards=None):
    folder = tmp_path / "models" / "pub" / "m"
    write_json(folder / "config.json", config)
    if index is not None:
        write_json(folder / "model.safetensors.index.json", index)
    for name, names in (shards or {"model.safetensors": ["w"]}).items():
        safetensors_header(folder / name, names)
    return folder


def arch_of(agent, monkeypatch, tmp_path):
    monkeypatch.setenv("LMSTUDIO_HOME", str(tmp_path))
    (model,) = probe(agent)["models"]
    return model["arch"]


TEXT_40_MTP_1 = {"model_type": "qwen3_5", "architectures": ["Qwen3_5ForConditionalGeneration"],
                 "text_config": {"model_type": "qwen3_5_text", "num_hidden_layers": 40,
                                 "mtp_num_hidden_layers": 1, "hidden_size": 2048,
                                 "vocab_size": 151936, "unlisted": True}}


@pytest.mark.parametrize("names, weights", [
    (["model.layers.39.mlp.gate.weight", "model.layers.40.mlp.gate.weight"], True),
    (["model.layers.0.mlp.gate.weight", "model.layers.39.mlp.gate.weight"], False),
    (["model.mtp.fc.weight"], True),
    (["model.MTP_block.weight"], True),
    (["model.nextn.eh_proj.weight"], True),
    (["model.visual.layers.50.attn.qkv.weight"], False),
    (["model.layers.0.summtp.weight"], False),
])
def test_mtp_weights_from_the_index(agent, tmp_path, monkeypatch, names, weights):
    mlx(tmp_path, TEXT_40_MTP_1, index={"weight_map": {n: "model.safetensors" for n in names}})
    arch = arch_of(agent, monkeypatch, tmp_path)
    assert arch["mtp"] == {"num_hidden_layers": 1, "local_layer_ids": [], "target_layer_ids": None}
    assert arch["mtp_weights"] is weights
    assert arch["architectures"] == ["Qwen3_5ForConditionalGeneration"]
    assert arch["top_model_type"] == "qwen3_5" and arch["model_type"] == "qwen3_5_text"
    assert "unlisted" not in arch and "vocab_size" not in arch and arch["quant_bits"] is None


def test_mtp_weights_from_shard_headers_without_an_index(agent, tmp_path, monkeypatch):
    mlx(tmp_path, TEXT_40_MTP_1, shards={"model-00001.safetensors": ["model.layers.0.w"],
                                         "model-00002.safetensors": ["model.layers.40.w"]})
    assert arch_of(agent, monkeypatch, tmp_path)["mtp_weights"] is True


@pytest.mark.parametrize("index", [{"other": 1}, {"weight_map": []}])
def test_index_without_weight_map_means_no_mtp_weights(agent, tmp_path, monkeypatch, index):
    mlx(tmp_path, TEXT_40_MTP_1, index=index, shards={"model.safetensors": ["model.layers.40.w"]})
    assert arch_of(agent, monkeypatch, tmp_path)["mtp_weights"] is False


def test_unreadable_tensor_names_leave_mtp_weights_out(agent, tmp_path, monkeypatch):
    folder = mlx(tmp_path, TEXT_40_MTP_1)
    (folder / "model.safetensors").write_bytes(struct.pack("<Q", 104857601) + b"{}")
    arch = arch_of(agent, monkeypatch, tmp_path)
    assert "mtp" in arch and "mtp_weights" not in arch


def test_mtp_config_is_taken_as_given(agent, tmp_path, monkeypatch):
    mlx(tmp_path, {"model_type": "x", "num_hidden_layers": 10,
                   "mtp_config": {"num_hidden_layers": 2, "local_layer_ids": [0], "extra": 1},
                   "quantization_config": {"bits": 8}})
    arch = arch_of(agent, monkeypatch, tmp_path)
    assert arch["mtp"] == {"num_hidden_layers": 2, "local_layer_ids": [0], "target_layer_ids": None}
    assert arch["mtp_weights"] is False and arch["quant_bits"] == 8


@pytest.mark.parametrize("config, has_mtp, quant", [
    ({"num_nextn_predict_layers": 1, "num_hidden_layers": 4}, True, None),
    ({"num_nextn_predict_layers": 0, "mtp_num_hidden_layers": 0}, False, None),
    ({"llm_config": {"num_hidden_layers": 3}, "quantization": "q4"}, False, "absent"),
    ({"quantization": {"group_size": 64}}, False, None),
])
def test_mtp_and_quantization_variants(agent, tmp_path, monkeypatch, config, has_mtp, quant):
    mlx(tmp_path, config)
    arch = arch_of(agent, monkeypatch, tmp_path)
    assert ("mtp" in arch) is has_mtp
    if quant == "absent":
        assert "quant_bits" not in arch and arch["num_hidden_layers"] == 3
    else:
        assert arch["quant_bits"] == quant


# --- GGUF reader ---------------------------------------------------------------------------

def read(agent, tmp_path, data):
    path = tmp_path / "t.gguf"
    path.write_bytes(data)
    return agent.read_gguf(str(path))


def fails(agent, tmp_path, data):
    with pytest.raises(Exception) as e:
        read(agent, tmp_path, data)
    return str(e.value)


@pytest.mark.parametrize("data, error", [
    (b"GGML" + b"\0" * 20, "not a GGUF file"),
    (b"GG", "not a GGUF file"),
    (gguf_bytes([], version=1), "GGUF v1 is not supported"),
    (b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + struct.pack("<Q", 1) + b"k" + struct.pack("<I", 13),
     "unknown GGUF type 13"),
    (gguf_bytes([("general.name", 8, "truncated")])[:-3], "unexpected end of file"),
    (gguf_bytes([("a.key.cut", 4, 1)])[:30], "unexpected end of file"),
    (b"GGUF" + struct.pack("<IQQ", 3, 0, 3) + struct.pack("<Q", 1) + b"k" + struct.pack("<II", 4, 7)
     + b"\0" * 64, "invalid GGUF key"),
])
def test_reader_failures(agent, tmp_path, data, error):
    assert fails(agent, tmp_path, data) == error


def test_reader_values_and_key_filter(agent, tmp_path):
    meta = read(agent, tmp_path, gguf_bytes([
        ("u8", 0, 255), ("i8", 1, -1), ("u16", 2, 65535), ("i16", 3, -2), ("u32", 4, 7),
        ("i32", 5, -3), ("f32", 6, 0.5), ("bool", 7, True), ("str", 8, "h\u00e9"),
        ("u64", 10, 2 ** 64 - 1), ("i64", 11, -(2 ** 63)), ("f64", 12, 0.25),
        ("small", 9, (6, [1.5] * 1024)), ("big", 9, (6, [1.5] * 1025)),
        ("empty", 9, (4, [])), ("nested", 9, (9, [(4, [1, 2]), (8, ["a"])])),
        ("bad.utf8", 8, b"a\xffb"),
        ("tokenizer.ggml.bos_token_id", 4, 1), ("tokenizer.ggml.add_bos_token", 7, False),
        ("tokenizer.ggml.model", 8, "gpt2"), ("tokenizer.chat_template", 8, "{{x}}"),
        ("tokenizer.ggml.merges", 9, (8, ["a b"])), ("tokenizer.ggml.scores", 9, (6, [0.0])),
        ("tokenizer.ggml.tokens", 9, (8, ["a", "b"])),
        ("u32", 4, 8),  # a repeated key overwrites
    ]))
    assert meta == {
        "u8": 255, "i8": -1, "u16": 65535, "i16": -2, "u32": 8, "i32": -3, "f32": 0.5,
        "bool": True, "str": "h\u00e9", "u64": 2 ** 64 - 1, "i64": -(2 ** 63), "f64": 0.25,
        "small": [1.5] * 1024, "empty": [], "nested": [[1, 2], ["a"]], "bad.utf8": "a\ufffdb",
        "tokenizer.ggml.bos_token_id": 1, "tokenizer.ggml.add_bos_token": False,
        "_vocab": {"size": 2, "sha256": token_fingerprint(["a", "b"])},
    }


def test_token_list_that_is_not_strings_gives_no_fingerprint(agent, tmp_path):
    meta = read(agent, tmp_path, gguf_bytes([("tokenizer.ggml.tokens", 9, (4, [1, 2]))]))
    assert meta == {}


def test_fingerprint_depends_on_tokens_only(agent, tmp_path):
    def vocab(tokens, name):
        return read(agent, tmp_path, gguf_bytes([("general.name", 8, name),
                                                 ("tokenizer.ggml.tokens", 9, (8, tokens))]))["_vocab"]
    a = vocab(["hello", "world"], "one")
    assert a == vocab(["hello", "world"], "two")
    assert a != vocab(["hello", "worle"], "one")
    assert a != vocab(["hell", "oworld"], "one")  # the lengths are hashed too


def test_large_arrays_across_buffer_refills(agent, tmp_path):
    """Token and merge lists far larger than one read, with lengths that straddle refills."""
    tokens = ["t%d" % i + "x" * (i % 37) for i in range(120000)]
    merges = ["m%d %d" % (i, i) for i in range(150000)]
    meta = read(agent, tmp_path, gguf_bytes([
        ("tokenizer.ggml.tokens", 9, (8, tokens)),
        ("tokenizer.ggml.merges", 9, (8, merges)),
        ("floats", 9, (6, [0.0] * 400000)),
        ("big.strings", 9, (8, ["s" * 100] * 20000)),
        ("after", 4, 42),
    ]))
    assert meta == {"_vocab": {"size": len(tokens), "sha256": token_fingerprint(tokens)},
                    "after": 42}


def test_reader_agrees_with_the_gguf_package(agent, tmp_path):
    gguf = pytest.importorskip("gguf")
    import numpy as np
    path = tmp_path / "w.gguf"
    w = gguf.GGUFWriter(str(path), "qwen2")
    w.add_block_count(28)
    w.add_context_length(32768)
    w.add_head_count(16)
    w.add_head_count_kv(4)
    w.add_rope_freq_base(1000000.0)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_array("qwen2.some_list", [1, 2, 3])
    w.add_token_list(["<s>", "</s>", "hello", "\u00e9"])
    w.add_tensor("blk.0.w", np.zeros(8, dtype=np.float32))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    meta = agent.read_gguf(str(path))
    reader = gguf.GGUFReader(str(path))
    for name, field in reader.fields.items():
        if name.startswith("GGUF.") or name.startswith("tokenizer."):
            continue
        value = field.contents()
        assert meta[name] == pytest.approx(value) if isinstance(value, float) else meta[name] == value
    assert meta["_vocab"]["size"] == 4


@pytest.mark.parametrize("width", [3, 60, 300])
def test_fingerprint_when_the_token_list_outgrows_the_read_ahead(agent, tmp_path, width):
    """Short tokens are walked in one piece, long ones in refills; both give the same digest."""
    tokens = ["%05d" % i + "y" * (width + i % 7) for i in range(40000)]
    meta = read(agent, tmp_path, gguf_bytes([("tokenizer.ggml.tokens", 9, (8, tokens)), ("after", 4, 7)]))
    assert meta == {"_vocab": {"size": len(tokens), "sha256": token_fingerprint(tokens)}, "after": 7}


def test_index_that_is_a_fifo_does_not_block_the_probe(agent, tmp_path, monkeypatch):
    folder = mlx(tmp_path, TEXT_40_MTP_1, shards={"model.safetensors": ["model.layers.40.w"]})
    os.mkfifo(folder / "model.safetensors.index.json")
    assert arch_of(agent, monkeypatch, tmp_path)["mtp_weights"] is True
