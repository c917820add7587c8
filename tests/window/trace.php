<?php
// Questions about a proof run's trace (trace.jsonl, one JSON record a line:
// {"step":…,"result":…}, {"holding":…}, {"failed":…,"status":…},
// {"finished":true}). Exit status 0 answers yes.
//
//   trace.php passed TRACE          no step failed and the run finished
//   trace.php sofar TRACE           no step failed (the run may go on)
//   trace.php failure TRACE         prints the failed step, its selector, the
//                                   status line and the trace's last 20 lines
//   trace.php covers TRACE SCRIPT   every step of the script was traced, in order
//   trace.php audits TRACE          every audit found no unnamed control and "en"
//   trace.php fits TRACE            every "fits" step found its element as wide
//                                   as its box at most (nothing cut or scrolled
//                                   sideways), and there was one
//   trace.php same TRACE STEP FILE  the step's first result is the file's text
//   trace.php result TRACE STEP [N] prints the N-th (default 1st) result of the
//                                   step given as JSON, as JSON
[$self, $what, $file] = array_pad($argv, 3, null);
$records = [];
foreach (@file($file ?? '', FILE_IGNORE_NEW_LINES) ?: [] as $line) {
    $r = json_decode($line, true);
    if (!is_array($r)) {
        fwrite(STDERR, "trace: not JSON: $line\n");
        exit(2);
    }
    $records[] = $r;
}
// The selector a step waits for or acts on: its first string.
function selector_of($step) {
    foreach ((array)$step as $v) {
        if (is_string($v)) return $v;
        if (is_array($v) && isset($v[0]) && is_string($v[0])) return $v[0];
    }
    return null;
}
// Steps are the same whatever their timeouts: the proof run scales them
// with the machine's load.
function same_step($a, $b) {
    if (is_array($a)) unset($a['timeout']);
    if (is_array($b)) unset($b['timeout']);
    return $a == $b;
}
$failed = array_values(array_filter($records, fn($r) => array_key_exists('failed', $r)));
$steps = array_values(array_filter($records, fn($r) => array_key_exists('step', $r)));
switch ($what) {
    case 'passed':
    case 'sofar':
        if ($failed) exit(1);
        if ($what === 'passed' && !in_array(['finished' => true], $records, true)) exit(1);
        exit(0);
    case 'failure':
        $flags = JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES;
        foreach ($failed as $f) {
            $step = $f['failed'];
            echo 'failed step: ', json_encode($step, $flags), "\n";
            echo 'selector: ', json_encode(selector_of($step), $flags), "\n";
            echo 'status line: ', json_encode($f['status'] ?? null, $flags), "\n";
        }
        if (!$failed) echo in_array(['finished' => true], $records, true)
            ? "no step failed\n" : "no step failed, but the run did not finish\n";
        $lines = @file($file ?? '', FILE_IGNORE_NEW_LINES) ?: [];
        echo 'the trace\'s last ', min(20, count($lines)), ' of ', count($lines), " lines:\n";
        foreach (array_slice($lines, -20) as $line) echo '  ', $line, "\n";
        exit(0);
    case 'covers':
        $script = json_decode((string)@file_get_contents($argv[3] ?? ''), true);
        if (!is_array($script) || count($script) !== count($steps)) exit(1);
        foreach ($script as $i => $s) {
            if (!same_step($steps[$i]['step'], $s)) exit(1);
        }
        exit(0);
    case 'audits':
        $audits = array_filter($steps, fn($r) => array_key_exists('audit', (array)$r['step']));
        if (!$audits) exit(1);
        $bad = 0;
        foreach ($audits as $a) {
            $res = $a['result'];
            if (!is_array($res) || ($res['unnamed'] ?? null) !== [] || ($res['language'] ?? '') !== 'en'
                || ($res['controls'] ?? 0) < 1) {
                echo 'audit ', json_encode($a['step']['audit']), ': ', json_encode($res), "\n";
                $bad++;
            }
        }
        exit($bad ? 1 : 0);
    case 'fits':
        $fits = array_filter($steps, fn($r) => array_key_exists('fits', (array)$r['step']));
        if (!$fits) exit(1);
        $bad = 0;
        foreach ($fits as $f) {
            if (!is_array($f['result']) || ($f['result']['fits'] ?? false) !== true) {
                echo 'too wide: ', json_encode($f['step']['fits']), ': ', json_encode($f['result']), "\n";
                $bad++;
            }
        }
        exit($bad ? 1 : 0);
    case 'same':
        $want = json_decode($argv[3] ?? 'null', true);
        $text = @file_get_contents($argv[4] ?? '');
        foreach ($steps as $r) {
            if (same_step($r['step'], $want)) exit(is_string($r['result']) && $text !== false && $r['result'] === $text ? 0 : 1);
        }
        exit(1);
    case 'result':
        $want = json_decode($argv[3] ?? 'null', true);
        $n = (int)($argv[4] ?? 1);
        foreach ($steps as $r) {
            if (same_step($r['step'], $want) && --$n === 0) {
                echo json_encode($r['result'], JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES), "\n";
                exit(0);
            }
        }
        exit(1);
}
fwrite(STDERR, "trace: unknown question $what\n");
exit(2);
