#!/usr/bin/env python3
"""Builds the worker archive that the program carries: the entry script, the host agent, the
worker package and the SDK with its dependencies, as one zip of files (no folder entries).

    pack_worker.py <source root> <requirements file> <work folder> <archive>

The SDK is installed with `pip install --require-hashes --no-deps --target` for the python3 that
runs this script, which is the one that will run the worker, since msgspec's extension is built
for one Python minor version; that version is recorded in the archive as `python-version`.
Everything is compiled to .pyc with unchecked hashes: the unpacked files get new modification
times, so time-stamped .pyc files would all look stale and every cold start would compile.
"""

import compileall
import hashlib
import os
import shutil
import subprocess
import sys
import zipfile

# A fixed time for every entry, so that the same inputs give the same archive.
STAMP = (2020, 1, 1, 0, 0, 0)


def install(requirements, work):
    version = "%d.%d" % sys.version_info[:2]
    with open(requirements, "rb") as f:
        want = hashlib.sha256(f.read() + version.encode()).hexdigest()
    packages = os.path.join(work, "packages")
    stamp = os.path.join(work, "packages.sha256")
    try:
        with open(stamp) as f:
            if f.read().strip() == want and os.path.isdir(packages):
                return packages
    except OSError:
        pass
    shutil.rmtree(packages, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    "--no-warn-script-location", "--root-user-action=ignore", "--require-hashes", "--no-deps", "--no-compile",
                    "--target", packages, "-r", requirements], check=True)
    # Console scripts are of no use inside the archive and name this machine's interpreter.
    shutil.rmtree(os.path.join(packages, "bin"), ignore_errors=True)
    with open(stamp, "w") as f:
        f.write(want + "\n")
    return packages


def files_under(folder, prefix):
    out = []
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        for name in sorted(filenames):
            if name.endswith((".pyc", ".pyo")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, folder).replace(os.sep, "/")
            out.append((prefix + rel, full))
    return out


def main(root, requirements, work, archive):
    os.makedirs(work, exist_ok=True)
    packages = install(requirements, work)
    stage = os.path.join(work, "stage")
    shutil.rmtree(stage, ignore_errors=True)
    entries = [("sdk_worker.py", os.path.join(root, "sdk_worker.py")),
               ("lorvane/__init__.py", None),
               ("lorvane/agent.py", os.path.join(root, "lorvane", "agent.py"))]
    entries += files_under(os.path.join(root, "lorvane", "worker"), "lorvane/worker/")
    entries += files_under(packages, "packages/")
    for name, source in entries:
        target = os.path.join(stage, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if source is None:
            open(target, "w").close()
        else:
            shutil.copyfile(source, target)
    with open(os.path.join(stage, "python-version"), "w") as f:
        f.write("%d.%d\n" % sys.version_info[:2])
    # The entry script is compiled by every start anyway; everything it imports is cached.
    ok = compileall.compile_dir(stage, quiet=1, workers=1,
                                invalidation_mode=compileall.py_compile.PycInvalidationMode.UNCHECKED_HASH)
    if not ok:
        sys.exit("pack_worker: some worker files do not compile")
    tmp = archive + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for dirpath, dirnames, filenames in os.walk(stage):
            dirnames.sort()
            for fname in sorted(filenames):
                full = os.path.join(dirpath, fname)
                rel = os.path.relpath(full, stage).replace(os.sep, "/")
                info = zipfile.ZipInfo(rel, STAMP)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                with open(full, "rb") as f:
                    z.writestr(info, f.read())
    os.replace(tmp, archive)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
