#!/usr/bin/env bash
# Quitting the real window while an action is held at its pause point, and
# while a real file dialog is open. Runs inside one D-Bus session and one
# virtual display (run.sh starts it so), as the account that owns WORK:
#
#   quit.sh PROGRAM WORK
#
# The page drives the action (automation mode with the on-screen mark: the
# real window; the export's save dialog still answers from the folder); the
# user's way of quitting comes from outside
# the page: Control-Q as a key event to the window, the window manager's
# close message (wm_close), or SIGTERM to the program. For a restore and a
# backup of a running playground and an export of a stopped one (whose
# database server runs for the export alone), each way in turn:
#   - the program ends within a bounded time (the pause is far longer) with
#     status 0;
#   - no server of either playground is left, by the pids its run folder
#     named and by a scan of the process table;
#   - the lock is free, no ".partial-" is left in backups/, no aside folder,
#     no journal, no export file; a cancelled restore put the data back
#     (checksums equal), and the failure event says it was cancelled;
#   - the next `--cli status` and `--cli start` work on the real servers.
# Then Import an export… opens the toolkit's own file chooser (the
# real-dialogs mark), and one SIGTERM ends the program with every server
# stopped.
#
# Prints one line per check and "window: N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prog="$1"
work="$2"
. "$here/../site/checks.sh"

. "$here/waits.sh"
gone() { ! kill -0 "$1" 2>/dev/null; }
holding() { grep -qF "{\"holding\":\"$2\"}" "$1/trace.jsonl" 2>/dev/null; }
ended() { grep -qE '^\{"(finished|failed)"' "$1/trace.jsonl" 2>/dev/null; }
cli() { CORVANE_PLAYGROUND_HOME="$home" "$prog" --cli "$@"; }
first_id() { grep -o '"id": "pg-[0-9a-z]*"' | head -n 1 | cut -d'"' -f4; }
start_quietly() { cli start "$1" >/dev/null; }
state_of() { cli status "$1" --json | sed -n -E 's/^\s*"state": "([a-z]+)".*/\1/p' | head -n 1; }
# A process's start time, empty when it is gone or only a zombie (ended,
# not yet reaped by whoever inherited it).
start_time() { awk '{ sub(/.*\) /, ""); if ($1 != "Z") print $20 }' "/proc/$1/stat" 2>/dev/null; } # pid
main_window() { xdotool search --onlyvisible --name '^Corvane Playground$' 2>/dev/null | head -n 1; }
dialog_shown() { xdotool search --onlyvisible --name '^Choose a playground export$' >/dev/null 2>&1; }

home="$work/home-quit"
mkdir -p "$home"
held_id="$(cli create --name "Held" --start demo --json 2>/dev/null | first_id)"
other_id="$(cli create --name "Other" --start empty --json 2>/dev/null | first_id)"
check "fixture: two playgrounds" test -n "$held_id" -a -n "$other_id"
held_dir="$home/playgrounds/$held_id"
other_dir="$home/playgrounds/$other_id"
cli backup "$held_id" >/dev/null 2>&1
check "fixture: a backup of Held to restore" test "$(find "$held_dir/backups" -mindepth 1 -maxdepth 1 -name '[!.]*' | wc -l)" -ge 1
# What a restore must put back when it is cancelled: a change made after
# the backup.
printf 'after the backup\n' >"$held_dir/site/images/after-the-backup.txt"
# The failure events are left out: the failure path adds its own there.
files_sums() { # dir: a checksum of each file of the site and the private data
  (cd "$1" && find site private -path private/feedback/diagnostics -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)
}
last_event() { tail -n 1 "$held_dir/private/feedback/diagnostics/launcher.jsonl.php" 2>/dev/null; }
same_files() { # dir, sums before: the same files with the same content
  local diffs
  diffs="$(diff <(echo "$2") <(files_sums "$1"))" && return 0
  head -n 6 <<<"$diffs" | sed 's/^/  /'
  return 1
}

