#!/usr/bin/python3
"""A large table through Connection.call on both routes: Z_SIM_ROWS's rows
(ZSIM_BULK, ten fields, 188 bytes a row) from the simulator, on classic
containers (compressed table content) and as a basXML document (the
function offers basXML in the scenario), in the same run:

  - the call's time on each route and basXML / classic (goal: at most 1.3),
    over several rounds: in each round one call on each route, each in a
    fresh process, the order of the routes alternating from round to
    round; the figure is the ratio of the medians (the minimum of each
    route beside it), with the caller's own CPU time (all its threads) and
    the simulator's CPU time for the call, so that a figure swung by the
    load of the machine or by the simulator shows itself;
  - the call's peak RSS above what the process held before it, divided by
    the size of the Python objects of the result (goal: at most 1.5 beside
    64 MiB: peak <= 1.5 x objects + 64 MiB), the largest of the rounds;
  - the same figures for RFC_READ_TABLE of 300000 rows of one column of
    few distinct values (rows of 512 characters that deflate some
    hundred-fold), whose row images are far larger than their dicts.

The simulator keeps what it sent for a count (the rows, and the basXML
document written from them), so that a repeated call costs it the sending
only: one call on each route is made first to warm it. It logs no more
than the first bytes of what it sends (log_hex_limit): written out whole,
its log of a call's 33 MB reply costs it as much again as the sending.

Each timed call is the first of its process, as a script's call is: it
does not depend on what an earlier call of the process left behind (its
million freed dicts, the layout of the heap and of the memory the system
hands out again).

    QUIB_BUILD_DIR=build/<dir> /usr/bin/python3 bench/bench_basxml_large.py [rows] [rounds]
"""

import json
import os
import pathlib
import statistics
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
SIM_DIR = ROOT / "tests" / "sim"
sys.path.insert(0, str(SIM_DIR))
sys.path.insert(0, str(ROOT / "tests" / "py" / "support"))

import _fresh  # noqa: E402

GOAL_TIME = 1.3
GOAL_RSS = 1.5
ALLOWANCE = 64 << 20
ROUNDS = 5
ROUTES = (("0", "classic"), ("1", "basXML"))
# The simulator's log keeps this much of each frame and message it sends.
LOG_HEX_LIMIT = 64

CALLER = r"""
port, n, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
function = os.environ.get("BENCH_FUNCTION", "Z_SIM_ROWS")
conn = lomra.Connection({"ashost": "127.0.0.1", "port": str(port), "user": "TESTER", "passwd": "secret",
                         "basxml": mode}, {})
conn.function_description(function)
if function == "Z_SIM_ROWS":
    params, table = {"ROW_COUNT": n}, "T_ROWS"
else:
    params, table = {"QUERY_TABLE": "ZSIM_ROWS", "FIELDS": [{"FIELDNAME": "CITY"}]}, "DATA"
before = status("VmRSS")
reset_peak()
t0, c0 = time.perf_counter(), time.process_time()
result = conn.call(function, params, {})
seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
rows = result[table]
assert len(rows) == n
peak = status("VmHWM") - before
print(json.dumps({"seconds": seconds, "cpu": cpu, "peak": peak, "objects": object_size(rows),
                  "row": {k: str(v) for k, v in rows[-1].items()}}))
"""


