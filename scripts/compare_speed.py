#!/usr/bin/env python3
"""Compares the simulator's speed of two release builds, as docs/performance.md
reports it: instruction counts (callgrind, the same on any machine and under
any load) and wall ratios (medians of runs alternated between the builds, so
that the machine's load falls on both alike).

    scripts/compare_speed.py --before /path/to/old/build/release \\
        --after build/release [--runs 5]

Each build is a release build folder (cmake --preset release) holding
tools/vek-sim and the bench/ programs. Prints two Markdown tables (the figures,
and the cost per virtual second against the sample rate); exits 1 when
a program fails or a figure cannot be read.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

# The 300 ms between the two lengths of a recording hold this many samples
# at register 5 (69,746 Hz).
TOP_RATE_SAMPLES = 20924

RECORDING = """start
open
ioctl SET_DIG_ENABLE in=01
ioctl SET_DIG_SAMPLE_RATE in={rate}
ioctl SET_DIG_MODE in=02000000
advance 10ms
advance {ms}ms
"""
IDLE = "start\nopen\nadvance {s}s\n"

# The digitizer's rate registers of the cost-against-rate table, slowest
# first, and the benchmark that runs each.
RATES = [(254, "BM_CostAgainstRate/254/real_time"), (209, "BM_SamplingSpeed/209/real_time"),
         (100, "BM_CostAgainstRate/100/real_time"), (40, "BM_CostAgainstRate/40/real_time"),
         (20, "BM_CostAgainstRate/20/real_time"), (12, "BM_CostAgainstRate/12/real_time"),
         (8, "BM_CostAgainstRate/8/real_time"), (5, "BM_SamplingSpeed/5/real_time")]

# (row, program, benchmark filter, counter or "cpu_time", unit)
WALL_ROWS = [
    ("open idle device, virtual s per wall s", "vek_limits_bench", "BM_IdleOpenDevice/0/real_time",
     "virtual_s_per_wall_s", ""),
    ("digitizer at 2,679 Hz, virtual s per wall s", "vek_digitizer_bench", "BM_SamplingSpeed/209/real_time",
     "virtual_per_wall", ""),
    ("digitizer at 69,746 Hz, virtual s per wall s", "vek_digitizer_bench", "BM_SamplingSpeed/5/real_time",
     "virtual_per_wall", ""),
    ("long train past the open device, ideal", "vek_scenario_bench", "BM_LongTrainPastTheOpenDevice/ideal",
     "virtual_s_per_s", ""),
    ("long train past the open device, threshold-driven", "vek_scenario_bench",
     "BM_LongTrainPastTheOpenDevice/threshold", "virtual_s_per_s", ""),
    ("file writer, full ring, against the same pieces written plainly", "vek_limits_bench",
     "BM_FileWriterFullRing/real_time", "throughput_ratio_same_pieces", ""),
    ("file writer, full ring, against one plain write", "vek_limits_bench", "BM_FileWriterFullRing/real_time",
     "throughput_ratio", ""),
    ("open against a 6 MiB memset, time", "vek_limits_bench", "BM_OpenAgainstMemset/real_time", "time_ratio", ""),
    ("round trip to a system thread and back (processor time)", "vek_bench", "BM_ThreadRoundTrip", "cpu_time",
     " ns"),
    ("control request through the I/O manager (processor time)", "vek_bench", "BM_ControlRequest", "cpu_time",
     " ns"),
]


def fail(message):
    print(f"compare_speed: {message}", file=sys.stderr)
    sys.exit(1)


def instructions(build, script, work):
    """Instructions callgrind counts inside Platform::advance for one script."""
    files = tempfile.mkdtemp(prefix="files-", dir=work)
    path = os.path.join(work, "script.vek")
    with open(path, "w") as f:
        f.write(script)
    out = os.path.join(work, "callgrind.out")
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
         "--toggle-collect=vek::host::Platform::advance(unsigned long)",
         os.path.join(build, "tools", "vek-sim"), "run", path, "--files", files],
        capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"vek-sim under callgrind failed ({run.returncode}): {run.stderr[-2000:]}")
    match = re.search(r"Collected : (\d+)", run.stderr)
    if not match:
        fail("callgrind printed no count")
    return int(match.group(1))


def counts(build, work):
    per_s = {}
    for register, _ in RATES:
        n = [instructions(build, RECORDING.format(rate=f"{register:02x}000000", ms=ms), work) for ms in (100, 400)]
        per_s[register] = (n[1] - n[0]) / 0.3
    idle = [instructions(build, IDLE.format(s=s), work) for s in (1, 5)]
    return {
        "per_sample": per_s[5] * 0.3 / TOP_RATE_SAMPLES,
        "low_per_s": per_s[209],
        "idle_per_5s": (idle[1] - idle[0]) * 5 / 4,
        "per_s": per_s,
    }


def bench(build, program, filters):
    pattern = "^(" + "|".join(re.escape(f) for f in sorted(set(filters))) + ")$"
    run = subprocess.run([os.path.join(build, "bench", program), f"--benchmark_filter={pattern}",
                          "--benchmark_format=json"], capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"{program} in {build} failed ({run.returncode}): {run.stderr[-2000:]}")
    return {b["name"]: b for b in json.loads(run.stdout)["benchmarks"]}


def walls(builds, runs):
    rows = WALL_ROWS + [(f"rate {register}", "vek_digitizer_bench", name, "wall_ms_per_virtual_s", "")
                        for register, name in RATES] + \
        [(f"hz {register}", "vek_digitizer_bench", name, "rate_hz", "") for register, name in RATES]
    programs = {}
    for _, program, name, _, _ in rows:
        programs.setdefault(program, []).append(name)
    got = {b: {row[0]: [] for row in rows} for b in builds}
    for i in range(runs):
        for build in builds:  # alternated, so that the load falls on both alike
            results = {p: bench(build, p, names) for p, names in programs.items()}
            for row, program, name, counter, _ in rows:
                b = results[program].get(name)
                if b is None or counter not in b:
                    fail(f"{program}: no {counter} for {name}")
                got[build][row].append(float(b[counter]))
        print(f"run {i + 1} of {runs} done", file=sys.stderr)
    return {b: {row: statistics.median(v) for row, v in rows.items()} for b, rows in got.items()}


def figure(value, unit=""):
    if abs(value) >= 100:
        return f"{value:,.0f}{unit}"
    if abs(value) >= 10:
        return f"{value:.1f}{unit}"
    return f"{value:.2f}{unit}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the earlier release build folder")
    parser.add_argument("--after", required=True, help="the later release build folder")
    parser.add_argument("--runs", type=int, default=5, help="alternated runs of the benchmarks (default 5)")
    parser.add_argument("--counts-only", action="store_true", help="instruction counts only, no benchmarks")
    args = parser.parse_args()
    if args.runs < 1:
        fail("--runs is at least 1")
    builds = [os.path.abspath(args.before), os.path.abspath(args.after)]
    for b in builds:
        if not os.access(os.path.join(b, "tools", "vek-sim"), os.X_OK):
            fail(f"{b} holds no tools/vek-sim: give a release build folder")

    with tempfile.TemporaryDirectory(prefix="vek-compare-") as work:
        c = {b: counts(b, work) for b in builds}
    before, after = builds
    print("| figure | before | after | after / before |")
    print("|---|---|---|---|")
    for key, row, scale, unit in [
        ("per_sample", "digitizer at 69,746 Hz, instructions per sample, all in", 1, ""),
        ("low_per_s", "digitizer at 2,679 Hz, instructions per virtual s", 1e-6, " M"),
        ("idle_per_5s", "open idle device, instructions per 5 s", 1e-6, " M"),
    ]:
        x, y = c[before][key], c[after][key]
        shown = (lambda v: f"{v * scale:.2f}{unit}") if unit else figure
        print(f"| {row} | {shown(x)} | {shown(y)} | {y / x:.2f} |")
    if args.counts_only:
        return
    w = walls(builds, args.runs)
    for row, _, _, _, unit in WALL_ROWS:
        x, y = w[before][row], w[after][row]
        print(f"| {row} | {figure(x, unit)} | {figure(y, unit)} | {y / x:.2f} |")
    print()
    print("| rate (Hz) | instructions per virtual s, before | after | wall ms per virtual s, before | after |")
    print("|---|---|---|---|---|")
    for register, _ in RATES:
        hz = w[after][f"hz {register}"]
        ib, ia = c[before]["per_s"][register] * 1e-6, c[after]["per_s"][register] * 1e-6
        wb, wa = w[before][f"rate {register}"], w[after][f"rate {register}"]
        print(f"| {hz:,.0f} | {ib:.2f} M | {ia:.2f} M | {figure(wb)} | {figure(wa)} |")


if __name__ == "__main__":
    main()
