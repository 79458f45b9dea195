#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
#
#   scripts/run.sh                 the sample catalog (examples/catalog), served
#                                  from this repository on 127.0.0.1, with a
#                                  private data folder in developer mode
#   scripts/run.sh --real-catalog  the maker's catalog, with your own data
#                                  folder and settings
#
# The program is built in build-app/, apart from the test build of
# scripts/test.sh in build/, so that switching between the two rebuilds
# nothing. The sample setup lives in VLR_DEMO_DIR (default demo/ in this
# repository, apart from the build folders, so that removing those keeps it):
# data/ is the data folder, plugins/ the install folder of every sample
# plugin, catalog/ the built catalog. Installing and removing still go
# through the desktop's authorisation agent, so installed sample bundles are
# owned by root. Before it makes or starts anything else, the script asks the
# program's own checks, which change nothing, whether the program would
# refuse the data folder or to place the sample plugins in plugins/ because
# another account could change a folder on the way (the clone's own folder,
# made writable by a shared group under umask 002, say); if so it says which
# folder and how to mend it, and starts no window.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=sample
case "${1:-}" in
  "") ;;
  --real-catalog) mode=real ;;
  *)
    echo "usage: scripts/run.sh [--real-catalog]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh
bash scripts/prepare-web.sh
cmake -S . -B build-app -G Ninja -DVLR_WEBDRIVER=OFF -DVLR_BUILD_TESTS=OFF
cmake --build build-app --target vellmoor-plugins vlr_check_folders
program=./build-app/src/app/vellmoor-plugins

if [[ $mode == real ]]; then
  exec "$program"
fi

demo="${VLR_DEMO_DIR:-$PWD/demo}"
# Whatever the umask, no folder on the way to the install folder is writable
# by the group or others, which the program would refuse.
(umask 022 && mkdir -p "$demo")
demo="$(cd "$demo" && pwd)"
data="$demo/data"
first_run=
[[ -d "$data" ]] || first_run=--unmanaged

# The program keeps nothing in a data folder, and places and removes a bundle
# as administrator only, where no other account could change a folder on the
# way: ask its checks now rather than open a window that can only refuse.
names=$(node --input-type=module -e '
  import { SAMPLE_PLUGINS, bundleName } from "./examples/catalog/build.mjs";
  for (const plugin of SAMPLE_PLUGINS) console.log(bundleName(plugin));')
mapfile -t bundles <<<"$names"
status=0
problems=$(XDG_DATA_HOME="$data" ./build-app/tools/vlr_check_folders "$demo/plugins" "${bundles[@]}") || status=$?
case $status in
  0) ;;
  1)
    {
      echo "The sample run does not start: the program would refuse its folders in $demo."
      sed 's/^/  /' <<<"$problems"
      echo "Mend that and start scripts/run.sh again, or set VLR_DEMO_DIR to a folder that"
      echo "no other account can change."
    } >&2
    exit 1
    ;;
  *) exit "$status" ;;
esac

# The catalog, with every plugin installing into the demo folder; the first
# run also puts one plugin there by hand, for the list to offer "Adopt".
node examples/catalog/build.mjs "$demo/catalog" "$demo/plugins" $first_run >/dev/null

# Serve it; the server ends with this script.
exec {server_out}< <(exec node examples/catalog/server.mjs "$demo/catalog" --download-ms 1500)
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
read -r -t 30 catalog_url <&"$server_out"
echo "Sample catalog: $catalog_url"
echo "Data folder:    $data/Vellmoor Plugins"
echo "Plugins go to:  $demo/plugins"

# Developer mode with the sample catalog; the other settings stay as they are.
# The data folder and the settings are private to the user, as the program
# makes them.
node - "$data/Vellmoor Plugins/settings.json" "$catalog_url" <<'EOF'
const fs = require("node:fs");
const path = require("node:path");
const [file, url] = process.argv.slice(2);
let settings = {};
try {
  settings = JSON.parse(fs.readFileSync(file, "utf8"));
} catch {}
const next = {
  catalogUrl: url,
  channel: settings.channel === "beta" ? "beta" : "stable",
  theme: ["light", "dark"].includes(settings.theme) ? settings.theme : "system",
  developerMode: true,
};
fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
fs.writeFileSync(file, JSON.stringify(next, null, 2), { mode: 0o600 });
EOF

# Phases stay on screen long enough to follow them.
XDG_DATA_HOME="$data" VLR_PROGRESS_PACE_MS="${VLR_PROGRESS_PACE_MS:-400}" "$program"
