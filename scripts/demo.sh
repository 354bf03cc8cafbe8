#!/usr/bin/env bash
# The demo: builds rde-enactor and the two simulators, seeds an RDE on stratum-sim, runs the
# controller against kube-sim for a few passes and shows what it did.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ -n "${DEMO_BIN_DIR:-}" ]; then
  bin=$DEMO_BIN_DIR  # binaries built elsewhere (a build tree's cmd folder)
else
  bash scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target rde-enactor kube-sim stratum-sim
  bin=$root/build/release/cmd
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits for "listening on URL" (or python's "Serving HTTP ... port N") in a log file.
wait_for() {
  for _ in $(seq 1 100); do
    if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for $2 in $1" >&2
  cat "$1" >&2
  return 1
}

echo "== starting a link server for the yamlLink operations"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory scripts/demo/links >"$work/links.log" 2>&1 &
pids+=($!)
wait_for "$work/links.log" "Serving HTTP"
link_port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/links.log" | head -1)
sed "s#LINKBASE#http://127.0.0.1:$link_port#g" scripts/demo/seed.json >"$work/seed.json"

echo "== starting stratum-sim with a seeded RDE"
"$bin/stratum-sim/stratum-sim" --port 0 --seed "$work/seed.json" >"$work/stratum.log" 2>&1 &
pids+=($!)
wait_for "$work/stratum.log" "listening on"
stratum_url=$(sed -n 's/^listening on //p' "$work/stratum.log" | head -1)

echo "== starting kube-sim"
"$bin/kube-sim/kube-sim" --port 0 --write-kubeconfig "$work/kubeconfig" >"$work/kube.log" 2>&1 &
pids+=($!)
wait_for "$work/kube.log" "listening on"
export KUBECONFIG=$work/kubeconfig
kubectl apply --server-side -f config/crd/enactor.tolvane.com_rdeenactors.yaml >/dev/null
for _ in $(seq 1 50); do kubectl get rdeenactors >/dev/null 2>&1 && break; sleep 0.1; done
sed "s#STRATUM_URL#$stratum_url#" scripts/demo/cluster.yaml | kubectl apply --server-side -f - >/dev/null

echo "== running rde-enactor for a few passes (every 2 s instead of 60 s)"
"$bin/rde-enactor/rde-enactor" --kubeconfig "$work/kubeconfig" --metrics-bind-address 127.0.0.1:0 \
  --health-probe-bind-address 127.0.0.1:0 --requeue-interval 2 --zap-log-level info >"$work/enactor.log" 2>&1 &
enactor=$!
sleep 8
kill -TERM "$enactor"
wait "$enactor" && status=0 || status=$?
echo "   rde-enactor stopped with status $status; its log: $(grep -c . "$work/enactor.log") lines"

echo
echo "== objects in the cluster (kubectl against kube-sim)"
kubectl get namespaces demo
kubectl get configmaps,serviceaccounts -n demo
echo
echo "   app-config data (created by #1, then server-side applied by #2):"
kubectl get configmap app-config -n demo -o jsonpath='{.data}'; echo
echo
echo "== the RDE on stratum-sim"
python3 scripts/demo/summary.py "$stratum_url" urn:vcloud:entity:tolvane:trellisCluster:5c1a9b62-7a43-4bd8-9bd2-0c3f2d8e4b11
