"""The SDK worker: one JSON request per line on standard input, one JSON reply per line on
standard output, benchmark jobs in the background.

Run as `python3 -B -X utf8 <folder>/sdk_worker.py <data directory>` from its folder. Any
failure to start is one plain sentence on standard error and exit status 1, before any reply.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MINIMUM_PYTHON = (3, 10)


def fail(sentence):
    sys.stderr.write(sentence + "\n")
    sys.stderr.flush()
    sys.exit(1)


def check_python():
    running = "%d.%d.%d" % sys.version_info[:3]
    try:
        with open(os.path.join(HERE, "python-version"), encoding="utf-8") as f:
            built_for = f.read().strip()
    except OSError:
        built_for = ""
    # The packages' compiled extensions only load in the minor version they were built for.
    if built_for and built_for != "%d.%d" % sys.version_info[:2]:
        fail("This build's worker needs Python %s, but python3 is %s." % (built_for, running))
    if sys.version_info[:2] < MINIMUM_PYTHON:
        fail("Python %d.%d or later is needed to run the LM Studio SDK; python3 is %s."
             % (MINIMUM_PYTHON + (running,)))


def set_path():
    # The shipped packages come first, so another installed copy of the SDK never shadows them.
    packages = os.path.join(HERE, "packages")
    for folder in (HERE, packages):
        while folder in sys.path:
            sys.path.remove(folder)
    if os.path.isdir(packages):
        sys.path.insert(0, packages)
        sys.path.insert(1, HERE)
    else:
        sys.path.insert(0, HERE)


def main(argv):
    # Replies alone go to the real standard output; stray prints (ours or a package's at
    # import) must not corrupt the stream.
    out = sys.stdout
    sys.stdout = sys.stderr
    check_python()
    set_path()
    try:
        import lmstudio  # noqa: F401  (imported first: without it the worker is of no use)
    except Exception as e:
        fail("The LM Studio SDK could not be imported: %s: %s" % (type(e).__name__, e))
    if len(argv) < 2:
        fail("Usage: sdk_worker.py <data directory>")

    from lorvane.worker.app import App
    from lorvane.worker.routes import handle_line

    try:
        app = App(argv[1])
    except Exception as e:
        fail("The worker could not start: %s" % e)
    app.mark_interrupted()
    for line in sys.stdin:
        if not line.strip():
            continue
        out.write(handle_line(app, line) + "\n")
        out.flush()
    # The desktop closes our input to stop us: let a running swap put its file back first.
    app.jobs.shutdown(timeout=60)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
