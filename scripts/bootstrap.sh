#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need, when missing.
# Idempotent and quiet when everything is there. Run as root (or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache git pkg-config
  libboost1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  openssl ca-certificates curl cups-client procps iproute2
  # A private CUPS daemon for the print tests, the demo and the benchmark (raw queues into the
  # printer simulator); the socket backend those queues use comes in the package cups.
  cups-daemon cups
  chromium
  # The Windows cross-build and its tests: MinGW-w64, Wine, a virtual display for the tray,
  # and dpkg-dev for OpenSSL's source package (scripts/build-openssl-mingw.sh).
  g++-mingw-w64-x86-64-posix wine wine64 xvfb dpkg-dev
  # The Windows Installer package (make dist): wixl builds it, msitools reads and patches it,
  # osslsigncode signs and verifies Authenticode signatures.
  wixl msitools osslsigncode
  # The fuzz build (make fuzz): clang with libFuzzer and its sanitizer runtimes.
  clang-16 libclang-rt-16-dev
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# OpenSSL for Windows is built from Debian's source package: apt needs a deb-src entry.
src_list=/etc/apt/sources.list.d/tarvo-deb-src.sources
need_update=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  $sudo tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && [ $need_update -eq 0 ] && exit 0

$sudo apt-get update -qq
[ ${#missing[@]} -eq 0 ] && exit 0
echo "bootstrap: installing ${missing[*]}"
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
