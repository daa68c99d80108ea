#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the bundled example on the
# simulated machine with the built-in 2015 board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vek-sim
exec build/release/tools/vek-sim run examples/demo.vek "$@"
