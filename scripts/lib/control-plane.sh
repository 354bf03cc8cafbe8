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
#   control-plane.sh down DIR   stops what `up DIR` started (by PID) and waits for it to end.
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

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Shows the end of a process's log after a failed start.
failed() {
  local what=$1 log=$2
  echo "control-plane: $what failed to start; the last lines of $log:" >&2
  tail -n 25 "$log" >&2 || true
  stop_all "$dir"
  exit 1
}

stop_all() {
  local d=$1 pid
  for f in "$d/kube-apiserver.pid" "$d/etcd.pid"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$f"
  done
}

make_certs() {
  local d=$1
  (
    cd "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=rde-enactor-test-ca" -keyout ca.key -out ca.crt 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=kube-apiserver" -keyout serving.key -out serving.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:kubernetes.default.svc\nextendedKeyUsage=serverAuth\n' >serving.ext
    openssl x509 -req -in serving.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile serving.ext -out serving.crt 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/O=system:masters/CN=admin" -keyout admin.key -out admin.csr 2>/dev/null
    printf 'extendedKeyUsage=clientAuth\n' >admin.ext
    openssl x509 -req -in admin.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile admin.ext -out admin.crt 2>/dev/null
    openssl genrsa -out sa.key 2048 2>/dev/null
    openssl rsa -in sa.key -pubout -out sa.pub 2>/dev/null
    rm -f ./*.csr ./*.ext ca.srl
    chmod 600 ./*.key
    # Every request of a ServiceAccount goes to audit.log (who, verb, resource, answer), so
    # that tests can see exactly what the controller asked of the server.
    cat >audit-policy.yaml <<'EOF'
apiVersion: audit.k8s.io/v1
kind: Policy
omitStages: [RequestReceived]
rules:
  - level: Metadata
    userGroups: ["system:serviceaccounts"]
  - level: None
EOF
  )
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

# Starts kube-apiserver on the port and etcd that `up` chose, and waits for /readyz.
start_apiserver() {
  dir=$1
  local bins=$2 api_port etcd_url ok=0 extra
  api_port=$(cat "$dir/kube-apiserver.port")
  extra=$(cat "$dir/kube-apiserver.flags")
  etcd_url=$(cat "$dir/etcd.url")
  "$bins/bin/kube-apiserver" \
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
  echo $! >"$dir/kube-apiserver.pid"
  for _ in $(seq 1 600); do
    kill -0 "$(cat "$dir/kube-apiserver.pid")" 2>/dev/null || failed kube-apiserver "$dir/kube-apiserver.log"
    if [ "$(curl -sS --cacert "$dir/ca.crt" --cert "$dir/admin.crt" --key "$dir/admin.key" \
          "https://127.0.0.1:$api_port/readyz" 2>/dev/null)" = ok ]; then ok=1; break; fi
    sleep 0.05
  done
  [ "$ok" = 1 ] || failed "kube-apiserver (not ready in 30 s)" "$dir/kube-apiserver.log"
}

restart_apiserver() {
  local d=$1 pid bins=${KUBE_BINS:-}
  if [ -z "$bins" ]; then bins=$(bash "$here/../kube-bins.sh"); fi
  pid=$(cat "$d/kube-apiserver.pid")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  start_apiserver "$d" "$bins"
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
  make_certs "$dir"
  local etcd_port peer_port api_port
  etcd_port=$(free_port); peer_port=$(free_port); api_port=$(free_port)
  local etcd_url="http://127.0.0.1:$etcd_port"
  rm -rf "$dir/etcd-data"
  "$bins/bin/etcd" --name test --data-dir "$dir/etcd-data" \
    --listen-client-urls "$etcd_url" --advertise-client-urls "$etcd_url" \
    --listen-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-cluster "test=http://127.0.0.1:$peer_port" \
    --unsafe-no-fsync --log-level warn --quota-backend-bytes 2147483648 \
    >"$dir/etcd.log" 2>&1 &
  echo $! >"$dir/etcd.pid"
  local ok=0
  for _ in $(seq 1 200); do
    kill -0 "$(cat "$dir/etcd.pid")" 2>/dev/null || failed etcd "$dir/etcd.log"
    if curl -fsS "$etcd_url/health" 2>/dev/null | grep -q '"health":"true"'; then ok=1; break; fi
    sleep 0.05
  done
  [ "$ok" = 1 ] || failed etcd "$dir/etcd.log"

  echo "$api_port" >"$dir/kube-apiserver.port"
  echo "$etcd_url" >"$dir/etcd.url"
  echo "${KUBE_APISERVER_FLAGS:-}" >"$dir/kube-apiserver.flags"
  start_apiserver "$dir" "$bins"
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
