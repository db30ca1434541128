#!/usr/bin/env bash
# The Windows service under Wine's own service manager, end to end, against the Linux development
# server: `install`, started from a download folder, copies the program into Program Files,
# enrols the workstation and registers and starts the service on that copy (configuration in a
# folder whose name has a space and a non-ASCII letter); services.exe starts the agent, which
# connects; the registration is read back; `status` reports service, agent and server; a second
# `install` while it runs replaces the running copy, updates the registration in place and
# restarts it; `stop` ends the agent within its 10 seconds; `uninstall`, run from the installed
# copy itself, removes the registration and the program (not the configuration) and `status`
# then says "not installed".
# Beside an administrator's value, `install` lists the server's origin in the browsers' Local
# Network Access policies (HKLM of Wine's prefix) and `uninstall` takes exactly that away again.
# The server's open_url reaches the service, which starts the browser (the recording stand-in,
# installed as Chrome under Program Files) on the console user's desktop as that user, with the
# user's own environment and a profile under their local application data.
#   scripts/wine-service-e2e.sh [windows build dir] [linux build dir]
set -euo pipefail
win=$(realpath "${1:-build/windows}")
lin=$(realpath "${2:-build/dev}")
agent="$win/tarvo-edge-agent.exe"
server="$lin/tools/devserver/tarvo-devserver"
for f in "$agent" "$server"; do
  [ -e "$f" ] || { echo "wine-service-e2e: $f is missing (make windows and make build first)" >&2; exit 1; }
