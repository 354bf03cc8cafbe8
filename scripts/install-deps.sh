#!/usr/bin/env bash
# Installs what one use of the tree needs, and nothing more. Safe to run again.
#   scripts/install-deps.sh [PROFILE]
#   demo     Debian packages to build the controller and the simulators (scripts/demo.sh)
#   test     the default: demo, plus GoogleTest, promtool and clang-format, and the pinned
#            kube-apiserver, kubectl, etcd (scripts/kube-bins.sh) and helm (scripts/helm-bin.sh)
#            built from Go modules (cached): what scripts/test.sh needs
#   release  demo, plus the static libcurl and cpp-httplib of the release link, built from
#            Debian's source packages (scripts/lean-deps.sh, cached): what the image needs
#   image    release, plus buildah, podman and runc (scripts/image.sh and the image tests),
#            containerd, the CNI plugins and iptables with the pinned kubelet, kube-proxy,
#            kube-scheduler and kube-controller-manager (scripts/node-bins.sh, cached) for
#            the one-node cluster's tests, and the test binaries of the test profile
#   ci       everything: test, image, clang 14 and its sanitizer runtime (fuzzing),
#            clang-tidy (the lint), valgrind, gdb and Google Benchmark (bench/)
# ENACTOR_SKIP_TEST_BINS=1 leaves the Go-built binaries out of any profile.
# ENACTOR_SKIP_NODE_BINS=1 leaves out the node binaries only (their first use builds them).
set -euo pipefail
profile=${1:-test}
base=(
  build-essential cmake ninja-build pkg-config g++ ccache
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev
  libre2-dev libfmt-dev libspdlog-dev libcpp-httplib-dev libcli11-dev zlib1g-dev
  openssl curl ca-certificates python3
)
tests=(googletest libgtest-dev libgmock-dev clang-format-14
  prometheus)  # promtool: the alert rules are checked with it
lean=(dpkg-dev autoconf automake libtool libnghttp2-dev)  # the release link's libcurl
tools=(clang-14 libclang-rt-14-dev clang-tidy-14 valgrind gdb libbenchmark-dev)  # fuzz, lint, benchmarks, traces
containers=(buildah podman runc containerd containernetworking-plugins iptables)  # the image, a node
go_bins=0 lean_deps=0 node_bins=0
case "$profile" in
  demo) pkgs=("${base[@]}") ;;
  test) pkgs=("${base[@]}" "${tests[@]}"); go_bins=1 ;;
  release) pkgs=("${base[@]}" "${lean[@]}"); lean_deps=1 ;;
  image) pkgs=("${base[@]}" "${tests[@]}" "${lean[@]}" "${containers[@]}"); go_bins=1 lean_deps=1 node_bins=1 ;;
  ci)
    pkgs=("${base[@]}" "${tests[@]}" "${lean[@]}" "${tools[@]}" "${containers[@]}")
    go_bins=1 lean_deps=1 node_bins=1
    ;;
  *) echo "usage: scripts/install-deps.sh [demo|test|release|image|ci]" >&2; exit 2 ;;
esac
if [ "${ENACTOR_SKIP_TEST_BINS:-0}" = 1 ]; then go_bins=0 node_bins=0; fi
if [ "${ENACTOR_SKIP_NODE_BINS:-0}" = 1 ]; then node_bins=0; fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"

# The release link builds libcurl and cpp-httplib from Debian's source packages: the archive's
# deb-src entries, the same mirrors and keys as the machine's deb entries.
update=0
if [ ${#missing[@]} -gt 0 ]; then update=1; fi
if [ "$lean_deps" = 1 ] && ! apt-cache showsrc curl 2>/dev/null | grep -q '^Package: curl'; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/rde-enactor-src.sources >/dev/null
  elif grep -qs '^deb ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/rde-enactor-src.list >/dev/null
  else
    echo "install-deps: no Debian archive entries found to derive deb-src entries from" >&2
    exit 1
  fi
  update=1
fi
if [ "$update" = 1 ]; then $sudo apt-get update -qq; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "all build dependencies are installed"
fi
if [ "$lean_deps" = 1 ]; then
  echo "static libraries of the release link: $(bash "$(dirname "$0")/lean-deps.sh")"
fi
if [ "$go_bins" = 1 ]; then
  echo "kubectl, kube-apiserver and etcd of the tests: $(bash "$(dirname "$0")/kube-bins.sh")"
  echo "helm of the chart tests: $(bash "$(dirname "$0")/helm-bin.sh")"
fi
if [ "$node_bins" = 1 ]; then
  echo "kubelet, kube-proxy, kube-scheduler and kube-controller-manager of the node tests: $(bash "$(dirname "$0")/node-bins.sh")"
fi
