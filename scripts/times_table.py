#!/usr/bin/python3
"""The tables of routine times in docs/performance.md, made from the JSON of
the console's `times` in three sessions: the bundled example, a train
scenario and a long recording. The raised routines get their virtual and
host time, the passive ones (callbacks, work items, system-thread runs)
their host time.

  scripts/times_table.py [--sim build/release/tools/vek-sim] [--update docs/performance.md]

Without --update the tables go to standard output; with it they replace
the part of the file between the times-table markers.
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN = "<!-- times-table begin: made by scripts/times_table.py -->"
END = "<!-- times-table end -->"

LONG_RECORDING = """start
open
ioctl SET_DIG_ENABLE in=01
ioctl SET_DIG_SAMPLE_RATE in=05000000
ioctl SET_DIG_MODE in=02000000
advance 60s
ioctl SET_DIG_MODE in=01000000
advance 10ms
ioctl DIG_WRITE_TO_FILE file=long-recording.bin out=4
times
"""

# Session name, and the script it runs (a file under the repository, or text).
SESSIONS = [
    ("bundled example", ("file", "examples/demo.vek")),
    ("train scenario", ("append", "examples/freight.vek")),
    ("long recording", ("text", LONG_RECORDING)),
]

BUDGET_NS = {11: 25_000, 2: 100_000}  # device IRQL and dispatch level


def run_session(sim, work, name, how):
    kind, what = how
    script = work / (name.replace(" ", "-") + ".vek")
    if kind == "file":
        shutil.copy(ROOT / what, script)
    elif kind == "append":
        script.write_text((ROOT / what).read_text() + "\ntimes\n")
    else:
        script.write_text(what)
    out = subprocess.run([sim, "run", str(script), "--json"], cwd=work, check=True,
                         capture_output=True, text=True).stdout
    answer = None
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("{"):
            continue
        obj = json.loads(line)
        if obj.get("cmd") == "times":
            answer = obj
    if answer is None:
        sys.exit(f"{name}: no times answer")
    return ({r["routine"]: r for r in answer["routines"]},
            {r["routine"]: r for r in answer.get("passive_routines", [])})


def us(ns):
    v = ns / 1000
    if v == 0:
        return "0"
    return f"{v:.0f}" if v >= 100 or v == int(v) else f"{v:.1f}"


def virtual_cell(r):
    if r is None:
        return "–"
    budget = BUDGET_NS.get(r["irql"])
    longest = us(r["max_ns"])
    if budget is not None and r["max_ns"] > budget:
        longest = f"**{longest}**"
    return f"{longest} / {us(r['p99_ns'])} / {us(r['median_ns'])} ({r['count']:,})"


def host_cell(r):
    if r is None:
        return "–"
    return f"{r['host_total_ns'] / 1000:,.0f} µs, {us(r['host_max_ns'])} µs"


def passive_cell(r):
    if r is None:
        return "–"
    longest = r["host_max_ns"] / 1000
    longest = f"{longest:,.0f}" if longest >= 100 else us(r["host_max_ns"])
    return f"{r['count']:,}: {r['host_total_ns'] / 1000:,.0f} µs, {longest} µs"


def passive_table(passive):
    names = list(passive)
    routines = sorted({n for res in passive.values() for n in res})
    lines = ["", "Host processor time of the passive routines (release build): runs, the routine's",
             "total, and its longest run; a system thread's run is a stretch between two waits.", "",
             "| routine | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for n in routines:
        lines.append(f"| `{n}` | " + " | ".join(passive_cell(passive[s].get(n)) for s in names) + " |")
    return lines


def tables(results, passive):
    routines = {}
    for res in results.values():
        for name, r in res.items():
            routines.setdefault(name, r["irql"])
    order = sorted(routines, key=lambda n: (-routines[n], n))
    names = list(results)
    lines = ["Virtual time per run in µs: longest / 99th percentile / median (runs);",
             "bold: longest over the budget.", "",
             "| routine | IRQL | budget | " + " | ".join(names) + " |",
             "|---|---|---|" + "---|" * len(names)]
    for n in order:
        budget = BUDGET_NS.get(routines[n])
        cells = [virtual_cell(results[s].get(n)) for s in names]
        lines.append(f"| `{n}` | {routines[n]} | {us(budget) + ' µs' if budget else '–'} | " +
                     " | ".join(cells) + " |")
    lines += ["", "Host processor time (release build): the routine's total, and its longest run.", "",
              "| routine | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for n in order:
        lines.append(f"| `{n}` | " + " | ".join(host_cell(results[s].get(n)) for s in names) + " |")
    lines += passive_table(passive)
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sim", default=str(ROOT / "build/release/tools/vek-sim"))
    ap.add_argument("--update", help="the document whose marked table is replaced")
    args = ap.parse_args()
    args.sim = str(pathlib.Path(args.sim).resolve())
    with tempfile.TemporaryDirectory(prefix="vek-times-") as tmp:
        work = pathlib.Path(tmp)
        os.symlink(ROOT / "examples", work / "examples")
        answers = {name: run_session(args.sim, work, name, how) for name, how in SESSIONS}
    results = {name: raised for name, (raised, _) in answers.items()}
    passive = {name: low for name, (_, low) in answers.items()}
    text = tables(results, passive)
    if not args.update:
        sys.stdout.write(text)
        return
    doc = pathlib.Path(args.update)
    body = doc.read_text()
    start, end = body.find(BEGIN), body.find(END)
    if start < 0 or end < start:
        sys.exit(f"{doc}: no times-table markers")
    doc.write_text(body[:start] + BEGIN + "\n" + text + body[end:])


if __name__ == "__main__":
    main()
