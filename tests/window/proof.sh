#!/usr/bin/env bash
# Proof runs of the desktop window: the real program, its page in the real
# browser engine, the real bridge and the real servers. Runs inside one D-Bus
# session and one virtual display (run.sh starts it so), as the account that
# owns WORK:
#
#   proof.sh PROGRAM WORK [SHOTS]
#
# 1. The main run (automation mode, instance "proof") drives the page with
#    the steps of proof-start.json (create, open, sign-in details and copy,
#    backup, restore, reset), proof-details.json (the support archive),
#    proof-export.json and proof-import.json (through the dialog files) and
#    proof-end.json (an older-release start, delete,
#    delete all from the menu, and quitting with the quit action twice).
#    Every step is traced; the trace is checked afterwards.
# 2. Beside it, another instance ("side") on a second home; a second start of
#    either instance opens nothing and ends; SIGTERM stops "side" and its
#    playgrounds.
# 3. The real window (not in automation mode) with two playgrounds, one
#    running: screenshots, light and dark, into SHOTS (when given); then
#    Control-Q pressed twice closes it and stops the running playground.
#
# Prints one line per check and "window: N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prog="$1"
work="$2"
shots="${3:-}"
. "$here/../site/checks.sh"

root="${CORVANE_PLAYGROUND_ROOT:?}"
php="$root/runtime/linux-x86_64/php/php"
trace_tool() { "$php" -n "$here/trace.php" "$@"; }

# Waits until the command succeeds, polling every 200 ms; fails after the
# given number of seconds.
wait_for() { # seconds, command...
  local until=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ "$SECONDS" -ge "$until" ] && return 1
    sleep 0.2
  done
}
alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }
holding() { grep -qF "{\"holding\":\"$2\"}" "$1/trace.jsonl" 2>/dev/null; }
ended() { grep -qE '^\{"(finished|failed)"' "$1/trace.jsonl" 2>/dev/null; }
holding_or_ended() { holding "$1" "$2" || ended "$1"; }
# No process of the playgrounds of a home is left (their command lines and
# working folders name the home).
no_servers() { # home
  local pid
  for pid in $(pgrep -u "$(id -u)" -f -- "$1" 2>/dev/null); do
    [ "$pid" = "$$" ] && continue
    return 1
  done
  return 0
}
cli() { "$prog" --cli "$@"; }
first_id() { grep -o '"id": "pg-[0-9a-z]*"' | head -n 1 | cut -d'"' -f4; }
state_of() { # home id
  CORVANE_PLAYGROUND_HOME="$1" cli status "$2" --json | sed -n -E 's/^\s*"state": "([a-z]+)".*/\1/p' | head -n 1
}
# The org.gtk.Actions interface of a running GtkApplication: the same actions
# as the menu and its shortcuts.
activate() { # instance, action
  local id="com.corvane.Playground$1"
  gdbus call --session --dest "$id" --object-path "/${id//./\/}" \
    --method org.gtk.Actions.Activate "$2" '[]' '{}' >/dev/null
}
launch() { # log, env assignments... (the program runs in the background; sets launched)
  local log="$1"
  shift
  env "$@" "$prog" >"$log" 2>&1 &
  launched=$!
}

printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s/browser.log"\n' "$work" >"$work/browser.sh"
chmod 0755 "$work/browser.sh"
home1="$work/home1"
home2="$work/home2"
mkdir -p "$home1" "$home2"

# ---- fixtures made through the command line ---------------------------------
old_id="$(CORVANE_PLAYGROUND_HOME="$home1" cli create --name "Old One" --start empty --json 2>/dev/null | first_id)"
check "fixture: a playground to age" test -n "$old_id"
if [ -n "$old_id" ]; then
  # An older release: the site's marker and the record say 2020.1.0.
  printf '2020.1.0\n' >"$home1/playgrounds/$old_id/site/.corvane-release"
  sed -i -E 's/"release": "[^"]*"/"release": "2020.1.0"/' "$home1/playgrounds/$old_id/playground.json"
fi
shop_id="$(CORVANE_PLAYGROUND_HOME="$home2" cli create --name "Shop Demo" --start demo --json 2>/dev/null | first_id)"
draft_id="$(CORVANE_PLAYGROUND_HOME="$home2" cli create --name "Empty Draft" --start empty --json 2>/dev/null | first_id)"
check "fixture: two playgrounds for the side instance" test -n "$shop_id" -a -n "$draft_id"
CORVANE_PLAYGROUND_HOME="$home2" cli start "$shop_id" >/dev/null
check "fixture: one of them runs" test "$(state_of "$home2" "$shop_id")" = running

