#!/usr/bin/env bash
# Sets up what is missing, then configures, builds and runs every test:
# debug build with g++ (the `default` preset).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default
cmake --build --preset default
ctest --preset default
