#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test the application.
# Idempotent: packages already present are skipped.
set -euo pipefail

PACKAGES=(
  # build tools
  build-essential cmake ninja-build pkg-config git ca-certificates
  # native libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  libcurl4-openssl-dev libssl-dev libzip-dev libarchive-dev libplist-dev
  libbrotli-dev libicu-dev libacl1-dev
  # run time: every plugin install and removal runs through pkexec
  pkexec
  # tests
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 openssl minisign webkit2gtk-driver acl
  # tests: a Wayland compositor with xdg-activation, nested in the test
  # display (a second launch under Wayland), and the check of the installed
  # desktop entry
  mutter desktop-file-utils
  # tests: the accessibility journey reads the window through the desktop's
  # accessibility bus, with Debian's python and its AT-SPI bindings
  at-spi2-core python3-gi gir1.2-atspi-2.0
  # tests: the same journey runs Debian's own screen reader on that bus and
  # reads what it says from its debug log
  orca
  # benchmarks (install_benchmark times curl against the installer)
  curl
  # page build (Node.js 20 comes with the machine; installed here only if absent)
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

# How long to wait for the package manager's locks, which another run (often
# the desktop's automatic updates, just after start-up) may hold.
LOCK_WAIT_SECONDS=900

# Whether another process holds one of the package manager's locks now.
apt_locked() {
  local lock inode
  for lock in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    inode=$(stat -c %i "$lock" 2>/dev/null) || continue
    grep -q ":$inode " /proc/locks 2>/dev/null && return 0
  done
  return 1
}

said_waiting=
say_waiting() {
  [[ -n $said_waiting ]] && return
  said_waiting=1
  echo "Another package manager is running; waiting up to $((LOCK_WAIT_SECONDS / 60)) minutes for it to finish..."
}

# apt-get that waits for the locks. DPkg::Lock::Timeout makes it wait for
# dpkg's lock; the lock of the package lists (apt-get update) is taken without
# waiting, so a run that failed on a lock is tried again until the time is up.
# apt runs in the C locale, so that its message about a lock is the English
# one looked for here whatever the desktop's language; the variables are set
# after sudo, which would drop DEBIAN_FRONTEND.
apt_get() {
  local deadline=$((SECONDS + LOCK_WAIT_SECONDS)) errors status
  errors=$(mktemp)
  while :; do
    if apt_locked; then say_waiting; fi
    status=0
    $SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$LOCK_WAIT_SECONDS" "$@" \
      2>"$errors" || status=$?
    if ((status == 0)) || ! grep -q "Could not get lock" "$errors" || ((SECONDS >= deadline)); then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    say_waiting
    sleep 3
  done
}

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      self=$(realpath "$0")
      # The command as the user can paste it, whatever the path holds.
      if [[ $self =~ ^[A-Za-z0-9_./+-]+$ ]]; then
        as_root="su -c 'bash $self'"
      else
        printf -v as_root 'bash %q' "$self"
        printf -v as_root 'su -c %q' "$as_root"
      fi
      echo "These packages are missing: ${missing[*]}" >&2
      echo "Installing them needs root, and this account has no sudo: run this script as root, then try again:" >&2
      echo "  $as_root" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  echo "Installing: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