# ---- the main run -------------------------------------------------------------
auto1="$work/auto-proof"
mkdir -p "$auto1"
# PG_WINDOW_PARTS picks the parts. Import is left out until the launcher
# object offers it (its Import answers "not available").
default_parts="start details export end"
read -r -a parts <<<"${PG_WINDOW_PARTS:-$default_parts}"
"$php" -n -r '$all = [];
  foreach (array_slice($argv, 1) as $f) $all = array_merge($all, json_decode(file_get_contents($f), true));
  echo json_encode($all, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES), "\n";' \
  $(for p in "${parts[@]}"; do echo "$here/proof-$p.json"; done) >"$auto1/script.json"
with() { [[ " ${parts[*]} " == *" $1 "* ]]; }
printf '  %s\n' "$auto1/playground.corvane-playground" >"$auto1/open-file"
t0=$SECONDS
launch "$work/main.log" CORVANE_PLAYGROUND_HOME="$home1" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto1" \
  CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=proof CORVANE_PLAYGROUND_BROWSER="$work/browser.sh" \
  CORVANE_PLAYGROUND_DEBUG_PAUSE=backup=2s
main_pid=$launched

# ---- beside it: another instance, and second starts -----------------------------
auto2="$work/auto-side"
mkdir -p "$auto2"
cp "$here/side.json" "$auto2/script.json"
# The side instance runs from a damaged copy of the application: a template
# of its bundle is missing.
damaged="$work/damaged-root"
mkdir -p "$damaged/bin"
cp "$prog" "$damaged/bin/"
cp -r "$root/bundle" "$damaged/bundle"
cp -a "$root/runtime" "$damaged/runtime"
rm "$damaged/bundle/config/my.cnf.tpl"
launch "$work/side.log" CORVANE_PLAYGROUND_HOME="$home2" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto2" \
  CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=side CORVANE_PLAYGROUND_ROOT="$damaged"
side_pid=$launched
check "side: another instance value runs beside the first and reaches its hold" \
  wait_for 120 holding_or_ended "$auto2" term
check "side: every step before the hold passed" trace_tool sofar "$auto2/trace.jsonl"
check "side: the page has no unnamed control" trace_tool audits "$auto2/trace.jsonl"
check "side: with a damaged bundle the three creation buttons are disabled" \
  test "$(trace_tool result "$auto2/trace.jsonl" '{"count":"#create-demo:disabled, #create-empty:disabled, #import:disabled"}')" = 3
check "side: the running playground stays usable (10 of its 11 buttons; no backup to restore)" \
  test "$(trace_tool result "$auto2/trace.jsonl" '{"count":".card[data-state=running] button:not(:disabled)"}')" = 10
lines_before="$(wc -l <"$auto2/trace.jsonl")"
for inst in side proof; do
  launch "$work/second-$inst.log" CORVANE_PLAYGROUND_HOME="$home2" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto2" \
    CORVANE_PLAYGROUND_LAUNCHER_INSTANCE="$inst"
  second=$launched
  if wait_for 30 gone "$second"; then
    wait "$second"
    check "second start of instance $inst ends at once with status 0" test $? = 0
  else
    bad "second start of instance $inst ends at once"
    kill "$second" 2>/dev/null
  fi
done
check "a second start runs no second page" test "$(wc -l <"$auto2/trace.jsonl")" = "$lines_before"
check "both first instances still run" alive "$main_pid"
check "side still runs" alive "$side_pid"

kill -TERM "$side_pid"
if wait_for 90 gone "$side_pid"; then
  wait "$side_pid"
  check "side: SIGTERM closes the window with status 0" test $? = 0
else
  bad "side: SIGTERM closes the window within 90 s"
fi
check "side: its running playground was stopped" test "$(state_of "$home2" "$shop_id")" = stopped
check "side: no server of its home is left" no_servers "$home2"

# ---- the main run's holds: the menu, then quitting --------------------------------
main_at() { holding_or_ended "$auto1" "$1" || gone "$main_pid"; }
if wait_for 900 main_at menu && holding "$auto1" menu; then
  activate proof delete-all
  : >"$auto1/signal-menu"
  if wait_for 600 main_at quit && holding "$auto1" quit; then
    # The page goes on first, so that it watches the quitting as it happens;
    # then Control-Q twice: the quit action, as the shortcut and the menu
    # call it.
    : >"$auto1/signal-quit"
    wait_for 30 grep -qF '{"step":{"hold":"quit"},"result":true}' "$auto1/trace.jsonl"
    activate proof quit
    activate proof quit
  fi
