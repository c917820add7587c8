<?php
/*
 * Drives the development stand-in site over HTTP and through its command
 * line, as the playground supervisor does. Started by tests/site/run.sh with
 * the site running; prints one line per check and "driver: N passed, N failed".
 *
 * Environment: SITE_URL, PG_DIR (the playground-like folder), PHP_BIN, BUNDLE,
 * DB_SOCKET, DB_PASS, CORVANE_DATA_DIR, CORVANE_PLAYGROUND.
 */
declare(strict_types=1);

$site = getenv('SITE_URL');
$pg = getenv('PG_DIR');
$bundle = getenv('BUNDLE');
$id = getenv('CORVANE_PLAYGROUND');
$passed = 0;
$failed = 0;

function check(string $name, bool $ok, string $detail = ''): bool
{
	global $passed, $failed;
	if ($ok) {
		$passed++;
		echo "ok   $name\n";
	} else {
		$failed++;
		echo "FAIL $name" . ($detail !== '' ? " ($detail)" : '') . "\n";
	}
	return $ok;
}

/** One HTTP request; no redirects followed. Returns [status, headers (lower-case names => list), body]. */
function http(string $method, string $path, array $headers = [], ?string $body = null): array
{
	global $site;
	$lines = [];
	foreach ($headers as $k => $v) {
		$lines[] = "$k: $v";
	}
	$ctx = stream_context_create(['http' => [
		'method' => $method, 'header' => implode("\r\n", $lines), 'content' => $body ?? '',
		'ignore_errors' => true, 'follow_location' => 0, 'timeout' => 30, 'protocol_version' => 1.1,
	]]);
	$http_response_header = [];
	$text = @file_get_contents($site . $path, false, $ctx);
	$status = 0;
	$hs = [];
	foreach ($http_response_header as $h) {
		if (preg_match('#^HTTP/\S+ (\d{3})#', $h, $m)) {
			$status = (int) $m[1];
			$hs = [];
		} elseif (str_contains($h, ':')) {
			[$k, $v] = explode(':', $h, 2);
			$hs[strtolower(trim($k))][] = trim($v);
		}
	}
	return [$status, $hs, $text === false ? '' : $text];
}

function cookieOf(array $headers): string
{
	foreach ($headers['set-cookie'] ?? [] as $c) {
		if (preg_match('/^(corvane_admin=[0-9a-f]{64})/', $c, $m)) {
			return $m[1];
		}
	}
	return '';
}

function credentials(): array
{
	global $pg;
	return json_decode(file_get_contents("$pg/credentials.json"), true);
}

/** Writes a ticket file and returns [ticket, signature]. */
function ticket(int $lifetime = 60, ?string $key = null): array
{
	global $pg;
	$t = bin2hex(random_bytes(16));
	file_put_contents("$pg/private/signin/$t.json",
		json_encode(['expires' => gmdate('Y-m-d\TH:i:s\Z', time() + $lifetime)]) . "\n");
	chmod("$pg/private/signin/$t.json", 0600);
	$key ??= credentials()['signInKey'];
	return [$t, hash_hmac('sha256', $t, hex2bin($key))];
}

function signinPath(array $t): string
{
	return '/administrator/index.php?playground_signin=' . $t[0] . '&sig=' . $t[1];
}

function db(): mysqli
{
	static $db = null;
	if ($db === null) {
		mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
		$db = new mysqli('localhost', 'corvane', getenv('DB_PASS'), 'corvane', 0, getenv('DB_SOCKET'));
		$db->set_charset('utf8mb4');
	}
	return $db;
}

