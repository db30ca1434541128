#!/usr/bin/env bash
# The live demo: the development platform server on loopback, the agent logged in with a
# temporary configuration and running against it, answering the commands the server sends.
# Ctrl+C stops both. DEMO_SECONDS=N stops the demo by itself after N seconds. Either way the
# demo ends leaving no process of its own behind.
#
# Where CUPS can run privately (root, cupsd, lpadmin and CUPS's socket backend), the agent prints
# into the printer simulator: a private cupsd (scripts/cups-sandbox.sh) with a raw queue "Caja",
# reached through CUPS_SERVER, sends to tarvo-printersim on 127.0.0.1, and the demo ends by
# showing what that printer received as text. Elsewhere the agent prints to the system's printers.
set -euo pipefail
build=${1:-build/dev}
agent="$build/src/cli/tarvo-edge-agent"
server="$build/tools/devserver/tarvo-devserver"
printersim="$build/tools/printersim/tarvo-printersim"
sandbox="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/cups-sandbox.sh"
work=$(mktemp -d)
export TARVO_EDGE_AGENT_CONFIG="$work/config.json"

server_pid=""
agent_pid=""
printer_pid=""
# The kitchen's direct network printer (tcp://), a second simulator that needs no CUPS: the demo
# runs it out of paper and back.
kitchen_pid=""
kitchen_dir=""
# The printer's folder (simulator jobs, the private cupsd), apart from $work: CUPS's backends run
# as the user lp and must pass through it, while $work holds the agent's token.
printer_dir=""
cups_started=0

# True while the process runs (a child that has ended but is not yet waited for counts as gone).
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

