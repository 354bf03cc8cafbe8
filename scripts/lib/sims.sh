# Shared by the demo and the memory benchmark: stratum-sim with a seeded RDE, kube-sim with
# the RDEEnactor CRD and the demo's Secret and RDEEnactor, all cleaned up on exit.
# Source it, then call start_sims BIN_DIR SEED_JSON; it sets $work, $stratum_url, KUBECONFIG
# and keeps every process it starts in $pids. SIMS_FLAGS=--tls serves both over HTTPS.

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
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

start_sims() {
  local bin=$1 seed=$2
  "$bin/stratum-sim/stratum-sim" --port 0 ${SIMS_FLAGS:-} --seed "$seed" >"$work/stratum.log" 2>&1 &
  pids+=($!)
  wait_for "$work/stratum.log" "listening on"
  stratum_url=$(sed -n 's/^listening on //p' "$work/stratum.log" | head -1)
  "$bin/kube-sim/kube-sim" --port 0 ${SIMS_FLAGS:-} --write-kubeconfig "$work/kubeconfig" >"$work/kube.log" 2>&1 &
  pids+=($!)
  wait_for "$work/kube.log" "listening on"
  export KUBECONFIG=$work/kubeconfig
  kubectl apply --server-side -f config/crd/enactor.tolvane.com_rdeenactors.yaml >/dev/null
  for _ in $(seq 1 50); do kubectl get rdeenactors >/dev/null 2>&1 && break; sleep 0.1; done
  sed "s#STRATUM_URL#$stratum_url#" scripts/demo/cluster.yaml | kubectl apply --server-side -f - >/dev/null
}
