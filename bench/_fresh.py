"""Runs a benchmark's caller in a fresh interpreter: the code is the
PRELUDE below (the lomra of the benchmark, and the figures of the process's
own memory) followed by the benchmark's own lines, which print one JSON
object on their last line."""

import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
PATHS = [str(ROOT / "tests" / "sim"), str(ROOT / "tests" / "py" / "support")]

PRELUDE = r'''
import json, os, sys, time
sys.path[:0] = json.loads(os.environ["BENCH_PATH"])
import find_lomra
lomra = find_lomra.load()

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

def reset_peak():
    # The high-water mark of the resident set starts again from what is
    # resident now.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

def object_size(rows):
    seen = set()
    total = sys.getsizeof(rows)
    for row in rows:
        total += sys.getsizeof(row)
        for value in row.values():
            if id(value) not in seen:
                seen.add(id(value))
                total += sys.getsizeof(value)
    return total
'''


def run(code, args, env=None, timeout=None):
    """The JSON object the caller printed, or {"error": its last line of
    standard error} (or the time-out)."""
    full_env = dict(os.environ, BENCH_PATH=json.dumps(PATHS), **(env or {}))
    # -P: not from the working directory, where a source tree's lomra/ (no
    # extension module) would shadow the installed package.
    try:
        out = subprocess.run([sys.executable, "-P", "-c", PRELUDE + code, *map(str, args)], env=full_env,
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"did not end within {timeout} s"}
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["?"])[-1][:200]}
    return json.loads(out.stdout.strip().splitlines()[-1])
