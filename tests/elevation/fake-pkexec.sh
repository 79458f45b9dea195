#!/bin/sh
# Stands in for pkexec in tests, placed first on PATH under the name "pkexec".
# It appends its arguments to a log and runs them as the current user, or
# acts out what the authorisation agent can do instead:
#   FAKE_PKEXEC_LOG     file that gets one line per call: the arguments, each
#                       followed by a tab
#   FAKE_PKEXEC_MODE    run      run the command (default)
#                       cancel   exit 126 without output (prompt cancelled)
#                       dismiss  print FAKE_PKEXEC_TEXT (default: pkexec's
#                                "Request dismissed" line) and exit 127
#                       fail     print FAKE_PKEXEC_TEXT (printf %b escapes) on
#                                standard error and exit FAKE_PKEXEC_EXIT
#                       after    run the command, then exit FAKE_PKEXEC_EXIT
#                                whatever it returned
#   FAKE_PKEXEC_GATE    a folder: wait first, like a prompt left open until
#                       the user answers it, on a FIFO made there and named
#                       after this process, until a writer has opened it
#                       and closed it again (many calls can so be let go of
#                       at the same moment)
#   FAKE_PKEXEC_DELAY   seconds to wait first, like a prompt left open
#   FAKE_PKEXEC_HOLD    a folder: once approved, the command's `cp` (the
#                       install script's copy of the bundle into place)
#                       waits before it copies, like a root step held up on
#                       slow storage, on a FIFO made there as at the gate
#                       above (a `cp` of the stand-in's own, in the
#                       folder's bin/, first on the command's PATH)
#   FAKE_PKEXEC_BEFORE  shell code run before the command, with the
#                       arguments as "$@"; its failure ends the call
if [ -n "$FAKE_PKEXEC_LOG" ]; then
  { for arg in "$@"; do printf '%s\t' "$arg"; done; printf '\n'; } >> "$FAKE_PKEXEC_LOG"
fi
if [ -n "$FAKE_PKEXEC_GATE" ]; then
  gate="$FAKE_PKEXEC_GATE/$$"
  mkfifo "$gate" || exit 1
  # The shell waits itself, so that a stand-in ended meanwhile leaves no
  # process behind, waiting for ever.
  read -r _ <"$gate" || :
  rm -f "$gate"
fi
if [ -n "$FAKE_PKEXEC_DELAY" ]; then
  sleep "$FAKE_PKEXEC_DELAY"
fi
case "${FAKE_PKEXEC_MODE:-run}" in
  cancel)
    exit 126 ;;
  dismiss)
    echo "${FAKE_PKEXEC_TEXT:-Error executing command as another user: Request dismissed}" >&2
    exit 127 ;;
  fail)
    printf '%b' "$FAKE_PKEXEC_TEXT" >&2
    exit "${FAKE_PKEXEC_EXIT:-1}" ;;
esac
if [ -n "$FAKE_PKEXEC_HOLD" ]; then
  real_cp=$(command -v cp) || exit 1
  mkdir -p "$FAKE_PKEXEC_HOLD/bin" || exit 1
  cat >"$FAKE_PKEXEC_HOLD/bin/cp.new-$$" <<EOF || exit 1
#!/bin/sh
gate='$FAKE_PKEXEC_HOLD'/\$\$
mkfifo "\$gate" || exit 1
read -r _ <"\$gate" || :
rm -f "\$gate"
exec '$real_cp' "\$@"
EOF
  chmod 755 "$FAKE_PKEXEC_HOLD/bin/cp.new-$$" && mv -f "$FAKE_PKEXEC_HOLD/bin/cp.new-$$" "$FAKE_PKEXEC_HOLD/bin/cp" || exit 1
  PATH="$FAKE_PKEXEC_HOLD/bin:$PATH"
  export PATH
fi
if [ -n "$FAKE_PKEXEC_BEFORE" ]; then
  sh -c "$FAKE_PKEXEC_BEFORE" fake-pkexec "$@" || exit $?
fi
if [ "${FAKE_PKEXEC_MODE:-run}" = after ]; then
  "$@"
  exit "${FAKE_PKEXEC_EXIT:-0}"
fi
exec "$@"
