#!/usr/bin/env bash
# Runs every integration test against the real servers, as the harness's
# unprivileged account, from a staged copy of the program, bundle/ and
# runtime/ (see lib.sh):
#
#   tests/harness/run-integration.sh BUILD_DIR
#
# The suites, side by side (they mostly wait for servers):
#   bundle             the bundle tools' tests (tests/site/bundle_test.sh) on
#                      a copy of the sources;
#   site               the site tests (tests/site/run.sh) on the staged bundle
#                      and runtime;
#   window             the window's proof runs (tests/window/run.sh);
#   integration_tests  BUILD_DIR/integration_tests (GoogleTest), when built,
#                      in shards (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX),
#                      each with a home, a TMPDIR and playgrounds of its own,
#                      PG_TEST_PROGRAM, PG_TEST_HELPERS and
#                      CORVANE_PLAYGROUND_ROOT pointing into the staged root
#                      and PG_TEST_OLDER_ROOT at the older release's root
#                      (pg_older_release).
#
# Two shards never share a web port although each has a home (and so a port
# lock) of its own, as two accounts' playgrounds on one machine: a start keeps
# the port it chose bound until its Caddy takes it, a start whose Caddy finds
# its port taken or shared moves to another one, and no request goes to a
# site on a connection that the playground's own Caddy did not accept.
#
# Every test home of the GoogleTest suite starts from one database template,
# built once here through the program (PG_TEST_DB_SEED names its cache
# folder); the engine checks every file of a template against its digests
# as it copies it and rebuilds a damaged one, so a seed hides no fault. The
# template's own tests start without it.
#
# Environment:
#   PG_SUITES        the suites by name (all by default)
#   PG_GTEST_FILTER  the GoogleTest cases
#   PG_TEST_JOBS     how many suites (and shards) run at once (the cores)
#   PG_TEST_SHARDS   the GoogleTest suite's shards (4 by default, at most
#                    PG_TEST_JOBS)
#   PG_TIME_FACTOR   how much longer the window's proof runs wait (1, raised
#                    to the load average over the cores when it is higher)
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

# The machine's load makes the proof runs wait longer instead of failing.
cores="$(nproc)"
if [ -z "${PG_TIME_FACTOR:-}" ]; then
  PG_TIME_FACTOR="$(awk -v c="$cores" '{ f = $1 / c; if (f < 1) f = 1; if (f > 6) f = 6;
    printf "%.1f", f }' /proc/loadavg)"
fi
export PG_TIME_FACTOR
jobs="${PG_TEST_JOBS:-$cores}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || jobs="$cores"
shards="${PG_TEST_SHARDS:-4}"
[[ "$shards" =~ ^[1-9][0-9]*$ ]] || shards=4
[ "$shards" -le "$jobs" ] || shards="$jobs"
echo "integration: $jobs at once, $shards shards, time factor $PG_TIME_FACTOR"

total_pass=0
total_fail=0
# Reads a finished suite's output: its closing line "<name>: N passed, N
# failed", or GoogleTest's summary when gtest is set.
tally() { # name, exit status, output file, [gtest]
  local name="$1" rc="$2" out="$3" line p f
  if [ -n "${4:-}" ]; then
    p="$(sed -n -E 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$out" | tail -n 1)"
    f="$(sed -n -E 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:$/\1/p' "$out" | tail -n 1)"
    if [ -z "$p$f" ]; then
      total_fail=$((total_fail + 1))
      note "$name" 1 "did not finish (exit $rc)"
      return
    fi
    line="x: ${p:-0} passed, ${f:-0} failed"
  else
    line="$(grep -E "^$name: [0-9]+ passed, [0-9]+ failed\$" "$out" | tail -n 1)"
    if [ -z "$line" ]; then
      total_fail=$((total_fail + 1))
      note "$name" 1 "did not finish (exit $rc)"
      return
    fi
  fi
  p="$(echo "$line" | sed -E 's/^[^:]+: ([0-9]+) passed, ([0-9]+) failed$/\1/')"
  f="$(echo "$line" | sed -E 's/^[^:]+: ([0-9]+) passed, ([0-9]+) failed$/\2/')"
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then f=1; fi
  total_pass=$((total_pass + p))
  total_fail=$((total_fail + f))
  note "$name" "$rc" "$p passed, $f failed (exit $rc)"
}

# PG_SUITES picks suites by name for a quicker look (all four by default).
wanted() { case " ${PG_SUITES:-bundle site window integration_tests} " in *" $1 "*) return 0 ;; esac; return 1; }

