#!/usr/bin/env bash
# `make dist`: the Windows executable and its Windows Installer package in one folder,
#   <out>/tarvo-edge-agent.exe
#   <out>/tarvo-edge-agent-<version>-x64.msi
# The package is made with wixl (msitools) from packaging/windows/tarvo-edge-agent.wxs and
# carries the custom-action DLL of packaging/windows. Both files are signed with Authenticode
# (osslsigncode, SHA-256) when a certificate is given, and the signatures are verified:
#   SIGN_PFX            the certificate and its private key, PKCS#12 (.pfx/.p12)
#   SIGN_PASSWORD_FILE  a file holding the PFX's password (never given on a command line)
#   SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional; without it a signature stops
#                       being valid when the certificate expires)
# Without SIGN_PFX the files are left unsigned and the script says so.
#
#   scripts/make-dist.sh [--exe FILE --version TEXT] [windows build dir] [out dir]
# --exe/--version package another build of the program (the tests' older package); by default
# the build dir's tarvo-edge-agent.exe and the version it was built with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe="" version=""
while [ $# -gt 0 ]; do
  case $1 in
    --exe) exe=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) break ;;
  esac
done
win=$(realpath "${1:-build/windows}")
out=$(realpath -m "${2:-build/dist}")
exe=${exe:-$win/tarvo-edge-agent.exe}
dll="$win/packaging/windows/tarvo-msi-actions.dll"
[ -n "$version" ] || version=$(cat "$win/build-version.txt" 2>/dev/null || true)
for f in "$exe" "$dll"; do
  [ -e "$f" ] || { echo "make-dist: $f is missing (make windows builds it)" >&2; exit 1; }
done
[ -n "$version" ] || { echo "make-dist: no version for $exe" >&2; exit 1; }
for tool in wixl msiinfo msibuild osslsigncode; do
  command -v "$tool" >/dev/null || { echo "make-dist: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
done
case $version in *[!A-Za-z0-9._-]*) echo "make-dist: unexpected version text $version" >&2; exit 1 ;; esac

# The installer orders packages by a version of three numbers (at most 255.255.65535), which
# the build's text (2026.11.14-9a6b6b18c6) is not. It comes from the build number the program
# carries, the same number its updates are ordered by: the build's time in UTC as
# YY.MM.DDHHt, t being the tenth of the hour (2026-11-14 09:18 gives 26.11.14093).
build_unix=$(grep -a -o 'tarvo-edge-agent build_unix=[0-9]*' "$exe" | head -n 1 | cut -d= -f2)
[ -n "$build_unix" ] && [ "$build_unix" -gt 946684800 ] ||
  { echo "make-dist: $exe carries no build number after 2000" >&2; exit 1; }
product_version=$(TZ=UTC date -d "@$build_unix" +'%y %m %d %H %M' |
  awk '{ printf "%d.%d.%d", $1, $2, $3 * 1000 + $4 * 10 + int($5 / 6) }')
