# The counters of the shell-driven test suites: source it, then record each
# check with `check NAME COMMAND...` (or `ok`/`bad` directly); `pass` and
# `fail` hold the counts for the closing "N passed, N failed" line.
pass=0
fail=0
ok() { pass=$((pass + 1)); echo "ok   $*"; }
bad() { fail=$((fail + 1)); echo "FAIL $*"; }
check() { # name, command...
  local name="$1"
  shift
  if "$@"; then ok "$name"; else bad "$name"; fi
}
