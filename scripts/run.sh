#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/prepare-web.sh
cmake -S . -B build -G Ninja -DVLR_WEBDRIVER=OFF
cmake --build build
exec ./build/src/app/vellmoor-plugins
