#!/usr/bin/env bash
# Installs what Lorvane needs on Debian 12, idempotently.
#   scripts/setup.sh run    packages to build and run the app
#   scripts/setup.sh test   also what the tests need (Python packages, Node packages, browser, sshd)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-run}

die() { echo "setup: $*" >&2; exit 1; }

run_pkgs=(g++ cmake ninja-build pkg-config libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev
  libssl-dev libfmt-dev libzip-dev libgtest-dev libgmock-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libcpp-httplib-dev python3 python3-venv python3-pip)
test_pkgs=(xvfb xauth imagemagick chromium clang-19 libclang-rt-19-dev libbenchmark-dev makeself openssh-server
  openssh-client)
# pdftotext and pdftoppm read the printed reports back.
test_pkgs+=(poppler-utils)
# Node.js from elsewhere (nvm, NodeSource) is fine when it is new enough; its version is checked below.
command -v node >/dev/null && command -v npm >/dev/null || test_pkgs+=(nodejs npm)
pkgs=("${run_pkgs[@]}")
[ "$mode" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  command -v apt-get >/dev/null || die "apt-get not found; install these packages by hand: ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "need root or sudo to install: ${missing[*]}"
    sudo=(sudo)
  fi
  echo "setup: installing ${missing[*]}"
  # The tests run their own sshd; installing openssh-server must not leave an SSH service running
  # (or starting at boot) on this machine. A policy-rc.d that answers 101 keeps the install from
  # starting it; it is ours only for this install.
  ssh_new=0
  printf '%s\n' "${missing[@]}" | grep -qx openssh-server && ssh_new=1
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ "$ssh_new" = 1 ] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null && "${sudo[@]}" chmod 755 "$policy" && own_policy=1
  fi
  install_ok=1
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" \
    || { "${sudo[@]}" apt-get update && "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"; } \
    || install_ok=0
  [ "$own_policy" = 1 ] && "${sudo[@]}" rm -f "$policy"
  if [ "$ssh_new" = 1 ] && command -v systemctl >/dev/null; then
    "${sudo[@]}" systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true
  fi
  [ "$install_ok" = 1 ] || die "could not install: ${missing[*]}"
fi

# Python packages for fixtures and tests live in a virtual environment of the checkout, so the
# system's Python stays untouched.
if [ "$mode" = test ] || [ "${LORVANE_NEED_VENV:-}" = 1 ]; then
  if [ ! -x .venv/bin/python3 ]; then
    python3 -m venv .venv || die "could not create .venv (is python3-venv installed?)"
  fi
  stamp=.venv/.requirements-test.sha
  want=$(sha256sum requirements-test.txt | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    .venv/bin/python3 -m pip install -q --disable-pip-version-check -r requirements-test.txt \
      || die "pip could not install requirements-test.txt"
    echo "$want" > "$stamp"
  fi
fi

if [ "$mode" = test ]; then
  command -v node >/dev/null || die "Node.js is not installed"
  major=$(node -p 'process.versions.node.split(".")[0]')
  if [ "$major" -lt 20 ]; then
    die "the page tests need Node.js 20 or newer; this machine has $(node --version). Install Node.js 20+ (for example from nodejs.org or NodeSource) and run again."
  fi
fi
