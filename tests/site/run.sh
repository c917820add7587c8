#!/usr/bin/env bash
# Tests of the development stand-in site against real servers: a scratch
# MariaDB loaded with the bundle's start content, PHP-FPM and Caddy on
# 127.0.0.1, all run as the harness's unprivileged account.
#
#   tests/site/run.sh [ROOT]     ROOT holds bundle/ and runtime/ (default:
#                                the project root); prints "N passed, N failed"
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
root="${1:-$repo}"
. "$repo/tests/harness/lib.sh"

bundle="$root/bundle"
rt="$root/runtime/linux-x86_64"
for f in "$bundle/site/index.php" "$bundle/start/demo/db.sql.gz" "$rt/php/php" "$rt/php/php-fpm" \
  "$rt/caddy/caddy" "$rt/mariadb/bin/mariadbd"; do
  if [ ! -e "$f" ]; then
    echo "site tests: $f is missing (run make bundle)"
    echo "site: 0 passed, 1 failed"
    exit 1
  fi
done

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

w="$(mktemp -d /tmp/pgsite.XXXXXX)"
chmod 0755 "$w"
php_pid=""
web_pid=""
stop_pidfile() { # the servers run under runuser: end them by their own pid files
  local pid
  pid="$(cat "$1" 2>/dev/null)" || return 0
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
}
cleanup() {
  stop_pidfile "$w/pg/run/caddy.pid"
  stop_pidfile "$w/pg/run/php-fpm.pid"
  pg_scratch_mariadb_stop "$w/db"
  [ -n "$web_pid" ] && wait "$web_pid" 2>/dev/null
  [ -n "$php_pid" ] && wait "$php_pid" 2>/dev/null
  if [ "${PG_KEEP:-}" = 1 ]; then echo "kept $w"; else rm -rf "$w"; fi
}
trap cleanup EXIT

# Every PHP file parses.
lint_failed=0
while IFS= read -r -d '' f; do
  if ! out="$("$rt/php/php" -n -l "$f" 2>&1)"; then
    echo "$out"
    lint_failed=1
  fi
done < <(find "$bundle/site" "$here" $([ -d "$repo/devbundle" ] && echo "$repo/devbundle") -name '*.php' -print0)
check "php -l passes for every PHP file" test "$lint_failed" = 0

# The closed folders hold files, so the web server's refusals can be tested.
for d in images/corvane-private administrator/logs administrator/components/com_corvane/addons \
  administrator/components/com_corvane/templates administrator/components/com_corvane/data; do
  check "site/$d holds files" test -n "$(find "$bundle/site/$d" -type f | head -n 1)"
done

