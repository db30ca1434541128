#!/usr/bin/env bash
# The Windows agent end to end under Wine, against the Linux development server, once over
# ws:// and once over wss://: it enrols, connects, answers ping, terminal and printers, serves
# /health on its loopback port to a Linux client, prints a POST /print job from the spool, and
# stops cleanly on Ctrl+C (close 1000 "agent stopping").
# Printing is real: a private CUPS daemon (scripts/cups-sandbox.sh) holds raw queues whose
# device is a printer simulator on 127.0.0.1, Wine's spooler reaches that daemon, and the agent
# prints through the spooler's API; every job is checked byte for byte at the simulator. The
# recording stand-in PowerShell stays first on the agent's PATH to show it is never started.
#   scripts/wine-e2e.sh [windows build dir] [linux build dir]
set -euo pipefail
win=$(realpath "${1:-build/windows}")
lin=$(realpath "${2:-build/dev}")
agent="$win/tarvo-edge-agent.exe"
server="$lin/tools/devserver/tarvo-devserver"
sim="$lin/tools/printersim/tarvo-printersim"
sandbox="$(dirname "$(realpath "$0")")/cups-sandbox.sh"
for f in "$agent" "$server" "$sim" "$win/standins/powershell.exe"; do
  [ -e "$f" ] || { echo "wine-e2e: $f is missing (make windows wintest and make build first)" >&2; exit 1; }
done
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX="$win/wineprefix"
work=$(mktemp -d)
# CUPS runs its backends as the user lp, which reads the spooled jobs under this folder.
chmod 0755 "$work"
server_pid=""
agent_pid=""
sim_pids=()
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  for p in "${sim_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  [ -d "$work/cups" ] && bash "$sandbox" stop "$work/cups" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wine-e2e: FAILED: $*" >&2
  for f in "$work"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done
  for f in "$work"/calls-*/call-*.txt; do [ -e "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  [ -f "$work/cups/log/error_log" ] && { echo "--- cups error_log" >&2; tail -n 40 "$work/cups/log/error_log" >&2; }
  exit 1
}
wait_for() {  # wait_for <what> <command...>: up to 30 s
  local what=$1; shift
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}

# One simulated printer per queue, so each job's destination shows.
start_sim() {  # start_sim <name>
  "$sim" --port-file "$work/sim-$1.port" --dir "$work/jobs-$1" >"$work/sim-$1.log" 2>&1 &
  sim_pids+=($!)
  wait_for "the printer simulator $1" test -s "$work/sim-$1.port"
}
start_sim caja
start_sim cocina
start_sim directa  # a direct network printer: no queue, the agent connects to it itself
eval "$(bash "$sandbox" start "$work/cups")"
export CUPS_SERVER
uri() { echo "socket://127.0.0.1:$(cat "$work/sim-$1.port")/?waiteof=false&snmp=false"; }
bash "$sandbox" queue "$work/cups" Caja "$(uri caja)" --default >/dev/null
bash "$sandbox" queue "$work/cups" "Cocina_ñ" "$(uri cocina)" >/dev/null

# The n-th job the simulator <name> stored, once it is there (up to 30 s).
job() {  # job <name> <n>
  local f
  f=$(printf '%s/jobs-%s/job-%06d.bin' "$work" "$1" "$2")
  wait_for "job $2 at the printer $1" test -f "$f"
  printf '%s\n' "$f"
}
# The job's bytes are exactly the expected ones (a file or a printf format).
same_bytes() {  # same_bytes <job file> <expected file> <what>
  cmp -s "$1" "$2" || fail "$3: the printer got $(od -An -tx1 "$1" | head -c 300) instead of $(od -An -tx1 "$2" | head -c 300)"
}

# The stand-ins for PowerShell first on the agent's PATH: a call to it is recorded.
export WINEPATH="$(winepath -w "$win/standins")"
calls="$work/calls-cli"
mkdir -p "$calls"
export TARVO_STANDIN_DIR="$(winepath -w "$calls")"
export TARVO_EDGE_AGENT_CONFIG="$(winepath -w "$work/config-cli.json")"
printf '{"port_local": 0}' >"$work/config-cli.json"

# The printer list straight from the spooler, with its default mark.
listing=$(wine "$agent" printers 2>"$work/printers.log" | tr -d '\r') || fail "printers"
echo "$listing" | grep -qx '\* Caja' || fail "printers does not mark Caja as the default: $listing"
echo "$listing" | grep -qx '  Cocina_ñ' || fail "printers does not list Cocina_ñ: $listing"

# test_print <printer> <text> <simulator> <job> [line]: test-print of <text> to <printer> arrives
# byte for byte as that simulator's job, and says [line] when one is given.
test_print() {
  local printer=$1 text=$2 sim=$3 n=$4 said=${5:-} out
  out=$(wine "$agent" test-print --printer "$printer" --text "$text" 2>>"$work/test-print.log" | tr -d '\r') ||
    fail "test-print to $printer: $out"
  [ -z "$said" ] || [ "$out" = "$said" ] || fail "test-print to $printer said: $out"
  printf '%s' "$text" >"$work/want-$sim-$n"
  same_bytes "$(job "$sim" "$n")" "$work/want-$sim-$n" "test-print to $printer"
}
# test-print through the spooler's API, to the named queue, byte for byte.
test_print Caja "hola tarvo" caja 1 'ok: printer="Caja" mode=text transport=winspool-raw bytes=10'
test_print "Cocina_ñ" "comanda 7" cocina 1

