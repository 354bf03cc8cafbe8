#!/usr/bin/env bash
# Builds the controller's container image on this machine, with no registry: a root file
# system made from scratch (scripts/image/rootfs.sh: the release binary, the loader, libc.so.6
# and libm.so.6 of libc6, the CA bundle of ca-certificates, the Debian packages' copyright
# files, the user 65532), committed by buildah into the machine's container storage, which
# podman shares. Writes its SBOM (SPDX 2.3 JSON: every file and the package it came from).
# Prints the image's reference, name:tag, as its last line.
#
#   scripts/image.sh
#
# The image is tagged NAME:VERSION (what config/manager's Deployment and the chart name) and
# NAME:VERSION-KEY (this very content; the reference printed), both below localhost/ as
# podman names local images, and docker.io/library/NAME:VERSION, the name a kubelet and
# containerd give the Deployment's image. NAME is rde-enactor
# (ENACTOR_IMAGE_NAME), VERSION the project's version. Labels: org.opencontainers.image.version,
# .revision (the commit, "-dirty" with local changes), .source (ENACTOR_IMAGE_SOURCE, else
# the origin remote's URL), .created (the commit's time, also the image's timestamp).
#
# It builds the binary first (the release preset: `scripts/install-deps.sh release` must have
# run), unless ENACTOR_IMAGE_BINARY names one already built. Cached in
# ${ENACTOR_KUBE_CACHE:-${XDG_CACHE_HOME:-~/.cache}/rde-enactor}/image-<key>: image.tar (a
# docker-archive, what `podman load` and `kind load image-archive` take) and sbom.spdx.json,
# the key made of every file of the root file system, its modes, the labels and RECIPE. A
# cached image missing from the container storage is loaded from there. The reference and a
# copy of the SBOM also go to build/image/ (ref, archive: the cached image.tar's path, and
# sbom.spdx.json), where the image and node tests look.
# The five newest images are kept, older ones removed from the cache and the storage.
# Needs buildah and podman (Debian's), run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Raise when the way of building changes (flags, what goes in): it is part of the cache key.
RECIPE=1
name=${ENACTOR_IMAGE_NAME:-rde-enactor}
die() { echo "image: $*" >&2; exit 1; }
for tool in buildah podman; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (apt-get install buildah podman runc)"
done

