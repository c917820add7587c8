#!/usr/bin/env bash
# Benchmarks of the playground operations, as medians of several runs on this
# machine, next to the aims. Run by hand or with `make bench`; never by
# `make test`. The database tool and backup benchmarks (bench/dbtool.sh,
# bench/backup.sh) are run after these when present.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
runs="${BENCH_RUNS:-5}"

. tests/harness/lib.sh
root="$(pg_stage_root "$build")"
home="$(mktemp -d "${TMPDIR:-/tmp}/pg-bench-home.XXXXXX")"
chmod 0755 "$home"
pg_user_owns "$home"
prog="$root/bin/corvane-playground"
cleanup() {
  for id in $(ls "$home/playgrounds" 2>/dev/null); do cli stop "$id" >/dev/null 2>&1 || true; done
  rm -rf "$home" "$root"
}
trap cleanup EXIT

cli() {
  pg_as_user env HOME="$home" TMPDIR="$home" CORVANE_PLAYGROUND_ROOT="$root" \
    CORVANE_PLAYGROUND_HOME="$home/pg" "$prog" --cli "$@"
}
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
timed() { local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now); echo "$t1 - $t0" | bc -l; }

declare -a create start stop status
for i in $(seq "$runs"); do
  t0=$(now)
  id="$(cli create --json | grep -o '"id": "pg-[0-9a-z]*"' | head -n1 | cut -d'"' -f4)"
  t1=$(now)
  create+=("$(echo "$t1 - $t0" | bc -l)")
  start+=("$(timed cli start "$id")")
  status+=("$(timed cli status "$id")")
  stop+=("$(timed cli stop "$id")")
done

report() {
  local name="$1" aim="$2"; shift 2
  local m
  m="$(printf '%s\n' "$@" | median)"
  printf '%-16s median %7.3f s   aim < %s s   (%d runs)\n' "$name" "$m" "$aim" "$#"
}
echo "playground operations:"
report "create (demo)" 4 "${create[@]}"
report "start" 1 "${start[@]}"
report "stop" - "${stop[@]}"
report "status" 0.020 "${status[@]}"

for extra in bench/dbtool.sh bench/backup.sh; do
  [ -x "$extra" ] && bash "$extra" "$build"
done
