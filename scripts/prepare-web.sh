#!/usr/bin/env bash
# Installs the page's packages from the lock file when they are missing or stale.
set -euo pipefail
cd "$(dirname "$0")/../web"
[[ -f package-lock.json ]] || exit 0
stamp=node_modules/.package-lock.json
if [[ ! -f "$stamp" || package-lock.json -nt "$stamp" ]]; then
  npm ci --no-audit --no-fund
fi
