#!/usr/bin/env bash
# Configure, build and run every test: debug build with g++ (the `default` preset).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default
cmake --build --preset default
ctest --preset default
