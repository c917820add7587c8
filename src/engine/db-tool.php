<?php
// db-tool.php: everything the playground supervisor does with the content of
// a playground's database.
//
//   php db-tool.php <command> [argument]
//
// The supervisor carries this file inside its executable, writes it into the
// playground's tmp folder for one run and removes it afterwards. The command
// and its file or name argument come from the command line; the connection
// and every secret come from PG_* environment variables only, so that nothing
// secret shows in a process listing. The answer is one line of compact JSON
// on standard output (checksums: indented). A failure is a non-zero exit and
// exactly one line on standard error:
//   exit 2  "database error <errno> (SQLSTATE <state>)"   any SQL error; the
//           server's own text (which can quote data) only with PG_DEBUG set
//   exit 1  one of this file's messages, or a PHP warning turned into a failure
//
// Dump file, format 1 (db.sql.gz of backups and exports). A gzip stream,
// level 6, of UTF-8 SQL text with "\n" line ends:
//   -- Corvane Playground dump, format 1
//   -- Server: <VERSION()>
//   <blank>
//   /*!40101 SET NAMES utf8mb4 */;            and three more SET lines
//   per base table, in byte order of names:
//     <blank>
//     DROP TABLE IF EXISTS `t`;
//     <SHOW CREATE TABLE text>;
//     INSERT INTO `t` (`a`, `b`) VALUES\n(1,'x'),\n(2,0x00ff);\n   (repeated;
//       a statement is closed before its tuples would pass BATCH bytes, so a
//       longer single row stands alone; a table without rows has none)
//   per view, in byte order of names:
//     <blank>
//     DROP VIEW IF EXISTS `v`;
//     CREATE SQL SECURITY INVOKER VIEW `v` AS ...;      (on one line)
//   <blank>
//   /*!40014 SET FOREIGN_KEY_CHECKS=1, UNIQUE_CHECKS=1 */;
//   -- Corvane Playground dump complete: <n> tables, <m> rows
// No CREATE DATABASE, no USE, no triggers, routines or events: a database that
// has any of the last three is refused rather than dumped without them.
// Generated columns are left out (the server computes them on load). Values:
// NULL; numbers as the server writes them (FLOAT read as double, BIT as an
// integer, so no digits are lost); binary strings and geometry as 0x<hex>
// ('' when empty); everything else quoted as real_escape_string does.
//
// The loader reads these dumps and those of mariadb-dump, statement by
// statement, holding only the statement being gathered.

declare(strict_types=1);

const BATCH = 1 << 20;
const END_MARK = '-- Corvane Playground dump complete';
const OWN_MARK = '-- Corvane Playground dump';
// D: "$" is the very end, not also before a final line feed.
const SCRATCH_NAME = '/^corvane_export_[a-z0-9]{8,32}$/D';
// White space as trim() sees it.
const WS = " \t\n\r\0\x0B";

// A failure with one of this tool's own messages (exit 1).
final class ToolFailure extends Exception
{
}

// ---------------------------------------------------------------------------
// Plumbing: environment, failure reporting, answers.

function env(string $name): string
{
    $v = getenv($name);
    return $v === false ? '' : $v;
}

function debugWanted(): bool
{
    $v = env('PG_DEBUG');
    return $v !== '' && $v !== '0';
}

function oneLine(string $s): string
{
    return trim(preg_replace('/[\r\n]+/', ' ', $s) ?? '');
}

function failLine(Throwable $e): array
{
    if ($e instanceof mysqli_sql_exception) {
        $line = 'database error ' . $e->getCode() . ' (SQLSTATE ' . $e->getSqlState() . ')';
        if (debugWanted()) {
            $line .= ': ' . oneLine($e->getMessage());
        }
        return [2, $line];
    }
    return [1, oneLine($e->getMessage())];
}

// Answers are compact JSON with <, > and & escaped as the supervisor's own
// records are. Those characters only occur inside strings, so replacing them
// in the encoded text is exact.
function encode(mixed $value, int $flags = 0): string
{
    $json = json_encode(
        $value,
        $flags | JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE
            | JSON_THROW_ON_ERROR
    );
    return strtr($json, ['<' => '\u003c', '>' => '\u003e', '&' => '\u0026']);
}

function answer(mixed $value, int $flags = 0): void
{
    $text = encode($value, $flags) . "\n";
    if (fwrite(STDOUT, $text) !== strlen($text)) {
        throw new ToolFailure('could not write the answer');
    }
}

function qi(string $name): string
{
    return '`' . str_replace('`', '``', $name) . '`';
}

function arg(array $argv, int $i): string
{
    // A missing argument surfaces as PHP's own warning, turned into a failure.
    return (string)$argv[$i];
}

// ---------------------------------------------------------------------------
// Connection.

function connect(): mysqli
{
    mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
    $db = mysqli_init();
    $socket = env('PG_SOCKET');
    $user = env('PG_USER');
    $pass = env('PG_PASS');
    $name = env('PG_NAME');
    if ($socket !== '') {
        $db->real_connect('localhost', $user, $pass, $name, 0, $socket);
    } else {
        $host = env('PG_HOST');
        $port = (int)env('PG_PORT');
        $db->real_connect(
            $host === '' ? '127.0.0.1' : $host,
            $user,
            $pass,
            $name,
            $port > 0 ? $port : null
        );
    }
    $db->set_charset('utf8mb4');
    $db->query("SET time_zone = '+00:00', sql_mode = 'NO_AUTO_VALUE_ON_ZERO', sql_quote_show_create = 1");
    return $db;
}

function scalar(mysqli $db, string $sql): ?string
{
    $res = $db->query($sql);
    $row = $res->fetch_row();
    $res->free();
    return $row === null || $row[0] === null ? null : (string)$row[0];
}

// Base tables (or views) of the selected database in byte order of names.
function tables(mysqli $db, string $kind = 'BASE TABLE'): array
{
    $names = [];
    $res = $db->query('SHOW FULL TABLES');
    while ($row = $res->fetch_row()) {
        if ($row[1] === $kind) {
            $names[] = (string)$row[0];
        }
    }
    $res->free();
    sort($names, SORT_STRING);
    return $names;
}

function facts(mysqli $db): array
{
    $count = fn (string $table, string $column): int =>
        (int)scalar($db, "SELECT COUNT(*) FROM information_schema.$table WHERE $column = DATABASE()");
    return [
        'tables' => count(tables($db)),
        'views' => count(tables($db, 'VIEW')),
        'triggers' => $count('TRIGGERS', 'TRIGGER_SCHEMA'),
        'routines' => $count('ROUTINES', 'ROUTINE_SCHEMA'),
        'events' => $count('EVENTS', 'EVENT_SCHEMA'),
    ];
}

// ---------------------------------------------------------------------------
// dump

interface DumpWriter
{
    public function write(string $text): void;
    public function close(): void;
}

// Plain text into a descriptor the caller gave ("php://fd/3"): the caller
// compresses it, on several threads, into the dump file.
final class StreamWriter implements DumpWriter
{
    private $file;
    private string $buf = '';

    public function __construct(string $path)
    {
        $this->file = fopen($path, 'wb');
    }

    public function write(string $text): void
    {
        $this->buf .= $text;
        if (strlen($this->buf) >= 262144) {
            $this->push();
        }
    }

    private function push(): void
    {
        if ($this->buf !== '' && @fwrite($this->file, $this->buf) !== strlen($this->buf)) {
            throw new ToolFailure('could not write the dump (disk full?)');
        }
        $this->buf = '';
    }

    public function close(): void
    {
        $this->push();
        if (!@fclose($this->file)) {
            throw new ToolFailure('could not finish the dump');
        }
    }
}

// Gzip output written as it is produced; every write must be taken whole.
final class GzipWriter implements DumpWriter
{
    private $file;
    private DeflateContext $z;
    private string $buf = '';

    public function __construct(string $path)
    {
        // The dump holds the site's password hashes: only the owner reads it,
        // from its first byte on.
        $mask = umask(0077);
        try {
            $this->file = fopen($path, 'wb');
        } finally {
            umask($mask);
        }
        $this->z = deflate_init(ZLIB_ENCODING_GZIP, ['level' => 6]);
    }

    public function write(string $text): void
    {
        $this->buf .= $text;
        if (strlen($this->buf) >= 262144) {
            $this->push(ZLIB_NO_FLUSH);
        }
    }

    private function push(int $mode): void
    {
        $out = deflate_add($this->z, $this->buf, $mode);
        $this->buf = '';
        if ($out !== '' && @fwrite($this->file, $out) !== strlen($out)) {
            throw new ToolFailure('could not write the dump (disk full?)');
        }
    }

    public function close(): void
    {
        $this->push(ZLIB_FINISH);
        $ok = @fflush($this->file) && @fsync($this->file);
        if (!@fclose($this->file) || !$ok) {
            throw new ToolFailure('could not finish the dump');
        }
    }
}

const KIND_NUMBER = 0;
const KIND_HEX = 1;
const KIND_TEXT = 2;

// How a result column's values are written, from the type the server reports.
function valueKind(object $field): int
{
    switch ($field->type) {
        case MYSQLI_TYPE_TINY:
        case MYSQLI_TYPE_SHORT:
        case MYSQLI_TYPE_LONG:
        case MYSQLI_TYPE_LONGLONG:
        case MYSQLI_TYPE_INT24:
        case MYSQLI_TYPE_YEAR:
        case MYSQLI_TYPE_DECIMAL:
        case MYSQLI_TYPE_NEWDECIMAL:
        case MYSQLI_TYPE_FLOAT:
        case MYSQLI_TYPE_DOUBLE:
            return KIND_NUMBER;
        case MYSQLI_TYPE_GEOMETRY:
            return KIND_HEX;
        case MYSQLI_TYPE_TINY_BLOB:
        case MYSQLI_TYPE_MEDIUM_BLOB:
        case MYSQLI_TYPE_LONG_BLOB:
        case MYSQLI_TYPE_BLOB:
        case MYSQLI_TYPE_VAR_STRING:
        case MYSQLI_TYPE_STRING:
        case 15: // MYSQL_TYPE_VARCHAR, which PHP names no constant for
            return $field->charsetnr === 63 ? KIND_HEX : KIND_TEXT;
        default:
            return KIND_TEXT;
    }
}

// The columns a dump writes (generated ones are computed again on load),
// quoted, and how each is read: FLOAT as a double so that no digit is lost,
// BIT as an integer.
function storedColumns(mysqli $db, string $table): array
{
    $names = [];
    $exprs = [];
    $cols = $db->query('SHOW COLUMNS FROM ' . qi($table));
    while ($c = $cols->fetch_assoc()) {
        if (preg_match('/GENERATED|VIRTUAL|PERSISTENT/i', (string)$c['Extra'])) {
            continue;
        }
        $n = qi((string)$c['Field']);
        $type = strtolower((string)$c['Type']);
        $names[] = $n;
        if (str_starts_with($type, 'float')) {
            $exprs[] = "$n + 0e0";
        } elseif (str_starts_with($type, 'bit')) {
            $exprs[] = "$n + 0";
        } else {
            $exprs[] = $n;
        }
    }
    $cols->free();
    return [$names, $exprs];
}

function createStatement(mysqli $db, string $table): string
{
    $res = $db->query('SHOW CREATE TABLE ' . qi($table));
    $row = $res->fetch_row();
    $res->free();
    return (string)$row[1];
}

// How a table's rows are read for its dump: the INSERT head, the SELECT,
// whether the server writes each tuple itself, the columns quoted as text
// and as hex, and the number of columns.
function dumpQuery(mysqli $db, string $table): array
{
    $q = qi($table);
    [$names, $exprs] = storedColumns($db, $table);
    $width = count($exprs);
    $head = "INSERT INTO $q (" . implode(', ', $names) . ") VALUES\n";
    if ($width === 0) {
        $sql = "SELECT '' FROM $q";
        $kinds = [];
    } else {
        $select = array_map(fn (string $e, string $n): string => $e === $n ? $n : "$e AS $n", $exprs, $names);
        $sql = 'SELECT ' . implode(', ', $select) . " FROM $q";
        $probe = $db->query("$sql LIMIT 0");
        $kinds = array_map('valueKind', $probe->fetch_fields());
        $probe->free();
    }

    // A table of numbers only (maps of ids, counters) costs interpreter work
    // per value and little else, so the server writes each tuple itself: a
    // number becomes the same text whether the server sends it as a value or
    // turns it into a string. Tables with text or binary columns stay here,
    // where quoting them measured quicker than having the server do it.
    $byServer = $width > 0 && !in_array(KIND_TEXT, $kinds, true) && !in_array(KIND_HEX, $kinds, true);
    if ($byServer) {
        $parts = array_map(fn (string $e): string => "IFNULL($e, 'NULL')", $exprs);
        $sql = "SELECT CONCAT('(', CONCAT_WS(',', " . implode(', ', $parts) . "), ')') FROM $q";
    }
    $text = [];
    $hex = [];
    foreach ($kinds as $i => $k) {
        if ($k === KIND_TEXT) {
            $text[] = $i;
        } elseif ($k === KIND_HEX) {
            $hex[] = $i;
        }
    }
    return [$head, $sql, $byServer, $text, $hex, $width];
}

