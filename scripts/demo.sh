#!/usr/bin/env bash
# The demo: installs what is missing, builds the release preset and shows the controller.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target rde-enactor
bin=build/release/cmd/rde-enactor/rde-enactor
echo "== rde-enactor --version"
"$bin" --version
echo "== rde-enactor --help"
"$bin" --help