def cpu_seconds(pid):
    """The user and system time a process has taken so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def call_in_fresh_process(sim, n, mode, function="Z_SIM_ROWS"):
    before = cpu_seconds(sim.proc.pid)
    out = _fresh.run(CALLER, [sim.gateway, n, mode], env={"BENCH_FUNCTION": function})
    if "error" in out:
        return {"failed": out["error"]}
    out["sim"] = cpu_seconds(sim.proc.pid) - before
    return out


def rounds_of(sim, n, rounds, function="Z_SIM_ROWS"):
    """{mode: [run, ...]}: `rounds` rounds of one call on each route, the
    order alternating."""
    runs = {mode: [] for mode, _ in ROUTES}
    for r in range(rounds):
        for mode, _ in (ROUTES if r % 2 == 0 else ROUTES[::-1]):
            out = call_in_fresh_process(sim, n, mode, function)
            if "failed" in out:
                raise SystemExit(f"a call failed on route {mode}: {out['failed']}")
            runs[mode].append(out)
    rows = {json.dumps(out["row"], sort_keys=True) for mode in runs for out in runs[mode]}
    if len(rows) != 1:
        raise SystemExit(f"the routes disagree: {sorted(rows)}")
    return runs


def report(runs, what):
    """Prints the figures of each route; the ratio of the medians."""
    print(what)
    medians = {}
    for mode, name in ROUTES:
        rs = runs[mode]
        ms = [r["seconds"] * 1000 for r in rs]
        medians[mode] = statistics.median(ms)
        worst = max(rs, key=lambda r: r["peak"] - GOAL_RSS * r["objects"])
        bound = GOAL_RSS * worst["objects"] + ALLOWANCE
        print(f"  {name:8} median {medians[mode]:6.0f} ms, min {min(ms):6.0f} ms "
              f"(runs: {' '.join(f'{m:.0f}' for m in ms)}); "
              f"caller CPU median {statistics.median(r['cpu'] for r in rs) * 1000:.0f} ms, "
              f"simulator CPU median {statistics.median(r['sim'] for r in rs) * 1000:.0f} ms")
        print(f"  {'':8} peak RSS {worst['peak'] / 1e6:.0f} MB, objects {worst['objects'] / 1e6:.0f} MB, "
              f"peak / objects {worst['peak'] / worst['objects']:.2f} "
              f"(bound 1.5 x objects + 64 MiB = {bound / 1e6:.0f} MB: {'met' if worst['peak'] <= bound else 'MISSED'})")
    cpu = {mode: statistics.median(r["cpu"] for r in runs[mode]) for mode, _ in ROUTES}
    ratio = medians["1"] / medians["0"]
    print(f"  basXML / classic caller CPU {cpu['1'] / cpu['0']:.2f}")
    return ratio


def read_table(rows, rounds):
    from simctl import Sim

    config = {"read_table_rows": rows, "functions": {"RFC_READ_TABLE": {"basxml": "X"}},
              "log_hex_limit": LOG_HEX_LIMIT}
    with Sim("--sysid", "BXR", config=config) as sim:
        runs = rounds_of(sim, rows, rounds, "RFC_READ_TABLE")
        ratio = report(runs, f"RFC_READ_TABLE of {rows} rows of one column (CITY), {rounds} rounds")
        print(f"  basXML / classic time (medians) {ratio:.2f}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    import find_lomra
    from simctl import Sim

    try:
        find_lomra.load()
    except find_lomra.LomraMissing as exc:
        sys.exit(f"{exc}: install lomra, or set QUIB_BUILD_DIR to a CMake build configured with -DQUIB_PYTHON=ON")
    config = {"functions": {"Z_SIM_ROWS": {"basxml": "X"}}, "log_hex_limit": LOG_HEX_LIMIT}
    with Sim("--sysid", "BXB", config=config) as sim:
        # Warm the simulator: it writes the rows and the document once.
        for mode, _ in ROUTES:
            call_in_fresh_process(sim, n, mode)
        runs = rounds_of(sim, n, rounds)
        ratio = report(runs, f"{n} rows of ZSIM_BULK (10 fields) through Connection.call, {rounds} rounds, "
                             "each call the first of a fresh process")
        print(f"  basXML / classic time (medians) {ratio:.2f} (goal at most {GOAL_TIME}: "
              f"{'met' if ratio <= GOAL_TIME else 'missed'})")
        if sim.checks():
            print("simulator deviations:", sim.checks()[:3])
    # The one-column read at its own size, or smaller for a smaller run.
    read_table(min(n, 300000), rounds)


if __name__ == "__main__":
    main()
