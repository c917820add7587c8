#!/usr/bin/env bash
# Runs one integration suite N times and prints how often it passed, so that
# a flaky test is found rather than hoped away:
#
#   tests/harness/repeat.sh BUILD_DIR N SUITE
#
# SUITE is one of the harness's suites (bundle, site, window,
# integration_tests). With STRESS=1 every repetition runs under
# `stress-ng --cpu <cores>`, a machine as busy as it gets. The output of a
# failed repetition is kept in BUILD_DIR/repeat-<suite>-<i>.log.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:?build folder}"
n="${2:-5}"
suite="${3:-window}"
[[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "repeat: N must be a positive number, not \"$n\""; exit 2; }
case "$suite" in
  bundle | site | window | integration_tests) ;;
  *) echo "repeat: unknown suite \"$suite\" (bundle, site, window, integration_tests)"; exit 2 ;;
esac

stress_pid=""
stop_stress() { [ -n "$stress_pid" ] && kill -TERM "$stress_pid" 2>/dev/null && wait "$stress_pid" 2>/dev/null; stress_pid=""; }
trap stop_stress EXIT
if [ "${STRESS:-0}" = 1 ]; then
  command -v stress-ng >/dev/null || { echo "repeat: stress-ng is missing (make deps)"; exit 2; }
  # The load average lags a minute behind stress-ng's start, so the harness
  # would take the machine for idle at the first repetition: the waits are
  # scaled for the demand stress-ng adds (one more core's worth per core).
  if [ -z "${PG_TIME_FACTOR:-}" ]; then
    PG_TIME_FACTOR="$(awk -v c="$(nproc)" '{ f = ($1 + c) / c; if (f > 6) f = 6; printf "%.1f", f }' /proc/loadavg)"
    export PG_TIME_FACTOR
  fi
  stress-ng --cpu "$(nproc)" --quiet >/dev/null 2>&1 &
  stress_pid=$!
  echo "repeat: under stress-ng --cpu $(nproc), time factor $PG_TIME_FACTOR"
fi

passed=0
for ((i = 1; i <= n; i++)); do
  log="$build/repeat-$suite-$i.log"
  start=$SECONDS
  PG_SUITES="$suite" bash "$repo/tests/harness/run-integration.sh" "$build" >"$log" 2>&1
  rc=$?
  if [ "$rc" = 0 ]; then
    passed=$((passed + 1))
    echo "repeat $i of $n: passed ($((SECONDS - start)) s, $(tail -n 1 "$log"))"
    rm -f "$log"
  else
    echo "repeat $i of $n: FAILED ($((SECONDS - start)) s), log kept in $log:"
    grep -E '^(not ok|FAIL|\[  FAILED  \]|failed:|  [a-z_0-9-]+ +[0-9]+ passed)' "$log" | head -n 40
  fi
done
stop_stress
echo "repeat: $suite passed $passed of $n"
[ "$passed" = "$n" ]
