#!/usr/bin/env bash
# Database tool against the MariaDB client programs on the same data.
#
#   bench/dbtool.sh [rows] [runs]        (defaults: 200000 rows, 5 runs)
#
# Starts a throwaway MariaDB server (socket only) in a temporary folder,
# fills one table with generated rows, then times, each `runs` times:
#   dump:  php db-tool.php dump         vs  mariadb-dump --single-transaction | gzip -6
#   load:  php db-tool.php load         vs  gunzip | mariadb
# and prints the medians and their ratios. Aims: dump within 0.7x, load
# within 0.75x (bench/figures.py measures the same on a playground's own
# server, with its small buffer pool, where the aims are set). MariaDB refuses to run as root, so as root the work runs under
# an unprivileged account (PG_BENCH_USER, default corvane-bench).
set -euo pipefail

rows="${1:-200000}"
runs="${2:-5}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ "$(id -u)" -eq 0 ] && [ -z "${PG_BENCH_INNER:-}" ]; then
  user="${PG_BENCH_USER:-corvane-bench}"
  id -u "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
  work="$(mktemp -d /tmp/pgbench-XXXXXX)"
  cp "$here/dbtool.sh" "$here/../src/engine/db-tool.php" "$work/"
  chown -R "$user" "$work"
  status=0
  runuser -u "$user" -- env PG_BENCH_INNER="$work" bash "$work/dbtool.sh" "$rows" "$runs" || status=$?
  rm -rf "$work"
  exit "$status"
fi

work="${PG_BENCH_INNER:-$(mktemp -d /tmp/pgbench-XXXXXX)}"
tool="$work/db-tool.php"
[ -f "$tool" ] || cp "$here/../src/engine/db-tool.php" "$tool"

mariadbd="${PG_MARIADBD:-/usr/sbin/mariadbd}"
share="${PG_MARIADB_SHARE:-/usr/share/mysql}"
php="${PG_PHP:-/usr/bin/php8.2}"
sock="$work/s.sock"
rootpw="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
sitepw="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
mkdir -p "$work/data" "$work/tmp"
printf 'extension_dir = /usr/lib/php/20220829\nextension = mysqlnd\nextension = mysqli\n' >"$work/php.ini"

args=(--no-defaults --basedir=/usr --lc-messages-dir="$share" --character-sets-dir="$share/charsets"
  --log-error="$work/db.log" --pid-file="$work/mariadbd.pid" --innodb-log-file-size=48M
  --max-connections=40 --skip-log-bin --skip-name-resolve --datadir="$work/data" --tmpdir="$work/tmp"
  --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci
  --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit=1 --skip-networking
  --socket="$sock")

{
  printf 'create database if not exists mysql;\nuse mysql;\n'
  for f in mysql_system_tables.sql mysql_performance_tables.sql mysql_system_tables_data.sql \
    fill_help_tables.sql maria_add_gis_sp_bootstrap.sql; do
    cat "$share/$f"
    echo
  done
  cat <<SQL
FLUSH PRIVILEGES;
ALTER USER 'root'@'localhost' IDENTIFIED BY '$rootpw';
CREATE DATABASE site CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER 'site'@'localhost' IDENTIFIED BY '$sitepw';
GRANT ALL PRIVILEGES ON site.* TO 'site'@'localhost';
GRANT ALL PRIVILEGES ON \`copy\`.* TO 'site'@'localhost';
FLUSH PRIVILEGES;
SQL
} | "$mariadbd" "${args[@]}" --bootstrap >/dev/null 2>&1

"$mariadbd" "${args[@]}" >/dev/null 2>&1 &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  [ -n "${PG_BENCH_INNER:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

export MYSQL_PWD="$rootpw"
client=(mariadb --no-defaults --socket="$sock" --user=root)
for _ in $(seq 1 600); do
  "${client[@]}" -e 'SELECT 1' >/dev/null 2>&1 && break
  sleep 0.1
done

echo "dbtool bench: generating $rows rows"
"${client[@]}" site <<SQL
CREATE TABLE items (
  id INT NOT NULL PRIMARY KEY,
  owner INT NOT NULL,
  title VARCHAR(120) NOT NULL,
  body TEXT,
  price DECIMAL(10,2),
  ratio DOUBLE,
  created DATETIME NOT NULL,
  flags VARBINARY(16),
  KEY (owner)
) ENGINE=InnoDB;
INSERT INTO items
SELECT seq, seq % 977, CONCAT('Item ', seq, ' it''s "quoted"; ', LEFT(MD5(seq), 12)),
       IF(seq % 10 = 0, NULL, CONCAT(REPEAT(SHA2(seq, 256), 2), '\n', 'line two \\\\ end')),
       (seq % 100000) / 100, seq / 7, '2024-01-01 00:00:00' + INTERVAL seq SECOND,
       UNHEX(LEFT(MD5(seq), 16))
FROM seq_1_to_$rows;
SQL

# As the supervisor runs it: nothing inherited, the password in the
# environment only (`env -i PG_PASS=...` would show it in env's arguments).
toolrun() { # db command file
  (
    while IFS= read -r v; do unset "$v" 2>/dev/null || true; done < <(compgen -e)
    export PATH=/usr/bin:/bin PHP_INI_SCAN_DIR= TMPDIR="$work/tmp" PG_SOCKET="$sock" PG_USER=site \
      PG_PASS="$sitepw" PG_NAME="$1" PG_PREFIX=cp_
    exec "$php" -c "$work/php.ini" -d memory_limit=512M -d max_execution_time=0 "$tool" "$2" "$3" >/dev/null
  )
}
fresh() { "${client[@]}" -e 'DROP DATABASE IF EXISTS `copy`; CREATE DATABASE `copy`'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", b - a }'; }
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

: >"$work/t_tdump"; : >"$work/t_mdump"; : >"$work/t_tload"; : >"$work/t_mload"
for i in $(seq 1 "$runs"); do
  a=$(now); toolrun site dump "$work/tool.sql.gz"; b=$(now)
  elapsed "$a" "$b" >>"$work/t_tdump"
  a=$(now); mariadb-dump --no-defaults --socket="$sock" --user=root --single-transaction site |
    gzip -6 >"$work/md.sql.gz"; b=$(now)
  elapsed "$a" "$b" >>"$work/t_mdump"
  fresh; a=$(now); toolrun copy load "$work/tool.sql.gz"; b=$(now)
  elapsed "$a" "$b" >>"$work/t_tload"
  fresh; a=$(now); gunzip <"$work/md.sql.gz" | "${client[@]}" copy; b=$(now)
  elapsed "$a" "$b" >>"$work/t_mload"
  echo "dbtool bench: run $i of $runs done"
done

td=$(median <"$work/t_tdump"); md=$(median <"$work/t_mdump")
tl=$(median <"$work/t_tload"); ml=$(median <"$work/t_mload")
printf 'dbtool bench (%s rows, median of %s runs; dump %s KiB, mariadb-dump %s KiB)\n' "$rows" "$runs" \
  "$(($(stat -c %s "$work/tool.sql.gz") / 1024))" "$(($(stat -c %s "$work/md.sql.gz") / 1024))"
awk -v td="$td" -v md="$md" -v tl="$tl" -v ml="$ml" 'BEGIN {
  printf "  dump: tool %6.2f s  mariadb-dump|gzip -6 %6.2f s  ratio %.2f (aim <= 0.70)\n", td, md, td / md
  printf "  load: tool %6.2f s  gunzip|mariadb       %6.2f s  ratio %.2f (aim <= 0.75)\n", tl, ml, tl / ml
}'
