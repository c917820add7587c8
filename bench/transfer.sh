#!/usr/bin/env bash
# Export and import of playgrounds, each beside its yardstick in the same
# run, as medians of several runs:
#   - the demo playground as created;
#   - the same with one more table of 200,000 generated rows.
# Export is measured on the running playground and on the stopped one (which
# starts its database for the copy); its yardstick is mariadb-dump | gzip of
# the running server plus tar -czf of site/ and private/. Import's yardstick
# is a create plus gunzip | mariadb of the export's own dump into a new
# database of the created playground.
#   bench/transfer.sh [BUILD_DIR]     BENCH_RUNS=5, BENCH_ROWS=200000 by default
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

. "$here/lib.sh"

if [ -z "${PG_BENCH_INNER:-}" ]; then
  bench_stage "${1:-}" bench-transfer
  bench_inner transfer.sh BENCH_RUNS="${BENCH_RUNS:-5}" BENCH_ROWS="${BENCH_ROWS:-200000}"
  exit 0
fi

prog="$1"
runs="${BENCH_RUNS:-5}"
rows="${BENCH_ROWS:-200000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/pg-bt.XXXXXX")"
trap 'rm -rf "$work"' EXIT
php="$(dirname "$prog")/../runtime/linux-$(uname -m)/php/php"
cli() { "$prog" --cli "$@"; }
seconds() { # command...: the wall time of one run, its output discarded
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
dir() { echo "$HOME/pg/playgrounds/$1"; }
# The database's connection from the site's configuration.php.
conn() { # id field: socket, user, password, db
  "$php" -r 'require $argv[1]; $c = new JConfig();
    $f = ["socket" => explode(":", $c->host, 2)[1], "user" => $c->user,
          "password" => $c->password, "db" => $c->db];
    echo $f[$argv[2]];' "$(dir "$1")/site/configuration.php" "$2"
}
root_password() {
  "$php" -r 'echo json_decode(file_get_contents($argv[1]), true)["database"]["rootPassword"];' \
    "$(dir "$1")/credentials.json"
}

export_yardstick() { # id
  local d
  d="$(dir "$1")"
  mariadb-dump --socket="$(conn "$1" socket)" -u "$(conn "$1" user)" -p"$(conn "$1" password)" \
    --single-transaction "$(conn "$1" db)" | gzip >"$work/yard.sql.gz"
  tar -czf "$work/yard.tar.gz" -C "$d" site private
}

import_yardstick() { # export file
  local id
  id="$(new_id "$prog" create)"
  [ -n "$id" ] || { echo "create failed" >&2; return 1; }
  cli start "$id" >/dev/null
  mariadb --socket="$(conn "$id" socket)" -u root -p"$(root_password "$id")" \
    -e "CREATE DATABASE yard CHARACTER SET utf8mb4"
  tar -xOf "$1" db.sql.gz | gunzip | mariadb --socket="$(conn "$id" socket)" -u root \
    -p"$(root_password "$id")" yard
  cli stop "$id" >/dev/null
  cli delete "$id" --yes >/dev/null
}

import_once() { # export file
  local id
  id="$(new_id "$prog" import --file "$1")"
  [ -n "$id" ] || { echo "import failed" >&2; return 1; }
  cli delete "$id" --yes >/dev/null
}

measure() { # label id
  local label="$1" id="$2" i size
  local -a er es ey ii iy
  for i in $(seq "$runs"); do
    cli start "$id" >/dev/null
    er+=("$(seconds cli export "$id" --out "$work/x.corvane-playground")")
    ey+=("$(seconds export_yardstick "$id")")
    cli stop "$id" >/dev/null
    es+=("$(seconds cli export "$id" --out "$work/x.corvane-playground")")
    ii+=("$(seconds import_once "$work/x.corvane-playground")")
    iy+=("$(seconds import_yardstick "$work/x.corvane-playground")")
  done
  size="$(du -m "$work/x.corvane-playground" | cut -f1)"
  printf '%s (export file %s MiB, median of %d runs):\n' "$label" "$size" "$runs"
  printf '  export, running  %7.3f s   yardstick mariadb-dump | gzip + tar  %7.3f s\n' \
    "$(printf '%s\n' "${er[@]}" | median)" "$(printf '%s\n' "${ey[@]}" | median)"
  printf '  export, stopped  %7.3f s   (aim for the demo: under 1.5 s)\n' \
    "$(printf '%s\n' "${es[@]}" | median)"
  printf '  import           %7.3f s   yardstick create + gunzip | mariadb  %7.3f s\n' \
    "$(printf '%s\n' "${ii[@]}" | median)" "$(printf '%s\n' "${iy[@]}" | median)"
  # The runs' own ratios, each of a pair measured side by side.
  printf '  export ratio %.2f (aim <= 1.50)   import ratio %.2f (aim <= 0.60)\n' \
    "$(ratios er ey | median)" "$(ratios ii iy | median)"
}

ratios() { # name of the array of ours, of the yardstick's
  local -n a="$1" b="$2"
  local i
  for i in "${!a[@]}"; do awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN { printf "%.4f\n", x / y }'; done
}

id="$(new_id "$prog" create)"
[ -n "$id" ] || { echo "transfer bench: create failed"; exit 1; }
echo "transfer bench:"
measure "demo playground" "$id"
fill "$prog" "$id" "$rows"
measure "demo playground with $rows more rows" "$id"
cli stop "$id" >/dev/null
