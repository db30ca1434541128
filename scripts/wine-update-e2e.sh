#!/usr/bin/env bash
# The Windows self-update end to end under Wine: the development server publishes the Windows
# build (signed with the test key of tests/support/ by the Linux release tool), a Windows test
# build that trusts that key runs from a temporary folder, finds the release, downloads and
# verifies it, moves its own running executable aside, relaunches and comes back as the new
# build; the ".old" file is gone after the new process starts.
#   scripts/wine-update-e2e.sh [windows build dir] [linux build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$(realpath "${1:-build/windows}")
lin=$(realpath "${2:-build/dev}")
agent="$win/tarvo-edge-agent.exe"
testagent="$win/tests/tarvo-edge-agent-testkey.exe"
server="$lin/tools/devserver/tarvo-devserver"
release="$lin/tools/release/tarvo-release"
for f in "$agent" "$testagent" "$server" "$release"; do
  [ -e "$f" ] || { echo "wine-update-e2e: $f is missing (make wintest builds them)" >&2; exit 1; }
done
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX="$win/wineprefix"
work=$(mktemp -d)
mkdir -p "$work/install" "$work/updates"
installed="$work/install/tarvo-edge-agent.exe"
installed_win=$(winepath -w "$installed")
server_pid=""
# The agents started from the temporary folder, as Linux sees Wine's processes.
agents() { pgrep -f "${installed_win//\\/\\\\}" || true; }
cleanup() {
  for pid in $(agents); do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wine-update-e2e: FAILED: $*" >&2
  for f in "$work"/*.log; do [ -e "$f" ] && { echo "--- $f" >&2; tr -d '\r' <"$f" >&2; }; done
  ls -l "$work/install" >&2
  exit 1
}

x86_64-w64-mingw32-strip -o "$installed" "$testagent"
cp "$agent" "$work/updates/tarvo-edge-agent-windows-amd64.exe"
old_version=$(wine "$installed" version | tr -d '\r' | cut -d' ' -f2)
new_version=$(wine "$agent" version | tr -d '\r' | cut -d' ' -f2)
[ "$old_version" != "$new_version" ] || fail "the test build and the published build have the same version"
"$release" sign --manifest "$work/updates/manifest.json" --key "$root/tests/support/update-test-key.pem" \
  --platform windows-amd64 --file "$work/updates/tarvo-edge-agent-windows-amd64.exe" \
  --version "$new_version" >"$work/release.log" 2>&1 ||
  fail "signing the release"

"$server" -port-file "$work/port" -updates "$work/updates" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
export TARVO_EDGE_AGENT_CONFIG
TARVO_EDGE_AGENT_CONFIG=$(winepath -w "$work/config.json")
printf '{"port_local": 0, "update_url": "http://127.0.0.1:%d/downloads/edge-agent/latest/manifest.json"}' \
  "$port" >"$work/config.json"
wine "$installed" login --server "http://127.0.0.1:$port" --email tecnico@tarvo.dev --password demo1234 \
  >"$work/login.log" 2>&1 || fail "login"

# The first check comes half a second after the start; the first process ends after the swap
# and the relaunched copy (the new build) reconnects.
TARVO_EDGE_UPDATE_FIRST_CHECK_SECONDS=0.5 wine "$installed" run >"$work/agent.log" 2>&1 &
first=$!
for _ in $(seq 600); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
kill -0 "$first" 2>/dev/null && fail "the first process did not end after the update"
for _ in $(seq 300); do
  grep -q "hello from .*($new_version windows/amd64" "$work/server.log" && break
  sleep 0.1
done
grep -q "hello from .*($old_version windows/amd64" "$work/server.log" || fail "the test build never connected"
grep -q "hello from .*($new_version windows/amd64" "$work/server.log" || fail "the new build never connected"
grep -q "actualizado a $new_version" "$work/agent.log" || fail "no update line in the agent's log"
cmp -s "$installed" "$work/updates/tarvo-edge-agent-windows-amd64.exe" || fail "the installed file is not the published one"
for _ in $(seq 100); do [ ! -e "$installed.old" ] && break; sleep 0.1; done
[ ! -e "$installed.old" ] || fail "the .old file is still there after the new build started"
[ ! -e "$work/install/tarvo-edge-agent.exe.new" ] || fail "a .new file was left behind"
echo "wine-update-e2e: ok ($old_version -> $new_version, swapped, relaunched, .old removed)"
