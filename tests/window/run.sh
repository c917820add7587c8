#!/usr/bin/env bash
# The window's proof runs (proof.sh) inside one D-Bus session and one virtual
# display, as the harness's unprivileged account, on a staged root:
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

pg_as_user env HOME="$work/user" TMPDIR="$work" CORVANE_PLAYGROUND_ROOT="$root" \
  dbus-run-session -- xvfb-run -a -s "-screen 0 1000x800x24" \
  bash "$here/proof.sh" "$root/bin/corvane-playground" "$work" "$work/shots" 2>&1 |
  grep --line-buffered -v -E '^dbus-daemon\[[0-9]+\]|^SpiRegistry daemon'
rc=${PIPESTATUS[0]}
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
exit "$rc"
