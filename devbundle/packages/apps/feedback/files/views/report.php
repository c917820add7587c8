<?php
/*
 * The feedback app's report view: the failures the playground supervisor
 * recorded in the diagnostics folder (sanitised when recorded) and, for a
 * signed-in administrator, the visitors' reports with their names.
 */
declare(strict_types=1);

use function Corvane\{dataDir, h, q, t};

return static function (?array $session): string {
	$reports = '<p class="reports-signin"><a href="administrator/">Sign in to the administration</a>'
		. ' to see the visitors\' reports.</p>';
	if ($session !== null) {
		$rows = '';
		foreach (q('SELECT id, created, reporter_name, message FROM ' . t('corvane_feedback_reports') . ' ORDER BY id') as $r) {
			$rows .= '<tr><td>' . (int) $r['id'] . '</td><td>' . h((string) $r['created']) . '</td><td>'
				. h((string) $r['reporter_name']) . '</td><td>' . nl2br(h((string) $r['message'])) . '</td></tr>';
		}
		$reports = '<table class="reports"><tr><th>#</th><th>Date</th><th>From</th><th>Message</th></tr>' . $rows . '</table>';
	}
	$events = [];
	$file = dataDir() . '/feedback/diagnostics/launcher.jsonl.php';
	if (dataDir() !== '' && is_file($file)) {
		// The first line is the guard that keeps a web server from running the file.
		foreach (array_slice(file($file, FILE_IGNORE_NEW_LINES) ?: [], 1) as $line) {
			$e = json_decode($line, true);
			if (is_array($e)) {
				$events[] = $e;
			}
		}
	}
	$list = '';
	foreach (array_slice($events, -20) as $e) {
		$list .= '<li>' . h((string) ($e['time'] ?? '')) . ' ' . h((string) ($e['operation']['name'] ?? '')) . ': '
			. h((string) ($e['error']['message'] ?? '')) . '</li>';
	}
	return '<h1 id="feedback-report">Feedback report</h1>' . $reports
		. '<h2>Recorded failures</h2><p class="failures">' . count($events) . ' recorded</p>'
		. ($list !== '' ? '<ul>' . $list . '</ul>' : '');
};
