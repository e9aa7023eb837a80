#!/usr/bin/env python3
"""A stand-in for `ssh` that floods one stream: FLOOD=stderr writes 100 MB of noise and then a
last line to standard error and exits 255; FLOOD=stdout writes 300 MB to standard output."""
import os
import sys

chunk = b"x" * (1 << 20)
if os.environ.get("FLOOD") == "stdout":
    try:
        for _ in range(300):
            sys.stdout.buffer.write(chunk)
    except BrokenPipeError:
        pass
    sys.exit(0)
for _ in range(100):
    sys.stderr.buffer.write(chunk)
sys.stderr.buffer.write(b"\nthe real reason")
sys.exit(255)
