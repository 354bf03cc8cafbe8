# Shared by scripts/kube-bins.sh and scripts/helm-bin.sh: a build from a Go module, cached
# once per machine in ${ENACTOR_KUBE_CACHE:-${XDG_CACHE_HOME:-~/.cache}/rde-enactor}/<prefix>-<key>,
# with a flock against concurrent builds. The key is the first 16 hex digits of the SHA-256 of
# the line "<pins> <Go version> <recipe>" followed by the module's go.mod and go.sum.
# Source it, define ready() (true when "$out" holds a finished build), then:
#   go_cache_key LABEL PREFIX PINS RECIPE MODULE_DIR
#       sets gover, key, cache_root and out; prints "$out" and exits 0 when it is built
#   go_cache_lock PREFIX
#       takes the lock (fd 9), prints "$out" and exits 0 when another process built it
#       meanwhile; else sets work (a scratch folder, removed on exit, with bin/ below it) and start
#   go_cache_finish LABEL DONE_TEXT
#       records DONE_TEXT, moves the build into place and prints "$out"

go_cache_key() {
  local label=$1 prefix=$2 pins=$3 recipe=$4 mod=$5
  if ! command -v go >/dev/null 2>&1 && [ -x /usr/local/go/bin/go ]; then PATH=/usr/local/go/bin:$PATH; fi
  command -v go >/dev/null 2>&1 || { echo "$label: the go command (Go 1.26 or later) is not installed" >&2; exit 1; }
  gover=$(go env GOVERSION)
  key=$( { echo "$pins $gover $recipe"; cat "$mod/go.mod" "$mod/go.sum"; } | sha256sum | cut -c1-16)
  cache_root=${ENACTOR_KUBE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rde-enactor}
  out="$cache_root/$prefix-$key"
  mkdir -p "$cache_root"
  if ready; then echo "$out"; exit 0; fi
}

go_cache_lock() {
  local prefix=$1
  exec 9>"$cache_root/$prefix-$key.lock"
  flock 9
  if ready; then echo "$out"; exit 0; fi
  work=$(mktemp -d "$cache_root/$prefix-build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/bin"
  start=$(date +%s)
}

go_cache_finish() {
  local label=$1 done_text=$2
  echo "$done_text" >"$work/done"
  rm -rf "$out"
  mv "$work" "$out"
  trap - EXIT
  chmod 755 "$out"
  echo "$label: built in $(( $(date +%s) - start )) s: $out" >&2
  echo "$out"
}

# The -ldflags of a Kubernetes binary built from the module in $1: stripped, with the version
# strings of release $2 (commit $3) that /version and `kubectl version` report, and the
# release's own time (as the module proxy gives it) as the build date.
kube_ldflags() {
  local mod=$1 version=$2 commit=$3 major minor build_date pkg flags="-s -w"
  major=${version#v}; major=${major%%.*}
  minor=${version#v*.}; minor=${minor%%.*}
  build_date=$(cd "$mod" && GOFLAGS=-mod=readonly go list -m -f '{{.Time.UTC.Format "2006-01-02T15:04:05Z"}}' k8s.io/kubernetes)
  for pkg in k8s.io/component-base/version k8s.io/client-go/pkg/version; do
    flags+=" -X $pkg.gitVersion=$version -X $pkg.gitMajor=$major -X $pkg.gitMinor=$minor"
    flags+=" -X $pkg.gitCommit=$commit -X $pkg.gitTreeState=clean -X $pkg.buildDate=$build_date"
  done
  echo "$flags"
}
