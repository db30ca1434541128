#!/usr/bin/env bash
# The Windows agent end to end under Wine, against the Linux development server, once over
# ws:// and once over wss://: it enrols, connects, answers ping, terminal and printers, serves
# /health on its loopback port to a Linux client, prints a POST /print job from the spool
# through the stand-in PowerShell, and stops cleanly on Ctrl+C (close 1000 "agent stopping").
#   scripts/wine-e2e.sh [windows build dir] [linux build dir]
set -euo pipefail
win=$(realpath "${1:-build/windows}")
lin=$(realpath "${2:-build/dev}")
agent="$win/tarvo-edge-agent.exe"
server="$lin/tools/devserver/tarvo-devserver"
for f in "$agent" "$server" "$win/standins/powershell.exe"; do
  [ -e "$f" ] || { echo "wine-e2e: $f is missing (make windows wintest and make build first)" >&2; exit 1; }
done
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX="$win/wineprefix"
work=$(mktemp -d)
server_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wine-e2e: FAILED: $*" >&2
  for f in "$work"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done
  for f in "$work"/calls-*/call-*.txt; do [ -e "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
wait_for() {  # wait_for <what> <command...>: up to 30 s
  local what=$1; shift
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}

# The stand-ins for PowerShell first on the agent's PATH; the printer list they answer.
export WINEPATH="$(winepath -w "$win/standins")"
export TARVO_STANDIN_STDOUT='[{"Name":"Caja","Default":true},{"Name":"Cocina","Default":false}]'

one_run() {
  local scheme=$1
  local calls="$work/calls-$scheme"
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
  export TARVO_EDGE_AGENT_CONFIG="$(winepath -w "$work/config-$scheme.json")"
  printf '{"port_local": %d, "insecure_server_tls": %s}' "$api" "$insecure" >"$work/config-$scheme.json"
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

  local queued
  queued=$(curl -s -X POST -H "X-Tarvo-Edge: 1" -d '{"text":"Mesa 4\n","printer":"Caja"}' "http://127.0.0.1:$api/print")
  echo "$queued" | grep -q '"queued":true' || fail "POST /print over $scheme: $queued"
  # The spool worker prints it through the raw-print script: the stand-in PowerShell gets
  # "-File <script> -PrinterName Caja -FilePath <data>" and keeps a copy of both files.
  # The stand-in fills its call file, then copies the files it was given: wait for the copy of
  # the job's bytes (through bash -c, so the glob is read again on every try).
  wait_for "the spooled job's bytes at the spooler script" \
    bash -c "cat '$calls'/call-*-arg-* 2>/dev/null | grep -q 'Mesa 4'"
  local call
  call=$(grep -l -- "-PrinterName" "$calls"/call-*.txt | head -1)
  [ -n "$call" ] || fail "the raw-print script was not started"
  tr -d '\r' <"$call" | grep -qx "Caja" || fail "raw print went to the wrong printer: $(cat "$call")"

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
echo "wine-e2e: 2 passed, 0 failed"
