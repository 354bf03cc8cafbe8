#!/usr/bin/env bash
# Builds the debug preset and runs every registered test with ctest.
# Usage: scripts/test.sh [ctest arguments, e.g. -L model]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-debug}
jobs=${JOBS:-$(nproc)}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" --timeout 300 "$@"