done
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX="$win/wineprefix"
work=$(mktemp -d)
server_pid=""
chrome_policy='HKLM\SOFTWARE\Policies\Google\Chrome\LoopbackNetworkAllowedForUrls'
chrome_home="$WINEPREFIX/drive_c/Program Files/Google"
home="$WINEPREFIX/drive_c/Program Files/Tarvo Edge Agent"
home_exe='C:\Program Files\Tarvo Edge Agent\tarvo-edge-agent.exe'
cleanup() {
  wine "$agent" uninstall --config "${cfg_win:-x}" >/dev/null 2>&1 || true
  wine reg delete "$chrome_policy" /v 1 /f >/dev/null 2>&1 || true
  wine reg delete 'HKCU\Environment' /v TARVO_STANDIN_DIR /f >/dev/null 2>&1 || true
  rm -rf "$chrome_home"
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wine-service-e2e: FAILED: $*" >&2
  for f in "$work"/*.log "$work"/*/agent.log; do [ -e "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
wait_for() {  # wait_for <seconds> <what> <command...>
  local secs=$1 what=$2; shift 2
  for _ in $(seq $((secs * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
expect_line() {  # expect_line <file> <exact line>
  # (a Windows console program ends its lines with CR LF)
  tr -d '\r' <"$1" | grep -qxF -- "$2" || fail "$(basename "$1") has no line \"$2\""
}

"$server" -port-file "$work/port" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for 30 "the development server" test -s "$work/port"
port=$(cat "$work/port")
api=19510
while (exec 3<>"/dev/tcp/127.0.0.1/$api") 2>/dev/null; do api=$((api + 1)); done

cfgdir="$work/Caja ñ 1"
mkdir -p "$cfgdir"
printf '{"port_local": %d}' "$api" >"$cfgdir/config.json"
cfg_win=$(winepath -w "$cfgdir/config.json")
rm -rf "$home"
mkdir -p "$work/Descargas"
download="$work/Descargas/tarvo-edge-agent.exe"
cp "$agent" "$download"

# An administrator's entry in the Chrome policy the agent writes too.
wine reg add "$chrome_policy" /v 1 /t REG_SZ /d https://intranet.example /f >/dev/null 2>&1 ||
  fail "reg add of the administrator's policy value"
policy_values() {  # policy_values <file>: the REG_SZ values of the Chrome policy key, one a line
  wine reg query "$chrome_policy" 2>/dev/null | tr -d '\r' | grep REG_SZ | sed 's/^ *//; s/ \{4\}/ /g' >"$1" || true
}

# 1. install from the download folder: the copy in Program Files, login, registration, start.
wine "$download" install --config "$cfg_win" --server "http://127.0.0.1:$port" --email tecnico@tarvo.dev \
  --password demo1234 >"$work/install.log" 2>&1 || fail "install"
expect_line "$work/install.log" "Programa: $home_exe"
expect_line "$work/install.log" 'Servicio "tarvo-edge-agent" instalado y en ejecución.'
expect_line "$work/install.log" "Config: $cfg_win"
cmp -s "$home/tarvo-edge-agent.exe" "$agent" || fail "Program Files holds no copy of the program"
wait_for 30 "the service's agent to connect" grep -q "hello from" "$work/server.log"

# 1b. The browser policy: the administrator's value, then the server's origin after it.
policy_values "$work/policy-installed.log"
printf '1 REG_SZ https://intranet.example\n2 REG_SZ http://127.0.0.1:%s\n' "$port" |
  cmp -s - "$work/policy-installed.log" || fail "policy values after install: $(cat "$work/policy-installed.log")"

# 2. The registration as the SCM keeps it: the copy in Program Files, run --config <path>,
# automatic start.
wine reg query 'HKLM\System\CurrentControlSet\Services\tarvo-edge-agent' >"$work/registry.log" 2>&1 ||
  fail "no registration"
tr -d '\r' <"$work/registry.log" >"$work/registry-unix.log"
# The executable is quoted, its path having spaces (the C runtime's rules); reg prints the
# configuration's folder in the console's code page, so its name is checked up to the "ñ": the
# service's agent logging into that very folder shows the rest.
grep -qF "ImagePath    REG_SZ    \"$home_exe\" run --config \"${cfg_win%%ñ*}" "$work/registry-unix.log" ||
  fail "ImagePath is not the installed copy's command line"
[ -s "$cfgdir/agent.log" ] || fail "the service's agent does not log beside its configuration"
grep -qE 'Start[[:space:]]+REG_DWORD[[:space:]]+0x2$' "$work/registry-unix.log" || fail "not an automatic start"

# 3. status while it runs.
wine "$agent" status --config "$cfg_win" >"$work/status-running.log" 2>&1 || fail "status"
tr -d '\r' <"$work/status-running.log" >"$work/status1.log"
expect_line "$work/status1.log" "service:  running"
grep -q "^agent:    running v.*, connected=true," "$work/status1.log" || fail "status: the agent is not running"
expect_line "$work/status1.log" "server:   HTTP 200, device status=online online=true"
expect_line "$work/status1.log" "browsers: Chrome, Edge allow http://127.0.0.1:$port"

# 3a. open_url under the service: the browser starts as the console user (under Wine, whoever
# runs it), who tells the stand-in where to record through their stored environment only.
mkdir -p "$chrome_home/Chrome/Application" "$work/calls"
cp "$win/standins/chrome.exe" "$chrome_home/Chrome/Application/chrome.exe"
wine reg add 'HKCU\Environment' /v TARVO_STANDIN_DIR /t REG_SZ /d "$(winepath -w "$work/calls")" /f >/dev/null 2>&1 ||
  fail "the stand-in's record folder in the user's environment"
curl -s -X POST "http://127.0.0.1:$port/dev/command" \
  -d '{"kind":"open_url","payload":{"url":"https://pos.example/caja","kiosk":true}}' >"$work/open_url.json" ||
  fail "open_url could not be sent"
grep -qF '"ok":true' "$work/open_url.json" || fail "open_url: $(cat "$work/open_url.json")"
grep -qF '"browser":"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"' "$work/open_url.json" ||
  fail "open_url named another browser: $(cat "$work/open_url.json")"
wait_for 30 "the browser to start" grep -q -- '--app=' "$work/calls/call-1.txt"
localappdata=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
expect_line "$work/calls/call-1.txt" "--user-data-dir=$localappdata\tarvo-edge-agent\browser-profile"
expect_line "$work/calls/call-1.txt" "--app=https://pos.example/caja"
wine reg delete 'HKCU\Environment' /v TARVO_STANDIN_DIR /f >/dev/null 2>&1 || true
rm -rf "$chrome_home"

# 3b. install again while the service runs: the running copy is replaced, the registration is
# updated in place and the service restarted, so a new agent process connects and the service
# stays registered.
starts=$(grep -c " starting (config " "$cfgdir/agent.log" || true)
wine "$agent" install --config "$cfg_win" >"$work/install2.log" 2>&1 || fail "second install"
expect_line "$work/install2.log" 'Servicio "tarvo-edge-agent" instalado y en ejecución.'
connected_again() {
  [ "$(grep -c " starting (config " "$cfgdir/agent.log")" -gt "$starts" ] &&
    awk '/ starting \(config /{c=0} /connected: device/{c=1} END{exit !c}' "$cfgdir/agent.log"
}
wait_for 30 "the restarted agent to connect" connected_again
wine "$agent" status --config "$cfg_win" 2>&1 | tr -d '\r' >"$work/status1b.log"
expect_line "$work/status1b.log" "service:  running"

# 4. stop: within the service's 10 seconds (plus Wine's start-up of the control command).
start=$(date +%s)
wine "$agent" stop --config "$cfg_win" >"$work/stop.log" 2>&1 || fail "stop"
took=$(($(date +%s) - start))
tr -d '\r' <"$work/stop.log" >"$work/stop-unix.log"
expect_line "$work/stop-unix.log" "service stop: ok"
[ "$took" -le 15 ] || fail "stop took ${took}s"
wait_for 10 "the stopped line in the service's log" grep -q "tarvo-edge-agent stopped" "$cfgdir/agent.log"
wine "$agent" status --config "$cfg_win" 2>&1 | tr -d '\r' >"$work/status2.log"
expect_line "$work/status2.log" "service:  stopped"
expect_line "$work/status2.log" "agent:    not running (no local API)"

# 5. uninstall from the installed copy, then status says it is gone, and a second uninstall
# fails. The running copy cannot be deleted: it is renamed aside and queued, with its folder,
# for deletion at the next start of Windows (below); the configuration stays.
wine "$home/tarvo-edge-agent.exe" uninstall --config "$cfg_win" 2>&1 | tr -d '\r' >"$work/uninstall.log"
expect_line "$work/uninstall.log" "service uninstall: ok"
expect_line "$work/uninstall.log" \
  "Programa: ${home_exe%\\*} se elimina al reiniciar Windows (estaba en uso)."
[ ! -e "$home/tarvo-edge-agent.exe" ] || fail "the program is still under its name"
ls "$home"/tarvo-edge-agent.exe.*.removed >/dev/null 2>&1 || fail "the running program was not set aside"
[ -s "$cfgdir/config.json" ] || fail "uninstall took the configuration"
wine "$agent" status --config "$cfg_win" 2>&1 | tr -d '\r' >"$work/status3.log"
expect_line "$work/status3.log" "service:  not installed (the service is not installed)"
policy_values "$work/policy-uninstalled.log"
printf '1 REG_SZ https://intranet.example\n' | cmp -s - "$work/policy-uninstalled.log" ||
  fail "policy values after uninstall: $(cat "$work/policy-uninstalled.log")"
if wine "$agent" uninstall --config "$cfg_win" >"$work/uninstall2.log" 2>&1; then fail "a second uninstall succeeded"; fi
tr -d '\r' <"$work/uninstall2.log" >"$work/uninstall2-unix.log"
expect_line "$work/uninstall2-unix.log" \
  "error: service uninstall: Failed to uninstall Tarvo Edge Agent: the service is not installed"
# The next start of "Windows": a new Wine session carries out the queued deletions, the folder
# after the program. (The session stays up for the scripts that follow, as make wintest left it.)
wineserver -k 2>/dev/null || true
wineboot >/dev/null 2>&1 || true
wineserver -p 600 || true
[ ! -e "$home" ] || fail "Program Files\\Tarvo Edge Agent is still there after the restart: $(ls "$home")"
[ -s "$cfgdir/config.json" ] || fail "the restart took the configuration"
echo "wine-service-e2e: ok (install into Program Files, registration, browser policy, status, open_url on the console user's desktop, reinstall, stop in ${took}s, uninstall, removal at the restart)"