# The pids (with their start times) that the run folders record now.
recorded() { # dir...
  local dir role pid
  for dir in "$@"; do
    for role in db php web; do
      pid="$(sed -n -E 's/^\s*"pid": ([0-9]+).*/\1/p' "$dir/run/$role.pid" 2>/dev/null | head -n 1)"
      [ -n "$pid" ] && [ "$pid" != 0 ] && echo "$pid $(start_time "$pid")"
    done
  done
}
# None of the recorded processes runs (a reused pid has another start time).
none_alive() { # "pid start" lines
  local pid st
  while read -r pid st; do
    [ -n "$pid" ] || continue
    if [ -n "$(start_time "$pid")" ] && [ "$(start_time "$pid")" = "$st" ]; then
      echo "  still running: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-120) ($(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null))"
      return 1
    fi
  done <<<"$1"
  return 0
}
# The process table: no process of this account whose command line names a
# playground's folder or its PHP-FPM pool, or whose working folder is in it.
servers_of() { # dir id
  local p cmd cwd
  for p in /proc/[0-9]*; do
    [ -O "$p" ] || continue
    [ "${p#/proc/}" = "$$" ] && continue
    cmd="$(tr '\0' ' ' 2>/dev/null <"$p/cmdline")"
    cwd="$(readlink "$p/cwd" 2>/dev/null)"
    case "$cmd" in *"$1"* | *"pool $2"*) echo "${p#/proc/} $cmd"; continue ;; esac
    case "$cwd" in "$1" | "$1"/*) echo "${p#/proc/} $cmd" ;; esac
  done
}
no_servers() { [ -z "$(servers_of "$held_dir" "$held_id")$(servers_of "$other_dir" "$other_id")" ]; }
no_partials() { [ -z "$(find "$1/backups" -mindepth 1 -maxdepth 1 -name '.partial-*' 2>/dev/null)" ]; }
no_asides() { [ -z "$(find "$1" -mindepth 1 -maxdepth 1 -name 'aside-*' 2>/dev/null)" ]; }
no_journal() { grep -qE '^\s*"operation": null,?$' "$1/playground.json" || ! grep -q '"operation"' "$1/playground.json"; }
restore_held() { grep -qE '"name": "restore"' "$held_dir/playground.json" && grep -qE '"step": "files"' "$held_dir/playground.json"; }
backup_held() { compgen -G "$held_dir/backups/.partial-*/db.sql.gz" >/dev/null; }
# The export's work folder, and its scratch database in the data folder of
# the server it started (the pause comes after the scratch copy is cleaned).
export_held() {
  compgen -G "$held_dir/backups/.partial-export-*" >/dev/null && compgen -G "$held_dir/db/corvane_export_*" >/dev/null
}

# The user's ways of quitting, from outside the page.
quit_by() { # way pid
  local wid
  wid="$(main_window)"
  case "$1" in
    control-q)
      [ -n "$wid" ] || return 1
      xdotool windowfocus --sync "$wid" 2>/dev/null
      xdotool key ctrl+q
      ;;
    close-button)
      [ -n "$wid" ] || return 1
      "$(dirname "$prog")/helpers/wm_close" "$wid"
      ;;
    sigterm) kill -TERM "$2" ;;
  esac
}

script_for() { # action: the page's steps up to the hold
  local card='.card[data-name=\"Held\"]'
  printf '[{"text": ["#release", "Release "], "timeout": %s},\n' "$(scaled 60)"
  local was=running
  [ "$1" = export ] && was=stopped
  printf '{"wait": "%s[data-state=\\"%s\\"]", "timeout": %s},\n' "$card" "$was" "$(scaled 60)"
  case "$1" in
    restore)
      printf '{"click": "%s [data-action=\\"restore\\"]"},\n' "$card"
      printf '{"wait": "#dialog[open] #restore-backup"},\n'
      printf '{"click": "#dialog[open] #dialog-ok"},\n'
      ;;
    backup | export) printf '{"click": "%s [data-action=\\"%s\\"]"},\n' "$card" "$1" ;;
  esac
  printf '{"wait": "%s[data-state=\\"busy\\"]"},\n' "$card"
  printf '{"hold": "quit", "timeout": %s}]\n' "$(scaled 600)"
}

