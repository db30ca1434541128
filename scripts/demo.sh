#!/usr/bin/env bash
# The live demo: the development platform server on loopback, the agent logged in with a
# temporary configuration and running against it, answering the commands the server sends.
# Ctrl+C stops both. DEMO_SECONDS=N stops the demo by itself after N seconds. Either way the
# demo ends leaving no process of its own behind.
set -euo pipefail
build=${1:-build/dev}
agent="$build/src/cli/tarvo-edge-agent"
server="$build/tools/devserver/tarvo-devserver"
work=$(mktemp -d)
export TARVO_EDGE_AGENT_CONFIG="$work/config.json"

server_pid=""
agent_pid=""

# True while the process runs (a child that has ended but is not yet waited for counts as gone).
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

# Asks a child to stop in order (SIGINT) and waits for it; one that has not ended after 15
# seconds is killed.
stop_child() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 150); do running "$pid" || break; sleep 0.1; done
  if running "$pid"; then
    echo "demo: pid $pid did not stop; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - INT TERM EXIT
  stop_child "$agent_pid"
  stop_child "$server_pid"
  rm -rf "$work"
  echo "demo: stopped"
}
trap cleanup EXIT
# Ctrl+C or a termination ends the script at once; the EXIT trap then stops the children.
trap 'exit 130' INT
trap 'exit 143' TERM

"$agent" version
"$server" -port-file "$work/port" -demo -cashdro -printer "Caja" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# A loopback API port of its own, so the demo never collides with an agent already running:
# the first port from 19310 up that nothing answers on.
api=19310
while (exec 3<>"/dev/tcp/127.0.0.1/$api") 2>/dev/null; do api=$((api + 1)); done
printf '{"port_local": %d}' "$api" > "$TARVO_EDGE_AGENT_CONFIG"
"$agent" login --server "http://127.0.0.1:$port" --email tecnico@tarvo.dev --password demo1234
"$agent" config

"$agent" run &
agent_pid=$!

# What a page of the platform's web application does on this PC: check the agent's health
# (with the CashDro probe) and queue a receipt in the spool through the loopback API.
origin="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$api/health" >/dev/null 2>&1 && break; sleep 0.1; done
echo "demo: GET /health?probe=1"
curl -s -H "Origin: $origin" -H "X-Tarvo-Edge: 1" "http://127.0.0.1:$api/health?probe=1" || true
echo "demo: POST /print"
curl -s -X POST -H "Origin: $origin" -H "X-Tarvo-Edge: 1" -H "Content-Type: application/json" \
  -d '{"text":"Mesa 4\n2 x Cafe con leche   3,00\n","title":"demo"}' "http://127.0.0.1:$api/print" || true
echo "demo: GET /queue"
curl -s "http://127.0.0.1:$api/queue" || true
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  wait "$agent_pid" || true
fi
