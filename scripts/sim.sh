#!/usr/bin/env bash
# The seeded simulation: builds the runner (debug preset, or the one PRESET names) and runs
# it. `scripts/sim.sh --seeds N [--from S] [--jobs J] [--verbose] [--strict]`; every failing
# seed is printed with the command that replays it. JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${PRESET:-debug}"
if [ ! -f "build/$preset/CMakeCache.txt" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build --preset "$preset" --target enactor_sim -j "${JOBS:-8}" >/dev/null
exec "build/$preset/test/sim/enactor_sim" "$@"