function cli(array $args, string $stdin = ''): array
{
	global $pg;
	$cmd = array_merge([getenv('PHP_BIN'), '-c', "$pg/run/php.ini", 'cli/joomla.php'], $args);
	$p = proc_open($cmd, [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, "$pg/site");
	fwrite($pipes[0], $stdin);
	fclose($pipes[0]);
	$out = stream_get_contents($pipes[1]);
	$err = stream_get_contents($pipes[2]);
	fclose($pipes[1]);
	fclose($pipes[2]);
	return [proc_close($p), $out, $err];
}

/** A package made from the bundle's one, with other manifest members or extra entries. */
function package(string $bundleFile, array $manifest, array $extra = []): string
{
	$file = tempnam(sys_get_temp_dir(), 'pkg') . '.zip';
	copy($bundleFile, $file);
	$zip = new ZipArchive();
	$zip->open($file);
	$m = json_decode($zip->getFromName('corvane-package.json'), true);
	$zip->addFromString('corvane-package.json', json_encode(array_merge($m, $manifest)));
	foreach ($extra as $name => $content) {
		$zip->addFromString($name, $content);
	}
	$zip->close();
	return $file;
}

function multipart(string $file, string $name = 'file'): array
{
	$boundary = 'b' . bin2hex(random_bytes(8));
	$body = "--$boundary\r\nContent-Disposition: form-data; name=\"$name\"; filename=\"" . basename($file)
		. "\"\r\nContent-Type: application/zip\r\n\r\n" . file_get_contents($file) . "\r\n--$boundary--\r\n";
	return ["multipart/form-data; boundary=$boundary", $body];
}

function manifest(): array
{
	global $bundle;
	return json_decode(file_get_contents("$bundle/release-manifest.json"), true);
}

function packageFile(string $group, string $pkgId): string
{
	global $bundle;
	foreach (manifest()[$group] as $p) {
		if ($p['id'] === $pkgId) {
			return "$bundle/packages/" . $p['file']['name'];
		}
	}
	throw new RuntimeException("no package $pkgId");
}

// --- ready ------------------------------------------------------------------

$ready = false;
for ($i = 0; $i < 300 && !$ready; $i++) {
	[$st, $hs, $body] = http('GET', '/index.php?option=com_ajax&plugin=corvaneplayground&group=system&format=json&task=ready');
	$ready = $st === 200;
	if (!$ready) {
		usleep(100000);
	}
}
check('ready endpoint answers 200', $ready, "status $st");
$doc = json_decode($body, true);
check('ready answer is {"ready":true,"playground":<id>}', $doc === ['ready' => true, 'playground' => $id], $body);
check('ready answer is JSON', str_starts_with($hs['content-type'][0] ?? '', 'application/json'));
check('the site wrote private/export-rules.json', is_file("$pg/private/export-rules.json"));
$rules = json_decode((string) @file_get_contents("$pg/private/export-rules.json"), true);
$usesAll = ['where' => false, 'json' => false, 'paths' => false];
foreach ($rules['rules'] ?? [] as $r) {
	foreach ($usesAll as $k => $_) {
		$usesAll[$k] = $usesAll[$k] || isset($r[$k]);
	}
}
check('export-rules.json is format 2 with where, json and paths', ($rules['format'] ?? 0) === 2
	&& !in_array(false, $usesAll, true) && ($rules['rules'][0]['app'] ?? '') === 'feedback');

// --- export rules against the demo content ----------------------------------------
// An export of the demo must remove something of every class, so every rule
// file is checked here against the loaded demo, as the cleaning reads it.

function tableExists(string $table): bool
{
	$st = db()->prepare('SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?');
	$st->bind_param('s', $table);
	$st->execute();
	return (bool) $st->get_result()->fetch_row();
}

/** Columns of a table: name => ['nullable' => bool, 'json' => bool]. */
function columnsOf(string $table): array
{
	$st = db()->prepare('SELECT column_name, is_nullable, data_type FROM information_schema.columns'
		. ' WHERE table_schema = DATABASE() AND table_name = ?');
	$st->bind_param('s', $table);
	$st->execute();
	$cols = [];
	foreach ($st->get_result()->fetch_all() as [$name, $nullable, $type]) {
		$cols[$name] = ['nullable' => $nullable === 'YES', 'json' => strtolower($type) === 'json'];
	}
	$st = db()->prepare('SELECT check_clause FROM information_schema.check_constraints'
		. ' WHERE constraint_schema = DATABASE() AND table_name = ?');
	$st->bind_param('s', $table);
	$st->execute();
	foreach ($st->get_result()->fetch_all() as [$clause]) {
		foreach ($cols as $name => $_) {
			if (stripos($clause, 'json_valid(`' . $name . '`)') !== false) {
				$cols[$name]['json'] = true;
			}
		}
	}
	return $cols;
}

function countOf(string $sql): int
{
	return (int) db()->query($sql)->fetch_row()[0];
}

$tableRules = json_decode((string) file_get_contents("$bundle/update/export-table-rules.json"), true);
$problems = [];
if (!is_array($tableRules) || ($tableRules['format'] ?? null) !== 1 || !is_array($tableRules['rules'] ?? null)
	|| $tableRules['rules'] === []) {
	$problems[] = 'not format 1 with rules';
}
$byClass = [];
foreach ($tableRules['rules'] ?? [] as $i => $r) {
	foreach (['class', 'what', 'table', 'count', 'apply'] as $k) {
		if (!is_string($r[$k] ?? null) || $r[$k] === '') {
			$problems[] = "rule $i has no $k";
			continue 2;
		}
	}
	if (array_key_exists('empties', $r) && !is_bool($r['empties'])) {
		$problems[] = "rule $i: empties is not a boolean";
	}
	if (!tableExists($r['table'])) {
		$problems[] = "rule $i: the demo has no table {$r['table']}";
		continue;
	}
	$byClass[$r['class']] = ($byClass[$r['class']] ?? 0) + countOf($r['count']);
}
check('export-table-rules.json is format 1 and its rules name tables of the demo', !$problems, implode('; ', $problems));
check('the demo holds data of every class of the table rules', count($byClass) >= 6 && !in_array(0, $byClass, true),
	json_encode($byClass));
// The statements run as shipped; afterwards no rule finds anything left.
$left = [];
db()->begin_transaction();
try {
	foreach ($tableRules['rules'] ?? [] as $r) {
		db()->query($r['apply']);
	}
	foreach ($tableRules['rules'] ?? [] as $i => $r) {
		if (($n = countOf($r['count'])) !== 0) {
			$left[] = "rule $i ({$r['class']}) still counts $n";
		}
	}
} catch (mysqli_sql_exception $e) {
	$left[] = 'a statement fails: ' . $e->getMessage();
}
db()->rollback();
check('the table rules\' statements remove what their counts find', !$left, implode('; ', $left));

$paramRules = json_decode((string) file_get_contents("$bundle/update/export-param-rules.json"), true);
$problems = [];
if (!is_array($paramRules) || ($paramRules['format'] ?? null) !== 1 || !is_array($paramRules['rules'] ?? null)
	|| !is_array($paramRules['reviewedNone'] ?? null)) {
	$problems[] = 'not format 1 with rules and reviewedNone';
}
$known = [];
foreach (array_merge($paramRules['rules'] ?? [], $paramRules['reviewedNone'] ?? []) as $i => $r) {
	if (!is_string($r['type'] ?? null) || !is_string($r['folder'] ?? null) || !is_string($r['element'] ?? null)
		|| !is_int($r['client_id'] ?? null)) {
		$problems[] = "entry $i does not name an extension";
		continue;
	}
	$known[] = "{$r['type']}/{$r['folder']}/{$r['element']}/{$r['client_id']}";
}
$removes = [];
foreach ($paramRules['rules'] ?? [] as $i => $r) {
	$keys = $r['keys'] ?? null;
	if (!is_array($keys) || $keys === []) {
		$problems[] = "rule $i has no keys";
		continue;
	}
	foreach ($keys as $k) {
		if (!is_string($k) || !preg_match('/^[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*$/', $k)) {
			$problems[] = "rule $i: key " . json_encode($k);
			continue 2;
		}
	}
	$n = 0;
	$queries = ["SELECT params FROM cp_extensions WHERE type = ? AND folder = ? AND element = ? AND client_id = ?"];
	if ($r['type'] === 'module') {
		$queries[] = "SELECT params FROM cp_modules WHERE '' = ? AND '' = ? AND module = ? AND client_id = ?";
	} elseif ($r['type'] === 'template') {
		$queries[] = "SELECT params FROM cp_template_styles WHERE '' = ? AND '' = ? AND template = ? AND client_id = ?";
	}
	foreach ($queries as $sql) {
		$st = db()->prepare($sql);
		$type = str_contains($sql, 'type = ?') ? $r['type'] : '';
		$folder = str_contains($sql, 'type = ?') ? $r['folder'] : '';
		$st->bind_param('sssi', $type, $folder, $r['element'], $r['client_id']);
		$st->execute();
		foreach ($st->get_result()->fetch_all() as [$params]) {
			$doc = json_decode((string) $params, true);
			foreach ($keys as $k) {
				$v = $doc;
				foreach (explode('.', $k) as $seg) {
					$v = is_array($v) && array_key_exists($seg, $v) ? $v[$seg] : '';
				}
				$n += in_array(is_string($v) ? $v : json_encode($v), ['', 'null', '[]', '{}'], true) ? 0 : 1;
			}
		}
	}
	$removes["{$r['type']}/{$r['element']}"] = $n;
}
check('export-param-rules.json is format 1 with valid keys', !$problems, implode('; ', $problems));
check('every parameter rule removes a setting of the demo', $removes !== [] && !in_array(0, $removes, true),
	json_encode($removes));
$foreign = [];
foreach (db()->query('SELECT type, folder, element, client_id FROM cp_extensions')->fetch_all() as [$ty, $fo, $el, $cl]) {
	if (!in_array("$ty/$fo/$el/$cl", $known, true)) {
		$foreign[] = "$ty/$fo/$el/$cl";
	}
}
check('every extension of the demo is known to the parameter rules', !$foreign, implode(', ', $foreign));

// The site's app rules (class G): format 2, and every rule reaches data of the demo.
$problems = [];
$reach = [];
$name = '[a-z][a-z0-9_]{0,63}';
foreach ($rules['rules'] ?? [] as $i => $r) {
	$r = array_filter(is_array($r) ? $r : [], fn($v) => $v !== null);
	$extra = array_diff(array_keys($r), ['app', 'table', 'column', 'action', 'where', 'json', 'paths']);
	$action = $r['action'] ?? null;
	if ($extra || !preg_match('/^\{p\}' . $name . '$/', (string) ($r['table'] ?? ''))
		|| !in_array($action, ['empty', 'clear', 'anonymise', 'remove'], true)
		|| (isset($r['column']) === ($action === 'empty')) || (isset($r['json']) && $action !== 'clear')
		|| (isset($r['json']) && !in_array($r['json'], ['null', '{}', '[]'], true))
		|| (isset($r['paths']) !== ($action === 'remove'))) {
		$problems[] = "rule $i is not a valid rule";
		continue;
	}
	$table = 'cp_corvane_' . substr($r['table'], 3);
	$cols = tableExists($table) ? columnsOf($table) : [];
	$col = $r['column'] ?? null;
	if (!$cols || ($col !== null && !isset($cols[$col]))) {
		$problems[] = "rule $i: the demo has no $table" . ($col !== null ? ".$col" : '');
		continue;
	}
	if ($col !== null && $cols[$col]['json'] && ($action === 'anonymise'
		|| ($action === 'clear' && !isset($r['json']) && !$cols[$col]['nullable']))) {
		$problems[] = "rule $i: $table.$col holds JSON";
	}
	$where = '1';
	if (isset($r['where'])) {
		$w = $r['where'];
		if (!is_array($w) || array_keys($w) !== ['column', 'in'] || !isset($cols[$w['column']]) || !is_array($w['in'])) {
			$problems[] = "rule $i: where";
			continue;
		}
		$where = '`' . $w['column'] . '` IN (' . implode(', ', array_map(fn($v) => "'" . db()->real_escape_string($v) . "'", $w['in'])) . ')';
	}
	$c = $col !== null ? '`' . $col . '`' : '';
	$sql = match (true) {
		$action === 'empty' => "SELECT COUNT(*) FROM `$table` WHERE $where",
		$action === 'clear' && isset($r['json']) => "SELECT COUNT(*) FROM `$table` WHERE $where AND $c IS NOT NULL AND $c <> '{$r['json']}'",
		$action === 'clear' && $cols[$col]['nullable'] => "SELECT COUNT(*) FROM `$table` WHERE $where AND $c IS NOT NULL",
		$action === 'clear' => "SELECT COUNT(*) FROM `$table` WHERE $where AND $c <> ''",
		$action === 'remove' => "SELECT COUNT(*) FROM `$table` WHERE $where AND $c IS NOT NULL AND ("
			. implode(' OR ', array_map(fn($p) => "JSON_EXISTS($c, '" . db()->real_escape_string($p) . "')", $r['paths'])) . ')',
		default => "SELECT COUNT(*) FROM `$table` WHERE $where AND $c IS NOT NULL",
	};
	$reach["$i:$action"] = countOf($sql);
}
check('the site\'s app rules are valid for the demo\'s tables', $rules !== null && !$problems, implode('; ', $problems));
check('every app rule reaches data of the demo', $reach !== [] && !in_array(0, $reach, true), json_encode($reach));

// --- front end ----------------------------------------------------------------

[$st, , $body] = http('GET', '/');
check('front page lists the demo articles', $st === 200 && str_contains($body, 'Welcome to the playground')
	&& !str_contains($body, 'A draft that is not published'));
[$st, , $body] = http('GET', '/index.php?option=com_content&view=article&id=2');
check('article page shows the text with quotes and semicolons', $st === 200
	&& str_contains($body, 'It\'s "quoted"; a backslash \\ stays'));
[$st, , $body] = http('GET', '/index.php?option=com_content&view=article&id=3');
check('an unpublished article is not shown', $st === 404);
[$st] = http('GET', '/images/corvane-logo.svg');
check('the site has a picture', $st === 200);

// --- sign-in --------------------------------------------------------------------

[$st, , $body] = http('GET', '/administrator/index.php');
check('administration without a session asks for user name and password', $st === 200
	&& str_contains($body, 'name="password"') && !str_contains($body, 'data-token'));

// The playground's administrator, added as the supervisor does at creation.
$adminPass = 'Pw' . bin2hex(random_bytes(8));
[$rc, $out, $err] = cli(['user:add', '--username=admin', '--name=Administrator', '--email=admin@playground.invalid',
	'--usergroup=Super Users'], "$adminPass\n");
check('user:add creates the administrator', $rc === 0, trim($err));
$row = db()->query("SELECT u.id, u.password, m.group_id FROM cp_users u JOIN cp_user_usergroup_map m ON m.user_id = u.id WHERE u.username = 'admin'")->fetch_assoc();
check('user:add stores a bcrypt hash and group 8', $row !== null && str_starts_with($row['password'], '$2y$')
	&& password_verify($adminPass, $row['password']) && (int) $row['group_id'] === 8);
[$rc, , $err] = cli(['user:add', '--username=admin', '--name=Again', '--email=a@playground.invalid',
	'--usergroup=Super Users'], "x$adminPass\n");
check('user:add refuses a user name that exists', $rc !== 0 && str_contains($err, 'taken'), trim($err));
[$rc] = cli(['user:add', '--username=nopass', '--name=No', '--email=n@playground.invalid', '--usergroup=Super Users'], '');
check('user:add without a password on standard input fails', $rc !== 0);
[$rc] = cli(['user:add', '--username=nogroup', '--name=No', '--email=n@playground.invalid', '--usergroup=Nobody'], "p\n");
check('user:add with an unknown group fails', $rc !== 0);

$t = ticket();
[$st, $hs] = http('GET', signinPath($t));
$cookie = cookieOf($hs);
check('a valid ticket signs in with a session cookie and a redirect', $st === 303 && $cookie !== '',
	"status $st");
check('the ticket file is used up', !file_exists("$pg/private/signin/{$t[0]}.json"));
[$st, , $page] = http('GET', '/administrator/index.php', ['Cookie' => $cookie]);
$hasApi = preg_match('/data-api="([^"]*)"/', $page, $api);
$hasToken = preg_match('/data-token="([0-9a-f]{32})"/', $page, $tok);
check('the administration page carries data-api and data-token', $st === 200 && $hasApi && $hasToken);
$apiUrl = html_entity_decode($api[1] ?? '', ENT_QUOTES | ENT_HTML5);
check('data-api is HTML-escaped', str_contains($api[1] ?? '', '&amp;') && !str_contains($api[1] ?? '', '&task'));
$token = $tok[1] ?? '';
[$st, $hs] = http('GET', signinPath($t));
check('a used ticket is refused', $st === 403 && cookieOf($hs) === '', "status $st");
$t2 = ticket(-5);
[$st, $hs] = http('GET', signinPath($t2));
check('an expired ticket is refused', $st === 403 && cookieOf($hs) === '', "status $st");
$t3 = ticket(60, bin2hex(random_bytes(32)));
[$st, $hs] = http('GET', signinPath($t3));
check('a ticket signed with another key is refused', $st === 403 && cookieOf($hs) === '', "status $st");
$t4 = ticket();
[$st, $hs] = http('GET', signinPath([$t4[0], strtoupper($t4[1])]));
check('an upper-case signature is refused', $st === 403 && cookieOf($hs) === '', "status $st");
$t5 = ticket();
[$st, $hs] = http('GET', signinPath($t5), ['Forwarded' => 'for=unknown']);
check('a request with a Forwarded header is refused', $st === 403 && cookieOf($hs) === '', "status $st");
[$st, $hs] = http('GET', signinPath([str_repeat('0', 32), $t5[1]]));
check('an unknown ticket is refused', $st === 403 && cookieOf($hs) === '');
[$st, $hs] = http('GET', '/administrator/index.php?playground_signin=../../credentials&sig=' . $t5[1]);
check('a ticket that is not 32 hexadecimal digits is refused', $st === 403 && cookieOf($hs) === '');

// Sign-in by password, as a person would with the shown credentials.
$form = 'username=admin&password=' . rawurlencode($adminPass);
[$st, $hs] = http('POST', '/administrator/index.php?task=login', ['Content-Type' => 'application/x-www-form-urlencoded'], $form);
$pwCookie = cookieOf($hs);
check('the password form signs the administrator in', $st === 303 && $pwCookie !== '', "status $st");
[$st, , $body] = http('GET', '/administrator/index.php', ['Cookie' => $pwCookie]);
check('the password session opens the administration', $st === 200 && str_contains($body, 'data-token="'));
[$st, $hs] = http('POST', '/administrator/index.php?task=login', ['Content-Type' => 'application/x-www-form-urlencoded'],
	'username=admin&password=wrong');
check('a wrong password is refused', $st === 401 && cookieOf($hs) === '');
[$st, $hs] = http('POST', '/administrator/index.php?task=login', ['Content-Type' => 'application/x-www-form-urlencoded'],
	'username=editor&password=whatever');
check('a demo account with an unknown password cannot sign in', $st === 401 && cookieOf($hs) === '');

// --- app manager API --------------------------------------------------------------

$query = (string) parse_url($apiUrl, PHP_URL_QUERY);
$apiPath = fn(string $p) => '/administrator/index.php?' . $query . '&path=' . rawurlencode($p);
$auth = ['Cookie' => $cookie, 'X-CSRF-Token' => $token, 'Accept' => 'application/json'];
[$st, , $body] = http('GET', $apiPath('/v1/manage/addons'), $auth);
$list = json_decode($body, true);
$versions = [];
foreach ($list['data'] ?? [] as $e) {
	$versions[$e['id']] = $e['attributes']['version'] ?? null;
}
$want = [];
foreach (['apps', 'templates', 'languages'] as $g) {
	foreach (manifest()[$g] as $p) {
		$want[$p['id']] = $p['version'];
	}
}
ksort($versions);
ksort($want);
check('the API lists every installed package at the bundle version', $st === 200 && $versions === $want,
	json_encode($versions));
[$st, , $body] = http('GET', $apiPath('/v1/manage/addons'), ['X-CSRF-Token' => str_repeat('0', 32)] + $auth);
check('a bad token is refused with an error document', $st === 403
	&& (json_decode($body, true)['errors'][0]['code'] ?? '') === 'invalid-token', $body);
[$st, , $body] = http('GET', $apiPath('/v1/manage/addons'), ['Cookie' => ''] + $auth);
check('the API without a session is refused', $st === 401 && isset(json_decode($body, true)['errors'][0]['title']));

$upload = function (string $file, array $headers) use ($apiPath): array {
	[$type, $body] = multipart($file);
	[$st, , $answer] = http('POST', $apiPath('/v1/manage/addons'), ['Content-Type' => $type] + $headers, $body);
	return [$st, json_decode($answer, true) ?? []];
};

$gallery = package(packageFile('apps', 'gallery'), ['version' => '9.1.0', 'requires' => ['feedback' => '9.1.0']]);
$feedback = package(packageFile('apps', 'feedback'), ['version' => '9.1.0'], ['files/views/extra.php' => "<?php\n"]);
[$st, $doc] = $upload($gallery, $auth);
check('an upload whose requirement is not met is refused', $st === 409
	&& ($doc['errors'][0]['code'] ?? '') === 'requirement' && isset($doc['errors'][0]['detail']), json_encode($doc));
[$st, $doc] = $upload($feedback, ['X-CSRF-Token' => 'nope'] + $auth);
check('an upload with a bad token is refused', $st === 403);
[$st, $doc] = $upload($feedback, $auth);
check('an app package is installed', $st === 200 && ($doc['data']['attributes']['version'] ?? '') === '9.1.0',
	json_encode($doc));
check('the app folder has the new files', is_file("$pg/site/administrator/components/com_corvane/addons/feedback/views/extra.php"));
[$st, $doc] = $upload($gallery, $auth);
check('the refused package installs once its requirement is met', $st === 200);
$broken = tempnam(sys_get_temp_dir(), 'broken');
file_put_contents($broken, random_bytes(512));
[$st, $doc] = $upload($broken, $auth);
check('a broken package is refused with an error document', $st === 400
	&& ($doc['errors'][0]['code'] ?? '') === 'package-invalid', json_encode($doc));
$evil = package(packageFile('apps', 'feedback'), ['version' => '9.2.0'], ['files/../../../../evil.php' => "<?php\n"]);
[$st, $doc] = $upload($evil, $auth);
check('a package with an entry outside its folder is refused', $st === 400 && !file_exists("$pg/evil.php"));
$core = $bundle . '/packages/' . manifest()['core']['file']['name'];
[$st, $doc] = $upload($core, $auth);
check('the app manager refuses the core package', $st >= 400 && isset($doc['errors'][0]['code']));
[$st, , $body] = http('GET', $apiPath('/v1/manage/addons'), $auth);
$after = [];
foreach (json_decode($body, true)['data'] ?? [] as $e) {
	$after[$e['id']] = $e['attributes']['version'];
}
check('the list shows the new versions', ($after['feedback'] ?? '') === '9.1.0' && ($after['gallery'] ?? '') === '9.1.0');

// --- apps' views ------------------------------------------------------------------

[$st, , $body] = http('GET', '/administrator/index.php?option=com_corvane&view=appview&appview=feedback.report', ['Cookie' => $cookie]);
check('the feedback report view opens', $st === 200 && str_contains($body, 'Feedback report')
	&& str_contains($body, 'Paula Visitor'));
[$st, , $body] = http('GET', '/administrator/index.php?option=com_corvane&view=appview&appview=feedback.report');
check('the feedback report view needs a session', str_contains($body, 'name="password"')
	&& !str_contains($body, 'Paula Visitor'));
[$st] = http('GET', '/administrator/index.php?option=com_corvane&view=appview&appview=..%2Fx.y', ['Cookie' => $cookie]);
check('an unknown app view is not found', $st === 404);

// The launcher opens the feedback report on the front end.
@mkdir("$pg/private/feedback/diagnostics", 0700, true);
file_put_contents("$pg/private/feedback/diagnostics/launcher.jsonl.php", "#<?php die('Forbidden.'); ?>\n"
	. json_encode(['schema' => 'corvane.diagnostic/1', 'time' => '2026-03-04T05:06:07Z',
		'operation' => ['name' => 'playground.start'], 'error' => ['code' => '13', 'message' => 'the site did not <answer>']]) . "\n");
$front = '/index.php?option=com_corvane&view=appview&appview=feedback.report';
[$st, , $body] = http('GET', $front);
check('the front end shows the feedback report with the recorded failures', $st === 200
	&& str_contains($body, 'Feedback report') && str_contains($body, 'the site did not &lt;answer&gt;'), "status $st");
check('the front-end report shows the visitors\' reports only to a signed-in administrator',
	!str_contains($body, 'Paula Visitor'));
[$st, , $body] = http('GET', $front, ['Cookie' => $cookie]);
check('the front-end report with a session shows the visitors\' reports', $st === 200 && str_contains($body, 'Paula Visitor'));
[$st] = http('GET', '/index.php?option=com_corvane&view=appview&appview=nosuch.view');
check('an unknown app view on the front end is not found', $st === 404);

// --- extension:install --------------------------------------------------------------

$newCore = package($core, ['version' => '9.9.9'], ['pkg_corvane.xml' => "<?xml version=\"1.0\"?>\n<extension type=\"package\"><version>9.9.9</version></extension>\n"]);
[$rc, , $err] = cli(['extension:install', '--path=' . $newCore]);
$xml = (string) @file_get_contents("$pg/site/administrator/manifests/packages/pkg_corvane.xml");
check('extension:install of the core package writes pkg_corvane.xml with its version',
	$rc === 0 && preg_match('#<version>9\.9\.9</version>#', $xml) === 1, trim($err));
$plugin = $bundle . '/packages/' . manifest()['joomlaExtensions'][0]['file']['name'];
[$rc, , $err] = cli(['extension:install', '--path=' . $plugin]);
$ext = db()->query("SELECT manifest_cache FROM cp_extensions WHERE type = 'plugin' AND element = 'corvaneplayground'")->fetch_row();
check('extension:install of a Joomla extension records it', $rc === 0 && $ext !== null, trim($err));
[$rc, , $err] = cli(['extension:install', '--path=' . $broken]);
check('extension:install of a broken package fails with a message', $rc !== 0 && trim($err) !== '');
[$rc] = cli(['extension:install', '--path=/nonexistent/pkg.zip']);
check('extension:install of a missing file fails', $rc !== 0);
[$rc] = cli(['no:such-command']);
check('an unknown command fails', $rc !== 0);

echo "driver: $passed passed, $failed failed\n";
exit($failed === 0 ? 0 : 1);
