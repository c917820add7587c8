#!/usr/bin/env bash
# Runs GoogleTest cases of the integration suite while other homes start and
# stop playgrounds as fast as they can, all choosing web ports from the same
# range: the contention of a full test run (or of several accounts on one
# machine), made constant, so that a fault of the port choice shows in a few
# runs instead of one full run in four.
#
#   tests/harness/port-contention.sh BUILD_DIR FILTER [REPEATS] [NEIGHBOURS]
#
# FILTER is a --gtest_filter; the cases run REPEATS times (10 by default)
# beside NEIGHBOURS homes (12 by default), each starting and stopping one
# empty playground in a loop. Prints how many repetitions passed and exits
# non-zero when any failed; the failing output is kept in
# BUILD_DIR/contention-<i>.log.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$repo/tests/harness/lib.sh"

build="$(cd "${1:?build folder}" && pwd)"
filter="${2:?gtest filter}"
repeats="${3:-10}"
neighbours="${4:-12}"
[[ "$repeats" =~ ^[1-9][0-9]*$ ]] || { echo "contention: REPEATS must be a positive number"; exit 2; }
[[ "$neighbours" =~ ^[0-9]+$ ]] || { echo "contention: NEIGHBOURS must be a number"; exit 2; }

pg_ensure_user || exit 1
root="$(pg_stage_root "$build")" || exit 1
work="$(mktemp -d "${TMPDIR:-/tmp}/pg-contention.XXXXXX")"
chmod 0755 "$work"
pg_user_owns "$work"
program="$root/bin/corvane-playground"

as_home() { # home, command...
  local home="$1"
  shift
  pg_as_user env HOME="$home" TMPDIR="$home/tmp" CORVANE_PLAYGROUND_ROOT="$root" \
    CORVANE_PLAYGROUND_HOME="$home/pg" "$@"
}

declare -a loops=()
cleanup() {
  local pid home dir
  for pid in "${loops[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null; done
  for home in "$work"/n-*; do
    for dir in "$home"/pg/playgrounds/pg-*; do
      [ -d "$dir" ] && as_home "$home" "$program" --cli stop "$(basename "$dir")" >/dev/null 2>&1
    done
  done
  rm -rf "$root" "$work"
}
trap cleanup EXIT

# One playground per neighbour home, made at once.
declare -a ids=()
for ((n = 1; n <= neighbours; n++)); do
  mkdir -p "$work/n-$n/tmp"
  pg_user_owns "$work/n-$n"
  as_home "$work/n-$n" "$program" --cli create --name "n$n" --start empty --json \
    >"$work/n-$n/create.json" 2>"$work/n-$n/create.err" &
done
wait
for ((n = 1; n <= neighbours; n++)); do
  id="$(grep -o '"id": "pg-[0-9a-z]*"' "$work/n-$n/create.json" | head -n 1 | cut -d'"' -f4)"
  [ -n "$id" ] || { echo "contention: neighbour $n could not be made:"; cat "$work/n-$n/create.err"; exit 1; }
  as_home "$work/n-$n" "$program" --cli stop "$id" >/dev/null 2>&1
  ids+=("$id")
done

# Each neighbour starts and stops its playground until told to end, each
# start choosing afresh (as a new playground does: every test's is new) so
# that all of them go for the lowest free ports; a failed start is counted,
# not fatal.
for ((n = 1; n <= neighbours; n++)); do
  (
    trap 'exit 0' TERM
    record="$work/n-$n/pg/playgrounds/${ids[$((n - 1))]}/playground.json"
    while :; do
      pg_as_user sed -i -E 's/^(\t+"web": )[0-9]+/\10/' "$record"
      as_home "$work/n-$n" "$program" --cli start "${ids[$((n - 1))]}" >/dev/null 2>>"$work/n-$n/start.err" ||
        echo x >>"$work/n-$n/failed"
      as_home "$work/n-$n" "$program" --cli stop "${ids[$((n - 1))]}" >/dev/null 2>&1
    done
  ) &
  loops+=("$!")
done
echo "contention: $neighbours neighbours starting and stopping, load $(cut -d' ' -f1-3 /proc/loadavg)"

passed=0
for ((i = 1; i <= repeats; i++)); do
  d="$work/test-$i"
  mkdir -p "$d/home" "$d/tmp"
  pg_user_owns "$d"
  if (cd "$d" && pg_as_user env HOME="$d/home" CORVANE_PLAYGROUND_HOME="$d/home/playgrounds-home" \
    CORVANE_PLAYGROUND_ROOT="$root" PG_TEST_PROGRAM="$program" PG_TEST_HELPERS="$root/bin/helpers" \
    TMPDIR="$d/tmp" timeout --kill-after=30 900 "$root/bin/integration_tests" --gtest_color=no \
    --gtest_filter="$filter") >"$d/out" 2>&1; then
    passed=$((passed + 1))
    echo "contention: run $i passed"
  else
    cp "$d/out" "$build/contention-$i.log"
    echo "contention: run $i failed, see $build/contention-$i.log:"
    grep -E '^\[  FAILED  \]|Failure|error:' "$d/out" | head -n 20
  fi
done
failed_starts=$(cat "$work"/n-*/failed 2>/dev/null | wc -l)
echo "contention: neighbours' failed starts: $failed_starts"
cat "$work"/n-*/start.err 2>/dev/null | sort | uniq -c | sort -rn | head -n 5
echo "contention: $passed of $repeats runs passed"
[ "$passed" = "$repeats" ]
