<?php
/* The gallery app's list of items. */
declare(strict_types=1);

use function Corvane\{h, q, t};

return static function (?array $session): string {
	$rows = '';
	foreach (q('SELECT id, title, width, height, score FROM ' . t('corvane_gallery_items') . ' ORDER BY id') as $r) {
		$rows .= '<tr><td>' . (int) $r['id'] . '</td><td>' . h((string) $r['title']) . '</td><td>'
			. (int) $r['width'] . '×' . (int) $r['height'] . '</td><td>' . h((string) $r['score']) . '</td></tr>';
	}
	return '<h1>Gallery</h1><table><tr><th>#</th><th>Title</th><th>Size</th><th>Score</th></tr>' . $rows . '</table>';
};
