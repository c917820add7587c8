# The waits of the window's runs (source it). Every wait, in the scripts and
# in the page's steps, is its time times PG_TIME_FACTOR (1 by default; the
# harness raises it on a machine busier than its cores), so that a loaded
# machine makes a run slower instead of failing it.
factor="${PG_TIME_FACTOR:-1}"
[[ "$factor" =~ ^[0-9]+(\.[0-9]+)?$ ]] && [ "$(awk -v f="$factor" 'BEGIN { print (f >= 1) }')" = 1 ] || factor=1
scaled() { awk -v s="$1" -v f="$factor" 'BEGIN { v = s * f; printf "%d", (v == int(v)) ? v : int(v) + 1 }'; }

# Waits until the command succeeds, polling every 200 ms; fails after the
# given number of seconds (scaled).
wait_for() { # seconds, command...
  local until=$((SECONDS + $(scaled "$1")))
  shift
  while ! "$@"; do
    [ "$SECONDS" -ge "$until" ] && return 1
    sleep 0.2
  done
}
