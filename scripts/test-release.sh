#!/usr/bin/env bash
# The release preset is the lean link (static libraries, only the C library shared): builds its
# binaries and the tests that speak for that link, and runs them: the binary's library check,
# the HTTP client's tests (TLS verification, proxies, what libcurl was built with) and the
# end-to-end tests of the real binaries against the simulators.
# Usage: scripts/test-release.sh [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$((2 * $(nproc)))}  # the tests mostly wait
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target rde-enactor kube-sim stratum-sim common_test e2e_test
ctest --preset release -j "$test_jobs" --timeout 300 -L '^(lean|common|e2e)$' "$@"
