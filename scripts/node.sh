#!/usr/bin/env bash
# A one-node cluster for the node tests: etcd, kube-apiserver, kube-controller-manager,
# kube-scheduler, kube-proxy and a kubelet on containerd with runc and the CNI plugins from
# Debian, the pinned builds of scripts/kube-bins.sh and scripts/node-bins.sh, on a bridge of
# its own (rdetest0, 10.244.0.1/24: the API server, the node's address and the pods' network)
# with a throw-away PKI made in DIR. One at a time on a machine (a lock): the kubelet's ports
# are fixed.
#
#   node.sh up DIR      starts everything in DIR, waits for the node to be Ready and loads
#                       IMAGE_ARCHIVES (space-separated docker-archives) and a pause image
#                       into containerd; prints NODE_KUBECONFIG, NODE_APISERVER_URL, NODE_IP
#   node.sh down DIR    stops it all (by PID), removes its pods' containers, mounts, the bridge
#                       and kube-proxy's rules
#
# On a cgroup v1 machine the kubelet runs with failCgroupV1: false and the cgroupfs driver.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
die() { echo "node: $*" >&2; exit 1; }
bridge=rdetest0
node_ip=10.244.0.1
lock=/run/rde-enactor-node.lock

pids_of() { cat "$1"/*.pid 2>/dev/null || true; }

down() {
  local d=$1 p
  # The kubelet first, so that it starts nothing more; then the pods' containers.
  for name in kubelet kube-proxy kube-scheduler kube-controller-manager; do
    [ -f "$d/$name.pid" ] && kill -TERM "$(cat "$d/$name.pid")" 2>/dev/null || true
  done
  sleep 1
  if [ -S "$d/containerd.sock" ]; then
    for c in $(ctr -a "$d/containerd.sock" -n k8s.io tasks ls -q 2>/dev/null); do
      ctr -a "$d/containerd.sock" -n k8s.io tasks kill -s SIGKILL "$c" >/dev/null 2>&1 || true
    done
    sleep 1
    for c in $(ctr -a "$d/containerd.sock" -n k8s.io containers ls -q 2>/dev/null); do
      ctr -a "$d/containerd.sock" -n k8s.io tasks rm -f "$c" >/dev/null 2>&1 || true
      ctr -a "$d/containerd.sock" -n k8s.io containers rm "$c" >/dev/null 2>&1 || true
    done
  fi
  for name in containerd kube-apiserver etcd; do
    [ -f "$d/$name.pid" ] && kill -TERM "$(cat "$d/$name.pid")" 2>/dev/null || true
  done
  sleep 1
  for p in $(pids_of "$d"); do kill -KILL "$p" 2>/dev/null || true; done
  rm -f "$d"/*.pid
  # Mounts below DIR (the kubelet's volumes, containerd's snapshots and sandboxes' netns).
  awk -v d="$d/" 'index($2, d) == 1 {print $2}' /proc/mounts | sort -r | while read -r m; do umount -l "$m" 2>/dev/null || true; done
  for ns in $(ip netns list 2>/dev/null | awk '/^cni-/ {print $1}'); do ip netns delete "$ns" 2>/dev/null || true; done
  if [ -n "${NODE_BINS:-}" ] || NODE_BINS=$(bash "$here/node-bins.sh" 2>/dev/null); then
    "$NODE_BINS/bin/kube-proxy" --cleanup >/dev/null 2>&1 || true
  fi
  # What the kubelet itself puts into the firewall (KUBE-FIREWALL, the KUBE-KUBELET-CANARY
  # chains), in both families: the jumps to them, then the chains.
  local ipt table rule chain
  for ipt in iptables ip6tables; do
    command -v "$ipt" >/dev/null || continue
    for table in filter nat mangle; do
      { "$ipt" -t "$table" -S 2>/dev/null || true; } |
        { grep -E '^-A (INPUT|OUTPUT|FORWARD|PREROUTING|POSTROUTING) .*-j KUBE-' || true; } |
        while read -r rule; do
          # shellcheck disable=SC2086
          "$ipt" -t "$table" ${rule/-A/-D} 2>/dev/null || true
        done
      for chain in $("$ipt" -t "$table" -S 2>/dev/null | awk '$1 == "-N" && $2 ~ /^KUBE-/ {print $2}'); do
        "$ipt" -t "$table" -F "$chain" 2>/dev/null || true
      done
      for chain in $("$ipt" -t "$table" -S 2>/dev/null | awk '$1 == "-N" && $2 ~ /^KUBE-/ {print $2}'); do
        "$ipt" -t "$table" -X "$chain" 2>/dev/null || true
      done
    done
  done
  ip link delete "$bridge" 2>/dev/null || true
  # The kubelet's cgroups (cgroupfs driver): kubepods and below, in every hierarchy.
  find /sys/fs/cgroup -depth -type d -path '*/kubepods*' -exec rmdir {} \; 2>/dev/null || true
}

