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
  # tests
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 openssl minisign webkit2gtk-driver acl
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

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
