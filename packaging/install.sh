#!/bin/sh
# Installs the Lorvane release in the current folder (the unpacked installer) for this user only.
#
#   install.sh [--silent] [--waitpid=PID]
#
# --silent     ask nothing and print nothing (the log below still records every step)
# --waitpid    wait for that process (the program being replaced) to end first, and start the
#              new version once installed
#
# Each version gets a folder of its own beside the others; "current" is a symbolic link to one of
# them, replaced by a single rename, so an install that fails or is killed at any point leaves
# the previous version runnable. Settings and history live in the program's data folder, which
# this script never touches.
set -eu

silent=0
waitpid=
for arg in "$@"; do
  case $arg in
    --silent) silent=1 ;;
    --waitpid=*) waitpid=${arg#--waitpid=} ;;
    *) echo "install: unknown option $arg" >&2; exit 2 ;;
  esac
done
case $waitpid in
  *[!0-9]*) echo "install: --waitpid needs a process id" >&2; exit 2 ;;
esac

[ -n "${HOME:-}" ] || { echo "install: HOME is not set" >&2; exit 1; }
# XDG base directories: a relative value is invalid and ignored.
xdg() { case ${1:-} in /*) printf '%s' "$1" ;; *) printf '%s' "$2" ;; esac; }
data_home=$(xdg "${XDG_DATA_HOME:-}" "$HOME/.local/share")
state_home=$(xdg "${XDG_STATE_HOME:-}" "$HOME/.local/state")
bin_home=$(xdg "${XDG_BIN_HOME:-}" "$HOME/.local/bin")
apps=$data_home/lorvane
state=$state_home/lorvane
mkdir -p "$apps" "$state" "$bin_home"
log=$state/install.log

say() {
  printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >>"$log"
  [ "$silent" = 1 ] || printf '%s\n' "$*"
}
die() {
  say "install failed: $*"
  [ "$silent" = 1 ] && printf 'install: %s\n' "$*" >&2
  exit 1
}

version=$(cat VERSION)
case $version in
  ''|*[!0-9.]*) die "damaged installer: no version" ;;
esac
for f in lorvane uninstall lorvane.desktop lorvane.svg; do
  [ -f "$f" ] || die "damaged installer: $f is missing"
done

# One install at a time.
exec 9>"$apps/.lock"
flock 9

# A process counts as ended once it is gone or only a zombie waiting for its parent.
alive() {
  st=$(sed -n 's/^State:[[:space:]]*\([A-Za-z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}
if [ -n "$waitpid" ]; then
  say "waiting for process $waitpid to end"
  tries=0
  while alive "$waitpid"; do
    tries=$((tries + 1))
    [ "$tries" -le 1200 ] || die "process $waitpid did not end within two minutes"
    sleep 0.1
  done
fi

# Leftovers of an install that was killed part way.
for old in "$apps"/.staging-* "$apps"/.current-* "$bin_home"/.lorvane-*; do
  [ -e "$old" ] || [ -L "$old" ] || continue
  rm -rf "$old"
done

previous=
[ -L "$apps/current" ] && previous=$(readlink "$apps/current")
name=$version
n=1
while [ -e "$apps/$name" ]; do
  n=$((n + 1))
  name=$version-$n
done

say "installing Lorvane $version into $apps/$name"
staging=$apps/.staging-$$
mkdir -m 755 "$staging"
cp lorvane uninstall lorvane.svg VERSION "$staging/"
chmod 755 "$staging/lorvane" "$staging/uninstall"
chmod 644 "$staging/lorvane.svg" "$staging/VERSION"
sync "$staging"/* 2>/dev/null || true
mv "$staging" "$apps/$name"

ln -s "$name" "$apps/.current-$$"
mv -T "$apps/.current-$$" "$apps/current"
say "current version is now $name"

# The command on PATH and the menu entry point at "current", so they follow every switch.
launcher=$bin_home/lorvane
if [ -L "$launcher" ] || [ ! -e "$launcher" ]; then
  ln -s "$apps/current/lorvane" "$bin_home/.lorvane-$$"
  mv -T "$bin_home/.lorvane-$$" "$launcher"
else
  say "left $launcher alone: it is not ours"
fi
icon_dir=$data_home/icons/hicolor/scalable/apps
mkdir -p "$icon_dir" "$data_home/applications"
cp lorvane.svg "$icon_dir/.lorvane.svg-$$"
mv -f "$icon_dir/.lorvane.svg-$$" "$icon_dir/lorvane.svg"
# Exec quoting of the desktop entry format: the path in double quotes with \ " ` $ escaped, then
# every backslash doubled once more for the string value, and % written as %%.
exec_path=$(printf '%s' "$apps/current/lorvane" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
entry=$data_home/applications/lorvane.desktop
sed -e "s|@EXEC@|\"$(printf '%s' "$exec_path" | sed 's/[|&\\]/\\&/g')\"|" lorvane.desktop >"$entry.tmp-$$"
mv -f "$entry.tmp-$$" "$entry"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data_home/applications" 2>/dev/null || true

# Versions before the previous one are no longer needed; the previous one stays as a fallback.
for dir in "$apps"/*/; do
  dir=${dir%/}
  base=${dir##*/}
  [ "$base" = "$name" ] || [ "$base" = "$previous" ] || [ "$base" = current ] && continue
  [ -L "$dir" ] && continue
  [ -f "$dir/lorvane" ] && [ -f "$dir/uninstall" ] || continue
  rm -rf "$dir"
done
say "installed Lorvane $version"

if [ -n "$waitpid" ]; then
  # The program downloaded this installer into its update folder; once installed it is not
  # needed there any more.
  cache_home=$(xdg "${XDG_CACHE_HOME:-}" "$HOME/.cache")
  case ${MS_BUNDLE:-} in
    "$cache_home/Lorvane/update/"*) rm -f "$MS_BUNDLE" ;;
  esac
  # Its own session, so that it outlives this script; its output joins the log.
  setsid "$apps/current/lorvane" </dev/null >>"$log" 2>&1 9>&- &
  printf '%s\n' "$!" >"$state/started.pid.tmp-$$"
  mv -f "$state/started.pid.tmp-$$" "$state/started.pid"
  say "started Lorvane $version as process $!"
else
  say "start Lorvane from your applications menu, or with: $launcher"
  case ":${PATH:-}:" in
    *":$bin_home:"*) ;;
    *) say "($bin_home is not on your PATH)" ;;
  esac
fi
