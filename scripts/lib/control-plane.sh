#!/usr/bin/env bash
# A real control plane for tests and the demo: etcd and kube-apiserver (the pinned builds of
# scripts/kube-bins.sh) on loopback, with a throw-away CA, a serving certificate, an admin
# client certificate (group system:masters), service-account signing keys and RBAC
# authorization. There is no controller-manager, scheduler or kubelet.
#
# Every request made with a ServiceAccount's token is written to DIR/audit.log (JSON lines:
# user, verb, objectRef, responseStatus).
#
#   control-plane.sh up DIR     starts both in DIR (made if missing), kube-apiserver with the
#                               extra flags of KUBE_APISERVER_FLAGS; prints shell assignments:
#                               KUBE_APISERVER_URL, KUBE_ADMIN_KUBECONFIG, KUBE_CA_FILE,
#                               ETCD_URL, KUBE_BINS. Ready when /readyz answers.
#                               The certificates and keys come from a per-machine cache
#                               (made there once, kept a month; see install_pki).
#   control-plane.sh down DIR   stops what `up DIR` started (by PID: SIGTERM, half a second,
#                               SIGKILL) and waits for it to end.
#   control-plane.sh restart-apiserver DIR
#                               stops kube-apiserver and starts it again on the same port and
#                               etcd (a fresh watch cache), ready when /readyz answers.
#   control-plane.sh token DIR NAMESPACE NAME KUBECONFIG_OUT
#                               writes a kubeconfig that holds only a token of that
#                               ServiceAccount (TokenRequest API, one hour).
#
# A failed start names the process that failed and shows the last lines of its log.
# KUBE_BINS may name the folder of the binaries; otherwise scripts/kube-bins.sh gives it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() { echo "control-plane: $*" >&2; exit 1; }

