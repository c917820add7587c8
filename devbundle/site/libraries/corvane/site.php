<?php
/*
 * The development site's small library: configuration, database, sessions,
 * the sign-in by ticket, packages and the export rules of the apps.
 *
 * This site stands in for the real Joomla site during development. It does
 * what the playground supervisor asks of a site and nothing more, in plain
 * PHP without a framework. Every entry point (index.php, administrator/,
 * cli/joomla.php) includes this file and nothing else of the site.
 */
declare(strict_types=1);

namespace Corvane;

final class PackageError extends \RuntimeException
{
	public function __construct(public readonly int $status, public readonly string $slug,
		public readonly string $title, string $detail)
	{
		parent::__construct($detail);
	}
}

function siteRoot(): string
{
	return \dirname(__DIR__, 2);
}

function h(string $text): string
{
	return htmlspecialchars($text, ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML5, 'UTF-8');
}

function now(): string
{
	return gmdate('Y-m-d H:i:s');
}

/** The private data folder the supervisor hands every PHP process ('' when unset). */
function dataDir(): string
{
	$dir = getenv('CORVANE_DATA_DIR');
	return \is_string($dir) ? $dir : '';
}

function playgroundId(): string
{
	$id = getenv('CORVANE_PLAYGROUND');
	return \is_string($id) ? $id : '';
}

function config(): \JConfig
{
	static $config = null;
	if ($config === null) {
		$file = siteRoot() . '/configuration.php';
		if (!is_file($file)) {
			throw new \RuntimeException('the site has no configuration.php');
		}
		require_once $file;
		$config = new \JConfig();
		if (!preg_match('/^[a-z0-9_]{1,20}$/', (string) $config->dbprefix)) {
			throw new \RuntimeException('the table prefix in configuration.php is not usable');
		}
	}
	return $config;
}

/** A table name with the site's prefix, quoted. */
function t(string $name): string
{
	return '`' . config()->dbprefix . $name . '`';
}

function db(): \mysqli
{
	static $db = null;
	if ($db !== null) {
		return $db;
	}
	$c = config();
	// "localhost:/path/of/socket" or "127.0.0.1:3306", as Joomla reads $host.
	$host = (string) $c->host;
	$port = 0;
	$socket = null;
	$colon = strpos($host, ':');
	if ($colon !== false) {
		$rest = substr($host, $colon + 1);
		$host = substr($host, 0, $colon);
		if (preg_match('/^[0-9]+$/', $rest)) {
			$port = (int) $rest;
		} elseif ($rest !== '') {
			$socket = $rest;
		}
	}
	mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
	$db = new \mysqli($host, (string) $c->user, (string) $c->password, (string) $c->db, $port, $socket);
	$db->set_charset('utf8mb4');
	$db->query("SET time_zone = '+00:00'");
	return $db;
}

/** Runs a prepared statement with string parameters; returns the result rows (or []). */
function q(string $sql, array $params = []): array
{
	$stmt = db()->prepare($sql);
	if ($params) {
		$stmt->bind_param(str_repeat('s', \count($params)), ...array_map('strval', $params));
	}
	$stmt->execute();
	$result = $stmt->get_result();
	$rows = $result === false ? [] : $result->fetch_all(MYSQLI_ASSOC);
	$stmt->close();
	return $rows;
}

function sendJson(int $status, mixed $doc, string $type = 'application/json'): void
{
	http_response_code($status);
	header('Content-Type: ' . $type . '; charset=utf-8');
	header('Cache-Control: no-store');
	echo json_encode($doc, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE), "\n";
}

function page(string $title, string $body, string $bodyClass = 'site'): string
{
	$css = (str_contains($_SERVER['SCRIPT_NAME'] ?? '', '/administrator/') ? '../' : '')
		. 'templates/corvanedemo/css/site.css';
	$sitename = '';
	try {
		$sitename = (string) config()->sitename;
	} catch (\Throwable) {
	}
	return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
		. '<title>' . h($title) . ($sitename !== '' ? ' - ' . h($sitename) : '') . "</title>\n"
		. '<link rel="stylesheet" href="' . h($css) . "\">\n</head>\n"
		. '<body class="' . h($bodyClass) . "\">\n<header><p class=\"sitename\">" . h($sitename)
		. "</p><p class=\"standin\">Development stand-in site</p></header>\n"
		. $body . "\n</body>\n</html>\n";
}

// ---------------------------------------------------------------------------
// Sessions of the administration, kept in the session table. The table holds
// the SHA-256 of the cookie value, never the cookie itself.

