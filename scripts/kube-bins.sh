#!/usr/bin/env bash
# Builds the pinned test binaries of the real control plane: kube-apiserver and kubectl of
# one Kubernetes release and the etcd that release pairs with, from Go modules only
# (scripts/kubebins/go.mod and go.sum, verified by the go command). Prints the folder that
# holds bin/etcd, bin/kube-apiserver and bin/kubectl.
#
# The result is cached in ${ENACTOR_KUBE_CACHE:-${XDG_CACHE_HOME:-~/.cache}/rde-enactor}/
# kube-<key>, the key made of the pins, the Go version and RECIPE (scripts/lib/go-cache.sh); a flock guards
# concurrent builds. The first build takes 10 to 20 minutes on two cores; later runs print
# the folder at once.
#
# To move to a newer Kubernetes: raise KUBE_VERSION here and the k8s.io/kubernetes and
# staging (v0.Y.Z) versions in scripts/kubebins/go.mod, set ETCD_VERSION to the etcd that
# release's go.mod names, then run `go mod tidy` in scripts/kubebins.
set -euo pipefail
KUBE_VERSION=v1.36.3
ETCD_VERSION=v3.6.8
# Raise when the way of building changes (flags, packages): it is part of the cache key.
RECIPE=1
# The commit of the Kubernetes tag, reported by /version and `kubectl version` (the module
# proxy does not give it).
KUBE_GIT_COMMIT=${KUBE_GIT_COMMIT:-unknown}

here=$(cd "$(dirname "$0")" && pwd)
mod="$here/kubebins"
# shellcheck source=lib/go-cache.sh
source "$here/lib/go-cache.sh"
ready() { [ -x "$out/bin/etcd" ] && [ -x "$out/bin/kube-apiserver" ] && [ -x "$out/bin/kubectl" ] && [ -f "$out/done" ]; }
go_cache_key kube-bins kube "$KUBE_VERSION $ETCD_VERSION" "$RECIPE" "$mod"
go_cache_lock kube
echo "kube-bins: building kube-apiserver and kubectl $KUBE_VERSION and etcd $ETCD_VERSION with $gover (once per machine)" >&2

ldflags=$(kube_ldflags "$mod" "$KUBE_VERSION" "$KUBE_GIT_COMMIT")

# Go's own caches stay where the go command keeps them; the module downloads are verified
# against go.sum, and nothing of go.mod may change (-mod=readonly).
export CGO_ENABLED=0 GOFLAGS=-mod=readonly GOTOOLCHAIN=local
# Two packages at a time keeps the peak memory of a cold build near 3 GB on two cores.
export GOMAXPROCS=${GOMAXPROCS:-$(nproc)}
(
  cd "$mod"
  go build -trimpath -ldflags "$ldflags" -o "$work/bin/kube-apiserver" k8s.io/kubernetes/cmd/kube-apiserver
  go build -trimpath -ldflags "$ldflags" -o "$work/bin/kubectl" k8s.io/kubernetes/cmd/kubectl
  go build -trimpath -ldflags "-s -w" -o "$work/bin/etcd" go.etcd.io/etcd/server/v3
) >&2
go_cache_finish kube-bins "$KUBE_VERSION $ETCD_VERSION $gover built in $(( $(date +%s) - start )) s"
