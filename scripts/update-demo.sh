#!/usr/bin/env bash
# One self-update on this machine: the development server publishes the regular build, signed
# with the test key of tests/support/, and a test build that trusts that key (running from a
# temporary folder) finds it, downloads and verifies it, swaps its own executable and comes
# back as the new build. Needs a build with tests (make build). Ctrl+C stops it;
# DEMO_SECONDS=N stops it by itself after N seconds.
set -euo pipefail
build=${1:-build/dev}
root=$(cd "$(dirname "$0")/.." && pwd)
agent="$build/src/cli/tarvo-edge-agent"
testagent="$build/tests/tarvo-edge-agent-testkey"
server="$build/tools/devserver/tarvo-devserver"
release="$build/tools/release/tarvo-release"
work=$(mktemp -d)
mkdir -p "$work/install" "$work/updates"
export TARVO_EDGE_AGENT_CONFIG="$work/config.json"
installed="$work/install/tarvo-edge-agent"

case "$(uname -m)" in
  x86_64) platform=linux-amd64 ;;
  aarch64) platform=linux-arm64 ;;
  *) platform="linux-$(uname -m)" ;;
esac

server_pid=""
first_pid=""
# Every agent started from the temporary folder (the relaunched one has a new process id).
agents() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$installed" ] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  trap - INT TERM EXIT
  for pid in $(agents); do kill -INT "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do [ -z "$(agents)" ] && break; sleep 0.1; done
  [ -n "$server_pid" ] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
  echo "update-demo: stopped"
}
trap cleanup INT TERM EXIT

# Without symbols and debug information: a debug build with sanitizers would weigh more than
# the 200 MiB an update may.
objcopy --strip-all "$testagent" "$installed"
objcopy --strip-all "$agent" "$work/updates/tarvo-edge-agent-$platform"
echo "update-demo: installed $("$installed" version)"
echo "update-demo: publishing $("$agent" version)"
"$release" sign --manifest "$work/updates/manifest.json" --key "$root/tests/support/update-test-key.pem" \
  --platform "$platform" --file "$work/updates/tarvo-edge-agent-$platform" \
  --version "$("$agent" version | cut -d' ' -f2)"

"$server" -port-file "$work/port" -updates "$work/updates" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
printf '{"port_local": 0, "update_url": "http://127.0.0.1:%d/downloads/edge-agent/latest/manifest.json"}' \
  "$port" > "$TARVO_EDGE_AGENT_CONFIG"
"$installed" login --server "http://127.0.0.1:$port" --email tecnico@tarvo.dev --password demo1234

TARVO_EDGE_UPDATE_FIRST_CHECK_SECONDS=2 "$installed" run &
first_pid=$!
wait "$first_pid" || true
echo "update-demo: the first process has ended; the relaunched one runs $("$installed" version)"
for _ in $(seq 100); do [ ! -e "$installed.old" ] && break; sleep 0.1; done
ls "$work/install"
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  while [ -n "$(agents)" ]; do sleep 1; done
fi