function dumpTable(mysqli $db, DumpWriter $out, string $table): int
{
    $q = qi($table);
    $out->write("\nDROP TABLE IF EXISTS $q;\n" . createStatement($db, $table) . ";\n");

    [$head, $sql, $byServer, $text, $hex, $width] = dumpQuery($db, $table);

    $res = $db->query($sql, MYSQLI_USE_RESULT);
    $rows = 0;
    $batch = '';
    while (($r = $res->fetch_row()) !== null) {
        if ($byServer) {
            $tuple = $r[0];
        } else {
            foreach ($text as $i) {
                $v = $r[$i];
                if ($v !== null) {
                    $r[$i] = "'" . $db->real_escape_string($v) . "'";
                }
            }
            foreach ($hex as $i) {
                $v = $r[$i];
                if ($v !== null) {
                    $r[$i] = $v === '' ? "''" : '0x' . bin2hex($v);
                }
            }
            if (in_array(null, $r, true)) {
                foreach ($r as $i => $v) {
                    if ($v === null) {
                        $r[$i] = 'NULL';
                    }
                }
            }
            $tuple = '(' . ($width ? implode(',', $r) : '') . ')';
        }
        if ($batch === '') {
            $batch = $tuple;
        } elseif (strlen($batch) + strlen($tuple) > BATCH) {
            $out->write($head . $batch . ";\n");
            $batch = $tuple;
        } else {
            $batch .= ",\n" . $tuple;
        }
        $rows++;
    }
    $res->free();
    if ($batch !== '') {
        $out->write($head . $batch . ";\n");
    }
    return $rows;
}

// A view belongs to whoever loads it: the definer and its clauses go.
function viewDefinition(mysqli $db, string $view): string
{
    $res = $db->query('SHOW CREATE VIEW ' . qi($view));
    $row = $res->fetch_row();
    $res->free();
    $def = str_replace("\n", ' ', (string)$row[1]);
    $at = str_starts_with($def, 'CREATE ') ? strpos($def, ' VIEW ', 6) : false;
    if ($at === false) {
        throw new ToolFailure('a view definition could not be read');
    }
    return 'CREATE SQL SECURITY INVOKER VIEW ' . substr($def, $at + 6);
}

// Views go in byte order of their names, except that a view waits for every
// other view its definition names: a view selecting from a later one would
// otherwise fail to load, and the backup could not be restored. Names are
// found as quoted text, so a mere mention can only delay a view; should such
// mentions form a cycle, the rest keep their byte order.
function viewOrder(array $names, array $defs): array
{
    $n = count($names);
    $needs = [];
    for ($i = 0; $i < $n; $i++) {
        $needs[$i] = [];
        for ($j = 0; $j < $n; $j++) {
            if ($j !== $i && str_contains($defs[$i], qi($names[$j]))) {
                $needs[$i][] = $j;
            }
        }
    }
    $done = [];
    $order = [];
    while (count($order) < $n) {
        $next = null;
        for ($i = 0; $i < $n && $next === null; $i++) {
            if (!isset($done[$i]) && count(array_diff($needs[$i], array_keys($done))) === 0) {
                $next = $i;
            }
        }
        if ($next === null) {
            for ($i = 0; $i < $n; $i++) {
                if (!isset($done[$i])) {
                    $next = $i;
                    break;
                }
            }
        }
        $done[$next] = true;
        $order[] = $next;
    }
    return $order;
}

function dumpableFacts(mysqli $db): array
{
    $f = facts($db);
    if ($f['triggers'] + $f['routines'] + $f['events'] > 0) {
        throw new ToolFailure('the database has triggers, routines or events, which this dump does not support');
    }
    return $f;
}

function cmdDump(mysqli $db, array $argv): void
{
    $path = arg($argv, 2);
    $f = dumpableFacts($db);
    $out = str_starts_with($path, 'php://fd/') ? new StreamWriter($path) : new GzipWriter($path);
    $db->query('SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ');
    $db->query('START TRANSACTION WITH CONSISTENT SNAPSHOT');

    $out->write(
        "-- Corvane Playground dump, format 1\n"
        . '-- Server: ' . scalar($db, 'SELECT VERSION()') . "\n"
        . "\n"
        . "/*!40101 SET NAMES utf8mb4 */;\n"
        . "/*!40103 SET TIME_ZONE='+00:00' */;\n"
        . "/*!40014 SET UNIQUE_CHECKS=0, FOREIGN_KEY_CHECKS=0 */;\n"
        . "/*!40101 SET SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
    );
    $tables = tables($db);
    $views = tables($db, 'VIEW');
    $rows = 0;
    foreach ($tables as $t) {
        $rows += dumpTable($db, $out, $t);
    }
    $defs = array_map(fn (string $v): string => viewDefinition($db, $v), $views);
    foreach (viewOrder($views, $defs) as $i) {
        $out->write("\nDROP VIEW IF EXISTS " . qi($views[$i]) . ";\n" . $defs[$i] . ";\n");
    }
    $out->write(
        "\n/*!40014 SET FOREIGN_KEY_CHECKS=1, UNIQUE_CHECKS=1 */;\n"
        . END_MARK . ': ' . count($tables) . ' tables, ' . $rows . " rows\n"
    );
    $db->commit();
    $out->close();
    answer(['tables' => $f['tables'], 'views' => $f['views'], 'rows' => $rows]);
}

// ---------------------------------------------------------------------------
// load

const S_CODE = 0;
const S_SINGLE = 1;
const S_DOUBLE = 2;
const S_NAME = 3;
const S_COMMENT = 4;

// The server ends a statement of a load that runs longer than this.
const LOAD_STATEMENT_SECONDS = 30;
const SPACE_STEP = 4 << 20;
const DISK_FULL = 'the disk is too full to load the dump';

const CLIENT_COMMANDS = 'the dump has client commands, routines or names a database; it must hold tables only';

// ---------------------------------------------------------------------------
// Statement guard: what a gathered statement may do before it is sent.
//
// The loader sends a dump's statements to the server as they stand, so what
// the server would run must be judged the way the server reads it: comments
// are blanks (CREATE/**/TRIGGER is a trigger), while the content of a
// versioned comment (/*!40101 ... */, /*M!100101 ... */) is code, since the
// server runs it. Strings and quoted names are never taken for keywords.
// The guard allows what dumps of tables hold (tables, views, indexes, rows,
// LOCK/UNLOCK, and a few session settings) and refuses the rest; the
// loading account's privileges refuse again whatever this misses, and the
// session's statement time limit ends what runs too long.

const GUARD_ROUTINES = CLIENT_COMMANDS;
const GUARD_OTHER = 'the dump has statements other than tables, views and their rows; it must hold tables only';
const GUARD_FOLDERS = 'the dump puts table files in folders of its own (DATA or INDEX DIRECTORY); it must hold tables only';
const GUARD_SESSION = 'the dump changes how the server reads statements (sql_mode or character set); it must hold tables only';

// Session variables a dump may set, in upper case. Everything else (the
// statement time limit, binary logging, what the server may read or write)
// stays as the loader set it.
const GUARD_SESSION_VARIABLES = [
    'SQL_MODE', 'FOREIGN_KEY_CHECKS', 'UNIQUE_CHECKS', 'TIME_ZONE', 'NAMES',
    'CHARACTER_SET_CLIENT', 'CHARACTER_SET_RESULTS', 'CHARACTER_SET_CONNECTION',
    'COLLATION_CONNECTION', 'SQL_NOTES', 'NOTE_VERBOSITY', 'AUTOCOMMIT', 'SQL_QUOTE_SHOW_CREATE',
];

// Functions that wait, lock or read files: no dump of rows calls them.
const GUARD_FUNCTIONS = ['SLEEP', 'BENCHMARK', 'GET_LOCK', 'RELEASE_LOCK', 'IS_USED_LOCK',
    'MASTER_POS_WAIT', 'MASTER_GTID_WAIT', 'LOAD_FILE'];

// Bytes of an unquoted name (any byte of a multi-byte character counts).
define('IDENT_CHARS', 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$'
    . implode('', array_map('chr', range(0x80, 0xff))));

// The tokens of a statement as the server reads it: bare words in upper case,
// "`" for a quoted name, "'" for a string, "@x" / "@@x" for variables, "0"
// for a number and single characters for everything else. At most $max
// tokens (the head of a statement is enough for most decisions).
function sqlTokens(string $s, int $max = PHP_INT_MAX): array
{
    $out = [];
    $len = strlen($s);
    $i = 0;
    $versioned = 0;         // open versioned comments, whose "*/" is a blank
    while ($i < $len && count($out) < $max) {
        $c = $s[$i];
        if (strpos(WS, $c) !== false) {
            $i++;
        } elseif ($c === '/' && $i + 1 < $len && $s[$i + 1] === '*') {
            if (preg_match('/\G\/\*M?!\d*/', $s, $m, 0, $i) === 1) {
                $versioned++;
                $i += strlen($m[0]);
            } else {
                $end = strpos($s, '*/', $i + 2);
                $i = $end === false ? $len : $end + 2;
            }
        } elseif ($c === '*' && $versioned > 0 && $i + 1 < $len && $s[$i + 1] === '/') {
            $versioned--;
            $i += 2;
        } elseif ($c === '#' || ($c === '-' && substr($s, $i, 2) === '--'
            && ($i + 2 >= $len || strpos(" \t\n\r", $s[$i + 2]) !== false))) {
            $end = strpos($s, "\n", $i);
            $i = $end === false ? $len : $end + 1;
        } elseif ($c === "'" || $c === '"' || $c === '`') {
            // The server's own rules: a backslash escapes (not in names), a
            // doubled quote is one quote.
            $j = $i + 1;
            for (;;) {
                $j += strcspn($s, $c === '`' ? '`' : $c . '\\', $j);
                if ($j >= $len) {
                    break;
                }
                if ($s[$j] === '\\') {
                    $j += 2;
                } elseif ($j + 1 < $len && $s[$j + 1] === $c) {
                    $j += 2;
                } else {
                    $j++;
                    break;
                }
            }
            $out[] = $c === '`' ? '`' : "'";
            $i = min($j, $len);
        } elseif ($c === '@') {
            $at = substr($s, $i, 2) === '@@' ? '@@' : '@';
            $j = $i + strlen($at);
            $n = strspn($s, IDENT_CHARS . '.', $j);
            if ($n === 0) {
                $out[] = '@';
                $i++;
            } else {
                $out[] = $at . strtoupper(substr($s, $j, $n));
                $i = $j + $n;
            }
        } elseif (($c >= 'a' && $c <= 'z') || ($c >= 'A' && $c <= 'Z') || $c === '_' || $c === '$'
            || ord($c) >= 0x80) {
            $n = strspn($s, IDENT_CHARS, $i);
            $out[] = strtoupper(substr($s, $i, $n));
            $i += $n;
        } elseif ($c >= '0' && $c <= '9') {
            // A number, or a name that starts with digits (1abc).
            $n = strspn($s, IDENT_CHARS . '.', $i);
            $word = substr($s, $i, $n);
            $out[] = preg_match('/^[0-9.]*([eE][0-9]*)?$/D', $word) === 1 ? '0' : strtoupper($word);
            $i += $n;
        } else {
            $out[] = $c;
            $i++;
        }
    }
    return $out;
}

// Skips what may stand between CREATE or ALTER and the kind of object:
// OR REPLACE, ALGORITHM = x, DEFINER = user[@host], SQL SECURITY x, and the
// like. Returns the index of the kind word.
function guardSkipPreamble(array $t, int $i): int
{
    $n = count($t);
    while ($i < $n) {
        $w = $t[$i];
        if (in_array($w, ['OR', 'REPLACE', 'AGGREGATE', 'TEMPORARY', 'UNIQUE', 'FULLTEXT', 'SPATIAL',
            'ONLINE', 'OFFLINE', 'IGNORE', 'NONBLOCKING'], true)) {
            $i++;
        } elseif ($w === 'ALGORITHM' || $w === 'LOCK') {
            $i += ($t[$i + 1] ?? '') === '=' ? 3 : 2;
        } elseif ($w === 'DEFINER') {
            $i += ($t[$i + 1] ?? '') === '=' ? 2 : 1;
            $user = $t[$i] ?? '';
            $i++;
            if ($user === 'CURRENT_USER' || $user === 'CURRENT_ROLE') {
                if (($t[$i] ?? '') === '(' && ($t[$i + 1] ?? '') === ')') {
                    $i += 2;
                }
            } elseif (($t[$i] ?? '') === '@') {
                $i += 2;
            } elseif (str_starts_with($t[$i] ?? '', '@')) {
                $i++;          // user@host written without quotes
            }
        } elseif ($w === 'SQL') {
            $i += 3;           // SQL SECURITY DEFINER|INVOKER
        } else {
            return $i;
        }
    }
    return $i;
}

