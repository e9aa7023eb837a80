#!/usr/bin/env python3
"""A certificate authority made for one test, and a server certificate it signs.

    test_ca.py FOLDER NAME [NAME ...]

Writes FOLDER/ca.pem (the authority, to trust), FOLDER/server.pem and FOLDER/server.key (for the
test's https server). Each NAME becomes a subject alternative name: an IP address when it parses
as one, else a DNS name. The keys are P-256 and live two days; nothing outside FOLDER is touched.
"""

import ipaddress
import os
import subprocess
import sys


def run(*args):
    subprocess.run(["openssl", *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def alt_names(names):
    out = []
    for n in names:
        try:
            ipaddress.ip_address(n)
            out.append("IP:" + n)
        except ValueError:
            out.append("DNS:" + n)
    return ",".join(out)


def make(folder, names):
    os.makedirs(folder, exist_ok=True)
    f = lambda name: os.path.join(folder, name)  # noqa: E731
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *curve, "-keyout", f("ca.key"), "-out", f("ca.pem"), "-days", "2",
        "-subj", "/CN=Lorvane test authority",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *curve, "-keyout", f("server.key"), "-out", f("server.csr"),
        "-subj", "/CN=" + names[0])
    with open(f("server.ext"), "w") as ext:
        ext.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % alt_names(names))
    run("x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
        "-CAcreateserial", "-out", f("server.pem"), "-days", "2", "-extfile", f("server.ext"))
    return f("ca.pem"), f("server.pem"), f("server.key")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: test_ca.py FOLDER NAME [NAME ...]")
    make(sys.argv[1], sys.argv[2:])
