#!/usr/bin/env bash
# The Windows Installer package under Wine's msiexec, end to end, against the Linux development
# server:
#  1. two packages from scripts/make-dist.sh: an older one of the test-key build, and the
#     regular build's, signed with a certificate made here (the signatures verify; a changed
#     byte makes them fail);
#  2. msiexec /i (older) /qn SERVER_URL=… PAIR_CODE=… PRINTER=…: the program in Program Files,
#     the service registered with that path and running, its hello at the server, the Start
#     menu item and the "Apps & features" entry; the code in no log;
#     then a repair of it (REINSTALL=ALL) with another PAIR_CODE, SERVER_URL and PRINTER, as a
#     standard user could start it: nothing enrols, the configuration and the service's
#     registration are as they were, and the package lists none of the three as secure;
#  3. msiexec /i (newer) /qn: an upgrade in place, same configuration, the newer build connects;
#  4. msiexec /x: no service, no program, no entry; the configuration is still there.
#   scripts/wine-msi-e2e.sh [windows build dir] [linux build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$(realpath "${1:-build/windows}")
lin=$(realpath "${2:-build/dev}")
agent="$win/tarvo-edge-agent.exe"
testagent="$win/tests/tarvo-edge-agent-testkey.exe"
server="$lin/tools/devserver/tarvo-devserver"
for f in "$agent" "$testagent" "$server" "$win/packaging/windows/tarvo-msi-actions.dll"; do
  [ -e "$f" ] || { echo "wine-msi-e2e: $f is missing (make wintest builds it)" >&2; exit 1; }
