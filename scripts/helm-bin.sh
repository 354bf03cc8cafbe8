#!/usr/bin/env bash
# Builds the pinned helm of the chart tests from its Go module only (scripts/helmbin/go.mod
# and go.sum, verified by the go command). Prints the folder that holds bin/helm.
#
# The result is cached in ${ENACTOR_KUBE_CACHE:-${XDG_CACHE_HOME:-~/.cache}/rde-enactor}/
# helm-<key>, the key made of the pin, the Go version and RECIPE; a flock guards concurrent
# builds (scripts/lib/go-cache.sh). The first build takes a few minutes on two cores; later runs
# print the folder at once.
#
# To move to a newer helm: raise HELM_VERSION here and helm.sh/helm/v3 in
# scripts/helmbin/go.mod, then run `go mod tidy` in scripts/helmbin.
set -euo pipefail
HELM_VERSION=v3.22.0
# Raise when the way of building changes (flags, packages): it is part of the cache key.
RECIPE=1

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/go-cache.sh
source "$here/lib/go-cache.sh"
ready() { [ -x "$out/bin/helm" ] && [ -f "$out/done" ]; }
go_cache_key helm-bin helm "$HELM_VERSION" "$RECIPE" "$here/helmbin"
# The tests only look (a cold build takes minutes): they fail with this text.
if [ -n "${ENACTOR_HELM_NO_BUILD:-}" ]; then echo "helm-bin: helm $HELM_VERSION is not built; run scripts/helm-bin.sh" >&2; exit 1; fi
go_cache_lock helm
echo "helm-bin: building helm $HELM_VERSION with $gover (once per machine)" >&2

# `helm version` reports the pinned version.
ldflags="-s -w -X helm.sh/helm/v3/internal/version.version=$HELM_VERSION -X helm.sh/helm/v3/internal/version.gitTreeState=clean"
export CGO_ENABLED=0 GOFLAGS=-mod=readonly GOTOOLCHAIN=local
(
  cd "$here/helmbin"
  go build -trimpath -ldflags "$ldflags" -o "$work/bin/helm" helm.sh/helm/v3/cmd/helm
) >&2
go_cache_finish helm-bin "$HELM_VERSION $gover built in $(( $(date +%s) - start )) s"
