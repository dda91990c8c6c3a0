#!/usr/bin/env bash
# Runs every benchmark once, for a moment, so that none can rot: a crash, an
# abort or an error exit of any of them fails the run. The figures are not
# looked at: the benchmarks run side by side (QUIB_JOBS at a time, default
# the CPUs this may use), and a smoke run on a busy machine measures nothing.
#
#   scripts/bench_smoke.sh cpp BUILD            each Google Benchmark program of
#                                               bench/ (bench/CMakeLists.txt builds
#                                               every bench/bench_*.cpp) in BUILD/bench
#   scripts/bench_smoke.sh py BUILD PYTHON      each bench/bench_*.py with a small size,
#                                               run by PYTHON (one that imports lomra,
#                                               such as build/venv/bin/python); BUILD is
#                                               the CMake build whose static libraries
#                                               the benchmarks' helpers link
#
# Each benchmark's output goes to BUILD/bench-smoke/NAME.log; the end of the
# log of one that fails is shown, and the last line names every one that
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-}
build=${2:-}
if [ -z "$build" ] || { [ "$mode" != cpp ] && [ "$mode" != py ]; }; then
  echo "usage: scripts/bench_smoke.sh cpp BUILD | py BUILD PYTHON" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
jobs=${QUIB_JOBS:-$(nproc)}
logs=$build/bench-smoke
rm -rf "$logs"
mkdir -p "$logs"

# The small size each Python benchmark takes for a smoke run (its own
# default is for measuring).
declare -A py_args=(
  [bench_basxml_large]="2000"
  [bench_call_roundtrip]="200"
  [bench_cancel]="2"
  [bench_convert]="2000"
  [bench_hostile]="--smoke"
  [bench_large_tables]="2000"
  [bench_python_calls]="200"
  [bench_queued]="2"
  [bench_server]="2"
  [bench_table_rows]="2000"
)

names=()
missing=()
start() {  # NAME COMMAND...: starts it in the background with its log
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  names+=("$name")
  (
    begun=$SECONDS
    set +e
    "$@" >"$logs/$name.log" 2>&1 </dev/null
    echo "$? $((SECONDS - begun))" >"$logs/$name.status"
  ) &
}

case "$mode" in
  cpp)
    for src in bench/bench_*.cpp; do
      name=$(basename "$src" .cpp)
      exe=$build/bench/$name
      if [ ! -x "$exe" ]; then
        echo "  $name: not built in $build (configure with -DQUIB_BENCH=ON)"
        missing+=("$name")
        continue
      fi
      # Google Benchmark 1.7 takes the minimum time as plain seconds (a
      # benchmark that sets its own MinTime keeps it).
      start "$name" "$exe" --benchmark_min_time=0.001 --benchmark_color=false
    done
    ;;
  py)
    python=${3:?usage: scripts/bench_smoke.sh py BUILD PYTHON}
    for src in bench/bench_*.py; do
      name=$(basename "$src" .py)
      if [ -z "${py_args[$name]+set}" ]; then
        echo "  $name: no smoke size in scripts/bench_smoke.sh"
        missing+=("$name")
        continue
      fi
      # shellcheck disable=SC2086 # the arguments are words
      start "$name" env QUIB_BUILD_DIR="$build" "$python" "$root/$src" ${py_args[$name]}
    done
    ;;
esac
wait

failed=("${missing[@]}")
for name in "${names[@]}"; do
  read -r rc took <"$logs/$name.status" || { rc=255; took=0; }
  if [ "$rc" -eq 0 ]; then
    printf '  %-24s ok (%d s)\n' "$name" "$took"
  else
    how="exit status $rc"
    [ "$rc" -gt 128 ] && how="signal SIG$(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128)))"
    printf '  %-24s FAILED: %s (%d s); the end of its output:\n' "$name" "$how" "$took"
    tail -30 "$logs/$name.log" | sed 's/^/    | /'
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmark smoke run failed: ${failed[*]}" >&2
  exit 1
fi