done
# winemenubuilder off: the package's Start menu item must not become a menu entry of this
# Linux desktop.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEPREFIX="$win/wineprefix"
drive_c="$WINEPREFIX/drive_c"
home="$drive_c/Program Files/Tarvo Edge Agent"
data="$drive_c/ProgramData/tarvo-edge-agent"
# The per-machine Start menu on Windows; Wine's installer takes the user's for ProgramMenuFolder.
start_menu_item() {
  local f
  for f in "$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Configurar Tarvo Edge Agent.lnk" \
    "$drive_c"/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu"/Programs/"Configurar Tarvo Edge Agent.lnk"; do
    [ -e "$f" ] && { echo "$f"; return 0; }
  done
  return 1
}
work=$(mktemp -d)
server_pid="" other_pid=""
cleanup() {
  [ -n "${new_msi:-}" ] && wine msiexec /x "$(winepath -w "$new_msi")" /qn >/dev/null 2>&1 || true
  [ -n "${old_msi:-}" ] && wine msiexec /x "$(winepath -w "$old_msi")" /qn >/dev/null 2>&1 || true
  wine "$agent" uninstall >/dev/null 2>&1 || true
  rm -rf "$data"
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  [ -n "$other_pid" ] && kill -TERM "$other_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wine-msi-e2e: FAILED: $*" >&2
  for f in "$work"/*.log "$data/agent.log"; do [ -e "$f" ] && { echo "--- $f" >&2; tr -d '\r' <"$f" | tail -n 40 >&2; }; done
  exit 1
}
wait_for() {  # wait_for <seconds> <what> <command...>
  local secs=$1 what=$2; shift 2
  for _ in $(seq $((secs * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
registry() {  # registry <key>: the key's values, as reg prints them (Linux line ends)
  wine reg query "$1" 2>/dev/null | tr -d '\r'
}
arp_entries() {  # the "Apps & features" entries of the program
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    grep -c 'DisplayName.*REG_SZ.*Tarvo Edge Agent$' || true
}

# 1. The packages. The older one is the test-key build (its build number is 1000 seconds lower,
# so is its package's version); the newer one is signed with a certificate made for this run.
# The versions are the ones the programs report (their hello names them): build-version.txt
# follows the checkout's last commit, and a copy of the program can be older than that.
reported_version() { wine "$1" version 2>/dev/null | tr -d '\r' | awk 'NR == 1 {print $2}'; }
new_version=$(reported_version "$agent")
old_version=$(reported_version "$testagent")
[ -n "$new_version" ] && [ -n "$old_version" ] || fail "the programs do not tell their versions"
x86_64-w64-mingw32-strip -o "$work/testkey.exe" "$testagent"
bash "$root/scripts/make-dist.sh" --exe "$work/testkey.exe" --version "$old_version" "$win" "$work/old" \
  >"$work/dist-old.log" 2>&1 || fail "the older package"
grep -q "(unsigned (SIGN_PFX not set))" "$work/dist-old.log" || fail "an unsigned dist does not say so"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/sign.key" -out "$work/sign.crt" -days 2 \
  -subj "/CN=Tarvo Edge Agent test signer" -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1
head -c 18 /dev/urandom | base64 >"$work/sign.pass"
openssl pkcs12 -export -inkey "$work/sign.key" -in "$work/sign.crt" -out "$work/sign.pfx" \
  -passout "file:$work/sign.pass"
SIGN_PFX="$work/sign.pfx" SIGN_PASSWORD_FILE="$work/sign.pass" \
  bash "$root/scripts/make-dist.sh" "$win" "$work/new" >"$work/dist-new.log" 2>&1 || fail "the newer, signed package"
old_msi="$work/old/tarvo-edge-agent-$old_version-x64.msi"
new_msi="$work/new/tarvo-edge-agent-$new_version-x64.msi"
[ -s "$old_msi" ] && [ -s "$new_msi" ] || fail "the packages are not named after their versions"
! grep -qF "$(cat "$work/sign.pass")" "$work/dist-new.log" || fail "the PFX's password was printed"
# Both signatures verify against the certificate; one changed byte in what they cover (the
# program's build stamp; the package's string pool) makes them fail.
flip() {  # flip <file> <text in it> <copy>
  local at
  at=$(grep -a -b -o -F "$2" "$1" | head -n 1 | cut -d: -f1)
  [ -n "$at" ] || fail "no \"$2\" in $(basename "$1")"
  cp "$1" "$3"
  printf 'X' | dd of="$3" bs=1 seek="$at" conv=notrunc status=none
}
for pair in "$work/new/tarvo-edge-agent.exe|tarvo-edge-agent build_unix=" "$new_msi|Configurar Tarvo Edge Agent"; do
  file=${pair%%|*}
  osslsigncode verify -CAfile "$work/sign.crt" -in "$file" >"$work/verify.log" 2>&1 ||
    fail "the signature of $(basename "$file") does not verify"
  flip "$file" "${pair#*|}" "$work/changed"
  if osslsigncode verify -CAfile "$work/sign.crt" -in "$work/changed" >"$work/verify-changed.log" 2>&1; then
    fail "$(basename "$file") with a changed byte still verifies"
  fi
done

"$server" -port-file "$work/port" -code "TVO-7Q2K-9XW4" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for 30 "the development server" test -s "$work/port"
port=$(cat "$work/port")
api=19610
while (exec 3<>"/dev/tcp/127.0.0.1/$api") 2>/dev/null; do api=$((api + 1)); done
# The configuration the package's `install` finds, in its default place: only the local API's
# port, so that this run never meets another program on 9310.
rm -rf "$data"
mkdir -p "$data"
printf '{"port_local": %d}' "$api" >"$data/config.json"

# 2. Unattended install of the older package: enrolled with the code, service running.
wine msiexec /i "$(winepath -w "$old_msi")" /qn /l*v "$(winepath -w "$work/msi-install.log")" \
  SERVER_URL="http://127.0.0.1:$port" PAIR_CODE="TVO-7Q2K-9XW4" PRINTER="EPSON TM-T20; caja 2" \
  >"$work/msiexec-install.log" 2>&1 || fail "msiexec /i of the older package"
cmp -s "$home/tarvo-edge-agent.exe" "$work/testkey.exe" || fail "the program in Program Files is not the package's"
registry 'HKLM\System\CurrentControlSet\Services\tarvo-edge-agent' >"$work/service.log"
grep -qF 'ImagePath    REG_SZ    "C:\Program Files\Tarvo Edge Agent\tarvo-edge-agent.exe" run --config C:\ProgramData\tarvo-edge-agent\config.json' \
  "$work/service.log" || fail "the service does not run the program in Program Files"
wait_for 30 "the service's hello" grep -q "hello from .*($old_version windows/amd64" "$work/server.log"
tr -d '\r' <"$data/config.json" >"$work/config-1.json"
grep -q '"printer": "EPSON TM-T20; caja 2"' "$work/config-1.json" || fail "PRINTER did not reach the configuration"
grep -q '"token": "..*"' "$work/config-1.json" || fail "the configuration holds no token"
for f in "$work/msi-install.log" "$work/msiexec-install.log" "$data/agent.log" "$data/config.json"; do
  ! grep -a -q "TVO-7Q2K-9XW4" "$f" || fail "the pairing code shows in $(basename "$f")"
done
grep -a -q "tarvo-edge-agent: Servicio \"tarvo-edge-agent\" instalado y en ejecuci" "$work/msi-install.log" ||
  fail "the program's output is not in the installer's log"
lnk=$(start_menu_item) || fail "no Start menu item"
tr -d '\0' <"$lnk" | grep -a -q 'Tarvo Edge Agent\\tarvo-edge-agent.exe' || fail "the Start menu item does not start the program"
tr -d '\0' <"$lnk" | grep -a -q "setup" || fail "the Start menu item does not open the setup wizard"
# "Apps & features": name, publisher and version in the product's entry; the icon is the one
# the installer keeps for the product (ARPPRODUCTICON).
[ "$(arp_entries)" = 1 ] || fail "not one \"Apps & features\" entry"
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
  grep -A30 'DisplayName.*REG_SZ.*Tarvo Edge Agent$' >"$work/arp.log" || true
grep -q 'Publisher    REG_SZ    Tarvo$' "$work/arp.log" || fail "no publisher in the entry"
grep -q 'DisplayVersion    REG_SZ    [0-9]*\.[0-9]*\.[0-9]*$' "$work/arp.log" || fail "no version in the entry"
icon=$(wine reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *ProductIcon *REG_SZ *C:\\\(.*AgentIcon\)$/\1/p' | tr '\\' / | head -n 1)
[ -n "$icon" ] && cmp -s "$drive_c/$icon" "$root/assets/tarvo-edge-agent.ico" || fail "the entry has not the program's icon"

# The repair. A standard user may start one of an installed product and it runs as the system;
# the properties it is given must change nothing: no enrolment (with another server and code
# than the first), no new registration. Only properties listed in SecureCustomProperties reach
# the system's side of a user's installation, so the package lists none of the three, and that
# value holds no stray CR (which would keep its last entry from being recognised).
for msi in "$old_msi" "$new_msi"; do
  secure=$(msiinfo export "$msi" Property | sed 's/\r$//' | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }')
  [ -n "$secure" ] || fail "$(basename "$msi") has no SecureCustomProperties"
  case "$secure" in *$'\r'*) fail "SecureCustomProperties of $(basename "$msi") holds a CR" ;; esac
  case ";$secure;" in *";WIX_UPGRADE_DETECTED;"*) ;; *) fail "WIX_UPGRADE_DETECTED is not secure in $(basename "$msi"): $secure" ;; esac
  for p in SERVER_URL PAIR_CODE PRINTER; do
    case ";$secure;" in *";$p;"*) fail "$p is a secure property of $(basename "$msi")" ;; esac
  done
done
"$server" -port-file "$work/other-port" -code "TVO-ZZZZ-0000" >"$work/other-server.log" 2>&1 &
other_pid=$!
wait_for 30 "the other development server" test -s "$work/other-port"
other=$(cat "$work/other-port")
registry 'HKLM\System\CurrentControlSet\Services\tarvo-edge-agent' >"$work/service-before-repair.log"
# REINSTALL=ALL is the repair of /fa (Wine's msiexec /f takes no properties); the package's own
# file is reinstalled over itself.
wine msiexec /i "$(winepath -w "$old_msi")" REINSTALL=ALL REINSTALLMODE=vamus /qn /l*v "$(winepath -w "$work/msi-repair.log")" \
  SERVER_URL="http://127.0.0.1:$other" PAIR_CODE="TVO-ZZZZ-0000" PRINTER="Otra" \
  >"$work/msiexec-repair.log" 2>&1 || fail "the repair of the installed package"
tr -d '\r' <"$data/config.json" | cmp -s - "$work/config-1.json" || fail "the repair changed the configuration"
registry 'HKLM\System\CurrentControlSet\Services\tarvo-edge-agent' | cmp -s - "$work/service-before-repair.log" ||
  fail "the repair changed the service's registration"
! grep -a -q "tarvo-edge-agent: " "$work/msi-repair.log" || fail "the repair ran the program's install"
! grep -q "hello from" "$work/other-server.log" || fail "the repair sent the agent to another server"
wine "$agent" status 2>&1 | tr -d '\r' | grep -qx "service:  running" || fail "the service is not running after the repair"
kill -TERM "$other_pid" 2>/dev/null || true

# 3. The newer package over it, with no properties: the program replaced, the service kept and
# restarted onto the newer build, the configuration as it was.
wine msiexec /i "$(winepath -w "$new_msi")" /qn /l*v "$(winepath -w "$work/msi-upgrade.log")" \
  >"$work/msiexec-upgrade.log" 2>&1 || fail "msiexec /i of the newer package"
cmp -s "$home/tarvo-edge-agent.exe" "$work/new/tarvo-edge-agent.exe" || fail "the upgrade did not replace the program"
wait_for 30 "the newer build's hello" grep -q "hello from .*($new_version windows/amd64" "$work/server.log"
tr -d '\r' <"$data/config.json" | cmp -s - "$work/config-1.json" || fail "the upgrade changed the configuration"
[ "$(arp_entries)" = 1 ] || fail "not one \"Apps & features\" entry after the upgrade"
wine "$agent" status 2>&1 | tr -d '\r' | grep -qx "service:  running" || fail "the service is not running after the upgrade"

# 4. Removal: service, program, menu item and entry gone; configuration and log kept.
mkdir -p "$data/spool"
wine msiexec /x "$(winepath -w "$new_msi")" /qn /l*v "$(winepath -w "$work/msi-remove.log")" \
  >"$work/msiexec-remove.log" 2>&1 || fail "msiexec /x"
if registry 'HKLM\System\CurrentControlSet\Services\tarvo-edge-agent' | grep -q ImagePath; then
  fail "the service is still registered"
fi
[ ! -e "$home" ] || fail "Program Files\\Tarvo Edge Agent is still there: $(ls "$home")"
! start_menu_item >/dev/null || fail "the Start menu item is still there"
[ "$(arp_entries)" = 0 ] || fail "the \"Apps & features\" entry is still there"
tr -d '\r' <"$data/config.json" | cmp -s - "$work/config-1.json" || fail "the removal changed the configuration"
[ -d "$data/spool" ] && [ -s "$data/agent.log" ] || fail "the removal took the spool or the log"
old_msi="" new_msi=""
echo "wine-msi-e2e: ok (signed and verified, install with a code, repair, upgrade $old_version -> $new_version, removal)"
