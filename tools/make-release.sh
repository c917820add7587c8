#!/usr/bin/env bash
# Assembles the bundle of one release of the development site, and the
# runtime folder, under a root folder:
#
#   <root>/bundle/                  bundle.json, release-manifest.json,
#                                   checksums.sha256, config/, site/, start/,
#                                   packages/, update/
#   <root>/runtime/linux-x86_64/    links to the installed Debian programs
#
#   tools/make-release.sh --root DIR [--release ID] [--sequence N]
#       [--channel NAME] [--core VERSION] [--version ID=VERSION]...
#       [--from ID[,ID...]] [--joomla VALUE] [--no-runtime]
#
# Unset options take the values of devbundle/release.conf. `--from ""` gives
# an empty update.from list. The start content is made by loading the SQL
# sources into a scratch MariaDB server and dumping them with mariadb-dump;
# those dumps are cached in .cache/bundle/ by a hash of what went into them.
# When nothing changed since the last run for the same root and options, the
# run checks the bundle against its checksums and stops ("up to date").
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="$repo/devbundle"
# shellcheck source=../devbundle/release.conf
. "$src/release.conf"
. "$repo/tests/harness/lib.sh"

root=""
runtime=1
declare -A version
for kv in $VERSIONS; do version["${kv%%=*}"]="${kv#*=}"; done

die() {
  echo "make-release: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
  --root) root="$2"; shift 2 ;;
  --release) RELEASE="$2"; shift 2 ;;
  --sequence) SEQUENCE="$2"; shift 2 ;;
  --channel) CHANNEL="$2"; shift 2 ;;
  --core) CORE_VERSION="$2"; shift 2 ;;
  --version)
    [[ "$2" == *=* ]] || die "--version needs ID=VERSION"
    [ -n "${version[${2%%=*}]+x}" ] || die "no package ${2%%=*} (known: ${!version[*]})"
    version["${2%%=*}"]="${2#*=}"
    shift 2
    ;;
  --from) UPDATE_FROM="${2//,/ }"; shift 2 ;;
  --joomla) UPDATE_JOOMLA="$2"; shift 2 ;;
  --no-runtime) runtime=0; shift ;;
  *) die "unknown option $1" ;;
  esac
done
[ -n "$root" ] || die "--root is missing"
# Release ids go into JSON, file contents and sed expressions as they are.
release_id='^[A-Za-z0-9][A-Za-z0-9._+-]*$'
[[ "$RELEASE" =~ $release_id ]] || die "not a release id (letters, digits, . _ + -): ${RELEASE:-(empty)}"
read -ra from_ids <<<"$UPDATE_FROM"
for f in "${from_ids[@]}"; do
  [[ "$f" =~ $release_id ]] || die "not a release id in --from: $f"
done
[[ "$SEQUENCE" =~ ^[0-9]+$ ]] || die "the sequence must be a number"
for v in "$CORE_VERSION" "${version[@]}"; do
  [[ "$v" =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?$ ]] || die "not a version: $v"
done
mkdir -p "$root"
root="$(cd "$root" && pwd)"
cache="$repo/.cache/bundle"
mkdir -p "$cache"

# Everything that decides the output, so an unchanged input is not rebuilt.
inputs() {
  printf '%s\n' "$RELEASE" "$SEQUENCE" "$CHANNEL" "$CORE_VERSION" "$UPDATE_FROM" "$UPDATE_JOOMLA" "$runtime"
  for id in $(printf '%s\n' "${!version[@]}" | LC_ALL=C sort); do printf '%s=%s\n' "$id" "${version[$id]}"; done
  (cd "$repo" && find devbundle tools/make-release.sh tools/make-bundle.sh tests/harness/lib.sh -type f -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum)
  dpkg-query -W -f='${Package} ${Version}\n' php8.2-cli php8.2-fpm php8.2-mysql php8.2-zip caddy \
    mariadb-server mariadb-client 2>/dev/null || true
}
stamp="$(inputs | sha256sum | cut -c1-64)"
stampfile="$root/.cache/bundle-stamp"

runtime_dir="$root/runtime/linux-x86_64"
# What the runtime folder holds, relative to it (components.json aside).
runtime_paths=(php/php php/php-fpm caddy/caddy mariadb/bin/mariadbd mariadb/share/english/errmsg.sys
  mariadb/share/charsets mariadb/share/mariadb_system_tables.sql mariadb/share/mariadb_performance_tables.sql
  mariadb/share/mariadb_system_tables_data.sql mariadb/share/fill_help_tables.sql
  mariadb/share/maria_add_gis_sp_bootstrap.sql)

# The files the checksum list names: every file and link but the list itself.
bundle_files() { # folder
  (cd "$1" && find . \( -type f -o -type l \) ! -name .DS_Store ! -path ./checksums.sha256 | sed 's|^\./||' |
    LC_ALL=C sort)
}

