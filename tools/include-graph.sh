#!/usr/bin/env bash
# Prints which folder of src/ includes which other one, and how often:
#
#   engine -> base (123)
#
# The folders are layers, lowest first:
#   base/core  the failure type and text helpers
#   platform   src/engine/platform: every operating-system call
#   base       the generic file, archive, HTTP and crypto code
#   engine     the playgrounds
#   cli, launcher   the command line and the window's object (side by side)
#   shell      the window
#   main       src/main.cpp
# A folder includes only folders below it; --check fails on an include that
# runs the other way (or between cli and launcher) and names it.
#
#   tools/include-graph.sh [--check] [SRC_DIR]
#   tools/include-graph.sh --self-test   --check fails on a planted include
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

folder_of() {  # a path relative to src/ -> its layer
  case "$1" in
    base/core/*) echo base/core ;;
    base/*) echo base ;;
    engine/platform/*) echo platform ;;
    engine/*) echo engine ;;
    cli/*) echo cli ;;
    launcher/*) echo launcher ;;
    shell/*) echo shell ;;
    main.cpp) echo main ;;
    *) echo other ;;
  esac
}

rank_of() {
  case "$1" in
    base/core) echo 0 ;;
    platform) echo 1 ;;
    base) echo 2 ;;
    engine) echo 3 ;;
    cli | launcher) echo 4 ;;
    shell) echo 5 ;;
    main) echo 6 ;;
    *) echo 99 ;;
  esac
}

# Lines "from to file header" for every include of another folder.
edges() {
  local src="$1" file rel from hdr to
  while IFS= read -r -d '' file; do
    rel="${file#"$src"/}"
    from="$(folder_of "$rel")"
    while IFS= read -r hdr; do
      [ -n "$hdr" ] || continue
      to="$(folder_of "$hdr")"
      [ "$to" = other ] && continue
      [ "$to" = "$from" ] && continue
      printf '%s %s %s %s\n' "$from" "$to" "$rel" "$hdr"
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
  done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0 | sort -z)
}

graph() {
  edges "$1" | awk '{print $1 " -> " $2}' | sort | uniq -c | awk '{print $2 " -> " $4 " (" $1 ")"}'
}

check() {
  local src="$1" from to rel hdr bad=""
  while read -r from to rel hdr; do
    local rf rt
    rf="$(rank_of "$from")"
    rt="$(rank_of "$to")"
    if [ "$rt" -ge "$rf" ]; then bad+="  $rel ($from) includes $hdr ($to)"$'\n'; fi
  done < <(edges "$src")
  if [ -n "$bad" ]; then
    printf 'include-graph: includes that run back up the layers:\n%s' "$bad" >&2
    return 1
  fi
}

case "${1:-}" in
  --self-test)
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    cp -r "$here/../src" "$work/src"
    check "$work/src" || { echo "include-graph: self-test: the tree itself fails" >&2; exit 1; }
    for plant in "base/core/error.cpp:engine/platform/platform.h" "engine/errors.cpp:cli/cli.h" \
                 "base/fs.cpp:engine/model.h" "launcher/app.cpp:cli/cli.h"; do
      printf '#include "%s"\n' "${plant#*:}" >>"$work/src/${plant%%:*}"
      if check "$work/src" 2>/dev/null; then
        echo "include-graph: self-test: a planted include of ${plant#*:} in ${plant%%:*} passed" >&2
        exit 1
      fi
      rm -rf "$work/src"
      cp -r "$here/../src" "$work/src"
    done
    echo "include-graph: self-test passed"
    ;;
  --check)
    check "${2:-$here/../src}"
    ;;
  *)
    graph "${1:-$here/../src}"
    ;;
esac
