#!/bin/sh
# Runs the test program given as arguments under umask 002 with Debian's
# "users" group (gid 100) as its only group, as for a desktop account whose
# primary group is shared with other accounts. Needs root and setpriv
# (util-linux); without them it reports the test as skipped (77).
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null 2>&1; then
  echo "running under another group needs root and setpriv" >&2
  exit 77
fi
umask 002
exec setpriv --regid 100 --clear-groups "$@"