// Why the statement must not run, or null when it may.
function statementRefusal(string $stmt): ?string
{
    $t = sqlTokens($stmt, 48);
    if (count($t) === 0) {
        return null;
    }
    $head = $t[0];
    $kind = '';
    switch ($head) {
        case 'CREATE':
        case 'ALTER':
            $kind = $t[guardSkipPreamble($t, 1)] ?? '';
            if (in_array($kind, ['TRIGGER', 'PROCEDURE', 'FUNCTION', 'EVENT', 'PACKAGE', 'DATABASE', 'SCHEMA'], true)) {
                return GUARD_ROUTINES;
            }
            $allowed = $head === 'CREATE' ? ['TABLE', 'VIEW', 'INDEX', 'SEQUENCE'] : ['TABLE', 'VIEW', 'SEQUENCE'];
            if (!in_array($kind, $allowed, true)) {
                return GUARD_OTHER;
            }
            break;
        case 'DROP':
            $kind = $t[guardSkipPreamble($t, 1)] ?? '';
            if (in_array($kind, ['TRIGGER', 'PROCEDURE', 'FUNCTION', 'EVENT', 'PACKAGE', 'DATABASE', 'SCHEMA'], true)) {
                return GUARD_ROUTINES;
            }
            if (!in_array($kind, ['TABLE', 'TABLES', 'VIEW', 'INDEX', 'SEQUENCE'], true)) {
                return GUARD_OTHER;
            }
            break;
        case 'USE':
        case 'DELIMITER':
            return GUARD_ROUTINES;
        case 'RENAME':
            if (($t[1] ?? '') !== 'TABLE') {
                return GUARD_OTHER;
            }
            break;
        case 'SET':
            if ($refusal = setRefusal($t, $stmt)) {
                return $refusal;
            }
            break;
        case 'INSERT':
        case 'REPLACE':
        case 'UPDATE':
        case 'DELETE':
        case 'TRUNCATE':
        case 'LOCK':
        case 'UNLOCK':
        case 'BEGIN':
        case 'COMMIT':
            break;
        case 'START':
            if (($t[1] ?? '') !== 'TRANSACTION') {
                return GUARD_OTHER;
            }
            break;
        default:
            // PREPARE, EXECUTE [IMMEDIATE], DEALLOCATE, HANDLER, DO, CALL,
            // LOAD, SELECT, GRANT, FLUSH, INSTALL, KILL, SHUTDOWN, ...
            return GUARD_OTHER;
    }
    // The rest of the statement, read whole only when it can matter: a long
    // INSERT without any of these words costs one search.
    if (preg_match('/DIRECTORY|SLEEP|BENCHMARK|_LOCK|_WAIT|LOAD_FILE/i', $stmt) !== 1) {
        return null;
    }
    $all = count($t) < 48 ? $t : sqlTokens($stmt);
    $n = count($all);
    for ($i = 0; $i + 1 < $n; $i++) {
        if (($all[$i] === 'DATA' || $all[$i] === 'INDEX') && $all[$i + 1] === 'DIRECTORY') {
            return GUARD_FOLDERS;
        }
        if (in_array($all[$i], GUARD_FUNCTIONS, true) && $all[$i + 1] === '(') {
            return GUARD_OTHER;
        }
    }
    return null;
}

// SET: only session variables of the allow list and user variables. The
// values are judged after the statement ran (sessionRefusal), since they may
// come from variables.
function setRefusal(array $t, string $stmt): ?string
{
    $first = $t[1] ?? '';
    if (in_array($first, ['NAMES', 'CHARSET'], true) || ($first === 'CHARACTER' && ($t[2] ?? '') === 'SET')) {
        return null;
    }
    if (count($t) >= 48) {
        $t = sqlTokens($stmt);
    }
    $depth = 0;
    $expectTarget = true;
    $n = count($t);
    for ($i = 1; $i < $n; $i++) {
        $w = $t[$i];
        if ($expectTarget) {
            $expectTarget = false;
            if ($w === 'SESSION' || $w === 'LOCAL') {
                $w = $t[++$i] ?? '';
            }
            if (str_starts_with($w, '@@')) {
                $name = substr($w, 2);
                foreach (['SESSION.', 'LOCAL.'] as $scope) {
                    if (str_starts_with($name, $scope)) {
                        $name = substr($name, strlen($scope));
                    }
                }
                if (!in_array($name, GUARD_SESSION_VARIABLES, true)) {
                    return GUARD_OTHER;
                }
            } elseif (str_starts_with($w, '@')) {
                // A user variable: the session's own.
            } elseif (!in_array($w, GUARD_SESSION_VARIABLES, true)) {
                // GLOBAL, PERSIST, PASSWORD, ROLE, STATEMENT, TRANSACTION and
                // every variable not on the list.
                return GUARD_OTHER;
            }
            continue;
        }
        if ($w === '(') {
            $depth++;
        } elseif ($w === ')') {
            $depth--;
        } elseif ($w === ',' && $depth === 0) {
            $expectTarget = true;
        }
    }
    return null;
}

// Read after a SET ran: the session must still read statements as this
// loader does (backslash escapes, double quotes as strings, a character set
// in which a backslash or quote byte is always that character).
function sessionRefusal(mysqli $db): ?string
{
    $res = $db->query('SELECT @@SESSION.sql_mode, @@SESSION.character_set_client');
    [$mode, $charset] = $res->fetch_row();
    $res->free();
    foreach (explode(',', strtoupper((string)$mode)) as $m) {
        if (in_array($m, ['ANSI_QUOTES', 'NO_BACKSLASH_ESCAPES', 'ANSI', 'ORACLE', 'MSSQL', 'DB2',
            'POSTGRESQL', 'MAXDB'], true)) {
            return GUARD_SESSION;
        }
    }
    if (!in_array(strtolower((string)$charset), ['utf8mb4', 'utf8mb3', 'utf8', 'latin1', 'ascii', 'binary'], true)) {
        return GUARD_SESSION;
    }
    return null;
}


// A line at a statement boundary that the client, not the server, would act
// on, or that leaves the database the loader was pointed at.
function isClientCommand(string $text): bool
{
    return preg_match('/^(?:DELIMITER|CREATE\s+(?:DATABASE|SCHEMA)|USE|SOURCE|\\\\[A-Za-z.!])(?:\s|$)/i', $text) === 1;
}

// A stretch of code without a statement's end or the start of a comment,
// with the strings and quoted names in it that end within the text, read as
// the splitter reads them character by character.
const CODE_RUN = '/\G(?:[^\'"`;\/#-]++|\'(?:[^\'\\\\]++|\\\\.|\'\')*+\'|"(?:[^"\\\\]++|\\\\.|"")*+"'
    . '|`(?:[^`]++|``)*+`|\/(?!\*)|-(?!-(?:[ \t\n\r]|\z)))*+/s';

// Statement splitter: a dump's text, fed line by line, cut into statements
// at the semicolons that are code. Five states: code, a '...' string, a
// "..." string, a `...` name and a /* ... */ comment; a -- or # comment runs
// to the end of its line and is kept as a line break, so that a statement
// reads as the server would read it.
final class StatementSplitter
{
    private int $state = S_CODE;
    private string $gathered = '';
    private bool $blank = true;          // nothing but white space gathered

    // Whether the next line begins at a statement boundary, with nothing of
    // a statement gathered yet.
    public function atBoundary(): bool
    {
        return $this->state === S_CODE && $this->blank;
    }

    // Whether everything fed so far ended in complete statements.
    public function ended(): bool
    {
        return $this->blank && $this->state === S_CODE;
    }

    // Takes one line (with its line end); $send gets each statement it
    // completes, without its semicolon.
    public function feed(string $line, callable $send): void
    {
        $len = strlen($line);
        $pos = 0;
        $cut = 0;
        while ($pos < $len) {
            if ($this->state === S_CODE) {
                // Code and the strings and names that close on this line, in
                // one step: a row of a dump is one match.
                if (preg_match(CODE_RUN, $line, $m, 0, $pos) === 1) {
                    $pos += strlen($m[0]);
                }
                $pos += strcspn($line, "'\"`;/-#", $pos);
                if ($pos >= $len) {
                    break;
                }
                $c = $line[$pos];
                if ($c === ';') {
                    $stmt = $this->gathered . substr($line, $cut, $pos - $cut);
                    if ($this->blank === false || strspn($stmt, WS) < strlen($stmt)) {
                        $send($stmt);
                    }
                    $this->gathered = '';
                    $this->blank = true;
                    $cut = ++$pos;
                } elseif ($c === '/') {
                    if ($pos + 1 < $len && $line[$pos + 1] === '*') {
                        $this->state = S_COMMENT;
                        $pos += 2;
                    } else {
                        $pos++;
                    }
                } elseif ($c === '#' || ($c === '-' && $pos + 1 < $len && $line[$pos + 1] === '-'
                    && ($pos + 2 >= $len || strpos(" \t\n\r", $line[$pos + 2]) !== false))) {
                    $this->gather(substr($line, $cut, $pos - $cut) . "\n");
                    $cut = $len;
                    $pos = $len;
                } elseif ($c === '-') {
                    $pos++;
                } else {
                    $this->state = $c === "'" ? S_SINGLE : ($c === '"' ? S_DOUBLE : S_NAME);
                    $pos++;
                }
            } elseif ($this->state === S_COMMENT) {
                $end = strpos($line, '*/', $pos);
                if ($end === false) {
                    $pos = $len;
                } else {
                    $pos = $end + 2;
                    $this->state = S_CODE;
                }
            } else {
                $pos = $this->quotedEnd($line, $pos, $len);
            }
        }
        if ($cut < $len) {
            $this->gather($cut === 0 ? $line : substr($line, $cut));
        }
    }

    private function gather(string $piece): void
    {
        $this->gathered .= $piece;
        if ($this->blank && strspn($piece, WS) < strlen($piece)) {
            $this->blank = false;
        }
    }

    // Inside a string or a quoted name: where scanning goes on, past its end
    // (back in code) or at the line's end. A doubled quote is one character;
    // a backslash escapes the next one in strings only.
    private function quotedEnd(string $line, int $pos, int $len): int
    {
        $q = $this->state === S_SINGLE ? "'" : ($this->state === S_DOUBLE ? '"' : '`');
        $pos += strcspn($line, $this->state === S_NAME ? '`' : $q . '\\', $pos);
        if ($pos >= $len) {
            return $len;
        }
        if ($line[$pos] === '\\') {
            return $pos + 2;
        }
        if ($pos + 1 < $len && $line[$pos + 1] === $q) {
            return $pos + 2;
        }
        $this->state = S_CODE;
        return $pos + 1;
    }
}

// Statements are sent without waiting for the server's answer, which is
// taken only before the next one goes: the server runs one statement while
// the next is read and scanned. Nothing is sent before the previous
// statement has answered, so a failing statement still ends the load with
// the statements before it applied and none after it.
//
// The one exception is the rows of a large table whose plain keys wait
// (KeyDeferral): its INSERTs, which touch that table only and no variable,
// go in turn over ROW_LANES connections, the first one this loader's own, so
// that the server parses and stores several batches at once (its work on
// them, not the reading here, is most of a large load). The other
// connections get this one's session first, value by value, and a failing
// batch leaves at most the batches on the other connections, of the same
// table, applied beside the ones before it. Any other statement waits until
// every connection has answered.
const ROW_LANES = 3;
// The session variables a dump may set (GUARD_SESSION_VARIABLES; NAMES sets
// the character sets and the collation named there too), and the loader's
// own time limit: what the other connections copy.
define('LANE_VARIABLES', array_merge(
    array_map('strtolower', array_values(array_diff(GUARD_SESSION_VARIABLES, ['NAMES']))),
    ['max_statement_time']));

final class StatementSender
{
    public int $statements = 0;
    /** @var mysqli[] the connections of rows, [0] being the loader's own */
    private array $lanes;
    /** @var bool[] whether a statement on that connection awaits its answer */
    private array $pending = [false];
    private int $next = 0;
    private bool $rows = false;          // a table's rows go over the lanes
    private ?int $aside = null;          // the lane whose keys build beside
    private bool $locked = false;        // the dump has locked tables

    public function __construct(private mysqli $db)
    {
        $this->lanes = [$db];
    }

