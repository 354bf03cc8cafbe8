#!/usr/bin/env bash
# Builds the static libraries of the lean release link from Debian's own source packages:
#   - libcurl for HTTP and HTTPS only (OpenSSL, nghttp2, zlib), with Debian's patches of the
#     OpenSSL flavour applied, configured to use the system CA bundle;
#   - cpp-httplib's implementation file, split out of Debian's single header.
# The versions are pinned below. The result is cached: one folder per pin and per version of
# the Debian archives it links against (libssl-dev, libnghttp2-dev, zlib1g-dev), so a rebuild
# happens only when one of them changes. Prints the folder (the prefix) as its last line.
#
#   scripts/lean-deps.sh                  build if needed, print the prefix
#   ENACTOR_LEAN_CACHE=dir                where the cache lives (default ~/.cache/rde-enactor)
#
# Needs (scripts/install-deps.sh installs them): the deb-src lines of the Debian archive,
# dpkg-dev, autoconf, automake, libtool, libssl-dev, libnghttp2-dev, zlib1g-dev, python3.
# Sources come only from the Debian archive through apt, which checks their signatures.
set -euo pipefail

# The pins: a security update of curl or cpp-httplib in Debian is taken by raising these.
CURL_DEB_VERSION=7.88.1-10+deb12u15
HTTPLIB_DEB_VERSION=0.11.4+ds-1+deb12u1

here=$(cd "$(dirname "$0")" && pwd)
cache=${ENACTOR_LEAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rde-enactor}
log() { echo "lean-deps: $*" >&2; }

installed() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }
key=$( {
  echo "curl $CURL_DEB_VERSION httplib $HTTPLIB_DEB_VERSION"
  for p in libssl-dev libnghttp2-dev zlib1g-dev gcc; do echo "$p $(installed "$p")"; done
  cat "$here/lean-deps.sh"
} | sha256sum | cut -c1-16)
prefix=$cache/lean-$key
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.done" ]; then echo "$prefix"; exit 0; fi

for p in libssl-dev libnghttp2-dev zlib1g-dev; do
  [ "$(installed "$p")" != none ] || { log "$p is not installed (run scripts/install-deps.sh)"; exit 1; }
done
for c in dpkg-source autoreconf libtoolize python3; do
  command -v "$c" >/dev/null || { log "$c is missing (run scripts/install-deps.sh)"; exit 1; }
done

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fetch() {  # package version
  if ! apt-get source --download-only -qq "$1=$2" >fetch.log 2>&1; then
    cat fetch.log >&2
    log "Debian's source package $1 $2 could not be fetched."
    log "If the archive has moved on to a newer version (a security update), raise the pin in"
    log "scripts/lean-deps.sh; 'apt-cache showsrc $1' lists what it offers now."
    exit 1
  fi
}
log "fetching curl $CURL_DEB_VERSION and cpp-httplib $HTTPLIB_DEB_VERSION from the Debian archive"
fetch curl "$CURL_DEB_VERSION"
fetch cpp-httplib "$HTTPLIB_DEB_VERSION"
dpkg-source -x "curl_${CURL_DEB_VERSION#*:}.dsc" curl >unpack.log 2>&1 || { cat unpack.log >&2; exit 1; }
dpkg-source -x "cpp-httplib_${HTTPLIB_DEB_VERSION#*:}.dsc" httplib >>unpack.log 2>&1 || { cat unpack.log >&2; exit 1; }

# Debian builds its OpenSSL flavour with every patch but the last two of the series, which
# switch the library to GnuTLS and NSS; take those two back off as its rules do.
(cd curl && for p in $(grep -v '^#' debian/patches/series | grep . | tail -2 | tac); do
  case $p in *gnutls*|*nss*) patch -R -s -p1 <"debian/patches/$p" ;; *) log "unexpected patch $p"; exit 1 ;; esac
done)

log "building libcurl (HTTP and HTTPS only)"
flags="-O2 -g0 -ffunction-sections -fdata-sections -fstack-protector-strong -D_FORTIFY_SOURCE=2"
(cd curl && autoreconf -fi >"$work/autoreconf.log" 2>&1 &&
  CFLAGS="$flags" ./configure --prefix="$prefix" --disable-shared --enable-static --with-pic \
    --with-openssl --with-nghttp2 --with-zlib --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt \
    --with-ca-path=/etc/ssl/certs --without-ca-fallback \
    --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-librtmp \
    --without-libssh2 --without-libssh --without-gssapi --without-libgsasl \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb \
    --disable-ftp --disable-file --disable-ntlm --disable-ntlm-wb --disable-netrc \
    --disable-alt-svc --disable-hsts --disable-manual --disable-docs --disable-dependency-tracking \
    >"$work/configure.log" 2>&1 &&
  make -j "$(nproc)" -C lib >"$work/make.log" 2>&1 &&
  make -C lib install >>"$work/make.log" 2>&1 &&
  make -C include install >>"$work/make.log" 2>&1) || {
  tail -40 "$work"/*.log >&2
  log "building libcurl failed"
  exit 1
}

log "splitting cpp-httplib into a header and its implementation"
mkdir -p "$prefix/httplib"
python3 httplib/split.py --out "$prefix/httplib" >/dev/null
cp httplib/LICENSE "$prefix/httplib/LICENSE"
cp curl/COPYING "$prefix/CURL-COPYING"
echo "curl $CURL_DEB_VERSION, cpp-httplib $HTTPLIB_DEB_VERSION, $(for p in libssl-dev libnghttp2-dev zlib1g-dev; do
  printf '%s %s, ' "$p" "$(installed "$p")"; done)" | sed 's/, $//' >"$prefix/VERSIONS"
touch "$prefix/.done"
echo "$prefix"
