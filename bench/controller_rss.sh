#!/usr/bin/env bash
# Resident memory of the controller binary itself: rde-enactor (release build) against
# stratum-sim and kube-sim with the demo's RDE, one pass a second, sampled every 10 s.
#   bench/controller_rss.sh [seconds]      default 60
#   BUILD_DIR=dir bench/controller_rss.sh  binaries from another release tree
# Prints Markdown: RSS over time, passes done, and where the resident pages are.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
secs=${1:-60}
bin=$BUILD_DIR/cmd
for t in rde-enactor kube-sim stratum-sim; do
  [ -x "$bin/$t/$t" ] || { echo "missing $bin/$t/$t (build the release tree first)" >&2; exit 2; }
done

source scripts/lib/sims.sh
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# No link server: the demo's link operations fail and are retried as the RDE asks.
sed "s#LINKBASE#http://127.0.0.1:9#g" scripts/demo/seed.json >"$work/seed.json"
start_sims "$bin" "$work/seed.json"

mport=$(free_port)
"$bin/rde-enactor/rde-enactor" --kubeconfig "$work/kubeconfig" --metrics-bind-address "127.0.0.1:$mport" \
  --health-probe-bind-address 127.0.0.1:0 --requeue-interval 1 --zap-log-level info >"$work/enactor.log" 2>&1 &
pid=$!
pids+=($pid)
rss() { awk '/^VmRSS:/{print $2}' "/proc/$pid/status"; }
passes() {
  curl -s "http://127.0.0.1:$mport/metrics" |
    awk '/^controller_runtime_reconcile_total\{/{n+=$2} END{print n+0}'
}

echo "| seconds | passes | RSS (KiB) |"
echo "|---|---|---|"
sleep 1
echo "| 1 | $(passes) | $(rss) |"
for ((t = 10; t <= secs; t += 10)); do
  sleep 10
  echo "| $t | $(passes) | $(rss) |"
done
echo
echo "Where the resident pages are at the end (KiB):"
echo '```'
grep -E '^(Rss|Anonymous|Shared_Clean|Private_Clean|Private_Dirty):' "/proc/$pid/smaps_rollup"
echo "largest mappings:"
awk '/^[0-9a-f]+-/{name=$6} /^Rss:/{r[name]+=$2} END{for (n in r) if (r[n] >= 200) print r[n], (n == "" ? "[anonymous]" : n)}' \
  "/proc/$pid/smaps" | sort -rn | head -12
echo '```'
