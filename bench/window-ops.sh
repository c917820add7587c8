#!/usr/bin/env bash
# The timing loop of bench/window.sh, run as the account that owns the
# playgrounds, inside a D-Bus session and a virtual display.
#   bench/window-ops.sh PROGRAM RUNS
set -euo pipefail
prog="$1"
runs="$2"
bin="$(dirname "$prog")"
work="$(mktemp -d "${TMPDIR:-/tmp}/pg-winbench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

now() { date +%s%N; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
cli() { "$prog" --cli "$@"; }
count() { cli list --json | grep -c '"id": "pg-' || true; }

# The first trace line is written right after the page drew its first
# Overview: the proof run starts only then.
first_draw() { # prints milliseconds
  local auto="$work/auto" t0 pid
  rm -rf "$auto"
  mkdir -p "$auto"
  printf '[{"count": ".card"}]\n' >"$auto/script.json"
  t0=$(now)
  CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto" CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=bench "$prog" >/dev/null 2>&1 &
  pid=$!
  while [ ! -s "$auto/trace.jsonl" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "window: the program ended before drawing" >&2
      return 1
    fi
    sleep 0.005
  done
  echo $((($(now) - t0) / 1000000))
  kill -TERM "$pid"
  wait "$pid" || true
}
list_ms() {
  local t0
  t0=$(now)
  cli list --json >/dev/null
  echo $((($(now) - t0) / 1000000))
}
report() {
  local name="$1" aim="$2"
  shift 2
  printf '%-36s median %6s ms   aim %-8s (%d runs)\n' "$name" "$(printf '%s\n' "$@" | median)" "$aim" "$#"
}

echo "window start:"
for n in 1 20; do
  while [ "$(count)" -lt "$n" ]; do cli create --start empty --json >/dev/null 2>&1; done
  draw=()
  list=()
  for _ in $(seq "$runs"); do
    draw+=("$(first_draw)")
    list+=("$(list_ms)")
  done
  report "start to first Overview ($n)" "< 1000" "${draw[@]}"
  report "  yardstick: --cli list --json ($n)" "" "${list[@]}"
done
"$bin/overview_bench" "$CORVANE_PLAYGROUND_ROOT" "$CORVANE_PLAYGROUND_HOME" 20
