<?php
/*
 * Front end of the development stand-in site: the ready endpoint the
 * supervisor polls, a front page and article pages showing the start content.
 */
declare(strict_types=1);

require __DIR__ . '/libraries/corvane/site.php';

use function Corvane\{appView, currentSession, db, h, page, q, sendJson, t, playgroundId, writeExportRules};

$option = (string) ($_GET['option'] ?? '');

if ($option === 'com_ajax') {
	$ready = ($_GET['plugin'] ?? '') === 'corvaneplayground' && ($_GET['group'] ?? '') === 'system'
		&& ($_GET['task'] ?? '') === 'ready';
	if (!$ready) {
		sendJson(404, ['error' => 'unknown request']);
		exit;
	}
	$answers = false;
	try {
		$row = db()->query('SELECT 1')->fetch_row();
		$answers = ($row[0] ?? null) == 1;
	} catch (\Throwable $e) {
		error_log('ready: the database does not answer: ' . $e->getMessage());
	}
	if ($answers) {
		writeExportRules();
	}
	sendJson($answers ? 200 : 503, ['ready' => $answers, 'playground' => playgroundId()]);
	exit;
}

try {
	// The apps' views on the front end (the launcher opens the feedback report
	// here); a view shows more to a signed-in administrator.
	if ($option === 'com_corvane' && ($_GET['view'] ?? '') === 'appview') {
		$view = appView(currentSession(), $_GET['appview'] ?? null);
		if ($view === null) {
			http_response_code(404);
			echo page('Not found', '<main><h1>No such view</h1><p><a href="index.php">Home</a></p></main>');
		} else {
			echo page('Corvane', '<main>' . $view . '<p><a href="index.php">Home</a></p></main>');
		}
		exit;
	}

	if ($option === 'com_content' && ($_GET['view'] ?? '') === 'article') {
		$rows = q('SELECT c.id, c.title, c.introtext, c.`fulltext`, c.images, c.created, k.title AS category FROM '
			. t('content') . ' c LEFT JOIN ' . t('categories') . ' k ON k.id = c.catid WHERE c.id = ? AND c.state = 1',
			[(string) (int) ($_GET['id'] ?? 0)]);
		if (!$rows) {
			http_response_code(404);
			echo page('Not found', '<main><h1>Article not found</h1><p><a href="index.php">Home</a></p></main>');
			exit;
		}
		$a = $rows[0];
		q('UPDATE ' . t('content') . ' SET hits = hits + 1 WHERE id = ?', [$a['id']]);
		$images = json_decode((string) $a['images'], true);
		$img = is_array($images) ? (string) ($images['image_intro'] ?? '') : '';
		$figure = preg_match('#^images/[A-Za-z0-9/_.-]+$#', $img) ? '<img src="' . h($img) . '" alt="">' : '';
		// Article texts are the site's own HTML, as an editor wrote them.
		echo page((string) $a['title'], '<main><article><h1>' . h((string) $a['title']) . '</h1><p class="meta">'
			. h((string) $a['category']) . ' · ' . h((string) $a['created']) . '</p>' . $figure
			. $a['introtext'] . $a['fulltext'] . '</article><p><a href="index.php">Home</a></p></main>');
		exit;
	}

	$items = '';
	foreach (q('SELECT id, title, created FROM ' . t('content_published') . ' ORDER BY created DESC, id') as $a) {
		$items .= '<li><a href="index.php?option=com_content&amp;view=article&amp;id=' . (int) $a['id'] . '">'
			. h((string) $a['title']) . '</a> <span class="meta">' . h((string) $a['created']) . '</span></li>';
	}
	$body = '<main><img class="logo" src="images/corvane-logo.svg" alt="Corvane" width="96" height="96">'
		. '<h1>Corvane Playground</h1>'
		. ($items !== '' ? '<ul class="articles">' . $items . '</ul>' : '<p>No articles yet.</p>')
		. '<p><a href="administrator/">Administration</a></p></main>';
	echo page('Home', $body);
} catch (\Throwable $e) {
	error_log('site: ' . $e->getMessage());
	http_response_code(503);
	echo page('Unavailable', '<main><h1>The site is not available</h1></main>');
}
