#!/usr/bin/env bash
# Syntax check of the Windows build on this Linux machine: every library source that a Windows
# build compiles (tests and *_posix.cpp left out) through the MinGW-w64 compiler with
# -fsyntax-only. Nothing is linked or run. OpenSSL has no MinGW build in Debian: its Linux
# headers stand in (the API is the same on Windows); when they are missing, the sources that need
# them are reported as skipped.
#   Needs: apt-get install g++-mingw-w64-x86-64-posix   (not part of the bootstrap)
set -uo pipefail
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null; then
  echo "wincheck: $cxx not found (Debian package g++-mingw-w64-x86-64-posix)" >&2
  exit 2
fi
build=${1:-build/dev}  # for the generated headers
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
# Header-only libraries from the Linux include tree; nothing else of it.
for lib in fmt nlohmann boost; do ln -s "/usr/include/$lib" "$inc/$lib"; done
# OpenSSL: the shared headers plus the multiarch ones (its configuration).
multiarch=/usr/include/$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)
mkdir "$inc/openssl"
for h in /usr/include/openssl/* "$multiarch"/openssl/*; do
  [ -e "$h" ] && ln -sf "$h" "$inc/openssl/"
done

failed=0
skipped=0
for f in $(find src -name '*.cpp' ! -name '*_test.cpp' ! -name '*_posix.cpp' | sort); do
  out=$("$cxx" -std=c++2b -fsyntax-only -Wall -Wextra -DFMT_HEADER_ONLY \
        -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED \
        -Isrc -I"$build/src" \
        -isystem "$inc" "$f" 2>&1)
  if [ $? -eq 0 ]; then continue; fi
  if grep -qE "fatal error: openssl/" <<<"$out"; then
    skipped=$((skipped + 1))
    continue
  fi
  failed=$((failed + 1))
  echo "== $f"
  grep -E "error" <<<"$out" | head -5
done
echo "wincheck: $failed failing, $skipped skipped (no OpenSSL headers)"
[ "$failed" -eq 0 ]
