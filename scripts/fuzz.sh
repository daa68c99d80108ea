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

cmake --preset fuzz
# Only the targets that run: the tools and libraries they do not link are
# built (warnings included) by the other presets.
fuzz_targets=()
for t in $targets; do fuzz_targets+=("vek_fuzz_$t"); done
cmake --build --preset fuzz --target "${fuzz_targets[@]}"

root=$PWD
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
for t in $targets; do
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir "$scratch/corpus"
  echo "fuzz: $t for ${seconds}s (${jobs} jobs)"
  options=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$root/$artifacts/$t-")
  status=0
  if [ "$jobs" -gt 1 ]; then
    # Our own jobs rather than libFuzzer's -jobs, which gives every one the
    # same -seed: each here has its own, derived from the given one, so that
    # they do not all try the same inputs.
    pids=()
    for ((i = 0; i < jobs; i++)); do
      job_seed=$seed
      [ "$seed" -eq 0 ] || job_seed=$((seed + i))
      # shellcheck disable=SC2086
      (cd "$scratch" && exec "$root/build/fuzz/tests/fuzz/vek_fuzz_$t" -seed="$job_seed" "${options[@]}" \
          ${VEK_FUZZ_ARGS:-} corpus "$root/tests/fuzz/corpus/$t" >"$scratch/fuzz-$i.log" 2>&1) &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do
      wait "$pid" || status=$?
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
  [ "$status" -eq 0 ] || { echo "fuzz: $t failed (status $status)"; exit "$status"; }
  rm -rf "$scratch"
  trap - EXIT
done
