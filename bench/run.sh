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
root="$(pg_stage_root "$build")"
cp bench/ops.sh "$root/bin/"
home="$(mktemp -d "${TMPDIR:-/tmp}/pg-bench-home.XXXXXX")"
chmod 0755 "$home"
pg_user_owns "$home"
as() { pg_as_user env HOME="$home" TMPDIR="$home" CORVANE_PLAYGROUND_ROOT="$root" \
  CORVANE_PLAYGROUND_HOME="$home/pg" "$@"; }
cleanup() {
  for dir in "$home"/pg/playgrounds/pg-*; do
    [ -d "$dir" ] && as "$root/bin/corvane-playground" --cli stop "$(basename "$dir")" >/dev/null 2>&1
  done
  rm -rf "$home" "$root"
}
trap cleanup EXIT

as bash "$root/bin/ops.sh" "$root/bin/corvane-playground" "$runs"

[ -f bench/dbtool.sh ] && bash bench/dbtool.sh
[ -f bench/backup.sh ] && bash bench/backup.sh "$build"
exit 0
