#!/usr/bin/env bash
# The timing loop of bench/run.sh, run as the account that owns the
# playgrounds: create (demo), start, status and stop of fresh playgrounds,
# and the raw servers' own start for comparison.
#   bench/ops.sh PROGRAM RUNS
set -euo pipefail
prog="$1"
runs="$2"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
since() { echo "$(now) - $1" | bc -l; }
cli() { "$prog" --cli "$@"; }

declare -a create start stop status
for _ in $(seq "$runs"); do
  t=$(now)
  id="$(cli create --json 2>/dev/null | grep -o '"id": "pg-[0-9a-z]*"' | head -n1 | cut -d'"' -f4)"
  create+=("$(since "$t")")
  t=$(now); cli start "$id" >/dev/null 2>&1; start+=("$(since "$t")")
  for _ in 1 2 3 4 5; do
    t=$(now); cli status "$id" >/dev/null; status+=("$(since "$t")")
  done
  t=$(now); cli stop "$id" >/dev/null; stop+=("$(since "$t")")
done

report() {
  local name="$1" aim="$2"
  shift 2
  printf '%-16s median %7.3f s   aim %-8s (%d runs)\n' "$name" "$(printf '%s\n' "$@" | median)" "$aim" "$#"
}
echo "playground operations:"
report "create (demo)" "< 4 s" "${create[@]}"
report "start" "< 1 s" "${start[@]}"
report "status" "< 20 ms" "${status[@]}"
report "stop" "" "${stop[@]}"