const SESSION_COOKIE = 'corvane_admin';
const SESSION_LIFETIME = 7200;

function startSession(int $userId, string $username): void
{
	$cookie = bin2hex(random_bytes(32));
	$token = bin2hex(random_bytes(16));
	q('INSERT INTO ' . t('session') . ' (session_id, client_id, guest, time, data, userid, username)'
		. ' VALUES (?, 1, 0, ?, ?, ?, ?)',
		[hash('sha256', $cookie), time(), json_encode(['token' => $token]), $userId, $username]);
	setcookie(SESSION_COOKIE, $cookie, [
		'path' => '/',
		'httponly' => true,
		'samesite' => 'Lax',
	]);
	q('UPDATE ' . t('users') . ' SET lastvisitDate = ? WHERE id = ?', [now(), $userId]);
}

/** The signed-in administrator: ['id', 'username', 'token', 'sid'], or null. */
function currentSession(): ?array
{
	$cookie = $_COOKIE[SESSION_COOKIE] ?? '';
	if (!\is_string($cookie) || !preg_match('/^[0-9a-f]{64}$/', $cookie)) {
		return null;
	}
	$sid = hash('sha256', $cookie);
	$rows = q('SELECT s.data, s.time, u.id, u.username FROM ' . t('session') . ' s JOIN ' . t('users')
		. ' u ON u.id = s.userid WHERE s.session_id = ? AND s.client_id = 1 AND s.guest = 0 AND u.block = 0',
		[$sid]);
	if (!$rows || (int) $rows[0]['time'] < time() - SESSION_LIFETIME) {
		return null;
	}
	$data = json_decode((string) $rows[0]['data'], true);
	$token = \is_array($data) ? (string) ($data['token'] ?? '') : '';
	if (!preg_match('/^[0-9a-f]{32}$/', $token)) {
		return null;
	}
	q('UPDATE ' . t('session') . ' SET time = ? WHERE session_id = ?', [time(), $sid]);
	return ['id' => (int) $rows[0]['id'], 'username' => (string) $rows[0]['username'],
		'token' => $token, 'sid' => $sid];
}

function endSession(array $session): void
{
	q('DELETE FROM ' . t('session') . ' WHERE session_id = ?', [$session['sid']]);
	setcookie(SESSION_COOKIE, '', ['expires' => 1, 'path' => '/', 'httponly' => true, 'samesite' => 'Lax']);
}

/** Whether the account may use the administration (Super Users or Administrator). */
function isAdministrator(int $userId): bool
{
	return (bool) q('SELECT 1 FROM ' . t('user_usergroup_map') . ' WHERE user_id = ? AND group_id IN (7, 8)',
		[$userId]);
}

/** Checks a user name and password against the bcrypt hash; the account's id or 0. */
function checkPassword(string $username, string $password): int
{
	$rows = q('SELECT id, password FROM ' . t('users') . ' WHERE username = ? AND block = 0', [$username]);
	// Verify against a dummy hash when the account is unknown, so both take as long.
	$hash = $rows ? (string) $rows[0]['password'] : '$2y$10$' . str_repeat('.', 53);
	$ok = password_verify($password, $hash);
	if (!$rows || !$ok || !isAdministrator((int) $rows[0]['id'])) {
		return 0;
	}
	return (int) $rows[0]['id'];
}

/**
 * Renders an app's view ("<app>.<view>", the file views/<view>.php of an
 * enabled app), or null when there is no such view. The view gets the
 * signed-in administrator's session, or null on the front end without one.
 */
function appView(?array $session, mixed $name): ?string
{
	if (!\is_string($name) || !preg_match('/^([a-z][a-z0-9_]*)\.([a-z][a-z0-9_]*)$/', $name, $m)) {
		return null;
	}
	$file = siteRoot() . '/administrator/components/com_corvane/addons/' . $m[1] . '/views/' . $m[2] . '.php';
	if (!is_file($file) || !q('SELECT 1 FROM ' . t('corvane_addons') . ' WHERE id = ? AND enabled = 1', [$m[1]])) {
		return null;
	}
	$render = require $file;
	return $render($session);
}

// ---------------------------------------------------------------------------
// The one-time sign-in. The supervisor writes <data dir>/signin/<ticket>.json
// holding {"expires":"YYYY-MM-DDTHH:MM:SSZ"} and signs the ticket with the
// playground's sign-in key (credentials.json beside the data folder). A ticket
// is deleted when it is presented, whatever the outcome, so it works once.