version=$(sed -n 's/^project(rde_enactor VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no project version in CMakeLists.txt"
revision=$(git rev-parse HEAD 2>/dev/null || echo unknown)
if [ "$revision" != unknown ] && ! git diff --quiet HEAD -- 2>/dev/null; then revision+="-dirty"; fi
epoch=$(git log -1 --format=%ct 2>/dev/null || echo 0)
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
source_url=${ENACTOR_IMAGE_SOURCE:-$(git remote get-url origin 2>/dev/null || echo "https://tolvane.com/rde-enactor")}

binary=${ENACTOR_IMAGE_BINARY:-}
if [ -z "$binary" ]; then
  # Configured once; ninja configures again by itself when a CMake file changes.
  if [ ! -f build/release/build.ninja ]; then cmake --preset release >/dev/null; fi
  cmake --build --preset release -j "${JOBS:-$(nproc)}" --target rde-enactor >&2
  binary=$root/build/release/cmd/rde-enactor/rde-enactor
fi

cache_root=${ENACTOR_KUBE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rde-enactor}
mkdir -p "$cache_root" "$root/build/image"
work=$(mktemp -d "$cache_root/image-build.XXXXXX")
container=""
cleanup() {
  if [ -n "$container" ]; then buildah rm "$container" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
ENACTOR_VERSION=$version bash "$root/scripts/image/rootfs.sh" "$binary" "$work"

# The key: what the image holds (every path, its type, mode, owner and content) and how it
# is described.
key=$(
  cd "$work/rootfs"
  {
    echo "$RECIPE $name $version $revision $source_url $created"
    find . -printf '%p %y %m %U:%G %l\n' | LC_ALL=C sort
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    cat "$work/files.tsv" "$root/scripts/image/sbom.py"
  } | sha256sum | cut -c1-16
)
out=$cache_root/image-$key
tag=$version-$key
ref=$name:$tag
# What a node's runtime makes of the Deployment's "rde-enactor:VERSION": podman names its
# local images localhost/..., containerd and the kubelet look for docker.io/library/....
cluster_name=docker.io/library/$name:$version

finish() {
  cp "$out/sbom.spdx.json" "$root/build/image/sbom.spdx.json"
  echo "$ref" >"$root/build/image/ref"
  echo "$out/image.tar" >"$root/build/image/archive"
  echo "image: $(cat "$out/done")" >&2
  echo "image: SBOM in $root/build/image/sbom.spdx.json" >&2
  echo "$ref"
}
# The image is in the container storage under both tags, or is loaded from the cache.
have() { podman image exists "localhost/$ref"; }
ensure_loaded() {
  if ! have; then podman load -q -i "$out/image.tar" >&2; fi
  podman tag "localhost/$ref" "localhost/$name:$version" "$cluster_name"
}

exec 9>"$cache_root/image-$key.lock"
flock 9
if [ -f "$out/done" ]; then
  ensure_loaded
  finish
  exit 0
fi
start=$(date +%s)
echo "image: building $ref" >&2

container=$(buildah from scratch)
buildah copy -q "$container" "$work/rootfs" / >/dev/null
buildah config \
  --user 65532:65532 --workingdir /work \
  --entrypoint '["/usr/local/bin/rde-enactor"]' --cmd '' \
  --stop-signal SIGTERM --port 8081/tcp --port 8443/tcp \
  --created-by "scripts/image.sh (recipe $RECIPE)" \
  --label "org.opencontainers.image.title=$name" \
  --label "org.opencontainers.image.description=Carries out the operations stored in a Runtime Defined Entity on a Stratum server against this cluster." \
  --label "org.opencontainers.image.version=$version" \
  --label "org.opencontainers.image.revision=$revision" \
  --label "org.opencontainers.image.source=$source_url" \
  --label "org.opencontainers.image.created=$created" \
  "$container"
buildah commit -q --rm --identity-label=false --timestamp "$epoch" "$container" "localhost/$ref" >/dev/null
container=""
podman tag "localhost/$ref" "localhost/$name:$version" "$cluster_name"

arch=$(dpkg --print-architecture)
distro="debian-$(cut -d. -f1 /etc/debian_version)"
libraries=$(strings "$binary" | sed -n 's/^rde-enactor libraries: //p' | head -1)
python3 "$root/scripts/image/sbom.py" --rootfs "$work/rootfs" --files "$work/files.tsv" --name "$name" \
  --version "$version" --revision "$revision" --source "$source_url" --libraries "$libraries" \
  --created "$created" --image-id "$key" --arch "$arch" --distro "$distro" >"$work/sbom.spdx.json"
podman save -q --format docker-archive -o "$work/image.tar" "localhost/$ref" "localhost/$name:$version" "$cluster_name" >&2

size=$(podman image inspect --format '{{.Size}}' "localhost/$ref")
gz=$(gzip -c "$work/image.tar" | wc -c)
files=$(grep -c . "$work/files.tsv")
mkdir -p "$out"
mv "$work/image.tar" "$work/sbom.spdx.json" "$out/"
printf '%s: %s bytes (%s MB), %s bytes gzipped, %s files; built in %s s\n' "$ref" "$size" \
  "$(awk -v s="$size" 'BEGIN {printf "%.1f", s / 1e6}')" "$gz" "$files" "$(($(date +%s) - start))" >"$out/done"
echo "$ref" >"$out/ref"
# Each commit makes an image of its own: the five newest are kept, in the cache and in the
# container storage; older ones are removed with their tags.
for old in $(ls -1dt "$cache_root"/image-* 2>/dev/null | grep -E "/image-[0-9a-f]{16}$" | tail -n +6); do
  if [ -f "$old/ref" ]; then podman rmi -f "localhost/$(cat "$old/ref")" >/dev/null 2>&1 || true; fi
  rm -rf "$old" "$old.lock"
done
finish
