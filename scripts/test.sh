#!/usr/bin/env bash
# Checks the layers between the source folders and the run bits of the scripts the docs name,
# configures the preset, checks the format of every C++ file, builds and runs every registered
# test with ctest.
# Usage: scripts/test.sh [ctest arguments, e.g. -L rde]
# PRESET (default debug) picks the build; TARGETS (default: every target) limits the build to
# the test executables a label selection needs. ENACTOR_LINT=1 adds clang-tidy over what
# changed since its last clean run, ENACTOR_LINT=all over every source (CI runs it as a step
# of its own), ENACTOR_LINT=0 leaves the format check out too. JOBS (default: the cores) is
# the build's parallelism; TEST_JOBS (default: twice the cores) the tests', since they spend
# most of their time waiting on sockets, child processes and timers.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-debug}
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$((2 * $(nproc)))}
bash scripts/check-layers.sh
bash scripts/check-run-bits.sh
cmake --preset "$preset" >/dev/null
case "${ENACTOR_LINT:-format}" in
  0) ;;
  format) PRESET=$preset bash scripts/lint.sh --format-only ;;
  all) PRESET=$preset bash scripts/lint.sh --all ;;
  *) PRESET=$preset bash scripts/lint.sh ;;
esac
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
# Without arguments every test runs but the container image's and the one-node cluster's
# (labels image and node), which need podman, containerd and the image (scripts/install-deps.sh
# image, scripts/image.sh): `scripts/test.sh -L '^(image|node)$'` runs them, as CI does.
if [ $# -eq 0 ]; then set -- -LE '^(image|node)$'; fi
ctest --preset "$preset" -j "$test_jobs" --timeout 300 "$@"
