#!/usr/bin/env bash
# Assembles the root file system of the controller's image from the release binary and the
# machine's installed Debian packages, nothing else: the binary, the three files of libc6 it
# loads (the loader, libc.so.6, libm.so.6), the CA bundle made from ca-certificates' Mozilla
# set, the copyright files of every Debian package in it or linked into the binary, and
# passwd, group and nsswitch.conf naming the one user it runs as (65532, "nonroot").
#
#   scripts/image/rootfs.sh BINARY OUT
#
# Makes OUT/rootfs and OUT/files.tsv: one line per file of the root file system (path, kind
# "file" or "link", the Debian package it came from or "rde-enactor", that package's
# version, a note), which scripts/image/sbom.py turns into the SBOM. Every file taken from a
# package is first checked against the MD5 sums dpkg recorded when it installed the package,
# so a file changed on this machine since then stops the build.
# Used by scripts/image.sh and by the Dockerfile's build stage alike.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: scripts/image/rootfs.sh BINARY OUT" >&2; exit 2; }
binary=$1 out=$2
die() { echo "image rootfs: $*" >&2; exit 1; }
[ -x "$binary" ] || die "$binary is not an executable (cmake --build --preset release --target rde-enactor builds it)"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
rm -rf "$out/rootfs"
mkdir -p "$out/rootfs"
root=$out/rootfs
tsv=$out/files.tsv
: >"$tsv"

# The version of an installed package, or a stop when it is not installed.
pkg_version() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Version}' "$1" 2>/dev/null | awk '$1 == "ii" {print $2; f=1} END {exit !f}' ||
    die "the Debian package $1 is not installed"
}

# Whether the installed file /$2 of package $1 still has the MD5 sum dpkg recorded.
check_md5() {
  local pkg=$1 rel=$2 sums want got
  sums=/var/lib/dpkg/info/$pkg:$arch.md5sums
  [ -f "$sums" ] || sums=/var/lib/dpkg/info/$pkg.md5sums
  [ -f "$sums" ] || die "dpkg has no MD5 sums of $pkg"
  want=$(awk -v p="$rel" '$2 == p {print $1}' "$sums")
  [ -n "$want" ] || die "$pkg does not list /$rel"
  got=$(md5sum "/$rel" | cut -d' ' -f1)
  [ "$got" = "$want" ] || die "/$rel differs from what $pkg installed"
}

# Copies the file /$2 of package $1 to the same path in the image (mode 0644, or 0755 for
# $3 = exec).
from_package() {
  local pkg=$1 rel=$2 mode=644
  [ "${3:-}" = exec ] && mode=755
  check_md5 "$pkg" "$rel"
  install -D -m "$mode" "/$rel" "$root/$rel"
  printf '/%s\tfile\t%s\t%s\t\n' "$rel" "$pkg" "$(pkg_version "$pkg")" >>"$tsv"
}

# A file of the project's own: $1 its path in the image, $2 the mode, $3 a note; the text on
# standard input.
own_file() {
  install -D -m "$2" /dev/stdin "$root$1"
  printf '%s\tfile\trde-enactor\t%s\t%s\n' "$1" "${ENACTOR_VERSION:-}" "$3" >>"$tsv"
}

mkdir -p "$root/usr/local/bin" "$root/etc/ssl/certs" "$root/work" "$root/tmp"
chmod 1777 "$root/tmp"
install -m 755 "$binary" "$root/usr/local/bin/rde-enactor"
printf '/usr/local/bin/rde-enactor\tfile\trde-enactor\t%s\tthe release build (lean link)\n' "${ENACTOR_VERSION:-}" >>"$tsv"

# The C library: what the binary names as NEEDED and its interpreter, nothing more. Debian
# installs them below /lib/<multiarch>; the loader's own path (/lib64/...) is a link.
libc_version=$(pkg_version libc6)
for f in "ld-linux-x86-64.so.2" libc.so.6 libm.so.6; do
  from_package libc6 "lib/$multiarch/$f" exec
