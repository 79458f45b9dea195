#!/bin/sh
# Runs a command on a display of its own (Xvfb) with a private D-Bus session
# bus, and without GTK's accessibility bridge (nothing uses it there, and it
# leaks; a journey that reads the program through the accessibility bus turns
# it on for that program).
#
# `xvfb-run -a` picks the first display number without a lock file, so
# wrappers that start at the same moment can pick the same one and a test
# ends up on another test's server. Here each wrapper first takes an
# exclusive lock on the number it is going to use, held until the command and
# its server are gone.
set -eu

locks="${TMPDIR:-/tmp}/vlr-displays-$(id -u)"
mkdir -p "$locks"
n=${VLR_FIRST_DISPLAY:-90}
while :; do
  exec 9>"$locks/$n.lock"
  if flock -n 9 && [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    break
  fi
  exec 9>&-
  n=$((n + 1))
done

NO_AT_BRIDGE=1 exec xvfb-run -n "$n" -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$@"