run_held() { # action way
  local action="$1" way="$2" name="$1, $2" auto="$work/auto-quit-$1-$2" pid before pids t rc
  mkdir -p "$auto"
  : >"$auto/on-screen"
  script_for "$action" >"$auto/script.json"
  local was=running
  if [ "$action" = export ]; then
    was=stopped
    cli stop "$held_id" >/dev/null 2>&1
  else
    cli start "$held_id" >/dev/null 2>&1
  fi
  cli start "$other_id" >/dev/null 2>&1
  if [ "$(state_of "$held_id") $(state_of "$other_id")" != "$was running" ]; then
    bad "$name: Held is $was and Other runs before the window opens"
    return
  fi
  before="$(files_sums "$held_dir")"
  env CORVANE_PLAYGROUND_HOME="$home" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto" \
    CORVANE_PLAYGROUND_LAUNCHER_INSTANCE="quit-$action-$way" \
    CORVANE_PLAYGROUND_DEBUG_PAUSE="$action=$(scaled 600)s" "$prog" >"$work/quit-$action-$way.log" 2>&1 &
  pid=$!
  local at_pause="${action}_held"
  if ! wait_for 120 holding "$auto" quit || ! wait_for 120 "$at_pause" || ! wait_for 30 test -n "$(main_window)"; then
    bad "$name: the $action is held at its pause point in the window"
    ended "$auto" && grep -E '"failed"' "$auto/trace.jsonl" | sed 's/^/  /'
    kill -TERM "$pid" 2>/dev/null
    wait_for 120 gone "$pid"
    return
  fi
  pids="$(recorded "$held_dir" "$other_dir")"
  # A restore has stopped its own playground's servers before its files
  # step: three of Other's run then; a backup keeps all six running; the
  # export has started the database server of Held alone.
  local want=6
  [ "$action" = restore ] && want=3
  [ "$action" = export ] && want=4
  check "$name: $want servers run while the $action is held" test "$(grep -c . <<<"$pids")" = "$want"
  t=$SECONDS
  check "$name: the quit is sent" quit_by "$way" "$pid"
  if wait_for 60 gone "$pid"; then
    wait "$pid"
    rc=$?
    check "$name: the program ends with status 0" test "$rc" = 0
    echo "  $name: ended $((SECONDS - t)) s after the quit"
  else
    bad "$name: the program ends within $(scaled 60) s of the quit (the pause lasts $(scaled 600) s)"
    tail -n 5 "$work/quit-$action-$way.log" | sed 's/^/  /'
    kill -TERM "$pid" 2>/dev/null
    wait_for 120 gone "$pid"
  fi
  check "$name: no server its run folders named is left" none_alive "$pids"
  check "$name: no server of either playground in the process table" no_servers
  servers_of "$held_dir" "$held_id" | sed 's/^/  left: /'
  check "$name: the lock of Held is free" test ! -e "$held_dir/run/lock"
  check "$name: no .partial- is left in backups/" no_partials "$held_dir"
  check "$name: no aside folder and no journal is left" eval 'no_asides "$held_dir" && no_journal "$held_dir"'
  if [ "$action" = restore ]; then
    check "$name: the cancelled restore put the data back (checksums equal)" same_files "$held_dir" "$before"
    check "$name: its failure event says the restore was cancelled and nothing changed" \
      grep -qF 'failed, the playground is as it was before: cancelled"' <<<"$(last_event)"
  else
    check "$name: its failure event says the $action was cancelled" \
      grep -qE "\"name\":\"playground.$action\"\\}.*\"error\":\\{[^}]*\"message\":\"cancelled\"" <<<"$(last_event)"
  fi
  if [ "$action" = export ]; then
    check "$name: no export file, finished or partial, is left" test -z "$(compgen -G "$auto/*.corvane-playground*")"
    check "$name: its scratch database was dropped" test -z "$(compgen -G "$held_dir/db/corvane_export_*")"
  fi
  check "$name: the next status works and says stopped" test "$(state_of "$held_id")" = stopped
  check "$name: the next start works" start_quietly "$held_id"
  check "$name: and Held runs again" test "$(state_of "$held_id")" = running
}

for action in restore backup export; do
  for way in control-q close-button sigterm; do
    run_held "$action" "$way"
  done
done

# ---- SIGTERM while the toolkit's own file dialog is open ------------------------
auto="$work/auto-quit-dialog"
mkdir -p "$auto"
: >"$auto/on-screen"
: >"$auto/real-dialogs"
printf '[{"text": ["#release", "Release "], "timeout": %s}, {"click": "#import"}, {"hold": "dialog", "timeout": %s}]\n' \
  "$(scaled 60)" "$(scaled 600)" >"$auto/script.json"
cli start "$other_id" >/dev/null 2>&1
env CORVANE_PLAYGROUND_HOME="$home" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto" \
  CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=quit-dialog "$prog" >"$work/quit-dialog.log" 2>&1 &
pid=$!
if wait_for 120 holding "$auto" dialog && check "dialog: the file chooser is on the screen" wait_for 60 dialog_shown; then
  pids="$(recorded "$held_dir" "$other_dir")"
  check "dialog: both playgrounds run" test "$(grep -c . <<<"$pids")" = 6
  t=$SECONDS
  kill -TERM "$pid"
  if wait_for 30 gone "$pid"; then
    wait "$pid"
    check "dialog: one SIGTERM ends the program with status 0" test $? = 0
    echo "  dialog: ended $((SECONDS - t)) s after SIGTERM"
  else
    bad "dialog: one SIGTERM ends the program within $(scaled 30) s"
    dialog_shown && echo "  the chooser is still shown"
    kill -TERM "$pid" 2>/dev/null
    wait_for 60 gone "$pid"
  fi
  check "dialog: no server its run folders named is left" none_alive "$pids"
  check "dialog: no server of either playground in the process table" no_servers
  check "dialog: both playgrounds are stopped" test "$(state_of "$held_id")$(state_of "$other_id")" = stoppedstopped
else
  bad "dialog: the page opened the file chooser"
  kill -TERM "$pid" 2>/dev/null
  wait_for 60 gone "$pid"
fi

for id in "$held_id" "$other_id"; do cli stop "$id" >/dev/null 2>&1; done
echo "window: $pass passed, $fail failed"
[ "$fail" = 0 ]
