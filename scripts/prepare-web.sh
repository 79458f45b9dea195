#!/usr/bin/env bash
# Installs the page's packages from the lock file when they are missing or stale.
set -euo pipefail
web="$(dirname "$0")/../web"
[[ -f "$web/package-lock.json" ]] || exit 0
cd "$web"
stamp=node_modules/.package-lock.json
if [[ ! -f "$stamp" || package-lock.json -nt "$stamp" ]]; then
  npm ci --no-audit --no-fund
fi