# Whether the last run for these inputs left a bundle that is still whole:
# every file matches its checksum, no file was added, the runtime is there.
up_to_date() {
  [ -f "$stampfile" ] && [ "$(cat "$stampfile")" = "$stamp" ] && [ -f "$root/bundle/checksums.sha256" ] || return 1
  (cd "$root/bundle" && sha256sum --check --quiet --strict checksums.sha256 >/dev/null 2>&1) || return 1
  [ "$(bundle_files "$root/bundle")" = "$(cut -c67- "$root/bundle/checksums.sha256")" ] || return 1
  [ "$runtime" = 0 ] && return 0
  local p
  for p in "${runtime_paths[@]}" components.json; do
    [ -e "$runtime_dir/$p" ] || return 1
  done
}

# One run at a time per root: a second run waits, then usually finds the
# bundle up to date.
mkdir -p "$root/.cache"
exec 9>"$root/.cache/bundle.lock"
flock 9

if up_to_date; then
  echo "bundle: $RELEASE in $root/bundle is up to date"
  exit 0
fi

# Beside the targets, so putting the new folders in place is a rename.
work="$(mktemp -d "$root/.cache/pg-bundle.XXXXXX")"
scratch=""
cleanup() {
  [ -n "$scratch" ] && pg_scratch_mariadb_stop "$scratch"
  [ -n "$scratch" ] && rm -rf "$scratch"
  rm -rf "$work"
}
trap cleanup EXIT

# Fills @@CORE_VERSION@@, @@RELEASE@@ and @@VERSION:<id>@@ in every file below $1.
fill_tokens() {
  local args=(-e "s/@@CORE_VERSION@@/$CORE_VERSION/g" -e "s/@@RELEASE@@/$RELEASE/g")
  for id in "${!version[@]}"; do args+=(-e "s/@@VERSION:$id@@/${version[$id]}/g"); done
  { grep -rlZ "@@" "$1" 2>/dev/null || true; } | xargs -0 -r sed -i "${args[@]}"
  if grep -rl '@@[A-Z_]*[:@]' "$1" >/dev/null 2>&1; then
    die "unknown token left in $(grep -rl '@@[A-Z_]*[:@]' "$1" | head -n 1)"
  fi
}

# Deterministic archives: fixed times, owners and modes, names in byte order.
fixed_time='2026-01-01 00:00:00 UTC'
normalise_tree() {
  find "$1" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
  find "$1" -exec touch -h -d "$fixed_time" {} +
}
make_zip() { # folder, zip file
  normalise_tree "$1"
  rm -f "$2"
  (cd "$1" && find . -mindepth 1 \( -type f -o -type d \) | sed 's|^\./||' | LC_ALL=C sort |
    TZ=UTC zip -X -D -q -9 "$2" -@)
}
make_tgz() { # folder, tar.gz file
  normalise_tree "$1"
  (cd "$1" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort |
    tar --no-recursion --format=ustar --owner=0 --group=0 --numeric-owner \
      --mtime="$fixed_time" -cf - -T - | gzip -n -9 >"$2")
}

