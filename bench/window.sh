#!/usr/bin/env bash
# The window's start: from the program's start to the first drawn Overview,
# with 1 and with 20 playgrounds, beside the command line's `list --json` on
# the same home as the yardstick (a process that reads the same records); and
# one Overview call with 20 playgrounds (bench/overview.cpp) beside reading
# the 20 records alone. Medians; run by bench/run.sh, never by make test.
#   bench/window.sh [BUILD_DIR]     BENCH_RUNS=5 by default
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
runs="${BENCH_RUNS:-5}"
if ! grep -q '^PG_WINDOW_BUILT:INTERNAL=ON' "$build/CMakeCache.txt" 2>/dev/null || [ ! -x "$build/overview_bench" ]; then
  echo "window: built without the window, nothing to measure"
  exit 0
fi

. tests/harness/lib.sh
pg_stage_run "$build" window
trap pg_run_cleanup EXIT
cp bench/window-ops.sh "$build/overview_bench" "$PG_ROOT/bin/"
chmod a+rx "$PG_ROOT/bin/window-ops.sh" "$PG_ROOT/bin/overview_bench"
pg_run dbus-run-session -- xvfb-run -a bash "$PG_ROOT/bin/window-ops.sh" "$PG_PROGRAM" "$runs" 2>&1 |
  grep --line-buffered -v -E '^dbus-daemon\[[0-9]+\]|^SpiRegistry daemon'
