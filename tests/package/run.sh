#!/usr/bin/env bash
# The desktop package, for real (`make package-test`, part of `make test`):
#
#   1. lintian on the .deb (no errors), and its control fields;
#   2. `apt-get install ./<deb>` (as root: through sudo otherwise);
#   3. desktop-file-validate and appstreamcli on the installed files, the
#      icons' sizes;
#   4. as a fresh unprivileged account: --version, --cli verify, a demo
#      playground created, started, its front page fetched over HTTP,
#      stopped and deleted, and a window start that fails (no display);
#      then nothing new in the account's home but the data and the cache
#      folders;
#   5. `apt-get remove`, and nothing of the package's file list (dpkg -L
#      while installed) is left.
#
# The package is removed and the account deleted however the test ends. Two
# runs on one machine take turns (a lock); a machine where the package was
# installed by hand is left alone (the test refuses to run).
#
#   tests/package/run.sh [build folder]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
# shellcheck source=../../devbundle/release.conf
. "$repo/devbundle/release.conf"
deb="$build/corvane-playground_${RELEASE}_amd64.deb"
pkg=corvane-playground
account=corvane-pkgtest

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=PATH bash "$0" "$build"
fi
say() { printf 'package-test: %s\n' "$*"; }
die() {
  printf 'package-test: FAILED: %s\n' "$*" >&2
  exit 1
}
[ -f "$deb" ] || die "$deb is missing (make package)"

exec 9>/run/lock/corvane-playground-package-test.lock
flock 9

# The account's live processes (an ended server whose parent has not
# collected it yet is no longer running).
live() { ps -u "$account" -o pid=,stat= 2>/dev/null | awk '$2 !~ /^Z/ { print $1 }'; }
installed() { dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; }
installed && die "$pkg is installed on this machine already; the test installs and removes it, so it leaves such a machine alone"