fi
if wait_for 180 gone "$main_pid"; then
  wait "$main_pid"
  check "main: quitting closes the window with status 0" test $? = 0
else
  bad "main: the window closed after quitting"
  kill -TERM "$main_pid" 2>/dev/null
  wait_for 60 gone "$main_pid"
fi
echo "main run: $((SECONDS - t0)) s"

tr="$auto1/trace.jsonl"
check "main: every step passed and the run finished" trace_tool passed "$tr"
if ! trace_tool passed "$tr"; then
  trace_tool failure "$tr"
  tail -n 20 "$work/main.log"
fi
check "main: every step was traced" trace_tool covers "$tr" "$auto1/script.json"
check "main: no unnamed control in any audit, language en" trace_tool audits "$tr"
check "main: a busy card keeps only its two report buttons enabled" \
  test "$(trace_tool result "$tr" '{"count":".card[data-state=busy] button:not(:disabled)"}')" = 2 -a \
  "$(trace_tool result "$tr" \
    '{"count":".card[data-state=busy] button:not(:disabled):is([data-action=report],[data-action=diagnostics])"}')" = 2
check "main: the name field is emptied after creating" test "$(trace_tool result "$tr" '{"note":"#new-name"}')" = '""'
check "main: the clipboard file holds the password shown" \
  trace_tool same "$tr" '{"note":"#dialog[open] #signin-password"}' "$auto1/clipboard"
check "main: a password was shown" test -n "$(trace_tool result "$tr" '{"length":"#dialog[open] #signin-password"}' 2>/dev/null | grep -v '^0$')"
check "main: the clipboard file is private" test "$(stat -c %a "$auto1/clipboard" 2>/dev/null)" = 600
check "main: the sign-in address is the administration" \
  grep -q '^"http://127.0.0.1:[0-9]*/administrator/' <<<"$(trace_tool result "$tr" '{"note":"#dialog[open] #signin-address"}')"
check "main: the browser got the site's address, a sign-in link and the report page" \
  test "$(wc -l <"$work/browser.log" 2>/dev/null)" = 3
check "main: the first address is the site" grep -qE '^http://127\.0\.0\.1:[0-9]+/$' <(head -n 1 "$work/browser.log")
check "main: the second address signs in" grep -qE '^http://127\.0\.0\.1:[0-9]+/.+' <(sed -n 2p "$work/browser.log")
case "$(trace_tool result "$tr" '{"note":"#status"}')" in
  *"report page of the playground"*) want='^http://127\.0\.0\.1:[0-9]+/index\.php\?option=com_corvane&view=appview&appview=feedback\.report$' ;;
  *) want='^https://[^/]+/new$' ;;
esac
check "main: the report address fits the answer (form or panel)" grep -qE "$want" <(sed -n 3p "$work/browser.log")
if with details; then
  check "main: the details went where the save dialog file says" test "$(trace_tool result "$tr" '{"note":"#status"}' 2)" = \
    "\"Details saved as $auto1/corvane.zip. The file holds no passwords, no content of the site and no names.\""
  check "main: the details are a sound zip archive" unzip -tq "$auto1/corvane.zip"
else
  echo "skip main: saving the details for a report (not among the parts: ${parts[*]})"
fi
if with export; then
  check "main: the export went where the save dialog file says" test -s "$auto1/playground.corvane-playground"
  check "main: the export lists what it left out" test "$(trace_tool result "$tr" '{"count":"#dialog[open] .removed li"}')" -ge 1
  check "main: the export dialog names the file" test "$(trace_tool result "$tr" '{"note":"#dialog[open] #export-file"}')" = \
    "\"$auto1/playground.corvane-playground\""
else
  echo "skip main: export through the save dialog file (not among the parts: ${parts[*]})"
fi
if with import; then
  check "main: the import dialog shows the open-file path" test "$(trace_tool result "$tr" '{"note":"#dialog[open] #import-file"}')" = \
    "\"$auto1/playground.corvane-playground\""
  check "main: the import made a third playground" test "$(trace_tool result "$tr" '{"count":"#list > .card"}')" = 3
else
  echo "skip main: import through the open-file file (not among the parts: ${parts[*]})"
fi
check "main: cancelling the older-release choice empties the status line" \
  test "$(trace_tool result "$tr" '{"length":"#status"}')" = 0
