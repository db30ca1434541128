#!/usr/bin/env bash
# The live demo: the development platform server on loopback, the agent logged in with a
# temporary configuration and running against it, answering the commands the server sends.
# Ctrl+C stops both. DEMO_SECONDS=N stops the demo by itself after N seconds.
set -euo pipefail
build=${1:-build/dev}
agent="$build/src/cli/tarvo-edge-agent"
server="$build/tools/devserver/tarvo-devserver"
work=$(mktemp -d)
export TARVO_EDGE_AGENT_CONFIG="$work/config.json"

server_pid=""
agent_pid=""
cleanup() {
  trap - INT TERM EXIT
  [ -n "$agent_pid" ] && kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
  echo "demo: stopped"
}
trap cleanup INT TERM EXIT

"$agent" version
"$server" -port-file "$work/port" -demo -printer "Caja" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# A loopback API port of its own, so the demo never collides with an agent already running.
printf '{"port_local": 0}' > "$TARVO_EDGE_AGENT_CONFIG"
"$agent" login --server "http://127.0.0.1:$port" --email tecnico@tarvo.dev --password demo1234
"$agent" config

"$agent" run &
agent_pid=$!
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  wait "$agent_pid" || true
fi
