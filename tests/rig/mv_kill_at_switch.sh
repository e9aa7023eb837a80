#!/bin/sh
# A stand-in for mv, installed as "mv" first on PATH: when the Lorvane installer switches its
# "current" link, SIGKILLs the installer, before the rename when KILL_AT is "before" and right
# after it when KILL_AT is "after". Every other call is the real mv.
case "$*" in
  "-T "*/.current-*" "*/current)
    [ "$KILL_AT" = after ] && /bin/mv "$@"
    kill -9 $PPID
    exit 1 ;;
esac
exec /bin/mv "$@"
