#!/usr/bin/env bash
# The release update of the older demo playground (made with the root of
# release 2026.9.0 that tools/make-release.sh builds) to today's release,
# stopped and running, as medians of several runs, with the time split into
# the backup, the install (core package, Joomla extensions, release marker,
# web start) and the app manager's uploads. Each part's time is read from
# the update's own progress lines, time-stamped as they arrive. Beside it,
# in the same run, the yardstick: a start and a stop of the same playground
# as it is (the servers that an update of a stopped playground starts too).
#   bench/update.sh [BUILD_DIR]     BENCH_RUNS=5 by default; aim: under 2 s
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

. "$here/lib.sh"

if [ -z "${PG_BENCH_INNER:-}" ]; then
  bench_stage "${1:-}" bench-update
  pg_older_release "$PG_HOME/older" >/dev/null || { echo "update bench: no older release"; exit 1; }
  bench_inner update.sh BENCH_RUNS="${BENCH_RUNS:-5}" PG_OLDER_ROOT="$PG_HOME/older"
  exit 0
fi

prog="$1"
runs="${BENCH_RUNS:-5}"
work="$(mktemp -d "${TMPDIR:-/tmp}/pg-bu.XXXXXX")"
cli() { "$prog" --cli "$@"; }

measure() { # label, "running" or "stopped"
  local label="$1" how="$2"
  local -a total backup install apps yard
  local i id
  for i in $(seq "$runs"); do
    id="$(CORVANE_PLAYGROUND_ROOT="$PG_OLDER_ROOT" new_id "$prog" create)"
    [ -n "$id" ] || { echo "update bench: create failed"; exit 1; }
    stamped "$work/y.log" sh -c "\"$prog\" --cli start $id --keep && \"$prog\" --cli stop $id"
    yard+=("$(between "$work/y.log" "<begin>" "<end>")")
    [ "$how" = running ] && cli start "$id" --keep >/dev/null
    stamped "$work/u.log" cli update "$id"
    grep -q "updated $id from" "$work/u.log" || { echo "update failed:"; cat "$work/u.log"; exit 1; }
    total+=("$(between "$work/u.log" "<begin>" "<end>")")
    backup+=("$(between "$work/u.log" "backup: database" "backup 2")")
    install+=("$(between "$work/u.log" "update: packages" "update: apps")")
    apps+=("$(between "$work/u.log" "update: apps" "updated $id from")")
    cli delete "$id" --yes >/dev/null
  done
  printf '%s (median of %d runs):\n' "$label" "$runs"
  printf '  update   %7.3f s   backup %7.3f s   install %7.3f s   app manager %7.3f s   aim < 2 s\n' \
    "$(printf '%s\n' "${total[@]}" | median)" "$(printf '%s\n' "${backup[@]}" | median)" \
    "$(printf '%s\n' "${install[@]}" | median)" "$(printf '%s\n' "${apps[@]}" | median)"
  printf '  yardstick: start and stop of the same playground %7.3f s\n' \
    "$(printf '%s\n' "${yard[@]}" | median)"
}

echo "update bench (2026.9.0 to today's release):"
measure "stopped demo playground" stopped
measure "running demo playground" running
rm -rf "$work"
