#!/usr/bin/env bash
# Builds the Linux installer: one self-extracting file that installs Lorvane for the current user
# (no root needed), made with makeself from a Release build.
#
#   scripts/package.sh [--version X.Y.Z] [--site URL] [--out DIR] [--build-dir DIR]
#                      [--program FILE] [--test-ca FILE]
#
# --version    version stamped into the program (default: productVersion of project.json)
# --site       the website the program updates from (default: the product website)
# --out        folder for Lorvane-Setup-<version>-linux-x64.run (default: build-release)
# --build-dir  the Release build folder (default: build-release)
# --program    package this already built program instead of building one
# --test-ca    tests only: the program trusts this certificate authority instead of the system's
#
# Prints the installer's path, then its release record entry (size and SHA-256).
set -euo pipefail
cd "$(dirname "$0")/.."

site=https://lorvane.example
version=
out=build-release
build_dir=build-release
program=
test_ca=
die() { echo "package: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case $1 in
    --version|--site|--out|--build-dir|--program|--test-ca)
      [ $# -ge 2 ] || die "$1 needs a value"
      case $1 in
        --version) version=$2 ;; --site) site=$2 ;; --out) out=$2 ;;
        --build-dir) build_dir=$2 ;; --program) program=$2 ;; --test-ca) test_ca=$2 ;;
      esac
      shift 2 ;;
    *) die "unknown option $1" ;;
  esac
done

command -v makeself >/dev/null || die "makeself is not installed (Debian package makeself; scripts/setup.sh test installs it)"
if [ -z "$version" ]; then
  version=$(python3 -c 'import json,sys; d=json.load(open("project.json")); i={k.lower(): v for k, v in d.items()}["info"]; print({k.lower(): v for k, v in i.items()}["productversion"])')
fi
[[ $version =~ ^[0-9]{1,6}\.[0-9]{1,6}\.[0-9]{1,6}$ ]] || die "version must look like 1.2.3, got '$version'"
# The site and CA path become C string literals through the compiler's command line: keep them
# to characters that need no quoting there.
[[ -z $site || $site =~ ^https://[][A-Za-z0-9.:-]+(/[A-Za-z0-9._~/-]*)?$ ]] || die "site must be an https URL, got '$site'"
site=${site%/}
if [ -n "$test_ca" ]; then
  test_ca=$(realpath "$test_ca")
  [[ $test_ca =~ ^[A-Za-z0-9._/-]+$ ]] || die "test CA path has characters that would need quoting: $test_ca"
  [ -f "$test_ca" ] || die "no such file: $test_ca"
fi

if [ -z "$program" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_SHELL=ON \
    -DLORVANE_VERSION="$version" -DLORVANE_UPDATE_SITE="$site" -DLORVANE_UPDATE_TEST_CA="$test_ca" >/dev/null
  cmake --build "$build_dir" --target lorvane
  program=$build_dir/bin/lorvane
fi
[ -x "$program" ] || die "no program at $program"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$program" "$stage/lorvane"
cp packaging/install.sh packaging/uninstall packaging/lorvane.desktop packaging/lorvane.svg "$stage/"
chmod 755 "$stage/lorvane" "$stage/install.sh" "$stage/uninstall"
printf '%s\n' "$version" >"$stage/VERSION"

mkdir -p "$out"
file=$out/Lorvane-Setup-$version-linux-x64.run
# --nox11: started from the program (no terminal), makeself would otherwise open an xterm.
if ! made=$(makeself --nox11 --sha256 --tar-quietly --export-conf "$stage" "$file" "Lorvane $version" ./install.sh 2>&1); then
  printf '%s\n' "$made" >&2
  die "makeself failed"
fi
size=$(stat -c %s "$file")
sum=$(sha256sum "$file" | cut -d' ' -f1)
echo "$file"
printf '{"linux-x64": {"size": %s, "sha256": "%s"}}\n' "$size" "$sum"
