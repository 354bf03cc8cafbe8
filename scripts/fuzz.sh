#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for N seconds (default 30) from
# its seed corpus in fuzz/corpus/<target>/. Fails on the first target that crashes, leaks,
# hangs or trips a sanitizer; the reproducer is left in build/fuzz/artifacts/.
# Usage: scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
jobs="${FUZZ_BUILD_JOBS:-2}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

artifacts="build/fuzz/artifacts"
mkdir -p "$artifacts"
failed=()
for t in "${targets[@]}"; do
  bin="build/fuzz/fuzz/$t"
  [ -x "$bin" ] || { echo "no such fuzz target: $t" >&2; exit 2; }
  # New inputs go to a scratch folder so the committed seeds stay small.
  work="build/fuzz/corpus/$t"
  mkdir -p "$work"
  echo "== $t (${seconds}s)"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -artifact_prefix="$artifacts/$t-" -print_final_stats=1 \
        "$work" "fuzz/corpus/$t" 2>"build/fuzz/$t.log"; then
    tail -n 60 "build/fuzz/$t.log" >&2
    failed+=("$t")
  fi
  grep -E '^Done [0-9]+ runs' "build/fuzz/$t.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets ran clean"
