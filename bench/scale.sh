#!/usr/bin/env bash
# Many RDEEnactors: one round of passes over N RDEEnactors (each its own RDE on stratum-sim,
# with one "apply" of a ConfigMap) with every Stratum request held DELAY_MS, at --concurrent
# 1, 4 and 16; then the controller's resident memory with the N RDEEnactors cached, and again
# after SECRETS Secrets of 32 KiB it does not use are created in kube-sim.
#   bench/scale.sh                  builds the release tree, then measures (about 5 minutes)
#   BUILD_DIR=dir bench/scale.sh    uses (and builds) another build tree
#   N=n SECRETS=n DELAY_MS=n        sizes (defaults 1000, 5000, 5)
#   QPS=q                           --kube-api-qps of the timed rounds (default 0: no client-side limit)
#   NO_BUILD=1                      takes the binaries of BUILD_DIR as they are
#   DEFAULT_QPS_ROUND=0             skips the extra round at the default --kube-api-qps (20)
#   CONCURRENCY="4 16" N_SECURE=0   fewer rounds (the list must hold 16: memory is read after it)
# Needs: cmake, ninja, g++, kubectl, curl, python3. Prints Markdown.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
N=${N:-1000}
SECRETS=${SECRETS:-5000}
DELAY_MS=${DELAY_MS:-5}
QPS=${QPS:-0}
JOBS=${JOBS:-2}
ROUND_TIMEOUT=${ROUND_TIMEOUT:-240}  # seconds a round may take before it is given up