b="$work/bundle"
mkdir -p "$b"/{config,update,start,packages/joomla,packages/apps,packages/templates,packages/languages}
cp "$src"/config/*.tpl "$b/config/"
cp "$src"/update/export-table-rules.json "$src"/update/export-param-rules.json "$b/update/"

# Packages, and the site as it is with every package installed.
cp -r "$src/site" "$b/site"
pkgsrc="$work/pkgsrc"
cp -r "$src/packages" "$pkgsrc"
fill_tokens "$pkgsrc"
fill_tokens "$b/site"
site="$b/site"

cp -r "$pkgsrc/core/files/." "$site/"
mkdir -p "$site/administrator/manifests/packages"
cp "$pkgsrc/core/pkg_corvane.xml" "$site/administrator/manifests/packages/pkg_corvane.xml"
core_zip="pkg_corvane-$CORE_VERSION.zip"
make_zip "$pkgsrc/core" "$b/packages/$core_zip"

plugin="plg_system_corvaneplayground"
mkdir -p "$site/plugins/system/corvaneplayground"
cp -r "$pkgsrc/joomla/$plugin/files/." "$site/plugins/system/corvaneplayground/"
make_zip "$pkgsrc/joomla/$plugin" "$b/packages/joomla/$plugin-${version[$plugin]}.zip"

apps=(gallery feedback)
for id in "${apps[@]}"; do
  mkdir -p "$site/administrator/components/com_corvane/addons/$id"
  cp -r "$pkgsrc/apps/$id/files/." "$site/administrator/components/com_corvane/addons/$id/"
  make_zip "$pkgsrc/apps/$id" "$b/packages/apps/$id-${version[$id]}.zip"
done
mkdir -p "$site/templates/corvanedemo" "$site/language/de-DE"
cp -r "$pkgsrc/templates/corvanedemo/files/." "$site/templates/corvanedemo/"
make_zip "$pkgsrc/templates/corvanedemo" "$b/packages/templates/corvanedemo-${version[corvanedemo]}.zip"
cp -r "$pkgsrc/languages/de-DE/files/." "$site/language/de-DE/"
make_zip "$pkgsrc/languages/de-DE" "$b/packages/languages/de-DE-${version[de-DE]}.zip"
printf '%s\n' "$RELEASE" >"$site/.corvane-release"
normalise_tree "$site"

# Start content: files.tar.gz from the start's folder, db.sql.gz from the
# mariadb-dump of its SQL sources.
dump_opts=(--single-transaction --no-tablespaces --hex-blob --skip-dump-date
  --default-character-set=utf8mb4 corvane)
for start in demo empty; do
  mkdir -p "$b/start/$start"
  cp -r "$src/start/$start/files" "$work/files-$start"
  make_tgz "$work/files-$start" "$b/start/$start/files.tar.gz"

  cat "$src/start/schema.sql" "$src/start/base.sql" "$src/start/$start/content.sql" >"$work/$start.sql"
  fill_tokens "$work/$start.sql"
  key="$( { cat "$work/$start.sql"; mariadb-dump --version; "$PG_MARIADBD" --version; printf '%s\n' "${dump_opts[@]}"; } |
    sha256sum | cut -c1-64)"
  cached="$cache/dump-$key.sql.gz"
  if [ ! -f "$cached" ]; then
    if [ -z "$scratch" ]; then
      scratch="$(mktemp -d /tmp/pgdb.XXXXXX)"
      pg_scratch_mariadb_start "$scratch" >&2 || die "the scratch database did not start"
    fi
    # The site's account loads and dumps, so the view's definer is the
    # account a playground's site uses ("corvane"), which may recreate it.
    pass="$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    pg_mariadb "$scratch" -e "DROP DATABASE IF EXISTS corvane; CREATE DATABASE corvane CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
      CREATE USER IF NOT EXISTS 'corvane'@'localhost'; ALTER USER 'corvane'@'localhost' IDENTIFIED BY '$pass';
      GRANT ALL PRIVILEGES ON corvane.* TO 'corvane'@'localhost'; FLUSH PRIVILEGES;"
    printf '[client]\nsocket=%s\nuser=corvane\npassword=%s\n' "$scratch/db.sock" "$pass" >"$scratch/site.cnf"
    chmod 0600 "$scratch/site.cnf"
    pg_user_owns "$scratch/site.cnf"
    pg_as_user mariadb "--defaults-extra-file=$scratch/site.cnf" corvane <"$work/$start.sql" >/dev/null ||
      die "the $start start content does not load"
    pg_as_user mariadb-dump "--defaults-extra-file=$scratch/site.cnf" "${dump_opts[@]}" |
      gzip -n -9 >"$cached.partial"
    mv "$cached.partial" "$cached"
  fi
  cp "$cached" "$b/start/$start/db.sql.gz"
done

# The release manifest and bundle.json.
manifest_inputs=("$RELEASE" "$SEQUENCE" "$CHANNEL" "$CORE_VERSION" "$core_zip" "$UPDATE_FROM" "$UPDATE_JOOMLA"
  "$plugin" "${version[$plugin]}")
for id in "${apps[@]}" corvanedemo de-DE; do manifest_inputs+=("$id=${version[$id]}"); done
php8.2 -n -r '
  [$_, $release, $seq, $channel, $core, $coreZip, $from, $joomla, $plugin, $pluginVer] = $argv;
  $pkgs = array_slice($argv, 10);
  $ver = [];
  foreach ($pkgs as $kv) { [$k, $v] = explode("=", $kv, 2); $ver[$k] = $v; }
  $p = fn($id, $dir) => ["id" => $id, "version" => $ver[$id], "file" => ["name" => "$dir/$id-{$ver[$id]}.zip"]];
  $m = [
    "id" => $release, "sequence" => (int) $seq, "channel" => $channel,
    "core" => ["version" => $core, "file" => ["name" => $coreZip]],
    "joomlaExtensions" => [["id" => $plugin, "version" => $pluginVer, "file" => ["name" => "joomla/$plugin-$pluginVer.zip"]]],
    "apps" => [$p("gallery", "apps"), $p("feedback", "apps")],
    "templates" => [$p("corvanedemo", "templates")],
    "languages" => [$p("de-DE", "languages")],
    "update" => ["from" => array_values(array_filter(explode(" ", $from), "strlen")), "joomla" => $joomla],
  ];
  $json = json_encode($m, JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES);
  echo str_replace("    ", "\t", $json), "\n";
' -- "${manifest_inputs[@]}" >"$b/release-manifest.json"
msha="$(sha256sum "$b/release-manifest.json" | cut -c1-64)"
printf '{\n\t"format": 1,\n\t"release": "%s",\n\t"sequence": %s,\n\t"manifest": "%s"\n}\n' \
  "$RELEASE" "$SEQUENCE" "$msha" >"$b/bundle.json"

bundle_files "$b" | tr '\n' '\0' | (cd "$b" && xargs -0 sha256sum) >"$work/checksums.sha256"
mv "$work/checksums.sha256" "$b/checksums.sha256"

# The runtime folder: the Debian programs under the names the supervisor uses.
build_runtime() {
  local r="$1" v_php v_caddy v_maria
  local need=(/usr/bin/php8.2 /usr/sbin/php-fpm8.2 /usr/bin/caddy /usr/sbin/mariadbd
    "$PG_MARIADB_SHARE/english/errmsg.sys" "$PG_MARIADB_SHARE/charsets"
    "$PG_MARIADB_SHARE/mysql_system_tables.sql" "$PG_MARIADB_SHARE/mysql_performance_tables.sql"
    "$PG_MARIADB_SHARE/mysql_system_tables_data.sql" "$PG_MARIADB_SHARE/fill_help_tables.sql"
    "$PG_MARIADB_SHARE/maria_add_gis_sp_bootstrap.sql" /usr/lib/php/20220829/mysqli.so
    /usr/lib/php/20220829/zip.so)
  for f in "${need[@]}"; do
    [ -e "$f" ] || die "runtime: $f is missing (make deps installs it)"
  done
  mkdir -p "$r/php" "$r/caddy" "$r/mariadb/bin" "$r/mariadb/share/english"
  ln -s /usr/bin/php8.2 "$r/php/php"
  ln -s /usr/sbin/php-fpm8.2 "$r/php/php-fpm"
  ln -s /usr/bin/caddy "$r/caddy/caddy"
  ln -s /usr/sbin/mariadbd "$r/mariadb/bin/mariadbd"
  ln -s "$PG_MARIADB_SHARE/english/errmsg.sys" "$r/mariadb/share/english/errmsg.sys"
  ln -s "$PG_MARIADB_SHARE/charsets" "$r/mariadb/share/charsets"
  ln -s "$PG_MARIADB_SHARE/mysql_system_tables.sql" "$r/mariadb/share/mariadb_system_tables.sql"
  ln -s "$PG_MARIADB_SHARE/mysql_performance_tables.sql" "$r/mariadb/share/mariadb_performance_tables.sql"
  ln -s "$PG_MARIADB_SHARE/mysql_system_tables_data.sql" "$r/mariadb/share/mariadb_system_tables_data.sql"
  ln -s "$PG_MARIADB_SHARE/fill_help_tables.sql" "$r/mariadb/share/fill_help_tables.sql"
  ln -s "$PG_MARIADB_SHARE/maria_add_gis_sp_bootstrap.sql" "$r/mariadb/share/maria_add_gis_sp_bootstrap.sql"
  v_php="$(php8.2 -n -r 'echo PHP_VERSION;')"
  v_caddy="$(caddy version | awk '{print $1}' | sed 's/^v//')"
  v_maria="$(/usr/sbin/mariadbd --version | sed -n 's/.*Ver \([0-9][0-9.]*\).*/\1/p')"
  printf '{\n\t"platform": "linux-x86_64",\n\t"mariadb": {"version": "%s", "source": "debian mariadb-server"},\n\t"php": {"version": "%s", "source": "debian php8.2-cli php8.2-fpm"},\n\t"caddy": {"version": "%s", "source": "debian caddy"}\n}\n' \
    "$v_maria" "$v_php" "$v_caddy" >"$r/components.json"
}

if [ "$runtime" = 1 ]; then
  build_runtime "$work/runtime"
fi

# Put the new folders in place: old ones are moved aside first, then removed.
swap() { # new, target
  rm -rf "$2.old"
  if [ -e "$2" ]; then mv -T "$2" "$2.old"; fi
  mv -T "$1" "$2"
  rm -rf "$2.old"
}
chmod -R a+rX "$b"
# Until the new stamp is written, no later run may take a half-swapped root
# for up to date.
rm -f "$stampfile"
swap "$b" "$root/bundle"
if [ "$runtime" = 1 ]; then
  mkdir -p "$root/runtime"
  swap "$work/runtime" "$runtime_dir"
fi
printf '%s\n' "$stamp" >"$stampfile"
echo "bundle: $RELEASE (sequence $SEQUENCE) assembled in $root/bundle"