    // Takes the answers of every statement under way but a key build beside
    // (every one with $all). A failure is reported once all have answered,
    // so that none is left running.
    public function reap(bool $all = false): void
    {
        $failure = null;
        if ($all) {
            $this->aside = null;
        }
        foreach ($this->lanes as $i => $lane) {
            if (!$this->pending[$i] || $i === $this->aside) {
                continue;
            }
            try {
                $this->reapLane($i);
            } catch (mysqli_sql_exception $e) {
                $failure ??= $e;
            }
        }
        if ($failure !== null) {
            throw $failure;
        }
    }

    private function reapLane(int $i): void
    {
        $this->pending[$i] = false;
        $db = $this->lanes[$i];
        $r = $db->reap_async_query();
        if ($r instanceof mysqli_result) {
            $r->free();
        }
        while ($db->more_results()) {
            $db->next_result();
            $r = $db->store_result();
            if ($r instanceof mysqli_result) {
                $r->free();
            }
        }
    }

    // A refusal waits for the statement under way, so that its failure, if
    // any, is the one reported.
    // A statement of the loader's own, not the dump's: not counted.
    public function own(string $sql): void
    {
        $this->reap();
        $this->rows = false;
        $this->db->query($sql, MYSQLI_ASYNC);
        $this->pending[0] = true;
    }

    public function refuse(string $message): never
    {
        $this->reap();
        throw new ToolFailure($message);
    }

    // Every statement answered, at the end of the load. A transaction that
    // the dump left open ends with this connection, undone: it is undone
    // first, so that a key build beside that waits for its table can end.
    public function finish(): void
    {
        $this->reap();
        if ($this->aside !== null && scalar($this->db, 'SELECT @@in_transaction') !== '0') {
            $this->db->query('ROLLBACK');
        }
        $this->reap(true);
    }

    // A statement of the loader's own that builds a table's keys on another
    // connection while the dump goes on here: the tables after it never wait
    // for it (a statement that touches its table waits on the server). A
    // table whose rows came over one connection has its keys built there.
    public function beside(string $sql): void
    {
        if (count($this->lanes) < 2 || $this->locked) {
            $this->own($sql);
            return;
        }
        $this->reap(true);
        $this->rows = false;
        $this->lanes[1]->query($sql, MYSQLI_ASYNC);
        $this->pending[1] = true;
        $this->aside = 1;
    }

    // Sends a statement of the dump; $instead, when given, is what goes to
    // the server in its place (the same table, its plain keys left for
    // later), the dump's own statement having passed the guard.
    public function send(string $stmt, ?string $instead = null): void
    {
        if (($why = statementRefusal($stmt)) !== null) {
            $this->refuse($why);
        }
        $this->reap();
        $this->rows = false;
        if ($instead !== null) {
            $this->db->query($instead, MYSQLI_ASYNC);
            $this->pending[0] = true;
            $this->statements++;
            return;
        }
        $this->db->query($stmt, MYSQLI_ASYNC);
        $this->pending[0] = true;
        $this->statements++;
        // LOCK TABLES holds its tables for this connection alone.
        if (!$this->locked && sqlTokens($stmt, 1) === ['LOCK']) {
            $this->locked = true;
        }
        // What a SET did is judged by its effect: its values may come from
        // variables set earlier.
        if (stripos($stmt, 'SET') !== false && sqlTokens($stmt, 1) === ['SET']) {
            $this->reap();
            if (($why = sessionRefusal($this->db)) !== null) {
                throw new ToolFailure($why);
            }
        }
    }

    // Sends a batch of rows of the table whose keys wait, over the next
    // connection once it has answered its last one.
    public function sendRows(string $stmt): void
    {
        if (!$this->rows && !$this->openLanes()) {
            $this->send($stmt);
            return;
        }
        if (($why = statementRefusal($stmt)) !== null) {
            $this->refuse($why);
        }
        // A batch that may name a variable goes where the variables are.
        $i = str_contains($stmt, '@') ? 0 : $this->next;
        $this->next = ($i + 1) % count($this->lanes);
        if ($this->pending[$i]) {
            try {
                $this->reapLane($i);
            } catch (mysqli_sql_exception $e) {
                try {
                    $this->reap();
                } catch (mysqli_sql_exception) {
                    // The first failure is the one reported.
                }
                throw $e;
            }
        }
        $this->lanes[$i]->query($stmt, MYSQLI_ASYNC);
        $this->pending[$i] = true;
        $this->statements++;
    }

    // Readies the other connections with this one's session, once every
    // statement has answered; false when the rows go here alone: after
    // LOCK TABLES, in a transaction of the dump's, or without connections.
    private function openLanes(): bool
    {
        $this->reap(true);
        if ($this->locked || ROW_LANES < 2) {
            return false;
        }
        $names = array_map(fn(string $v) => '@@SESSION.' . $v, LANE_VARIABLES);
        try {
            $res = $this->db->query('SELECT ' . implode(', ', $names) . ', @@in_transaction');
        } catch (mysqli_sql_exception) {
            // A server without one of the variables loads on one connection.
            return false;
        }
        $values = $res->fetch_row();
        $res->free();
        $inTransaction = array_pop($values);
        if ((string)$inTransaction !== '0'
            || (string)$values[array_search('autocommit', LANE_VARIABLES, true)] !== '1') {
            return false;
        }
        $set = [];
        foreach (LANE_VARIABLES as $k => $name) {
            $v = $values[$k];
            $set[] = 'SESSION ' . $name . ' = ' . ($v === null ? 'NULL'
                : (preg_match('/^[0-9]+(\.[0-9]+)?$/D', (string)$v) === 1 ? $v
                : "'" . $this->db->real_escape_string((string)$v) . "'"));
        }
        // A key build beside waits for a table that a transaction of the
        // dump's holds here no longer than a statement may take (see
        // finish).
        $seconds = (float)$values[array_search('max_statement_time', LANE_VARIABLES, true)];
        $set[] = 'SESSION lock_wait_timeout = ' . max(1, (int)ceil($seconds));
        for ($i = 1; $i < ROW_LANES; $i++) {
            if (!isset($this->lanes[$i])) {
                $this->lanes[$i] = connect();
                $this->pending[$i] = false;
            }
            $this->lanes[$i]->query('SET ' . implode(', ', $set));
            if (sessionRefusal($this->lanes[$i]) !== null) {
                return false;
            }
        }
        $this->next = 0;
        $this->rows = true;
        return true;
    }
}

// Plain keys of a large table are built after its rows. Into the buffer
// pool of a playground's server, which is kept small, inserting rows one by
// one into an index in another order than the rows' own touches a page that
// is rarely in memory for almost every row; building the index afterwards
// sorts the keys once. A table counts as large when its first INSERT holds
// more than DEFER_ROWS bytes (the dump's batches fill up to BATCH, so more
// statements follow); smaller tables go exactly as they stand.
//
// Only a create statement as the server writes it qualifies: one column,
// key or option per line, no comment, no string over a line end, and every
// plain key written plainly (KEY `name` (`col`,`col`(n))). Unique, full-text
// and spatial keys, foreign keys and partitions stay where they are; a
// table with any key line of another form, or whose auto-increment column
// leads a plain key, keeps all its keys. The keys come back in their order,
// so the table ends as it was written: the same create statement, the same
// rows. While the rows of such a table go in, the statements are the
// table's own INSERTs; anything else ends them and the keys are added first.
const DEFER_ROWS = BATCH >> 1;
const KEY_NAME = '`(?:[^`]|``)+`';

final class KeyDeferral
{
    private ?string $create = null;     // a create statement held back
    private string $table = '';         // its table's quoted name
    private string $keys = '';          // ADD clauses still to run
    private ?string $anyOrder = null;   // see rowsInAnyOrder

    public function __construct(private StatementSender $sender)
    {
    }

    public function take(string $stmt): void
    {
        if ($this->create !== null) {
            $create = $this->create;
            $this->create = null;
            $plan = strlen($stmt) > DEFER_ROWS && $this->rowsOf($stmt) ? deferredKeys($create) : null;
            if ($plan !== null) {
                $this->sender->send($create, $plan[0]);
                $this->keys = $plan[1];
                $this->anyOrder = rowsInAnyOrder($create);
            } else {
                $this->sender->send($create);
            }
        }
        if ($this->keys !== '') {
            if ($this->rowsOf($stmt)) {
                if ($this->anyOrder !== null && $this->numbered($stmt)) {
                    $this->sender->sendRows($stmt);
                } else {
                    $this->sender->send($stmt);
                }
                return;
            }
            $this->addKeys();
        }
        $at = strspn($stmt, WS);
        if (substr_compare($stmt, 'CREATE TABLE `', $at, 14) === 0
            && preg_match('/\G(' . KEY_NAME . ') \(\n/A', $stmt, $m, 0, $at + 13) === 1) {
            if (($why = statementRefusal($stmt)) !== null) {
                $this->sender->refuse($why);
            }
            $this->create = $stmt;
            $this->table = $m[1];
            return;
        }
        $this->sender->send($stmt);
    }

    public function finish(): void
    {
        if ($this->create !== null) {
            $this->sender->send($this->create);
            $this->create = null;
        }
        if ($this->keys !== '') {
            $this->addKeys();
        }
    }

    private function rowsOf(string $stmt): bool
    {
        $head = 'INSERT INTO ' . $this->table . ' ';
        return substr_compare($stmt, $head, strspn($stmt, WS), strlen($head)) === 0;
    }

    // Whether the rows' INSERT gives the auto-increment column its values (it
    // names the column, or no column at all): the server numbers none of
    // them in the order they happen to reach it.
    private function numbered(string $stmt): bool
    {
        if ($this->anyOrder === '') {
            return true;
        }
        $at = strspn($stmt, WS) + strlen('INSERT INTO ' . $this->table . ' ');
        if (substr_compare($stmt, 'VALUES', $at, 6) === 0) {
            return true;
        }
        $end = strpos($stmt, ') VALUES', $at);
        return $end !== false && substr_compare($stmt, '(', $at, 1) === 0
            && in_array($this->anyOrder, explode(', ', substr($stmt, $at + 1, $end - $at - 1)), true);
    }

    // The index build is the server's work for the size of the dump, not a
    // stall: the statement time limit does not apply to it.
    private function addKeys(): void
    {
        $this->sender->beside('SET STATEMENT max_statement_time = 0 FOR ALTER TABLE ' . $this->table . ' '
            . $this->keys);
        $this->keys = '';
    }
}

// Whether no string or quoted name of the text runs over a line end.
function stringsOnOneLine(string $s): bool
{
    $len = strlen($s);
    $i = strcspn($s, "'\"`");
    while ($i < $len) {
        $q = $s[$i];
        $j = $i + 1;
        for (;;) {
            $j += strcspn($s, $q === '`' ? "`\n" : $q . "\\\n", $j);
            if ($j >= $len || $s[$j] === "\n") {
                return false;
            }
            if ($s[$j] === '\\') {
                if ($j + 1 >= $len || $s[$j + 1] === "\n") {
                    return false;
                }
                $j += 2;
            } elseif ($j + 1 < $len && $s[$j + 1] === $q) {
                $j += 2;
            } else {
                break;
            }
        }
        $i = $j + 1;
        $i += strcspn($s, "'\"`", $i);
    }
    return true;
}

// Whether the rows of a table whose keys wait may reach the server in any
// order (StatementSender::sendRows): a table with a primary key is the same
// whatever the order its rows came in; one without keeps them in that
// order. The quoted name of its auto-increment column ('' when it has none),
// or null.
function rowsInAnyOrder(string $create): ?string
{
    if (!str_contains($create, "\n  PRIMARY KEY (")) {
        return null;
    }
    return preg_match('/\n  (' . KEY_NAME . ') [^\n]*\bAUTO_INCREMENT\b/', $create, $m) === 1 ? $m[1] : '';
}

// A create statement without its plain keys and the ADD clauses that give
// them back, or null when the table keeps its keys (see KeyDeferral).
function deferredKeys(string $create): ?array
{
    $text = substr($create, strspn($create, WS));
    if (str_contains($text, '/*') || str_contains($text, '#') || str_contains($text, '--')
        || !stringsOnOneLine($text)) {
        return null;
    }
    $lines = explode("\n", $text);
    $n = count($lines);
    if ($n < 4 || !str_starts_with($lines[$n - 1], ') ')) {
        return null;
    }
    $keyLine = '/^  KEY (' . KEY_NAME . ') \((' . KEY_NAME . ')(?:\(\d+\))?(?:,' . KEY_NAME . '(?:\(\d+\))?)*\)$/D';
    $kept = [];
    $adds = [];
    $auto = [];
    for ($i = 1; $i < $n - 1; $i++) {
        $line = $lines[$i];
        if ($i < $n - 2) {
            if (!str_ends_with($line, ',')) {
                return null;
            }
            $line = substr($line, 0, -1);
        }
        if (preg_match('/^  (' . KEY_NAME . ') .*\bAUTO_INCREMENT\b/', $line, $m) === 1) {
            $auto[] = $m[1];
        }
        if (str_starts_with($line, '  KEY ')) {
            if (preg_match($keyLine, $line, $m) !== 1 || in_array($m[2], $auto, true)) {
                return null;
            }
            $adds[] = 'ADD ' . substr($line, 2);
        } elseif ($adds !== []) {
            // Something after a plain key: the order could not be kept.
            return null;
        } else {
            $kept[] = $line;
        }
    }
    if ($adds === [] || $kept === []) {
        return null;
    }
    return [$lines[0] . "\n" . implode(",\n", $kept) . "\n" . $lines[$n - 1], implode(', ', $adds)];
}