/** Signs the administrator in by ticket; the account's id, or the reason for refusing. */
function signInByTicket(mixed $ticket, mixed $sig): int|string
{
	if (isset($_SERVER['HTTP_FORWARDED'])) {
		return 'forwarded request';
	}
	if (!\is_string($ticket) || !preg_match('/^[0-9a-f]{32}$/', $ticket)
		|| !\is_string($sig) || !preg_match('/^[0-9a-f]{64}$/', $sig)) {
		return 'malformed ticket';
	}
	$data = dataDir();
	if ($data === '') {
		return 'no data folder';
	}
	$file = $data . '/signin/' . $ticket . '.json';
	$text = @file_get_contents($file);
	if ($text === false) {
		return 'unknown ticket';
	}
	if (!@unlink($file)) {
		return 'ticket cannot be used up';
	}
	$doc = json_decode($text, true);
	$expires = \is_array($doc) ? ($doc['expires'] ?? null) : null;
	if (!\is_string($expires) || !preg_match('/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/', $expires)) {
		return 'ticket without expiry';
	}
	$when = \DateTimeImmutable::createFromFormat('Y-m-d\TH:i:s\Z', $expires, new \DateTimeZone('UTC'));
	if ($when === false || $when->getTimestamp() <= time()) {
		return 'expired ticket';
	}
	$creds = json_decode((string) @file_get_contents(\dirname($data) . '/credentials.json'), true);
	$keyHex = \is_array($creds) ? ($creds['signInKey'] ?? '') : '';
	if (!\is_string($keyHex) || !preg_match('/^[0-9a-fA-F]{64}$/', $keyHex)) {
		return 'no sign-in key';
	}
	if (!hash_equals(hash_hmac('sha256', $ticket, hex2bin($keyHex)), $sig)) {
		return 'wrong signature';
	}
	$admin = \is_array($creds['admin'] ?? null) ? (string) ($creds['admin']['username'] ?? '') : '';
	$rows = $admin !== '' ? q('SELECT id FROM ' . t('users') . ' WHERE username = ? AND block = 0', [$admin]) : [];
	if (!$rows) {
		$rows = q('SELECT u.id FROM ' . t('users') . ' u JOIN ' . t('user_usergroup_map')
			. ' m ON m.user_id = u.id WHERE m.group_id = 8 AND u.block = 0 ORDER BY u.id LIMIT 1');
	}
	if (!$rows) {
		return 'no administrator account';
	}
	return (int) $rows[0]['id'];
}

// ---------------------------------------------------------------------------
// Packages: zip files with corvane-package.json at their root and the files
// to install under files/.

const KINDS = ['package', 'plugin', 'app', 'template', 'language'];

function invalid(string $detail): PackageError
{
	return new PackageError(400, 'package-invalid', 'The package cannot be installed', $detail);
}

/** Opens and checks a package; returns [ZipArchive, manifest]. */
function openPackage(string $path): array
{
	$zip = new \ZipArchive();
	if (!is_file($path) || $zip->open($path, \ZipArchive::CHECKCONS) !== true) {
		throw invalid('the file is not a readable zip archive');
	}
	for ($i = 0; $i < $zip->numFiles; $i++) {
		$name = (string) $zip->getNameIndex($i);
		if ($name === '' || str_contains($name, "\0") || str_contains($name, '\\') || $name[0] === '/'
			|| \in_array('..', explode('/', $name), true)) {
			throw invalid('the archive holds an entry outside its folder');
		}
	}
	$text = $zip->getFromName('corvane-package.json');
	$m = \is_string($text) ? json_decode($text, true) : null;
	if (!\is_array($m)) {
		throw invalid('the archive has no corvane-package.json');
	}
	$type = $m['type'] ?? null;
	$id = $m['id'] ?? null;
	$version = $m['version'] ?? null;
	if (!\in_array($type, KINDS, true) || !\is_string($id) || !preg_match('/^[A-Za-z][A-Za-z0-9_-]{0,63}$/', $id)
		|| !\is_string($version) || !preg_match('/^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?$/', $version)) {
		throw invalid('corvane-package.json does not name a type, an id and a version');
	}
	$requires = $m['requires'] ?? [];
	if (!\is_array($requires)) {
		throw invalid('corvane-package.json has requirements that are not a list of versions');
	}
	foreach ($requires as $rid => $rver) {
		if (!\is_string($rid) || !\is_string($rver)) {
			throw invalid('corvane-package.json has requirements that are not a list of versions');
		}
	}
	if ($type === 'plugin' && !preg_match('/^[a-z][a-z0-9_]*$/', (string) ($m['folder'] ?? ''))) {
		throw invalid('a plugin package must name its folder');
	}
	if ($type === 'package' && $zip->locateName('pkg_corvane.xml') === false) {
		throw invalid('the core package has no pkg_corvane.xml');
	}
	return [$zip, $m];
}

