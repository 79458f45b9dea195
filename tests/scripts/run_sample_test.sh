#!/usr/bin/env bash
# Runs scripts/run.sh (in the repository given as the first argument) with
# the sample catalog, in a copy of the repository whose set-up scripts, cmake
# and program are stand-ins: the stand-in program records what it was
# started with and fetches the catalog from the address in its settings.
# The folder checks are the program's own (the built vlr_check_folders, the
# second argument). Checks where the sample folder lies, the modes of what
# the script creates (and of the catalog) under several umasks, that the
# script stops before any window, saying why, where the program would refuse
# a folder above the sample folder that other accounts could change, and
# changes no such folder, and that the catalog server ends with the script.
set -uo pipefail
source_repo=$1
checker=$2

work=$(mktemp -d)
server_pids() { pgrep -f -- "$work/repo/examples/catalog/server.mjs" || true; }
cleanup() {
  local pid
  for pid in $(server_pids); do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

repo=$work/repo
mkdir -p "$repo/scripts" "$repo/examples" "$repo/build-app/src/app" "$repo/build-app/tools" \
  "$work/bin"
# The clone as a user with umask 022 has it; cases below change it.
chmod 755 "$repo"
cp "$checker" "$repo/build-app/tools/vlr_check_folders"
cp "$source_repo/scripts/run.sh" "$repo/scripts/"
cp -r "$source_repo/examples/catalog" "$repo/examples/"
for script in install-deps.sh prepare-web.sh; do
  printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/$script"
done
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
cat >"$repo/build-app/src/app/vellmoor-plugins" <<'STUB'
#!/bin/sh
echo "The window opens."
echo "XDG_DATA_HOME=$XDG_DATA_HOME" >"$PROGRAM_LOG"
echo "VLR_PROGRESS_PACE_MS=$VLR_PROGRESS_PACE_MS" >>"$PROGRAM_LOG"
exec node - "$XDG_DATA_HOME/Vellmoor Plugins/settings.json" >>"$PROGRAM_LOG" 2>&1 <<'EOF'
const fs = require("node:fs");
const http = require("node:http");
const { catalogUrl } = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
http.get(catalogUrl, (res) => {
  let body = "";
  res.on("data", (chunk) => (body += chunk));
  res.on("end", () => console.log(`index: ${res.statusCode} ${JSON.parse(body).plugins.length} plugins`));
}).on("error", (error) => console.log(`index: ${error.message}`));
EOF
STUB
chmod 755 "$repo/build-app/src/app/vellmoor-plugins" "$work/bin/cmake"

source "$(dirname "$0")/report.sh"
out=$work/out
shown=("$work/program.log")

# expect_mode PATH MODE
expect_mode() {
  local mode
  mode=$(stat -c %a "$1" 2>/dev/null) || { fail "$1 is missing"; return; }
  [[ $mode == "$2" ]] || fail "$1 has mode $mode, not $2"
}

# run_sample UMASK [VLR_DEMO_DIR [HOME]]: runs the script; its output is in
# $work/out, its exit status in $status.
run_sample() {
  rm -f "$work/program.log"
  status=0
  (
    umask "$1"
    if (($# > 1)) && [[ -n $2 ]]; then export VLR_DEMO_DIR=$2; else unset VLR_DEMO_DIR; fi
    if (($# > 2)); then export HOME=$3; fi
    unset VLR_PROGRESS_PACE_MS
    PATH="$work/bin:$PATH" PROGRAM_LOG="$work/program.log" timeout 120 bash "$repo/scripts/run.sh"
  ) >"$work/out" 2>&1 || status=$?
  return $status
}

# check_sample DEMO: the sample folder as the first run leaves it, with no
# folder on the way to its install folder that the program would refuse.
check_sample() {
  local demo=$1
  grep -qx "XDG_DATA_HOME=$demo/data" "$work/program.log" 2>/dev/null ||
    fail "the program did not run with the data folder $demo/data"
  grep -qx "index: 200 5 plugins" "$work/program.log" 2>/dev/null ||
    fail "the program could not fetch the catalog from the address in its settings"
  grep -q '"developerMode": true' "$demo/data/Vellmoor Plugins/settings.json" 2>/dev/null ||
    fail "the settings are not in developer mode"
  [[ -d $demo/plugins/Vignette.ofx.bundle ]] || fail "no bundle was placed by hand on the first run"
  expect_mode "$demo" 755
  expect_mode "$demo/plugins" 755
  expect_mode "$demo/data" 700
  expect_mode "$demo/data/Vellmoor Plugins" 700
  expect_mode "$demo/data/Vellmoor Plugins/settings.json" 600
  # The catalog decides what is placed as root: only its owner may change
  # it (the plug-in binaries of a bundle-folder package keep mode 755).
  local open
  open=$(find "$demo/catalog" \( \( -type d ! -perm 755 \) -o \( -type f ! -path '*/Linux-x86-64/*' ! -perm 644 \) \
    -o \( -type f -path '*/Linux-x86-64/*' ! -perm 755 \) \) -printf '%m %p\n')
  [[ -z $open ]] || fail "$(wc -l <<<"$open") catalog entries with other modes than 755 and 644, such as" $(head -3 <<<"$open")
  grep -q "^The sample run does not start" "$work/out" && fail "the script refuses a folder"
  [[ -z $(server_pids) ]] || fail "the catalog server still runs"
}

# expect_refusal DEMO FOLDER: the script said once, before any window, that
# the program would refuse the sample's data folder in DEMO and to place
# plugins there, naming FOLDER and the command that mends it, and stopped
# with an error before it made or served anything for the sample.
expect_refusal() {
  local demo=$1 folder=$2 said
  ((status == 1)) || fail "the script ended with $status, not 1"
  said=$(grep -c "^The sample run does not start: the program would refuse its folders in $demo.$" "$work/out")
  ((said == 1)) || fail "the script said $said times that it does not start"
  grep -qF "  The data folder $demo/data/Vellmoor Plugins is not used: the folder \"$folder\" on the way to it" "$work/out" ||
    fail "the refusal does not name $folder on the way to the data folder"
  grep -qF "  The folder \"$folder\" on the way to the install folder \"$demo/plugins\"" "$work/out" ||
    fail "the refusal does not name $folder on the way to the install folder"
  grep -qF "remove write access for group and others: chmod go-w '$folder'" "$work/out" ||
    fail "the refusal does not give chmod go-w '$folder'"
  grep -q "^The window opens.$" "$work/out" && fail "the window opened"
  [[ -e $work/program.log ]] && fail "the program started"
  [[ -e $demo/data || -e $demo/catalog ]] && fail "the script made the sample's data or catalog"
  [[ -z $(server_pids) ]] || fail "the catalog server runs"
}

# By default the sample folder lies in the repository, outside every build
# folder, so that removing one keeps the sample and needs no root.
if ! run_sample 002; then
  fail "the script failed"
else
  check_sample "$repo/demo"
  grep -qx "VLR_PROGRESS_PACE_MS=400" "$work/program.log" || fail "the program did not run with a pace of 400 ms"
  [[ -e $repo/build ]] && fail "the script made $repo/build"
fi
report "the default sample folder, umask 002"

# VLR_DEMO_DIR names another folder, made with the folders above it.
if ! run_sample 077 "$work/elsewhere/sample"; then
  fail "the script failed"
else
  check_sample "$work/elsewhere/sample"
  expect_mode "$work/elsewhere" 755
fi
report "a sample folder of VLR_DEMO_DIR, umask 077"

# The clone folder, in the home, of a new account whose primary group,
# users, is shared with other accounts, under umask 002: the program refuses
# the data folder and to place plugins below it, and would not change it
# either. The script says so before any window and stops; the clone keeps
# its mode.
if ! chgrp 100 "$repo" 2>/dev/null; then
  echo "ok - a clone folder writable by a shared group # skip: giving it to the group users needs root"
else
  chmod 775 "$repo"
  rm -rf "$repo/demo"
  run_sample 002 "" "$work"
  expect_refusal "$repo/demo" "$repo"
  expect_mode "$repo" 775
  chmod 755 "$repo"
  report "a clone folder in the home writable by a shared group, umask 002"
fi

# A folder further above the sample folder of VLR_DEMO_DIR, writable by all.
mkdir -p "$work/open"
chmod 777 "$work/open"
run_sample 022 "$work/open/clone/demo"
expect_refusal "$work/open/clone/demo" "$work/open"
expect_mode "$work/open" 777
report "a folder further above the sample folder writable by all, umask 022"

exit $((failures > 0))