function cmdLoad(mysqli $db, array $argv): void
{
    $path = arg($argv, 2);
    $in = gzopen($path, 'rb');
    $db->query('SET SESSION FOREIGN_KEY_CHECKS = 0, UNIQUE_CHECKS = 0');
    // No statement of a dump takes long; one that does (a wait, a query
    // built to stall) is ended by the server. The dump cannot change this:
    // the variable is not among those a SET of the dump may touch.
    $seconds = (int)env('PG_STATEMENT_SECONDS');
    $db->query('SET SESSION max_statement_time = ' . ($seconds > 0 ? $seconds : LOAD_STATEMENT_SECONDS));
    // The database grows with what is loaded: the free space of its volume
    // is looked at every SPACE_STEP bytes read, and the load stops before it
    // falls under PG_KEEP_FREE (a dump of a few MiB can unpack to GiB).
    $spacePath = env('PG_SPACE_PATH');
    $keepFree = (float)env('PG_KEEP_FREE');
    $readSince = 0;

    $own = false;
    $complete = false;
    $first = true;
    $splitter = new StatementSplitter();
    $sender = new StatementSender($db);
    $deferral = new KeyDeferral($sender);
    // One closure for every line (a dump of rows has a line per row).
    $take = $deferral->take(...);
    while (($line = fgets($in)) !== false) {
        $readSince += strlen($line);
        if ($readSince >= SPACE_STEP && $spacePath !== '') {
            $readSince = 0;
            $sender->reap();
            $free = @disk_free_space($spacePath);
            if ($free !== false && $free < $keepFree) {
                throw new ToolFailure(DISK_FULL);
            }
        }
        if ($first) {
            $own = str_starts_with($line, OWN_MARK);
            $first = false;
        }
        if ($splitter->atBoundary()) {
            $t = trim($line, WS);
            if (str_starts_with($t, END_MARK) || str_starts_with($t, '-- Dump completed')) {
                $complete = true;
            }
            if ($t === '' || $t === '--' || str_starts_with($t, '-- ') || $t[0] === '#'
                || str_starts_with($t, '/*M!999999')) {
                continue;
            }
            if (isClientCommand($t)) {
                // What came before the refused line is applied, as it stands.
                $deferral->finish();
                $sender->refuse(CLIENT_COMMANDS);
            }
        }
        $splitter->feed($line, $take);
    }
    gzclose($in);
    $deferral->finish();
    $sender->finish();

    if (!$splitter->ended() || ($own && !$complete) || $sender->statements === 0) {
        throw new ToolFailure('the dump is incomplete');
    }
    $db->query('SET SESSION FOREIGN_KEY_CHECKS = 1, UNIQUE_CHECKS = 1');
    answer(['statements' => $sender->statements]);
}

// ---------------------------------------------------------------------------
// checksums, facts

function cmdChecksums(mysqli $db, array $argv): void
{
    $out = [];
    foreach (tables($db) as $t) {
        $res = $db->query('CHECKSUM TABLE ' . qi($t) . ' EXTENDED');
        $row = $res->fetch_row();
        $res->free();
        $out[$t] = [
            'checksum' => (int)$row[1],
            'rows' => (int)scalar($db, 'SELECT COUNT(*) FROM ' . qi($t)),
        ];
    }
    // A table named "0" must not turn the object into a list; an empty
    // database prints [] as it always has.
    answer(count($out) ? (object)$out : [], JSON_PRETTY_PRINT);
}

function cmdFacts(mysqli $db, array $argv): void
{
    answer(facts($db));
}

// ---------------------------------------------------------------------------
// admin, passwords

// Blocks every account but the administrator's and ends all sessions;
// answers the blocked accounts' names, in order of their ids.
function blockOthers(mysqli $db, string $prefix, int $id): array
{
    $users = qi($prefix . 'users');
    $blocked = [];
    $others = $db->prepare("SELECT username FROM $users WHERE id <> ? ORDER BY id");
    $others->bind_param('i', $id);
    $others->execute();
    $res = $others->get_result();
    while ($row = $res->fetch_row()) {
        $blocked[] = (string)$row[0];
    }
    $others->close();
    $block = $db->prepare("UPDATE $users SET block = 1 WHERE id <> ?");
    $block->bind_param('i', $id);
    $block->execute();
    $block->close();
    $db->query('DELETE FROM ' . qi($prefix . 'session'));
    return $blocked;
}

// A run started before its step may begin (beside the server's start, or
// beside Joomla's user:add or a load) gets its own start out of the way
// meanwhile, and for `admin` its password hash, the slow part, and then
// waits here: the supervisor holds the file PG_GATE locked until the step
// may begin and writes "go" into it when it may. A lock given up without the
// word (the work before failed, the supervisor died) ends the run with
// nothing changed. `admin` waits after its hash, every other command before
// it connects (the server may not be up yet).
function awaitGoAhead(string $path): void
{
    $f = @fopen($path, 'rb');
    if ($f === false || !flock($f, LOCK_SH)) {
        throw new ToolFailure('the go-ahead of the step cannot be read');
    }
    $word = stream_get_contents($f);
    fclose($f);
    if ($word !== "go\n") {
        throw new ToolFailure('the step was called off');
    }
}

function cmdAdmin(mysqli $db, array $argv): void
{
    $user = env('PG_ADMIN_USER');
    $pass = env('PG_ADMIN_PASS');
    $email = env('PG_ADMIN_EMAIL');
    $idText = env('PG_ADMIN_ID');
    if ($user === '' || $pass === '') {
        throw new ToolFailure("the administrator's name or password is missing");
    }
    $byId = preg_match('/^[0-9]+$/D', $idText) === 1 && (int)$idText > 0 ? (int)$idText : 0;
    $prefix = env('PG_PREFIX');
    $users = qi($prefix . 'users');

    $hash = password_hash($pass, PASSWORD_BCRYPT);
    if (env('PG_GATE') !== '') {
        awaitGoAhead(env('PG_GATE'));
    }
    $db->begin_transaction();

    if ($byId > 0) {
        $find = $db->prepare("SELECT id FROM $users WHERE id = ?");
        $find->bind_param('i', $byId);
    } else {
        $find = $db->prepare("SELECT id FROM $users WHERE username = ? ORDER BY id LIMIT 1");
        $find->bind_param('s', $user);
    }
    $find->execute();
    $found = $find->get_result()->fetch_row();
    $find->close();

    if ($found === null) {
        $ins = $db->prepare(
            "INSERT INTO $users (name, username, email, password, block, sendEmail, registerDate,"
            . ' activation, params, otpKey, otep, requireReset, authProvider)'
            . " VALUES ('Playground Admin', ?, ?, ?, 0, 0, UTC_TIMESTAMP(), '', '{}', '', '', 0, '')"
        );
        $ins->bind_param('sss', $user, $email, $hash);
        $ins->execute();
        $ins->close();
        $id = (int)$db->insert_id;
        $created = true;
    } else {
        $id = (int)$found[0];
        if ($byId > 0 && $email !== '') {
            $up = $db->prepare(
                "UPDATE $users SET username = ?, password = ?, block = 0, requireReset = 0,"
                . " activation = '', email = ? WHERE id = ?"
            );
            $up->bind_param('sssi', $user, $hash, $email, $id);
        } else {
            $up = $db->prepare(
                "UPDATE $users SET username = ?, password = ?, block = 0, requireReset = 0,"
                . " activation = '' WHERE id = ?"
            );
            $up->bind_param('ssi', $user, $hash, $id);
        }
        $up->execute();
        $up->close();
        $created = false;
    }

    $map = $db->prepare('INSERT IGNORE INTO ' . qi($prefix . 'user_usergroup_map')
        . ' (user_id, group_id) VALUES (?, 8)');
    $map->bind_param('i', $id);
    $map->execute();
    $map->close();

    $blocked = env('PG_BLOCK_OTHERS') === '1' ? blockOthers($db, $prefix, $id) : [];
    $db->commit();
    answer(['created' => $created, 'blocked' => $blocked]);
}

function cmdPasswords(mysqli $db, array $argv): void
{
    $user = env('PG_DB_USER');
    $pass = env('PG_NEW_PASS');
    $root = env('PG_NEW_ROOT');
    if ($user === '' || $pass === '' || $root === '') {
        throw new ToolFailure('new passwords are missing');
    }
    $lit = fn (string $s): string => "'" . $db->real_escape_string($s) . "'";
    foreach (['localhost', '127.0.0.1'] as $host) {
        $db->query('ALTER USER ' . $lit($user) . '@' . $lit($host) . ' IDENTIFIED BY ' . $lit($pass));
        $db->query('ALTER USER ' . $lit('root') . '@' . $lit($host) . ' IDENTIFIED BY ' . $lit($root));
    }
    $db->query('FLUSH PRIVILEGES');
    $db->query('DELETE FROM ' . qi(env('PG_NAME')) . '.' . qi(env('PG_PREFIX') . 'session'));
    answer(['changed' => true]);
}

// ---------------------------------------------------------------------------
// Scratch databases of exports.

function scratchName(array $argv): string
{
    $name = arg($argv, 2);
    if (preg_match(SCRATCH_NAME, $name) !== 1) {
        throw new ToolFailure('not a scratch database name');
    }
    return $name;
}

function createScratch(mysqli $db, string $name): void
{
    $db->query('CREATE DATABASE ' . qi($name) . ' CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci');
}

function cmdCreateDB(mysqli $db, array $argv): void
{
    createScratch($db, scratchName($argv));
    answer(new stdClass());
}

function cmdDropDB(mysqli $db, array $argv): void
{
    $name = scratchName($argv);
    $db->query('DROP DATABASE IF EXISTS ' . qi($name));
    answer(new stdClass());
}

// copy <scratch>: the selected database's tables and views into an empty
// scratch database on the same server, as loading a dump of them there would
// leave them (the same create statements, rows, counters and views), without
// writing, parsing and loading the text in between. Export cleans the copy.
function cmdCopy(mysqli $db, array $argv): void
{
    $scratch = scratchName($argv);
    $f = copyInto($db, $scratch);
    $rows = 0;
    foreach (tables($db) as $t) {
        $rows += (int)scalar($db, 'SELECT COUNT(*) FROM ' . qi($t));
    }
    answer(['tables' => $f['tables'], 'views' => $f['views'], 'rows' => $rows]);
}

// A large table's rows go into the copy one by one through the server's small
// buffer pool, most of an export's time; its file is copied in a fraction of
// that. Tables from this size on are copied as files.
const FILE_COPY_BYTES = 4 << 20;
// The copy of the files holds back the site's writes to those tables; the
// lock it waits for behind the site's own open transactions is given up
// after this long, and the tables' rows are copied instead.
const FILE_LOCK_SECONDS = 2;
const PLAIN_NAME = '/^[A-Za-z0-9_]{1,64}$/D';

// The copy itself; it leaves the connection on the scratch database, with
// the checks of keys off.
function copyInto(mysqli $db, string $scratch): array
{
    $f = dumpableFacts($db);
    $source = (string)scalar($db, 'SELECT DATABASE()');
    $from = qi($source) . '.';
    $tables = tables($db);
    $creates = array_map(fn (string $t): string => createStatement($db, $t), $tables);
    $columns = array_map(fn (string $t): array => storedColumns($db, $t)[0], $tables);
    $views = tables($db, 'VIEW');
    $defs = array_map(fn (string $v): string => viewDefinition($db, $v), $views);
    $files = new FileCopy($db, $source, $scratch);
    $files->choose($tables, $creates);

    // As a dump sets them: tables may name others not made yet.
    $db->query('SET FOREIGN_KEY_CHECKS = 0, UNIQUE_CHECKS = 0');
    $db->select_db($scratch);
    // Each CREATE ends a transaction, so the tables come first and the rows
    // after, all in one: its reads of the source lock what they read until
    // the commit, which makes the copy one moment of the site's data, as the
    // dump's snapshot is. The tables copied as files are that moment too:
    // they are copied while the rows read are still locked, and while no
    // transaction that changed them is open (see FileCopy).
    $joined = joinedTables($tables, $creates);
    $alone = [];
    foreach ($tables as $i => $t) {
        if (isset($joined[$t])) {
            $db->query($creates[$i]);
        } else {
            $alone[] = $creates[$i];
        }
    }
    inParallel($alone, $scratch);
    $files->discard();
    $db->query('SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ');
    $db->begin_transaction();
    foreach ($tables as $i => $t) {
        if (!$files->has($t)) {
            copyRows($db, $from, $t, $columns[$i]);
        }
    }
    if (!$files->copy()) {
        foreach ($tables as $i => $t) {
            if ($files->has($t)) {
                copyRows($db, $from, $t, $columns[$i]);
            }
        }
    }
    $db->commit();
    $files->close();
    foreach (viewOrder($views, $defs) as $i) {
        $db->query($defs[$i]);
    }
    return $f;
}

