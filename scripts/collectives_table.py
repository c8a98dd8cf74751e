#!/usr/bin/env python3
"""Regenerates the table of docs/collectives.md: for each collective, tile count and block size,
the horizon and name of the algorithm `auto` chooses, the lower bound and the ratio of the two,
the horizon of every algorithm that applies, and the CPU time of planning and compiling auto.

    scripts/collectives_table.py build/release/tools/loomwire [--tiles 64,256] [--words 1,16]
        [--kinds all-gather,gather] [--limit 120]

Cells run one after another (the machine may be shared). A step that takes more than --limit
seconds of wall time is stopped, and its cell says so instead of a figure.
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

KINDS = ["broadcast", "scatter", "gather", "all-gather", "all-to-all", "shift", "permutation",
         "transpose", "halo"]

# The algorithms of each kind, as the library lists them (collective_algorithms).
TREES = ["direct", "binomial", "k-ary", "chain"]
ALGORITHMS = {"scatter": TREES, "gather": TREES,
              "all-gather": ["direct", "recursive-doubling", "ring", "hubs"],
              "all-to-all": ["direct", "rounds"], "halo": ["direct", "rounds"]}


def grid(n):
    """The squarest rows x columns grid of n tiles (rows <= columns)."""
    rows = int(n ** 0.5)
    while n % rows:
        rows -= 1
    return rows, n // rows


def kind_arguments(kind, n):
    if kind == "permutation":
        return ["--permutation", ",".join(str(n - 1 - i) for i in range(n))]
    if kind in ("transpose", "halo"):
        rows, columns = grid(n)
        return ["--grid", f"{rows}x{columns}"]
    return []


class Stopped(Exception):
    pass


def run(command, limit, stdout):
    """Runs command, returns (status, stderr text, CPU seconds of the child)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    try:
        done = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, timeout=limit)
    except subprocess.TimeoutExpired:
        raise Stopped()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return done.returncode, done.stderr.decode(errors="replace"), cpu


def about(path):
    """The "collective" object at the end of a collective document."""
    with open(path, "rb") as document:
        document.seek(0, os.SEEK_END)
        size = document.tell()
        document.seek(max(0, size - 400))
        tail = document.read().decode()
    return json.loads(tail[tail.rindex('"collective":') + len('"collective":'):].strip()[:-1])


def compile_horizon(loomwire, path, limit):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    try:
        done = subprocess.run([loomwire, "compile", path, "--summary"], capture_output=True,
                              timeout=limit)
    except subprocess.TimeoutExpired:
        raise Stopped()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    match = re.search(rb"horizon (\d+) cycles", done.stdout)
    if done.returncode != 0 or not match:
        raise RuntimeError((done.stdout + done.stderr).decode(errors="replace").strip())
    return int(match.group(1)), cpu


def cell(loomwire, kind, n, words, limit, scratch):
    base = [loomwire, "collective", kind, "--tiles", f"0..{n - 1}", "--words", str(words)]
    base += kind_arguments(kind, n)
    chosen = os.path.join(scratch, "chosen.json")
    with open(chosen, "wb") as out:
        status, err, planning = run(base, limit, out)
    if status != 0:
        return {"refused": err.strip().splitlines()[-1].strip() if err.strip() else "refused"}
    figures = about(chosen)
    cpu = planning
    if "horizon" not in figures:  # one candidate: nothing was compiled
        figures["horizon"], compiling = compile_horizon(loomwire, chosen, limit)
        cpu += compiling
    figures["cpu"] = cpu
    figures["each"] = {}
    for algorithm in ALGORITHMS.get(kind, ["direct"]):
        if algorithm == figures["algorithm"]:
            figures["each"][algorithm] = figures["horizon"]
            continue
        other = os.path.join(scratch, "other.json")
        try:
            with open(other, "wb") as out:
                status, err, _ = run(base + ["--algorithm", algorithm], limit, out)
            if status != 0:
                figures["each"][algorithm] = "refused"
                continue
            figures["each"][algorithm], _ = compile_horizon(loomwire, other, limit)
        except Stopped:
            figures["each"][algorithm] = f"over {limit:.0f} s"
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("loomwire")
    parser.add_argument("--tiles", default="64,256,1472")
    parser.add_argument("--words", default="1,16,256")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--limit", type=float, default=120)
    args = parser.parse_args()
    print("| collective | tiles | words | auto (algorithm) | lower bound | ratio | each algorithm "
          "| CPU s |")
    print("|---|---:|---:|---|---:|---:|---|---:|")
    with tempfile.TemporaryDirectory() as scratch:
        for kind in args.kinds.split(","):
            for n in (int(t) for t in args.tiles.split(",")):
                for words in (int(w) for w in args.words.split(",")):
                    start = time.time()
                    try:
                        f = cell(args.loomwire, kind, n, words, args.limit, scratch)
                    except Stopped:
                        f = {"left_out": f"a step took more than {args.limit:.0f} s"}
                    except RuntimeError as error:
                        f = {"left_out": str(error).splitlines()[-1]}
                    if "refused" in f or "left_out" in f:
                        why = f.get("refused") or f.get("left_out")
                        print(f"| {kind} | {n} | {words} | left out: {why} | | | | |")
                    else:
                        each = ", ".join(
                            f"{name} {value:,}" if isinstance(value, int) else f"{name} {value}"
                            for name, value in f["each"].items())
                        ratio = f["horizon"] / f["lower_bound"] if f["lower_bound"] else 0
                        print(f"| {kind} | {n} | {words} | {f['horizon']:,} ({f['algorithm']}) | "
                              f"{f['lower_bound']:,} | {ratio:.2f} | {each} | {f['cpu']:.2f} |")
                    sys.stdout.flush()
                    print(f"  {kind} {n} {words}: {time.time() - start:.1f} s wall",
                          file=sys.stderr)


if __name__ == "__main__":
    main()
