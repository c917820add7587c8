#!/usr/bin/env bash
# Tests of the bundle tools (tools/make-bundle.sh, tools/make-release.sh) on a
# copy of the project's sources, so the project's own bundle/ stays as it is:
#
#   tests/site/bundle_test.sh REPO PROGRAM
#
# REPO holds tools/, devbundle/ and tests/harness/; PROGRAM is a built
# corvane-playground, used for its `verify` command. Prints one line per check
# and "bundle: N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
repo="${1:?usage: bundle_test.sh REPO PROGRAM}"
program="${2:?usage: bundle_test.sh REPO PROGRAM}"

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

w="$(mktemp -d /tmp/pgbt.XXXXXX)"
trap 'rm -rf "$w"' EXIT
src="$w/src"
mkdir -p "$src/tests"
cp -r "$repo/tools" "$repo/devbundle" "$src/"
cp -r "$repo/tests/harness" "$src/tests/"
# The start content's dumps are cached by what went into them; reuse the
# project's cache, so only a changed start is loaded and dumped again.
[ -d "$repo/.cache/bundle" ] && mkdir -p "$src/.cache" && cp -r "$repo/.cache/bundle" "$src/.cache/bundle"

release() { # output file, options...
  local out="$1"
  shift
  bash "$src/tools/make-release.sh" "$@" >"$out" 2>&1
}
says() { grep -q -F -- "$2" "$1"; }
verifies() { CORVANE_PLAYGROUND_ROOT="$1" "$program" --cli verify 2>&1 | grep -q -x 'the bundle matches its checksums'; }
hash_of() { sha256sum "$1" | cut -c1-64; }

r="$w/r1"
check "a fresh root is assembled" release "$w/out1" --root "$r"
check "the assembled bundle passes verify" verifies "$r"
check "the runtime folder has components.json" test -s "$r/runtime/linux-x86_64/components.json"
before="$(hash_of "$r/bundle/checksums.sha256")"

release "$w/out2" --root "$r"
check "an unchanged source is up to date" says "$w/out2" "is up to date"
check "an up-to-date run leaves the bundle as it was" test "$(hash_of "$r/bundle/checksums.sha256")" = "$before"

echo '// changed by the bundle test' >>"$src/devbundle/site/index.php"
release "$w/out3" --root "$r"
check "a changed site file is assembled again" says "$w/out3" "assembled"
check "the bundle carries the changed site file" grep -q 'changed by the bundle test' "$r/bundle/site/index.php"
check "the rebuilt bundle passes verify" verifies "$r"

printf "\nINSERT INTO cp_categories (id, parent_id, title, alias, extension, published, description, params, created_time) VALUES\n(77,0,'Bundle test marker','marker','com_content',1,'','{}','2026-01-01 00:00:00');\n" \
  >>"$src/devbundle/start/demo/content.sql"
release "$w/out4" --root "$r"
check "a changed start content is dumped again" sh -c "zcat '$r/bundle/start/demo/db.sql.gz' | grep -q 'Bundle test marker'"
check "the other start is unchanged" sh -c "! zcat '$r/bundle/start/empty/db.sql.gz' | grep -q 'Bundle test marker'"
check "the changed start's dump is mariadb-dump output" \
  sh -c "zcat '$r/bundle/start/demo/db.sql.gz' | head -n 1 | grep -q -F '/*M!999999'"

echo 'edited' >>"$r/bundle/site/index.php"
release "$w/out5" --root "$r"
check "a bundle file edited in place is assembled again" says "$w/out5" "assembled"
echo 'stray' >"$r/bundle/site/stray.txt"
release "$w/out6" --root "$r"
check "a file added to the bundle is assembled again" says "$w/out6" "assembled"
check "the added file is gone" test ! -e "$r/bundle/site/stray.txt"
check "the bundle passes verify again" verifies "$r"
rm -f "$r/runtime/linux-x86_64/php/php-fpm"
release "$w/out7" --root "$r"
check "a missing runtime program is put back" test -L "$r/runtime/linux-x86_64/php/php-fpm"

# An older release, from which the project's release can be updated, with
# packages of other versions (the app manager then needs two passes).
old="$w/old"
check "an older release is assembled into another root" release "$w/out8" --root "$old" --release 2026.9.0 \
  --sequence 20260900 --core 3.3.0 --version feedback=1.0.0 --version gallery=1.0.0 --from ""
check "the older release passes verify" verifies "$old"
m="$old/bundle/release-manifest.json"
php_json() { # file, PHP expression over $m, expected text
  test "$(php8.2 -n -r '$m = json_decode(file_get_contents($argv[1]), true); echo '"$2"';' "$1")" = "$3"
}
check "its manifest names the release, sequence and core" php_json "$m" '$m["id"] . " " . $m["sequence"] . " " . $m["core"]["version"]' \
  "2026.9.0 20260900 3.3.0"
check "its manifest has an empty update.from" php_json "$m" 'json_encode($m["update"]["from"])' "[]"
check "its bundle.json names the release and the manifest's hash" php_json "$old/bundle/bundle.json" \
  '$m["release"] . " " . $m["manifest"]' "2026.9.0 $(hash_of "$m")"
check "its site is marked with its release" test "$(cat "$old/bundle/site/.corvane-release")" = 2026.9.0
check "its packages carry their versions" sh -c "unzip -p '$old/bundle/packages/apps/gallery-1.0.0.zip' corvane-package.json |
  grep -q '\"version\": \"1.0.0\"' && test -f '$old/bundle/packages/pkg_corvane-3.3.0.zip'"
check "its start content has the older apps installed" sh -c "zcat '$old/bundle/start/demo/db.sql.gz' | grep -q \"('gallery','1.0.0'\""
check "the project's release can be updated from it" php_json "$r/bundle/release-manifest.json" \
  'in_array("2026.9.0", $m["update"]["from"], true) ? "yes" : "no"' yes
check "the project's gallery needs the project's feedback" sh -c "unzip -p \"\$(ls '$r'/bundle/packages/apps/gallery-*.zip)\" corvane-package.json |
  grep -q '\"feedback\"'"

release "$w/out9" --root "$w/bad" --release 'a/b'
check "a release id with a slash is refused" says "$w/out9" "not a release id"
release "$w/out10" --root "$w/bad" --release 'a"b'
check "a release id with a quote is refused" says "$w/out10" "not a release id"
release "$w/out11" --root "$w/bad" --version nosuch=1.0.0
check "an unknown package is refused" says "$w/out11" "no package nosuch"
check "a refused run leaves no bundle" test ! -e "$w/bad/bundle"

echo "bundle: $pass passed, $fail failed"
[ "$fail" = 0 ]
