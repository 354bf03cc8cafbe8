#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for N seconds (default 30) from
# its seed corpus in fuzz/corpus/<target>/, one target a core at a time (FUZZ_JOBS sets how
# many at once). Fails when any target crashes, leaks, hangs or trips a sanitizer; the
# reproducer is left in build/fuzz/artifacts/ and the target's log tail is printed.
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
for t in "${targets[@]}"; do
  [ -x "build/fuzz/fuzz/$t" ] || { echo "no such fuzz target: $t" >&2; exit 2; }
done

# One target: its status goes to build/fuzz/<target>.rc.
run_target() {
  local t=$1
  # New inputs go to a scratch folder so the committed seeds stay small.
  local work="build/fuzz/corpus/$t"
  mkdir -p "$work"
  local rc=0
  "build/fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -artifact_prefix="$artifacts/$t-" -print_final_stats=1 \
    "$work" "fuzz/corpus/$t" 2>"build/fuzz/$t.log" || rc=$?
  echo "$rc" >"build/fuzz/$t.rc"
}

# Each target runs on one core: FUZZ_JOBS of them at a time (default: one a core).
parallel="${FUZZ_JOBS:-$(nproc)}"
running=0
for t in "${targets[@]}"; do
  echo "== $t (${seconds}s)"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
for t in "${targets[@]}"; do
  if [ "$(cat "build/fuzz/$t.rc" 2>/dev/null || echo 1)" != 0 ]; then
    echo "== $t failed:" >&2
    tail -n 60 "build/fuzz/$t.log" >&2
    failed+=("$t")
  fi
  grep -E '^Done [0-9]+ runs' "build/fuzz/$t.log" | sed "s/^/$t: /" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets ran clean"