# Asks a child to stop in order (SIGINT, or the signal given) and waits for it; one that has not
# ended after 15 seconds is killed.
stop_child() {
  local pid=$1 sig=${2:-INT}
  [ -n "$pid" ] || return 0
  kill -"$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 150); do running "$pid" || break; sleep 0.1; done
  if running "$pid"; then
    echo "demo: pid $pid did not stop; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# What the simulated printer received, each job as its readable text.
show_printed() {
  [ -n "$printer_pid" ] || return 0
  # A job the agent handed to lp just before it stopped may still be on its way through CUPS.
  for _ in $(seq 50); do [ -z "$(lpstat -o 2>/dev/null)" ] && break; sleep 0.1; done
  local jobs=("$printer_dir"/jobs/job-*.bin)
  if [ ! -e "${jobs[0]}" ]; then
    echo "printer received: nothing"
    return 0
  fi
  echo "printer received:"
  local job
  for job in "${jobs[@]}"; do
    echo "--- $(basename "$job") ($(stat -c %s "$job") bytes)"
    "$printersim" render "$job" || true
  done
}

# What the kitchen's printer received.
show_kitchen() {
  [ -n "$kitchen_pid" ] || return 0
  local job
  for job in "$kitchen_dir"/jobs/job-*.bin; do
    [ -e "$job" ] || { echo "kitchen printer received: nothing"; return 0; }
    echo "kitchen printer received $(basename "$job") ($(stat -c %s "$job") bytes):"
    "$printersim" render "$job" || true
  done
}

cleanup() {
  trap - INT TERM EXIT
  stop_child "$agent_pid"
  stop_child "$server_pid"
  show_printed || true
  show_kitchen || true
  stop_child "$kitchen_pid" TERM
  [ -z "$kitchen_dir" ] || rm -rf "$kitchen_dir"
  if [ "$cups_started" -eq 1 ]; then
    bash "$sandbox" stop "$printer_dir/cups" || true
  fi
  stop_child "$printer_pid" TERM
  [ -z "$printer_dir" ] || rm -rf "$printer_dir"
  rm -rf "$work"
  echo "demo: stopped"
}
trap cleanup EXIT
# Ctrl+C or a termination ends the script at once; the EXIT trap then stops the children.
trap 'exit 130' INT
trap 'exit 143' TERM

# Why the demo cannot print through a private CUPS here; empty when it can.
cups_missing() {
  local bin=/usr/lib/cups
  [ -d "$bin/backend" ] || bin=/usr/libexec/cups
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root"
  elif ! command -v cupsd >/dev/null && [ ! -x /usr/sbin/cupsd ]; then
    echo "no cupsd"
  elif ! command -v lpadmin >/dev/null && [ ! -x /usr/sbin/lpadmin ]; then
    echo "no lpadmin"
  elif [ ! -x "$bin/backend/socket" ]; then
    echo "no socket backend"
  elif [ ! -x "$printersim" ]; then
    echo "no $printersim"
  fi
}

# The printer simulator behind a private CUPS queue "Caja" (the server's device configuration
# names that printer); the agent reaches it through CUPS_SERVER.
start_printer() {
  printer_dir=$(mktemp -d)
  chmod 0755 "$printer_dir"
  "$printersim" --dir "$printer_dir/jobs" --port-file "$printer_dir/port" 2>>"$printer_dir/printersim.log" &
  printer_pid=$!
  for _ in $(seq 50); do [ -s "$printer_dir/port" ] && break; sleep 0.1; done
  [ -s "$printer_dir/port" ] || { echo "demo: the printer simulator did not start" >&2; return 1; }
  local pport out
  pport=$(cat "$printer_dir/port")
  # Set first: an interrupt during the start still stops whatever daemon came up.
  cups_started=1
  out=$(bash "$sandbox" start "$printer_dir/cups") || return 1
  CUPS_SERVER=$(printf '%s\n' "$out" | sed -n 's/^CUPS_SERVER=//p')
  [ -n "$CUPS_SERVER" ] || return 1
  export CUPS_SERVER
  bash "$sandbox" queue "$printer_dir/cups" Caja "socket://127.0.0.1:$pport/?waiteof=false&snmp=false" --default || return 1
  echo "demo: printer simulator on 127.0.0.1:$pport behind the private CUPS queue \"Caja\" ($CUPS_SERVER)"
}

"$agent" version
why=$(cups_missing)
if [ -n "$why" ]; then
  echo "demo: no private CUPS ($why); the agent prints to this machine's printers"
elif ! start_printer; then
  echo "demo: the printer simulator or the private CUPS did not start" >&2
  exit 1
fi
"$server" -port-file "$work/port" -demo -cashdro -printer "Caja" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# A loopback API port of its own, so the demo never collides with an agent already running:
# the first port from 19310 up that nothing answers on.
api=19310
while (exec 3<>"/dev/tcp/127.0.0.1/$api") 2>/dev/null; do api=$((api + 1)); done
# The kitchen's printer on the network (a second simulator): a printer role of the
# configuration, which pages name instead of its address.
kitchen_dir=$(mktemp -d)
if [ -x "$printersim" ]; then
  "$printersim" --dir "$kitchen_dir/jobs" --port-file "$kitchen_dir/port" \
    --control-port-file "$kitchen_dir/control" 2>>"$kitchen_dir/printersim.log" &
  kitchen_pid=$!
  for _ in $(seq 50); do [ -s "$kitchen_dir/port" ] && [ -s "$kitchen_dir/control" ] && break; sleep 0.1; done
fi
if [ -s "$kitchen_dir/port" ]; then
  printf '{"port_local": %d, "local_printers": {"Cocina": "tcp://127.0.0.1:%s"}}' "$api" "$(cat "$kitchen_dir/port")" \
    > "$TARVO_EDGE_AGENT_CONFIG"
else
  printf '{"port_local": %d}' "$api" > "$TARVO_EDGE_AGENT_CONFIG"
fi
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

# The kitchen's printer runs out of paper: its ticket waits (no attempt spent) and shows in
# /queue and /health; paper comes back and the ticket prints, once.
kitchen_ctl() { "$printersim" ctl --control-port "$(cat "$kitchen_dir/control")" "$@" >/dev/null; }
queue_has() { curl -s "http://127.0.0.1:$api/queue" | grep -q "$1"; }
if [ -s "$kitchen_dir/control" ]; then
  kitchen="tcp://127.0.0.1:$(cat "$kitchen_dir/port")"
  echo "demo: the kitchen printer ($kitchen) runs out of paper"
  kitchen_ctl state paper_out
  curl -s -X POST -H "Origin: $origin" -H "X-Tarvo-Edge: 1" -H "Content-Type: application/json" \
    -d "{\"text\":\"COCINA Mesa 4\\n2 x Croquetas\\n\",\"title\":\"cocina\",\"printer\":\"Cocina\"}" \
    "http://127.0.0.1:$api/print" || true
  for _ in $(seq 100); do queue_has '"waiting":"paper_out"' && break; sleep 0.1; done
  echo "demo: GET /queue (the ticket waits)"
  curl -s "http://127.0.0.1:$api/queue" || true
  echo "demo: GET /health (its alert)"
  curl -s "http://127.0.0.1:$api/health" | grep -o '"printer_alerts":\[[^]]*\]' || true
  echo "demo: paper is back"
  kitchen_ctl state ready
  for _ in $(seq 150); do queue_has '"title":"cocina"' || break; sleep 0.1; done
  echo "demo: the kitchen printer has $(ls "$kitchen_dir"/jobs/job-*.bin 2>/dev/null | wc -l) job(s)"
fi
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  wait "$agent_pid" || true
fi
