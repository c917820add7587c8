#!/usr/bin/env bash
# Fails when an engine file outside src/engine/platform/ includes an
# operating-system header (<sys/...>, <unistd.h>, <fcntl.h>): the engine's OS
# calls go through the platform layer, so that another system is one more
# file there and not a search through the operations.
#
#   tools/check-seam.sh [ENGINE_DIR]   check a tree (default: this one's src/engine)
#   tools/check-seam.sh --self-test    the check fails on a planted include
#
# tools/seam-pending.txt names the includes (file:header) that are still to
# move behind the platform layer; each one moved is taken off the list, and
# nothing may be added to it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pending="$here/seam-pending.txt"

check() {
  local dir="$1" found line rel bad=""
  found=$(cd "$dir" && find . -path ./platform -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 -r grep -HoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(sys/[^>]*|unistd\.h|fcntl\.h)>' || true)
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    rel="${line%%:*}"
    rel="${rel#./}"
    header="$(printf '%s' "${line#*:}" | grep -oE '<[^>]+>')"
    grep -qxF "$rel:$header" "$pending" 2>/dev/null && continue
    bad+="  $rel: $header"$'\n'
  done <<<"$found"
  if [ -n "$bad" ]; then
    printf 'check-seam: operating-system headers in engine files outside platform/ (use the platform layer):\n%s' "$bad" >&2
    return 1
  fi
}

if [ "${1:-}" = "--self-test" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cp -r "$here/../src/engine" "$work/engine"
  check "$work/engine" || { echo "check-seam: self-test: the tree itself fails" >&2; exit 1; }
  printf '#include <unistd.h>\n' >>"$work/engine/errors.cpp"
  if check "$work/engine" 2>/dev/null; then
    echo "check-seam: self-test: a planted #include <unistd.h> in errors.cpp passed" >&2
    exit 1
  fi
  echo "check-seam: self-test passed"
  exit 0
fi

dir="${1:-$here/../src/engine}"
[ -d "$dir" ] || { echo "check-seam: $dir is not a folder" >&2; exit 2; }
check "$dir"
