#!/usr/bin/env bash
# Measures the figures of docs/PERFORMANCE.md in one run and prints them as Markdown.
#   bench/run.sh                 builds the release preset with benchmarks, then measures
#   BUILD_DIR=dir bench/run.sh   uses (and builds) another build tree
#   PASSES=n bench/run.sh        passes of the memory run (default 10000)
#   RSS_SECONDS=n bench/run.sh   how long the controller binary's memory is watched (default 60)
#   SCALE=0 bench/run.sh         leaves out the run over 1,000 RDEEnactors (bench/scale.sh)
#   FLOOD_SECONDS=n bench/run.sh how long random tokens flood the secure metrics (default 30)
#   (bench/realkube.sh, run last, measures the pass and the apply against a real API server)
# Needs: cmake, ninja, g++, valgrind, curl, python3 (Debian packages) and the pinned kubectl
# (scripts/kube-bins.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
PASSES=${PASSES:-10000}
KUBECTL=${KUBECTL:-$(bash scripts/kube-bins.sh)/bin/kubectl}
JOBS=${JOBS:-2}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENACTOR_LEAN_LINK=ON -DENACTOR_BUILD_BENCH=ON >/dev/null
ninja -C "$BUILD_DIR" -j"$JOBS" pass_bench surfaces_bench rde-enactor kube-sim stratum-sim >/dev/null
BENCH="$BUILD_DIR/bench/pass_bench"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

echo "## Run of $(date -u +%Y-%m-%dT%H:%MZ) on $(nproc) CPUs ($(uname -m))"
echo

# CPU per pass, requests and connections per pass, and the 5 ms latency ratio, side by side.
"$BENCH" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$OUT/bench.json" --benchmark_out_format=json >/dev/null

# Instructions per pass: only the pass thread inside bench_measured_pass is counted.
for ops in 0 10 100; do
  valgrind --tool=callgrind --toggle-collect=bench_measured_pass --callgrind-out-file="$OUT/cg.$ops" \
    "$BENCH" --callgrind "$ops" 3 >/dev/null 2>&1
done

"$BENCH" --breakdown 10 >"$OUT/breakdown.txt"
"$BENCH" --rss "$PASSES" >"$OUT/rss.txt"
BUILD_DIR="$BUILD_DIR" bash bench/controller_rss.sh "${RSS_SECONDS:-60}" >"$OUT/controller_rss.md"
BUILD_DIR="$BUILD_DIR" IDLE_SECONDS="${RSS_SECONDS:-60}" bash bench/footprint.sh >"$OUT/footprint.md"
BUILD_DIR="$BUILD_DIR" bash bench/probes.sh >"$OUT/probes.md"
"$BUILD_DIR/bench/surfaces_bench" flood "${FLOOD_SECONDS:-30}" 80 >"$OUT/flood.md" || true
"$BUILD_DIR/bench/surfaces_bench" identities 1000 30 >"$OUT/identities.md" || true
if [ "${SCALE:-1}" = 1 ]; then
  BUILD_DIR="$BUILD_DIR" NO_BUILD=1 bash bench/scale.sh >"$OUT/scale.md"
else
  echo "scale run skipped (SCALE=0)" >"$OUT/scale.md"
fi
if [ -n "$KUBECTL" ]; then "$BENCH" --apply500 "$KUBECTL" >"$OUT/apply.txt"; else echo "apply500 skipped" >"$OUT/apply.txt"; fi

python3 - "$OUT" <<'EOF'
import json, re, sys, os
out = sys.argv[1]
bench = json.load(open(os.path.join(out, "bench.json")))
rows = {}
for b in bench["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    rows[b["run_name"]] = b
def ir(ops):
    for line in open(os.path.join(out, f"cg.{ops}")):
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1]) / 3
    return float("nan")
base = rows["BM_Pass/0"]["cpu_time"]
print("| pass | CPU per pass (ms) | CPU vs 0 operations | instructions per pass (callgrind) | Stratum requests | Kubernetes requests | Stratum connections | Kubernetes connections |")
print("|---|---|---|---|---|---|---|---|")
for ops in (0, 10, 100):
    r = rows[f"BM_Pass/{ops}"]
    print(f"| {ops} operations, 20 manifest objects | {r['cpu_time']:.2f} | {r['cpu_time']/base:.2f} | {ir(ops):,.0f} | "
          f"{r['stratum_req']:.0f} | {r['kube_req']:.0f} | {r['stratum_conn']:.0f} | {r['kube_conn']:.0f} |")
lat = rows["BM_PassWithLatency/10/real_time"]
print()
print(f"Pass with 10 operations and 5 ms per Stratum request: wall / (requests x 5 ms) = **{lat['ratio']:.3f}** (target <= 1.05)")
print(f"The same number of bare requests through the same client and server: {lat['bare_ratio']:.3f}; "
      f"of bare 5 ms sleeps: {lat['sleep_ratio']:.3f}. "
      f"The pass against the bare requests: **{lat['pass_over_bare']:.3f}**. "
      f"Pass without latency: {rows['BM_Pass/10']['real_time']:.1f} ms wall, {rows['BM_Pass/10']['cpu_time']:.1f} ms CPU of the pass thread.")
print()
print("Requests of one pass with 10 operations:")
print("```")
print(open(os.path.join(out, "breakdown.txt")).read().rstrip())
print("```")
print()
print("Resident memory of the controller (sims in child processes):")
print("```")
print(open(os.path.join(out, "rss.txt")).read().rstrip())
print("```")
print()
print("Resident memory of the controller binary (release) against the sims, one pass a second:")
print()
print(open(os.path.join(out, "controller_rss.md")).read().rstrip())
print()
print("The footprint of the release binary (lean link), median of three starts:")
print()
print(open(os.path.join(out, "footprint.md")).read().rstrip())
print()
print("/healthz with idle connections held to each endpoint (bench/probes.sh):")
print()
print(open(os.path.join(out, "probes.md")).read().rstrip())
print()
print("Random bearer tokens from 80 connections against --metrics-secure while a reader scrapes once a second (bench/surfaces_bench flood):")
print()
print(open(os.path.join(out, "flood.md")).read().rstrip())
print()
print("1,000 RDEEnactors, each with its own ServiceAccount, after every one has passed once (bench/surfaces_bench identities):")
print()
print(open(os.path.join(out, "identities.md")).read().rstrip())
print()
print("Many RDEEnactors (bench/scale.sh):")
print()
print(open(os.path.join(out, "scale.md")).read().rstrip())
print()
print("Manifest apply of 500 objects against the same kube-sim:")
print("```")
print(open(os.path.join(out, "apply.txt")).read().rstrip())
print("```")
EOF

# The same pass and the 500-object apply against a real etcd and kube-apiserver.
echo
BUILD_DIR="$BUILD_DIR" JOBS="$JOBS" bash bench/realkube.sh
