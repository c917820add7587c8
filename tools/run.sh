#!/usr/bin/env bash
# `make run`: the product's main job on the development bundle. Makes a demo
# playground when there is none, starts it, and prints its address, a
# one-time sign-in link to its administration and the command that stops it.
# With a display (DISPLAY or WAYLAND_DISPLAY) and a build with the window,
# it then opens the window; quitting the window stops the playground.
# `make stop` (this script with "stop") stops the playground it started.
#
# MariaDB and PHP-FPM refuse to run as root, so as root the program runs
# under an unprivileged account of its own (corvane-run), from a copy of the
# program, bundle and runtime that the account can read; its playgrounds stay
# in that account's home folder between runs, so the stop command printed
# runs the program as that account too.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
action="${2:-run}"
case "$action" in
run | stop) ;;
*)
  echo "usage: tools/run.sh [build folder] [run|stop]" >&2
  exit 2
  ;;
esac

export PG_TEST_USER="${PG_RUN_USER:-corvane-run}"
. tests/harness/lib.sh

if pg_is_root; then
  root=/var/tmp/corvane-playground-root
  if [ "$action" = run ]; then
    build="$(cd "$build" && pwd)"
    rm -rf "$root.new"
    mkdir -p "$root.new/bin"
    cp "$build/corvane-playground" "$root.new/bin/"
    cp -r bundle "$root.new/bundle"
    cp -a runtime "$root.new/runtime"
    chmod -R a+rX "$root.new"
    rm -rf "$root"
    mv "$root.new" "$root"
  fi
  prog="$root/bin/corvane-playground"
  state="$root"
  pg_ensure_user
  home="$(getent passwd "$PG_TEST_USER" | cut -d: -f6)"
  launch=(runuser -u "$PG_TEST_USER" -- env HOME="$home" CORVANE_PLAYGROUND_ROOT="$root" "$prog")
  window() {
    # The account may use root's X display through a copy of its cookie.
    [ -n "${DISPLAY:-}" ] || return 1
    if command -v xauth >/dev/null; then
      xauth extract - "$DISPLAY" 2>/dev/null | pg_as_user env HOME="$home" xauth -f "$home/.Xauthority" merge - 2>/dev/null
    fi
    pg_as_user env HOME="$home" XAUTHORITY="$home/.Xauthority" DISPLAY="$DISPLAY" \
      CORVANE_PLAYGROUND_ROOT="$root" "$prog"
  }
else
  build="$(cd "$build" 2>/dev/null && pwd || echo "$build")"
  prog="$build/corvane-playground"
  state="$build"
  launch=(env CORVANE_PLAYGROUND_ROOT="$PWD" "$prog")
  window() { CORVANE_PLAYGROUND_ROOT="$PWD" "$prog"; }
fi
cli() { "${launch[@]}" --cli "$@"; }
idfile="$state/make-run.id"

if [ "$action" = stop ]; then
  if [ ! -x "$prog" ] || [ ! -s "$idfile" ]; then
    echo "stop: no playground started by make run"
    exit 0
  fi
  cli stop "$(cat "$idfile")"
  rm -f "$idfile"
  exit 0
fi

first_id() { grep -o '"id": "pg-[0-9a-z]*"' | head -n 1 | cut -d'"' -f4; }

id="$(cli list --json | first_id || true)"
if [ -z "$id" ]; then
  echo "run: making a demo playground"
  id="$(cli create --start demo --json | first_id)"
fi
cli start "$id"
printf '%s\n' "$id" >"$idfile"
link="$(cli open "$id" --admin --print)"
echo
echo "playground $id is running:"
cli credentials "$id"
echo "sign in:   $link"
printf '(stop it with: make stop, or: %s)\n' "$(printf '%q ' "${launch[@]}" --cli stop "$id" | sed 's/ $//')"

if grep -q '^PG_WINDOW_BUILT:INTERNAL=ON' "$build/CMakeCache.txt" 2>/dev/null &&
  { [ -n "${DISPLAY:-}" ] || { [ -n "${WAYLAND_DISPLAY:-}" ] && ! pg_is_root; }; }; then
  echo
  echo "run: opening the window (quitting it stops the playground)"
  window
else
  echo "(no display: the window opens with one, see the README for xvfb-run)"
fi