/** Installed version of an app, template or language ('' when not installed). */
function installedVersion(string $id): string
{
	$rows = q('SELECT version FROM ' . t('corvane_addons') . ' WHERE id = ?', [$id]);
	if ($rows) {
		return (string) $rows[0]['version'];
	}
	foreach (q('SELECT manifest_cache FROM ' . t('extensions') . ' WHERE element = ? AND type IN (\'template\', \'language\')',
		[$id]) as $row) {
		$cache = json_decode((string) $row['manifest_cache'], true);
		if (\is_array($cache) && \is_string($cache['version'] ?? null)) {
			return $cache['version'];
		}
	}
	return '';
}

/** Apps, templates and languages of the component with their versions. */
function installedPackages(): array
{
	$list = [];
	foreach (q('SELECT id, version, enabled FROM ' . t('corvane_addons') . ' ORDER BY id') as $row) {
		$list[] = ['type' => 'addons', 'id' => (string) $row['id'],
			'attributes' => ['version' => (string) $row['version'], 'kind' => 'app', 'enabled' => (bool) $row['enabled']]];
	}
	foreach (q('SELECT type, element, enabled, manifest_cache FROM ' . t('extensions')
		. " WHERE type IN ('template', 'language') ORDER BY type DESC, element") as $row) {
		$cache = json_decode((string) $row['manifest_cache'], true);
		if (!\is_array($cache) || ($cache['corvane'] ?? false) !== true) {
			continue;
		}
		$list[] = ['type' => 'addons', 'id' => (string) $row['element'],
			'attributes' => ['version' => (string) ($cache['version'] ?? ''), 'kind' => (string) $row['type'],
				'enabled' => (bool) $row['enabled']]];
	}
	return $list;
}

function removeTree(string $path): void
{
	if (is_link($path) || is_file($path)) {
		@unlink($path);
		return;
	}
	if (!is_dir($path)) {
		return;
	}
	foreach (scandir($path) ?: [] as $entry) {
		if ($entry !== '.' && $entry !== '..') {
			removeTree($path . '/' . $entry);
		}
	}
	@rmdir($path);
}

/** Writes the entries under files/ into $target; $replace empties $target first. */
function extractFiles(\ZipArchive $zip, string $target, bool $replace): void
{
	$stage = $target;
	if ($replace) {
		$stage = $target . '.installing-' . bin2hex(random_bytes(4));
		if (!@mkdir($stage, 0755, true)) {
			throw new \RuntimeException('cannot create ' . $stage);
		}
	}
	for ($i = 0; $i < $zip->numFiles; $i++) {
		$name = (string) $zip->getNameIndex($i);
		if (!str_starts_with($name, 'files/') || str_ends_with($name, '/')) {
			continue;
		}
		$rel = substr($name, 6);
		$content = $zip->getFromIndex($i);
		if ($content === false) {
			throw invalid('the archive entry ' . $name . ' cannot be read');
		}
		$dest = $stage . '/' . $rel;
		if (!is_dir(\dirname($dest)) && !@mkdir(\dirname($dest), 0755, true)) {
			throw new \RuntimeException('cannot create the folder of ' . $rel);
		}
		if (file_put_contents($dest, $content) !== \strlen($content)) {
			throw new \RuntimeException('cannot write ' . $rel);
		}
	}
	if ($replace) {
		$old = $target . '.old-' . bin2hex(random_bytes(4));
		if (is_dir($target) && !@rename($target, $old)) {
			removeTree($stage);
			throw new \RuntimeException('cannot replace ' . $target);
		}
		if (!@rename($stage, $target)) {
			throw new \RuntimeException('cannot put ' . $target . ' in place');
		}
		removeTree($old);
	}
}

function upsertExtension(string $name, string $type, string $element, string $folder, int $client, string $version, bool $corvane): void
{
	$cache = ['version' => $version];
	if ($corvane) {
		$cache['corvane'] = true;
	}
	q('INSERT INTO ' . t('extensions') . ' (name, type, element, folder, client_id, enabled, manifest_cache, params)'
		. ' VALUES (?, ?, ?, ?, ?, 1, ?, \'{}\') ON DUPLICATE KEY UPDATE manifest_cache = VALUES(manifest_cache)',
		[$name, $type, $element, $folder, $client, json_encode($cache, JSON_UNESCAPED_SLASHES)]);
}