# Each job runs in the background into $work/<name>.out and leaves its exit
# status in $work/<name>.rc; at most $jobs run at once. Their outputs are
# shown whole as each ends, so that lines of two suites never mix.
declare -a job_names=() job_kinds=()
declare -A job_pids=()
launch_job() { # name, kind (plain or gtest), command...
  local name="$1" kind="$2"
  shift 2
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n 2>/dev/null || true; done
  echo "== $name started"
  ( "$@" >"$work/$name.out" 2>&1; echo $? >"$work/$name.rc" ) &
  job_pids[$name]=$!
  job_names+=("$name")
  job_kinds+=("$kind")
}

gtest_shard() { # index
  local i="$1" d="$work/shard-$1"
  mkdir -p "$d/home" "$d/tmp"
  pg_user_owns "$d"
  (cd "$d" && pg_as_user env HOME="$d/home" CORVANE_PLAYGROUND_HOME="$d/home/playgrounds-home" \
    CORVANE_PLAYGROUND_ROOT="$root" PG_TEST_PROGRAM="$root/bin/corvane-playground" \
    PG_TEST_HELPERS="$root/bin/helpers" PG_TEST_OLDER_ROOT="$older" PG_TEST_SMALL_DISK="$small_disk" TMPDIR="$d/tmp" \
    PG_TEST_DB_SEED="$seed" GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" \
    timeout --kill-after=30 "${PG_SHARD_TIMEOUT:-2700}" \
    "$root/bin/integration_tests" --gtest_color=no ${PG_GTEST_FILTER:+--gtest_filter="$PG_GTEST_FILTER"})
}

# The database template every test home starts from: the program's own,
# made by creating (and deleting) one playground.
seed=""
make_seed() {
  local home="$work/seed" id
  mkdir -p "$home"
  pg_user_owns "$home"
  id="$(pg_as_user env HOME="$home" TMPDIR="$home" CORVANE_PLAYGROUND_ROOT="$root" \
    CORVANE_PLAYGROUND_HOME="$home/pg" "$root/bin/corvane-playground" --cli create --name Seed \
    --start empty --json 2>"$work/seed.err" | grep -o '"id": "pg-[0-9a-z]*"' | head -n 1 | cut -d'"' -f4)"
  if [ -n "$id" ]; then
    pg_as_user env HOME="$home" TMPDIR="$home" CORVANE_PLAYGROUND_ROOT="$root" \
      CORVANE_PLAYGROUND_HOME="$home/pg" "$root/bin/corvane-playground" --cli delete "$id" --yes \
      >/dev/null 2>&1
  fi
  if compgen -G "$home/pg/cache/db-template-*/template.json" >/dev/null; then
    seed="$home/pg/cache"
  else
    echo "integration: no database template to start the test homes from (each builds its own):"
    cat "$work/seed.err"
  fi
}

if wanted integration_tests && [ -x "$root/bin/integration_tests" ]; then
  make_seed
  for ((i = 0; i < shards; i++)); do
    launch_job "integration_tests-$((i + 1))" gtest gtest_shard "$i"
  done
fi
wanted window && launch_job window plain env PG_TEST_OLDER_ROOT="$older" bash "$root/tests/window/run.sh" "$root" "$build"
wanted site && launch_job site plain bash "$root/tests/site/run.sh" "$root"
# The bundle tools, on a copy of the sources (the checkout's bundle/ stays).
wanted bundle && launch_job bundle plain bash "$repo/tests/site/bundle_test.sh" "$repo" "$root/bin/corvane-playground"

# Shown in the order they end.
declare -A shown=()
while [ "${#shown[@]}" -lt "${#job_names[@]}" ]; do
  for idx in "${!job_names[@]}"; do
    name="${job_names[$idx]}"
    [ -n "${shown[$name]:-}" ] && continue
    [ -f "$work/$name.rc" ] || continue
    wait "${job_pids[$name]}" 2>/dev/null
    shown[$name]=1
    echo "== $name tests"
    cat "$work/$name.out"
    tally "$name" "$(cat "$work/$name.rc")" "$work/$name.out" \
      "$([ "${job_kinds[$idx]}" = gtest ] && echo gtest)"
  done
  [ "${#shown[@]}" -lt "${#job_names[@]}" ] && sleep 1
done

if ! wanted integration_tests; then
  note "integration_tests" 0 "not picked, skipped"
elif [ ! -x "$root/bin/integration_tests" ]; then
  note "integration_tests" 0 "not built, skipped"
fi

echo
echo "== integration summary"
for r in "${results[@]}"; do echo "  $r"; done
echo "integration: $total_pass passed, $total_fail failed"
[ "$failures" = 0 ] && [ "$total_fail" = 0 ]
