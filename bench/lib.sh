# Shared shell functions of the benchmarks that run the program on staged
# playgrounds. Source it; it defines functions (and bench_dir, the folder it
# is in) only. Such a benchmark runs twice: called by hand it stages the
# program, bundle and runtime and runs itself again as the account that owns
# the playgrounds, with PG_BENCH_INNER set.
#
#   bench_stage BUILD_DIR NAME
#                          stages a run (BUILD_DIR relative to where the
#                          script is called from, "build" of the repository
#                          when empty) and removes it again on exit
#   bench_inner SCRIPT VAR=VALUE...
#                          runs bench/SCRIPT staged, as the run account, with
#                          PG_BENCH_INNER=1, the variables and the program
#   new_id PROGRAM CMD...  the identifier that `--cli CMD... --json` answers
#   fill PROGRAM ID ROWS   adds the table cp_bench_items of ROWS generated
#                          rows to the playground's database (starts and
#                          stops it)
#   median                 the median of the numbers on standard input
#   stamped OUT CMD...     runs CMD, writing each line of its output (and
#                          "<begin>", "<end>") to OUT with the time it came
#   between LOG A B        seconds from the first line beginning with A to
#                          the first after it beginning with B ("nan" if
#                          either is missing)

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

bench_stage() {
  local build
  if [ -n "$1" ]; then
    build="$(cd "$1" && pwd)"
  else
    build="$(cd "$bench_dir/../build" && pwd)"
  fi
  cd "$bench_dir/.."
  . tests/harness/lib.sh
  pg_stage_run "$build" "$2"
  trap pg_run_cleanup EXIT
}

bench_inner() {
  local script="$1"
  shift
  cp "$bench_dir/$script" "$bench_dir/lib.sh" "$PG_ROOT/bin/"
  pg_run env PG_BENCH_INNER=1 "$@" bash "$PG_ROOT/bin/$script" "$PG_PROGRAM"
}

new_id() {
  local prog="$1"
  shift
  "$prog" --cli "$@" --json 2>/dev/null | grep -o '"id": "pg-[0-9a-z]*"' | head -n1 | cut -d'"' -f4
}

# The rows go in through the site's own database account, read from its
# configuration.php, with the runtime's PHP and, as the servers run it, only
# the playground's php.ini (the system's folder of settings would load the
# opcode cache a second time).
fill() {
  local prog="$1" id="$2" rows="$3" dir="$HOME/pg/playgrounds/$2"
  local php
  php="$(dirname "$prog")/../runtime/linux-$(uname -m)/php/php"
  "$prog" --cli start "$id" >/dev/null
  PHP_INI_SCAN_DIR= "$php" -c "$dir/run/php.ini" -r '
    require $argv[1];
    $c = new JConfig();
    [$h, $sock] = explode(":", $c->host, 2);
    mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
    $db = new mysqli("localhost", $c->user, $c->password, $c->db, 0, $sock);
    $db->query("CREATE TABLE cp_bench_items (id INT NOT NULL PRIMARY KEY, owner INT NOT NULL,
      title VARCHAR(120) NOT NULL, body TEXT, price DECIMAL(10,2), created DATETIME NOT NULL,
      KEY (owner)) ENGINE=InnoDB");
    $db->query("INSERT INTO cp_bench_items SELECT seq, seq % 977,
      CONCAT(\"Item \", seq, \" it''s \", LEFT(MD5(seq), 12)),
      IF(seq % 10 = 0, NULL, REPEAT(SHA2(seq, 256), 2)), (seq % 100000) / 100,
      \"2024-01-01 00:00:00\" + INTERVAL seq SECOND FROM seq_1_to_" . (int)$argv[2]);
  ' "$dir/site/configuration.php" "$rows"
  "$prog" --cli stop "$id" >/dev/null
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

stamped() {
  local out="$1"
  shift
  echo "$(date +%s.%N) <begin>" >"$out"
  "$@" 2>&1 | while IFS= read -r line; do echo "$(date +%s.%N) $line"; done >>"$out"
  echo "$(date +%s.%N) <end>" >>"$out"
}

between() {
  awk -v a="$2" -v b="$3" '
    { t = $1; $1 = ""; sub(/^ /, "") }
    ta == "" && index($0, a) == 1 { ta = t }
    ta != "" && tb == "" && index($0, b) == 1 { tb = t }
    END { if (ta == "" || tb == "") print "nan"; else printf "%.3f\n", tb - ta }' "$1"
}