rnd() { head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
pg="$w/pg"
mkdir -p "$pg/private/signin" "$pg/tmp" "$pg/logs" "$pg/run"
cp -r "$bundle/site" "$pg/site"
rm -f "$pg/site/.corvane-release"
dbpass="Db$(rnd)"
id="pg-sitetest$(rnd | cut -c1-6)"
cat >"$pg/credentials.json" <<EOF
{
	"format": 1,
	"admin": {"username": "admin", "password": "", "email": "admin@playground.invalid"},
	"database": {"name": "corvane", "user": "corvane", "password": "$dbpass", "rootPassword": ""},
	"joomlaSecret": "$(rnd)",
	"signInKey": "$(rnd)$(rnd)"
}
EOF
chmod 0600 "$pg/credentials.json"

# The database: the demo start loaded with the mariadb client.
if ! pg_scratch_mariadb_start "$w/db"; then
  bad "scratch database starts"
  echo "site: $pass passed, $fail failed"
  exit 1
fi
pg_mariadb "$w/db" -e "CREATE DATABASE corvane CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
  CREATE USER 'corvane'@'localhost' IDENTIFIED BY '$dbpass';
  GRANT ALL PRIVILEGES ON corvane.* TO 'corvane'@'localhost'; FLUSH PRIVILEGES;"

# Start content: loads with mariadb, comes out of mariadb-dump again, and the
# reloaded copy has the same table checksums.
for start in demo empty; do
  check "$start start begins with mariadb-dump's sandbox line" \
    test "$(zcat "$bundle/start/$start/db.sql.gz" | head -n 1 | tr -d ' ')" = '/*M!999999\-enablethesandboxmode*/'
  check "$start files.tar.gz is a readable archive" tar -tzf "$bundle/start/$start/files.tar.gz" >/dev/null
  pg_mariadb "$w/db" -e "CREATE DATABASE s_$start; CREATE DATABASE r_$start;"
  if zcat "$bundle/start/$start/db.sql.gz" | pg_mariadb "$w/db" "s_$start"; then
    ok "$start start content loads with mariadb"
    if pg_as_user mariadb-dump "--defaults-extra-file=$w/db/client.cnf" --hex-blob --single-transaction "s_$start" |
      pg_mariadb "$w/db" "r_$start"; then
      ok "$start start content comes out of mariadb-dump and loads again"
      tables="$(pg_mariadb "$w/db" -N -e "SELECT GROUP_CONCAT(CONCAT('s_$start.', table_name)) FROM information_schema.tables WHERE table_schema='s_$start' AND table_type='BASE TABLE'")"
      a="$(pg_mariadb "$w/db" -N -e "CHECKSUM TABLE $tables EXTENDED" | awk '{print $2}')"
      b="$(pg_mariadb "$w/db" -N -e "CHECKSUM TABLE ${tables//s_$start./r_$start.} EXTENDED" | awk '{print $2}')"
      check "$start start content is the same after dump and reload" test "$a" = "$b"
    else
      bad "$start start content comes out of mariadb-dump and loads again"
    fi
  else
    bad "$start start content loads with mariadb"
  fi
done
zcat "$bundle/start/demo/db.sql.gz" | pg_mariadb "$w/db" corvane

# The site's configuration, PHP's and the web server's, as the supervisor
# would write them (the web server's rules are the test's own, minimal).
sed -e "s|{{DB_PREFIX}}|cp_|" -e "s|{{DB_HOST}}|localhost:$w/db/db.sock|" -e "s|{{DB_NAME}}|corvane|" \
  -e "s|{{DB_USER}}|corvane|" -e "s|{{DB_PASSWORD}}|$dbpass|" -e "s|{{SECRET}}|$(rnd)|" \
  -e "s|{{TMP_PATH}}|$pg/site/tmp|" -e "s|{{LOG_PATH}}|$pg/site/administrator/logs|" \
  -e "s|{{SITENAME}}|Site test|" "$bundle/config/configuration.php.tpl" >"$pg/site/configuration.php"
check "configuration.php.tpl uses only the nine placeholders" \
  test -z "$(grep -o '{{[A-Z_]*}}' "$bundle/config/configuration.php.tpl" |
    grep -v -E '\{\{(DB_PREFIX|DB_HOST|DB_NAME|DB_USER|DB_PASSWORD|SECRET|TMP_PATH|LOG_PATH|SITENAME)\}\}')"
{
  echo "; written by the site tests"
  sed -e "s|{{LOGS}}|$pg/logs|g" -e "s|{{TMP}}|$pg/tmp|g" "$bundle/config/php.ini.tpl" | grep -v '^\['
} >"$pg/run/php.ini"
cat >"$pg/run/php-fpm.conf" <<EOF
[global]
daemonize = no
error_log = $pg/logs/php.log
pid = $pg/run/php-fpm.pid
[$id]
listen = $pg/run/php.sock
listen.mode = 0600
pm = static
pm.max_children = 2
catch_workers_output = yes
clear_env = no
EOF
port="$("$rt/php/php" -n -r '$s = stream_socket_server("tcp://127.0.0.1:0"); echo explode(":", stream_socket_get_name($s, false))[1];')"
cat >"$pg/run/Caddyfile" <<EOF
{
	admin off
	auto_https off
}
http://:$port {
	bind 127.0.0.1
	root * "$pg/site"
	header X-Corvane-Playground "$id"
	route {
		php_fastcgi "unix/$pg/run/php.sock"
		file_server
	}
}
EOF
pg_user_owns "$pg"

phpenv=(env -i PATH=/usr/bin:/bin "HOME=$w" PHP_INI_SCAN_DIR= "TMPDIR=$pg/tmp" "TMP=$pg/tmp" "TEMP=$pg/tmp"
  "CORVANE_DATA_DIR=$pg/private" "CORVANE_PLAYGROUND=$id" CORVANE_DISTRIBUTION=linux)