work="$(mktemp -d /tmp/corvane-package-test.XXXXXX)"
home=""
cleanup() {
  local rc=$?
  set +e
  if [ -n "$home" ] && id -u "$account" >/dev/null 2>&1; then
    # Servers the test's playground may have left behind (a failed stop):
    # every process of the test's own account, by its number.
    for pid in $(live); do kill -KILL "$pid" 2>/dev/null; done
    userdel --remove "$account" >/dev/null 2>&1
  fi
  if installed; then
    say "removing the package"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove -y -qq "$pkg" >/dev/null
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

# ---- the package file -------------------------------------------------------
say "lintian $deb"
lintian --fail-on error --info --no-tag-display-limit "$deb" | tee "$work/lintian.txt" ||
  die "lintian reports errors"
# Every warning left is explained in the README's packaging section.
while read -r tag; do
  grep -qF -- "$tag" "$repo/README.md" || die "lintian warning $tag is not explained in the README"
done < <(sed -n 's/^W: [^ ]*: \([a-z0-9-]*\).*/\1/p' "$work/lintian.txt" | sort -u)

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$pkg" ] || die "Package is $(field Package)"
[ "$(field Version)" = "$RELEASE" ] || die "Version is $(field Version), the bundle's release is $RELEASE"
[ "$(field Architecture)" = amd64 ] || die "Architecture is $(field Architecture)"
depends="$(field Depends)"
for need in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libarchive13 mariadb-server-core php8.2-cli \
  php8.2-fpm php8.2-mysql caddy xdg-utils procps libc6; do
  [[ ", $depends," == *", $need"[\ ,]* ]] || die "Depends lacks $need: $depends"
done
# Every extension that the bundle's php.ini loads comes from a package that
# Depends names.
while read -r ext; do
  owner="$(dpkg -S "/usr/lib/php/20220829/$ext.so" | cut -d: -f1)"
  [[ ", $depends," == *", $owner"[\ ,]* ]] || die "php.ini.tpl loads $ext (from $owner), Depends lacks it"
done < <(sed -n 's/^extension *= *\([a-z0-9_]*\).*/\1/p' "$repo/devbundle/config/php.ini.tpl")

# ---- install ----------------------------------------------------------------
say "apt-get install $deb"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
  --no-install-recommends "$deb" >"$work/apt-install.txt" 2>&1 ||
  { cat "$work/apt-install.txt"; die "apt-get install failed"; }
installed || die "the package is not installed after apt-get install"
dpkg -L "$pkg" | sort >"$work/files.txt"

for f in /usr/bin/corvane-playground /usr/lib/corvane-playground/bundle/bundle.json \
  /usr/lib/corvane-playground/runtime/linux-x86_64/php/php \
  /usr/share/applications/com.corvane.Playground.desktop \
  /usr/share/icons/hicolor/scalable/apps/com.corvane.Playground.svg \
  /usr/share/metainfo/com.corvane.Playground.metainfo.xml \
  /usr/share/doc/corvane-playground/copyright /usr/share/doc/corvane-playground/changelog.gz; do
  grep -qxF "$f" "$work/files.txt" || die "the package does not install $f"
done
say "desktop-file-validate"
desktop-file-validate /usr/share/applications/com.corvane.Playground.desktop || die "desktop entry invalid"
grep -qx 'Exec=/usr/bin/corvane-playground' /usr/share/applications/com.corvane.Playground.desktop ||
  die "the desktop entry does not start /usr/bin/corvane-playground"
say "appstreamcli validate --no-net"
appstreamcli validate --no-net /usr/share/metainfo/com.corvane.Playground.metainfo.xml ||
  die "AppStream data invalid"
for size in 48 64 128 256; do
  png="/usr/share/icons/hicolor/${size}x${size}/apps/com.corvane.Playground.png"
  [ "$(identify -format '%wx%h' "$png")" = "${size}x${size}" ] || die "$png is not ${size}x${size}"
done

# ---- use it as a fresh account -------------------------------------------------
userdel --remove "$account" >/dev/null 2>&1 || true
useradd --create-home --shell /bin/bash "$account"
home="$(getent passwd "$account" | cut -d: -f6)"
marker="$work/marker"
touch "$marker"
chmod 0755 "$work"
# A login's environment, nothing of root's.
as_user() {
  (cd / && runuser -u "$account" -- env -i HOME="$home" USER="$account" LOGNAME="$account" \
    PATH=/usr/bin:/bin LANG=C.UTF-8 "$@")
}
pgcli() { as_user corvane-playground --cli "$@"; }

# A window that cannot start (no display) makes nothing at all, not even
# the folders that the data and the cache later go in.
if as_user corvane-playground >"$work/window.txt" 2>&1; then
  die "the window started without a display"
fi
cat "$work/window.txt"
# It got as far as the display: the window's module was found in the
# package's lib folder and opened, with the toolkit it links.
grep -qxF "error: the window cannot open: there is no display (DISPLAY or WAYLAND_DISPLAY)" "$work/window.txt" ||
  die "the window start did not reach the display check"
made="$(find "$home" -mindepth 1 -newer "$marker")"
[ -z "$made" ] || die "a window start that failed made: $made"

version="$(as_user corvane-playground --version)" || die "--version failed"
printf '%s\n' "$version"
[[ "$version" == *"$RELEASE"* ]] || die "--version does not name the release $RELEASE"
paths="$(pgcli paths)" || die "--cli paths failed"
printf '%s\n' "$paths"
[[ "$paths" == *"/usr/lib/corvane-playground/bundle"* ]] || die "the installed program does not find its bundle"
pgcli verify || die "--cli verify failed"

# An earlier release kept the database template cache in the data folder:
# the first creation drops it.
old_cache="$home/.local/share/Corvane Playground/cache/db-template-10.11.0"
as_user mkdir -p "$old_cache/data"
as_user touch "$old_cache/template.json"
id="$(pgcli create --start demo --json | grep -o '"id": "pg-[0-9a-z]*"' | head -n 1 | cut -d'"' -f4)"
[ -n "$id" ] || die "create made no playground"
pgcli start "$id" || die "start failed"
url="$(pgcli open "$id" --print)" || die "open --print failed"
[[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/?$ ]] || die "the site's address is $url"
code="$(curl -sS -o "$work/front.html" -w '%{http_code}' --max-time 30 "$url")" || die "no answer from $url"
[ "$code" = 200 ] || die "$url answered $code"
grep -qi '<html' "$work/front.html" || die "$url answered no page"
say "front page of $id at $url: $(wc -c <"$work/front.html") bytes"
pgcli stop "$id" || die "stop failed"
[ -z "$(live)" ] || die "servers still run after the stop: $(ps -u "$account" -o pid=,stat=,args=)"
pgcli delete "$id" --yes || die "delete failed"

# Only the data folder and the cache folder (and the folders that hold them)
# are new in the account's home.
while IFS= read -r f; do
  case "$f" in
  "$home" | "$home/.local" | "$home/.local/share" | "$home/.cache") ;;
  "$home/.local/share/Corvane Playground" | "$home/.local/share/Corvane Playground/"*) ;;
  "$home/.cache/corvane-playground" | "$home/.cache/corvane-playground/"*) ;;
  *) die "the program made $f in the home folder" ;;
  esac
done < <(find "$home" -newer "$marker")
[ -d "$home/.cache/corvane-playground" ] || die "the database template cache is not in ~/.cache/corvane-playground"
[ ! -e "$home/.local/share/Corvane Playground/cache" ] || die "the old cache in the data folder is still there"
say "the home folder holds only the data and cache folders"

# ---- remove -------------------------------------------------------------------
for pid in $(live); do kill -KILL "$pid" 2>/dev/null || true; done
userdel --remove "$account"
home=""
say "apt-get remove $pkg"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove -y -qq "$pkg" >/dev/null
! installed || die "the package is still installed after apt-get remove"
while IFS= read -r f; do
  case "$f" in
  /. | /usr | /usr/bin | /usr/lib | /usr/share | /usr/share/doc | /usr/share/applications | \
    /usr/share/metainfo | /usr/share/icons | /usr/share/icons/hicolor | /usr/share/icons/hicolor/*/apps | \
    /usr/share/icons/hicolor/* | /usr/share/man | /usr/share/man/* | /usr/share/bash-completion | \
    /usr/share/bash-completion/* | /usr/share/zsh | /usr/share/zsh/* | /usr/share/fish | /usr/share/fish/*)
    # Folders that other packages share; only a file of ours would matter.
    [ -d "$f" ] && [ ! -L "$f" ] && continue
    ;;
  esac
  if [ -e "$f" ] || [ -L "$f" ]; then die "$f is left after apt-get remove"; fi
done <"$work/files.txt"
say "passed: installed, used, validated and removed; nothing of it is left"
