#!/usr/bin/env bash
# `make bundle`: assembles bundle/ and runtime/linux-x86_64/ at the project
# root from devbundle/ and the installed Debian packages (the release of
# devbundle/release.conf). Quick when nothing changed.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec bash "$repo/tools/make-release.sh" --root "$repo" "$@"
