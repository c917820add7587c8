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

if [ -z "${PG_BENCH_INNER:-}" ]; then
  # BUILD_DIR is taken relative to where the script is called from (bench/run.sh
  # passes an absolute one); "build" of the repository when none is given.
  if [ -n "${1:-}" ]; then
    build="$(cd "$1" && pwd)"
  else
    build="$(cd "$here/../build" && pwd)"
  fi
  cd "$here/.."
  . tests/harness/lib.sh
  pg_stage_run "$build" bench-backup
  trap pg_run_cleanup EXIT
  cp bench/backup.sh bench/lib.sh "$PG_ROOT/bin/"
  pg_run env PG_BENCH_INNER=1 BENCH_RUNS="${BENCH_RUNS:-5}" BENCH_ROWS="${BENCH_ROWS:-200000}" \
    bash "$PG_ROOT/bin/backup.sh" "$PG_PROGRAM"
  exit 0
fi

prog="$1"
. "$here/lib.sh"
runs="${BENCH_RUNS:-5}"
rows="${BENCH_ROWS:-200000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/pg-bb.XXXXXX")"
cli() { "$prog" --cli "$@"; }

# The 200,000 rows go in through the site's own database account, read from
# its configuration.php, with the runtime's PHP.
fill() {
  local id="$1" dir="$HOME/pg/playgrounds/$1"
  local php
  php="$(dirname "$prog")/../runtime/linux-$(uname -m)/php/php"
  cli start "$id" >/dev/null
  "$php" -c "$dir/run/php.ini" -r '
    require $argv[1];
    $c = new JConfig();
    [$h, $sock] = explode(":", $c->host, 2);
    mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
    $db = new mysqli("localhost", $c->user, $c->password, $c->db, 0, $sock);
    $db->query("CREATE TABLE cp_bench_items (id INT NOT NULL PRIMARY KEY, owner INT NOT NULL,
      title VARCHAR(120) NOT NULL, body TEXT, price DECIMAL(10,2), created DATETIME NOT NULL,
      KEY (owner)) ENGINE=InnoDB");
    $db->query("INSERT INTO cp_bench_items SELECT seq, seq % 977,
      CONCAT(\"Item \", seq, \" it''s \", LEFT(MD5(seq), 12)),
      IF(seq % 10 = 0, NULL, REPEAT(SHA2(seq, 256), 2)), (seq % 100000) / 100,
      \"2024-01-01 00:00:00\" + INTERVAL seq SECOND FROM seq_1_to_" . (int)$argv[2]);
  ' "$dir/site/configuration.php" "$rows"
  cli stop "$id" >/dev/null
}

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

id="$(cli create --json 2>/dev/null | grep -o '"id": "pg-[0-9a-z]*"' | head -n1 | cut -d'"' -f4)"
[ -n "$id" ] || { echo "backup bench: create failed"; exit 1; }
echo "backup bench:"
measure "demo playground" "$id"
cli stop "$id" >/dev/null
fill "$id"
measure "demo playground with $rows more rows" "$id"
cli stop "$id" >/dev/null
rm -rf "$work"
