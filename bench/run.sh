#!/usr/bin/env bash
# The playground supervisor's figures beside their yardsticks, in one run
# (bench/figures.py: start, stop and status against the same servers and
# records handled by hand, create and restore against the same steps by
# hand, dump and load against mariadb-dump | gzip -6 and gunzip | mariadb,
# memory as PSS per server), as medians and ratios. Run by hand or with
# `make bench`; never by `make test`.
#   bench/run.sh [BUILD_DIR]     BENCH_RUNS=5, BENCH_ROWS=200000 by default;
#                                BENCH_ONLY=start,create,restore,dump picks
# bench/dbtool.sh and bench/backup.sh measure the database tool alone and
# the backups' parts.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"

. tests/harness/lib.sh
pg_stage_run "$build" bench
trap pg_run_cleanup EXIT
cp bench/figures.py "$PG_ROOT/bin/"
chmod a+rx "$PG_ROOT/bin/figures.py"

pg_run env BENCH_ONLY="${BENCH_ONLY:-start,create,restore,dump}" python3 "$PG_ROOT/bin/figures.py" \
  "$PG_PROGRAM" "$PG_ROOT/bin/helpers" "${BENCH_RUNS:-5}" "${BENCH_ROWS:-200000}"
