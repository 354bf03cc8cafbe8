#!/usr/bin/env bash
# Checks the layers between the source folders, builds the debug preset and runs every
# registered test with ctest.
# Usage: scripts/test.sh [ctest arguments, e.g. -L rde]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-debug}
jobs=${JOBS:-$(nproc)}
bash scripts/check-layers.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" --timeout 300 "$@"
