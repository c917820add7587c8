#!/usr/bin/env bash
# Runs every integration test against the real servers, as the harness's
# unprivileged account, from a staged copy of the program, bundle/ and
# runtime/ (see lib.sh):
#
#   tests/harness/run-integration.sh BUILD_DIR
#
# 1. the bundle tools' tests (tests/site/bundle_test.sh) on a copy of the
#    sources;
# 2. the site tests (tests/site/run.sh) on the staged bundle and runtime;
# 3. BUILD_DIR/integration_tests (GoogleTest) when it was built, with
#    PG_TEST_PROGRAM, PG_TEST_HELPERS and CORVANE_PLAYGROUND_ROOT pointing
#    into the staged root, PG_TEST_OLDER_ROOT at the older release's root
#    (pg_older_release) and a fresh HOME / CORVANE_PLAYGROUND_HOME.
#
# Ends with a summary and a non-zero status when anything failed, including
# a missing runtime or bundle.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$repo/tests/harness/lib.sh"

build="${1:-build}"
if [ ! -d "$build" ]; then
  echo "integration: build folder $build does not exist"
  echo "integration: 0 passed, 1 failed"
  exit 1
fi
build="$(cd "$build" && pwd)"

declare -a results=()
failures=0
note() { # suite, status, text
  results+=("$(printf '%-18s %s' "$1" "$3")")
  [ "$2" = 0 ] || failures=$((failures + 1))
}

missing=""
for f in bundle/bundle.json bundle/checksums.sha256 runtime/linux-x86_64/php/php runtime/linux-x86_64/php/php-fpm \
  runtime/linux-x86_64/caddy/caddy runtime/linux-x86_64/mariadb/bin/mariadbd \
  runtime/linux-x86_64/mariadb/share/english/errmsg.sys; do
  [ -e "$repo/$f" ] || { missing="$f"; break; }
done
if [ -n "$missing" ]; then
  echo "integration: $repo/$missing is missing: run make bundle (and make deps)"
  echo "integration: 0 passed, 1 failed"
  exit 1
fi

pg_ensure_user || {
  echo "integration: 0 passed, 1 failed"
  exit 1
}
root="$(pg_stage_root "$build")" || {
  echo "integration: the test root could not be staged"
  echo "integration: 0 passed, 1 failed"
  exit 1
}
work="$(mktemp -d "${TMPDIR:-/tmp}/pg-int.XXXXXX")"
chmod 0755 "$work"
pg_user_owns "$work"
# A small volume of its own that a test may fill to the last byte (imports
# that unpack beyond the disk, a delete on a full disk): a tmpfs, mounted
# only where the harness runs as root; the test says why it skips otherwise.
small_disk=""
if pg_is_root && mkdir -p "$work/small-disk" &&
  mount -t tmpfs -o size=640m,mode=0700 tmpfs "$work/small-disk" 2>/dev/null; then
  small_disk="$work/small-disk"
  pg_user_owns "$small_disk"
fi
trap '[ -z "$small_disk" ] || umount -l "$small_disk"; rm -rf "$root" "$work"' EXIT
echo "integration: staged root $root"
# The update tests make their playgrounds with the older release's root.
older="$work/older"
if ! pg_older_release "$older" >"$work/older.out" 2>&1; then
  cat "$work/older.out"
  echo "integration: the older release could not be built"
  echo "integration: 0 passed, 1 failed"
  exit 1
fi

# The site tests run from a copy too: the account may not enter the checkout.
mkdir -p "$root/tests"
cp -r "$repo/tests/site" "$repo/tests/harness" "$repo/tests/window" "$root/tests/"
chmod -R a+rX "$root/tests"

total_pass=0
total_fail=0
suite() { # name (also the prefix of its closing line), command...
  local name="$1" rc line p f
  shift
  echo "== $name tests"
  "$@" 2>&1 | tee "$work/$name.out"
  rc=${PIPESTATUS[0]}
  line="$(grep -E "^$name: [0-9]+ passed, [0-9]+ failed\$" "$work/$name.out" | tail -n 1)"
  if [ -n "$line" ]; then
    p="$(echo "$line" | sed -E 's/^[a-z]+: ([0-9]+) passed, ([0-9]+) failed$/\1/')"
    f="$(echo "$line" | sed -E 's/^[a-z]+: ([0-9]+) passed, ([0-9]+) failed$/\2/')"
    if [ "$rc" != 0 ] && [ "$f" = 0 ]; then f=1; fi
    total_pass=$((total_pass + p))
    total_fail=$((total_fail + f))
    note "$name" "$rc" "$p passed, $f failed (exit $rc)"
  else
    total_fail=$((total_fail + 1))
    note "$name" 1 "did not finish (exit $rc)"
  fi
}

# PG_SUITES picks suites by name for a quicker look (all four by default).
wanted() { case " ${PG_SUITES:-bundle site window integration_tests} " in *" $1 "*) return 0 ;; esac; return 1; }

# The bundle tools, on a copy of the sources (the checkout's bundle/ stays).
wanted bundle && suite bundle bash "$repo/tests/site/bundle_test.sh" "$repo" "$root/bin/corvane-playground"
wanted site && suite site bash "$root/tests/site/run.sh" "$root"
wanted window && suite window bash "$root/tests/window/run.sh" "$root" "$build"

if ! wanted integration_tests; then
  note "integration_tests" 0 "not picked, skipped"
elif [ -x "$root/bin/integration_tests" ]; then
  echo "== integration_tests"
  home="$work/home"
  mkdir -p "$home"
  pg_user_owns "$home"
  (cd "$work" && pg_as_user env HOME="$home" CORVANE_PLAYGROUND_HOME="$home/playgrounds-home" \
    CORVANE_PLAYGROUND_ROOT="$root" PG_TEST_PROGRAM="$root/bin/corvane-playground" \
    PG_TEST_HELPERS="$root/bin/helpers" PG_TEST_OLDER_ROOT="$older" PG_TEST_SMALL_DISK="$small_disk" TMPDIR="$work" \
    "$root/bin/integration_tests" --gtest_color=no ${PG_GTEST_FILTER:+--gtest_filter="$PG_GTEST_FILTER"}) \
    2>&1 | tee "$work/gtest.out"
  gt_rc=${PIPESTATUS[0]}
  p="$(sed -n -E 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$work/gtest.out" | tail -n 1)"
  f="$(sed -n -E 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:$/\1/p' "$work/gtest.out" | tail -n 1)"
  p="${p:-0}"
  f="${f:-0}"
  if [ "$gt_rc" != 0 ] && [ "$f" = 0 ]; then f=1; fi
  total_pass=$((total_pass + p))
  total_fail=$((total_fail + f))
  note "integration_tests" "$gt_rc" "$p passed, $f failed (exit $gt_rc)"
else
  note "integration_tests" 0 "not built, skipped"
fi

echo
echo "== integration summary"
for r in "${results[@]}"; do echo "  $r"; done
echo "integration: $total_pass passed, $total_fail failed"
[ "$failures" = 0 ] && [ "$total_fail" = 0 ]