if [ "${NO_BUILD:-0}" = 0 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENACTOR_LEAN_LINK=ON -DENACTOR_BUILD_TESTS=OFF >/dev/null
  ninja -C "$BUILD_DIR" -j"$JOBS" rde-enactor kube-sim stratum-sim >/dev/null
fi
bin=$BUILD_DIR/cmd

# $work, $pids, cleanup on exit and wait_for, as the demo has them.
source scripts/lib/sims.sh
stop() {  # stops the processes started so far
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The seed: N RDEs of one org and user, each asking for one ConfigMap.
python3 - "$N" >"$work/seed.json" <<'EOF'
import json, sys
n = int(sys.argv[1])
ents = []
for i in range(n):
    cm = f"apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: scale-{i}\n  namespace: default\ndata:\n  index: \"{i}\"\n"
    ents.append({
        "id": f"urn:vcloud:entity:tolvane:trellisCluster:00000000-0000-4000-8000-{i:012d}",
        "entityType": "urn:vcloud:type:tolvane:trellisCluster:1.2.0",
        "name": f"scale-{i}", "org": "acme",
        "entity": {
            "apiVersion": "capi.tolvane.com/v1", "kind": "TrellisCluster",
            "metadata": {"name": f"scale-{i}", "orgName": "acme"},
            "spec": {"capiYaml": "", "enactor": {"operations": [
                {"verb": "apply", "name": "config", "valueType": "yamlString", "sequence": 1, "values": [cm]}]}},
            "status": {"enactor": {"name": "enactor", "version": "0.7.0", "lastAppliedSequence": 0,
                                   "lastAppliedTimestamp": "", "operations": None, "retrySet": None,
                                   "errorSet": None, "eventSet": None}}}})
json.dump({"versions": ["37.0", "37.1", "37.2"], "orgs": [{"name": "acme"}],
           "users": [{"name": "alice", "org": "acme", "password": "demo-password"}], "entities": ents}, sys.stdout)
EOF

# Creates objects in kube-sim over one kept-alive connection: "enactors N STRATUM_URL" or "secrets N".
cat >"$work/create.py" <<'EOF'
import base64, http.client, json, sys, urllib.parse, re
server = re.search(r"server:\s*(\S+)", open(sys.argv[1]).read()).group(1)
u = urllib.parse.urlparse(server)
conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
def post(path, obj):
    conn.request("POST", path, json.dumps(obj), {"Content-Type": "application/json"})
    r = conn.getresponse(); body = r.read()
    if r.status >= 300: sys.exit(f"POST {path}: {r.status} {body[:300]!r}")
what, n = sys.argv[2], int(sys.argv[3])
if what == "enactors":
    site = sys.argv[4]
    post("/api/v1/namespaces/default/secrets", {"apiVersion": "v1", "kind": "Secret",
         "metadata": {"name": "scale-credentials", "namespace": "default"}, "type": "Opaque",
         "stringData": {"username": "alice", "password": "demo-password"}})
    for i in range(n):
        post("/apis/enactor.tolvane.com/v1alpha1/namespaces/default/rdeenactors", {
            "apiVersion": "enactor.tolvane.com/v1alpha1", "kind": "RDEEnactor",
            "metadata": {"name": f"scale-{i}", "namespace": "default"},
            "spec": {"rdeId": f"urn:vcloud:entity:tolvane:trellisCluster:00000000-0000-4000-8000-{i:012d}",
                     "site": site, "org": "acme",
                     "userContext": {"secretRef": {"name": "scale-credentials", "namespace": "default"}}}})
else:
    blob = base64.b64encode(b"x" * (32 * 1024)).decode()
    for i in range(n):
        post("/api/v1/namespaces/default/secrets", {"apiVersion": "v1", "kind": "Secret",
             "metadata": {"name": f"unused-{i}", "namespace": "default"}, "type": "Opaque", "data": {"blob": blob}})
EOF

# Waits until the reconcile counters add up to N; prints "seconds errors" (seconds since $2).
cat >"$work/wait_round.py" <<'EOF'
import sys, time, urllib.request
url, start, n, timeout = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
while True:
    tot, err = 0, 0
    try:
        for line in urllib.request.urlopen(url, timeout=5).read().decode().splitlines():
            if line.startswith("controller_runtime_reconcile_total{"):
                v = float(line.rsplit(" ", 1)[1]); tot += v
                if 'result="error"' in line: err += v
    except OSError:
        pass
    now = time.time()
    if tot >= n:
        print(f"{now - start:.2f} {int(err)}"); break
    if now - start > timeout:
        print(f"timeout({int(tot)}) {int(err)}"); break
    time.sleep(0.05)
EOF

# Fresh sims, $4 RDEEnactors (default N), then one controller with --concurrent $1 and
# --kube-api-qps $2 (empty: the default); $3 "secure" keeps operation values in the RDE's secure
# section (read through a task). Sets $round (seconds, errors), $enactor and $mport.
round() {
  local conc=$1 qps=$2 values=${3:-plain} n=${4:-$N}
  local vflag=(--plain-values)
  [ "$values" = secure ] && vflag=()
  stop
  python3 -c 'import json,sys; d=json.load(sys.stdin); d["entities"]=d["entities"][:int(sys.argv[1])]; json.dump(d,sys.stdout)' \
    "$n" <"$work/seed.json" >"$work/seed.round.json"
  "$bin/stratum-sim/stratum-sim" --port 0 --seed "$work/seed.round.json" --delay-ms "$DELAY_MS" --threads 64 \
    "${vflag[@]}" >"$work/stratum.log" 2>&1 &
  pids+=($!)
  wait_for "$work/stratum.log" "listening on"
  local stratum_url
  stratum_url=$(sed -n 's/^listening on //p' "$work/stratum.log" | head -1)
  "$bin/kube-sim/kube-sim" --port 0 --write-kubeconfig "$work/kubeconfig" >"$work/kube.log" 2>&1 &
  pids+=($!)
  wait_for "$work/kube.log" "listening on"
  export KUBECONFIG=$work/kubeconfig
  kubectl apply --server-side -f config/crd/enactor.tolvane.com_rdeenactors.yaml >/dev/null
  for _ in $(seq 1 50); do kubectl get rdeenactors >/dev/null 2>&1 && break; sleep 0.1; done
  python3 "$work/create.py" "$work/kubeconfig" enactors "$n" "$stratum_url"
  mport=$(free_port)
  local qflag=()
  [ -n "$qps" ] && qflag=(--kube-api-qps "$qps" --kube-api-burst 1000)
  local t0
  t0=$(python3 -c 'import time; print(time.time())')
  "$bin/rde-enactor/rde-enactor" --kubeconfig "$work/kubeconfig" \
    --metrics-bind-address "127.0.0.1:$mport" --health-probe-bind-address 127.0.0.1:0 \
    --requeue-interval 3600 --concurrent "$conc" "${qflag[@]}" --zap-log-level "${LOG_LEVEL:-error}" >"$work/enactor.log" 2>&1 &
  enactor=$!
  pids+=($enactor)
  round=$(python3 "$work/wait_round.py" "http://127.0.0.1:$mport/metrics" "$t0" "$n" "$ROUND_TIMEOUT")
}
rss() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }

echo "## Many RDEEnactors: run of $(date -u +%Y-%m-%dT%H:%MZ) on $(nproc) CPUs ($(uname -m))"
echo
echo "$N RDEEnactors, each its own RDE with one apply of a ConfigMap; ${DELAY_MS} ms added to every"
echo "Stratum request; time from controller start until all $N have had their pass."
echo
echo "| RDEEnactors | operation values | --concurrent | --kube-api-qps | round (s) | passes/s | errored passes |"
echo "|---|---|---|---|---|---|---|"
row() {  # n values concurrent qps
  read -r secs errs <<<"$round"
  local rate="-"
  [[ $secs =~ ^[0-9.]+$ ]] && rate=$(python3 -c "print(f'{$1/$secs:.1f}')")
  echo "| $1 | $2 | $3 | $4 | $secs | $rate | $errs |"
}
for conc in ${CONCURRENCY:-1 4 16}; do  # the memory figures are read after the round at 16
  round "$conc" "$QPS"
  row "$N" "in the RDE" "$conc" "$QPS"
  if [ "$conc" = 16 ]; then
    # Memory: the N RDEEnactors are cached; then Secrets the controller never reads appear.
    sleep 2
    rss_round=$(rss "$enactor")
    t0=$(date +%s)
    python3 "$work/create.py" "$work/kubeconfig" secrets "$SECRETS"
    t_secrets=$(( $(date +%s) - t0 ))
    sleep 5
    rss_secrets=$(rss "$enactor")
    kube_pid=${pids[1]}
    kube_rss=$(rss "$kube_pid")
  fi
done
if [ "${DEFAULT_QPS_ROUND:-1}" != 0 ]; then
  round 16 ""
  row "$N" "in the RDE" 16 "20 (default)"
fi
# Operation values in the secure section: each pass reads them through a task, polled every 3 s.
if [ "${N_SECURE:-100}" != 0 ]; then
  round 16 "$QPS" secure "${N_SECURE:-100}"
  row "${N_SECURE:-100}" "secure section (task)" 16 "$QPS"
fi
stop
echo
echo "Resident memory of rde-enactor (VmRSS):"
echo
echo "| state | RSS (KiB) |"
echo "|---|---|"
echo "| after the round at --concurrent 16, $N RDEEnactors cached | $rss_round |"
echo "| 5 s after $SECRETS Secrets of 32 KiB were created (in ${t_secrets} s) | $rss_secrets |"
echo
echo "kube-sim itself held $kube_rss KiB then (the Secrets live there)."
