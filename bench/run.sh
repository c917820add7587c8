#!/usr/bin/env bash
# The playground supervisor's figures beside their yardsticks, in one run
# (bench/figures.py: start, stop, status and the front page against the same
# servers and records handled by hand, create and restore against the same
# steps by hand, dumps and loads of wide and of small rows against
# mariadb-dump | gzip -6 and gunzip | mariadb, the memory each further
# playground adds), as medians and ratios of paired runs. Run by hand or with
# `make bench`; never by `make test`.
#   bench/run.sh [BUILD_DIR]     BENCH_RUNS=5, BENCH_ROWS=200000 by default;
#                                BENCH_ONLY=start,create,restore,dump picks
# bench/dbtool.sh and bench/backup.sh measure the database tool alone and
# the backups' parts, bench/update.sh the release update's, bench/transfer.sh
# export and import beside theirs.
# bench/window.sh measures the window: start to the first drawn Overview and
# one Overview call.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"

. tests/harness/lib.sh
pg_stage_run "$build" bench
trap pg_run_cleanup EXIT
cp bench/figures.py "$PG_ROOT/bin/"
chmod a+rx "$PG_ROOT/bin/figures.py"

pg_run env BENCH_ONLY="${BENCH_ONLY:-start,create,restore,dump}" python3 -u "$PG_ROOT/bin/figures.py" \
  "$PG_PROGRAM" "$PG_ROOT/bin/helpers" "${BENCH_RUNS:-5}" "${BENCH_ROWS:-200000}"

[ -f bench/transfer.sh ] && bash bench/transfer.sh "$build"
# The window's start and its Overview (bench/window.sh).
bash bench/window.sh "$build"
exit 0
