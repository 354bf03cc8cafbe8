#!/usr/bin/env bash
# The format check: every C++ file of the tree (src, cmd, test, bench, fuzz) against
# .clang-format. Names each file that differs and how to fix it; exits 1 if any.
# Run by scripts/test.sh before the build.
set -euo pipefail
cd "$(dirname "$0")/.."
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
