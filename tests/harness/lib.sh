# Shared shell functions of the integration tests and the bundle tools.
#
# Source it (`. tests/harness/lib.sh`); it defines functions and variables
# only and changes no shell option of the caller.
#
# MariaDB and PHP-FPM refuse to run as root, while our machines and CI run as
# root. So everything that starts a server runs it under an unprivileged
# account (PG_TEST_USER, default "corvane-test"), created on first use. When
# the caller is not root, commands simply run as the caller.
#
# Interface (kept stable; other scripts and tests rely on it):
#
#   PG_TEST_USER                  the unprivileged account (set before
#                                 sourcing to use another one)
#   pg_ensure_user                creates the account when root and missing
#   pg_as_user CMD [ARG...]       runs CMD as the account (root), or directly
#                                 (not root); the environment is kept except
#                                 HOME, USER, LOGNAME and SHELL
#   pg_user_owns PATH...          gives PATH (recursively) to the account
#                                 when root; a no-op otherwise
#   pg_stage_root BUILD_DIR       copies the built program, the test programs
#                                 (BUILD_DIR/integration_tests, helpers/),
#                                 bundle/ and runtime/ into a fresh folder the
#                                 account can read; prints that folder:
#                                   <root>/bin/corvane-playground
#                                   <root>/bin/integration_tests (if built)
#                                   <root>/bin/helpers/...
#                                   <root>/bundle/, <root>/runtime/
#                                 so <root> is a CORVANE_PLAYGROUND_ROOT
#   pg_stage_run BUILD_DIR NAME   stages a root (pg_stage_root) and a fresh
#                                 home the account owns, and sets PG_ROOT,
#                                 PG_HOME and PG_PROGRAM; pg_run CMD... runs
#                                 CMD as the account with that root and home;
#                                 pg_run_cleanup stops the home's playgrounds
#                                 and removes both (for an EXIT trap)
#   pg_scratch_mariadb_start DIR  starts a throwaway MariaDB server as the
#                                 account, without networking, on DIR/db.sock
#                                 (DIR is made and given to the account; keep
#                                 its path short: sockets allow ~100 bytes).
#                                 Leaves in DIR:
#                                   db.sock        the socket
#                                   client.cnf     [client] options (socket,
#                                                  user root, password) for
#                                                  mariadb / mariadb-dump
#                                                  --defaults-extra-file=
#                                   root-password  the random root password
#                                   db.log         the server's log
#                                 Returns non-zero (log printed) if the server
#                                 does not answer within 60 s.
#   pg_scratch_mariadb_stop DIR   stops that server and waits for its end;
#                                 DIR stays for the caller to remove
#   pg_mariadb DIR [ARG...]       runs the mariadb client against DIR's server
#                                 as the account
#   pg_older_release ROOT         builds the older release (2026.9.0, which
#                                 today's release lists in update.from) with
#                                 tools/make-release.sh into ROOT, readable
#                                 by the account: the root that update tests
#                                 and benchmarks make their playgrounds with

PG_TEST_USER="${PG_TEST_USER:-corvane-test}"
PG_MARIADB_SHARE="${PG_MARIADB_SHARE:-/usr/share/mysql}"
PG_MARIADBD="${PG_MARIADBD:-/usr/sbin/mariadbd}"

pg_is_root() { [ "$(id -u)" -eq 0 ]; }

pg_ensure_user() {
  pg_is_root || return 0
  id -u "$PG_TEST_USER" >/dev/null 2>&1 && return 0
  useradd --create-home --shell /bin/bash "$PG_TEST_USER" >/dev/null 2>&1 ||
    id -u "$PG_TEST_USER" >/dev/null 2>&1 || {
    echo "harness: could not create the account $PG_TEST_USER" >&2
    return 1
  }
}

pg_as_user() {
  if pg_is_root; then
    pg_ensure_user || return 1
    runuser -u "$PG_TEST_USER" -- "$@"
  else
    "$@"
  fi
}

pg_user_owns() {
  pg_is_root || return 0
  pg_ensure_user || return 1
  chown -R "$PG_TEST_USER:" "$@"
}

pg_stage_root() {
  local build="$1" src root
  src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  if [ ! -x "$build/corvane-playground" ]; then
    echo "harness: $build/corvane-playground is not built" >&2
    return 1
  fi
  root="$(mktemp -d "${TMPDIR:-/tmp}/pg-root.XXXXXX")" || return 1
  mkdir -p "$root/bin"
  cp "$build/corvane-playground" "$root/bin/"
  # The window's module beside the program, where the program looks for it.
  [ -f "$build/corvane-playground-window.so" ] && cp "$build/corvane-playground-window.so" "$root/bin/"
  [ -x "$build/integration_tests" ] && cp "$build/integration_tests" "$root/bin/"
  [ -d "$build/helpers" ] && cp -r "$build/helpers" "$root/bin/helpers"
  [ -d "$src/bundle" ] && cp -r "$src/bundle" "$root/bundle"
  # The runtime holds links to the system's programs: copy them as links.
  [ -d "$src/runtime" ] && cp -a "$src/runtime" "$root/runtime"
  chmod -R a+rX "$root"
  chmod 0755 "$root"
  echo "$root"
}

