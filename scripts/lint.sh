#!/usr/bin/env bash
# The lint, run by scripts/test.sh after configuring and before building:
#  1. format: every C++ file of the tree (src, cmd, test, bench, fuzz) against .clang-format;
#  2. clang-tidy over src/ and cmd/ as .clang-tidy says. A source found clean is remembered
#     (scripts/lib/tidy_stale.py: its text, the project headers it includes, its compile
#     command, the configs and the tool's version), so a run checks only what changed.
#     `--all` checks every source (CI does).
# Usage: scripts/lint.sh [--all] [--format-only]. BUILD_DIR (default build/$PRESET, preset
# debug) must hold compile_commands.json. Names each file at fault and how to fix it; exits
# 1 if any.
set -euo pipefail
cd "$(dirname "$0")/.."
all=0 tidy=1
for a in "$@"; do
  case "$a" in
    --all) all=1 ;;
    --format-only) tidy=0 ;;
    *) echo "usage: scripts/lint.sh [--all] [--format-only]" >&2; exit 2 ;;
  esac
done
cf=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$cf" ]; then
  echo "lint: clang-format-14 is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'cmd/*.cpp' 'cmd/*.h' 'test/*.cpp' 'test/*.h' \
      'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h'
  else
    find src cmd test bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print
  fi | while read -r f; do [ -f "$f" ] && echo "$f"; done)
# One run over every file: each difference is reported as "FILE:LINE:COL: error: ...".
mapfile -t bad < <("$cf" --dry-run --Werror "${files[@]}" 2>&1 >/dev/null |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  printf 'lint: not formatted as .clang-format says: %s\n' "${bad[@]}" >&2
  echo "lint: fix with: $cf -i FILE" >&2
  exit 1
fi
echo "lint: ${#files[@]} files formatted as .clang-format says"
[ "$tidy" = 1 ] || exit 0

ct=$(command -v clang-tidy-14 || true)
if [ -z "$ct" ]; then
  echo "lint: clang-tidy-14 is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
build=${BUILD_DIR:-build/${PRESET:-debug}}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing: configure first (cmake --preset ${PRESET:-debug})" >&2
  exit 1
fi
cache=${ENACTOR_TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rde-enactor/tidy}
flags=()
[ "$all" = 1 ] && flags=(--all)
mapfile -t stale < <(python3 scripts/lib/tidy_stale.py stale "$build" "$cache" "$ct" "${flags[@]}")
if [ ${#stale[@]} -eq 0 ]; then
  echo "lint: clang-tidy: every source unchanged since its clean run"
  exit 0
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "lint: clang-tidy over ${#stale[@]} sources"
printf '%s\n' "${stale[@]}" | xargs -P "${JOBS:-$(nproc)}" -I{} sh -c '
  log="$3/$(echo "$2" | tr / _).log"
  if "$0" -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option "$2" >"$log" 2>&1; then
    echo "$2" >>"$3/clean"
  else
    echo "$2" >>"$3/failed"
  fi' "$ct" "$build" {} "$out"
if [ -f "$out/clean" ]; then
  mapfile -t clean <"$out/clean"
  python3 scripts/lib/tidy_stale.py mark "$build" "$cache" "$ct" "${clean[@]}"
fi
if [ -f "$out/failed" ]; then
  while read -r f; do
    grep -E '(error|warning):' "$out/$(echo "$f" | tr / _).log" | grep -v '^Suppressed\|non-user code' >&2 || true
  done <"$out/failed"
  echo "lint: clang-tidy found the faults above in: $(sort "$out/failed" | tr '\n' ' ')" >&2
  exit 1
fi
echo "lint: clang-tidy clean"
