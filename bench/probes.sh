#!/usr/bin/env bash
# The probes under idle connections: the controller binary against the simulators with the
# demo's RDE; once /readyz answers, IDLE connections (64 by default) are opened to each of the
# probe and the metrics port and held open without a byte sent, and CALLS (20) GETs of
# /healthz are timed, each on a fresh connection as the kubelet makes them, with a limit of
# one second each (the kubelet's default timeout). Also the threads of the process at idle,
# before and while the connections are held. Prints Markdown.
#   bench/probes.sh                           binaries of build/release (the lean link)
#   BUILD_DIR=dir IDLE=n CALLS=n bench/probes.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
IDLE=${IDLE:-64}
CALLS=${CALLS:-20}
bin=$BUILD_DIR/cmd
for t in rde-enactor kube-sim stratum-sim; do
  [ -x "$bin/$t/$t" ] || { echo "missing $bin/$t/$t (build it first)" >&2; exit 2; }
done
source scripts/lib/sims.sh
sed "s#LINKBASE#http://127.0.0.1:9#g" scripts/demo/seed.json >"$work/seed.json"
start_sims "$bin" "$work/seed.json"

python3 - "$bin/rde-enactor/rde-enactor" "$work/kubeconfig" "$IDLE" "$CALLS" <<'EOF'
import socket, statistics, subprocess, sys, time
binary, kubeconfig, idle, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
probe, metrics = free_port(), free_port()
proc = subprocess.Popen([binary, "--kubeconfig", kubeconfig, "--metrics-bind-address", f"127.0.0.1:{metrics}",
                         "--health-probe-bind-address", f"127.0.0.1:{probe}", "--requeue-interval", "1",
                         "--zap-log-level", "error"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def get(port, path, timeout=1.0):
    """Status of one GET on a new connection, or None when no answer came in time."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
            c.settimeout(timeout)
            c.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            head = c.recv(64)
            return int(head.split()[1]) if head.startswith(b"HTTP/1.1 ") else None
    except OSError:
        return None
def threads():
    return int(dict(l.split(":", 1) for l in open(f"/proc/{proc.pid}/status"))["Threads"])
try:
    t0 = time.monotonic()
    while get(probe, "/readyz") != 200:
        if time.monotonic() - t0 > 20:
            sys.exit("the controller did not become ready")
        time.sleep(0.01)
    time.sleep(2)  # passes of the demo RDE run once a second; the process is at idle between them
    before = threads()
    held = [socket.create_connection(("127.0.0.1", port)) for port in (probe, metrics) for _ in range(idle)]
    time.sleep(0.5)
    during = threads()
    times, answered = [], 0
    for _ in range(calls):
        start = time.monotonic()
        status = get(probe, "/healthz")
        times.append((time.monotonic() - start) * 1000)
        answered += status == 200
    scrape = get(metrics, "/metrics")
    for c in held:
        c.close()
    print(f"| idle connections held to each port | /healthz answered within 1 s | median (ms) | slowest (ms) "
          f"| /metrics | threads at idle | threads while held |")
    print("|---|---|---|---|---|---|---|")
    print(f"| {idle} | {answered} of {calls} | {statistics.median(times):.2f} | {max(times):.2f} "
          f"| {scrape} | {before} | {during} |")
finally:
    proc.terminate()
    proc.wait(timeout=30)
EOF