pg_stage_run() {
  local build="$1" name="$2"
  PG_ROOT="$(pg_stage_root "$build")" || return 1
  PG_HOME="$(mktemp -d "${TMPDIR:-/tmp}/pg-$name-home.XXXXXX")" || return 1
  chmod 0755 "$PG_HOME"
  pg_user_owns "$PG_HOME" || return 1
  PG_PROGRAM="$PG_ROOT/bin/corvane-playground"
}

pg_run() {
  pg_as_user env HOME="$PG_HOME" TMPDIR="$PG_HOME" CORVANE_PLAYGROUND_ROOT="$PG_ROOT" \
    CORVANE_PLAYGROUND_HOME="$PG_HOME/pg" "$@"
}

pg_run_cleanup() {
  local dir
  for dir in "$PG_HOME"/pg/playgrounds/pg-*; do
    [ -d "$dir" ] && pg_run "$PG_PROGRAM" --cli stop "$(basename "$dir")" >/dev/null 2>&1
  done
  rm -rf "$PG_HOME" "$PG_ROOT"
}

pg_scratch_mariadb_start() {
  local dir="$1" pass i umask_old
  mkdir -p "$dir/data" "$dir/tmp" || return 1
  dir="$(cd "$dir" && pwd)"
  pass="$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  umask_old="$(umask)"
  umask 077
  printf '%s\n' "$pass" >"$dir/root-password"
  printf '[client]\nsocket=%s\nuser=root\npassword=%s\n' "$dir/db.sock" "$pass" >"$dir/client.cnf"
  umask "$umask_old"
  chmod 0700 "$dir"
  pg_user_owns "$dir" || return 1

  local args=(--no-defaults "--datadir=$dir/data" "--tmpdir=$dir/tmp"
    "--lc-messages-dir=$PG_MARIADB_SHARE" "--character-sets-dir=$PG_MARIADB_SHARE/charsets"
    "--log-error=$dir/db.log" "--pid-file=$dir/mariadbd.pid"
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --skip-log-bin
    --skip-name-resolve --skip-networking "--socket=$dir/db.sock")

  if [ ! -d "$dir/data/mysql" ]; then
    {
      printf 'create database if not exists mysql;\nuse mysql;\n'
      cat "$PG_MARIADB_SHARE/mysql_system_tables.sql" \
        "$PG_MARIADB_SHARE/mysql_system_tables_data.sql"
      printf '\nFLUSH PRIVILEGES;\n'
      printf "ALTER USER 'root'@'localhost' IDENTIFIED BY '%s';\n" "$pass"
      printf 'FLUSH PRIVILEGES;\n'
    } | pg_as_user "$PG_MARIADBD" "${args[@]}" --bootstrap >/dev/null 2>&1 || {
      echo "harness: the scratch database could not be initialised:" >&2
      tail -n 20 "$dir/db.log" >&2 2>/dev/null
      return 1
    }
  fi
  pg_as_user setsid "$PG_MARIADBD" "${args[@]}" </dev/null >/dev/null 2>&1 &
  for i in $(seq 1 600); do
    if [ -S "$dir/db.sock" ] &&
      pg_as_user mariadb "--defaults-extra-file=$dir/client.cnf" -N -e 'SELECT 1' >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "harness: the scratch database did not answer within 60 s:" >&2
  tail -n 20 "$dir/db.log" >&2 2>/dev/null
  return 1
}

pg_scratch_mariadb_stop() {
  local dir="$1" pid i
  [ -f "$dir/mariadbd.pid" ] || return 0
  pid="$(cat "$dir/mariadbd.pid" 2>/dev/null)"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  return 0
}

pg_mariadb() {
  local dir="$1"
  shift
  pg_as_user mariadb "--defaults-extra-file=$dir/client.cnf" "$@"
}

# The older release differs from today's in the core, the plugin, both apps
# and the template; the language is the same in both.
PG_OLDER_RELEASE_ARGS=(--release 2026.9.0 --sequence 20260900 --core 3.3.0
  --version plg_system_corvaneplayground=3.3.0 --version gallery=1.0.0 --version feedback=1.0.0
  --version corvanedemo=1.0.0 --from "")

pg_older_release() {
  local root="$1" src
  src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  bash "$src/tools/make-release.sh" --root "$root" "${PG_OLDER_RELEASE_ARGS[@]}" || return 1
  chmod a+rX "$root" "$root/runtime" 2>/dev/null
  chmod -R a+rX "$root/bundle"
}
