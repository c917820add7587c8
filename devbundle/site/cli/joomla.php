<?php
/*
 * The command line of the development stand-in site, with the two commands
 * the playground supervisor runs:
 *
 *   php cli/joomla.php user:add --username=U --name=N --email=E --usergroup=G
 *       reads the password as one line from standard input; G is a group's
 *       title or id, several separated by commas ("Super Users" is group 8)
 *   php cli/joomla.php extension:install --path=FILE
 *       installs a package (the core package, a plugin, an app, a template
 *       or a language)
 *
 * Exit status 0 on success; otherwise 1 and a message on standard error.
 */
declare(strict_types=1);

if (PHP_SAPI !== 'cli') {
	http_response_code(404);
	exit;
}

require dirname(__DIR__) . '/libraries/corvane/site.php';

use Corvane\PackageError;
use function Corvane\{installPackage, now, q, t, writeExportRules};

function fail(string $message): never
{
	fwrite(STDERR, 'error: ' . $message . "\n");
	exit(1);
}

/** --name=value and --name value options after the command. */
function options(array $args): array
{
	$opts = [];
	for ($i = 0; $i < count($args); $i++) {
		if (!preg_match('/^--([a-z][a-z-]*)(=(.*))?$/s', $args[$i], $m)) {
			fail('unexpected argument ' . $args[$i]);
		}
		if (isset($m[2]) && $m[2] !== '') {
			$opts[$m[1]] = $m[3];
		} elseif ($i + 1 < count($args) && !str_starts_with($args[$i + 1], '--')) {
			$opts[$m[1]] = $args[++$i];
		} else {
			$opts[$m[1]] = '';
		}
	}
	return $opts;
}

function userAdd(array $o): void
{
	$username = trim((string) ($o['username'] ?? ''));
	$name = trim((string) ($o['name'] ?? ''));
	$email = trim((string) ($o['email'] ?? ''));
	if ($username === '' || strlen($username) > 150 || preg_match('/[<>"\'%;()&\\\\]|\s/u', $username)) {
		fail('--username needs a user name without blanks, quotes or <>%;()&\\');
	}
	if ($name === '') {
		fail('--name is missing');
	}
	if (filter_var($email, FILTER_VALIDATE_EMAIL) === false) {
		fail('--email needs an e-mail address');
	}
	$groups = [];
	foreach (explode(',', (string) ($o['usergroup'] ?? '')) as $g) {
		$g = trim($g);
		if ($g === '') {
			continue;
		}
		$rows = preg_match('/^[0-9]+$/', $g) ? q('SELECT id FROM ' . t('usergroups') . ' WHERE id = ?', [$g])
			: q('SELECT id FROM ' . t('usergroups') . ' WHERE title = ?', [$g]);
		if (!$rows) {
			fail('there is no user group ' . $g);
		}
		$groups[] = (int) $rows[0]['id'];
	}
	if (!$groups) {
		fail('--usergroup is missing');
	}
	$line = fgets(STDIN);
	$password = $line === false ? '' : rtrim($line, "\r\n");
	if ($password === '') {
		fail('the password must be given as one line on standard input');
	}
	if (q('SELECT 1 FROM ' . t('users') . ' WHERE username = ?', [$username])) {
		fail('the user name ' . $username . ' is taken');
	}
	$db = \Corvane\db();
	$db->begin_transaction();
	q('INSERT INTO ' . t('users') . ' (name, username, email, password, block, sendEmail, registerDate, activation, params,'
		. ' otpKey, otep, requireReset, authProvider) VALUES (?, ?, ?, ?, 0, 0, ?, \'\', \'{}\', \'\', \'\', 0, \'\')',
		[$name, $username, $email, password_hash($password, PASSWORD_BCRYPT), now()]);
	$id = (int) $db->insert_id;
	foreach (array_unique($groups) as $g) {
		q('INSERT IGNORE INTO ' . t('user_usergroup_map') . ' (user_id, group_id) VALUES (?, ?)', [$id, $g]);
	}
	$db->commit();
	echo "User $username created (id $id).\n";
}

function extensionInstall(array $o): void
{
	$path = (string) ($o['path'] ?? '');
	if ($path === '') {
		fail('--path is missing');
	}
	try {
		$m = installPackage($path, \Corvane\KINDS);
	} catch (PackageError $e) {
		fail($e->getMessage());
	}
	echo 'Extension ' . $m['id'] . ' ' . $m['version'] . " installed.\n";
}

try {
	$args = array_slice($argv, 1);
	$command = array_shift($args) ?? '';
	switch ($command) {
		case 'user:add':
			userAdd(options($args));
			break;
		case 'extension:install':
			extensionInstall(options($args));
			break;
		case 'list':
		case '':
			echo "Commands: user:add, extension:install\n";
			break;
		default:
			fail('unknown command ' . $command);
	}
	writeExportRules();
	exit(0);
} catch (\mysqli_sql_exception $e) {
	fail('database error ' . $e->getCode());
} catch (\Throwable $e) {
	fail($e->getMessage());
}