// The tables a foreign key joins to another (or to itself): name => true.
function joinedTables(array $tables, array $creates): array
{
    $joined = [];
    foreach ($creates as $i => $create) {
        preg_match_all('/ REFERENCES `((?:[^`]|``)+)` \(/', $create, $m);
        foreach ($m[1] as $name) {
            $joined[str_replace('``', '`', $name)] = true;
            $joined[$tables[$i]] = true;
        }
    }
    return $joined;
}

// Each CREATE TABLE waits for the server's log to reach the disk, and the
// scratch database has one for every table of the site: these go on a few
// connections of their own at once, so that the waits overlap (16 tables of
// the demo site: 65 ms one by one, 35 ms on four connections).
// The statements must not depend on each other (tables a foreign key joins
// go one after another elsewhere: their locks could wait for each other).
const PARALLEL_WAYS = 4;

function inParallel(array $statements, string $database): void
{
    $conns = [];
    for ($i = 0; $i < min(PARALLEL_WAYS, count($statements)); $i++) {
        $c = connect();
        $c->query('SET FOREIGN_KEY_CHECKS = 0');
        $c->select_db($database);
        $conns[] = $c;
    }
    $busy = [];
    $next = 0;
    try {
        while ($next < count($statements) || $busy !== []) {
            foreach ($conns as $i => $c) {
                if (!isset($busy[$i]) && $next < count($statements)) {
                    $c->query($statements[$next++], MYSQLI_ASYNC);
                    $busy[$i] = $c;
                }
            }
            $ready = array_values($busy);
            $failed = $ready;
            $refused = [];
            if (mysqli_poll($ready, $failed, $refused, 60) === false) {
                throw new ToolFailure('could not wait for the database');
            }
            $done = [];
            foreach (array_merge($ready, $failed) as $c) {
                $done[spl_object_id($c)] = $c;
            }
            foreach ($done as $c) {
                unset($busy[array_search($c, $busy, true)]);
                $c->reap_async_query();
            }
        }
    } finally {
        foreach ($conns as $c) {
            $c->close();
        }
    }
}

// One table's rows, from the source into the scratch table of the same name.
function copyRows(mysqli $db, string $from, string $table, array $columns): void
{
    $q = qi($table);
    if (count($columns) === 0) {
        // Only generated columns: a dump's rows of them are "()".
        $n = (int)scalar($db, "SELECT COUNT(*) FROM $from$q");
        for ($left = $n; $left > 0; $left -= 1000) {
            $db->query("INSERT INTO $q () VALUES " . implode(',', array_fill(0, min($left, 1000), '()')));
        }
        return;
    }
    $list = implode(', ', $columns);
    $db->query("INSERT INTO $q ($list) SELECT $list FROM $from$q");
}

// The large tables of a copy, copied as InnoDB's own files: FLUSH TABLES ...
// FOR EXPORT waits until no open transaction has changed them and holds back
// further changes while their files are copied into the scratch database's
// folder, whose emptied tables then take them (IMPORT TABLESPACE). This runs
// on a connection of its own while the copy's transaction, which has read
// and locked every other table, stays open: the files are the same moment as
// those rows. When the lock does not come in time, or a table does not take
// its file, the tables are made again empty and their rows are copied in the
// same transaction, as for the other tables.
//
// Only tables whose file lies where the server keeps it, as a regular file,
// are copied: plain names, InnoDB, no folder of their own, no full-text or
// spatial index, no generated column and no history of rows (whose files
// hold more than the table's rows and keys), no foreign key from or to them. Nothing is read through a link, and nothing is
// written but new files in the scratch database's folder.
final class FileCopy
{
    private string $data = '';
    private array $chosen = [];        // table name => create statement
    private ?mysqli $side = null;

    public function __construct(private mysqli $db, private string $source, private string $scratch)
    {
    }

    public function choose(array $tables, array $creates): void
    {
        if (preg_match(PLAIN_NAME, $this->source) !== 1 || preg_match(PLAIN_NAME, $this->scratch) !== 1) {
            return;
        }
        $data = rtrim((string)scalar($this->db, 'SELECT @@datadir'), '/');
        if (!str_starts_with($data, '/') || !$this->isFolder($data . '/' . $this->source)) {
            return;
        }
        $this->data = $data;
        // A table's lock for its file also takes those its keys join it to,
        // which the copy's transaction holds: such tables keep to rows.
        $joined = joinedTables($tables, $creates);
        foreach ($tables as $i => $t) {
            $st = preg_match(PLAIN_NAME, $t) === 1 && !isset($joined[$t]) && $this->fileKind($creates[$i])
                ? @lstat($this->path($this->source, $t, 'ibd')) : false;
            if ($st !== false && ($st['mode'] & 0170000) === 0100000 && $st['size'] >= FILE_COPY_BYTES) {
                $this->chosen[$t] = $creates[$i];
            }
        }
    }

    public function has(string $table): bool
    {
        return isset($this->chosen[$table]);
    }

    // The chosen tables of the scratch database lose their (empty) files.
    public function discard(): void
    {
        if ($this->chosen === []) {
            return;
        }
        $this->side = connect();
        $this->side->query('SET FOREIGN_KEY_CHECKS = 0, SESSION lock_wait_timeout = ' . FILE_LOCK_SECONDS);
        $this->side->select_db($this->scratch);
        foreach (array_keys($this->chosen) as $t) {
            $this->side->query('ALTER TABLE ' . qi($t) . ' DISCARD TABLESPACE');
        }
    }

    // Whether the chosen tables took their files; when not, they are empty
    // again and their rows are to be copied.
    public function copy(): bool
    {
        if ($this->chosen === []) {
            return true;
        }
        $names = implode(', ', array_map(fn (string $t): string => qi($this->source) . '.' . qi($t),
            array_keys($this->chosen)));
        try {
            $this->side->query("FLUSH TABLES $names FOR EXPORT");
        } catch (mysqli_sql_exception $e) {
            $this->remake();
            return false;
        }
        try {
            foreach (array_keys($this->chosen) as $t) {
                foreach (['ibd', 'cfg'] as $ext) {
                    $this->copyFile($this->path($this->source, $t, $ext), $this->path($this->scratch, $t, $ext));
                }
            }
        } finally {
            $this->side->query('UNLOCK TABLES');
        }
        try {
            foreach (array_keys($this->chosen) as $t) {
                $this->side->query('ALTER TABLE ' . qi($t) . ' IMPORT TABLESPACE');
                // The description of the file's layout is read; the server
                // would not drop the database with it left there.
                unlink($this->path($this->scratch, $t, 'cfg'));
            }
        } catch (mysqli_sql_exception $e) {
            $this->remake();
            return false;
        }
        return true;
    }

    public function close(): void
    {
        $this->side?->close();
        $this->side = null;
    }

    private function remake(): void
    {
        foreach ($this->chosen as $t => $create) {
            $this->side->query('DROP TABLE IF EXISTS ' . qi($t));
            // What a table that had not taken its file yet leaves.
            foreach (['ibd', 'cfg'] as $ext) {
                $left = $this->path($this->scratch, $t, $ext);
                $st = @lstat($left);
                if ($st !== false && ($st['mode'] & 0170000) === 0100000) {
                    unlink($left);
                }
            }
            $this->side->query($create);
        }
    }

    private function fileKind(string $create): bool
    {
        $lines = explode("\n", $create);
        return str_starts_with(end($lines), ') ENGINE=InnoDB ')
            && preg_match('/\b(?:FULLTEXT|SPATIAL|GENERATED|DIRECTORY|PARTITION|REFERENCES|VERSIONING)\b/i', $create) !== 1;
    }

    private function path(string $database, string $table, string $ext): string
    {
        return "$this->data/$database/$table.$ext";
    }

    private function isFolder(string $path): bool
    {
        $st = @lstat($path);
        return $st !== false && ($st['mode'] & 0170000) === 0040000;
    }

    // The file as it is now, into a new file: the source must be the regular
    // file its name held when it was opened, the target must not be there at
    // all (a link there fails the exclusive creation).
    private function copyFile(string $from, string $to): void
    {
        if (!$this->isFolder(dirname($to))) {
            throw new ToolFailure('the scratch database has no folder of its own');
        }
        $st = lstat($from);
        $in = fopen($from, 'rb');
        try {
            $opened = fstat($in);
            if (($st['mode'] & 0170000) !== 0100000 || $opened['ino'] !== $st['ino'] || $opened['dev'] !== $st['dev']) {
                throw new ToolFailure('a table file of the database is not a regular file');
            }
            $out = fopen($to, 'xb');
            try {
                $n = stream_copy_to_stream($in, $out, $opened['size']);
                if ($n !== $opened['size'] || !fflush($out)) {
                    throw new ToolFailure('could not copy a table file (disk full?)');
                }
            } finally {
                fclose($out);
            }
        } finally {
            fclose($in);
        }
    }
}

function cmdDropScratch(mysqli $db, array $argv): void
{
    dropScratches($db);
    answer(new stdClass());
}

function dropScratches(mysqli $db): void
{
    $names = [];
    $res = $db->query("SHOW DATABASES LIKE 'corvane\\_export\\_%'");
    while ($row = $res->fetch_row()) {
        $names[] = (string)$row[0];
    }
    $res->free();
    foreach ($names as $n) {
        $db->query('DROP DATABASE IF EXISTS ' . qi($n));
    }
}

// ---------------------------------------------------------------------------
// clean: takes the private data out of a database by the rules of three
// files, and says what it took. Export runs it on a scratch copy (clean
// <scratch> makes the copy first, in the same run), import on the new
// playground's own database; neither runs it on a live site's database,
// since a refused rule file leaves the rules before it applied.
//
//   PG_TABLE_RULES  the bundle's fixed rules (classes A to F): SQL as shipped
//   PG_PARAM_RULES  the bundle's parameter keys of the extensions it ships (H)
//   PG_APP_RULES    the site's rules for the apps' own tables (G); the only
//                   file that does not come with the application, so nothing
//                   of it reaches SQL but names checked against the table and
//                   values passed as quoted strings
//   PG_FOREIGN      import only: "off" switches off what the bundle does not
//                   ship, anything else only reports it

const RULES_PREFIX = 'export rules: ';
const APP_NAME = '/^[a-z][a-z0-9_]{0,63}$/D';
const APP_TABLE = '/^\{p\}[a-z][a-z0-9_]{0,63}$/D';
const PARAM_KEY = '/^[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)*$/D';
const JSON_PATH = '/^\$(?:\.[A-Za-z0-9_-]{1,64}){1,8}$/D';
const WHERE_VALUE = '/^[A-Za-z0-9_.:\/@ -]{1,191}$/D';
const APP_MEMBERS = [1 => ['app', 'table', 'column', 'action'],
    2 => ['app', 'table', 'column', 'action', 'where', 'json', 'paths']];
const APP_ACTIONS = ['empty', 'clear', 'anonymise', 'remove'];
const CLEAR_JSON = ['null', '{}', '[]'];

function rulesFailure(string $detail): ToolFailure
{
    return new ToolFailure(RULES_PREFIX . $detail);
}

// A rule file decoded with objects kept as objects, so that "{}" and "[]"
// stay apart; null when it cannot be read or is no JSON.
function readRuleFile(string $path): mixed
{
    if ($path === '') {
        return null;
    }
    $text = @file_get_contents($path);
    if (!is_string($text)) {
        return null;
    }
    try {
        return json_decode($text, false, 64, JSON_THROW_ON_ERROR);
    } catch (JsonException $e) {
        return null;
    }
}

function isList(mixed $v): bool
{
    return is_array($v) && array_is_list($v);
}

// What was removed, by class and label in the order they first occur.
final class Removals
{
    private array $entries = [];

    public function add(string $class, string $what, int $count): void
    {
        $key = $class . "\0" . $what;
        if (!isset($this->entries[$key])) {
            $this->entries[$key] = ['class' => $class, 'what' => $what, 'count' => 0];
        }
        $this->entries[$key]['count'] += $count;
    }

    public function list(): array
    {
        return array_values(array_filter($this->entries, fn (array $e): bool => $e['count'] !== 0));
    }
}

function lit(mysqli $db, string $s): string
{
    return "'" . $db->real_escape_string($s) . "'";
}

