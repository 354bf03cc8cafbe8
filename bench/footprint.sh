#!/usr/bin/env bash
# The footprint of the release binary against the simulators with the demo's RDE, one pass a
# second: resident memory at idle with plain HTTP and with TLS to both simulators (median of
# STARTS starts, each read IDLE_SECONDS after the start), start-up to the first 200 from
# /readyz (median), the threads at idle and what each is, and the shared libraries it links.
#   bench/footprint.sh                    binaries of build/release (the lean link)
#   BUILD_DIR=dir STARTS=n IDLE_SECONDS=s  defaults: build/release, 3, 60
# With TLS, kube-sim's certificate is verified through the kubeconfig's CA; stratum-sim's is
# self-signed, so the controller runs with --stratum-insecure-skip-tls-verify (the handshake,
# the encryption and the libraries in memory are the same). Prints Markdown.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
STARTS=${STARTS:-3}
IDLE_SECONDS=${IDLE_SECONDS:-60}
bin=$BUILD_DIR/cmd
for t in rde-enactor kube-sim stratum-sim; do
  [ -x "$bin/$t/$t" ] || { echo "missing $bin/$t/$t (build the release preset first)" >&2; exit 2; }
done
source scripts/lib/sims.sh
sed "s#LINKBASE#http://127.0.0.1:9#g" scripts/demo/seed.json >"$work/seed.json"

# One start: spawns the controller, polls /readyz every millisecond, waits, reads /proc.
one_start() {  # extra controller flags...
  python3 - "$bin/rde-enactor/rde-enactor" "$IDLE_SECONDS" "$work/kubeconfig" "$@" <<'EOF'
import socket, subprocess, sys, time
binary, idle, kubeconfig, extra = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4:]
def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
probe, metrics = free_port(), free_port()
args = [binary, "--kubeconfig", kubeconfig, "--metrics-bind-address", f"127.0.0.1:{metrics}",
        "--health-probe-bind-address", f"127.0.0.1:{probe}", "--requeue-interval", "1",
        "--zap-log-level", "error"] + extra
def ready():
    try:
        with socket.create_connection(("127.0.0.1", probe), timeout=0.5) as c:
            c.sendall(b"GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return c.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False
t0 = time.monotonic()
proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
startup = None
while time.monotonic() - t0 < 10:
    if ready():
        startup = (time.monotonic() - t0) * 1000
        break
    time.sleep(0.001)
time.sleep(max(0.0, idle - (time.monotonic() - t0)))
status = dict(l.split(":", 1) for l in open(f"/proc/{proc.pid}/status"))
proc.terminate()
proc.wait(timeout=30)
print(f"{startup if startup is not None else float('nan'):.1f} {status['VmRSS'].split()[0]} {status['Threads'].strip()}")
EOF
}

median() { sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }

measure() {  # label sims-flag controller-flags...
  local label=$1 simflag=$2
  shift 2
  SIMS_FLAGS=$simflag start_sims "$bin" "$work/seed.json"
  : >"$work/starts"
  for _ in $(seq 1 "$STARTS"); do one_start "$@" >>"$work/starts"; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  echo "| $label | $(awk '{print $2}' "$work/starts" | median) | $(awk '{print $2}' "$work/starts" | sort -n | tr '\n' ' ')| $(awk '{print $1}' "$work/starts" | median) | $(awk '{print $3}' "$work/starts" | median) |"
}

echo "| link to the simulators | RSS at ${IDLE_SECONDS} s, median (KiB) | each start (KiB) | start-up to /readyz, median (ms) | threads |"
echo "|---|---|---|---|---|"
measure "plain HTTP" ""
measure "TLS to both" "--tls" --stratum-insecure-skip-tls-verify
echo
echo "Shared libraries of rde-enactor (ldd):"
echo '```'
ldd "$bin/rde-enactor/rde-enactor" | sed 's/ (0x[0-9a-f]*)//'
echo '```'
