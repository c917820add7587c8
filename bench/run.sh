#!/usr/bin/env bash
# Benchmarks of the playground operations, as medians of several runs on this
# machine, next to the aims; then the database tool's and the backups'
# benchmarks (bench/dbtool.sh, bench/backup.sh). Run by hand or with
# `make bench`; never by `make test`.
#   bench/run.sh [BUILD_DIR]     BENCH_RUNS=5 by default
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
runs="${BENCH_RUNS:-5}"

. tests/harness/lib.sh
pg_stage_run "$build" bench
trap pg_run_cleanup EXIT
cp bench/ops.sh "$PG_ROOT/bin/"

pg_run bash "$PG_ROOT/bin/ops.sh" "$PG_PROGRAM" "$runs"

[ -f bench/dbtool.sh ] && bash bench/dbtool.sh
[ -f bench/backup.sh ] && bash bench/backup.sh "$build"
[ -f bench/window.sh ] && bash bench/window.sh "$build"
exit 0