(cd "$pg/site" && pg_as_user "${phpenv[@]}" "$rt/php/php-fpm" -F -y "$pg/run/php-fpm.conf" -c "$pg/run/php.ini" \
  >"$w/php-fpm.out" 2>&1) &
php_pid=$!
(cd "$pg/run" && pg_as_user env -i PATH=/usr/bin:/bin "HOME=$w" "XDG_DATA_HOME=$pg/run/caddy" \
  "XDG_CONFIG_HOME=$pg/run/caddy" "$rt/caddy/caddy" run --config "$pg/run/Caddyfile" --adapter caddyfile --pidfile "$pg/run/caddy.pid" \
  >"$w/caddy.out" 2>&1) &
web_pid=$!

# The PHP driver checks the site over HTTP and its command line. It runs from
# a copy: the account may not be able to enter the checkout.
cp "$here/site_test.php" "$w/site_test.php"
chmod 0644 "$w/site_test.php"
pg_as_user "${phpenv[@]}" "SITE_URL=http://127.0.0.1:$port" "PG_DIR=$pg" "PHP_BIN=$rt/php/php" \
  "BUNDLE=$bundle" "DB_SOCKET=$w/db/db.sock" "DB_PASS=$dbpass" \
  "$rt/php/php" -c "$pg/run/php.ini" "$w/site_test.php" >"$w/driver.out" 2>&1
driver=$?
cat "$w/driver.out"
p="$(sed -n 's/^driver: \([0-9]*\) passed, \([0-9]*\) failed$/\1/p' "$w/driver.out")"
f="$(sed -n 's/^driver: \([0-9]*\) passed, \([0-9]*\) failed$/\2/p' "$w/driver.out")"
if [ -z "$p" ]; then
  bad "the site test driver ran to its end (exit $driver)"
  tail -n 20 "$pg/logs/php.log" "$w/php-fpm.out" "$w/caddy.out" 2>/dev/null
else
  pass=$((pass + p))
  fail=$((fail + f))
  [ "$f" = 0 ] || tail -n 20 "$pg/logs/php.log" 2>/dev/null
fi

# After the driver's pages, the pool's opcode cache is loaded and holds the
# site's front script, served from it again; and no shared interned strings
# buffer takes memory that every running playground pays for at start.
printf '%s\n' '<?php $s = function_exists("opcache_get_status") ? opcache_get_status(false) : false;' \
  'if (!$s) { echo "none"; return; }' \
  '$i = $s["interned_strings_usage"]["buffer_size"] ?? 0;' \
  'echo ($s["opcache_enabled"] ? "on" : "off"), " ", opcache_is_script_cached(__DIR__ . "/index.php") ? "cached" : "not-cached",' \
  '  " ", $s["opcache_statistics"]["hits"], " ", $i;' \
  >"$pg/site/opcache-probe.php"
chmod 0644 "$pg/site/opcache-probe.php"
opcache="$("$rt/php/php" -n -r 'echo @file_get_contents($argv[1]);' "http://127.0.0.1:$port/opcache-probe.php")"
rm -f "$pg/site/opcache-probe.php"
cache_serves() { # "on cached HITS INTERNED-BUFFER-BYTES"
  local state cached hits interned
  read -r state cached hits interned <<<"$1"
  [ "$state" = on ] && [ "$cached" = cached ] && [ "${hits:-0}" -gt 0 ] && [ "$interned" = 0 ]
}
check "the site's PHP pool serves the site from the opcode cache, without a shared strings buffer ($opcache)" \
  cache_serves "$opcache"

# Without its database the site is not ready, and says so.
pg_scratch_mariadb_stop "$w/db"
ready="$("$rt/php/php" -n -r '
  $ctx = stream_context_create(["http" => ["ignore_errors" => true, "timeout" => 30]]);
  $body = @file_get_contents($argv[1], false, $ctx);
  echo ($http_response_header[0] ?? "none"), " ", $body === false ? "" : trim($body);' \
  "http://127.0.0.1:$port/index.php?option=com_ajax&plugin=corvaneplayground&group=system&format=json&task=ready")"
not_ready() { # status line and body: not 200, and "ready" false
  case "$1" in "HTTP/1.1 200"* | none*) return 1 ;; esac
  [[ "$1" == *'"ready":false'* ]]
}
check "without its database the ready endpoint answers not ready" not_ready "$ready"

echo "site: $pass passed, $fail failed"
[ "$fail" = 0 ]
