"""setup.py's compiler job count: QUIB_JOBS when set, else one per CPU the
build may run on (its affinity, not the machine's count). The function is
taken out of setup.py, which runs the build when imported."""

import ast
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT


def build_jobs_source():
    tree = ast.parse((ROOT / "setup.py").read_text(encoding="utf-8"))
    (fn,) = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "build_jobs"]
    return "import os, sys\n" + ast.unparse(fn)


def jobs(environ, cpus=None):
    """build_jobs() with `environ`, in a process limited to the CPUs `cpus`
    (None: those of this one); its count, or the message it exits with."""
    code = build_jobs_source() + textwrap.dedent(f"""
        if {cpus!r} is not None:
            os.sched_setaffinity(0, {cpus!r})
        print(build_jobs({environ!r}))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    return proc.stdout.strip() or proc.stderr.strip()


def test_the_cpus_it_may_run_on():
    assert jobs({}) == str(len(os.sched_getaffinity(0)))
    assert jobs({}, cpus={min(os.sched_getaffinity(0))}) == "1"


@pytest.mark.parametrize("value, expected", [
    ("3", "3"),
    (" 2 ", "2"),
    ("", None),  # empty: as if unset
    ("0", "lomra: QUIB_JOBS must be a positive number of build jobs, not '0'"),
    ("many", "lomra: QUIB_JOBS must be a positive number of build jobs, not 'many'"),
])
def test_quib_jobs_asks_for_a_count(value, expected):
    assert jobs({"QUIB_JOBS": value}, cpus={min(os.sched_getaffinity(0))}) == (expected or "1")
