#!/usr/bin/env bash
# Builds the pinned helm of the chart tests from its Go module only (scripts/helmbin/go.mod
# and go.sum, verified by the go command). Prints the folder that holds bin/helm.
#
# The result is cached in ${ENACTOR_KUBE_CACHE:-${XDG_CACHE_HOME:-~/.cache}/rde-enactor}/
# helm-<key>, the key made of the pin, the Go version and RECIPE; a flock guards concurrent
# builds. The first build takes a few minutes on two cores; later runs print the folder at once.
#
# To move to a newer helm: raise HELM_VERSION here and helm.sh/helm/v3 in
# scripts/helmbin/go.mod, then run `go mod tidy` in scripts/helmbin.
set -euo pipefail
HELM_VERSION=v3.22.0
# Raise when the way of building changes (flags, packages): it is part of the cache key.
RECIPE=1

here=$(cd "$(dirname "$0")" && pwd)
mod="$here/helmbin"
if ! command -v go >/dev/null 2>&1 && [ -x /usr/local/go/bin/go ]; then PATH=/usr/local/go/bin:$PATH; fi
command -v go >/dev/null 2>&1 || { echo "helm-bin: the go command (Go 1.26 or later) is not installed" >&2; exit 1; }
gover=$(go env GOVERSION)
key=$( { echo "$HELM_VERSION $gover $RECIPE"; cat "$mod/go.mod" "$mod/go.sum"; } | sha256sum | cut -c1-16)
cache_root=${ENACTOR_KUBE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rde-enactor}
out="$cache_root/helm-$key"
mkdir -p "$cache_root"

ready() { [ -x "$out/bin/helm" ] && [ -f "$out/done" ]; }
if ready; then echo "$out"; exit 0; fi
# The tests only look (a cold build takes minutes): they fail with this text.
if [ -n "${ENACTOR_HELM_NO_BUILD:-}" ]; then echo "helm-bin: helm $HELM_VERSION is not built; run scripts/helm-bin.sh" >&2; exit 1; fi

exec 9>"$cache_root/helm-$key.lock"
flock 9
if ready; then echo "$out"; exit 0; fi

work=$(mktemp -d "$cache_root/helm-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
start=$(date +%s)
echo "helm-bin: building helm $HELM_VERSION with $gover (once per machine)" >&2

# `helm version` reports the pinned version.
ldflags="-s -w -X helm.sh/helm/v3/internal/version.version=$HELM_VERSION -X helm.sh/helm/v3/internal/version.gitTreeState=clean"
export CGO_ENABLED=0 GOFLAGS=-mod=readonly GOTOOLCHAIN=local
(
  cd "$mod"
  go build -trimpath -ldflags "$ldflags" -o "$work/bin/helm" helm.sh/helm/v3/cmd/helm
) >&2
echo "$HELM_VERSION $gover built in $(( $(date +%s) - start )) s" >"$work/done"
rm -rf "$out"
mv "$work" "$out"
trap - EXIT
chmod 755 "$out"
echo "helm-bin: built in $(( $(date +%s) - start )) s: $out" >&2
echo "$out"
