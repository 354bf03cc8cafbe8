#!/usr/bin/env bash
# Builds the Dockerfile here, where no registry is reachable, to check the recipe users with
# a registry follow: its base, debian:bookworm, is made from the Debian archive by mmdebstrap
# (minbase, with ca-certificates; made once, then kept in the container storage), and
# buildah runs the Dockerfile on it, on 6 cores at most. Prints the image's reference
# (rde-enactor:dockerfile), which the image tests take: ENACTOR_IMAGE=... scripts/test.sh -L image.
# About 5 minutes (the release link's libcurl and the binary are built inside).
set -euo pipefail
cd "$(dirname "$0")/../.."
for tool in mmdebstrap buildah podman; do
  command -v "$tool" >/dev/null 2>&1 || { echo "dockerfile: $tool is not installed" >&2; exit 1; }
done
base=docker.io/library/debian:bookworm
if ! podman image exists "$base"; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
  mmdebstrap --variant=minbase --include=ca-certificates bookworm "$tmp/debian.tar" \
    "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
    "deb ${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security} bookworm-security main" >&2
  podman import -q "$tmp/debian.tar" "$base" >&2
fi
buildah bud --network host --runtime runc --ulimit nofile=4096:4096 --ulimit nproc=4096:4096 \
  --cpuset-cpus "0-$(( $(nproc) < 6 ? $(nproc) - 1 : 5 ))" \
  --build-arg REVISION="$(git rev-parse HEAD 2>/dev/null || echo unknown)" \
  -t localhost/rde-enactor:dockerfile -f Dockerfile . >&2
echo rde-enactor:dockerfile