make_pki() {
  local d=$1
  (
    cd "$d"
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=rde-enactor-node-ca" -keyout ca.key -out ca.crt 2>/dev/null
    cert() {  # name subject extensions
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "$2" -keyout "$1.key" -out "$1.csr" 2>/dev/null
      printf '%b' "$3" >"$1.ext"
      openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.crt" 2>/dev/null
    }
    cert serving "/CN=kube-apiserver" "subjectAltName=IP:$node_ip,IP:10.0.0.1,IP:127.0.0.1,DNS:kubernetes,DNS:kubernetes.default,DNS:kubernetes.default.svc,DNS:kubernetes.default.svc.cluster.local\nextendedKeyUsage=serverAuth\n"
    cert admin "/O=system:masters/CN=admin" "extendedKeyUsage=clientAuth\n"
    openssl genrsa -out sa.key 2048 2>/dev/null
    openssl rsa -in sa.key -pubout -out sa.pub 2>/dev/null
    rm -f ./*.csr ./*.ext ca.srl ca.key
    chmod 644 ./*.crt sa.pub
  )
}

# Waits (at most $2 s) for the command after it to succeed; else shows the log $3 and stops.
wait_for() {
  local what=$1 limit=$2 log=$3 deadline
  shift 3
  deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "node: $what not ready in $limit s; the last lines of $log:" >&2
      tail -n 30 "$log" >&2 || true
      down "$dir"
      exit 1
    fi
    sleep 0.2
  done
}

start() {  # name command...
  local name=$1
  shift
  "$@" >"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

up() {
  dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  exec 8>"$lock"
  flock -w 600 8 || die "another one-node cluster runs on this machine"
  for t in containerd ctr runc iptables; do command -v "$t" >/dev/null || die "$t is not installed"; done
  [ -x /usr/lib/cni/bridge ] || die "the CNI plugins are not installed (containernetworking-plugins)"
  local kube node
  kube=${KUBE_BINS:-$(bash "$here/kube-bins.sh")}
  node=${NODE_BINS:-$(bash "$here/node-bins.sh")}
  export NODE_BINS=$node
  down "$dir" 2>/dev/null || true
  rm -rf "${dir:?}"/*
  make_pki "$dir"
  ip link add "$bridge" type bridge
  ip addr add "$node_ip/24" dev "$bridge"
  ip link set "$bridge" up
  mkdir -p "$dir"/{cni,cni-ipam,manifests,kubelet,containerd-root,containerd-state,pod-logs}

  local etcd_port api_port
  read -r etcd_port peer_port api_port < <(python3 -c 'import socket
ss=[socket.socket() for _ in range(3)]
for s in ss: s.bind(("127.0.0.1",0))
print(*[s.getsockname()[1] for s in ss])')
  start etcd "$kube/bin/etcd" --name node --data-dir "$dir/etcd-data" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-cluster "node=http://127.0.0.1:$peer_port" --unsafe-no-fsync --log-level warn
  wait_for etcd 60 "$dir/etcd.log" curl -fsS "http://127.0.0.1:$etcd_port/health"
  local url="https://$node_ip:$api_port"
  start kube-apiserver "$kube/bin/kube-apiserver" --etcd-servers "http://127.0.0.1:$etcd_port" \
    --bind-address "$node_ip" --advertise-address "$node_ip" --secure-port "$api_port" \
    --tls-cert-file "$dir/serving.crt" --tls-private-key-file "$dir/serving.key" --client-ca-file "$dir/ca.crt" \
    --kubelet-client-certificate "$dir/admin.crt" --kubelet-client-key "$dir/admin.key" \
    --service-account-issuer https://kubernetes.default.svc.cluster.local \
    --service-account-key-file "$dir/sa.pub" --service-account-signing-key-file "$dir/sa.key" \
    --service-cluster-ip-range 10.0.0.0/24 --authorization-mode Node,RBAC --profiling=false \
    --kubelet-preferred-address-types InternalIP --cert-dir "$dir/apiserver-certs"
  cat >"$dir/admin.kubeconfig" <<EOK
apiVersion: v1
kind: Config
clusters:
- name: node
  cluster: {server: "$url", certificate-authority: "$dir/ca.crt"}
users:
- name: admin
  user: {client-certificate: "$dir/admin.crt", client-key: "$dir/admin.key"}
contexts:
- name: node
  context: {cluster: node, user: admin, namespace: default}
current-context: node
EOK
  chmod 600 "$dir/admin.kubeconfig"
  wait_for kube-apiserver 150 "$dir/kube-apiserver.log" \
    curl -fsS --cacert "$dir/ca.crt" --cert "$dir/admin.crt" --key "$dir/admin.key" "$url/readyz"
  local kc=$dir/admin.kubeconfig
  start kube-controller-manager "$node/bin/kube-controller-manager" --kubeconfig "$kc" \
    --bind-address 127.0.0.1 --secure-port 0 --root-ca-file "$dir/ca.crt" \
    --service-account-private-key-file "$dir/sa.key" --use-service-account-credentials=false \
    --cluster-cidr 10.244.0.0/16 --service-cluster-ip-range 10.0.0.0/24 --leader-elect=false \
    --controllers '*,-nodeipam,-cloud-node-lifecycle'
  start kube-scheduler "$node/bin/kube-scheduler" --kubeconfig "$kc" --bind-address 127.0.0.1 \
    --secure-port 0 --leader-elect=false
  start kube-proxy "$node/bin/kube-proxy" --kubeconfig "$kc" --proxy-mode iptables \
    --hostname-override node-1 --cluster-cidr 10.244.0.0/24 --bind-address 127.0.0.1 \
    --metrics-bind-address 127.0.0.1:10249 --healthz-bind-address 127.0.0.1:10256 --conntrack-max-per-core 0

  cat >"$dir/containerd.toml" <<EOK
version = 2
root = "$dir/containerd-root"
state = "$dir/containerd-state"
[grpc]
  address = "$dir/containerd.sock"
[plugins."io.containerd.grpc.v1.cri"]
  sandbox_image = "registry.k8s.io/pause:3.10"
  # No lower OOM score than containerd's own: a process here may not lower its score (the
  # sandbox's -998 makes runc's start fail).
  restrict_oom_score_adj = true
  [plugins."io.containerd.grpc.v1.cri".containerd]
    default_runtime_name = "runc"
    [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
      runtime_type = "io.containerd.runc.v2"
      [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc.options]
        SystemdCgroup = false
        BinaryName = "$(command -v runc)"
  [plugins."io.containerd.grpc.v1.cri".cni]
    bin_dir = "/usr/lib/cni"
    conf_dir = "$dir/cni"
EOK
  cat >"$dir/cni/10-rde-test.conflist" <<EOK
{"cniVersion": "1.0.0", "name": "rde-test", "plugins": [
  {"type": "bridge", "bridge": "$bridge", "isGateway": true, "ipMasq": false,
   "ipam": {"type": "host-local", "ranges": [[{"subnet": "10.244.0.0/24", "gateway": "$node_ip"}]],
            "routes": [{"dst": "0.0.0.0/0"}], "dataDir": "$dir/cni-ipam"}},
  {"type": "portmap", "capabilities": {"portMappings": true}},
  {"type": "loopback"}]}
EOK
  start containerd containerd --config "$dir/containerd.toml"
  wait_for containerd 30 "$dir/containerd.log" ctr -a "$dir/containerd.sock" version
  # The sandbox image: a pause of the project's own, as no registry is reachable.
  if [ ! -f "$dir/pause.tar" ]; then
    printf '#include <signal.h>\n#include <unistd.h>\nstatic void q(int s){(void)s;_exit(0);}\nint main(void){signal(SIGTERM,q);signal(SIGINT,q);for(;;)pause();}\n' >"$dir/pause.c"
    gcc -static -Os -s -o "$dir/pause" "$dir/pause.c"
    local c
    c=$(buildah from scratch)
    buildah copy -q "$c" "$dir/pause" /pause >/dev/null
    buildah config --entrypoint '["/pause"]' --user 65535:65535 "$c"
    buildah commit -q --rm "$c" registry.k8s.io/pause:3.10 >/dev/null
    podman save -q --format docker-archive -o "$dir/pause.tar" registry.k8s.io/pause:3.10
  fi
  for a in "$dir/pause.tar" ${IMAGE_ARCHIVES:-}; do
    ctr -a "$dir/containerd.sock" -n k8s.io images import "$a" >/dev/null
  done
  cat >"$dir/kubelet.yaml" <<EOK
apiVersion: kubelet.config.k8s.io/v1beta1
kind: KubeletConfiguration
failCgroupV1: false
cgroupDriver: cgroupfs
containerRuntimeEndpoint: unix://$dir/containerd.sock
failSwapOn: false
address: $node_ip
readOnlyPort: 0
healthzBindAddress: 127.0.0.1
healthzPort: 0
authentication:
  anonymous: {enabled: false}
  webhook: {enabled: false}
  x509: {clientCAFile: "$dir/ca.crt"}
authorization: {mode: AlwaysAllow}
staticPodPath: $dir/manifests
enforceNodeAllocatable: []
localStorageCapacityIsolation: false
evictionHard: {}
imageGCHighThresholdPercent: 100
imageGCLowThresholdPercent: 99
serializeImagePulls: false
podLogsDir: $dir/pod-logs
EOK
  start kubelet "$node/bin/kubelet" --config "$dir/kubelet.yaml" --kubeconfig "$kc" \
    --root-dir "$dir/kubelet" --hostname-override node-1 --node-ip "$node_ip"
  wait_for "the node" 90 "$dir/kubelet.log" sh -c \
    "'$kube/bin/kubectl' --kubeconfig '$kc' get node node-1 -o jsonpath='{.status.conditions[?(@.type==\"Ready\")].status}' | grep -qx True"
  cat <<EOK
NODE_KUBECONFIG=$kc
NODE_APISERVER_URL=$url
NODE_IP=$node_ip
EOK
}

case "${1:-}" in
  up) [ $# -eq 2 ] || die "usage: node.sh up DIR"; up "$2" ;;
  down) [ $# -eq 2 ] || die "usage: node.sh down DIR"; down "$(cd "$2" && pwd)" ;;
  *) die "usage: node.sh up|down DIR" ;;
esac
