#!/usr/bin/env bash
# Checks a binary of the lean release link: it may need no shared library but the C library
# (libc, libm and the dynamic loader), it exports none of the static libraries' symbols, and
# it names the source packages it was linked from.
# Usage: scripts/check-lean-link.sh BINARY
set -euo pipefail
bin=$1
allowed="libc.so.6 libm.so.6 ld-linux-x86-64.so.2"
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
status=0
for lib in $needed; do
  case " $allowed " in
    *" $lib "*) ;;
    *) echo "$bin needs $lib; the lean link may need only: $allowed"; status=1 ;;
  esac
done
exported=$(nm -D --defined-only "$bin" | awk '$2 ~ /^[TWDB]$/ {print $3}' | grep -cE '^(SSL_|EVP_|curl_|nghttp2_|YAML|re2|pugi)' || true)
if [ "$exported" != 0 ]; then
  echo "$bin exports $exported symbols of its static libraries (their unused code cannot be dropped)"
  status=1
fi
if ! strings "$bin" | grep '^rde-enactor libraries: curl ' >/dev/null; then
  echo "$bin does not carry the versions of the libraries it was linked from"
  status=1
fi
[ "$status" = 0 ] && echo "$bin: needs only" $needed
exit "$status"