done
mkdir -p "$root/lib64"
ln -s "/lib/$multiarch/ld-linux-x86-64.so.2" "$root/lib64/ld-linux-x86-64.so.2"
printf '/lib64/ld-linux-x86-64.so.2\tlink\tlibc6\t%s\tto /lib/%s/ld-linux-x86-64.so.2\n' "$libc_version" "$multiarch" >>"$tsv"
needed=$(LC_ALL=C readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "ld-linux-x86-64.so.2 libc.so.6 libm.so.6 " ] ||
  die "the binary needs $needed; the image carries only the loader, libc.so.6 and libm.so.6"

# The CA bundle, made as update-ca-certificates makes it from every certificate of the
# Mozilla set (none deselected), in name order; never the machine's own bundle, which may
# hold a local CA.
ca_version=$(pkg_version ca-certificates)
bundle=$root/etc/ssl/certs/ca-certificates.crt
: >"$bundle"
n=0
while IFS= read -r rel; do
  check_md5 ca-certificates "$rel"
  sed -e '$a\' "/$rel" >>"$bundle"
  n=$((n + 1))
done < <(dpkg-query -L ca-certificates | sed -n 's#^/\(usr/share/ca-certificates/mozilla/.*\.crt\)$#\1#p' | LC_ALL=C sort)
[ "$n" -gt 0 ] || die "ca-certificates lists no certificates"
chmod 644 "$bundle"
printf '/etc/ssl/certs/ca-certificates.crt\tfile\tca-certificates\t%s\tmade from the %d certificates of /usr/share/ca-certificates/mozilla, as update-ca-certificates makes it\n' \
  "$ca_version" "$n" >>"$tsv"

# Licences: the copyright file of every Debian package in the image or linked into the
# binary (the binary names the latter in its "rde-enactor libraries:" line).
copyright_pkgs=(libc6 ca-certificates)
libraries=$(strings "$binary" | sed -n 's/^rde-enactor libraries: //p' | head -1)
IFS=',' read -ra linked <<<"$libraries"
for entry in "${linked[@]}"; do
  entry=${entry# }
  pkg=${entry%% *}
  # curl and cpp-httplib are named by their source packages: their -dev packages carry
  # the same copyright file.
  case "$pkg" in
    curl) pkg=libcurl4-openssl-dev ;;
    cpp-httplib) pkg=libcpp-httplib-dev ;;
  esac
  dpkg-query -W "$pkg" >/dev/null 2>&1 && copyright_pkgs+=("$pkg")
done
# A -dev package's doc folder is often a link to its library package's: the file is taken
# from whichever package owns it.
declare -A seen=()
for pkg in "${copyright_pkgs[@]}"; do
  [ -f "/usr/share/doc/$pkg/copyright" ] || continue
  real=$(readlink -f "/usr/share/doc/$pkg/copyright")
  owner=$(dpkg-query -S "$real" 2>/dev/null | head -1 | cut -d: -f1) || true
  [ -n "$owner" ] || die "no installed package owns $real"
  [ -z "${seen[$real]:-}" ] || continue
  seen[$real]=1
  from_package "$owner" "${real#/}"
done

# The one user and group, and where names are looked up.
printf 'root:x:0:0:root:/root:/sbin/nologin\nnonroot:x:65532:65532:nonroot:/home/nonroot:/sbin/nologin\n' |
  own_file /etc/passwd 644 "root and the user the image runs as"
printf 'root:x:0:\nnonroot:x:65532:\n' | own_file /etc/group 644 "root and the image's group"
printf 'passwd: files\ngroup: files\nhosts: files dns\n' | own_file /etc/nsswitch.conf 644 "name lookups: files, then DNS"
mkdir -p "$root/home/nonroot"
chown -R 65532:65532 "$root/home/nonroot" 2>/dev/null || true
echo "image rootfs: $(wc -l <"$tsv") files in $root" >&2