# A printer the spooler does not know: its error, then the share copy's, in one message.
if out=$(wine "$agent" test-print --printer "Tarvo_missing" --text x 2>&1); then
  fail "test-print to a missing printer succeeded: $out"
fi
echo "$out" | grep -q 'winspool: OpenPrinter: [0-9]* (.*); copy-share: ' ||
  fail "test-print to a missing printer: $out"
# A direct network printer: the agent's own TCP connection (Winsock), no spooler in between.
direct="tcp://127.0.0.1:$(cat "$work/sim-directa.port")"
test_print "$direct" "directa 1" directa 1 "ok: printer=\"$direct\" mode=text transport=tcp-raw bytes=9"
if out=$(wine "$agent" test-print --printer "$direct/cola" --text x 2>&1); then
  fail "test-print to a direct printer's name with a path succeeded: $out"
fi
echo "$out" | grep -q 'a path is not allowed (expected tcp://HOST\[:PORT\])' ||
  fail "test-print to a direct printer's name with a path: $out"
echo "wine-e2e: printers and test-print ok"

caja_jobs=1
one_run() {
  local scheme=$1
  calls="$work/calls-$scheme"
  mkdir -p "$calls"
  export TARVO_STANDIN_DIR="$(winepath -w "$calls")"
  local tls_flags=() insecure=false
  if [ "$scheme" = wss ]; then tls_flags=(-tls); insecure=true; fi
  "$server" -port-file "$work/port-$scheme" -printer Caja "${tls_flags[@]}" >"$work/server-$scheme.log" 2>&1 &
  server_pid=$!
  wait_for "the development server" test -s "$work/port-$scheme"
  local port api
  port=$(cat "$work/port-$scheme")
  api=19410
  while (exec 3<>"/dev/tcp/127.0.0.1/$api") 2>/dev/null; do api=$((api + 1)); done
  local http=http
  [ "$scheme" = wss ] && http=https
  # The agent closes its data folder to other users: a folder of its own, not the work folder,
  # which CUPS's backends must read.
  mkdir -p "$work/data-$scheme"
  export TARVO_EDGE_AGENT_CONFIG="$(winepath -w "$work/data-$scheme/config.json")"
  printf '{"port_local": %d, "insecure_server_tls": %s}' "$api" "$insecure" >"$work/data-$scheme/config.json"
  wine "$agent" login --server "$http://127.0.0.1:$port" --email tecnico@tarvo.dev --password demo1234 \
    >"$work/login-$scheme.log" 2>&1 || fail "login over $scheme"

  wine "$agent" run >"$work/agent-$scheme.log" 2>&1 &
  agent_pid=$!
  wait_for "the agent's hello over $scheme" grep -q "hello from" "$work/server-$scheme.log"

  local reply
  for kind in ping terminal printers; do
    reply=$(curl -sk -X POST -d "{\"kind\":\"$kind\"}" "$http://127.0.0.1:$port/dev/command")
    echo "$reply" | grep -q '"ok":true' || fail "$kind over $scheme: $reply"
    case $kind in
      ping) echo "$reply" | grep -q windows || fail "ping over $scheme does not report windows: $reply" ;;
      printers) echo "$reply" | grep -q '"Caja"' || fail "printers over $scheme: $reply" ;;
    esac
  done

  local health
  health=$(curl -s "http://127.0.0.1:$api/health")
  echo "$health" | grep -q '"connected":true' || fail "/health over $scheme: $health"

  # Every byte value, from a page through the spool and the spooler's API to the printer, but
  # for BEL, EM and SUB: standing as commands there, they would open a Star printer's drawer.
  local queued b64
  b64=$(python3 -c 'import base64;print(base64.b64encode(bytes(range(256))).decode())')
  python3 -c 'import sys;sys.stdout.buffer.write(bytes(b for b in range(256) if b not in (7, 0x19, 0x1a)))' >"$work/want-256"
  queued=$(curl -s -X POST -H "X-Tarvo-Edge: 1" -d "{\"raw_base64\":\"$b64\",\"printer\":\"Caja\"}" "http://127.0.0.1:$api/print")
  echo "$queued" | grep -q '"queued":true' || fail "POST /print over $scheme: $queued"
  caja_jobs=$((caja_jobs + 1))
  same_bytes "$(job caja "$caja_jobs")" "$work/want-256" "the spooled job over $scheme"

  kill -INT "$agent_pid"
  local stopped=0
  for _ in $(seq 150); do kill -0 "$agent_pid" 2>/dev/null || { stopped=1; break; }; sleep 0.1; done
  [ $stopped -eq 1 ] || fail "the agent did not stop on Ctrl+C over $scheme"
  wait "$agent_pid" || fail "the agent exited with $? over $scheme"
  agent_pid=""
  grep -q "tarvo-edge-agent stopped" "$work/agent-$scheme.log" || fail "no stopped line over $scheme"
  wait_for "the close frame" grep -q "agent stopping" "$work/server-$scheme.log"
  kill -TERM "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
  echo "wine-e2e: $scheme ok"
}

one_run ws
one_run wss
# No program was started for any of it: raw jobs and the printer list go through the
# spooler's API, not PowerShell.
started=$(find "$work" -path "$work/calls-*/call-*.txt" | wc -l)
[ "$started" -eq 0 ] || fail "$started programs were started for printing"
echo "wine-e2e: 3 passed, 0 failed"
