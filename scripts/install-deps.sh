#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need, then builds the
# static libcurl and cpp-httplib of the release link from Debian's source packages
# (scripts/lean-deps.sh, cached), and the pinned kube-apiserver, kubectl and etcd of the tests
# from Go modules (scripts/kube-bins.sh, cached; needs Go 1.26). Safe to run again.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config g++ clang-14 libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev
  libre2-dev libfmt-dev libspdlog-dev libcpp-httplib-dev libcli11-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl ca-certificates python3
  dpkg-dev autoconf automake libtool libnghttp2-dev zlib1g-dev  # the lean release link
  prometheus  # promtool: the alert rules are checked with it
  ccache clang-format-14 clang-tidy-14 valgrind gdb  # compiler cache, lint, benchmarks, traces
)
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
if ! apt-cache showsrc curl 2>/dev/null | grep -q '^Package: curl'; then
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
echo "static libraries of the release link: $(bash "$(dirname "$0")/lean-deps.sh")"
# The test binaries built with Go; ENACTOR_SKIP_TEST_BINS=1 leaves them out (an image build
# that compiles only the controller).
if [ "${ENACTOR_SKIP_TEST_BINS:-0}" != 1 ]; then
  echo "kubectl, kube-apiserver and etcd of the tests: $(bash "$(dirname "$0")/kube-bins.sh")"
  echo "helm of the chart tests: $(bash "$(dirname "$0")/helm-bin.sh")"
fi
