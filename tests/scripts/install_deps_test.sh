#!/usr/bin/env bash
# Runs scripts/install-deps.sh (the first argument) against stand-ins for
# dpkg-query, apt-get and sudo on a machine that misses every package: on a
# translated desktop whose package lock another program holds for a moment,
# as an account without sudo, and as one with it. The stand-ins log each call
# and change nothing. A second argument is the umask to run under (for
# example 077), instead of the caller's.
set -uo pipefail
if (($# > 1)); then umask "$2"; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The non-root account enters the test's folder and its stand-ins' folder
# whatever the umask.
chmod 755 "$work"
bin=$work/bin
mkdir -m 755 "$bin"
# A copy that the non-root account can read wherever the repository is.
script=$work/install-deps.sh
cp "$1" "$script"
chmod 644 "$script"

# Only what the script needs of the machine's own programs: the stand-ins
# below take the place of the package tools, and sudo is there only where a
# case puts it.
for tool in bash env grep cat mktemp rm stat sleep id realpath dirname basename; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done

# No package is installed.
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB

# apt-get logs its user, its locale and its arguments. Its first "update"
# finds the package lists locked, as while the desktop's automatic updates
# run, and says so in the language of its locale, as apt does.
cat >"$bin/apt-get" <<'STUB'
#!/bin/sh
echo "uid=$(id -u) LC_ALL=${LC_ALL-} DEBIAN_FRONTEND=${DEBIAN_FRONTEND-} $*" >>"$LOGS/apt-get"
case " $* " in
  *" update "*)
    if [ ! -e "$LOGS/locked-once" ]; then
      : >"$LOGS/locked-once"
      locale=${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}
      case $locale in
        C | C.* | POSIX) echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2 ;;
        *) echo "E: Sperre /var/lib/apt/lists/lock konnte nicht erlangt werden. Sie wird von Prozess 4242 (apt-get) gehalten." >&2 ;;
      esac
      exit 100
    fi ;;
esac
exit 0
STUB

# sudo logs the command and runs it as the same account.
cat >"$work/sudo" <<'STUB'
#!/bin/sh
echo "$*" >>"$LOGS/sudo"
exec "$@"
STUB
chmod 755 "$bin/dpkg-query" "$bin/apt-get" "$work/sudo"

# A non-root account: "nobody" when the tests run as root, else this one.
as_user=()
if (($(id -u) == 0)); then
  as_user=("$(command -v setpriv)" --reuid=65534 --regid=65534 --clear-groups --)
fi

source "$(dirname "$0")/report.sh"
out=$work/out

# run_case NAME USER(root|user) SUDO(yes|no): runs the script with a German
# desktop's locale and answers its exit status; its output is in $work/out.
run_case() {
  case_name=$1
  LOGS=$work/logs-$case_name
  mkdir -p "$LOGS" "$work/tmp-$case_name"
  shown=("$LOGS/apt-get" "$LOGS/sudo")
  rm -f "$bin/sudo"
  [[ $3 == yes ]] && ln -s "$work/sudo" "$bin/sudo"
  local runner=()
  if [[ $2 == user ]]; then
    runner=("${as_user[@]}")
    ((${#runner[@]})) && chown 65534:65534 "$LOGS" "$work/tmp-$case_name"
  fi
  local status=0
  "${runner[@]}" /usr/bin/env -i PATH="$bin" HOME="$work" TMPDIR="$work/tmp-$case_name" LOGS="$LOGS" \
    LANG=de_DE.UTF-8 LANGUAGE=de:en "$bin/bash" "$script" >"$work/out" 2>&1 || status=$?
  return "$status"
}

# On a translated desktop, as root (or through sudo): the lock is recognised
# and waited for, apt runs in the C locale without questions, and every
# package the program needs at run time is installed, pkexec among them.
if (($(id -u) == 0)); then who=root; else who=user; fi
if ! run_case translated "$who" yes; then
  fail "the script failed"
else
  (($(grep -c " update" "$LOGS/apt-get") == 2)) || fail "apt-get update was not tried again after the lock"
  grep -q " install .* pkexec\b" "$LOGS/apt-get" || fail "pkexec was not installed"
  grep -v -q "LC_ALL=C DEBIAN_FRONTEND=noninteractive " "$LOGS/apt-get" &&
    fail "apt-get ran without LC_ALL=C and DEBIAN_FRONTEND=noninteractive"
  grep -q "waiting" "$work/out" || fail "the wait for the lock was not announced"
fi
report "translated desktop, lock held for a moment"

# A non-root account without sudo: told to run the script as root, with the
# missing packages named, and apt-get never runs.
if run_case no-sudo user no; then
  fail "the script succeeded"
else
  grep -q "run this script as root" "$work/out" || fail "the output does not say to run the script as root"
  grep -q "pkexec" "$work/out" || fail "the output does not name the missing packages"
  grep -q "command not found" "$work/out" && fail "the output has a shell error"
  [[ -e $LOGS/apt-get ]] && fail "apt-get ran"
fi
report "non-root account without sudo"

# A non-root account with sudo: apt-get runs through sudo.
if ! run_case with-sudo user yes; then
  fail "the script failed"
else
  grep -q "apt-get .*install" "$LOGS/sudo" || fail "apt-get did not run through sudo"
fi
report "non-root account with sudo"

exit $((failures > 0))
