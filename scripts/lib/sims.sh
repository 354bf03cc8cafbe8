# Shared by the demo and the memory benchmark: stratum-sim with a seeded RDE, kube-sim with
# the RDEEnactor CRD and the demo's Secret and RDEEnactor, all cleaned up on exit.
# Source it, then call start_sims BIN_DIR SEED_JSON; it sets $work, $stratum_url, KUBECONFIG
# (and $enactor_kubeconfig, the same file) and keeps every process it starts in $pids.
# SIMS_FLAGS=--tls serves both over HTTPS.
# start_real_cluster BIN_DIR SEED_JSON does the same with a real etcd and kube-apiserver
# (scripts/lib/control-plane.sh) in place of kube-sim: config/default installed, KUBECONFIG
# the admin's, and $enactor_kubeconfig holding only a token of the controller's ServiceAccount.

work=$(mktemp -d)
pids=()
# kubectl is the pinned build of scripts/kube-bins.sh (KUBECTL names another), built on first
# use only: the demo on kube-sim needs none.
sims_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
kubectl() {
  if [ -z "${KUBECTL:-}" ]; then KUBECTL=$(bash "$sims_lib/../kube-bins.sh")/bin/kubectl; fi
  "$KUBECTL" "$@"
}
cp_dir=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$cp_dir" ]; then bash "$(dirname "${BASH_SOURCE[0]}")/control-plane.sh" down "$cp_dir" || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits for a line matching $2 in the log file $1 (ten seconds at most).
wait_for() {
  for _ in $(seq 1 100); do
    if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for $2 in $1" >&2
  cat "$1" >&2
  return 1
}

start_stratum() {
  local bin=$1 seed=$2
  "$bin/stratum-sim/stratum-sim" --port 0 ${SIMS_FLAGS:-} --seed "$seed" >"$work/stratum.log" 2>&1 &
  pids+=($!)
  wait_for "$work/stratum.log" "listening on"
  stratum_url=$(sed -n 's/^listening on //p' "$work/stratum.log" | head -1)
}

start_real_cluster() {
  local bin=$1 seed=$2 lib
  lib=$(dirname "${BASH_SOURCE[0]}")
  start_stratum "$bin" "$seed"
  cp_dir=$work/control-plane
  local env
  kubectl version --client >/dev/null  # builds the pinned binaries once per machine
  env=$(KUBE_BINS=$(dirname "$(dirname "$KUBECTL")") bash "$lib/control-plane.sh" up "$cp_dir")
  export KUBECONFIG
  KUBECONFIG=$(sed -n 's/^KUBE_ADMIN_KUBECONFIG=//p' <<<"$env")
  kubectl apply --server-side -k config/default >/dev/null
  kubectl wait --for=condition=Established --timeout=30s crd/rdeenactors.enactor.tolvane.com >/dev/null
  enactor_kubeconfig=$work/enactor.kubeconfig
  KUBE_BINS=$(dirname "$(dirname "$KUBECTL")") bash "$lib/control-plane.sh" token "$cp_dir" rde-enactor-system rde-enactor "$enactor_kubeconfig"
  sed "s#STRATUM_URL#$stratum_url#" scripts/demo/cluster.yaml | kubectl apply --server-side -f - >/dev/null
}

# kube-sim starts with the CRD, the Secret and the RDEEnactor applied (its --apply); $kube_url
# is its address.
start_sims() {
  local bin=$1 seed=$2
  start_stratum "$bin" "$seed"
  sed "s#STRATUM_URL#$stratum_url#" scripts/demo/cluster.yaml >"$work/cluster.yaml"
  "$bin/kube-sim/kube-sim" --port 0 ${SIMS_FLAGS:-} --write-kubeconfig "$work/kubeconfig" \
    --apply config/crd/enactor.tolvane.com_rdeenactors.yaml --apply "$work/cluster.yaml" >"$work/kube.log" 2>&1 &
  pids+=($!)
  wait_for "$work/kube.log" "listening on"
  kube_url=$(sed -n 's/^listening on //p' "$work/kube.log" | head -1)
  export KUBECONFIG=$work/kubeconfig
  enactor_kubeconfig=$KUBECONFIG
}
