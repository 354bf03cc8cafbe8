#!/usr/bin/env bash
# The pass and server-side apply figures against a real etcd and kube-apiserver
# (scripts/lib/control-plane.sh) instead of kube-sim: the 10-operation pass (20 manifest
# objects), and 500 ConfigMaps by our apply path beside `kubectl apply --server-side` on the
# same server. Prints Markdown.
#   bench/realkube.sh                  builds the release preset with benchmarks, then measures
#   BUILD_DIR=dir bench/realkube.sh    uses (and builds) another build tree
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
JOBS=${JOBS:-2}
bins=$(bash scripts/kube-bins.sh)
KUBECTL=$bins/bin/kubectl
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENACTOR_LEAN_LINK=ON -DENACTOR_BUILD_BENCH=ON >/dev/null
ninja -C "$BUILD_DIR" -j"$JOBS" pass_bench >/dev/null
work=$(mktemp -d)
trap 'bash scripts/lib/control-plane.sh down "$work/cp" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
env=$(KUBE_BINS=$bins bash scripts/lib/control-plane.sh up "$work/cp")
kubeconfig=$(sed -n 's/^KUBE_ADMIN_KUBECONFIG=//p' <<<"$env")
"$KUBECTL" --kubeconfig "$kubeconfig" apply --server-side -f config/crd/enactor.tolvane.com_rdeenactors.yaml >/dev/null
"$KUBECTL" --kubeconfig "$kubeconfig" wait --for=condition=Established --timeout=30s \
  crd/rdeenactors.enactor.tolvane.com >/dev/null
export PASS_BENCH_KUBECONFIG=$kubeconfig
echo "## Against kube-apiserver $("$KUBECTL" --kubeconfig "$kubeconfig" version -o json | python3 -c 'import json,sys; print(json.load(sys.stdin)["serverVersion"]["gitVersion"])') and etcd (one run, $(nproc) CPUs)"
echo
echo "| what | time | notes |"
echo "|---|---|---|"
"$BUILD_DIR/bench/pass_bench" --benchmark_filter='BM_Pass/10$' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
  python3 -c '
import json, sys
d = json.load(sys.stdin)
for b in d["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print("| pass, 10 operations, 20 manifest objects | median %.2f ms CPU, %.2f ms wall | %.0f Stratum requests |" % (b["cpu_time"], b["real_time"], b["stratum_req"]))
'
"$BUILD_DIR/bench/pass_bench" --apply500 "$KUBECTL" |
  sed -n 's/^apply500 ours_s=\([^ ]*\) kubectl_s=\([^ ]*\) ratio=\([^ ]*\).*/| 500 ConfigMaps, server-side apply | ours \1 s, kubectl \2 s | ratio \3 |/p'
