#!/usr/bin/env bash
# The Windows agent's tray icon under Wine on a virtual display: the foreground `run` adds its
# notification icon (the shell call succeeds and Wine's own tray draws it), refreshes it, and
# removes it when stopped with Ctrl+C. Leaves a screenshot of Wine's tray beside the executable.
# With the Windows test build beside it, also runs the tray window test on the same display.
#   scripts/wine-tray.sh [tarvo-edge-agent.exe] [screenshot.png]
#   Needs: wine, xvfb, python3; for the screenshot x11-apps (xwd) and x11-utils (xwininfo)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=$(realpath "${1:-build/windows/tarvo-edge-agent.exe}")
shot=$(realpath -m "${2:-$(dirname "$agent")/tray-screenshot.png}")
[ -e "$agent" ] || { echo "wine-tray: $agent is missing (make windows first)" >&2; exit 1; }

# A display of our own, and a Wine prefix of our own whose desktop (and tray) lives on it: a
# wineserver left from runs without a display would have no tray to draw into.
if [ -z "${WINE_TRAY_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 800x600x24" env WINE_TRAY_DISPLAY=1 bash "$0" "$agent" "$shot"
fi
export WINEPREFIX="$(dirname "$agent")/wineprefix-tray" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wine-tray: FAILED: $*" >&2
  echo "--- agent log" >&2
  cat "$work/agent.log" >&2 || true
  exit 1
}
wait_for() {  # wait_for <what> <seconds> <command...>
  local what=$1 seconds=$2; shift 2
  for _ in $(seq $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
# Wine's shell traces each Shell_NotifyIconW call: 0 adds the icon, 1 changes it, 2 removes it.
shell_calls() { grep -c "Shell_NotifyIconW dwMessage = $1" "$work/agent.log" || true; }

mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
# Enrolled but pointed at a closed port: the agent runs, disconnected, which is all the tray needs;
# the loopback API stays off.
printf '{"server_url": "http://127.0.0.1:9", "token": "tray-test-token", "port_local": 0}' >"$work/config.json"
config=$(winepath -w "$work/config.json")
WINEDEBUG=-all,trace+systray wine "$agent" run --config "$config" >"$work/agent.log" 2>&1 &
agent_pid=$!

wait_for "the notification icon" 60 grep -q "Shell_NotifyIconW dwMessage = 0" "$work/agent.log"
grep -q "tray icon:" "$work/agent.log" && fail "the tray reported an error"
# The first refresh comes two seconds after the menu: a change of the icon's tooltip.
wait_for "the first refresh" 15 grep -q "Shell_NotifyIconW dwMessage = 1" "$work/agent.log"

# Wine draws the notification area in a window of its own when no desktop tray is running.
seen="no screenshot (xwd and xwininfo are in x11-apps and x11-utils)"
if command -v xwd >/dev/null && command -v xwininfo >/dev/null; then
  wait_for "Wine's tray window" 15 xwininfo -name "Wine System Tray"
  xwd -name "Wine System Tray" -silent >"$work/tray.xwd"
  orange=$(python3 "$root/scripts/ico_tool.py" shot "$work/tray.xwd" "$shot")
  [ "$orange" -ge 40 ] || fail "the icon is not in Wine's tray ($orange orange pixels; see $shot)"
  seen="screenshot $shot ($orange orange pixels)"
fi

kill -INT "$agent_pid"
stopped=0
for _ in $(seq 150); do kill -0 "$agent_pid" 2>/dev/null || { stopped=1; break; }; sleep 0.1; done
[ $stopped -eq 1 ] || fail "the agent did not stop on Ctrl+C"
code=0
wait "$agent_pid" || code=$?
agent_pid=""
[ $code -eq 0 ] || fail "the agent exited with $code"
grep -q "tarvo-edge-agent stopped" "$work/agent.log" || fail "no stopped line"
[ "$(shell_calls 0)" -eq 1 ] || fail "the icon was added $(shell_calls 0) times"
[ "$(shell_calls 2)" -eq 1 ] || fail "the icon was not removed on stop"
echo "wine-tray: icon added, refreshed and removed; $seen"

# The window that waits for the taskbar when the shell refuses the first icon (the test is
# skipped where there is no display, so it runs here too when the test build is beside).
tray_test="$(dirname "$agent")/src/diagnostics/edge_diagnostics_test.exe"
if [ -e "$tray_test" ]; then
  wine "$tray_test" --gtest_filter='WindowsTray.*' >"$work/tray-test.log" 2>&1 ||
    { cat "$work/tray-test.log" >&2; fail "the tray's window test"; }
  grep -q "SKIPPED" "$work/tray-test.log" && { cat "$work/tray-test.log" >&2; fail "the tray's window test was skipped"; }
  echo "wine-tray: the tray's window test passed"
fi
echo "wine-tray: 1 passed, 0 failed"