// A JSON path with every member name quoted, so that "-" in a name is read
// as part of it.
function jsonPath(mysqli $db, array $segments): string
{
    $quoted = array_map(fn (string $s): string => '."' . $s . '"', $segments);
    return lit($db, '$' . implode('', $quoted));
}

function existingTables(mysqli $db): array
{
    return array_fill_keys(tables($db), true);
}

function adminId(mysqli $db, array $exists, string $prefix): ?int
{
    if (!isset($exists[$prefix . 'users'])) {
        return null;
    }
    $find = $db->prepare('SELECT id FROM ' . qi($prefix . 'users') . ' WHERE username = ? ORDER BY id LIMIT 1');
    $user = env('PG_ADMIN_USER');
    $find->bind_param('s', $user);
    $find->execute();
    $row = $find->get_result()->fetch_row();
    $find->close();
    if ($row !== null) {
        return (int)$row[0];
    }
    if (!isset($exists[$prefix . 'user_usergroup_map'])) {
        return null;
    }
    $min = scalar($db, 'SELECT MIN(user_id) FROM ' . qi($prefix . 'user_usergroup_map') . ' WHERE group_id = 8');
    return $min === null ? null : (int)$min;
}

function fixedRules(mysqli $db, array $rules, array $exists, Removals $removed): array
{
    $emptied = [];
    $db->query('SET SESSION FOREIGN_KEY_CHECKS = 0');
    foreach ($rules as $rule) {
        foreach (['class', 'what', 'table', 'count', 'apply'] as $member) {
            $v = $rule instanceof stdClass ? ($rule->$member ?? null) : null;
            if (!is_string($v) || $v === '') {
                throw rulesFailure("the bundle's export-table-rules.json holds a rule without " . $member);
            }
        }
        if (!isset($exists[$rule->table])) {
            continue;
        }
        $removed->add($rule->class, $rule->what, (int)scalar($db, $rule->count));
        $db->query($rule->apply);
        if (($rule->empties ?? false) === true) {
            $emptied[$rule->table] = true;
        }
    }
    $db->query('SET SESSION FOREIGN_KEY_CHECKS = 1');
    return $emptied;
}

// An extension as the parameter rules name it; null when the entry is no
// such object.
function extensionKey(mixed $e): ?array
{
    if (!$e instanceof stdClass) {
        return null;
    }
    foreach (['type', 'folder', 'element'] as $m) {
        if (!is_string($e->$m ?? null)) {
            return null;
        }
    }
    if (!is_int($e->client_id ?? null)) {
        return null;
    }
    return [$e->type, $e->folder, $e->element, $e->client_id];
}

function keyText(array $k): string
{
    return $k[0] . "\0" . $k[1] . "\0" . $k[2] . "\0" . $k[3];
}

function extensionName(string $type, string $folder, string $element): string
{
    return $type === 'plugin' ? 'plg_' . $folder . '_' . $element : $element;
}

function paramRules(mixed $file): array
{
    $bad = new ToolFailure('the rules for extension settings (export-param-rules.json) are missing or not of format 1');
    if (!$file instanceof stdClass || ($file->format ?? null) !== 1
        || !isList($file->rules ?? null) || !isList($file->reviewedNone ?? null)) {
        throw $bad;
    }
    $known = [];
    $rules = [];
    foreach ($file->rules as $r) {
        $k = extensionKey($r);
        $keys = $r instanceof stdClass ? ($r->keys ?? []) : [];
        if ($k === null || !isList($keys)) {
            throw $bad;
        }
        $known[keyText($k)] = true;
        $rules[] = [$k, $keys];
    }
    foreach ($file->reviewedNone as $r) {
        $k = extensionKey($r);
        if ($k === null) {
            throw $bad;
        }
        $known[keyText($k)] = true;
    }
    return [$rules, $known];
}

// Class H: the keys of the rules taken out of the settings of the rows they
// match, in extensions, modules and template_styles.
function extensionSettings(mysqli $db, array $rules, array $exists, string $prefix, Removals $removed): void
{
    $tables = [
        'extensions' => [null, ['type', 'folder', 'element', 'client_id']],
        'modules' => ['module', ['module', 'client_id']],
        'template_styles' => ['template', ['template', 'client_id']],
    ];
    foreach ($tables as $name => [$onlyType, $columns]) {
        $table = $prefix . $name;
        if (!isset($exists[$table])) {
            continue;
        }
        $total = 0;
        foreach ($rules as [$k, $keys]) {
            if ($onlyType !== null && $k[0] !== $onlyType) {
                continue;
            }
            $paths = [];
            foreach ($keys as $key) {
                if (!is_string($key) || preg_match(PARAM_KEY, $key) !== 1) {
                    throw rulesFailure('parameter key ' . (is_string($key) ? $key : encode($key)));
                }
                $paths[] = jsonPath($db, explode('.', $key));
            }
            if (count($paths) === 0) {
                continue;
            }
            $values = $onlyType === null ? $k : [$k[2], $k[3]];
            $match = implode(' AND ', array_map(
                fn (string $c, int|string $v): string => qi($c) . ' = BINARY ' . lit($db, (string)$v),
                $columns,
                $values
            ));
            $present = implode(' + ', array_map(
                fn (string $p): string => "(COALESCE(JSON_UNQUOTE(JSON_EXTRACT(`params`, $p)), '')"
                    . " NOT IN ('', 'null', '[]', '{}'))",
                $paths
            ));
            $total += (int)scalar($db, "SELECT COALESCE(SUM(IF(JSON_VALID(`params`), $present,"
                . " `params` <> '')), 0) FROM " . qi($table) . " WHERE $match");
            $db->query('UPDATE ' . qi($table) . ' SET `params` = IF(JSON_VALID(`params`),'
                . ' COALESCE(JSON_REMOVE(`params`, ' . implode(', ', $paths) . "), `params`), '{}')"
                . " WHERE $match AND `params` <> ''");
        }
        $removed->add('H', $table . '.params', $total);
    }
}

// Columns that hold JSON, by table: of type json, or tested by json_valid in
// a check constraint (MariaDB's JSON is a longtext with such a check).
function jsonColumns(mysqli $db): array
{
    $out = [];
    $res = $db->query("SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS"
        . " WHERE TABLE_SCHEMA = DATABASE() AND DATA_TYPE = 'json'");
    while ($row = $res->fetch_row()) {
        $out[(string)$row[0]][(string)$row[1]] = true;
    }
    $res->free();
    $hasChecks = (int)scalar($db, "SELECT COUNT(*) FROM information_schema.TABLES"
        . " WHERE TABLE_SCHEMA = 'information_schema' AND TABLE_NAME = 'CHECK_CONSTRAINTS'") > 0;
    if (!$hasChecks) {
        return $out;
    }
    $res = $db->query('SELECT TABLE_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS'
        . ' WHERE CONSTRAINT_SCHEMA = DATABASE()');
    while ($row = $res->fetch_row()) {
        foreach (jsonValidColumns((string)$row[1]) as $col) {
            $out[(string)$row[0]][$col] = true;
        }
    }
    $res->free();
    return $out;
}

// The column names inside every json_valid(...) of a check clause.
function jsonValidColumns(string $clause): array
{
    $cols = [];
    $offset = 0;
    while (preg_match('/json_valid\s*\(/i', $clause, $m, PREG_OFFSET_CAPTURE, $offset) === 1) {
        $i = $m[0][1] + strlen($m[0][0]);
        $depth = 1;
        $arg = '';
        $n = strlen($clause);
        while ($i < $n && $depth > 0) {
            $c = $clause[$i];
            if ($c === '`') {
                $end = $i + 1;
                $name = '';
                while ($end < $n) {
                    if ($clause[$end] === '`') {
                        if ($end + 1 < $n && $clause[$end + 1] === '`') {
                            $name .= '`';
                            $end += 2;
                            continue;
                        }
                        break;
                    }
                    $name .= $clause[$end++];
                }
                $cols[] = $name;
                $arg .= ' ';
                $i = $end + 1;
                continue;
            }
            if ($c === '(') {
                $depth++;
            } elseif ($c === ')') {
                $depth--;
            }
            if ($depth > 0) {
                $arg .= $c;
            }
            $i++;
        }
        if (preg_match('/^\s*([A-Za-z0-9_$]+)\s*$/D', $arg, $bare) === 1) {
            $cols[] = $bare[1];
        }
        $offset = $i;
    }
    return $cols;
}

function tableColumns(mysqli $db, string $table): array
{
    $cols = [];
    $q = $db->prepare('SELECT COLUMN_NAME, IS_NULLABLE, COLUMN_TYPE FROM information_schema.COLUMNS'
        . ' WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?');
    $q->bind_param('s', $table);
    $q->execute();
    $res = $q->get_result();
    while ($row = $res->fetch_row()) {
        $cols[(string)$row[0]] = ['nullable' => $row[1] === 'YES', 'type' => strtolower((string)$row[2])];
    }
    $q->close();
    return $cols;
}

// The rule with its null members dropped, or null when it breaks the rules
// of its format.
function validAppRule(mixed $rule, int $format): ?array
{
    if (!$rule instanceof stdClass) {
        return null;
    }
    $r = array_filter(get_object_vars($rule), fn (mixed $v): bool => $v !== null);
    if (count(array_diff(array_keys($r), APP_MEMBERS[$format])) > 0) {
        return null;
    }
    if (!is_string($r['table'] ?? null) || preg_match(APP_TABLE, $r['table']) !== 1) {
        return null;
    }
    $action = $r['action'] ?? null;
    if (!in_array($action, APP_ACTIONS, true)) {
        return null;
    }
    if (array_key_exists('column', $r) !== ($action !== 'empty')) {
        return null;
    }
    if (array_key_exists('json', $r) && ($action !== 'clear' || !in_array($r['json'], CLEAR_JSON, true))) {
        return null;
    }
    if (array_key_exists('paths', $r) !== ($action === 'remove')) {
        return null;
    }
    if ($action === 'remove') {
        $paths = $r['paths'];
        if (!isList($paths) || count($paths) < 1 || count($paths) > 32) {
            return null;
        }
        foreach ($paths as $p) {
            if (!is_string($p) || preg_match(JSON_PATH, $p) !== 1) {
                return null;
            }
        }
    }
    if (array_key_exists('where', $r)) {
        $w = $r['where'];
        if (!$w instanceof stdClass) {
            return null;
        }
        $members = get_object_vars($w);
        ksort($members, SORT_STRING);
        if (array_keys($members) !== ['column', 'in']) {
            return null;
        }
        if (!is_string($w->column) || preg_match(APP_NAME, $w->column) !== 1) {
            return null;
        }
        if (!isList($w->in) || count($w->in) < 1 || count($w->in) > 64) {
            return null;
        }
        foreach ($w->in as $v) {
            if (!is_string($v) || preg_match(WHERE_VALUE, $v) !== 1) {
                return null;
            }
        }
    }
    return $r;
}

function hasColumn(array $cols, mixed $name): bool
{
    return is_string($name) && preg_match(APP_NAME, $name) === 1 && isset($cols[$name]);
}

// Class G: one app rule, checked against its table and applied. Returns
// the rule as the answer lists it, or null when its table does not exist.
// Refuses an app's rule that does not fit its table as it is: a column it
// names is missing, or a JSON column it would anonymise or clear to an
// invalid value.
function checkAppRule(array $r, string $table, array $cols, array $json): void
{
    $action = $r['action'];
    $column = $r['column'] ?? null;
    if ($action !== 'empty' && !hasColumn($cols, $column)) {
        throw rulesFailure($table . ' has no column ' . (is_string($column) ? $column : '?'));
    }
    $where = $r['where'] ?? null;
    if ($where !== null && !hasColumn($cols, $where->column)) {
        throw rulesFailure($table . ' has no column ' . $where->column);
    }
    if ($action === 'anonymise' && !isset($cols['id'])) {
        throw rulesFailure($table . ' has no column id to anonymise by');
    }
    $isJson = $column !== null && isset($json[$table][$column]);
    if ($isJson && $action === 'anonymise') {
        throw rulesFailure($table . '.' . $column . ' holds JSON: it cannot be anonymised');
    }
    if ($isJson && $action === 'clear' && !$cols[$column]['nullable'] && !isset($r['json'])) {
        throw rulesFailure($table . '.' . $column . ' holds JSON: say what to write (json)');
    }
}

