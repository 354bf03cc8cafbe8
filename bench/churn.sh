#!/usr/bin/env bash
# Churn: rounds of N RDEEnactors created (each its own RDE on stratum-sim, with one "apply" of a
# ConfigMap), each given its pass, then all deleted, against one running controller. After
# every round: the controller's resident memory, the rde_enactor_* series it serves, and the
# reconciles it still makes for the deleted objects. Flat memory and no per-object series
# left mean nothing is kept for an object that is gone.
#   bench/churn.sh                      builds the release tree, then measures
#   BUILD_DIR=dir NO_BUILD=1            takes the binaries of another build tree as they are
#   N=n ROUNDS=r CONCURRENT=c           sizes (defaults 1000, 4, 4)
# Needs: cmake, ninja, g++, curl, python3. Prints Markdown.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
N=${N:-1000}
ROUNDS=${ROUNDS:-4}
CONCURRENT=${CONCURRENT:-4}
JOBS=${JOBS:-2}
ROUND_TIMEOUT=${ROUND_TIMEOUT:-600}

if [ "${NO_BUILD:-0}" = 0 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENACTOR_LEAN_LINK=ON -DENACTOR_BUILD_TESTS=OFF >/dev/null
  ninja -C "$BUILD_DIR" -j"$JOBS" rde-enactor kube-sim stratum-sim >/dev/null
fi
bin=$BUILD_DIR/cmd
source scripts/lib/sims.sh  # $work, $pids, cleanup on exit, wait_for

python3 - "$N" >"$work/seed.json" <<'PY'
import json, sys
n = int(sys.argv[1])
ents = []
for i in range(n):
    cm = f"apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: churn-{i}\n  namespace: default\ndata:\n  index: \"{i}\"\n"
    ents.append({
        "id": f"urn:vcloud:entity:tolvane:trellisCluster:00000000-0000-4000-8000-{i:012d}",
        "entityType": "urn:vcloud:type:tolvane:trellisCluster:1.2.0", "name": f"churn-{i}", "org": "acme",
        "entity": {"apiVersion": "capi.tolvane.com/v1", "kind": "TrellisCluster",
                   "metadata": {"name": f"churn-{i}", "orgName": "acme"},
                   "spec": {"capiYaml": "", "enactor": {"operations": [
                       {"verb": "apply", "name": "config", "valueType": "yamlString", "sequence": 1, "values": [cm]}]}},
                   "status": {"enactor": {"name": "enactor", "version": "0.7.0", "lastAppliedSequence": 0,
                                          "lastAppliedTimestamp": "", "operations": None, "retrySet": None,
                                          "errorSet": None, "eventSet": None}}}})
json.dump({"versions": ["37.0", "37.1", "37.2"], "orgs": [{"name": "acme"}],
           "users": [{"name": "alice", "org": "acme", "password": "demo-password"}], "entities": ents}, sys.stdout)
PY

# "create ROUND N SITE" or "delete ROUND N": RDEEnactors r<ROUND>-<i> over one kept-alive connection.
cat >"$work/churn.py" <<'PY'
import http.client, json, re, sys, urllib.parse
server = re.search(r"server:\s*(\S+)", open(sys.argv[1]).read()).group(1)
u = urllib.parse.urlparse(server)
conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
base = "/apis/enactor.tolvane.com/v1alpha1/namespaces/default/rdeenactors"
def send(method, path, obj=None):
    conn.request(method, path, json.dumps(obj) if obj is not None else None, {"Content-Type": "application/json"})
    r = conn.getresponse(); body = r.read()
    if r.status >= 300 and r.status != 409: sys.exit(f"{method} {path}: {r.status} {body[:300]!r}")
what, rnd, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
if what == "create":
    send("POST", "/api/v1/namespaces/default/secrets", {"apiVersion": "v1", "kind": "Secret",
         "metadata": {"name": "churn-credentials", "namespace": "default"}, "type": "Opaque",
         "stringData": {"username": "alice", "password": "demo-password"}})
    for i in range(n):
        send("POST", base, {"apiVersion": "enactor.tolvane.com/v1alpha1", "kind": "RDEEnactor",
             "metadata": {"name": f"r{rnd}-{i}", "namespace": "default"},
             "spec": {"rdeId": f"urn:vcloud:entity:tolvane:trellisCluster:00000000-0000-4000-8000-{i:012d}",
                      "site": sys.argv[5], "org": "acme",
                      "userContext": {"secretRef": {"name": "churn-credentials", "namespace": "default"}}}})
else:
    for i in range(n):
        send("DELETE", f"{base}/r{rnd}-{i}")
PY

# Polls /metrics until the rde_enactor_ready series number $2 (or $3 seconds pass); prints
# "seconds series requeue_after_total".
cat >"$work/series.py" <<'PY'
import sys, time, urllib.request
url, want, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
start = time.time()
while True:
    ready, requeues = 0, 0.0
    try:
        for line in urllib.request.urlopen(url, timeout=5).read().decode().splitlines():
            if line.startswith("rde_enactor_ready{"): ready += 1
            if line.startswith("controller_runtime_reconcile_total{") and 'result="requeue_after"' in line:
                requeues = float(line.rsplit(" ", 1)[1])
    except OSError:
        pass
    if ready == want or time.time() - start > timeout:
        print(f"{time.time() - start:.1f} {ready} {int(requeues)}"); break
    time.sleep(0.2)
PY
metrics() { curl -s "http://127.0.0.1:$mport/metrics"; }
rss() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$bin/stratum-sim/stratum-sim" --port 0 --seed "$work/seed.json" --threads 16 --plain-values >"$work/stratum.log" 2>&1 &
pids+=($!)
wait_for "$work/stratum.log" "listening on"
stratum_url=$(sed -n 's/^listening on //p' "$work/stratum.log" | head -1)
"$bin/kube-sim/kube-sim" --port 0 --write-kubeconfig "$work/kubeconfig" >"$work/kube.log" 2>&1 &
pids+=($!)
wait_for "$work/kube.log" "listening on"
python3 - "$work/kubeconfig" config/crd/enactor.tolvane.com_rdeenactors.yaml <<'PY'
import http.client, json, re, sys, urllib.parse, yaml
server = re.search(r"server:\s*(\S+)", open(sys.argv[1]).read()).group(1)
u = urllib.parse.urlparse(server)
c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
c.request("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", json.dumps(yaml.safe_load(open(sys.argv[2]))),
          {"Content-Type": "application/json"})
r = c.getresponse(); r.read()
if r.status >= 300: sys.exit(f"CRD: {r.status}")
PY
mport=$(free_port)
"$bin/rde-enactor/rde-enactor" --kubeconfig "$work/kubeconfig" --metrics-bind-address "127.0.0.1:$mport" \
  --health-probe-bind-address 127.0.0.1:0 --requeue-interval 3600 --concurrent "$CONCURRENT" \
  --kube-api-qps 0 --zap-log-level error >"$work/enactor.log" 2>&1 &
enactor=$!
pids+=($enactor)
for _ in $(seq 1 100); do metrics >/dev/null 2>&1 && break; sleep 0.1; done
rss0=$(rss "$enactor")

echo "## Churn: run of $(date -u +%Y-%m-%dT%H:%MZ) on $(nproc) CPUs ($(uname -m)), binaries of $BUILD_DIR"
echo
echo "$ROUNDS rounds of $N RDEEnactors created (each its own RDE, one apply of a ConfigMap), each given"
echo "its pass (--concurrent $CONCURRENT), then all deleted; the controller runs throughout. Figures"
echo "are read 5 s after the last deletion was handled. RSS at start: $rss0 KiB."
echo
echo "| round | passes (s) | RSS with $N cached (KiB) | RSS after deletion (KiB) | rde_enactor_* series left | per-object series left | requeue_after reconciles in the 10 s after |"
echo "|---|---|---|---|---|---|---|"
for r in $(seq 1 "$ROUNDS"); do
  python3 "$work/churn.py" "$work/kubeconfig" create "$r" "$N" "$stratum_url"
  read -r secs _ _ <<<"$(python3 "$work/series.py" "http://127.0.0.1:$mport/metrics" "$N" "$ROUND_TIMEOUT")"
  rss_full=$(rss "$enactor")
  python3 "$work/churn.py" "$work/kubeconfig" delete "$r" "$N"
  read -r _ left _ <<<"$(python3 "$work/series.py" "http://127.0.0.1:$mport/metrics" 0 120)"
  sleep 5
  read -r _ _ req0 <<<"$(python3 "$work/series.py" "http://127.0.0.1:$mport/metrics" 0 1)"
  sleep 10
  read -r _ _ req1 <<<"$(python3 "$work/series.py" "http://127.0.0.1:$mport/metrics" 0 1)"
  all=$(metrics | grep -c '^rde_enactor_' || true)
  per_object=$(metrics | grep '^rde_enactor_' | grep -c 'name="r' || true)
  echo "| $r | $secs | $rss_full | $(rss "$enactor") | $all | $per_object | $((req1 - req0)) |"
done
