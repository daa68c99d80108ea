#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, clang) and runs each for a
# bounded time on a scratch copy of its corpus: the bundled corpus under
# tests/fuzz/corpus/<target> is read, new inputs go to the scratch folder.
# A crash stops the script with a non-zero status; its input is left in
# build/fuzz/artifacts/ for a regression case (tests/fuzz/regressions/).
#
#   VEK_FUZZ_SECONDS   seconds per target (default 60)
#   VEK_FUZZ_TARGETS   targets to run (default "machine console samplefile")
#   VEK_FUZZ_JOBS      parallel fuzzing processes per target (default 1),
#                      sharing the scratch corpus
#   VEK_FUZZ_TOGETHER  targets fuzzed at the same time (default 1: one after
#                      another), each for VEK_FUZZ_SECONDS
#   VEK_FUZZ_SEED      libFuzzer's seed (default 1): with one job, the same
#                      seed and corpus give the same inputs in the same order,
#                      so a shorter or slower run tries a prefix of a longer one;
#                      job i of several gets seed + i (0: libFuzzer picks each)
#   VEK_FUZZ_ARGS      further libFuzzer options
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${VEK_FUZZ_SECONDS:-60}
targets=${VEK_FUZZ_TARGETS:-machine console samplefile}
jobs=${VEK_FUZZ_JOBS:-1}
seed=${VEK_FUZZ_SEED:-1}
together=${VEK_FUZZ_TOGETHER:-1}

cmake --preset fuzz
# Only the targets that run: the tools and libraries they do not link are
# built (warnings included) by the other presets.
fuzz_targets=()
for t in $targets; do fuzz_targets+=("vek_fuzz_$t"); done
cmake --build --preset fuzz --target "${fuzz_targets[@]}"

root=$PWD
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
scratches=()
trap 'rm -rf "${scratches[@]}"' EXIT

# fuzz_target T: T's run (its jobs), its figures and any report; fails
# with the fuzzer's status.
fuzz_target() {
  local t=$1 scratch status=0 i job_seed log
  scratch=$(mktemp -d)
  scratches+=("$scratch")
  mkdir "$scratch/corpus"
  echo "fuzz: $t for ${seconds}s (${jobs} jobs)"
  local -a options=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1
                    -artifact_prefix="$root/$artifacts/$t-")
  if [ "$jobs" -gt 1 ]; then
    # Our own jobs rather than libFuzzer's -jobs, which gives every one the
    # same -seed: each here has its own, derived from the given one, so that
    # they do not all try the same inputs.
    local -a pids=()
    for ((i = 0; i < jobs; i++)); do
      job_seed=$seed
      [ "$seed" -eq 0 ] || job_seed=$((seed + i))
      # shellcheck disable=SC2086
      (cd "$scratch" && exec "$root/build/fuzz/tests/fuzz/vek_fuzz_$t" -seed="$job_seed" "${options[@]}" \
          ${VEK_FUZZ_ARGS:-} corpus "$root/tests/fuzz/corpus/$t" >"$scratch/fuzz-$i.log" 2>&1) &
      pids+=($!)
    done
    for i in "${pids[@]}"; do
      wait "$i" || status=$?
    done
  else
    # shellcheck disable=SC2086
    (cd "$scratch" && "$root/build/fuzz/tests/fuzz/vek_fuzz_$t" -seed="$seed" "${options[@]}" ${VEK_FUZZ_ARGS:-} \
        corpus "$root/tests/fuzz/corpus/$t") || status=$?
  fi
  # With several jobs each writes its own log: their figures and any report.
  for log in "$scratch"/fuzz-*.log; do
    [ -e "$log" ] || continue
    grep -E '^vek fuzz|^Done|^stat::|ERROR|SUMMARY' "$log" || true
  done
  rm -rf "$scratch"
  [ "$status" -eq 0 ] || { echo "fuzz: $t failed (status $status)"; return "$status"; }
}

if [ "$together" -le 1 ]; then
  for t in $targets; do fuzz_target "$t" || exit; done
  exit 0
fi
# Several targets at once, each its output kept apart and printed when all
# have ended; the first failure's status is the script's.
logs=$(mktemp -d)
scratches+=("$logs")
declare -A pid_of=()
for t in $targets; do
  while (($(jobs -rp | wc -l) >= together)); do wait -n || true; done
  fuzz_target "$t" >"$logs/$t.log" 2>&1 &
  pid_of[$t]=$!
done
status=0
for t in $targets; do
  code=0
  wait "${pid_of[$t]}" || code=$?
  cat "$logs/$t.log"
  ((status != 0)) || status=$code
done
exit "$status"
