#!/usr/bin/python3
"""A large table through Connection.call on both routes: Z_SIM_ROWS's rows
(ZSIM_BULK, ten fields, 188 bytes a row) from the simulator, on classic
containers (compressed table content) and as a basXML document (the
function offers basXML in the scenario), each in a fresh process, in the
same run:

  - the call's time on each route and basXML ÷ classic (goal: at most 1.3);
  - the call's peak RSS above what the process held before it, divided by
    the size of the Python objects of the result (goal: at most 1.5 beside
    64 MiB: peak <= 1.5 x objects + 64 MiB);
  - the same figures for RFC_READ_TABLE of 300000 rows of one column of
    few distinct values (rows of 512 characters that deflate some
    hundred-fold), whose row images are far larger than their dicts.

The simulator keeps what it sent for a count (the rows, and the basXML
document written from them), so that a repeated call costs it the sending
only: one call on each route is made first to warm it, and the timed calls
are the best of two.

    QUIB_BUILD_DIR=build/<dir> /usr/bin/python3 bench/bench_basxml_large.py [rows]
"""

import json
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
SIM_DIR = ROOT / "tests" / "sim"
sys.path.insert(0, str(SIM_DIR))
sys.path.insert(0, str(ROOT / "tests" / "py" / "support"))

import _fresh  # noqa: E402

GOAL_TIME = 1.3
GOAL_RSS = 1.5
ALLOWANCE = 64 << 20

CALLER = r'''
port, n, mode, calls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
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
times = []
for i in range(calls):
    t0 = time.perf_counter()
    result = conn.call(function, params, {})
    times.append(time.perf_counter() - t0)
    rows = result[table]
    assert len(rows) == n
    if i + 1 < calls:
        del result, rows
peak = status("VmHWM") - before
print(json.dumps({"seconds": min(times), "first": times[0], "peak": peak, "objects": object_size(rows),
                  "row": {k: str(v) for k, v in rows[-1].items()}}))
'''


def call_in_fresh_process(port, n, mode, calls, function="Z_SIM_ROWS"):
    out = _fresh.run(CALLER, [port, n, mode, calls], env={"BENCH_FUNCTION": function})
    return {"failed": out["error"]} if "error" in out else out


def report(runs, what):
    print(what)
    for mode, name in (("0", "classic"), ("1", "basXML")):
        r = runs[mode]
        if "failed" in r:
            print(f"  {name:8} failed: {r['failed']}")
            continue
        bound = GOAL_RSS * r["objects"] + ALLOWANCE
        print(f"  {name:8} {r['seconds'] * 1000:8.0f} ms (first call {r['first'] * 1000:.0f} ms); "
              f"peak RSS {r['peak'] / 1e6:.0f} MB, objects {r['objects'] / 1e6:.0f} MB, "
              f"peak / objects {r['peak'] / r['objects']:.2f} "
              f"(bound 1.5 x objects + 64 MiB = {bound / 1e6:.0f} MB: {'met' if r['peak'] <= bound else 'MISSED'})")
    if any("failed" in r for r in runs.values()):
        return None
    return runs["1"]["seconds"] / runs["0"]["seconds"]


def read_table(rows):
    from simctl import Sim

    config = {"read_table_rows": rows, "functions": {"RFC_READ_TABLE": {"basxml": "X"}}}
    with Sim("--sysid", "BXR", config=config) as sim:
        runs = {mode: call_in_fresh_process(sim.gateway, rows, mode, 1, "RFC_READ_TABLE") for mode in ("0", "1")}
        if all("row" in r for r in runs.values()) and runs["0"]["row"] != runs["1"]["row"]:
            raise SystemExit("the routes disagree")
        ratio = report(runs, f"RFC_READ_TABLE of {rows} rows of one column (CITY), each route in a fresh process")
        if ratio is not None:
            print(f"  basXML / classic time {ratio:.2f}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    import find_lomra
    from simctl import Sim

    try:
        find_lomra.load()
    except find_lomra.LomraMissing as exc:
        sys.exit(f"{exc}: install lomra, or set QUIB_BUILD_DIR to a CMake build configured with -DQUIB_PYTHON=ON")
    config = {"functions": {"Z_SIM_ROWS": {"basxml": "X"}}}
    with Sim("--sysid", "BXB", config=config) as sim:
        # Warm the simulator: it writes the rows and the document once.
        for mode in ("0", "1"):
            call_in_fresh_process(sim.gateway, n, mode, 1)
        runs = {mode: call_in_fresh_process(sim.gateway, n, mode, 2) for mode in ("0", "1")}
        if any("failed" in r for r in runs.values()):
            raise SystemExit(f"a call failed: {runs}")
        if runs["0"]["row"] != runs["1"]["row"]:
            raise SystemExit(f"the routes disagree: {runs['0']['row']} != {runs['1']['row']}")
        ratio = report(runs, f"{n} rows of ZSIM_BULK (10 fields) through Connection.call, each route in a "
                             "fresh process (the best of two calls)")
        print(f"  basXML / classic time {ratio:.2f} (goal at most {GOAL_TIME}: "
              f"{'met' if ratio <= GOAL_TIME else 'missed'})")
        if sim.checks():
            print("simulator deviations:", sim.checks()[:3])
    # The one-column read at its own size, or smaller for a smaller run.
    read_table(min(n, 300000))


if __name__ == "__main__":
    main()