function appRule(mysqli $db, array $r, array $exists, array $json, array $emptied, string $prefix,
    Removals $removed): ?array
{
    $table = $prefix . 'corvane_' . substr($r['table'], 3);
    if (!isset($exists[$table])) {
        return null;
    }
    $cols = tableColumns($db, $table);
    $action = $r['action'];
    $column = $r['column'] ?? null;
    $where = $r['where'] ?? null;
    checkAppRule($r, $table, $cols, $json);

    $listed = ['app' => is_string($r['app'] ?? null) ? $r['app'] : '', 'table' => $table,
        'column' => $column, 'action' => $action];
    foreach (['where', 'json', 'paths'] as $m) {
        if (array_key_exists($m, $r)) {
            $listed[$m] = $r[$m];
        }
    }
    if ($action === 'empty' && $where === null && isset($emptied[$table])) {
        return $listed;
    }

    $t = qi($table);
    $reach = $where === null ? '1'
        : qi($where->column) . ' IN (' . implode(', ', array_map(fn (string $v): string => lit($db, $v), $where->in)) . ')';
    if ($action === 'empty') {
        $removed->add('G', $table, (int)scalar($db, "SELECT COUNT(*) FROM $t WHERE $reach"));
        $db->query("DELETE FROM $t WHERE $reach");
        return $listed;
    }

    $c = qi($column);
    $info = $cols[$column];
    if ($info['nullable']) {
        $empty = 'NULL';
    } elseif (preg_match('/^(?:tinyint|smallint|mediumint|int|bigint|decimal|float|double|bit)/', $info['type']) === 1) {
        $empty = '0';
    } else {
        $empty = "''";
    }
    $what = $table . '.' . $column;
    $notNull = "$reach AND $c IS NOT NULL";
    switch ($action) {
        case 'clear':
            if (isset($r['json'])) {
                $j = lit($db, $r['json']);
                $count = "SELECT COUNT(*) FROM $t WHERE $notNull AND CAST($c AS BINARY) <> BINARY $j";
                $change = "UPDATE $t SET $c = $j WHERE $notNull";
            } else {
                $differs = $empty === 'NULL' ? "$c IS NOT NULL" : "$c <> $empty";
                $count = "SELECT COUNT(*) FROM $t WHERE $reach AND $differs";
                $change = "UPDATE $t SET $c = $empty WHERE $reach";
            }
            break;
        case 'remove':
            $paths = array_map(fn (string $p): string => jsonPath($db, explode('.', substr($p, 2))), $r['paths']);
            $present = implode(' + ', array_map(fn (string $p): string => "JSON_CONTAINS_PATH($c, 'one', $p)", $paths));
            $count = "SELECT COALESCE(SUM(IF(JSON_VALID($c), $present, $c <> '')), 0) FROM $t WHERE $notNull";
            $change = "UPDATE $t SET $c = IF(JSON_VALID($c), COALESCE(JSON_REMOVE($c, " . implode(', ', $paths)
                . "), $c), $empty) WHERE $notNull";
            break;
        default: // anonymise
            $count = "SELECT COUNT(*) FROM $t WHERE $notNull";
            $change = "UPDATE $t SET $c = CONCAT('removed-', `id`) WHERE $notNull";
    }
    $removed->add('G', $what, (int)scalar($db, $count));
    $db->query($change);
    return $listed;
}

// The site's own rules (export-rules.json of its apps), applied: the rules
// listed for the answer, and the tables they cleaned.
function siteAppRules(mysqli $db, array $exists, array $emptied, string $prefix, Removals $removed): array
{
    $applied = [];
    $ruled = [];
    $appFile = env('PG_APP_RULES');
    if ($appFile === '' || !is_file($appFile)) {
        return [$applied, $ruled];
    }
    $site = readRuleFile($appFile);
    $format = $site instanceof stdClass ? ($site->format ?? null) : null;
    if (($format !== 1 && $format !== 2) || !isList($site->rules ?? null)) {
        throw rulesFailure("the site's export-rules.json is not in format 1 or 2");
    }
    $json = jsonColumns($db);
    foreach ($site->rules as $rule) {
        $r = validAppRule($rule, $format);
        if ($r === null) {
            throw rulesFailure("the site's export-rules.json holds a rule this tool does not know: "
                . substr(encode($rule), 0, 200));
        }
        $listed = appRule($db, $r, $exists, $json, $emptied, $prefix, $removed);
        if ($listed !== null) {
            $applied[] = $listed;
            $ruled[$listed['table']] = true;
        }
    }
    return [$applied, $ruled];
}

// The tables of the carried apps (PG_APPS) that no rule cleaned, in byte order.
function appTablesAsIs(array $exists, string $prefix, array $ruled): array
{
    $copied = [];
    foreach (explode(',', env('PG_APPS')) as $app) {
        if ($app === '') {
            continue;
        }
        $start = $prefix . 'corvane_' . $app . '_';
        foreach (array_keys($exists) as $t) {
            $t = (string)$t;
            if (str_starts_with($t, $start) && !isset($ruled[$t])) {
                $copied[$t] = true;
            }
        }
    }
    $copied = array_map('strval', array_keys($copied));
    sort($copied, SORT_STRING);
    return $copied;
}

// The extension rows that no parameter rule knows: the rows by key, and
// their names ("extension:...") in byte order.
function unknownExtensions(mysqli $db, array $exists, string $prefix, array $known): array
{
    $foreignRows = [];
    $unknown = [];
    if (isset($exists[$prefix . 'extensions'])) {
        $res = $db->query('SELECT `type`, `folder`, `element`, `client_id` FROM ' . qi($prefix . 'extensions'));
        while ($row = $res->fetch_row()) {
            $k = [(string)$row[0], (string)$row[1], (string)$row[2], (int)$row[3]];
            if (!isset($known[keyText($k)])) {
                $foreignRows[keyText($k)] = $k;
                $unknown[] = 'extension:' . extensionName($k[0], $k[1], $k[2]);
            }
        }
        $res->free();
    }
    sort($unknown, SORT_STRING);
    return [$foreignRows, $unknown];
}

// Switches a foreign extension off, with its modules when it is one.
function disableExtension(mysqli $db, array $exists, string $prefix, array $k): void
{
    $up = $db->prepare('UPDATE ' . qi($prefix . 'extensions') . ' SET `enabled` = 0'
        . ' WHERE `type` = BINARY ? AND `folder` = BINARY ? AND `element` = BINARY ? AND `client_id` = ?');
    $up->bind_param('sssi', $k[0], $k[1], $k[2], $k[3]);
    $up->execute();
    $up->close();
    if ($k[0] === 'module' && isset($exists[$prefix . 'modules'])) {
        $up = $db->prepare('UPDATE ' . qi($prefix . 'modules') . ' SET `published` = 0'
            . ' WHERE `module` = BINARY ? AND `client_id` = ?');
        $up->bind_param('si', $k[2], $k[3]);
        $up->execute();
        $up->close();
    }
}

// The apps of the site that the bundle does not carry, switched off when
// $off; their entries for the answer.
function foreignApps(mysqli $db, array $exists, string $prefix, bool $off): array
{
    $foreign = [];
    $addons = $prefix . 'corvane_addons';
    if (!isset($exists[$addons])) {
        return $foreign;
    }
    $bundleApps = array_fill_keys(array_filter(explode(',', env('PG_BUNDLE_APPS')), fn ($s) => $s !== ''), true);
    $ids = [];
    $res = $db->query('SELECT `id` FROM ' . qi($addons));
    while ($row = $res->fetch_row()) {
        $ids[] = (string)$row[0];
    }
    $res->free();
    sort($ids, SORT_STRING);
    foreach ($ids as $id) {
        if (isset($bundleApps[$id])) {
            continue;
        }
        if ($off) {
            $up = $db->prepare('UPDATE ' . qi($addons) . ' SET `enabled` = 0 WHERE `id` = BINARY ?');
            $up->bind_param('s', $id);
            $up->execute();
            $up->close();
        }
        $foreign[] = ['type' => 'app', 'folder' => '', 'element' => $id, 'client_id' => 0,
            'name' => 'app ' . $id];
    }
    return $foreign;
}

// The foreign extensions and apps as PG_FOREIGN asks: listed ("list"),
// also switched off ("off"), or nothing when it is empty.
function foreignCode(mysqli $db, array $exists, string $prefix, array $foreignRows): array
{
    $foreign = [];
    $mode = env('PG_FOREIGN');
    if ($mode === '') {
        return $foreign;
    }
    $off = $mode === 'off';
    usort($foreignRows, function (array $a, array $b): int {
        for ($i = 0; $i < 3; $i++) {
            $c = strcmp($a[$i], $b[$i]);
            if ($c !== 0) {
                return $c;
            }
        }
        return $a[3] <=> $b[3];
    });
    foreach ($foreignRows as $k) {
        if ($off) {
            disableExtension($db, $exists, $prefix, $k);
        }
        $foreign[] = ['type' => $k[0], 'folder' => $k[1], 'element' => $k[2], 'client_id' => $k[3],
            'name' => extensionName($k[0], $k[1], $k[2])];
    }
    return array_merge($foreign, foreignApps($db, $exists, $prefix, $off));
}

function cmdClean(mysqli $db, array $argv): void
{
    if (isset($argv[2])) {
        cleanedScratch($db, scratchName($argv));
        return;
    }
    answer(cleaned($db));
}

// clean <scratch>: an export's cleaned copy in one run, which saves the
// tool's start and login of each step: the scratch databases earlier runs
// left go, the new one is made, the connection's database is copied into
// it, and the copy is cleaned on a connection of its own, whose settings are
// those of a clean by itself (the copy's switch off the checks of keys, and
// with them the cascades a cleaning's deletes may need).
function cleanedScratch(mysqli $db, string $scratch): void
{
    try {
        dropScratches($db);
    } catch (mysqli_sql_exception $e) {
        // A leftover that does not go now is tried again by the next export;
        // the copy has a name of its own.
    }
    createScratch($db, $scratch);
    copyInto($db, $scratch);
    $db->close();
    $copy = connect();
    $copy->select_db($scratch);
    answer(cleaned($copy));
}

function cleaned(mysqli $db): array
{
    $prefix = env('PG_PREFIX');
    $removed = new Removals();

    $tableRules = readRuleFile(env('PG_TABLE_RULES'));
    if (!$tableRules instanceof stdClass || ($tableRules->format ?? null) !== 1
        || !isList($tableRules->rules ?? null) || count($tableRules->rules) === 0) {
        throw rulesFailure("the bundle's export-table-rules.json is missing or not of format 1");
    }
    $exists = existingTables($db);
    $administrator = adminId($db, $exists, $prefix);
    $emptied = fixedRules($db, $tableRules->rules, $exists, $removed);

    [$params, $known] = paramRules(readRuleFile(env('PG_PARAM_RULES')));
    extensionSettings($db, $params, $exists, $prefix, $removed);

    [$applied, $ruled] = siteAppRules($db, $exists, $emptied, $prefix, $removed);
    $copied = appTablesAsIs($exists, $prefix, $ruled);
    [$foreignRows, $unknown] = unknownExtensions($db, $exists, $prefix, $known);
    $copiedAsIs = array_values(array_unique(array_merge($copied, $unknown)));
    $foreign = foreignCode($db, $exists, $prefix, $foreignRows);

    return [
        'administrator' => $administrator,
        'removed' => $removed->list(),
        'copiedAsIs' => $copiedAsIs,
        'appliedRules' => $applied,
        'foreign' => $foreign,
    ];
}

// ---------------------------------------------------------------------------

const COMMANDS = [
    'dump' => 'cmdDump',
    'load' => 'cmdLoad',
    'checksums' => 'cmdChecksums',
    'admin' => 'cmdAdmin',
    'passwords' => 'cmdPasswords',
    'createdb' => 'cmdCreateDB',
    'dropdb' => 'cmdDropDB',
    'dropscratch' => 'cmdDropScratch',
    'copy' => 'cmdCopy',
    'facts' => 'cmdFacts',
    'clean' => 'cmdClean',
];

function main(array $argv): int
{
    if (env('PG_GATE') !== '' && ($argv[1] ?? '') !== 'admin') {
        awaitGoAhead(env('PG_GATE'));
    }
    $db = connect();
    $command = COMMANDS[$argv[1] ?? ''] ?? null;
    if ($command === null) {
        throw new ToolFailure('unknown command');
    }
    $command($db, $argv);
    return 0;
}

ini_set('display_errors', '0');
ini_set('log_errors', '0');
set_error_handler(function (int $no, string $text): bool {
    if (!(error_reporting() & $no)) {
        return false;
    }
    throw new ToolFailure($text);
});
// Fatal errors (memory, time) bypass the handler above; still one line.
register_shutdown_function(function (): void {
    $e = error_get_last();
    if ($e !== null && ($e['type'] & (E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_PARSE)) !== 0) {
        fwrite(STDERR, oneLine($e['message']) . "\n");
    }
});

// Loaded by a test of its parts (the statement guard), the tool does nothing.
if (!defined('PG_TOOL_PARTS')) {
    try {
        exit(main($argv));
    } catch (Throwable $e) {
        [$code, $line] = failLine($e);
        fwrite(STDERR, $line . "\n");
        exit($code);
    }
}
