<?php
/*
 * Administration of the development stand-in site: the one-time sign-in by
 * ticket, the password form, the dashboard (which carries the app manager's
 * address and request token), the app manager API and the apps' views.
 */
declare(strict_types=1);

require dirname(__DIR__) . '/libraries/corvane/site.php';

use Corvane\PackageError;
use function Corvane\{appView, checkPassword, currentSession, endSession, h, installPackage, installedPackages, page,
	q, sendJson, signInByTicket, siteRoot, startSession, t};

function apiError(int $status, string $code, string $title, string $detail): void
{
	sendJson($status, ['errors' => [['code' => $code, 'title' => $title, 'detail' => $detail]]]);
}

function api(?array $session): void
{
	if ($session === null) {
		apiError(401, 'not-signed-in', 'Not signed in', 'sign in to the administration first');
		return;
	}
	$token = (string) ($_SERVER['HTTP_X_CSRF_TOKEN'] ?? '');
	if (!hash_equals($session['token'], $token)) {
		apiError(403, 'invalid-token', 'Forbidden', 'the request token is missing or wrong');
		return;
	}
	$path = (string) ($_GET['path'] ?? '');
	$method = $_SERVER['REQUEST_METHOD'] ?? 'GET';
	if ($path !== '/v1/manage/addons') {
		apiError(404, 'not-found', 'Not found', 'the app manager has no such path');
		return;
	}
	if ($method === 'GET') {
		sendJson(200, ['data' => installedPackages()]);
		return;
	}
	if ($method !== 'POST') {
		apiError(405, 'method', 'Method not allowed', 'use GET or POST');
		return;
	}
	$file = $_FILES['file'] ?? null;
	if (!is_array($file) || !is_string($file['tmp_name'] ?? null) || ($file['error'] ?? 1) !== UPLOAD_ERR_OK
		|| !is_uploaded_file($file['tmp_name'])) {
		apiError(400, 'no-file', 'Bad request', 'the form carries no package in its field file');
		return;
	}
	try {
		$m = installPackage($file['tmp_name'], ['app', 'template', 'language']);
		sendJson(200, ['data' => ['type' => 'addons', 'id' => $m['id'], 'attributes' => ['version' => $m['version']]]]);
	} catch (PackageError $e) {
		apiError($e->status, $e->slug, $e->title, $e->getMessage());
	} catch (\Throwable $e) {
		error_log('app manager: ' . $e->getMessage());
		apiError(500, 'install-failed', 'The package could not be installed', 'the installation failed, see the PHP log');
	}
}

function loginForm(string $message = ''): string
{
	return page('Sign in', '<main class="login"><h1>Administration</h1>'
		. ($message !== '' ? '<p class="error">' . h($message) . '</p>' : '')
		. '<form method="post" action="index.php?task=login">'
		. '<label>User name <input name="username" autocomplete="username" required></label>'
		. '<label>Password <input name="password" type="password" autocomplete="current-password" required></label>'
		. '<button type="submit">Sign in</button></form></main>', 'admin');
}

function apiAddress(): string
{
	$host = (string) ($_SERVER['HTTP_HOST'] ?? '');
	if (!preg_match('/^[A-Za-z0-9.-]+(:\d{1,5})?$|^\[[0-9a-fA-F:]+\](:\d{1,5})?$/', $host)) {
		$host = '127.0.0.1';
	}
	return 'http://' . $host . '/administrator/index.php?option=com_corvane&task=api';
}

function dashboard(array $session): string
{
	$apps = '';
	foreach (installedPackages() as $p) {
		$apps .= '<tr><td>' . h($p['id']) . '</td><td>' . h($p['attributes']['kind']) . '</td><td>'
			. h($p['attributes']['version']) . '</td></tr>';
	}
	$articles = q('SELECT COUNT(*) AS n FROM ' . t('content'))[0]['n'] ?? 0;
	$feedback = is_dir(siteRoot() . '/administrator/components/com_corvane/addons/feedback')
		? '<p><a href="index.php?option=com_corvane&amp;view=appview&amp;appview=feedback.report">Feedback report</a></p>' : '';
	return page('Corvane', '<main id="corvane-admin" data-api="' . h(apiAddress()) . '" data-token="' . h($session['token'])
		. '"><h1>Corvane administration</h1><p>Signed in as ' . h($session['username']) . '.</p>'
		. '<p>' . (int) $articles . ' articles.</p>'
		. '<h2>Installed apps, templates and languages</h2><table class="apps"><tr><th>ID</th><th>Kind</th><th>Version</th></tr>'
		. $apps . '</table>' . $feedback
		. '<form method="post" action="index.php?task=logout"><input type="hidden" name="token" value="' . h($session['token'])
		. '"><button type="submit">Sign out</button></form></main>', 'admin');
}

try {
	header('Cache-Control: no-store');
	header('X-Frame-Options: SAMEORIGIN');
	if (isset($_GET['playground_signin'])) {
		$result = signInByTicket($_GET['playground_signin'], $_GET['sig'] ?? null);
		if (is_string($result)) {
			error_log('sign-in refused: ' . $result);
			http_response_code(403);
			echo page('Sign-in refused', '<main><h1>The sign-in link is not valid</h1>'
				. '<p>Sign-in links work once, within a minute. Make a new one.</p></main>', 'admin');
			exit;
		}
		$user = q('SELECT username FROM ' . t('users') . ' WHERE id = ?', [$result]);
		startSession($result, (string) $user[0]['username']);
		header('Location: index.php', true, 303);
		exit;
	}

	$session = currentSession();
	$task = (string) ($_GET['task'] ?? '');
	if (($_GET['option'] ?? '') === 'com_corvane' && $task === 'api') {
		api($session);
		exit;
	}
	if ($task === 'login' && ($_SERVER['REQUEST_METHOD'] ?? '') === 'POST') {
		$id = checkPassword((string) ($_POST['username'] ?? ''), (string) ($_POST['password'] ?? ''));
		if ($id === 0) {
			http_response_code(401);
			echo loginForm('The user name and password do not match an administrator.');
			exit;
		}
		startSession($id, (string) $_POST['username']);
		header('Location: index.php', true, 303);
		exit;
	}
	if ($session === null) {
		echo loginForm();
		exit;
	}
	if ($task === 'logout' && ($_SERVER['REQUEST_METHOD'] ?? '') === 'POST') {
		if (hash_equals($session['token'], (string) ($_POST['token'] ?? ''))) {
			endSession($session);
		}
		header('Location: index.php', true, 303);
		exit;
	}
	if (($_GET['option'] ?? '') === 'com_corvane' && ($_GET['view'] ?? '') === 'appview') {
		$view = appView($session, $_GET['appview'] ?? null);
		if ($view === null) {
			http_response_code(404);
			echo page('Not found', '<main><h1>No such app view</h1><p><a href="index.php">Back</a></p></main>', 'admin');
		} else {
			echo page('Corvane', '<main>' . $view . '<p><a href="index.php">Back</a></p></main>', 'admin');
		}
		exit;
	}
	echo dashboard($session);
} catch (\Throwable $e) {
	error_log('administration: ' . $e->getMessage());
	http_response_code(503);
	echo page('Unavailable', '<main><h1>The administration is not available</h1></main>', 'admin');
}
