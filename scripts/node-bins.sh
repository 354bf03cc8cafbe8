#!/usr/bin/env bash
# Builds the node binaries of the one-node cluster: kubelet, kube-scheduler,
# kube-controller-manager and kube-proxy of the Kubernetes release scripts/kube-bins.sh pins,
# from Go modules only (scripts/nodebins/go.mod and go.sum, verified by the go command). A
# cache of its own, so that scripts/kube-bins.sh's key and build stay as they are. Prints
# the folder that holds bin/kubelet, bin/kube-scheduler, bin/kube-controller-manager and
# bin/kube-proxy.
#
# Cached in ${ENACTOR_KUBE_CACHE:-${XDG_CACHE_HOME:-~/.cache}/rde-enactor}/node-<key>, the
# key made of the pins, the Go version and RECIPE (scripts/lib/go-cache.sh); a flock guards
# concurrent builds.
#
# To move to a newer Kubernetes: raise KUBE_VERSION here with scripts/kube-bins.sh's, the
# k8s.io/kubernetes and staging versions in scripts/nodebins/go.mod, then run `go mod tidy`
# in scripts/nodebins.
set -euo pipefail
KUBE_VERSION=v1.36.3
RECIPE=1
KUBE_GIT_COMMIT=${KUBE_GIT_COMMIT:-unknown}
cmds=(kubelet kube-scheduler kube-controller-manager kube-proxy)

here=$(cd "$(dirname "$0")" && pwd)
mod="$here/nodebins"
# shellcheck source=lib/go-cache.sh
source "$here/lib/go-cache.sh"
ready() {
  local c
  for c in "${cmds[@]}"; do [ -x "$out/bin/$c" ] || return 1; done
  [ -f "$out/done" ]
}
go_cache_key node-bins node "$KUBE_VERSION" "$RECIPE" "$mod"
go_cache_lock node
echo "node-bins: building ${cmds[*]} $KUBE_VERSION with $gover (once per machine)" >&2

ldflags=$(kube_ldflags "$mod" "$KUBE_VERSION" "$KUBE_GIT_COMMIT")
export CGO_ENABLED=0 GOFLAGS=-mod=readonly GOTOOLCHAIN=local
export GOMAXPROCS=${GOMAXPROCS:-$(nproc)}
(
  cd "$mod"
  for c in "${cmds[@]}"; do
    go build -trimpath -ldflags "$ldflags" -o "$work/bin/$c" "k8s.io/kubernetes/cmd/$c"
  done
) >&2
go_cache_finish node-bins "$KUBE_VERSION $gover built in $(( $(date +%s) - start )) s"
