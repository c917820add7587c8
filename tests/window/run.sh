#!/usr/bin/env bash
# The window's proof runs (proof.sh, then quit.sh), each inside a D-Bus
# session and a virtual display of its own, as the harness's unprivileged
# account, on a staged root:
#
#   tests/window/run.sh ROOT BUILD_DIR
#
# Screenshots of the window land in BUILD_DIR (window-light.png,
# window-dark.png). The build is installed into the work folder first
# (cmake --install), for the start from the desktop entry. A build without the window has nothing to prove here.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$1"
build="$2"
. "$here/../harness/lib.sh"

if ! grep -q '^PG_WINDOW_BUILT:INTERNAL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "window tests: the program was built without the window, nothing to run"
  echo "window: 0 passed, 0 failed"
  exit 0
fi
for tool in dbus-run-session xvfb-run xauth gdbus import compare identify xdotool xprop; do
  if ! command -v "$tool" >/dev/null; then
    echo "window tests: $tool is missing (make deps)"
    echo "window: 0 passed, 1 failed"
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/pgwin.XXXXXX")"
mkdir -p "$work/user" "$work/shots"
# The program as `cmake --install` lays it out, for a start from its
# desktop entry.
if ! cmake --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "window tests: cmake --install failed"
  echo "window: 0 passed, 1 failed"
  exit 1
fi
chmod 0755 "$work"
pg_user_owns "$work"
stop_left() { # a failed run may leave playgrounds running
  local dir
  for dir in "$work"/home*/playgrounds/pg-*; do
    [ -d "$dir" ] || continue
    pg_as_user env HOME="$work/user" CORVANE_PLAYGROUND_ROOT="$root" CORVANE_PLAYGROUND_HOME="${dir%/playgrounds/*}" \
      "$root/bin/corvane-playground" --cli stop "$(basename "$dir")" >/dev/null 2>&1
  done
  if [ "${PG_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap stop_left EXIT

# Each run has a display and a session of its own; their counts are added
# up into one closing line.
passed=0
failed=0
rc=0
in_display() { # script, arguments...
  local script="$1" out="$work/$(basename "$1" .sh).out" r p f
  shift
  pg_as_user env HOME="$work/user" TMPDIR="$work" CORVANE_PLAYGROUND_ROOT="$root" \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1000x800x24" \
    bash "$here/$script" "$@" 2>&1 |
    grep --line-buffered -v -E '^dbus-daemon\[[0-9]+\]|^SpiRegistry daemon' | tee "$out" |
    grep --line-buffered -v -E '^window: [0-9]+ passed, [0-9]+ failed$'
  r=${PIPESTATUS[0]}
  read -r p f < <(sed -n -E 's/^window: ([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$out" | tail -n 1)
  [ -n "${p:-}" ] || { p=0; f=1; }
  [ "$r" != 0 ] && [ "$f" = 0 ] && f=1
  passed=$((passed + p))
  failed=$((failed + f))
  [ "$r" = 0 ] || rc=1
}
in_display proof.sh "$root/bin/corvane-playground" "$work" "$work/shots"
# Quitting the real window during held actions and with a file dialog open.
in_display quit.sh "$root/bin/corvane-playground" "$work"
for f in "$work"/shots/*.png; do
  [ -f "$f" ] && cp "$f" "$build/" && echo "screenshot: $build/$(basename "$f")"
done
# The pages of the proof runs: every state and dialog, light and dark, at
# two sizes.
if [ -d "$work/shots/screenshots" ]; then
  rm -rf "$build/screenshots"
  cp -r "$work/shots/screenshots" "$build/screenshots" &&
    echo "screenshots: $(find "$build/screenshots" -name '*.png' | wc -l) in $build/screenshots"
fi
echo "window: $passed passed, $failed failed"
exit "$rc"
