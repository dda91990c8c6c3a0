"""scripts/check_sdist.py on small source distributions of its own: an sdist
passes when it holds only what its MANIFEST.in lists and the metadata
setuptools adds, and everything its README runs; a clone's .git, a virtual
environment, build output, a test run's caches, a stray file or a program
the README runs but the sdist lacks fails it. scripts/venv.sh --sdist runs it
on the real sdist."""

import io
import subprocess
import sys
import tarfile

import pytest

from conftest import ROOT

CHECK = ROOT / "scripts" / "check_sdist.py"

MANIFEST = """# what ships
include CMakeLists.txt setup.py MANIFEST.in
include README.md VERSION
include .ci/run
graft wire
graft tests
global-exclude *.so *.py[cod]
"""

# What the README runs: each of these must ship. Neither a path outside the
# tree, an option nor a placeholder in capitals is a program to ship.
README = """# lomra

```sh
bash .ci/run                 # the whole test suite
/usr/bin/python3 tests/sim/abapsim.py --no-stdin-watch >/tmp/abapsim.json &
build/venv/bin/python /tmp/hello.py
/usr/bin/python3 -m venv ~/venv
```

Each runs with `build/venv/bin/python examples/NAME`.
"""

# A sdist that passes: the listed files and folders, what the README runs,
# and setuptools' metadata.
GOOD = ["CMakeLists.txt", "setup.py", "MANIFEST.in", "README.md", "VERSION", ".ci/run", "wire/appc.cpp",
        "tests/py/conftest.py", "tests/sim/abapsim.py", "tests/sim/sim/appc.py", "PKG-INFO", "setup.cfg",
        "lomra.egg-info/SOURCES.txt"]


def sdist(tmp_path, entries, manifest=MANIFEST, readme=README, folders=False):
    """An sdist of `entries` (files); with `folders`, also an entry for each
    folder on the way to them, as setuptools writes it."""
    path = tmp_path / "lomra-1.0.0.tar.gz"
    with tarfile.open(path, "w:gz") as tar:
        on_the_way = sorted({"/".join(e.split("/")[:i]) for e in entries for i in range(1, e.count("/") + 1)})
        for folder in ([""] + on_the_way) * folders:
            info = tarfile.TarInfo(f"lomra-1.0.0/{folder}".rstrip("/"))
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        for name in ["MANIFEST.in"] + [e for e in entries if e != "MANIFEST.in"]:
            data = {"MANIFEST.in": manifest, "README.md": readme}.get(name, "x").encode()
            info = tarfile.TarInfo("lomra-1.0.0/" + name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return path


def run(path):
    proc = subprocess.run([sys.executable, str(CHECK), str(path)], capture_output=True, text=True,
                          timeout=60)
    return proc.returncode, proc.stdout.splitlines()


@pytest.mark.parametrize("folders", [False, True], ids=["files", "files and folders"])
def test_the_listed_set_passes(tmp_path, folders):
    assert run(sdist(tmp_path, GOOD, folders=folders)) == (0, [])


@pytest.mark.parametrize("entry, reason", [
    (".git/config", "left behind"),
    ("tests/.git/HEAD", "left behind"),
    (".venv/bin/python", "left behind"),
    ("tests/venv/pyvenv.cfg", "left behind"),
    ("tests/env/lib/python3.11/site-packages/pytest/__init__.py", "left behind"),
    ("build/release/CMakeCache.txt", "left behind"),
    ("wire/CMakeFiles/quib_wire.dir/appc.cpp.o", "left behind"),
    ("tests/py/__pycache__/conftest.cpython-311.pyc", "left behind"),
    ("tests/sim/simctl.pyo", "left behind"),
    ("tests/.hypothesis/examples/0a1b/2c3d", "left behind"),
    (".pytest_cache/v/cache/nodeids", "left behind"),
    ("tests/.pytest_cache/README.md", "left behind"),
    (".tox/py311/bin/python", "left behind"),
    (".eggs/README.txt", "left behind"),
    ("wire/_quib_lomra.abi3.so", "left behind"),
    ("wire/libquib_wire.a", "left behind"),
    ("dist/lomra-1.0.0-cp311-abi3-linux_x86_64.whl", "left behind"),
    ("tests/lomra-0.9.0.tar.gz", "left behind"),
    (".gitignore", "left behind"),
    ("tests/.gitmodules", "left behind"),
    ("notes.txt", "not listed in MANIFEST.in"),
    ("scripts/check.sh", "not in a listed folder"),
    (".ci/other", "not in a listed folder"),
])
def test_what_must_not_ship_fails(tmp_path, entry, reason):
    rc, lines = run(sdist(tmp_path, GOOD + [entry]))
    assert rc == 1
    assert lines == [f"lomra-1.0.0/{entry}: {reason}" + (
        " by a clone, a venv, a build or a test run" if reason == "left behind" else "")]


def test_a_manifest_that_grafts_the_whole_tree_fails(tmp_path):
    rc, lines = run(sdist(tmp_path, GOOD, MANIFEST + "graft .\n"))
    assert rc == 1
    assert lines == ["MANIFEST.in:8: `graft .` ships the whole tree"]


@pytest.mark.parametrize("missing", [".ci/run", "tests/sim/abapsim.py"])
def test_what_the_readme_runs_must_ship(tmp_path, missing):
    rc, lines = run(sdist(tmp_path, [e for e in GOOD if e != missing]))
    assert rc == 1
    assert lines == [f"lomra-1.0.0/{missing}: README.md runs it, but it is not shipped"]
