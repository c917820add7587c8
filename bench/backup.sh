#!/usr/bin/env bash
# Backup and restore of playgrounds, with the time split into the database
# and the files, as medians of several runs:
#   - the demo playground as created;
#   - the same with one more table of 200,000 generated rows.
# Each part's time is read from the operation's own progress lines
# ("backup: database", "backup: files", "restore: files", "restore: database"),
# time-stamped as they arrive. A restore's total includes its safety backup.
#   bench/backup.sh [BUILD_DIR]     BENCH_RUNS=5, BENCH_ROWS=200000 by default
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

. "$here/lib.sh"

if [ -z "${PG_BENCH_INNER:-}" ]; then
  bench_stage "${1:-}" bench-backup
  bench_inner backup.sh BENCH_RUNS="${BENCH_RUNS:-5}" BENCH_ROWS="${BENCH_ROWS:-200000}"
  exit 0
fi

prog="$1"
runs="${BENCH_RUNS:-5}"
rows="${BENCH_ROWS:-200000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/pg-bb.XXXXXX")"
cli() { "$prog" --cli "$@"; }

measure() { # label id
  local label="$1" id="$2"
  local -a bt bd bf rt rd rf
  local i name size
  for i in $(seq "$runs"); do
    stamped "$work/b.log" cli backup "$id"
    name="$(grep -o ' backup [0-9TZ]*-manual$' "$work/b.log" | awk '{print $2}' | tail -n1)"
    size="$(grep -o 'backup [0-9TZ]*-manual: [0-9.]* MiB' "$work/b.log" | awk '{print $3}' | tail -n1)"
    bt+=("$(between "$work/b.log" "<begin>" "<end>")")
    bd+=("$(between "$work/b.log" "backup: database" "backup: files")")
    bf+=("$(between "$work/b.log" "backup: files" "backup $name:")")
    stamped "$work/r.log" cli restore "$id" --backup "$name"
    rt+=("$(between "$work/r.log" "<begin>" "<end>")")
    rf+=("$(between "$work/r.log" "restore: files" "restore: database")")
    rd+=("$(between "$work/r.log" "restore: database" "restored backup")")
    grep -q '^[0-9.]* restored backup' "$work/r.log" || { echo "restore failed:"; cat "$work/r.log"; exit 1; }
  done
  printf '%s (backup %s MiB, median of %d runs):\n' "$label" "$size" "$runs"
  printf '  backup   %7.3f s   database %7.3f s   files %7.3f s\n' \
    "$(printf '%s\n' "${bt[@]}" | median)" "$(printf '%s\n' "${bd[@]}" | median)" \
    "$(printf '%s\n' "${bf[@]}" | median)"
  printf '  restore  %7.3f s   database %7.3f s   files %7.3f s   (total with its safety backup and start)\n' \
    "$(printf '%s\n' "${rt[@]}" | median)" "$(printf '%s\n' "${rd[@]}" | median)" \
    "$(printf '%s\n' "${rf[@]}" | median)"
}

id="$(new_id "$prog" create)"
[ -n "$id" ] || { echo "backup bench: create failed"; exit 1; }
echo "backup bench:"
measure "demo playground" "$id"
cli stop "$id" >/dev/null
fill "$prog" "$id" "$rows"
measure "demo playground with $rows more rows" "$id"
cli stop "$id" >/dev/null
rm -rf "$work"