upgrade_code=$(grep -o '{[0-9A-F-]*}' "$root/src/platform/program_home.h" | head -n 1)
[ -n "$upgrade_code" ] || { echo "make-dist: no UpgradeCode in src/platform/program_home.h" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

signed=0
trusted="$stage/trusted.pem"
if [ -n "${SIGN_PFX:-}" ]; then
  [ -r "$SIGN_PFX" ] || { echo "make-dist: SIGN_PFX $SIGN_PFX cannot be read" >&2; exit 1; }
  [ -r "${SIGN_PASSWORD_FILE:-}" ] ||
    { echo "make-dist: SIGN_PASSWORD_FILE must name a readable file with the PFX's password" >&2; exit 1; }
  signed=1
  # Verification trusts the system's roots and the PFX's own certificates: a self-made test
  # certificate verifies, and a purchased one's chain ends at a root the system knows.
  openssl pkcs12 -in "$SIGN_PFX" -passin "file:$SIGN_PASSWORD_FILE" -nokeys -out "$stage/pfx-certs.pem" 2>/dev/null ||
    openssl pkcs12 -legacy -in "$SIGN_PFX" -passin "file:$SIGN_PASSWORD_FILE" -nokeys -out "$stage/pfx-certs.pem"
  cat /etc/ssl/certs/ca-certificates.crt "$stage/pfx-certs.pem" >"$trusted" 2>/dev/null ||
    cp "$stage/pfx-certs.pem" "$trusted"
fi

sign() {  # sign <file>: replaces the file with its signed copy and verifies it
  local file=$1 ts=()
  [ -n "${SIGN_TIMESTAMP_URL:-}" ] && ts=(-ts "$SIGN_TIMESTAMP_URL")
  osslsigncode sign -pkcs12 "$SIGN_PFX" -readpass "$SIGN_PASSWORD_FILE" -h sha256 \
    -n "Tarvo Edge Agent" "${ts[@]}" -in "$file" -out "$file.signed" >"$stage/sign.log" 2>&1 ||
    { cat "$stage/sign.log" >&2; echo "make-dist: signing $(basename "$file") failed" >&2; exit 1; }
  mv "$file.signed" "$file"
  osslsigncode verify -CAfile "$trusted" -in "$file" >"$stage/verify.log" 2>&1 ||
    { cat "$stage/verify.log" >&2; echo "make-dist: the signature of $(basename "$file") does not verify" >&2; exit 1; }
}

cp "$exe" "$stage/tarvo-edge-agent.exe"
x86_64-w64-mingw32-strip -o "$stage/tarvo-msi-actions.dll" "$dll"
cp "$root/assets/tarvo-edge-agent.ico" "$stage/tarvo-edge-agent.ico"
cp "$root/packaging/windows/tarvo-edge-agent.wxs" "$stage/"
if [ $signed = 1 ]; then
  # Inside the package too: what Windows Installer copies is the signed program.
  sign "$stage/tarvo-edge-agent.exe"
  sign "$stage/tarvo-msi-actions.dll"
fi

msi="tarvo-edge-agent-$version-x64.msi"
(cd "$stage" && wixl -a x64 -D "Version=$version" -D "ProductVersion=$product_version" \
  -D "UpgradeCode=$upgrade_code" -o "$msi" tarvo-edge-agent.wxs) >"$stage/wixl.log" 2>&1 ||
  { cat "$stage/wixl.log" >&2; echo "make-dist: wixl failed" >&2; exit 1; }
# What wixl cannot say in its source: the deferred enrolment's target hidden from the log
# (msidbCustomActionTypeHideTarget). msiinfo ends its lines with CR LF; the CR is no part of the
# value. SecureCustomProperties stays as wixl writes it: SERVER_URL, PAIR_CODE and PRINTER are
# left out of it on purpose, so that a standard user's repair cannot hand them to the system's
# side of the installation (elevated installs pass them all the same).
type=$(msiinfo export "$stage/$msi" CustomAction | tr -d '\r' | awk -F'\t' '$1 == "EnrolWithCode" { print $2 }')
[ -n "$type" ] || { echo "make-dist: the package has no EnrolWithCode action" >&2; exit 1; }
msibuild "$stage/$msi" \
  -q "UPDATE \`CustomAction\` SET \`Type\` = $((type | 0x2000)) WHERE \`Action\` = 'EnrolWithCode'"
[ $signed = 1 ] && sign "$stage/$msi"

mkdir -p "$out"
cp "$stage/tarvo-edge-agent.exe" "$out/tarvo-edge-agent.exe"
cp "$stage/$msi" "$out/$msi"
state="unsigned (SIGN_PFX not set)"
[ $signed = 1 ] && state="signed and verified (SHA-256${SIGN_TIMESTAMP_URL:+, time-stamped})"
echo "dist: $out/tarvo-edge-agent.exe ($state)"
echo "dist: $out/$msi (version $product_version, $state)"
