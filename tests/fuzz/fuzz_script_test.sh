#!/usr/bin/env bash
# scripts/fuzz.sh with several jobs gives each its own seed, derived from the
# given one. Runs a copy of the script in a scratch tree where `cmake` and
# the fuzz target are stand-ins that record how they were called.
set -euo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/bin" "$tree/build/fuzz/tests/fuzz" "$tree/tests/fuzz/corpus/machine" "$tree/calls"
cp "$source_dir/scripts/fuzz.sh" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/bin/cmake"
cat >"$tree/build/fuzz/tests/fuzz/vek_fuzz_machine" <<STUB
#!/bin/sh
echo "\$*" >"$tree/calls/\$\$"
STUB
chmod +x "$tree/bin/cmake" "$tree/build/fuzz/tests/fuzz/vek_fuzz_machine"

seeds() { cat "$tree"/calls/* | grep -o -- '-seed=[0-9]*' | sort; }
check() {
  local want=$1 got
  got=$(seeds | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "jobs=$2 seed=$3: the target ran with '$got', expected '$want'"
    cat "$tree"/calls/*
    exit 1
  fi
  rm -f "$tree"/calls/*
}

PATH="$tree/bin:$PATH" VEK_FUZZ_TARGETS=machine VEK_FUZZ_JOBS=3 VEK_FUZZ_SEED=7 "$tree/scripts/fuzz.sh" >/dev/null
check "-seed=7 -seed=8 -seed=9 " 3 7
PATH="$tree/bin:$PATH" VEK_FUZZ_TARGETS=machine VEK_FUZZ_JOBS=1 VEK_FUZZ_SEED=7 "$tree/scripts/fuzz.sh" >/dev/null
check "-seed=7 " 1 7

# Targets at once (VEK_FUZZ_TOGETHER): every one runs, each its output apart,
# and one that fails fails the script after the others have ended.
mkdir -p "$tree/tests/fuzz/corpus/console" "$tree/tests/fuzz/corpus/samplefile"
for t in console samplefile; do
  cat >"$tree/build/fuzz/tests/fuzz/vek_fuzz_$t" <<STUB
#!/bin/sh
echo "$t \$*" >"$tree/calls/$t"
[ "$t" != console ] || { echo "SUMMARY: stand-in failure"; exit 3; }
STUB
  chmod +x "$tree/build/fuzz/tests/fuzz/vek_fuzz_$t"
done
status=0
PATH="$tree/bin:$PATH" VEK_FUZZ_TOGETHER=3 VEK_FUZZ_SEED=7 "$tree/scripts/fuzz.sh" >"$tree/out" 2>&1 || status=$?
# (the machine stand-in names its call by its process id)
if [ "$status" -ne 3 ] || [ "$(ls "$tree/calls" | wc -l)" -ne 3 ] || [ ! -e "$tree/calls/console" ] ||
   [ ! -e "$tree/calls/samplefile" ]; then
  echo "targets together: status $status (expected 3), targets run: $(ls "$tree/calls" | tr '\n' ' ')"
  cat "$tree/out"
  exit 1
fi
if ! grep -q '^fuzz: console failed (status 3)$' "$tree/out" || [ "$(grep -c '^fuzz: .* for 60s' "$tree/out")" -ne 3 ]; then
  echo "targets together: each target's output and the failure expected"
  cat "$tree/out"
  exit 1
fi
echo "fuzz.sh: each job its own seed; targets together all run, a failure fails the script"
