<?php
// The database's readiness probe: logs in with the site's account and runs
// SELECT 1; exit 0 when it answers "1". Everything it needs comes in the
// environment (PG_HOST, PG_PORT, PG_SOCKET, PG_USER, PG_PASS, PG_NAME,
// PG_AWAIT_SOCKET), so no secret is ever on a command line. Run with
// `php -r`, without its first line.
mysqli_report(MYSQLI_REPORT_OFF);
$e = function ($n) { $v = getenv($n); return $v === false ? '' : $v; };
// Started with the server (PG_AWAIT_SOCKET=1), it first waits for the socket,
// telling the supervisor on descriptor 3 every few milliseconds that it still
// waits; it ends when that cannot be told (the supervisor gave up or is gone).
if ($e('PG_AWAIT_SOCKET') === '1') {
    $w = @fopen('php://fd/3', 'w');
    while (!file_exists($e('PG_SOCKET'))) {
        if ($w === false || @fwrite($w, '.') !== 1) { exit(1); }
        @fflush($w);
        usleep(2000);
    }
    @fclose($w);
}
$port = (int) $e('PG_PORT');
$m = @mysqli_connect($e('PG_HOST') === '' ? null : $e('PG_HOST'), $e('PG_USER'),
    $e('PG_PASS'), $e('PG_NAME'), $port === 0 ? null : $port,
    $e('PG_SOCKET') === '' ? null : $e('PG_SOCKET'));
if (!$m) { exit(1); }
$r = @mysqli_query($m, 'SELECT 1');
$row = $r ? mysqli_fetch_row($r) : null;
exit(is_array($row) && $row[0] === '1' ? 0 : 1);
