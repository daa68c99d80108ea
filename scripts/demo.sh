#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the trackside application
# vek-monitor on the bundled freight train (examples/freight.toml) on a
# simulated machine with the built-in 2015 board: the report, the sample
# file and the plot (under vek-files/C/). Options go to vek-monitor
# (--json, --spacing, ...; --help lists them). The build's own output goes to
# standard error, so that --json leaves standard output a JSON document.
#
#   scripts/demo.sh              the freight train through vek-monitor
#   scripts/demo.sh --console    the console walkthrough, examples/demo.vek
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
if [ "${1:-}" = "--console" ]; then
  shift
  cmake --build --preset release --target vek-sim >&2
  exec build/release/tools/vek-sim run examples/demo.vek "$@"
fi
cmake --build --preset release --target vek-monitor >&2
exec build/release/tools/vek-monitor/vek-monitor --scenario examples/freight.toml "$@"
