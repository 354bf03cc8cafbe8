#!/usr/bin/env bash
# The demo: builds rde-enactor and the two simulators, seeds an RDE on stratum-sim, runs the
# controller against kube-sim for a few passes and shows what it did.
#   scripts/demo.sh                   against kube-sim
#   scripts/demo.sh --real-apiserver  against a real etcd and kube-apiserver on loopback
#                                     (scripts/lib/control-plane.sh), config/default installed
#                                     and the controller under its ServiceAccount's token
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
real=0
for arg in "$@"; do
  case "$arg" in
    --real-apiserver) real=1 ;;
    *) echo "usage: scripts/demo.sh [--real-apiserver]" >&2; exit 2 ;;
  esac
done
if [ -n "${DEMO_BIN_DIR:-}" ]; then
  bin=$DEMO_BIN_DIR  # binaries built elsewhere (a build tree's cmd folder)
else
  # Only what the demo runs: the controller and the two simulators, on Debian's libraries
  # (the demo preset: no optimisation, a fifth less compile time than the release's; no
  # tests; no static release link). The real API server's binaries are built (once per
  # machine) when --real-apiserver asks for them.
  scripts/install-deps.sh demo
  cmake --preset demo >/dev/null
  cmake --build --preset demo -j "$(nproc)" --target rde-enactor kube-sim stratum-sim
  bin=$root/build/demo/cmd
fi

source scripts/lib/sims.sh

echo "== starting a link server for the yamlLink operations"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory scripts/demo/links >"$work/links.log" 2>&1 &
pids+=($!)
wait_for "$work/links.log" "Serving HTTP"
link_port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/links.log" | head -1)
sed "s#LINKBASE#http://127.0.0.1:$link_port#g" scripts/demo/seed.json >"$work/seed.json"

if [ "$real" = 1 ]; then
  echo "== starting stratum-sim with a seeded RDE, and etcd and kube-apiserver with config/default and the RDEEnactor"
  start_real_cluster "$bin" "$work/seed.json"
  where="the real API server"
else
  echo "== starting stratum-sim with a seeded RDE, and kube-sim with the RDEEnactor"
  start_sims "$bin" "$work/seed.json"
  where="kube-sim"
fi

echo "== running rde-enactor for a few passes (every 2 s instead of 60 s)"
"$bin/rde-enactor/rde-enactor" --kubeconfig "$enactor_kubeconfig" --metrics-bind-address 127.0.0.1:0 \
  --health-probe-bind-address 127.0.0.1:0 --requeue-interval 2 --zap-log-level info >"$work/enactor.log" 2>&1 &
enactor=$!
sleep 8
kill -TERM "$enactor"
wait "$enactor" && status=0 || status=$?
echo "   rde-enactor stopped with status $status; its log: $(grep -c . "$work/enactor.log") lines"

echo
if [ "$real" = 1 ]; then
  echo "== objects in the cluster (kubectl against $where)"
  kubectl get namespaces demo
  kubectl get configmaps,serviceaccounts -n demo
  echo
  echo "   app-config data (created by #1, then server-side applied by #2):"
  kubectl get configmap app-config -n demo -o jsonpath='{.data}'; echo
  echo
  echo "== the RDEEnactor's state in the cluster (kubectl get, and the Events of kubectl describe)"
  kubectl get rdeenactors -A
  kubectl describe rdeenactors -A | sed -n '/^Events:/,$p'
else
  echo "== objects in the cluster (read from $where's API, as kubectl shows them)"
  python3 scripts/demo/cluster_summary.py "$kube_url"
fi
echo
echo "== the RDE on stratum-sim"
python3 scripts/demo/summary.py "$stratum_url" urn:vcloud:entity:tolvane:trellisCluster:5c1a9b62-7a43-4bd8-9bd2-0c3f2d8e4b11
