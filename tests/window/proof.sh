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
#    delete all from the menu, and quitting: the page's Quit button twice,
#    then the quit action twice).
#    Every step is traced; the trace is checked afterwards.
# 2. Beside it, another instance ("side") on a second home, from a damaged
#    copy of the application, which also drives 402 lines through the log
#    (side.json); a second start of
#    either instance opens nothing and ends; SIGTERM stops "side" and its
#    playgrounds.
# 3. Beside them, an instance ("moved") whose program file is moved away
#    while it runs with a dialog open (moved.json): the watcher stops its
#    playground, the page says so and quits on the dialog's Quit.
# 4. The real window (not in automation mode) with two playgrounds, one
#    running: screenshots, light and dark, into SHOTS (else WORK); the close
#    button closes the first, SIGTERM the second, Control-Q pressed twice
#    the third, and each stops the running playground.
# 5. Many playgrounds (many.json): the list, a failure out of view, and the
#    real window's screenshots of the list.
# 6. A playground of the older release (PG_TEST_OLDER_ROOT): Start, "Update
#    it" (older.json), and it runs at today's release. Then a start of it
#    killed at its web step (SIGKILL), and the card's Start recovers it
#    (interrupted.json).
#
# Prints one line per check and "window: N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prog="$1"
# A copy of the program takes its window module along (it is looked for
# beside the program).
module="$(dirname "$prog")/corvane-playground-window.so"
work="$2"
shots="${3:-}"
. "$here/../site/checks.sh"

root="${CORVANE_PLAYGROUND_ROOT:?}"
php="$root/runtime/linux-x86_64/php/php"
trace_tool() { "$php" -n "$here/trace.php" "$@"; }