# Prints N free loopback ports, one a line: below the kernel's range of ephemeral ports (so
# that no outgoing connection is given one before the server binds it) and used by no TCP
# socket now. Outside bash's reach (an odd port range) Python asks the kernel instead.
free_ports() {
  local n=$1 low addr port i
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=0
  if [ "$low" -lt 12000 ]; then
    python3 -c 'import socket
ss=[socket.socket() for _ in range('"$n"')]
for s in ss: s.bind(("127.0.0.1",0))
for s in ss: print(s.getsockname()[1])'
    return
  fi
  local -A used=()
  while read -r addr; do
    [[ $addr == *:* ]] && used[$((16#${addr##*:}))]=1
  done < <(awk 'FNR > 1 {print $2}' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  for ((i = 0; i < n; )); do
    port=$((10000 + (RANDOM << 15 | RANDOM) % (low - 10000)))
    [ -z "${used[$port]:-}" ] || continue
    used[$port]=1
    echo "$port"
    i=$((i + 1))
  done
}

# Shows the end of a process's log after a failed start.
failed() {
  local what=$1 log=$2
  echo "control-plane: $what failed to start; the last lines of $log:" >&2
  tail -n 25 "$log" >&2 || true
  stop_all "$dir"
  exit 1
}

# Whether process $1 still runs. A zombie has ended (its ports and files are released) even
# while nobody has reaped it yet: `up`'s processes outlive their parent, and whoever inherits
# them may take its time.
running() {
  local stat
  kill -0 "$1" 2>/dev/null || return 1
  read -r stat <"/proc/$1/stat" 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Waits (at most $1 tenths of a second) until none of the PIDs after it runs; false if one
# still does.
wait_gone() {
  local deadline pid
  deadline=$((${EPOCHREALTIME/./} + $1 * 100000))
  shift
  while :; do
    for pid in "$@"; do
      if running "$pid"; then
        [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
        sleep 0.02
        continue 2
      fi
    done
    return 0
  done
}

# Stops what `up` started in $1. Nothing of it is kept (etcd's data goes with the folder),
# so neither gets long to shut down cleanly: SIGTERM to both at once, half a second, then
# SIGKILL.
stop_all() {
  local d=$1 f pid pids=()
  for f in "$d/kube-apiserver.pid" "$d/etcd.pid"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    if kill -TERM "$pid" 2>/dev/null; then pids+=("$pid"); fi
  done
  if [ ${#pids[@]} -gt 0 ] && ! wait_gone 5 "${pids[@]}"; then
    kill -KILL "${pids[@]}" 2>/dev/null || true
    wait_gone 50 "${pids[@]}" || true
  fi
  rm -f "$d/kube-apiserver.pid" "$d/etcd.pid"
}

# The throw-away PKI of the test servers: a CA, kube-apiserver's serving certificate, the
# admin's client certificate (group system:masters) and the service-account signing key.
# Made once and kept for a month in the per-machine cache (keys 0600 in a 0700 folder, never
# in the tree), so that a start generates no keys; made anew when a certificate has less than
# a day left. Raise the version when what is made changes.
pki_cache="${ENACTOR_KUBE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rde-enactor}/control-plane-pki-v1"
pki_files=(ca.crt serving.crt serving.key admin.crt admin.key sa.key sa.pub)

make_pki() {
  local d=$1
  (
    cd "$d"
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
      -subj "/CN=rde-enactor-test-ca" -keyout ca.key -out ca.crt 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=kube-apiserver" -keyout serving.key -out serving.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:kubernetes.default.svc\nextendedKeyUsage=serverAuth\n' >serving.ext
    openssl x509 -req -in serving.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
      -extfile serving.ext -out serving.crt 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/O=system:masters/CN=admin" -keyout admin.key -out admin.csr 2>/dev/null
    printf 'extendedKeyUsage=clientAuth\n' >admin.ext
    openssl x509 -req -in admin.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
      -extfile admin.ext -out admin.crt 2>/dev/null
    openssl genrsa -out sa.key 2048 2>/dev/null
    openssl rsa -in sa.key -pubout -out sa.pub 2>/dev/null
    rm -f ./*.csr ./*.ext ca.srl
    chmod 600 ./*.key
    chmod 644 ./*.crt sa.pub
  )
}

# Whether the cached PKI is whole and its certificates (made together, for the same days)
# good for another day.
pki_fresh() {
  local f
  for f in "${pki_files[@]}"; do [ -s "$pki_cache/$f" ] || return 1; done
  openssl x509 -checkend 86400 -noout -in "$pki_cache/serving.crt" >/dev/null 2>&1
}

# Copies the PKI (not the CA's key) into $1, making it first when the cache holds none that
# is fresh; a lock keeps concurrent starts from making it twice. Then the audit policy.
install_pki() {
  local d=$1 f
  mkdir -p "$(dirname "$pki_cache")"
  (
    flock 9
    if ! pki_fresh; then
      rm -rf "$pki_cache.new"
      mkdir -m 700 "$pki_cache.new"
      make_pki "$pki_cache.new"
      rm -rf "$pki_cache"
      mv "$pki_cache.new" "$pki_cache"
    fi
    for f in "${pki_files[@]}"; do cp -p "$pki_cache/$f" "$d/$f"; done
  ) 9>"$pki_cache.lock"
  # Every request of a ServiceAccount goes to audit.log (who, verb, resource, answer), so
  # that tests can see exactly what the controller asked of the server.
  cat >"$d/audit-policy.yaml" <<'EOF'
apiVersion: audit.k8s.io/v1
kind: Policy
omitStages: [RequestReceived]
rules:
  - level: Metadata
    userGroups: ["system:serviceaccounts"]
  - level: None
EOF
}

write_kubeconfig() {
  local out=$1 url=$2 ca=$3 user_yaml=$4
  cat >"$out" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: test
  cluster:
    server: $url
    certificate-authority: $ca
users:
- name: user
  user:
$user_yaml
contexts:
- name: test
  context: {cluster: test, user: user, namespace: default}
current-context: test
EOF
  chmod 600 "$out"
}

# Starts kube-apiserver on the port and etcd that `up` chose, and waits for /readyz: at most
# 150 s, as a busy machine may starve it. With a third argument, a port found taken returns 2
# instead of failing.
start_apiserver() {
  dir=$1
  local bins=$2 may_retry=${3:-} api_port etcd_url extra pid deadline
  api_port=$(cat "$dir/kube-apiserver.port")
  extra=$(cat "$dir/kube-apiserver.flags")
  etcd_url=$(cat "$dir/etcd.url")
  # A less eager garbage collector: the start allocates much and lives briefly, and on two
  # cores GC otherwise takes a sixth of the time to /readyz.
  GOGC=${KUBE_APISERVER_GOGC:-300} "$bins/bin/kube-apiserver" \
    --etcd-servers "$etcd_url" \
    --bind-address 127.0.0.1 --advertise-address 127.0.0.1 --secure-port "$api_port" \
    --tls-cert-file "$dir/serving.crt" --tls-private-key-file "$dir/serving.key" \
    --client-ca-file "$dir/ca.crt" \
    --service-account-issuer https://kubernetes.default.svc.cluster.local \
    --service-account-key-file "$dir/sa.pub" --service-account-signing-key-file "$dir/sa.key" \
    --service-cluster-ip-range 10.0.0.0/24 \
    --authorization-mode RBAC \
    --profiling=false \
    --cert-dir "$dir/apiserver-certs" \
    --audit-policy-file "$dir/audit-policy.yaml" --audit-log-path "$dir/audit.log" \
    --audit-log-format json --audit-log-mode blocking \
    $extra \
    >>"$dir/kube-apiserver.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/kube-apiserver.pid"
  deadline=$((SECONDS + 150))
  while :; do
    if ! kill -0 "$pid" 2>/dev/null; then
      if [ -n "$may_retry" ] && port_taken "$dir/kube-apiserver.log"; then return 2; fi
      failed kube-apiserver "$dir/kube-apiserver.log"
    fi
    if [ "$(curl -sS --cacert "$dir/ca.crt" --cert "$dir/admin.crt" --key "$dir/admin.key" \
          "https://127.0.0.1:$api_port/readyz" 2>/dev/null)" = ok ]; then return 0; fi
    [ "$SECONDS" -lt "$deadline" ] || failed "kube-apiserver (not ready in 150 s)" "$dir/kube-apiserver.log"
    sleep 0.02
  done
}

# Whether a process that ended said its port was taken (another server bound it between
# free_ports and the start).
port_taken() { grep -q "address already in use" "$1"; }

restart_apiserver() {
  local d=$1 pid bins=${KUBE_BINS:-}
  if [ -z "$bins" ]; then bins=$(bash "$here/../kube-bins.sh"); fi
  pid=$(cat "$d/kube-apiserver.pid")
  # A clean shutdown, as in a rolling restart: open watches end as the server closes them.
  kill -TERM "$pid" 2>/dev/null || true
  wait_gone 100 "$pid" || { kill -KILL "$pid" 2>/dev/null || true; wait_gone 50 "$pid" || true; }
  start_apiserver "$d" "$bins"
}

# Starts etcd on the ports given and waits (at most 60 s) for its health; returns 2 when a
# port was taken.
start_etcd() {
  local dir=$1 bins=$2 etcd_port=$3 peer_port=$4 pid deadline
  local etcd_url="http://127.0.0.1:$etcd_port"
  rm -rf "$dir/etcd-data"
  "$bins/bin/etcd" --name test --data-dir "$dir/etcd-data" \
    --listen-client-urls "$etcd_url" --advertise-client-urls "$etcd_url" \
    --listen-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-cluster "test=http://127.0.0.1:$peer_port" \
    --unsafe-no-fsync --log-level warn --quota-backend-bytes 2147483648 \
    >"$dir/etcd.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/etcd.pid"
  echo "$etcd_url" >"$dir/etcd.url"
  deadline=$((SECONDS + 60))
  while :; do
    if ! kill -0 "$pid" 2>/dev/null; then
      if port_taken "$dir/etcd.log"; then return 2; fi
      failed etcd "$dir/etcd.log"
    fi
    if curl -fsS "$etcd_url/health" 2>/dev/null | grep -q '"health":"true"'; then return 0; fi
    [ "$SECONDS" -lt "$deadline" ] || failed "etcd (not healthy in 60 s)" "$dir/etcd.log"
    sleep 0.02
  done
}

up() {
  dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local bins=${KUBE_BINS:-}
  if [ -z "$bins" ]; then bins=$(bash "$here/../kube-bins.sh"); fi
  for b in etcd kube-apiserver kubectl; do
    [ -x "$bins/bin/$b" ] || die "$bins/bin/$b is missing (scripts/kube-bins.sh builds it)"
  done
  # The certificates are installed while etcd starts: etcd needs none of them.
  local pki_pid ports=() attempt rc
  install_pki "$dir" &
  pki_pid=$!
  echo "${KUBE_APISERVER_FLAGS:-}" >"$dir/kube-apiserver.flags"
  for attempt in 1 2 3; do
    mapfile -t ports < <(free_ports 3)
    rc=0
    start_etcd "$dir" "$bins" "${ports[0]}" "${ports[1]}" || rc=$?
    [ "$rc" = 2 ] && [ "$attempt" -lt 3 ] && continue
    [ "$rc" = 0 ] || failed "etcd (its ports were taken)" "$dir/etcd.log"
    break
  done
  wait "$pki_pid" || { stop_all "$dir"; die "the certificates could not be made in $pki_cache"; }
  local api_port=${ports[2]}
  for attempt in 1 2 3; do
    echo "$api_port" >"$dir/kube-apiserver.port"
    rc=0
    start_apiserver "$dir" "$bins" "$([ "$attempt" -lt 3 ] && echo retry)" || rc=$?
    [ "$rc" = 0 ] && break
    api_port=$(free_ports 1)
  done
  local etcd_url
  etcd_url=$(cat "$dir/etcd.url")
  write_kubeconfig "$dir/admin.kubeconfig" "https://127.0.0.1:$api_port" "$dir/ca.crt" \
"    client-certificate: $dir/admin.crt
    client-key: $dir/admin.key"
  cat <<EOF
KUBE_APISERVER_URL=https://127.0.0.1:$api_port
KUBE_ADMIN_KUBECONFIG=$dir/admin.kubeconfig
KUBE_CA_FILE=$dir/ca.crt
ETCD_URL=$etcd_url
KUBE_BINS=$bins
EOF
}

token() {
  local d=$1 ns=$2 name=$3 out=$4
  local bins=${KUBE_BINS:-}
  if [ -z "$bins" ]; then bins=$(bash "$here/../kube-bins.sh"); fi
  local url tok
  url=$(sed -n 's/^ *server: //p' "$d/admin.kubeconfig" | head -1)
  tok=$("$bins/bin/kubectl" --kubeconfig "$d/admin.kubeconfig" -n "$ns" create token "$name" --duration 1h)
  write_kubeconfig "$out" "$url" "$d/ca.crt" "    token: $tok"
}

case "${1:-}" in
  up) [ $# -eq 2 ] || die "usage: control-plane.sh up DIR"; up "$2" ;;
  down) [ $# -eq 2 ] || die "usage: control-plane.sh down DIR"; stop_all "$2" ;;
  restart-apiserver) [ $# -eq 2 ] || die "usage: control-plane.sh restart-apiserver DIR"; restart_apiserver "$2" ;;
  token) [ $# -eq 5 ] || die "usage: control-plane.sh token DIR NAMESPACE NAME KUBECONFIG_OUT"; token "$2" "$3" "$4" "$5" ;;
  *) die "usage: control-plane.sh up|down|token ..." ;;
esac
