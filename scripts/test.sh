#!/usr/bin/env bash
# Sets up what is missing, then configures, builds and runs every test:
# debug build with g++ (the `default` preset; VEK_TEST_PRESET names another,
# say `ci`, the same build with line tables only, which CI makes).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${VEK_TEST_PRESET:-default}
scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