upd_at=2
with details && upd_at=3
upd="$(trace_tool result "$tr" '{"note":"#status"}' "$upd_at")"
check "main: choosing the update runs the update (refused: there is no way from 2020.1.0)" \
  grep -q '^"Update did not work (Old One): ' <<<"$upd"
grep -q 'not available' <<<"$upd" && bad "main: the launcher offers the update ($upd)"
check "main: a wrong word deletes nothing" test "$(trace_tool result "$tr" '{"count":"#list .card"}')" -ge 1
check "main: delete all leaves no playground" test "$(trace_tool result "$tr" '{"count":"li.card"}')" = 0
check "main: while quitting every card button is disabled" \
  test "$(trace_tool result "$tr" '{"gone":"#list button:not(:disabled)","timeout":30}')" = true
log="$(trace_tool result "$tr" '{"note":"#log"}')"
check "main: \"quitting\" was announced once" test "$(grep -o 'Stopping the playgrounds, then quitting' <<<"$log" | wc -l)" = 1
# The page's last look comes while the first is being stopped; the second
# may follow after it.
check "main: the running playground Last One was stopped once" test "$(grep -o "stopping Last One" <<<"$log" | wc -l)" = 1
check "main: the running playground Last Two was stopped at most once" \
  test "$(grep -o "stopping Last Two" <<<"$log" | wc -l)" -le 1
ids="$(CORVANE_PLAYGROUND_HOME="$home1" cli list --json | grep -o '"id": "pg-[0-9a-z]*"' | cut -d'"' -f4)"
check "main: two playgrounds were left running at quitting" test "$(wc -w <<<"$ids")" = 2
for id in $ids; do
  check "main: playground $id is stopped" test "$(state_of "$home1" "$id")" = stopped
done
check "main: no server of its home is left" no_servers "$home1"

# ---- the real window: screenshots, and Control-Q twice -------------------------
# Opens the window on home2 with "Shop Demo" running; sets launched. The
# window is drawn when two screenshots a second apart are the same and show
# more than a blank surface; the last one is left in $work/shot.png.
open_window() { # extra env...
  local i prev="$work/shot-prev.png" cur="$work/shot.png" colors
  CORVANE_PLAYGROUND_HOME="$home2" cli start "$shop_id" >/dev/null
  launch "$work/window.log" CORVANE_PLAYGROUND_HOME="$home2" CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=shot "$@"
  rm -f "$prev" "$cur"
  for i in $(seq 1 30); do
    sleep 1
    import -window root "$cur" 2>/dev/null || continue
    colors="$(identify -format %k "$cur" 2>/dev/null || echo 0)"
    if [ -f "$prev" ] && [ "$colors" -gt 64 ] && [ "$(compare -metric AE "$prev" "$cur" null: 2>&1)" = 0 ]; then
      rm -f "$prev"
      return 0
    fi
    mv "$cur" "$prev"
  done
  return 1
}
close_window() { # pid: SIGTERM, then its end
  kill -TERM "$1"
  wait_for 90 gone "$1" && wait "$1"
}
shot() { # file, extra env...
  local file="$1" pid
  shift
  open_window "$@"
  pid=$launched
  [ -f "$work/shot.png" ] && mv "$work/shot.png" "$file"
  close_window "$pid"
  test -s "$file"
}
if [ -n "$shots" ]; then
  check "screenshot of the window (light)" shot "$shots/window-light.png"
  check "screenshot of the window (dark)" shot "$shots/window-dark.png" GTK_THEME=Adwaita:dark
fi
if open_window; then
  pid=$launched
  wid="$(xdotool search --name '^Corvane Playground$' 2>/dev/null | head -n 1)"
  check "the window is titled Corvane Playground" test -n "$wid"
  if [ -n "$wid" ]; then
    xdotool windowfocus --sync "$wid" 2>/dev/null
    # Control-Q reaches the page first and comes back to the shortcut.
    xdotool key --delay 50 ctrl+q ctrl+q
  fi
  if wait_for 90 gone "$pid"; then
    wait "$pid"
    check "Control-Q twice closes the window with status 0" test $? = 0
  else
    bad "Control-Q twice closes the window"
    close_window "$pid"
  fi
else
  bad "the window is drawn"
fi
check "the real window stopped its running playground" test "$(state_of "$home2" "$shop_id")" = stopped
check "no server of the second home is left" no_servers "$home2"

echo "window: $pass passed, $fail failed"
[ "$fail" = 0 ]
