#!/usr/bin/env bash
# Cross-compiles OpenSSL for Windows x86-64 (MinGW-w64) as static libraries, from Debian's own
# source package at the version the Linux build links, into a cache folder outside the checkout.
# A second run (and CI on the same machine) finds the finished cache and returns at once.
#   Output: $EDGE_WIN_DEPS/openssl-<version>/{include,lib64}   (default EDGE_WIN_DEPS=/var/cache/tarvo-edge)
# The cache folder appears only when the build is complete (built beside it, then renamed), so an
# interrupted run never leaves something a later run would take as finished.
set -euo pipefail

cache_root=${EDGE_WIN_DEPS:-/var/cache/tarvo-edge}
prefix_tool=x86_64-w64-mingw32-
need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "build-openssl-mingw: $1 not found (install the Debian package $2)" >&2
    exit 1
  fi
}
need "${prefix_tool}gcc-posix" g++-mingw-w64-x86-64-posix
need dpkg-source dpkg-dev
need perl perl
need make make

installed=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
if [ -z "$installed" ]; then
  echo "build-openssl-mingw: libssl-dev is not installed (its version picks the source)" >&2
  exit 1
fi
# The version the Linux build links first; when the archive no longer serves that source (a
# security update moved on, or the pool holds only the newest binaries), the newest source it
# does serve of the same upstream series.
series=${installed%.*}
candidates=$(
  { echo "$installed"
    apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' |
      grep "^$series\." | sort -r -V; } | awk '!seen[$0]++')
# The build's options have a name of their own: a cache built with other options is not taken.
flavour=lean2
for version in $candidates; do
  if [ -f "$cache_root/openssl-$version-$flavour/.complete" ]; then
    echo "$cache_root/openssl-$version-$flavour"
    exit 0
  fi
done

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.openssl-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
version=""
for v in $candidates; do
  if apt-get source -qq --download-only "openssl=$v" >/dev/null 2>>apt.err; then
    version=$v
    break
  fi
  rm -f ./openssl_*
done
if [ -z "$version" ]; then
  cat apt.err >&2
  echo "build-openssl-mingw: could not fetch an openssl $series source package (is a deb-src entry configured? scripts/bootstrap.sh adds one)" >&2
  exit 1
fi
[ "$version" = "$installed" ] ||
  echo "build-openssl-mingw: building openssl $version (the source of the installed $installed is not in the archive)" >&2
dest="$cache_root/openssl-$version-$flavour"
# apt checked the files against the archive's signed index; dpkg-source need not again.
dpkg-source --no-check -x ./*.dsc src >/dev/null
cd src
stage="$work/stage"
./Configure mingw64 --cross-compile-prefix="$prefix_tool" --prefix="$stage" --libdir=lib64 \
  no-shared no-tests no-engine no-module no-dso no-legacy no-ui-console no-afalgeng no-capieng \
  `# what the agent never speaks: old or national ciphers, DTLS, SSLv3, CMS, time stamps, OCSP,` \
  `# certificate transparency, SRP, CMP, binary curves (the executable stays under 10 MB)` \
  no-ssl3 no-dtls no-sctp no-srtp no-weak-ssl-ciphers no-comp no-cms no-ts no-ocsp no-ct no-srp \
  no-cmp no-rfc3779 no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-bf no-cast no-des \
  no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-dsa no-ec2m no-scrypt \
  no-siphash -D_WIN32_WINNT=0x0A00 \
  `# optimised for size: an agent's few handshakes do not need OpenSSL's -O3` \
  -Os >/dev/null
# The -posix gcc is the thread model MinGW builds of this project use.
make -s -j"$(nproc)" CC="${prefix_tool}gcc-posix" AR="${prefix_tool}ar" RANLIB="${prefix_tool}ranlib" \
  RC="${prefix_tool}windres" build_libs >/dev/null 2>build.err || { tail -30 build.err >&2; exit 1; }
make -s install_dev >/dev/null
touch "$stage/.complete"
rm -rf "$dest"
mv "$stage" "$dest"
echo "$dest"
