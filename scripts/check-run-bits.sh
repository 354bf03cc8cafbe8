#!/usr/bin/env bash
# Checks that every script a person is told to run (named in README.md, CONTRIBUTING.md,
# docs/*.md or .ci/run) has its run bit, in git's index when this is a git checkout and on
# disk otherwise, so that typing `scripts/x.sh` never ends in "Permission denied".
# Prints each script without it and exits 1 if any.
# Usage: scripts/check-run-bits.sh [repository root]
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"
docs=(README.md CONTRIBUTING.md .ci/run)
for d in docs/*.md; do [ -f "$d" ] && docs+=("$d"); done
in_git=0
git rev-parse --is-inside-work-tree >/dev/null 2>&1 && in_git=1
bad=0
for s in $(grep -ho 'scripts/[A-Za-z0-9_./-]*\.sh' "${docs[@]}" 2>/dev/null | sort -u); do
  [ -f "$s" ] || continue
  mode=""
  if [ "$in_git" = 1 ]; then mode=$(git ls-files -s -- "$s" | awk '{print $1}'); fi
  if [ -n "$mode" ]; then
    [ "$mode" = 100755 ] && continue
    echo "$s: no run bit in git (mode $mode); run: git update-index --chmod=+x $s" >&2
  else
    [ -x "$s" ] && continue
    echo "$s: not executable; run: chmod +x $s" >&2
  fi
  bad=1
done
exit "$bad"