. "$here/waits.sh"
alive() { kill -0 "$1" 2>/dev/null; }
gone_all() { ! pgrep -u "$(id -u)" -f -- "^$1" >/dev/null; } # program path
since() { [ $((SECONDS - $1)) -ge "$2" ]; } # start, seconds
visible_windows() { # count: that many windows titled Corvane Playground are on the screen
  [ "$(xdotool search --onlyvisible --name '^Corvane Playground$' 2>/dev/null | wc -l)" = "$1" ]
}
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
# The page's script from part files (".json" is added to each name), in
# order; a step {"repeat": N, "steps": [...]} stands for its steps N times.
# A step's timeout (the page's default: 300 s) is scaled by the factor.
script_of() { # part...
  FACTOR="$factor" "$php" -n -r '$all = [];
    $factor = (float)getenv("FACTOR");
    foreach (array_slice($argv, 1) as $f) {
      foreach (json_decode(file_get_contents("$f.json"), true) as $s) {
        if (!isset($s["repeat"])) { $all[] = $s; continue; }
        for ($i = 0; $i < $s["repeat"]; $i++) array_push($all, ...$s["steps"]);
      }
    }
    if ($factor > 1) {
      foreach ($all as &$s) {
        if (is_array($s)) $s["timeout"] = (int)ceil(($s["timeout"] ?? 300) * $factor);
      }
      unset($s);
    }
    echo json_encode($all, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES), "\n";' "$@"
}
# What a failed run says: the failed step, its selector, the status line
# and the trace's last lines; the page's screenshot at that moment, if it
# was taken, is kept as SHOTS/failed-<name>.png.
report_failure() { # name, automation folder
  echo "$1: the run failed"
  trace_tool failure "$2/trace.jsonl" | sed 's/^/  /'
  wait_for 5 test -s "$2/failure.png"
  if [ -s "$2/failure.png" ]; then
    cp "$2/failure.png" "${shots:-$work}/failed-$1.png" &&
      echo "  the page when it failed: failed-$1.png"
  else
    echo "  no screenshot of the failure was taken"
  fi
}
start_in() { CORVANE_PLAYGROUND_HOME="$1" cli start "$2" >/dev/null; } # home id
first_id() { grep -o '"id": "pg-[0-9a-z]*"' | head -n 1 | cut -d'"' -f4; }
# The process number of the web server of the playground named so.
web_pid_of() { # home name
  CORVANE_PLAYGROUND_HOME="$1" cli list --json | NAME="$2" "$php" -n -r '
    foreach (json_decode(stream_get_contents(STDIN), true)["playgrounds"] ?? [] as $p)
      if (($p["name"] ?? "") === getenv("NAME"))
        foreach ($p["processes"] ?? [] as $proc)
          if (($proc["role"] ?? "") === "web") { echo $proc["pid"]; exit; }'
}
id_of() { # home name: the ID of the playground named so
  CORVANE_PLAYGROUND_HOME="$1" cli list --json | NAME="$2" "$php" -n -r '
    foreach (json_decode(stream_get_contents(STDIN), true)["playgrounds"] ?? [] as $p)
      if (($p["name"] ?? "") === getenv("NAME")) { echo $p["id"]; exit; }'
}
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
# Waits for a window to close on its own, and checks it ended well; one that
# stays open is said so and ended.
closes() { # label, pid, seconds, what closes it
  if wait_for "$3" gone "$2"; then
    wait "$2"
    check "$1: $4 closes the window with status 0" test $? = 0
  else
    bad "$1: $4 closes the window"
    kill -TERM "$2" 2>/dev/null
    wait_for 60 gone "$2"
  fi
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

# A home of 50 playgrounds: two real ("Many 13", and "Many 12" running), the
# others records alone (enough for the list), two of the same name, one whose
# servers are gone ("running" with no process: it needs attention), and one
# damaged record. The filter "many 1" leaves five: running, busy (Many 13's
# backup, held), failed and two stopped, for the screenshot of a short list.
home4="$work/home4"
mkdir -p "$home4"
many_id="$(CORVANE_PLAYGROUND_HOME="$home4" cli create --name "Many 13" --start empty --json 2>/dev/null | first_id)"
running_id="$(CORVANE_PLAYGROUND_HOME="$home4" cli create --name "Many 12" --start empty --json 2>/dev/null | first_id)"
check "fixture: two real playgrounds among many" test -n "$many_id" -a -n "$running_id"
if [ -n "$many_id" ]; then
  for i in $(seq 1 50); do
    [ "$i" = 13 ] || [ "$i" = 12 ] && continue
    id="$(printf 'pg-many%06d' "$i")"
    name="$(printf 'Many %02d' "$i")"
    [ "$i" = 14 ] && name="Many 07"
    [ "$i" -ge 16 ] && [ "$i" -le 19 ] && name="Many $((i + 40))"
    mkdir -p "$home4/playgrounds/$id"
    sed -E -e "s/\"id\": \"[^\"]*\"/\"id\": \"$id\"/" -e "s/\"name\": \"[^\"]*\"/\"name\": \"$name\"/" \
      "$home4/playgrounds/$many_id/playground.json" >"$home4/playgrounds/$id/playground.json"
  done
  sed -i -E 's/"state": "[a-z]+"/"state": "running"/' "$home4/playgrounds/pg-many000011/playground.json"
  mkdir -p "$home4/playgrounds/pg-many999999"
  printf '{"format": 1, "id": "pg-many999999", "na' >"$home4/playgrounds/pg-many999999/playground.json"
fi

# ---- without a display the window cannot run ----------------------------------------
nodisplay_err="$(env -u DISPLAY -u WAYLAND_DISPLAY CORVANE_PLAYGROUND_HOME="$home1" "$prog" 2>&1 >/dev/null)"
nodisplay_rc=$?
check "without a display: status 1" test "$nodisplay_rc" = 1
check "without a display: one line \"error: …\" on standard error" \
  test "$(grep -c . <<<"$nodisplay_err")" = 1 -a "$(grep -c '^error: [a-z]' <<<"$nodisplay_err")" = 1

# ---- the main run -------------------------------------------------------------
auto1="$work/auto-proof"
mkdir -p "$auto1"
# PG_WINDOW_PARTS picks the parts; each holds whatever playgrounds the
# parts before it left.
default_parts="start details export import end"
read -r -a parts <<<"${PG_WINDOW_PARTS:-$default_parts}"
script_of "${parts[@]/#/$here/proof-}" >"$auto1/script.json"
with() { [[ " ${parts[*]} " == *" $1 "* ]]; }
printf '  %s\n' "$auto1/playground.corvane-playground" >"$auto1/open-file"
t0=$SECONDS
launch "$work/main.log" CORVANE_PLAYGROUND_HOME="$home1" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto1" \
  CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=proof CORVANE_PLAYGROUND_BROWSER="$work/browser.sh" \
  CORVANE_PLAYGROUND_DEBUG_PAUSE=backup=2s,restore=2s
main_pid=$launched

# ---- beside it: another instance, and second starts -----------------------------
auto2="$work/auto-side"
mkdir -p "$auto2"
script_of "$here/side" >"$auto2/script.json"
# The side instance runs from a damaged copy of the application: a template
# of its bundle is missing.
damaged="$work/damaged-root"
mkdir -p "$damaged/bin"
cp "$prog" "$module" "$damaged/bin/"
cp -r "$root/bundle" "$damaged/bundle"
cp -a "$root/runtime" "$damaged/runtime"
rm "$damaged/bundle/config/my.cnf.tpl"
launch "$work/side.log" CORVANE_PLAYGROUND_HOME="$home2" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto2" \
  CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=side CORVANE_PLAYGROUND_ROOT="$damaged"
side_pid=$launched

# ---- beside them: the program file moved away while the window runs -------------
home3="$work/home3"
auto3="$work/auto-moved"
mkdir -p "$home3" "$auto3" "$work/moved-bin"
moved_id="$(CORVANE_PLAYGROUND_HOME="$home3" cli create --name "Moved One" --start empty --json 2>/dev/null | first_id)"
CORVANE_PLAYGROUND_HOME="$home3" cli start "$moved_id" >/dev/null
check "fixture: a running playground for the moved instance" test "$(state_of "$home3" "$moved_id")" = running
script_of "$here/moved" >"$auto3/script.json"
cp "$prog" "$work/moved-bin/corvane-playground"
cp "$module" "$work/moved-bin/"
env CORVANE_PLAYGROUND_HOME="$home3" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto3" \
  CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=moved "$work/moved-bin/corvane-playground" >"$work/moved.log" 2>&1 &
moved_pid=$!
# ---- beside them: a run with a broken step, for what a failed run says ------------
home4="$work/home4"
auto4="$work/auto-broken"
mkdir -p "$home4" "$auto4"
printf '%s\n' '[{"wait": "#release"}, {"click": "#no-such-button", "timeout": 2}, {"count": ".card"}]' \
  >"$auto4/script.json"
launch "$work/broken.log" CORVANE_PLAYGROUND_HOME="$home4" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto4" \
  CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=broken
broken_pid=$launched

check "side: another instance value runs beside the first and reaches its hold" \
  wait_for 300 holding_or_ended "$auto2" term
check "side: every step before the hold passed" trace_tool sofar "$auto2/trace.jsonl"
trace_tool sofar "$auto2/trace.jsonl" || report_failure side "$auto2"
check "side: the page has no unnamed control" trace_tool audits "$auto2/trace.jsonl"
check "side: with a damaged bundle the three creation buttons are disabled" \
  test "$(trace_tool result "$auto2/trace.jsonl" '{"count":"#create-demo:disabled, #create-empty:disabled, #import:disabled"}')" = 3
check "side: the running playground stays usable (12 of its 13 buttons, the menu's among them; no backup to restore)" \
  test "$(trace_tool result "$auto2/trace.jsonl" '{"count":".card[data-state=running] button:not(:disabled)"}')" = 12
check "side: a failed action shows a styled error in the status bar, in view" \
  test "$(trace_tool result "$auto2/trace.jsonl" '{"inview":"#statusbar[data-kind=error] #status"}')" = true
# The log: two lines of a refused open, then 200 refused starts of two
# lines each, 402 in all through the page; the newest 400 stay.
check "side: the refused open's line was the log's first" test "$(trace_tool result "$auto2/trace.jsonl" \
  '{"note":"#log > .line:first-child"}')" = '"Open site: Empty Draft …"'
check "side: the log keeps 400 lines" \
  test "$(trace_tool result "$auto2/trace.jsonl" '{"count":"#log > .line"}')" = 400
check "side: the log dropped the oldest lines (the first kept line is a start's)" test "$(trace_tool result \
  "$auto2/trace.jsonl" '{"note":"#log > .line:first-child"}' 2)" = '"Start: Empty Draft …"'
echo "side: the log's first line after the starts: $(trace_tool result "$auto2/trace.jsonl" \
  '{"note":"#log > .line:first-child"}' 2)"
side_log="$(trace_tool result "$auto2/trace.jsonl" '{"note":"#log"}')"
echo "side: the log holds $(grep -o 'Start: Empty Draft' <<<"$side_log" | wc -l) start lines and $(grep -o 'Start did not work' <<<"$side_log" | wc -l) failure lines"
check "side: no line of the refused open is left" test -n "$side_log" -a -z "$(grep -o 'Open site' <<<"$side_log")"
check "side: the log's last line is the newest" grep -q '^"Start did not work (Empty Draft): ' \
  <<<"$(trace_tool result "$auto2/trace.jsonl" '{"note":"#log > .line:last-child"}')"
check "side: the log shows no process number and no folder of this computer" \
  test -z "$(grep -oE 'pid [0-9]|pg-[0-9a-z]{4,}|/playgrounds/' <<<"$side_log")"
# Each click's way, from the trace: the list's handler took it, the page
# sent the call, the program received it and answered, and the page had
# the answer. One count short names the place a click was lost.
travel_count() { grep -cE "^\{\"travel\":\{$1" "$auto2/trace.jsonl"; } # pattern after the key
side_travel="taken $(travel_count '"click":"start","name":"Empty Draft"\}'), sent $(travel_count '"sent":"Start","name":"Empty Draft"\}'), received $(travel_count '"received":"Start","call":[0-9]+\}'), answered $(travel_count '"answering":"Start","call":[0-9]+,"current":true\}'), back in the page $(travel_count '"answered":"Start","name":"Empty Draft","ok":false,')"
echo "side: the 200 start clicks: $side_travel"
check "side: every start click reached the program and its refusal came back" \
  test "$side_travel" = "taken 200, sent 200, received 200, answered 200, back in the page 200"
check "side: the refused starts left the playground" \
  test "$(trace_tool result "$auto2/trace.jsonl" '{"count":".card[data-name=\"Empty Draft\"]"}')" = 1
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

# ---- the moved instance -------------------------------------------------------------
t3="$auto3/trace.jsonl"
if wait_for 120 holding_or_ended "$auto3" move && holding "$auto3" move; then
  mv "$work/moved-bin/corvane-playground" "$work/moved-bin/moved-away"
  : >"$auto3/signal-move"
  if wait_for 60 holding_or_ended "$auto3" quit-moved && holding "$auto3" quit-moved; then
    check "moved: the watcher stopped the running playground before any quit" \
      test "$(state_of "$home3" "$moved_id")" = stopped
    : >"$auto3/signal-quit-moved"
  fi
fi
check "moved: every step passed up to the dialog's Quit" trace_tool sofar "$t3"
trace_tool sofar "$t3" || report_failure moved "$auto3"
check "moved: the dialog took the place of the open sign-in details" \
  test "$(trace_tool result "$t3" '{"count":"#dialog[open] #signin-password"}')" = 0
check "moved: the dialog has no cancel button" \
  test "$(trace_tool result "$t3" '{"count":"#dialog[open] #dialog-cancel:not([hidden])"}')" = 0
check "moved: creating, importing and deleting all are disabled" test "$(trace_tool result "$t3" \
  '{"count":"#create-demo:disabled, #create-empty:disabled, #import:disabled, #delete-all:disabled"}')" = 4
# The window closes only once the page has traced the click on the
# dialog's Quit and its end.
if wait_for 90 gone "$moved_pid"; then
  wait "$moved_pid"
  check "moved: its Quit closes the window with status 0" test $? = 0
  check "moved: every step passed and the run finished before the window closed" trace_tool passed "$t3"
else
  bad "moved: its Quit closes the window within 90 s"
  kill -TERM "$moved_pid" 2>/dev/null
  wait_for 60 gone "$moved_pid"
fi
check "moved: the playground stays stopped" test "$(state_of "$home3" "$moved_id")" = stopped
check "moved: no server of its home is left" no_servers "$home3"

# ---- the broken step -------------------------------------------------------------
check "broken step: the run stops at the failed step" wait_for 120 ended "$auto4"
broken_report="$(report_failure broken-step "$auto4")"
echo "$broken_report" | sed 's/^/  | /'
check "broken step: the report names the failed step" \
  grep -qxF '  failed step: {"click":"#no-such-button","timeout":2}' <<<"$broken_report"
check "broken step: the report names its selector" grep -qxF '  selector: "#no-such-button"' <<<"$broken_report"
check "broken step: the report gives the status line" grep -qE '^  status line: "' <<<"$broken_report"
check "broken step: the report quotes the trace's last lines" \
  grep -qxF '    {"step":{"wait":"#release"},"result":true}' <<<"$broken_report"
check "broken step: no step after it ran" test "$(grep -c '"step"' "$auto4/trace.jsonl")" = 2
check "broken step: the page's screenshot of that moment is kept" \
  test "$(identify -format '%m %k' "${shots:-$work}/failed-broken-step.png" 2>/dev/null | awk '{ print $1, ($2 > 8) }')" = "PNG 1"
kill -TERM "$broken_pid" 2>/dev/null
wait_for 60 gone "$broken_pid" && wait "$broken_pid"

# ---- the main run's holds: the menu, then quitting --------------------------------
# (The step carries its timeout when the factor scaled it.)
quit_pressed_twice() {
  test "$(grep -cE '^\{"step":\{"click":"#quit"(,"timeout":[0-9]+)?\},"result":true\}$' "$auto1/trace.jsonl")" = 2
}
main_at() { holding_or_ended "$auto1" "$1" || gone "$main_pid"; }
if wait_for 900 main_at menu && holding "$auto1" menu; then
  # A button of the page carries a mark while it holds: the page's
  # periodic refresh (every 5 s) gets its turn first, and must leave it.
  held_at=$SECONDS
  wait_for 20 since "$held_at" 6
  activate proof delete-all
  : >"$auto1/signal-menu"
  # Then a change behind the page's back (the command line starts a
  # playground): the periodic refresh alone must show it.
  if wait_for 120 main_at outside && holding "$auto1" outside; then
    id="$(CORVANE_PLAYGROUND_HOME="$home1" cli list --json | first_id)"
    check "main: the command line starts a playground behind the page's back" start_in "$home1" "$id"
    : >"$auto1/signal-outside"
  fi
  if wait_for 600 main_at quit && holding "$auto1" quit; then
    one="$(id_of "$home1" "Last One")"
    two="$(id_of "$home1" "Last Two")"
    first_stopped="Last One"
    last_stopped="Last Two"
    if [ -n "$two" ] && [ "$(printf '%s\n' "$one" "$two" | LC_ALL=C sort | head -n 1)" = "$two" ]; then
      first_stopped="Last Two"
      last_stopped="Last One"
    fi
    # The page goes on first, so that it watches the quitting as it happens,
    # and presses its Quit button twice; then Control-Q twice: the quit
    # action, as the shortcut and the menu call it.
    # However quick a stop is, the quit's stop must still run while the
    # shortcut is pressed and while the page looks at its first line: the
    # web server of the playground stopped last (the quit goes through them
    # in the order of their IDs) is frozen, so its stop waits out the grace
    # of an unanswered SIGTERM before SIGKILL ends it. Freezing the one
    # stopped first left the page a fraction of a second between the other's
    # line and the window's close, which a loaded machine did not give it.
    frozen="$(web_pid_of "$home1" "$last_stopped")"
    check "main: the web server of $last_stopped, stopped last, is frozen for the quit" kill -STOP "$frozen"
    : >"$auto1/signal-quit"
    wait_for 30 quit_pressed_twice
    check "main: Control-Q while the page's Quit stops the playgrounds" activate proof quit
    check "main: Control-Q once more" activate proof quit
  fi
fi
closes main "$main_pid" 180 quitting
echo "main run: $((SECONDS - t0)) s"

tr="$auto1/trace.jsonl"
check "main: every step passed and the run finished" trace_tool passed "$tr"
if ! trace_tool passed "$tr"; then
  report_failure main "$auto1"
  echo "  the program's last lines:"
  tail -n 20 "$work/main.log" | sed 's/^/  /'
fi
check "main: every step was traced" trace_tool covers "$tr" "$auto1/script.json"
check "main: the page raised no error of its own" test "$(grep -c '^{"pageerror"' "$tr")" = 0
grep '^{"pageerror"' "$tr" | sed 's/^/  /'
check "main: the page's process never went away (the page would have begun again)" \
  test "$(grep -c '^{"travel":{"page process"' "$tr")" = 0
check "main: no unnamed control in any audit, language en" trace_tool audits "$tr"
check "main: a busy card keeps only its report buttons, its menu and Cancel enabled" \
  test "$(trace_tool result "$tr" '{"count":".card[data-state=busy] button:not(:disabled)"}')" = 4 -a \
  "$(trace_tool result "$tr" \
    '{"count":".card[data-state=busy] button:not(:disabled):is([data-action=report],[data-action=diagnostics])"}')" = 2 -a \
  "$(trace_tool result "$tr" '{"count":".card[data-state=busy] .busyline button[data-action=cancel]:not(:disabled)"}')" = 1
check "main: a backup is offered as its time, reason, release and size" grep -qE \
  '^"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC — taken by hand, release [0-9][^,]*, [0-9]+(\.[0-9] MB| KB)"$' \
  <<<"$(trace_tool result "$tr" '{"note":"#dialog[open] #restore-backup option:first-child"}')"
check "main: one backup is counted as \"1 backup\"" grep -qE ' · 1 backup"$' \
  <<<"$(trace_tool result "$tr" '{"note":".card[data-name=\"Proof One\"] .facts"}')"
check "main: the card says its backup is done" test "$(trace_tool result "$tr" '{"note":".card[data-name=\"Proof One\"] .outcome"}')" = \
  '"Back up now — done."'
check "main: no open dialog is wider than its box" trace_tool fits "$tr"
trace_tool fits "$tr" >/dev/null || trace_tool fits "$tr"
check "main: the name field is emptied after creating" test "$(trace_tool result "$tr" '{"value":"#new-name"}')" = '""'
# Read in the safety backup's pause, then in the restore's: the bar has a
# value and it went up.
bar_step='{"value":".card[data-name=\"Proof One\"] .busyline progress.bar"}'
bar1="$(trace_tool result "$tr" "$bar_step" 1)"
bar2="$(trace_tool result "$tr" "$bar_step" 2)"
check "main: the restore's progress bar rises ($bar1, then $bar2)" \
  awk -v a="$bar1" -v b="$bar2" 'BEGIN { exit !(a + 0 > 0 && b + 0 > a + 0 && b + 0 <= 1) }'
check "main: the More menu opens from the keyboard on its first item, moves with the arrows and closes with Escape" \
  test "$(trace_tool result "$tr" '{"count":".card[data-name=\"Proof One\"] .more-btn[aria-expanded=\"true\"]"}')" = 1 -a \
  "$(trace_tool result "$tr" '{"count":".menu:not([hidden])"}')" = 0
check "main: a wrong name keeps the reset dialog open, its button disabled" \
  test "$(trace_tool result "$tr" '{"count":"#dialog[open] #dialog-ok:disabled"}')" = 1 -a \
  "$(trace_tool result "$tr" '{"count":"#dialog[open] #reset-name"}')" = 1
check "main: the export's removed items are named in words" \
  test -z "$(trace_tool result "$tr" '{"note":"#dialog[open] .removed"}' | grep -oE '[a-z]+_[a-z]+|#__|[a-z]\.[a-z]')"
check "main: the clipboard file holds the password shown" \
  trace_tool same "$tr" '{"note":"#dialog[open] #signin-password"}' "$auto1/clipboard"
check "main: a password was shown" test -n "$(trace_tool result "$tr" '{"length":"#dialog[open] #signin-password"}' 2>/dev/null | grep -v '^0$')"
check "main: the clipboard file is private" test "$(stat -c %a "$auto1/clipboard" 2>/dev/null)" = 600
check "main: the sign-in address is the administration" \
  grep -q '^"http://127.0.0.1:[0-9]*/administrator/' <<<"$(trace_tool result "$tr" '{"note":"#dialog[open] #signin-address"}')"
check "main: the browser got the site's address, a sign-in link and the report page" \
  test "$(wc -l <"$work/browser.log" 2>/dev/null)" = 3
check "main: the first address is the site" grep -qE '^http://127\.0\.0\.1:[0-9]+/$' <(head -n 1 "$work/browser.log")
# The sign-in link reaches the browser inside a page of the playground, never
# on the opener's command line (what the page holds: tests/integration).
check "main: the second address is a sign-in page" grep -qE '^file:///.+/private/signin/open-[0-9a-f]+\.html$' <(sed -n 2p "$work/browser.log")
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
  check "main: the imported playground has the name in the export" \
    test "$(trace_tool result "$tr" '{"count":".card[data-name=\"Proof One\"]"}')" = 2
  check "main: two playgrounds of the same name are told apart by their dates" \
    test "$(trace_tool result "$tr" '{"count":".card[data-name=\"Proof One\"] .twin"}')" = 2
else
  echo "skip main: import through the open-file file (not among the parts: ${parts[*]})"
fi
check "main: cancelling the older-release choice empties the status line" \
  test "$(trace_tool result "$tr" '{"length":"#status"}')" = 0
check "main: no update is offered for 2020.1.0 (the manifest has no way from it)" \
  test "$(trace_tool result "$tr" '{"count":"#dialog[open] #older-choice option[value=update]"}')" = 0
# Before delete all: Proof One, and the playground imported from its export.
want_left=1
with import && want_left=2
check "main: $want_left playgrounds before delete all" \
  test "$(trace_tool result "$tr" '{"count":"#list .card"}')" = "$want_left"
check "main: a wrong word deletes nothing" test "$(trace_tool result "$tr" '{"count":"#list .card"}' 2)" = "$want_left"
check "main: a wrong word keeps the delete-all button disabled" \
  test "$(trace_tool result "$tr" '{"count":"#dialog[open] #dialog-ok:disabled"}' 2)" = 1
check "main: refreshes that found nothing new left the drawn cards alone (the marked button is still there)" \
  test "$(trace_tool result "$tr" '{"count":"#list button[value=\"unchanged\"]"}')" = 1
check "main: no playground ran before the command line started one" \
  test "$(trace_tool result "$tr" '{"count":".card[data-state=\"running\"]"}')" = 0
check "main: the periodic refresh showed the start made by the command line (and redrew the cards)" \
  test "$(trace_tool result "$tr" '{"count":"#list button[value=\"unchanged\"]"}' 2)" = 0
check "main: delete all leaves no playground" test "$(trace_tool result "$tr" '{"count":"li.card"}')" = 0
check "main: while quitting every card button is disabled" \
  test "$(trace_tool result "$tr" '{"gone":"#list button:not(:disabled)","timeout":30}')" = true
log="$(trace_tool result "$tr" '{"note":"#log"}')"
# Once by the page on "quitting", once as the stop's own progress line.
check "main: \"quitting\" was announced once, and the stop said it once" \
  test "$(grep -o 'Stopping the playgrounds, then quitting' <<<"$log" | wc -l)" = 2
# The page's last look comes while the second is being stopped, or before.
check "main: the running playground ${first_stopped:-Last One} was stopped once" \
  test "$(grep -o "stopping ${first_stopped:-Last One}" <<<"$log" | wc -l)" = 1
check "main: the running playground ${last_stopped:-Last Two} was stopped at most once" \
  test "$(grep -o "stopping ${last_stopped:-Last Two}" <<<"$log" | wc -l)" -le 1
ids="$(CORVANE_PLAYGROUND_HOME="$home1" cli list --json | grep -o '"id": "pg-[0-9a-z]*"' | cut -d'"' -f4)"
check "main: two playgrounds were left running at quitting" test "$(wc -w <<<"$ids")" = 2
for id in $ids; do
  check "main: playground $id is stopped" test "$(state_of "$home1" "$id")" = stopped
done
check "main: no server of its home is left" no_servers "$home1"

# ---- the real window: screenshots, and Control-Q twice -------------------------
# Opens the window on home2 with "Shop Demo" running; sets launched. The
# window is drawn when two screenshots a second apart are the same and show
# more than a blank surface; the last one is left in $work/shot.png. The
# window alone is taken, not the larger screen around it.
open_window() { # extra env...
  local i prev="$work/shot-prev.png" cur="$work/shot.png" colors wid
  CORVANE_PLAYGROUND_HOME="$home2" cli start "$shop_id" >/dev/null
  launch "$work/window.log" CORVANE_PLAYGROUND_HOME="$home2" CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=shot "$@"
  rm -f "$prev" "$cur"
  for i in $(seq 1 "$(scaled 30)"); do
    sleep 1
    wid="$(xdotool search --name '^Corvane Playground$' 2>/dev/null | head -n 1)"
    [ -n "$wid" ] || continue
    import -window "$wid" "$cur" 2>/dev/null || continue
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
# The window's close button: what a window manager sends when it is clicked
# (the virtual display has none to draw it).
close_button() { # pid
  local wid
  wid="$(xdotool search --name '^Corvane Playground$' 2>/dev/null | head -n 1)"
  [ -n "$wid" ] && "$(dirname "$prog")/helpers/wm_close" "$wid" || return 1
  wait_for 90 gone "$1" && wait "$1"
}
shot() { # file, closer, extra env...: the screenshot, then the closer's status
  local file="$1" closer="$2" pid
  shift 2
  open_window "$@"
  pid=$launched
  [ -f "$work/shot.png" ] && mv "$work/shot.png" "$file"
  if ! "$closer" "$pid"; then
    close_window "$pid"
    return 1
  fi
  test -s "$file"
}
[ -n "$shots" ] || shots="$work"
check "screenshot of the window (light), then its close button closes it with status 0" \
  shot "$shots/window-light.png" close_button
check "the close button stopped the running playground" test "$(state_of "$home2" "$shop_id")" = stopped
check "no server of the second home is left after the close button" no_servers "$home2"
check "screenshot of the window (dark), then SIGTERM closes it with status 0" \
  shot "$shots/window-dark.png" close_window GTK_THEME=Adwaita:dark
if open_window; then
  pid=$launched
  wid="$(xdotool search --name '^Corvane Playground$' 2>/dev/null | head -n 1)"
  check "the window is titled Corvane Playground" test -n "$wid"
  if [ -n "$wid" ]; then
    check "the window opens at 980 x 760" grep -q 'Geometry: 980x760$' <(xdotool getwindowgeometry "$wid")
    check "the window asks for at least 640 x 480" \
      grep -q 'program specified minimum size: 640 by 480$' <(xprop -id "$wid" WM_NORMAL_HINTS)
    menus="$(gdbus call --session --dest com.corvane.Playgroundshot --object-path /com/corvane/Playgroundshot/menus/menubar \
      --method org.gtk.Menus.Start '[0,1,2,3,4,5,6,7,8,9]' 2>&1)"
    check "the menu bar: the application menu, then Edit" \
      grep -qF "[{'label': <'Corvane Playground'>, ':submenu': <(uint32 1, uint32 0)>}, {'label': <'_Edit'>" <<<"$menus"
    check "the application menu: Delete All Playgrounds…, a separator, Quit Corvane Playground" grep -qF \
      "(1, 1, [{'action': <'app.delete-all'>, 'label': <'Delete All Playgrounds…'>}]), (1, 2, [{'action': <'app.quit'>, 'label': <'Quit Corvane Playground'>}])" \
      <<<"$menus"
    for item in undo redo cut copy paste select-all; do
      check "the Edit menu has $item" grep -qF "'action': <'app.$item'>" <<<"$menus"
    done
    # A second start raises the window: taken off the screen first, it is
    # back after the second start, which ends at once.
    xdotool windowunmap --sync "$wid"
    check "the window was taken off the screen" visible_windows 0
    launch "$work/second-shot.log" CORVANE_PLAYGROUND_HOME="$home2" CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=shot
    second=$launched
    if wait_for 30 gone "$second"; then
      wait "$second"
      check "a second start of the real window ends at once with status 0" test $? = 0
    else
      bad "a second start of the real window ends at once"
      kill "$second" 2>/dev/null
    fi
    check "the second start brought the window back" wait_for 10 visible_windows 1
    check "there is still one window" test "$(xdotool search --name '^Corvane Playground$' 2>/dev/null | wc -l)" = 1
    # The same from the desktop's menu: the installed entry, started as the
    # desktop starts it.
    entry="$work/installed/share/applications/com.corvane.Playground.desktop"
    check "the installed desktop entry names the installed program" \
      grep -qxF -e "Exec=$work/installed/bin/corvane-playground" -e "Exec=\"$work/installed/bin/corvane-playground\"" "$entry"
    check "the installed icon is there" test -s "$work/installed/share/icons/hicolor/scalable/apps/com.corvane.Playground.svg"
    xdotool windowunmap --sync "$wid"
    env CORVANE_PLAYGROUND_HOME="$home2" CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=shot gio launch "$entry" >"$work/entry.log" 2>&1
    check "a start from the desktop entry brought the window back" wait_for 30 visible_windows 1
    check "the start from the desktop entry ended" wait_for 30 gone_all "$work/installed/bin/corvane-playground"
    check "there is still one window after it" \
      test "$(xdotool search --name '^Corvane Playground$' 2>/dev/null | wc -l)" = 1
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

# ---- many playgrounds: the list, a failure out of view, screenshots ---------------
# Its page runs in an offscreen window, which no screenshot can take: the
# list is taken in the real window afterwards.
auto4="$work/auto-many"
mkdir -p "$auto4"
# Started here, not with the fixture: the broken-step run shares its home,
# and its window stops what runs when it closes.
[ -n "$running_id" ] && CORVANE_PLAYGROUND_HOME="$home4" cli start "$running_id" >/dev/null
check "fixture: one of the many runs" test "$(state_of "$home4" "$running_id")" = running
script_of "$here/many" >"$auto4/script.json"
launch "$work/many.log" CORVANE_PLAYGROUND_HOME="$home4" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto4" \
  CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=many CORVANE_PLAYGROUND_DEBUG_PAUSE=backup=40s
many_pid=$launched
many_at() { holding_or_ended "$auto4" "$1" || gone "$many_pid"; }
ticks_of() { # pid...: CPU ticks used so far
  local p t=0
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
cpu_of() { # pid, seconds: percent of a core the program and its page's processes used
  local kids t0 t1
  kids="$(pgrep -P "$1" -f WebKit | tr '\n' ' ')"
  # shellcheck disable=SC2086
  t0="$(ticks_of "$1" $kids)"
  sleep "$2"
  # shellcheck disable=SC2086
  t1="$(ticks_of "$1" $kids)"
  echo $(((t1 - t0) * 100 / $(getconf CLK_TCK) / $2))
}
for hold in shot-list5 shot-list5-dark shot-busy shot-busy-dark break-db shot-error shot-error-dark shot-details shot-details-dark \
  shot-duplicate shot-duplicate-dark shot-delete shot-delete-dark; do
  if ! wait_for 300 many_at "$hold" || ! holding "$auto4" "$hold"; then
    bad "many: the page reached its hold $hold"
    break
  fi
  case "$hold" in
    shot-busy | break-db)
      # What the window costs while its page only waits for a signal, with
      # a busy card (its spinner turning) and without: the program and its
      # page's processes.
      echo "many: at the hold $hold the window used $(cpu_of "$many_pid" 5) % of a core"
      ;;&
    break-db)
      check "many: the data folder of Many 13 is removed" rm -rf "$home4/playgrounds/$many_id/db"
      ;;
  esac
  : >"$auto4/signal-$hold"
done
t4="$auto4/trace.jsonl"
if wait_for 120 ended "$auto4"; then
  check "many: every step passed" trace_tool passed "$t4"
  trace_tool passed "$t4" || trace_tool failure "$t4"
fi
check "many: no unnamed control in any audit" trace_tool audits "$t4"
check "many: no open dialog is wider than its box" trace_tool fits "$t4"
trace_tool fits "$t4" >/dev/null || trace_tool fits "$t4"
check "many: all 51 shown, the damaged one among them" test "$(trace_tool result "$t4" '{"count":"#list > .card"}')" = 51
check "many: the panel for new playgrounds is one row" test "$(trace_tool result "$t4" '{"count":"#new.compact"}')" = 1
check "many: the filter finds one by name" test "$(trace_tool result "$t4" '{"count":"#list > .card:not([hidden])"}')" = 1
check "many: an empty filter shows all again" test "$(trace_tool result "$t4" '{"count":"#list > .card:not([hidden])"}' 2)" = 51
check "many: two of the same name are told apart" test "$(trace_tool result "$t4" '{"count":".card[data-name=\"Many 07\"] .twin"}')" = 2
check "many: the damaged record is a card with Delete alone, its text behind Details" \
  test "$(trace_tool result "$t4" '{"count":".card[data-state=damaged]"}')" = 1 -a \
  "$(trace_tool result "$t4" '{"count":".card[data-state=damaged] button:not(:disabled):not([data-action=details])"}')" = 1 -a \
  "$(trace_tool result "$t4" '{"count":".card[data-state=damaged] [data-action=delete]"}')" = 1
check "many: the damaged record says which file and why, in words" \
  grep -qE ' · its record \(playground\.json\) is not valid JSON"$' <<<"$(trace_tool result "$t4" '{"note":".card[data-state=damaged] .facts"}')"
check "many: its Details give the engine's whole text, with the path" grep -qE \
  '^".*/playgrounds/pg-many999999/playground.json: .*JSON' <<<"$(trace_tool result "$t4" '{"note":"#dialog[open] #details-text"}')"
check "many: the short list shows one card of each kind" test \
  "$(trace_tool result "$t4" '{"count":"#list > .card:not([hidden])[data-name]"}')" = 5 -a \
  "$(trace_tool result "$t4" '{"count":"#list > .card:not([hidden])[data-state=running]"}')" = 1 -a \
  "$(trace_tool result "$t4" '{"count":"#list > .card:not([hidden])[data-state=busy] .busyline .step"}')" = 1 -a \
  "$(trace_tool result "$t4" '{"count":"#list > .card:not([hidden])[data-state=failed] .attention"}')" = 1 -a \
  "$(trace_tool result "$t4" '{"count":"#list > .card:not([hidden])[data-state=stopped]"}')" = 2
check "many: a playground that needs attention says why and offers Reset and Delete" \
  test "$(trace_tool result "$t4" '{"count":".card[data-state=failed] .attention"}')" = 1 -a \
  "$(trace_tool result "$t4" '{"count":".card[data-state=failed] button:is([data-action=reset],[data-action=delete]):not(:disabled)"}')" = 2
check "many: a failure scrolled out of view leaves a styled error in view" \
  test "$(trace_tool result "$t4" '{"inview":"#statusbar[data-kind=error] #status"}')" = true
check "many: the error names the missing data folder, in words, and offers Reset" grep -qE \
  '^"Start did not work \(Many 13\): The database.s data folder of Many 13 is missing. Reset it' \
  <<<"$(trace_tool result "$t4" '{"note":"#status"}')"
check "many: the card keeps its error with Details" \
  test "$(trace_tool result "$t4" '{"count":".card[data-name=\"Many 13\"] .outcome[data-kind=error] [data-action=details]"}')" = 1
check "many: the damaged record was deleted" test ! -e "$home4/playgrounds/pg-many999999"
check "many: 50 are left" test "$(trace_tool result "$t4" '{"count":"#list > .card"}' 2)" = 50
echo "many: the list of 51 was first drawn $(trace_tool result "$t4" '{"firstdrawn":true}') ms after the page began; a redraw took $(trace_tool result "$t4" '{"redraw":true}') ms at most"
kill -TERM "$many_pid" 2>/dev/null
wait_for 90 gone "$many_pid"
check "many: no server of its home is left" no_servers "$home4"
# The real window on the 50 playgrounds, at 1000 x 800 and at 640 x 480.
list_shot() { # name, extra env...
  local name="$1" wid="" i size pid
  shift
  launch "$work/list-window.log" CORVANE_PLAYGROUND_HOME="$home4" CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=list "$@"
  pid=$launched
  for i in $(seq 1 "$(scaled 30)"); do
    sleep 1
    wid="$(xdotool search --name '^Corvane Playground$' 2>/dev/null | head -n 1)"
    [ -n "$wid" ] && break
  done
  if [ -z "$wid" ]; then
    close_window "$pid"
    return 1
  fi
  sleep "$(scaled 3)"
  for size in 1000x800 640x480; do
    xdotool windowsize "$wid" "${size%x*}" "${size#*x}" 2>/dev/null
    sleep "$(scaled 2)"
    import -window "$wid" "$shots/$name-$size.png" 2>/dev/null || break
  done
  close_window "$pid"
  test -s "$shots/$name-640x480.png"
}
check "many: screenshots of the list, light" list_shot list-light
check "many: screenshots of the list, dark" list_shot list-dark GTK_THEME=Adwaita:dark

# ---- an older release: "Update it" on Start, then it runs ---------------------------
# The playground is made by the older release's bundle (the harness builds
# it for the update tests), then started from today's window.
home5="$work/home5"
auto5="$work/auto-older"
mkdir -p "$home5" "$auto5"
older="${PG_TEST_OLDER_ROOT:-}"
older_id=""
if [ -n "$older" ] && [ -f "$older/bundle/release-manifest.json" ]; then
  older_id="$(CORVANE_PLAYGROUND_ROOT="$older" CORVANE_PLAYGROUND_HOME="$home5" \
    cli create --name "Older One" --start demo --json 2>/dev/null | first_id)"
fi
check "older: a playground made by the older release (PG_TEST_OLDER_ROOT)" test -n "$older_id"
if [ -n "$older_id" ]; then
  script_of "$here/older" >"$auto5/script.json"
  launch "$work/older.log" CORVANE_PLAYGROUND_HOME="$home5" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto5" \
    CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=older
  older_pid=$launched
  older_at() { holding_or_ended "$auto5" "$1" || gone "$older_pid"; }
  if wait_for 900 older_at updated && holding "$auto5" updated; then
    check "older: after \"Update it\" the playground runs, as its Start asked" \
      test "$(state_of "$home5" "$older_id")" = running
    today="$(grep -o '"release": "[^"]*"' "$root/bundle/bundle.json" | head -n 1)"
    check "older: it is at today's release ($today)" grep -qF "$today" "$home5/playgrounds/$older_id/playground.json"
    : >"$auto5/signal-updated"
  else
    bad "older: the page reached its hold after the update"
  fi
  t5="$auto5/trace.jsonl"
  closes older "$older_pid" 120 "its Quit"
  check "older: every step passed" trace_tool passed "$t5"
  trace_tool passed "$t5" || report_failure older "$auto5"
  check "older: the choice offers the update, chosen first" \
    test "$(trace_tool result "$t5" '{"count":"#dialog[open] #older-choice option[value=update]"}')" = 1 -a \
    "$(trace_tool result "$t5" '{"value":"#dialog[open] #older-choice"}')" = '"update"'
  older_log="$(trace_tool result "$t5" '{"note":"#log"}')"
  check "older: the log says the update was done, then the start" awk -v l="$older_log" 'BEGIN {
    u = index(l, "Update: Older One — done."); s = index(l, "Start: Older One — done."); exit !(u && s && u < s) }'
  check "older: the choice dialog fits" trace_tool fits "$t5"
  check "older: no unnamed control in its audit" trace_tool audits "$t5"
  check "older: no server of its home is left" no_servers "$home5"

  # A start killed while its servers came up leaves the record "starting"
  # with its journal and servers running, and no lock holder: the card's
  # Start is the way on, and it recovers what the killed start left.
  auto6="$work/auto-interrupted"
  mkdir -p "$auto6"
  CORVANE_PLAYGROUND_HOME="$home5" CORVANE_PLAYGROUND_DEBUG_PAUSE=web=120s \
    "$prog" --cli start "$older_id" >"$work/interrupted-start.log" 2>&1 &
  killed_start=$!
  at_web() { grep -q '"step": "web"' "$home5/playgrounds/$older_id/playground.json"; }
  check "interrupted: the start reached its web step" wait_for 120 at_web
  sleep 1
  kill -KILL "$killed_start" 2>/dev/null
  wait "$killed_start" 2>/dev/null
  check "interrupted: the killed start left the record starting" \
    test "$(state_of "$home5" "$older_id")" = starting
  script_of "$here/interrupted" >"$auto6/script.json"
  launch "$work/interrupted.log" CORVANE_PLAYGROUND_HOME="$home5" CORVANE_PLAYGROUND_LAUNCHER_TEST="$auto6" \
    CORVANE_PLAYGROUND_LAUNCHER_INSTANCE=interrupted
  interrupted_pid=$launched
  closes interrupted "$interrupted_pid" 300 "its Quit"
  t6="$auto6/trace.jsonl"
  check "interrupted: every step passed" trace_tool passed "$t6"
  trace_tool passed "$t6" || report_failure interrupted "$auto6"
  check "interrupted: the card of the interrupted start offers Start" \
    test "$(trace_tool result "$t6" '{"count":".card[data-name=\"Older One\"] [data-action=\"start\"]:not(:disabled)"}')" = 1
  check "interrupted: Quit stopped it" test "$(state_of "$home5" "$older_id")" = stopped
  check "interrupted: no server of its home is left" no_servers "$home5"
fi

# ---- the screenshots the automation runs took of their pages ------------------------
# Each "shot" step takes the page at 1000 x 800 and at 640 x 480; a dark
# one follows each light one.
mkdir -p "$shots/screenshots"
for f in "$work"/auto-*/shot-*.png; do
  [ -f "$f" ] && cp "$f" "$shots/screenshots/${f##*/shot-}"
done
for name in signin restore reset older delete-all empty list5 busy error details duplicate delete; do
  for scheme in light dark; do
    for size in 1000x800 640x480; do
      f="$shots/screenshots/$name-$scheme-$size.png"
      check "screenshot $name, $scheme, $size" test "$(identify -format '%m %wx%h' "$f" 2>/dev/null)" = "PNG $size"
    done
  done
done

echo "window: $pass passed, $fail failed"
[ "$fail" = 0 ]