/**
 * Installs a package file. $kinds limits what may be installed (the app
 * manager takes apps, templates and languages; the command line everything).
 * Returns the manifest.
 */
function installPackage(string $path, array $kinds): array
{
	[$zip, $m] = openPackage($path);
	$type = $m['type'];
	$id = $m['id'];
	$version = $m['version'];
	if (!\in_array($type, $kinds, true)) {
		throw new PackageError(422, 'package-kind', 'The package cannot be installed here',
			'a package of type ' . $type . ' cannot be installed here');
	}
	foreach (($m['requires'] ?? []) as $rid => $rver) {
		$have = installedVersion($rid);
		if ($have === '' || version_compare($have, $rver, '<')) {
			throw new PackageError(409, 'requirement', 'Requirement not met', sprintf('%s %s needs %s %s or newer, installed: %s',
				$id, $version, $rid, $rver, $have === '' ? 'none' : $have));
		}
	}
	$root = siteRoot();
	$name = \is_string($m['name'] ?? null) ? $m['name'] : $id;
	switch ($type) {
		case 'app':
			extractFiles($zip, $root . '/administrator/components/com_corvane/addons/' . $id, true);
			q('INSERT INTO ' . t('corvane_addons') . ' (id, version, enabled, installed, params) VALUES (?, ?, 1, ?, \'{}\')'
				. ' ON DUPLICATE KEY UPDATE version = VALUES(version), installed = VALUES(installed)', [$id, $version, now()]);
			break;
		case 'template':
			extractFiles($zip, $root . '/templates/' . $id, true);
			upsertExtension($name, 'template', $id, '', 0, $version, true);
			break;
		case 'language':
			extractFiles($zip, $root . '/language/' . $id, true);
			upsertExtension($name, 'language', $id, '', 0, $version, true);
			break;
		case 'plugin':
			$element = (string) ($m['element'] ?? $id);
			if (!preg_match('/^[a-z][a-z0-9_]*$/', $element)) {
				throw invalid('the plugin element is not usable');
			}
			extractFiles($zip, $root . '/plugins/' . $m['folder'] . '/' . $element, true);
			upsertExtension($name, 'plugin', $element, (string) $m['folder'], 0, $version, false);
			break;
		case 'package':
			extractFiles($zip, $root, false);
			$xml = $zip->getFromName('pkg_corvane.xml');
			$dir = $root . '/administrator/manifests/packages';
			if (!is_dir($dir) && !@mkdir($dir, 0755, true)) {
				throw new \RuntimeException('cannot create ' . $dir);
			}
			if (file_put_contents($dir . '/pkg_corvane.xml', $xml) !== \strlen((string) $xml)) {
				throw new \RuntimeException('cannot write pkg_corvane.xml');
			}
			upsertExtension('pkg_corvane', 'package', 'pkg_corvane', '', 0, $version, false);
			upsertExtension('com_corvane', 'component', 'com_corvane', '', 1, $version, false);
			break;
	}
	$zip->close();
	writeExportRules();
	return $m;
}

// ---------------------------------------------------------------------------
// The apps declare which of their tables' data is private (exportRules in
// their addon.json). The site gathers those declarations into
// <data dir>/export-rules.json, which the supervisor's export and import read.

function writeExportRules(): void
{
	$data = dataDir();
	if ($data === '' || !is_dir($data)) {
		return;
	}
	$rules = [];
	$base = siteRoot() . '/administrator/components/com_corvane/addons';
	$apps = is_dir($base) ? scandir($base) : [];
	foreach ($apps ?: [] as $app) {
		if ($app[0] === '.' || !is_file("$base/$app/addon.json")) {
			continue;
		}
		$decl = json_decode((string) file_get_contents("$base/$app/addon.json"), true);
		foreach ((\is_array($decl) ? ($decl['exportRules'] ?? []) : []) as $rule) {
			if (\is_array($rule)) {
				$rules[] = ['app' => $app] + $rule;
			}
		}
	}
	$text = json_encode(['format' => 2, 'rules' => $rules], JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES) . "\n";
	$file = $data . '/export-rules.json';
	if (@file_get_contents($file) === $text) {
		return;
	}
	$tmp = $file . '.tmp-' . bin2hex(random_bytes(4));
	if (@file_put_contents($tmp, $text) === \strlen($text)) {
		@chmod($tmp, 0600);
		@rename($tmp, $file);
	}
	@unlink($tmp);
}
