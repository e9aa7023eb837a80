"""The agent holds this computer's rules for config files: regular files only, opened without
blocking, links refused alike for reads and writes, a size limit, every write checked first and
put back when it fails part-way."""

import os
import struct
import threading
import tracemalloc
from pathlib import Path

import pytest

from test_agent import cfg


def configs(agent):
    return agent.handle({"op": "configs"})


def test_configs_refuses_a_fifo_without_waiting(agent, lm_home):
    fifo = cfg(lm_home) / "pub" / "pipe.gguf.json"
    fifo.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(fifo)
    box = {}
    worker = threading.Thread(target=lambda: box.update(reply=configs(agent)), daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive(), "reading a FIFO blocked"
    assert box["reply"] == {"ok": False, "error": "ValueError: read %s: not a regular file" % fifo}


@pytest.mark.parametrize("where", ["file", "folder", "internal"])
def test_configs_refuses_links_as_this_computer_does(agent, lm_home, tmp_path, where):
    outside = tmp_path / "outside"
    (outside / "deep").mkdir(parents=True)
    (outside / "secret.json").write_text('{"secret": 1}')
    folder = cfg(lm_home)
    if where == "file":
        link = folder / "pub" / "stolen.gguf.json"
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(outside / "secret.json")
    elif where == "folder":
        link = folder / "pub-linked"
        link.symlink_to(outside)
    else:
        internal = Path(lm_home) / ".internal"
        internal.rename(tmp_path / "real-internal")
        internal.symlink_to(tmp_path / "real-internal")
        link = internal
    reply = configs(agent)
    assert reply == {"ok": False, "error": "ValueError: linked config path refused: %s" % link}


def test_configs_refuses_a_file_past_the_limit(agent, lm_home):
    big = cfg(lm_home) / "pub" / "big.gguf.json"
    big.parent.mkdir(parents=True, exist_ok=True)
    with open(big, "wb") as f:
        f.truncate((16 << 20) + 1)  # sparse: no disk used
    reply = configs(agent)
    assert reply == {"ok": False, "error": "ValueError: config file too large: %s (over 16 MiB)" % big}
    with open(big, "r+b") as f:
        f.truncate(16 << 20)
    assert configs(agent)["ok"] is True


def test_check_names_each_refusal_and_writes_nothing(agent, lm_home, tmp_path):
    folder = cfg(lm_home)
    (folder / "pub" / "dir.gguf.json").mkdir(parents=True)
    os.mkfifo(folder / "pub" / "pipe.gguf.json")
    (tmp_path / "elsewhere").mkdir()
    (folder / "linked").symlink_to(tmp_path / "elsewhere")
    (folder / "flat").write_text("not a folder")
    files = {
        "pub/ok.gguf.json": "{}",
        "pub/dir.gguf.json": "{}",
        "pub/pipe.gguf.json": None,
        "linked/m.gguf.json": "{}",
        "flat/m.gguf.json": "{}",
        "pub/inf.gguf.json": '{"n": 1e400}',
        "pub/nan.gguf.json": '{"n": NaN}',
        "pub/number.gguf.json": 7,
        "../escape.json": "{}",
    }
    reply = agent.handle({"op": "write", "check": True, "files": files})
    f = str(folder)
    assert reply == {"ok": True, "result": {"refused": {
        "pub/dir.gguf.json": "not a regular file: %s/pub/dir.gguf.json" % f,
        "pub/pipe.gguf.json": "not a regular file: %s/pub/pipe.gguf.json" % f,
        "linked/m.gguf.json": "refusing to touch a path outside the config folder: linked/m.gguf.json",
        "flat/m.gguf.json": "not a folder: %s/flat" % f,
        "pub/inf.gguf.json": "invalid JSON in pub/inf.gguf.json",
        "pub/nan.gguf.json": "invalid JSON in pub/nan.gguf.json",
        "pub/number.gguf.json": "invalid JSON in pub/number.gguf.json",
        "../escape.json": "refusing to touch a path outside the config folder: ../escape.json",
    }}}
    assert not (folder / "pub" / "ok.gguf.json").exists()
    assert not list((tmp_path / "elsewhere").iterdir())


def test_link_inside_the_folder_is_refused_for_writes(agent, lm_home):
    folder = cfg(lm_home)
    (folder / "real").mkdir(parents=True)
    (folder / "alias").symlink_to(folder / "real")
    reply = agent.handle({"op": "write", "files": {"alias/m.gguf.json": "{}"}})
    assert reply == {"ok": False, "error": "ValueError: linked config path refused: %s/alias" % folder}
    assert not (folder / "real" / "m.gguf.json").exists()


def test_write_failing_part_way_puts_every_file_back(agent, lm_home, monkeypatch):
    folder = cfg(lm_home)
    old = folder / "a" / "old.gguf.json"
    old.parent.mkdir(parents=True)
    old.write_text('{"keep": true}')
    os.chmod(old, 0o600)
    real_replace = os.replace
    calls = []

    def replace(src, dst):
        calls.append(dst)
        if len(calls) == 3:  # the third file of the request
            raise OSError(28, "No space left on device")
        return real_replace(src, dst)

    monkeypatch.setattr(agent.os, "replace", replace)
    files = {"a/new.gguf.json": "{}", "a/old.gguf.json": '{"changed": 1}', "b/third.gguf.json": "{}"}
    reply = agent.handle({"op": "write", "files": files})
    assert reply == {"ok": False, "error": "OSError: [Errno 28] No space left on device"}
    assert old.read_text() == '{"keep": true}' and (old.stat().st_mode & 0o777) == 0o600
    assert not (folder / "a" / "new.gguf.json").exists()
    assert not (folder / "b" / "third.gguf.json").exists()
    leftovers = [p.name for p in folder.rglob(".lorvane-*")]
    assert leftovers == []


def sparse_gguf(path, strings, size=16 << 20):
    """A GGUF header of `strings` string values of `size` bytes each, written as holes."""
    with open(path, "wb") as f:
        f.write(b"GGUF" + struct.pack("<IQQ", 3, 0, strings))
        for i in range(strings):
            key = b"general.note%d" % i
            f.write(struct.pack("<Q", len(key)) + key + struct.pack("<IQ", 8, size))
            f.seek(size, os.SEEK_CUR)
        f.truncate()
    return path


def test_header_text_is_bounded(agent, tmp_path):
    within = agent.read_gguf(sparse_gguf(tmp_path / "three.gguf", 3))
    assert sorted(within) == ["general.note0", "general.note1", "general.note2"]
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="^GGUF header holds more than 64 MiB of text$"):
            agent.read_gguf(sparse_gguf(tmp_path / "fifteen.gguf", 15))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Without the limit the fifteen strings alone are 240 MiB, several times that decoded.
    assert peak < 160 << 20, peak


def test_write_removes_only_stale_temporaries_of_ours(agent, lm_home):
    folder = cfg(lm_home) / "stale"
    folder.mkdir(parents=True)
    old = agent._STARTED - 3600
    for name in (".lorvane-abc.tmp", ".lorvane-x.json", "keep.tmp", ".lorvane-fresh.tmp"):
        (folder / name).write_text("x")
        if name != ".lorvane-fresh.tmp":
            os.utime(folder / name, (old, old))
        else:
            os.utime(folder / name, (agent._STARTED + 1, agent._STARTED + 1))
    assert agent.handle({"op": "write", "files": {"stale/m.gguf.json": "{}"}})["ok"] is True
    assert sorted(p.name for p in folder.iterdir()) == [".lorvane-fresh.tmp", ".lorvane-x.json",
                                                         "keep.tmp", "m.gguf.json"]
