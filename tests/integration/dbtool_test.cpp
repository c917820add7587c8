// The database tool against a real MariaDB server: dump format, loader,
// refusals, failure lines, the smaller commands, and the supervisor's runner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "engine/database.h"
#include "base/json.h"
#include "base/fs.h"
#include "engine/model.h"
#include "engine/php.h"
#include "engine/proc.h"
#include "engine/tools.h"
#include "support/scratch_db.h"
#include "support/support.h"

namespace {

using pgtest::RunResult;
using pgtest::ScratchDB;

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

void writeGz(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb6");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  gzclose(f);
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Quotes, backslashes, line feeds, ";", comment look-alikes, NULL, empty and
// non-empty binary, FLOAT digits, BIT, generated columns, a zero id, a view.
const char* kTricky = R"SQL(
SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO';
CREATE TABLE `tri``cky` (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  s VARCHAR(200) NULL,
  t TEXT,
  b VARBINARY(50),
  bl BLOB,
  f FLOAT,
  d DOUBLE,
  n DECIMAL(20,6),
  bits BIT(5),
  dt DATETIME,
  ts TIMESTAMP NULL,
  e ENUM('a','b'),
  j JSON,
  g INT AS (id * 2) VIRTUAL,
  gp VARCHAR(210) AS (CONCAT(s, '!')) PERSISTENT
);
INSERT INTO `tri``cky` (id, s, t, b, bl, f, d, n, bits, dt, ts, e, j) VALUES
 (0, 'it''s; a \\ test -- not a comment', 'line1\nline2\r\n\Z # hash /* c */ \0 end', X'00FF10', '',
  1.2345678, 3.141592653589793, 12345.678901, b'10101', '2024-02-29 12:34:56', '2024-01-01 00:00:00',
  'b', '{"k": "v;\\"q"}'),
 (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
 (3, '"dq" `bt` ;; \'', '', '', X'', -0.000123456, 1e300, -1, b'0', '0000-00-00 00:00:00', NULL, 'a', '[]');
CREATE TABLE empty_one (a INT);
CREATE VIEW v_some AS SELECT id, s FROM `tri``cky` WHERE id > 1;
)SQL";

class DbTool : public pgtest::ScratchDBTest {
 protected:
  std::string file(const std::string& name) { return tmp_ / name; }
  RunResult tool(const std::vector<std::string>& args, const std::string& db = "",
                 bool asRoot = false, const std::map<std::string, std::string>& extra = {}) {
    return server_->tool(args, db.empty() ? db_ : db, asRoot, extra);
  }
  // Runs the tool and expects success; returns its answer.
  std::string ok(const std::vector<std::string>& args, const std::string& db = "",
                 bool asRoot = false, const std::map<std::string, std::string>& extra = {}) {
    RunResult r = tool(args, db, asRoot, extra);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  // Expects a failure with the given exit status and exactly this one line.
  void refused(const std::vector<std::string>& args, int status, const std::string& line,
               const std::string& db = "", bool asRoot = false) {
    RunResult r = tool(args, db, asRoot);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    EXPECT_EQ(r.err, line + "\n");
    EXPECT_EQ(r.out, "");
  }

  // What the copy into `scratch` leaves beside what loading the dump leaves,
  // both dumped again, and what the server logged meanwhile; the copy's
  // answer is the dump's.
  struct CopiedAndLoaded {
    std::string want, got, log;
  };
  CopiedAndLoaded copyBesideLoad(const std::string& scratch) {
    const std::string answer = ok({"dump", file("source.sql.gz")});
    const std::string loaded = server().freshDatabase();
    ok({"load", file("source.sql.gz")}, loaded, true);
    ok({"dump", file("loaded.sql.gz")}, loaded, true);
    ok({"createdb", scratch}, "mysql", true);
    const size_t logBefore = pgtest::readFile(server().dir() + "/db.log").size();
    EXPECT_EQ(ok({"copy", scratch}, db_, true), answer);
    ok({"dump", file("copied.sql.gz")}, scratch, true);
    return {gunzip(file("loaded.sql.gz")), gunzip(file("copied.sql.gz")),
            pgtest::readFile(server().dir() + "/db.log").substr(logBefore)};
  }
  static void expectSameText(const std::string& got, const std::string& want) {
    EXPECT_TRUE(got == want)
        << "first difference at byte "
        << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  }

  // Runs `code` over the tool's parts (the tool loaded without running a
  // command) with `input` as JSON on its standard input; answers its lines.
  // No extension is needed (nor loaded): the parts tested are plain PHP.
  std::vector<std::string> parts(const std::string& name, const std::string& code,
                                 const pg::Json& input) {
    const std::string driver = file(name);
    pgtest::writeFile(driver, "<?php\ndefine('PG_TOOL_PARTS', true);\nrequire $argv[1];\n" + code);
    RunResult r = pgtest::run({server().programs().php, "-n", driver, server().toolScript()}, {},
                              input.dump());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0; at < r.out.size();) {
      size_t nl = r.out.find('\n', at);
      lines.push_back(r.out.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  // `code` over the tool's parts for each of `texts` (a JSON list on its
  // input): one answer line per text, in order.
  std::vector<std::string> partsEach(const std::string& name, const std::string& code,
                                     const std::vector<std::string>& texts) {
    pg::Json input = pg::Json::array();
    for (const auto& t : texts) input.push_back(t);
    std::vector<std::string> answers = parts(name, code, input);
    EXPECT_EQ(answers.size(), texts.size()) << "one answer per text";
    answers.resize(texts.size());
    return answers;
  }

  // A playground folder in root whose run/db.sock leads to the scratch
  // server, with its PHP and php.ini, and the credentials of db_.
  void linkedPlayground(const pgtest::TempDir& root, pg::Playground& p, pg::Credentials& cr) {
    pgtest::writeFile(root / "runtime/php/.keep", "");
    ASSERT_EQ(::symlink(server().programs().php.c_str(), (root / "runtime/php/php").c_str()), 0);
    p.env.Runtime = root / "runtime";
    p.ID = "pg-0000000000";
    p.Dir = root / "pg";
    ASSERT_TRUE(pg::makeDirs(p.runDir()));
    pgtest::writeFile(p.runDir() + "/php.ini", pgtest::readFile(server().phpIni()));
    std::string sock = pg::socketPath(p, "db");
    ASSERT_EQ(::symlink(server().socket().c_str(), sock.c_str()), 0) << sock;
    cr.database.name = db_;
    cr.database.user = ScratchDB::kSiteUser;
    cr.database.password = server().sitePassword();
    cr.database.rootPassword = server().rootPassword();
  }

  pgtest::TempDir tmp_{"dbtool"};
};

TEST_F(DbTool, RoundTripOfATrickyTableKeepsChecksums) {
  server().sqlOK(kTricky, db_);
  std::string before = ok({"checksums"});
  ASSERT_NE(before.find("\"tri`cky\": {\n        \"checksum\": "), std::string::npos) << before;

  EXPECT_EQ(ok({"dump", file("db.sql.gz")}), "{\"tables\":2,\"views\":1,\"rows\":3}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file("db.sql.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the dump holds password hashes";
  std::string dump = gunzip(file("db.sql.gz"));
  // The header exactly, then the first table's section with the server's
  // own create statement.
  std::string version = server().sqlOK("SELECT VERSION()");
  std::string create = server().sqlOK("SHOW CREATE TABLE empty_one", db_);
  create = create.substr(create.find('\t') + 1);
  create.pop_back();  // the client's line feed
  // The client shows the statement's line feeds as \n.
  for (size_t at; (at = create.find("\\n")) != std::string::npos;) create.replace(at, 2, "\n");
  EXPECT_TRUE(
      dump.starts_with("-- Corvane Playground dump, format 1\n-- Server: " + version +
                       "\n/*!40101 SET NAMES utf8mb4 */;\n/*!40103 SET TIME_ZONE='+00:00' */;\n"
                       "/*!40014 SET UNIQUE_CHECKS=0, FOREIGN_KEY_CHECKS=0 */;\n"
                       "/*!40101 SET SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n\n"
                       "DROP TABLE IF EXISTS `empty_one`;\n" +
                       create + ";\n\nDROP TABLE IF EXISTS `tri``cky`;\n"))
      << dump.substr(0, 600);
  // Generated columns are left out; the others keep their order.
  EXPECT_NE(dump.find("INSERT INTO `tri``cky` (`id`, `s`, `t`, `b`, `bl`, `f`, `d`, `n`, `bits`, "
                      "`dt`, `ts`, `e`, `j`) VALUES\n(0,'it\\'s; a \\\\ test -- not a comment',"
                      "'line1\\nline2\\r\\n\\Z # hash /* c */ \\0 end',0x00ff10,'',"),
            std::string::npos)
      << dump;
  // FLOAT keeps its digits, BIT is a number, an empty binary is ''.
  EXPECT_NE(dump.find(",1.2345677614212036,3.141592653589793,12345.678901,21,"), std::string::npos);
  EXPECT_NE(dump.find("(3,'\\\"dq\\\" `bt` ;; \\'','','','',"), std::string::npos);
  EXPECT_EQ(count(dump, "INSERT INTO"), 1u) << "a table without rows has no INSERT";
  EXPECT_NE(
      dump.find("\n\nDROP VIEW IF EXISTS `v_some`;\nCREATE SQL SECURITY INVOKER VIEW `v_some` "
                "AS select "),
      std::string::npos);
  EXPECT_TRUE(
      dump.ends_with("\n\n/*!40014 SET FOREIGN_KEY_CHECKS=1, UNIQUE_CHECKS=1 */;\n"
                     "-- Corvane Playground dump complete: 2 tables, 3 rows\n"))
      << dump.substr(dump.size() - 200);
  for (const char* absent : {"CREATE DATABASE", "\nUSE ", "DEFINER", "TRIGGER"}) {
    EXPECT_EQ(dump.find(absent), std::string::npos) << absent;
  }

  std::string copy = server().freshDatabase();
  EXPECT_EQ(ok({"load", file("db.sql.gz")}, copy), "{\"statements\":12}\n");
  EXPECT_EQ(ok({"checksums"}, copy), before);
  // The zero id stayed zero, the generated columns were computed again, and
  // the view answers for the account that loaded it.
  EXPECT_EQ(server().sqlOK("SELECT id, g, gp FROM `tri``cky` ORDER BY id; "
                           "SELECT COUNT(*) FROM v_some;",
                           copy),
            "0\t0\tit's; a \\\\ test -- not a comment!\n2\t4\tNULL\n3\t6\t\"dq\" `bt` ;; '!\n2\n");
}

TEST_F(DbTool, ViewsLoadAfterTheViewsTheyName) {
  server().sqlOK(
      "CREATE TABLE base (x INT); INSERT INTO base VALUES (1), (5);"
      "CREATE VIEW z_inner AS SELECT x FROM base WHERE x > 2;"
      "CREATE VIEW a_outer AS SELECT x * 10 AS y FROM z_inner;"
      "CREATE VIEW m_plain AS SELECT x FROM base;",
      db_);
  ok({"dump", file("db.sql.gz")});
  std::string dump = gunzip(file("db.sql.gz"));
  size_t inner = dump.find("DROP VIEW IF EXISTS `z_inner`");
  EXPECT_LT(dump.find("DROP VIEW IF EXISTS `m_plain`"), inner) << "otherwise in byte order";
  EXPECT_LT(inner, dump.find("DROP VIEW IF EXISTS `a_outer`"));
  std::string copy = server().freshDatabase();
  ok({"load", file("db.sql.gz")}, copy);
  EXPECT_EQ(server().sqlOK("SELECT y FROM a_outer", copy), "50\n");
}

TEST_F(DbTool, LoadsARealMariadbDump) {
  server().sqlOK(
      "CREATE TABLE a (id INT PRIMARY KEY, s TEXT, b BLOB, d DOUBLE) ;"
      "INSERT INTO a VALUES (1, 'x;y''z\\\\\\n-- no', X'00', 1.5), (2, NULL, '', NULL);"
      "CREATE TABLE `b c` (k VARCHAR(10), v JSON);"
      "INSERT INTO `b c` VALUES ('k', '{\"a\": [1, 2]}');"
      "CREATE VIEW vv AS SELECT id FROM a;",
      db_);
  std::string before = ok({"checksums"});
  RunResult d = pgtest::runExact(
      {server().programs().mariadbDump, "--no-defaults", "--socket=" + server().socket(),
       "--user=root", "--single-transaction", db_},
      {{"MYSQL_PWD", server().rootPassword()}});
  ASSERT_EQ(d.status, 0) << d.err;
  ASSERT_TRUE(d.out.starts_with("/*M!999999\\- enable the sandbox mode */"))
      << d.out.substr(0, 100);
  ASSERT_NE(d.out.find("\n-- Dump completed"), std::string::npos);
  pgtest::writeFile(file("plain.sql"), d.out);
  writeGz(file("packed.sql.gz"), d.out);
  // Without its last line a mariadb-dump file still loads.
  std::string cutOff = d.out.substr(0, d.out.find("\n-- Dump completed") + 1);
  pgtest::writeFile(file("cut.sql"), cutOff);

  // The view names its definer: root loads it into a scratch database.
  for (const std::string name : {"plain.sql", "packed.sql.gz", "cut.sql"}) {
    std::string copy = server().freshDatabase();
    std::string answer = ok({"load", file(name)}, copy, true);
    EXPECT_TRUE(std::regex_match(answer, std::regex(R"(\{"statements":[1-9][0-9]*\}\n)")))
        << answer;
    EXPECT_EQ(ok({"checksums"}, copy), before) << name;
    EXPECT_EQ(server().sqlOK("SELECT COUNT(*) FROM vv", copy), "2\n");
  }
}

TEST_F(DbTool, LoaderScansCommentsAndStringsAsTheServerDoes) {
  pgtest::writeFile(file("edge.sql"),
                    "-- a comment line\n"
                    "# another; with a semicolon\n"
                    "CREATE TABLE t (a INT, s TEXT);\n"
                    "INSERT INTO t VALUES (5--1, 'x'); -- trailing; comment\n"
                    "INSERT INTO t /* ; inside a comment\n ; still */ VALUES (2, 'a;b\\'c''d\n"
                    "e -- not a comment # nor this'), (3, \"dq;\\\"\"); # done\n"
                    "INSERT INTO t VALUES (4, 'x')\n"
                    "-- between\n"
                    ";\n");
  EXPECT_EQ(ok({"load", file("edge.sql")}), "{\"statements\":4}\n");
  EXPECT_EQ(server().sqlOK("SELECT a, HEX(s) FROM t ORDER BY a", db_),
            "2\t" + std::string("613B6227632764") + "0A65202D2D206E6F74206120636F6D6D656E74" +
                "2023206E6F722074686973\n3\t64713B22\n4\t78\n6\t78\n");
}

struct Refusal {
  const char* name;
  const char* content;  // nullptr: an empty file
  const char* line;
};

TEST_F(DbTool, LoaderRefusesWhatItMustNotRun) {
  const char* incomplete = "the dump is incomplete";
  const char* client =
      "the dump has client commands, routines or names a database; it must hold tables only";
  const Refusal cases[] = {
      {"empty file", nullptr, incomplete},
      {"own dump without completion line",
       "-- Corvane Playground dump, format 1\nCREATE TABLE x (a INT);\n", incomplete},
      {"statement without its semicolon", "CREATE TABLE x (a INT);\nINSERT INTO x VALUES (1)\n",
       incomplete},
      {"open string", "CREATE TABLE x (a TEXT);\nINSERT INTO x VALUES ('open);\n", incomplete},
      {"open comment", "CREATE TABLE x (a INT);\n/* never closed;\n", incomplete},
      {"only comments", "-- nothing\n# here\n", incomplete},
      {"USE", "CREATE TABLE x (a INT);\nUSE mysql;\nCREATE TABLE y (a INT);\n", client},
      {"use in lower case", "CREATE TABLE x (a INT);\n  use mysql;\n", client},
      {"USE after a statement on its line", "CREATE TABLE x (a INT); USE mysql;\n", client},
      {"USE after a create statement as the server writes it",
       "CREATE TABLE `x` (\n  `a` int(11) DEFAULT NULL,\n  KEY `a` (`a`)\n) ENGINE=InnoDB;\n"
       "USE mysql;\nCREATE TABLE y (a INT);\n",
       client},
      {"DELIMITER", "CREATE TABLE x (a INT);\nDELIMITER ;;\n", client},
      {"CREATE DATABASE", "CREATE TABLE x (a INT);\nCREATE\t DATABASE other;\n", client},
      {"SOURCE", "CREATE TABLE x (a INT);\nsource /etc/passwd\n", client},
      {"client backslash command", "CREATE TABLE x (a INT);\n\\! id\n", client},
      {"trigger",
       "CREATE TABLE x (a INT);\nCREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1;\n",
       client},
      {"trigger as mysqldump writes it",
       "CREATE TABLE x (a INT);\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 "
       "TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1 */;\n",
       client},
      {"procedure with a definer",
       "CREATE TABLE x (a INT);\nCREATE DEFINER=`root`@`localhost` PROCEDURE p() SELECT 1;\n",
       client},
      {"function",
       "CREATE TABLE x (a INT);\ncreate or replace function f() returns int return 1;\n", client},
      {"event",
       "CREATE TABLE x (a INT);\nCREATE EVENT e ON SCHEDULE EVERY 1 HOUR DO DELETE FROM x;\n",
       client},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = server().freshDatabase();
    pgtest::writeFile(file("bad.sql"), c.content ? c.content : "");
    refused({"load", file("bad.sql")}, 1, c.line, db);
    // Nothing after the refused line ran.
    EXPECT_EQ(server().sqlOK("SHOW TABLES LIKE 'y'", db), "");
  }
  // A gzip-compressed file of this tool's own kind needs its completion line too.
  std::string db = server().freshDatabase();
  writeGz(file("own.sql.gz"), "-- Corvane Playground dump, format 1\nCREATE TABLE x (a INT);\n");
  refused({"load", file("own.sql.gz")}, 1, incomplete, db);
  writeGz(file("own.sql.gz"),
          "-- Corvane Playground dump, format 1\nCREATE TABLE x (a INT);\n"
          "-- Corvane Playground dump complete: 1 tables, 0 rows\n");
  EXPECT_EQ(ok({"load", file("own.sql.gz")}, server().freshDatabase()), "{\"statements\":1}\n");
}

// The statement guard on its own, through the tool's script loaded as a
// library: what each statement is taken for, as the server would read it.
struct Guarded {
  const char* statement;
  const char* verdict;  // "ok", "routines", "other", "folders"
};

TEST_F(DbTool, StatementGuardReadsStatementsAsTheServerDoes) {
  const Guarded cases[] = {
      // Comments are blanks; versioned comments are code.
      {"CREATE /* x */ TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1", "routines"},
      {"CREATE/**/PROCEDURE p() SELECT 1", "routines"},
      {"create definer=`a`@`b` function f() returns int return 1", "routines"},
      {"CREATE DEFINER = 'a'@'%' AGGREGATE FUNCTION f() RETURNS INT RETURN 1", "routines"},
      {"CREATE DEFINER=VIEW@x TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1", "routines"},
      {"CREATE EVENT e ON SCHEDULE EVERY 1 HOUR DO DELETE FROM x", "routines"},
      {"CREATE -- note\n TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1", "routines"},
      {"CREATE # note\n EVENT e ON SCHEDULE EVERY 1 HOUR DO DELETE FROM x", "routines"},
      {"CREATE /*!50003 TRIGGER */ t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1", "routines"},
      {"/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t BEFORE "
       "INSERT ON x FOR EACH ROW SET NEW.a = 1 */",
       "routines"},
      {"ALTER EVENT e DISABLE", "routines"},
      {"DROP PROCEDURE IF EXISTS p", "routines"},
      {"USE mysql", "routines"},
      {"use`mysql`", "routines"},
      {"CREATE SCHEMA other", "routines"},
      {"DROP DATABASE other", "routines"},
      {"DELIMITER ;;", "routines"},
      // Statements that run other statements, wait, or leave the tables.
      {"EXECUTE IMMEDIATE CONCAT('CREATE TRIG','GER t BEFORE INSERT ON x FOR EACH ROW SET a=1')",
       "other"},
      {"PREPARE s FROM 'CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1'", "other"},
      {"/* x */ EXECUTE s", "other"},
      {"DEALLOCATE PREPARE s", "other"},
      {"DROP PREPARE s", "other"},
      {"HANDLER x OPEN", "other"},
      {"DO SLEEP(40)", "other"},
      {"INSERT INTO x VALUES (SLEEP (40))", "other"},
      {"INSERT INTO x SELECT BENCHMARK(1000000000, MD5('a'))", "other"},
      {"CREATE TABLE y SELECT LOAD_FILE('/etc/passwd') AS a", "other"},
      {"CALL p()", "other"},
      {"SELECT 1 INTO OUTFILE '/tmp/x'", "other"},
      {"LOAD DATA INFILE '/etc/passwd' INTO TABLE x", "other"},
      {"GRANT ALL ON *.* TO someone", "other"},
      {"SET GLOBAL event_scheduler = ON", "other"},
      {"SET @@global.max_statement_time = 0", "other"},
      {"set session max_statement_time = 0", "other"},
      {"SET max_statement_time = 0, sql_mode = ''", "other"},
      {"SET sql_mode = '', @@max_statement_time = 0", "other"},
      {"SET STATEMENT max_statement_time = 0 FOR INSERT INTO x VALUES (1)", "other"},
      {"SET PASSWORD = PASSWORD('x')", "other"},
      // Tables placed outside the database's own folder.
      {"CREATE TABLE y (a INT) DATA DIRECTORY = '/tmp'", "folders"},
      {"CREATE TABLE y (a INT) ENGINE=MyISAM INDEX /**/ DIRECTORY '/tmp'", "folders"},
      {"CREATE TABLE y (a INT) PARTITION BY HASH(a) (PARTITION p0 DATA DIRECTORY = '/tmp')",
       "folders"},
      {"ALTER TABLE y ENGINE=MyISAM, DATA DIRECTORY='/tmp'", "folders"},
      // What dumps of tables hold.
      {"CREATE TABLE `data directory` (`sleep` INT, b TEXT DEFAULT 'SLEEP(1)')", "ok"},
      {"INSERT INTO x VALUES ('SLEEP(40)'), ('data directory'), ('--'), ('\\' TRIGGER')", "ok"},
      {"INSERT INTO x VALUES (1) -- SLEEP(1)", "ok"},
      {"CREATE TABLE `trigger` (a INT)", "ok"},
      {"CREATE SQL SECURITY INVOKER VIEW `v` AS select 1 AS `a`", "ok"},
      {"CREATE OR REPLACE DEFINER=CURRENT_USER() SQL SECURITY DEFINER VIEW v AS SELECT 1", "ok"},
      {"/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL SECURITY "
       "DEFINER */\n/*!50001 VIEW `v` AS select 1 AS `a` */",
       "ok"},
      {"/*!40101 SET NAMES utf8mb4 */", "ok"},
      {"/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */", "ok"},
      {"/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */", "ok"},
      {"/*!40101 SET SQL_MODE=@OLD_SQL_MODE */", "ok"},
      {"/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY, NOTE_VERBOSITY=0 */", "ok"},
      {"SET @saved_cs_client     = @@character_set_client", "ok"},
      {"SET time_zone = '+00:00', @@SESSION.foreign_key_checks = 0", "ok"},
      {"LOCK TABLES `x` WRITE", "ok"},
      {"/*!40000 ALTER TABLE `x` DISABLE KEYS */", "ok"},
      {"UNLOCK TABLES", "ok"},
      {"DROP TABLE IF EXISTS `x`", "ok"},
      {"DROP VIEW IF EXISTS `v`", "ok"},
  };
  std::vector<std::string> statements;
  for (const auto& c : cases) statements.push_back(c.statement);
  std::vector<std::string> verdicts =
      partsEach("guard.php",
                "$verdicts = [CLIENT_COMMANDS => 'routines', GUARD_OTHER => 'other', "
                "GUARD_FOLDERS => 'folders'];\n"
                "foreach (json_decode(stream_get_contents(STDIN), true) as $s) {\n"
                "  $r = statementRefusal($s);\n"
                "  echo $r === null ? 'ok' : ($verdicts[$r] ?? $r), \"\\n\";\n}\n",
                statements);
  for (size_t i = 0; i < verdicts.size(); ++i)
    EXPECT_EQ(verdicts[i], cases[i].verdict) << cases[i].statement;
}

// The loader's splitter, on its own: a dump's text fed line by line is cut
// at the semicolons that are code, never at one inside a string, a quoted
// name or a comment; a line comment stays a line break; text left open at
// the end (a string, a comment, a statement without its semicolon) is not
// a complete dump.
TEST_F(DbTool, TheLoadersSplitterCutsStatementsAtSemicolonsOfCode) {
  struct Split {
    const char* text;
    std::vector<std::string> statements;
    bool ended;
  };
  const Split cases[] = {
      {"CREATE TABLE a (x INT);\nINSERT INTO a VALUES (1);\n",
       {"CREATE TABLE a (x INT)", "\nINSERT INTO a VALUES (1)"},
       true},
      {"INSERT INTO a VALUES ('a;b', \"c;d\", `e;f`);\n",
       {"INSERT INTO a VALUES ('a;b', \"c;d\", `e;f`)"},
       true},
      {"INSERT INTO a VALUES ('it\\';s', 'x'';y', \"q\"\";\");\n",
       {"INSERT INTO a VALUES ('it\\';s', 'x'';y', \"q\"\";\")"},
       true},
      {"SELECT `a``;b` FROM t;\n", {"SELECT `a``;b` FROM t"}, true},
      {"/* a; b */ SELECT 1;\n", {"/* a; b */ SELECT 1"}, true},
      {"/* a;\n b; */ SELECT 2;\n", {"/* a;\n b; */ SELECT 2"}, true},
      {"/*!40101 SET NAMES utf8mb4 */;\n", {"/*!40101 SET NAMES utf8mb4 */"}, true},
      {"SELECT 1 -- x; y\n, 2;\n", {"SELECT 1 \n, 2"}, true},
      {"SELECT 3 # c;\n;\n", {"SELECT 3 \n"}, true},
      {"SELECT 5--1;\n", {"SELECT 5--1"}, true},
      {"INSERT INTO a VALUES ('a\n;b');\n", {"INSERT INTO a VALUES ('a\n;b')"}, true},
      {";;\n  ;\n", {}, true},
      {"INSERT INTO a VALUES ('x;\n", {}, false},
      {"SELECT 1 /* open;\n", {}, false},
      {"SELECT 1;\nSELECT 2\n", {"SELECT 1"}, false},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  std::vector<std::string> answers =
      partsEach("split.php",
                "foreach (json_decode(stream_get_contents(STDIN), true) as $text) {\n"
                "  $s = new StatementSplitter();\n  $got = [];\n"
                "  foreach (preg_split('/(?<=\\n)/', $text, -1, PREG_SPLIT_NO_EMPTY) as $l)\n"
                "    $s->feed($l, function (string $st) use (&$got) { $got[] = $st; });\n"
                "  echo json_encode([$got, $s->ended()]), \"\\n\";\n}\n",
                texts);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    pg::Json a = pg::Json::parse(answers[i]);
    EXPECT_EQ(a[0].get<std::vector<std::string>>(), cases[i].statements);
    EXPECT_EQ(a[1].get<bool>(), cases[i].ended);
  }
}

// The loader's session: what a SET did is judged by its effect, a statement
// that runs too long is ended, and a filling disk stops the load.
TEST_F(DbTool, LoaderKeepsItsSessionTimeAndSpace) {
  const char* session =
      "the dump changes how the server reads statements (sql_mode or character set); it must "
      "hold tables only";
  const std::pair<const char*, const char*> changes[] = {
      {"SET @m = 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = @m;\n", "backslashes as text"},
      {"SET SESSION sql_mode = 'ANSI';\n", "double quotes as names"},
      {"/*!40101 SET NAMES gbk */;\n", "a character set whose bytes hide quotes"},
      {"SET @c = 'sjis';\nSET character_set_client = @c;\n", "the same through a variable"},
  };
  for (auto [sql, why] : changes) {
    SCOPED_TRACE(why);
    std::string db = server().freshDatabase();
    pgtest::writeFile(file("set.sql"),
                      std::string("CREATE TABLE x (a INT);\n") + sql + "CREATE TABLE y (a INT);\n");
    refused({"load", file("set.sql")}, 1, session, db);
    EXPECT_EQ(server().sqlOK("SHOW TABLES LIKE 'y'", db), "");
  }

  // A statement the guard lets through but that runs long is ended by the
  // server (error 1969, statement time exceeded).
  std::string db = server().freshDatabase();
  pgtest::writeFile(file("slow.sql"),
                    "CREATE TABLE x (a BIGINT);\n"
                    "INSERT INTO x SELECT COUNT(*) FROM information_schema.COLLATIONS a, "
                    "information_schema.COLLATIONS b, information_schema.COLLATIONS c, "
                    "information_schema.COLLATIONS d;\n");
  auto began = std::chrono::steady_clock::now();
  RunResult r = tool({"load", file("slow.sql")}, db, false, {{"PG_STATEMENT_SECONDS", "1"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "database error 1969 (SQLSTATE 70100)\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));

  // Free space under the floor: the load stops, with what it loaded so far.
  db = server().freshDatabase();
  std::string big = "CREATE TABLE x (a LONGTEXT);\n";
  for (int i = 0; i < 12; ++i) big += "INSERT INTO x VALUES ('" + std::string(1 << 20, 'a') + "');\n";
  big += "CREATE TABLE y (a INT);\n";
  pgtest::writeFile(file("big.sql"), big);
  r = tool({"load", file("big.sql")}, db, false,
           {{"PG_SPACE_PATH", tmp_.path()}, {"PG_KEEP_FREE", "1e18"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "the disk is too full to load the dump\n");
  EXPECT_EQ(server().sqlOK("SHOW TABLES LIKE 'y'", db), "");
  std::string loaded = server().sqlOK("SELECT COUNT(*) FROM x", db);
  EXPECT_LT(std::stoi(loaded), 12);
  // With room enough the same file loads whole.
  db = server().freshDatabase();
  EXPECT_EQ(ok({"load", file("big.sql")}, db, false,
               {{"PG_SPACE_PATH", tmp_.path()}, {"PG_KEEP_FREE", "1"}}),
            "{\"statements\":14}\n");
}

TEST_F(DbTool, RowsAreBatchedNearOneMebibyteAndALongRowStandsAlone) {
  server().sqlOK(
      "CREATE TABLE big (id INT PRIMARY KEY, s LONGTEXT);"
      "INSERT INTO big VALUES (1, 'small'), (2, REPEAT('x', 1536 * 1024)), (3, 'tail');"
      "CREATE TABLE many (id INT PRIMARY KEY, s VARCHAR(600));"
      "INSERT INTO many SELECT seq, REPEAT('y', 500) FROM seq_1_to_5000;",
      db_);
  std::string before = ok({"checksums"});
  ok({"dump", file("db.sql.gz")});
  std::string dump = gunzip(file("db.sql.gz"));

  std::vector<std::string> statements;
  for (size_t at = dump.find("INSERT INTO"); at != std::string::npos;
       at = dump.find("INSERT INTO", at + 1)) {
    statements.push_back(dump.substr(at, dump.find(";\n", at) + 2 - at));
  }
  ASSERT_EQ(count(dump, "INSERT INTO `big`"), 3u);
  EXPECT_TRUE(statements[0].ends_with("VALUES\n(1,'small');\n"));
  EXPECT_GT(statements[1].size(), 1536u * 1024);
  EXPECT_EQ(count(statements[1], "),\n("), 0u) << "the long row shares its INSERT";
  EXPECT_TRUE(statements[2].ends_with("VALUES\n(3,'tail');\n"));
  // 5000 rows of about 510 bytes: three statements, none beyond the limit.
  ASSERT_EQ(statements.size(), 6u);
  for (size_t i = 3; i < statements.size(); ++i) {
    std::string head = "INSERT INTO `many` (`id`, `s`) VALUES\n";
    ASSERT_TRUE(statements[i].starts_with(head));
    EXPECT_LE(statements[i].size() - head.size() - 2, size_t{1} << 20);
  }
  EXPECT_TRUE(dump.ends_with("-- Corvane Playground dump complete: 2 tables, 5003 rows\n"));

  std::string copy = server().freshDatabase();
  ok({"load", file("db.sql.gz")}, copy);
  EXPECT_EQ(ok({"checksums"}, copy), before);
}

// Two tuples of (1,'x...') and (2,'y...') whose lengths add up to exactly
// BATCH share one statement (the ",\n" between them is not counted); one byte
// more and the second starts its own.
TEST_F(DbTool, BatchLimitCountsTheTuplesOnly) {
  const size_t batch = size_t{1} << 20;
  const size_t half = batch / 2 - 6;  // "(1,'" + text + "')" is 6 bytes more
  server().sqlOK(
      fmt::format("CREATE TABLE fit (id INT PRIMARY KEY, s LONGTEXT);"
                  "INSERT INTO fit VALUES (1, REPEAT('x', {0})), (2, REPEAT('y', {0}));"
                  "CREATE TABLE spills (id INT PRIMARY KEY, s LONGTEXT);"
                  "INSERT INTO spills VALUES (1, REPEAT('x', {0})), (2, REPEAT('y', {1}));",
                  half, half + 1),
      db_);
  ok({"dump", file("db.sql.gz")});
  std::string dump = gunzip(file("db.sql.gz"));
  EXPECT_EQ(count(dump, "INSERT INTO `fit`"), 1u);
  EXPECT_NE(dump.find("INSERT INTO `fit` (`id`, `s`) VALUES\n(1,'" + std::string(half, 'x') +
                      "'),\n(2,'" + std::string(half, 'y') + "');\n"),
            std::string::npos);
  EXPECT_EQ(count(dump, "INSERT INTO `spills`"), 2u);
  EXPECT_NE(dump.find("');\nINSERT INTO `spills` (`id`, `s`) VALUES\n(2,'"), std::string::npos);
}

// A large table's plain keys are built after its rows; every other table
// goes in as written. Whichever way, the loaded database dumps to the very
// bytes it was loaded from. What the loader sent is read from the server's
// general log.
TEST_F(DbTool, LargeTablesGetTheirPlainKeysAfterTheirRowsAndEndAsWritten) {
  struct Shape {
    const char* table;
    const char* definition;  // what follows the columns id, a, b, c
    int rows;
    const char* added;  // the ADD clauses, or nullptr: the keys stay in place
  };
  const Shape shapes[] = {
      {"plain", ", PRIMARY KEY (id), UNIQUE KEY u (c), KEY ab (a, b), KEY `b``p` (b(8)))", 40000,
       "ADD KEY `ab` (`a`,`b`), ADD KEY `b``p` (`b`(8))"},
      {"small", ", PRIMARY KEY (id), KEY a (a))", 300, nullptr},
      {"autoinc", ", d INT AUTO_INCREMENT, KEY d_first (d), KEY a (a))", 40000, nullptr},
      {"searched", ", PRIMARY KEY (id), KEY a (a), FULLTEXT KEY f (b))", 40000, nullptr},
      {"commented", ", PRIMARY KEY (id), KEY a (a) COMMENT 'k')", 40000, nullptr},
      {"descending", ", PRIMARY KEY (id), KEY a (a DESC))", 40000, nullptr},
      {"parted", ", PRIMARY KEY (id), KEY a (a)) PARTITION BY HASH (id) PARTITIONS 2", 40000,
       nullptr},
      {"noindex", ", PRIMARY KEY (id))", 40000, nullptr},
  };
  for (const auto& s : shapes) {
    server().sqlOK(fmt::format("CREATE TABLE {0} (id INT NOT NULL, a INT, b VARCHAR(40), c INT{1};"
                               "INSERT INTO {0} (id, a, b, c) SELECT seq, seq % 977, "
                               "CONCAT('v', seq % 101, ' ', LEFT(MD5(seq), 6)), seq "
                               "FROM seq_1_to_{2};",
                               s.table, s.definition, s.rows),
                   db_);
  }
  std::string before = ok({"checksums"});
  ok({"dump", file("db.sql.gz")});
  const std::string dump = gunzip(file("db.sql.gz"));

  std::string copy = server().freshDatabase();
  server().sqlOK("TRUNCATE mysql.general_log; SET GLOBAL log_output = 'TABLE'; "
                 "SET GLOBAL general_log = 1");
  std::string answer = ok({"load", file("db.sql.gz")}, copy);
  server().sqlOK("SET GLOBAL general_log = 0");
  std::string sent = server().sqlOK(
      "SELECT REPLACE(LEFT(argument, 400), '\\n', ' ') FROM mysql.general_log "
      "WHERE command_type = 'Query' AND (argument LIKE '%ALTER TABLE%' "
      "OR argument LIKE '%CREATE TABLE%') ORDER BY event_time");
  server().sqlOK("TRUNCATE mysql.general_log");
  // Every statement of the dump is counted (each ends a line: line feeds in
  // values are escaped), the loader's own are not.
  EXPECT_EQ(answer, fmt::format("{{\"statements\":{}}}\n", count(dump, ";\n")));
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.table);
    const std::string alter =
        fmt::format("SET STATEMENT max_statement_time = 0 FOR ALTER TABLE `{}` ", s.table);
    size_t at = sent.find(alter);
    if (s.added == nullptr) {
      EXPECT_EQ(at, std::string::npos) << sent;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << sent;
    EXPECT_EQ(sent.substr(at + alter.size(), sent.find('\n', at) - at - alter.size()), s.added);
    // The table was made without them.
    size_t made = sent.find(fmt::format("CREATE TABLE `{}` (", s.table));
    ASSERT_NE(made, std::string::npos);
    std::string create = sent.substr(made, sent.find('\n', made) - made);
    EXPECT_EQ(create.find("KEY `ab`"), std::string::npos) << create;
    EXPECT_NE(create.find("UNIQUE KEY `u`"), std::string::npos) << create;
  }
  EXPECT_EQ(ok({"checksums"}, copy), before);
  ok({"dump", file("again.sql.gz")}, copy);
  EXPECT_TRUE(gunzip(file("again.sql.gz")) == dump) << "the loaded tables differ from the dump";

  // A create statement held back for its rows still passes the guard first.
  std::string held = "CREATE TABLE `x` (\n  `a` int(11) DEFAULT NULL,\n  KEY `a` (`a`)\n) "
                     "ENGINE=InnoDB DATA DIRECTORY='" + tmp_.path() + "';\nINSERT INTO `x` VALUES\n(1)";
  for (int i = 2; i < 150000; ++i) held += fmt::format(",\n({})", i);
  held += ";\nCREATE TABLE y (a INT);\n";
  pgtest::writeFile(file("held.sql"), held);
  std::string db = server().freshDatabase();
  refused({"load", file("held.sql")}, 1,
          "the dump puts table files in folders of its own (DATA or INDEX DIRECTORY); it must "
          "hold tables only",
          db);
  EXPECT_EQ(server().sqlOK("SHOW TABLES", db), "");
}

// The rows of a large table whose keys wait go in over several connections
// at once. Each batch is read in the session the dump set up (its character
// set and time zone), a batch that names a variable goes where the variable
// is, and a failing batch ends the load with nothing of what follows its
// table. A table without a primary key, whose rows keep the order they came
// in, is the round trip of LargeTablesGetTheirPlainKeysAfterTheirRowsAndEndAsWritten.
TEST_F(DbTool, RowsOfALargeTableGoInOverSeveralConnectionsInTheDumpsSession) {
  constexpr int kBatches = 4;
  constexpr int kRows = 12000;  // about 600 KiB a batch, past half the limit
  constexpr int kNamed = 2;     // the batch whose rows take @v
  // Rows as the tool writes them; a clash repeats the first batch's ids in
  // the last batch.
  auto dump = [&](bool clash) {
    std::string text =
        "SET NAMES latin1;\nSET time_zone = '+05:00';\nSET @v = 7;\n"
        "CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL,\n"
        "  `s` varchar(40) DEFAULT NULL,\n  `ts` timestamp NULL DEFAULT NULL,\n"
        "  PRIMARY KEY (`id`),\n  KEY `a` (`a`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
        "COLLATE=utf8mb4_unicode_ci;\n";
    for (int b = 0; b < kBatches; ++b) {
      text += "INSERT INTO `t` (`id`, `a`, `s`, `ts`) VALUES\n";
      for (int i = 0; i < kRows; ++i) {
        const int id = (clash && b == kBatches - 1 ? 0 : b * kRows) + i + 1;
        const std::string a = b == kNamed ? "@v" : std::to_string(1000 + id % 5);
        text += fmt::format("({},{},'caf\xe9 {}','2024-01-01 05:00:00'){}\n", id, a, id,
                            i + 1 < kRows ? "," : ";");
      }
    }
    return text + "CREATE TABLE `y` (`a` int(11) DEFAULT NULL);\n";
  };
  auto connections = [&] {
    std::string line = server().sqlOK("SHOW GLOBAL STATUS LIKE 'Connections'");
    return std::stol(line.substr(line.find('\t') + 1));
  };

  pgtest::writeFile(file("rows.sql"), dump(false));
  const long before = connections();
  EXPECT_EQ(ok({"load", file("rows.sql")}), fmt::format("{{\"statements\":{}}}\n", kBatches + 5));
  // The tool's own connections, less the one that asks.
  EXPECT_GT(connections() - before - 1, 1) << "the rows went over one connection";
  const std::string all = std::to_string(kBatches * kRows);
  EXPECT_EQ(server().sqlOK("SET time_zone = '+00:00'; SELECT COUNT(*) FROM t "
                           "WHERE ts = '2024-01-01 00:00:00'", db_),
            all + "\n");
  EXPECT_EQ(server().sqlOK("SELECT COUNT(*) FROM t WHERE HEX(s) = "
                           "CONCAT('636166C3A920', HEX(CAST(id AS CHAR)))", db_),
            all + "\n");
  EXPECT_EQ(server().sqlOK("SELECT COUNT(*) FROM t WHERE a = 7", db_),
            std::to_string(kRows) + "\n");
  EXPECT_EQ(server().sqlOK("SELECT MIN(id), MAX(id) FROM t WHERE a = 7", db_),
            fmt::format("{}\t{}\n", kNamed * kRows + 1, (kNamed + 1) * kRows));
  EXPECT_NE(server().sqlOK("SHOW CREATE TABLE t", db_).find("KEY `a` (`a`)"), std::string::npos);
  EXPECT_EQ(server().sqlOK("SHOW TABLES LIKE 'y'", db_), "y\n");

  const std::string db = server().freshDatabase();
  pgtest::writeFile(file("clash.sql"), dump(true));
  refused({"load", file("clash.sql")}, 2, "database error 1062 (SQLSTATE 23000)", db);
  EXPECT_EQ(server().sqlOK("SHOW TABLES LIKE 'y'", db), "");

  // The keys are built beside what follows; a transaction the dump leaves
  // open on the table (undone when the load's connection ends, as one at a
  // time would leave it) does not keep the build from its end.
  const std::string open = server().freshDatabase();
  pgtest::writeFile(file("open.sql"),
                    dump(false) + "BEGIN;\nINSERT INTO `t` (`id`, `a`) VALUES (999999, 1);\n");
  EXPECT_EQ(ok({"load", file("open.sql")}, open),
            fmt::format("{{\"statements\":{}}}\n", kBatches + 7));
  EXPECT_EQ(server().sqlOK("SELECT COUNT(*) FROM t", open), all + "\n");
  EXPECT_NE(server().sqlOK("SHOW CREATE TABLE t", open).find("KEY `a` (`a`)"), std::string::npos);
}

// Which create statements have their plain keys built after the rows, and
// the statement and ADD clauses that do it; null: the statement as it stands.
TEST_F(DbTool, OnlyCreateStatementsAsTheServerWritesThemLoseTheirKeysForALoad) {
  const std::string head = "CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL,\n";
  const std::string foot = "\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  const std::pair<std::string, pg::Json> cases[] = {
      {head + "  PRIMARY KEY (`id`),\n  KEY `a` (`a`),\n  KEY `b` (`a`,`id`)" + foot,
       pg::Json::array({"CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT "
                        "NULL,\n  PRIMARY KEY (`id`)" + foot,
                        "ADD KEY `a` (`a`), ADD KEY `b` (`a`,`id`)"})},
      // Names with backticks, a prefix length, the statement's own leading line feed.
      {"\n" + head + "  `b``c` text,\n  KEY `k``1` (`b``c`(12))" + foot,
       pg::Json::array({"CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT "
                        "NULL,\n  `b``c` text" + foot,
                        "ADD KEY `k``1` (`b``c`(12))"})},
      {head + "  PRIMARY KEY (`id`)" + foot, nullptr},
      // A string over a line end may hold what looks like a key line.
      {head + "  `s` varchar(9) DEFAULT 'x,\n  KEY `a` (`a`),\n  y',\n  PRIMARY KEY (`id`)" + foot,
       nullptr},
      {head + "  `s` varchar(9) DEFAULT 'x\\\n  KEY `a` (`a`)',\n  PRIMARY KEY (`id`)" + foot,
       nullptr},
      {head + "  PRIMARY KEY (`id`) /* c */,\n  KEY `a` (`a`)" + foot, nullptr},
      {head + "  KEY `a` (`a`) USING BTREE" + foot, nullptr},
      {head + "  KEY `a` (`a`),\n  CONSTRAINT `f` FOREIGN KEY (`a`) REFERENCES `u` (`id`)" + foot,
       nullptr},
      {"CREATE TABLE `t` (\n  `id` int(11) NOT NULL AUTO_INCREMENT,\n  KEY `id` (`id`)" + foot,
       nullptr},
      {head + "  KEY `a` (`a`)\n) ENGINE=InnoDB\n PARTITION BY HASH (`id`)\nPARTITIONS 2", nullptr},
      {head + "  KEY `a` (`a`)" + foot + " COMMENT='--'", nullptr},
      {head + "  KEY `a` (`a`)" + foot + " COMMENT='#'", nullptr},
  };
  std::vector<std::string> creates;
  for (const auto& c : cases) creates.push_back(c.first);
  std::vector<std::string> answers =
      partsEach("defer.php",
                "foreach (json_decode(stream_get_contents(STDIN), true) as $text)\n"
                "  echo json_encode(deferredKeys($text)), \"\\n\";\n",
                creates);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(pg::Json::parse(answers[i]), cases[i].second);
  }
}

// The rows of a table's INSERT statements, one tuple each, in order (a
// tuple of numbers never holds a line feed).
std::vector<std::string> tuplesOf(const std::string& dump, const std::string& table) {
  std::vector<std::string> out;
  const std::string head = "INSERT INTO `" + table + "` (";
  for (size_t at = dump.find(head); at != std::string::npos; at = dump.find(head, at + 1)) {
    size_t line = dump.find('\n', at) + 1;
    for (;;) {
      size_t end = dump.find('\n', line);
      std::string tuple = dump.substr(line, end - line);
      const bool last = tuple.ends_with(");");
      tuple.pop_back();
      out.push_back(tuple);
      line = end + 1;
      if (last) break;
    }
  }
  return out;
}

// A table of numbers only has its tuples written by the server; the text must
// be what the tool writes for the same values next to a text column, and the
// statements must break where the tool's own rule breaks them.
TEST_F(DbTool, TablesOfNumbersAreWrittenAsEveryOtherTable) {
  const std::string columns =
      "id INT NOT NULL PRIMARY KEY, ti TINYINT, su SMALLINT UNSIGNED, mi MEDIUMINT, "
      "z INT(6) ZEROFILL, bu BIGINT UNSIGNED, bs BIGINT, n DECIMAL(30,10), f FLOAT, d DOUBLE, "
      "fd DOUBLE(10,3), bits BIT(7), y YEAR, ok BOOL, g BIGINT AS (id * 3) PERSISTENT";
  const std::string values =
      "(1, -128, 65535, -8388608, 42, 18446744073709551615, -9223372036854775808,"
      " -0.0000000001, 1.2345678, 3.141592653589793, 1234567.125, b'1010101', 2024, TRUE),"
      "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      "(3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b'0', 1901, FALSE),"
      "(4, 127, 1, 1, 999999, 1, 9223372036854775807, 99999999999999999999.9999999999,"
      " -3.4e38, 1e300, -0.001, b'1111111', 2155, NULL),"
      "(5, 1, 2, 3, 4, 5, 6, 7.5, 1e-30, 1e-300, 0.5, b'1', 1999, 1),"
      "(6, 1, 2, 3, 4, 5, 6, 0.1, 0.1, 0.1, 0.1, b'10', 2000, 0),"
      "(7, 1, 2, 3, 4, 5, 6, -1, 16777217, 123456789012345678901234567890, 1e6, b'11', 2001, 1)";
  // Enough rows for several statements; the values vary in length.
  const std::string generated =
      "SELECT seq + 100, seq % 128, seq % 65536, seq * 7, seq % 1000000, seq * 104729, -seq,"
      " seq / 7, seq / 3, seq / 11, seq / 13, seq % 128, 1901 + seq % 250,"
      " IF(seq % 3 = 0, NULL, seq % 2) FROM seq_1_to_60000";
  const std::string list = "(id, ti, su, mi, z, bu, bs, n, f, d, fd, bits, y, ok)";
  server().sqlOK("CREATE TABLE nums (" + columns + "); INSERT INTO nums " + list + " VALUES " +
                     values + "; INSERT INTO nums " + list + " " + generated + ";" +
                     "CREATE TABLE with_text (" + columns + ", s CHAR(1)); INSERT INTO with_text " +
                     list + " SELECT " + list.substr(1, list.size() - 2) + " FROM nums;" +
                     "UPDATE with_text SET s = 'x';",
                 db_);
  ok({"dump", file("db.sql.gz")});
  const std::string dump = gunzip(file("db.sql.gz"));

  std::vector<std::string> byServer = tuplesOf(dump, "nums");
  std::vector<std::string> byTool = tuplesOf(dump, "with_text");
  ASSERT_EQ(byServer.size(), 60007u);
  ASSERT_EQ(byTool.size(), byServer.size());
  for (size_t i = 0; i < byTool.size(); ++i) {
    ASSERT_TRUE(byTool[i].ends_with(",'x')")) << byTool[i];
    ASSERT_EQ(byServer[i], byTool[i].substr(0, byTool[i].size() - 5) + ")") << "row " << i;
  }
  // A few values written out, so that both ways being wrong alike shows too.
  EXPECT_EQ(byServer[0],
            "(1,-128,65535,-8388608,000042,18446744073709551615,-9223372036854775808,"
            "-0.0000000001,1.2345677614212036,3.141592653589793,1234567.125,85,2024,1)");
  EXPECT_EQ(byServer[1], "(2,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL)");

  // Statements close before their tuples would pass 1 MiB, as everywhere.
  size_t expected = 0, used = 0;
  for (const auto& t : byServer) {
    if (used == 0 || used + t.size() > (size_t{1} << 20)) {
      ++expected;
      used = t.size();
    } else {
      used += t.size() + 2;
    }
  }
  EXPECT_GT(expected, 2u);
  EXPECT_EQ(count(dump,
                  "INSERT INTO `nums` (`id`, `ti`, `su`, `mi`, `z`, `bu`, `bs`, `n`, `f`, "
                  "`d`, `fd`, `bits`, `y`, `ok`) VALUES\n"),
            expected);

  std::string copy = server().freshDatabase();
  ok({"load", file("db.sql.gz")}, copy);
  // Every value back as it was. (CHECKSUM TABLE of a table with BIT and
  // generated columns differs from one run of it to the next on this server,
  // so the values are compared.)
  std::string same;
  for (const char* c :
       {"id", "ti", "su", "mi", "z", "bu", "bs", "n", "f", "d", "fd", "bits", "y", "ok", "g"}) {
    same += fmt::format("{}a.{} <=> b.{}", same.empty() ? "" : " AND ", c, c);
  }
  for (const char* t : {"nums", "with_text"}) {
    EXPECT_EQ(server().sqlOK(fmt::format("SELECT COUNT(*) FROM {0}.{2} a JOIN {1}.{2} b ON {3}",
                                         db_, copy, t, same)),
              "60007\n")
        << t;
  }
}

// A copy on the server must leave in the scratch database what loading the
// dump there left: the same dump of it, byte for byte.
TEST_F(DbTool, CopyLeavesWhatLoadingTheDumpLeaves) {
  server().sqlOK(kTricky, db_);
  server().sqlOK(
      "CREATE TABLE a_parent (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20)) "
      "AUTO_INCREMENT=3;"
      "CREATE TABLE z_child (id INT PRIMARY KEY, parent INT, FOREIGN KEY (parent) "
      "REFERENCES a_parent (id) ON DELETE CASCADE);"
      "INSERT INTO a_parent (name) VALUES ('one'), ('two'), ('three'), ('four');"
      "DELETE FROM a_parent WHERE name = 'four';"
      "INSERT INTO z_child VALUES (1, 3), (2, 4), (3, NULL);"
      "CREATE TABLE heap_of (x INT, y TEXT) ENGINE=MyISAM;"
      "INSERT INTO heap_of VALUES (3, 'c'), (1, 'a'), (2, NULL);"
      "CREATE TABLE only_generated (g INT AS (1) VIRTUAL);"
      "INSERT INTO only_generated () VALUES (), (), ();"
      "CREATE TABLE nums_only (id BIGINT PRIMARY KEY, f FLOAT, b BIT(3));"
      "INSERT INTO nums_only SELECT seq, seq / 9, seq % 8 FROM seq_1_to_3000;"
      "CREATE TABLE `odd ``name`` é` (`we;ird` VARCHAR(10) COMMENT 'it''s', t TIMESTAMP "
      "NOT NULL DEFAULT CURRENT_TIMESTAMP) COMMENT='a ; comment';"
      "INSERT INTO `odd ``name`` é` VALUES ('x', '2020-02-02 02:02:02');"
      "CREATE VIEW z_inner AS SELECT x FROM heap_of WHERE x > 1;"
      "CREATE VIEW a_outer AS SELECT x * 10 AS y FROM z_inner;",
      db_);
  // As export did it: load the dump into a database of its own, dump that.
  const std::string scratch = "corvane_export_abcdefgh1234";
  const auto [want, got, log] = copyBesideLoad(scratch);
  EXPECT_NE(want.find("AUTO_INCREMENT=7"), std::string::npos) << "the counter past a gap";
  EXPECT_NE(want.find("INSERT INTO `only_generated` () VALUES\n(),\n(),\n();"), std::string::npos);
  expectSameText(got, want);
  EXPECT_EQ(pgtest::readFile(file("copied.sql.gz")), pgtest::readFile(file("loaded.sql.gz")));
  EXPECT_EQ(server().sqlOK("SELECT y FROM a_outer ORDER BY y", scratch), "20\n30\n");

  // Only into a scratch database, and never from one that a dump refuses.
  refused({"copy", "site"}, 1, "not a scratch database name", db_, true);
  server().sqlOK("CREATE TRIGGER tr BEFORE INSERT ON heap_of FOR EACH ROW SET NEW.x = 1;", db_);
  const std::string other = "corvane_export_abcdefgh5678";
  ok({"createdb", other}, "mysql", true);
  refused({"copy", other}, 1,
          "the database has triggers, routines or events, which this dump does not support", db_,
          true);
  EXPECT_EQ(server().sqlOK("SHOW TABLES", other), "");
}

// Tables of several MiB: rows of 40,000 generated values, in the shapes a
// site's large tables take (a counter past a gap with rows deleted and
// changed, no primary key, a foreign key into a small table, a full-text
// index, another engine), and two small tables whose keys name each other.
constexpr const char* kLargeTables = R"SQL(
CREATE TABLE a_parent (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20));
INSERT INTO a_parent (name) VALUES ('one'), ('two'), ('three');
CREATE TABLE big_auto (id INT AUTO_INCREMENT PRIMARY KEY, owner INT NOT NULL,
  title VARCHAR(100) NOT NULL, body TEXT, KEY (owner), KEY owner_title (owner, title(10)));
INSERT INTO big_auto (owner, title, body) SELECT seq % 977, CONCAT('Item ', seq, ' it''s'),
  REPEAT(MD5(seq), 3) FROM seq_1_to_40000;
DELETE FROM big_auto WHERE id > 39990 OR id % 13 = 0;
UPDATE big_auto SET title = CONCAT(title, ' changed') WHERE id % 7 = 0;
CREATE TABLE big_heap (a INT, b VARCHAR(200), KEY (a)) ENGINE=InnoDB;
INSERT INTO big_heap SELECT seq * 7919 % 40000, REPEAT(SHA2(seq, 256), 2) FROM seq_1_to_40000;
CREATE TABLE big_child (id INT PRIMARY KEY, parent INT, pad VARCHAR(200),
  FOREIGN KEY (parent) REFERENCES a_parent (id) ON DELETE CASCADE);
INSERT INTO big_child SELECT seq, seq % 3 + 1, REPEAT(MD5(seq), 5) FROM seq_1_to_40000;
CREATE TABLE big_words (id INT PRIMARY KEY, words TEXT, FULLTEXT KEY (words));
INSERT INTO big_words SELECT seq, REPEAT(CONCAT(MD5(seq), ' '), 4) FROM seq_1_to_40000;
CREATE TABLE big_myisam (id INT PRIMARY KEY, pad VARCHAR(200)) ENGINE=MyISAM;
INSERT INTO big_myisam SELECT seq, REPEAT(MD5(seq), 5) FROM seq_1_to_40000;
SET FOREIGN_KEY_CHECKS = 0;
CREATE TABLE m_one (id INT PRIMARY KEY, other INT, FOREIGN KEY (other) REFERENCES m_two (id));
CREATE TABLE m_two (id INT PRIMARY KEY, one INT, FOREIGN KEY (one) REFERENCES m_one (id));
INSERT INTO m_one VALUES (1, 2), (2, 1);
INSERT INTO m_two VALUES (1, 1), (2, 2);
SET FOREIGN_KEY_CHECKS = 1;
)SQL";

// Large InnoDB tables reach the copy as their own files: the copy must still
// leave what loading the dump leaves, byte for byte (counters, rows deleted
// but not yet purged, rows without a primary key in their order), and the
// server's log says which tables took a file (it names the table the file
// came from): those whose file holds only their rows and keys, joined to no
// other table by a foreign key.
TEST_F(DbTool, CopyOfLargeTablesAsFilesLeavesWhatLoadingTheDumpLeaves) {
  server().sqlOK(kTricky, db_);
  server().sqlOK(kLargeTables, db_);
  const std::string scratch = "corvane_export_largefiles01";
  const auto [want, got, log] = copyBesideLoad(scratch);
  EXPECT_NE(want.find("AUTO_INCREMENT=4"), std::string::npos) << "a counter of a small table";
  expectSameText(got, want);
  struct Case {
    const char* table;
    bool asFile;
  };
  for (const Case& c : {Case{"big_auto", true}, Case{"big_heap", true}, Case{"big_child", false},
                        Case{"big_words", false}, Case{"big_myisam", false},
                        Case{"a_parent", false}}) {
    SCOPED_TRACE(c.table);
    const std::string imported =
        "Importing tablespace for table '" + db_ + "/" + c.table + "'";
    EXPECT_EQ(log.find(imported) != std::string::npos, c.asFile) << log.substr(0, 2000);
  }
  // The files the copy made are the tables' own now: none is left over in
  // either folder, and the scratch database goes as any other.
  for (const std::string& folder : {server().dir() + "/data/" + scratch,
                                    server().dir() + "/data/" + db_}) {
    auto names = pg::listDir(folder);
    ASSERT_TRUE(names) << folder;
    for (const auto& n : *names) EXPECT_FALSE(n.ends_with(".cfg")) << folder << "/" << n;
  }
  ok({"dropdb", scratch}, "mysql", true);
  EXPECT_FALSE(pgtest::exists(server().dir() + "/data/" + scratch));
  // The copy is a table like any other: the cascade of its key still works.
  EXPECT_EQ(server().sqlOK("SELECT COUNT(*) FROM big_child", db_), "40000\n");
}

// A table file that is a link (put there by whatever else runs as the
// server's account) is never read through: that table's rows are copied,
// and the copy is still what loading the dump leaves.
TEST_F(DbTool, CopyNeverReadsATableFileThroughALink) {
  server().sqlOK(kLargeTables, db_);
  const std::string data = server().dir() + "/data/";
  const std::string ibd = data + db_ + "/big_heap.ibd";
  ASSERT_EQ(::rename(ibd.c_str(), (data + "moved-big_heap.ibd").c_str()), 0);
  ASSERT_EQ(::symlink("../moved-big_heap.ibd", ibd.c_str()), 0);
  const std::string answer = ok({"dump", file("source.sql.gz")});
  const std::string scratch = "corvane_export_linkedfile1";
  ok({"createdb", scratch}, "mysql", true);
  const size_t logBefore = pgtest::readFile(server().dir() + "/db.log").size();
  EXPECT_EQ(ok({"copy", scratch}, db_, true), answer);
  const std::string log = pgtest::readFile(server().dir() + "/db.log").substr(logBefore);
  EXPECT_EQ(log.find("Importing tablespace for table '" + db_ + "/big_heap'"), std::string::npos);
  EXPECT_NE(log.find("Importing tablespace for table '" + db_ + "/big_auto'"), std::string::npos);
  ok({"dump", file("copied.sql.gz")}, scratch, true);
  EXPECT_TRUE(gunzip(file("copied.sql.gz")) == gunzip(file("source.sql.gz")));
  struct stat st {};
  ASSERT_EQ(::lstat((data + scratch + "/big_heap.ibd").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ok({"dropdb", scratch}, "mysql", true);
}

// A copy killed while it copied a table's file leaves a scratch table
// without its file, a torn file and the layout's description in the scratch
// folder: the next export's sweep takes all of it.
TEST_F(DbTool, SweepTakesWhatACopyKilledAmidItsFilesLeft) {
  const std::string scratch = "corvane_export_tornfile01";
  ok({"createdb", scratch}, "mysql", true);
  server().sqlOK("CREATE TABLE big (id INT PRIMARY KEY, pad TEXT) ENGINE=InnoDB;"
                 "CREATE TABLE other (id INT PRIMARY KEY) ENGINE=InnoDB;"
                 "ALTER TABLE big DISCARD TABLESPACE;",
                 scratch);
  const std::string folder = server().dir() + "/data/" + scratch;
  pgtest::writeFile(folder + "/big.ibd", std::string(40000, 'x'));
  pgtest::writeFile(folder + "/big.cfg", "torn");
  EXPECT_EQ(ok({"dropscratch"}, "mysql", true), "{}\n");
  EXPECT_FALSE(pgtest::exists(folder));
  EXPECT_EQ(server().sqlOK("SHOW DATABASES LIKE 'corvane%'"), "");
}

// A transaction of the site that changed a large table and stays open past
// the lock's wait: the copy gives up the files, copies the rows once the
// transaction has ended, and is still what a dump taken then holds.
TEST_F(DbTool, CopyWaitsOutAnOpenTransactionWithTheRows) {
  server().sqlOK(kLargeTables, db_);
  // A client of its own on a thread, which says when its change is made.
  const std::string script = file("held.php");
  const std::string changed = file("held.changed");
  pgtest::writeFile(script, R"PHP(<?php
mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
$db = new mysqli('localhost', getenv('PG_USER'), getenv('PG_PASS'), getenv('PG_NAME'), 0,
                 getenv('PG_SOCKET'));
$db->begin_transaction();
$db->query("UPDATE big_auto SET title = 'held-then-committed' WHERE id = 5");
touch($argv[1]);
sleep(4);
$db->commit();
)PHP");
  auto env = server().toolEnv(db_, true);
  env["PHP_INI_SCAN_DIR"] = server().dir() + "/no-scan-folder";
  RunResult heldRun;
  std::thread held([&] {
    heldRun = pgtest::run({server().programs().php, "-c", server().phpIni(), script, changed}, env);
  });
  if (!pgtest::waitFor([&] { return pgtest::exists(changed); }, std::chrono::seconds(30))) {
    held.join();
    FAIL() << "the transaction did not open: " << heldRun.err;
  }
  const std::string scratch = "corvane_export_heldopen001";
  ok({"createdb", scratch}, "mysql", true);
  const size_t logBefore = pgtest::readFile(server().dir() + "/db.log").size();
  const auto began = std::chrono::steady_clock::now();
  const std::string answer = ok({"copy", scratch}, db_, true);
  const auto took = std::chrono::steady_clock::now() - began;
  held.join();
  EXPECT_EQ(heldRun.status, 0) << heldRun.err;
  const std::string log = pgtest::readFile(server().dir() + "/db.log").substr(logBefore);
  EXPECT_EQ(log.find("Importing tablespace"), std::string::npos) << log;
  EXPECT_GE(took, std::chrono::seconds(3)) << "the rows wait for the transaction's end";

  EXPECT_EQ(ok({"dump", file("source.sql.gz")}), answer);
  ok({"dump", file("copied.sql.gz")}, scratch, true);
  const std::string want = gunzip(file("source.sql.gz"));
  const std::string got = gunzip(file("copied.sql.gz"));
  EXPECT_NE(got.find("'held-then-committed'"), std::string::npos);
  expectSameText(got, want);
  ok({"dropdb", scratch}, "mysql", true);
}

TEST_F(DbTool, DatabaseWithATriggerCannotBeDumped) {
  server().sqlOK(
      "CREATE TABLE a (x INT); CREATE TRIGGER tr BEFORE INSERT ON a FOR EACH ROW "
      "SET NEW.x = NEW.x + 1;",
      db_);
  refused({"dump", file("db.sql.gz")}, 1,
          "the database has triggers, routines or events, which this dump does not support");
  EXPECT_FALSE(pgtest::exists(file("db.sql.gz"))) << "refused before the file is opened";
  EXPECT_EQ(ok({"facts"}),
            "{\"tables\":1,\"views\":0,\"triggers\":1,\"routines\":0,\"events\":0}\n");
}

TEST_F(DbTool, DumpReportsAFullDisk) {
  server().sqlOK("CREATE TABLE a (x INT); INSERT INTO a VALUES (1);", db_);
  refused({"dump", "/dev/full"}, 1, "could not write the dump (disk full?)");
}

TEST_F(DbTool, FailureLinesNeverQuoteTheDatabase) {
  const std::string secret = "s3cr3t-TOKEN-9f8e7d6c";
  server().sqlOK(
      "CREATE TABLE k (v VARCHAR(64) PRIMARY KEY); INSERT INTO k VALUES ('" + secret + "');", db_);
  // A duplicate key and a syntax error both make the server quote the value.
  pgtest::writeFile(file("dup.sql"), "INSERT INTO k VALUES ('" + secret + "');\n");
  pgtest::writeFile(file("syntax.sql"), "INSERT INTO k VALUES '" + secret + "';\n");
  refused({"load", file("dup.sql")}, 2, "database error 1062 (SQLSTATE 23000)");
  refused({"load", file("syntax.sql")}, 2, "database error 1064 (SQLSTATE 42000)");
  RunResult login = tool({"facts"}, "", false, {{"PG_PASS", secret}});
  EXPECT_EQ(login.status, 2);
  EXPECT_EQ(login.err, "database error 1045 (SQLSTATE HY000)\n");
  // The server's text, which shows the value, comes only on request.
  RunResult debug = tool({"load", file("dup.sql")}, "", false, {{"PG_DEBUG", "1"}});
  EXPECT_EQ(debug.status, 2);
  EXPECT_NE(debug.err.find(secret), std::string::npos) << debug.err;
  EXPECT_EQ(count(debug.err, "\n"), 1u);
  for (const auto& r :
       {tool({"load", file("dup.sql")}), tool({"load", file("syntax.sql")}), login}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("9f8e"), std::string::npos) << r.err;
  }
}

TEST_F(DbTool, SmallCommandsAnswerAsTheirContractSays) {
  EXPECT_EQ(ok({"checksums"}), "[]\n");
  EXPECT_EQ(ok({"facts"}),
            "{\"tables\":0,\"views\":0,\"triggers\":0,\"routines\":0,\"events\":0}\n");
  refused({"nonsense"}, 1, "unknown command");
  refused({}, 1, "unknown command");
  refused({"load"}, 1, "Undefined array key 2");

  // Scratch databases are made, dropped and swept only under their pattern.
  for (const char* bad :
       {"corvane_export_short", "corvane_export_ABCDEFGH", "mysql", "corvane_export_abcdefgh;drop",
        "corvane_export_0123456789abcdef0123456789abcdef0", "corvane_export_abcdefgh\n"}) {
    SCOPED_TRACE(bad);
    refused({"createdb", bad}, 1, "not a scratch database name", "mysql", true);
    refused({"dropdb", bad}, 1, "not a scratch database name", "mysql", true);
  }
  EXPECT_EQ(ok({"dropscratch"}, "mysql", true), "{}\n");
  EXPECT_EQ(ok({"createdb", "corvane_export_abcd1234"}, "mysql", true), "{}\n");
  EXPECT_EQ(ok({"createdb", "corvane_export_zz99zz99"}, "mysql", true), "{}\n");
  EXPECT_EQ(server().sqlOK("SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                           "WHERE SCHEMA_NAME = 'corvane_export_abcd1234'"),
            "utf8mb4_unicode_ci\n");
  EXPECT_EQ(ok({"dropdb", "corvane_export_abcd1234"}, "mysql", true), "{}\n");
  EXPECT_EQ(ok({"dropdb", "corvane_export_abcd1234"}, "mysql", true), "{}\n");
  server().sqlOK("CREATE DATABASE corvanexexportxkeep");
  EXPECT_EQ(ok({"dropscratch"}, "mysql", true), "{}\n");
  EXPECT_EQ(server().sqlOK("SHOW DATABASES LIKE 'corvane%'"), "corvanexexportxkeep\n");
  server().sqlOK("DROP DATABASE corvanexexportxkeep");
}

const char* kJoomlaUsers = R"SQL(
CREATE TABLE cp_users (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(400) NOT NULL DEFAULT '',
  username VARCHAR(150) NOT NULL DEFAULT '', email VARCHAR(100) NOT NULL DEFAULT '',
  password VARCHAR(100) NOT NULL DEFAULT '', block TINYINT NOT NULL DEFAULT 0,
  sendEmail TINYINT DEFAULT 0, registerDate DATETIME NOT NULL, lastvisitDate DATETIME NULL,
  activation VARCHAR(100) NOT NULL DEFAULT '', params MEDIUMTEXT NOT NULL,
  lastResetTime DATETIME NULL, resetCount INT NOT NULL DEFAULT 0, otpKey VARCHAR(1000) NOT NULL DEFAULT '',
  otep VARCHAR(1000) NOT NULL DEFAULT '', requireReset TINYINT NOT NULL DEFAULT 0,
  authProvider VARCHAR(100) NOT NULL DEFAULT '', UNIQUE KEY (username));
CREATE TABLE cp_user_usergroup_map (user_id INT NOT NULL, group_id INT NOT NULL, PRIMARY KEY (user_id, group_id));
CREATE TABLE cp_session (session_id VARBINARY(192) NOT NULL PRIMARY KEY, userid INT);
)SQL";

TEST_F(DbTool, AdminMakesFindsAndRenamesTheAdministrator) {
  server().sqlOK(kJoomlaUsers, db_);
  std::map<std::string, std::string> env = {{"PG_ADMIN_USER", "boss"},
                                            {"PG_ADMIN_PASS", "Pw-one-1"},
                                            {"PG_ADMIN_EMAIL", "boss@example.test"}};
  EXPECT_EQ(ok({"admin"}, "", false, env), "{\"created\":true,\"blocked\":[]}\n");
  std::string row = server().sqlOK(
      "SELECT id, name, username, email, block, params, LEFT(password, 4) FROM cp_users", db_);
  EXPECT_EQ(row, "1\tPlayground Admin\tboss\tboss@example.test\t0\t{}\t$2y$\n");
  EXPECT_EQ(server().sqlOK("SELECT user_id, group_id FROM cp_user_usergroup_map", db_), "1\t8\n");

  // Found by name: the address stays, the password and block change.
  server().sqlOK(
      "UPDATE cp_users SET block = 1, requireReset = 1, activation = 'x';"
      "INSERT INTO cp_users (id, username, email, registerDate, params) VALUES "
      "(7, 'other', 'o@example.test', NOW(), ''), (5, 'third', 't@example.test', NOW(), '');"
      "INSERT INTO cp_session VALUES ('abc', 7);",
      db_);
  env["PG_ADMIN_EMAIL"] = "new@example.test";
  env["PG_ADMIN_PASS"] = "Pw-two-2";
  env["PG_BLOCK_OTHERS"] = "1";
  EXPECT_EQ(ok({"admin"}, "", false, env),
            "{\"created\":false,\"blocked\":[\"third\",\"other\"]}\n");
  EXPECT_EQ(server().sqlOK("SELECT id, username, email, block, requireReset, activation FROM "
                           "cp_users ORDER BY id; SELECT COUNT(*) FROM cp_session;",
                           db_),
            "1\tboss\tboss@example.test\t0\t0\t\n5\tthird\tt@example.test\t1\t0\t\n"
            "7\tother\to@example.test\t1\t0\t\n0\n");
  std::string hash = server().sqlOK("SELECT password FROM cp_users WHERE id = 1", db_);
  hash = pg::trim(hash);
  RunResult verify = pgtest::runExact(
      {server().programs().php, "-r", "exit(password_verify('Pw-two-2', getenv('H')) ? 0 : 1);"},
      {{"H", hash}});
  EXPECT_EQ(verify.status, 0) << hash;

  // An import names the administrator by id: renamed and readdressed.
  env = {{"PG_ADMIN_USER", "admin2"},
         {"PG_ADMIN_PASS", "Pw-three-3"},
         {"PG_ADMIN_EMAIL", "a2@example.test"},
         {"PG_ADMIN_ID", "7"}};
  EXPECT_EQ(ok({"admin"}, "", false, env), "{\"created\":false,\"blocked\":[]}\n");
  EXPECT_EQ(server().sqlOK("SELECT username, email, block FROM cp_users WHERE id = 7", db_),
            "admin2\ta2@example.test\t0\n");
  EXPECT_EQ(server().sqlOK("SELECT user_id FROM cp_user_usergroup_map ORDER BY user_id", db_),
            "1\n7\n");
}

// A run begun ahead goes on only on the word "go" and a line feed in its
// go-ahead file; anything else leaves the accounts as they were.
TEST_F(DbTool, AdminGoesOnOnlyOnItsGoAhead) {
  server().sqlOK(kJoomlaUsers, db_);
  struct Case {
    const char* what;
    std::optional<std::string> word;  // none: no file at all
    bool goesOn;
  };
  const Case cases[] = {
      {"the word", "go\n", true},
      {"an empty file", "", false},
      {"the word without its line feed", "go", false},
      {"another word", "gone\n", false},
      {"the word twice", "go\ngo\n", false},
      {"no file", std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    server().sqlOK("DELETE FROM cp_users; DELETE FROM cp_user_usergroup_map;", db_);
    const std::string gate = file("go-ahead");
    ::unlink(gate.c_str());
    if (k.word) pgtest::writeFile(gate, *k.word);
    std::map<std::string, std::string> env = {{"PG_ADMIN_USER", "boss"},
                                              {"PG_ADMIN_PASS", "Pw-one-1"},
                                              {"PG_ADMIN_EMAIL", "boss@example.test"},
                                              {"PG_GATE", gate}};
    RunResult r = tool({"admin"}, "", false, env);
    if (k.goesOn) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "{\"created\":true,\"blocked\":[]}\n");
      EXPECT_EQ(server().sqlOK("SELECT username FROM cp_users", db_), "boss\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, k.word ? "the step was called off\n"
                              : "the go-ahead of the step cannot be read\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(server().sqlOK("SELECT COUNT(*) FROM cp_users; SELECT COUNT(*) FROM "
                               "cp_user_usergroup_map",
                               db_),
                "0\n0\n");
    }
  }
}

// The supervisor's side: the run waits, however long, while the work before
// it goes on; proceed() lets it make or set the account with the password
// the credentials name; callOff() and dropping it leave the account alone.
// Nothing of the run stays in tmp/.
TEST_F(DbTool, AdminAheadWaitsForProceedAndTouchesNothingWhenCalledOff) {
  pgtest::TempDir root("pgroot");
  pg::Playground p;
  pg::Config c;
  pg::Credentials cr;
  ASSERT_NO_FATAL_FAILURE(linkedPlayground(root, p, cr));
  cr.admin.username = "admin";
  cr.admin.password = "Pw-ahead-1";
  cr.admin.email = "admin@example.test";
  server().sqlOK(kJoomlaUsers, db_);
  auto verifies = [&](const std::string& password) {
    std::string hash =
        pg::trim(server().sqlOK("SELECT password FROM cp_users WHERE username = 'admin'", db_));
    return pgtest::runExact({server().programs().php, "-r",
                             "exit(password_verify(getenv('P'), getenv('H')) ? 0 : 1);"},
                            {{"H", hash}, {"P", password}})
               .status == 0;
  };
  auto leftovers = [&] {
    auto names = pg::listDir(p.tmpDir());
    return names ? *names : std::vector<std::string>{"<unreadable>"};
  };

  {
    auto ahead = pg::adminAhead(p, c, cr);
    ASSERT_TRUE(ahead) << ahead.error().text();
    // Far longer than a hash takes: the run is still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(server().sqlOK("SELECT COUNT(*) FROM cp_users", db_), "0\n");
    pg::Json answer;
    auto s = ahead->proceed(&answer);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(answer["created"], true);
    EXPECT_TRUE(verifies("Pw-ahead-1"));
    EXPECT_EQ(server().sqlOK("SELECT group_id FROM cp_user_usergroup_map", db_), "8\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  server().sqlOK("UPDATE cp_users SET block = 1", db_);
  cr.admin.password = "Pw-ahead-2";
  {
    auto ahead = pg::adminAhead(p, c, cr);
    ASSERT_TRUE(ahead) << ahead.error().text();
    ahead->callOff();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  {
    // Dropped without a word, as when the work before it fails.
    auto ahead = pg::adminAhead(p, c, cr);
    ASSERT_TRUE(ahead) << ahead.error().text();
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(verifies("Pw-ahead-1"));
  EXPECT_EQ(server().sqlOK("SELECT block FROM cp_users", db_), "1\n");

  // A load beside it, the restore's case: both end, each with its own script.
  auto ahead = pg::adminAhead(p, c, cr);
  ASSERT_TRUE(ahead) << ahead.error().text();
  pg::Json facts;
  auto beside = pg::dbTool(p, c, cr, {}, &facts, {"facts"});
  ASSERT_TRUE(beside) << beside.error().text();
  EXPECT_EQ(facts["tables"], 3);
  auto s = ahead->proceed();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(verifies("Pw-ahead-2"));
  EXPECT_EQ(server().sqlOK("SELECT block FROM cp_users", db_), "0\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A load begun ahead waits before it even connects (its server may still be
// starting), loads on proceed(), gives the load's own failure, and loads
// nothing when called off.
TEST_F(DbTool, LoadAheadWaitsBeforeItConnectsAndLoadsOnlyOnProceed) {
  pgtest::TempDir root("pgroot");
  pg::Playground p;
  pg::Config c;
  pg::Credentials cr;
  ASSERT_NO_FATAL_FAILURE(linkedPlayground(root, p, cr));
  const std::string dump = file("ahead.sql.gz");
  writeGz(dump, "CREATE TABLE ahead (x INT);\nINSERT INTO ahead VALUES (1), (2);\n");
  auto tables = [&] { return server().sqlOK("SHOW TABLES LIKE 'ahead'", db_); };
  {
    auto load = pg::loadAhead(p, c, cr, {}, dump);
    ASSERT_TRUE(load) << load.error().text();
    load->callOff();
  }
  EXPECT_EQ(tables(), "");
  {
    // Before it connects: a wrong password does not fail it while it waits.
    pg::Credentials wrong = cr;
    wrong.database.password = "wrong";
    auto load = pg::loadAhead(p, c, wrong, {}, dump);
    ASSERT_TRUE(load) << load.error().text();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto s = load->proceed();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "database load failed: database error 1045 (SQLSTATE HY000)");
  }
  auto load = pg::loadAhead(p, c, cr, {}, dump);
  ASSERT_TRUE(load) << load.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(tables(), "");
  auto s = load->proceed();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(server().sqlOK("SELECT SUM(x) FROM ahead", db_), "3\n");
  auto names = pg::listDir(p.tmpDir());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{});
}

TEST_F(DbTool, PasswordsChangeBothAccountsAtBothHosts) {
  server().sqlOK(
      "CREATE USER 'copyuser'@'localhost' IDENTIFIED BY 'OldPw1';"
      "CREATE USER 'copyuser'@'127.0.0.1' IDENTIFIED BY 'OldPw1';"
      "GRANT SELECT ON " +
      db_ +
      ".* TO 'copyuser'@'localhost';"
      "CREATE TABLE " +
      db_ + ".cp_session (id INT); INSERT INTO " + db_ + ".cp_session VALUES (1);");
  refused({"passwords"}, 1, "new passwords are missing", "", true);
  const std::string oldRoot = server().rootPassword();
  const std::string newRoot = "NewRoot-" + pg::password(10);
  EXPECT_EQ(
      ok({"passwords"}, "", true,
         {{"PG_DB_USER", "copyuser"}, {"PG_NEW_PASS", "New'Pw\\1"}, {"PG_NEW_ROOT", newRoot}}),
      "{\"changed\":true}\n");
  RunResult asCopy =
      tool({"facts"}, db_, false, {{"PG_USER", "copyuser"}, {"PG_PASS", "New'Pw\\1"}});
  EXPECT_EQ(asCopy.status, 0) << asCopy.err;
  EXPECT_EQ(tool({"facts"}, db_, true).status, 2) << "the old root password still works";
  // Put the old root password back for the other tests.
  EXPECT_EQ(ok({"passwords"}, db_, true,
               {{"PG_PASS", newRoot},
                {"PG_DB_USER", "copyuser"},
                {"PG_NEW_PASS", "x1"},
                {"PG_NEW_ROOT", oldRoot}}),
            "{\"changed\":true}\n");
  EXPECT_EQ(server().sqlOK("SELECT COUNT(*) FROM cp_session", db_), "0\n");
}

// The supervisor's side: a playground folder whose run/db.sock leads to the
// scratch server.
TEST_F(DbTool, DbToolAsRunsTheEmbeddedScriptAndReportsItsLine) {
  pgtest::TempDir root("pgroot");
  pg::Playground p;
  pg::Config c;
  pg::Credentials cr;
  ASSERT_NO_FATAL_FAILURE(linkedPlayground(root, p, cr));

  server().sqlOK("CREATE TABLE a (x INT); INSERT INTO a VALUES (1), (2);", db_);
  pg::Json answer;
  auto s = pg::dbTool(p, c, cr, {}, &answer, {"facts"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(answer["tables"], 1);
  EXPECT_FALSE(pgtest::exists(p.tmpDir() + "/db-tool.php"));

  // An extra entry replaces dbEnv's entry of the same name.
  std::string other = server().freshDatabase();
  s = pg::dbToolAs(p, true, c, cr, {"PG_NAME=" + other}, &answer, {"facts"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(answer["tables"], 0);

  pgtest::writeFile(p.tmpDir() + "/empty.sql", "");
  s = pg::dbTool(p, c, cr, {}, nullptr, {"load", p.tmpDir() + "/empty.sql"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "database load failed: the dump is incomplete");
  EXPECT_FALSE(pgtest::exists(p.tmpDir() + "/db-tool.php"));

  s = pg::dbTool(p, c, cr, {"PG_PASS=wrong"}, nullptr, {"dump", p.tmpDir() + "/x.sql.gz"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "database dump failed: database error 1045 (SQLSTATE HY000)");

  // The line is cut to 300 bytes, short of a split character: the path is
  // quoted by PHP's warning from byte 7 on, so byte 300 falls inside an "é".
  std::string path = "/nonexistentx/";
  for (int i = 0; i < 200; ++i) path += "\xc3\xa9";
  s = pg::dbTool(p, c, cr, {}, nullptr, {"load", path});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "database load failed: gzopen(" + path.substr(0, 299 - 7))
      << s.error().text();
  EXPECT_FALSE(pgtest::exists(p.tmpDir() + "/db-tool.php"));
}

// The supervisor compresses a dump itself, on several threads, from the
// tool's plain text: the text is the tool's own dump byte for byte, the file
// one gzip stream that loads back into the same checksums.
TEST_F(DbTool, TheSupervisorsDumpIsTheToolsTextInOneGzipStream) {
  pgtest::TempDir root("pgroot");
  pg::Playground p;
  pg::Config c;
  pg::Credentials cr;
  ASSERT_NO_FATAL_FAILURE(linkedPlayground(root, p, cr));

  // Wide rows of every kind of value, several compression blocks of text.
  server().sqlOK(
      "CREATE TABLE wide (id INT PRIMARY KEY, t TEXT, f FLOAT, d DOUBLE, dt DATETIME, b BLOB);"
      "INSERT INTO wide SELECT seq, CONCAT('it''s \"', seq, '\";\n', REPEAT(MD5(seq), 3)),"
      " seq / 7, seq / 3, '2024-01-01 00:00:00' + INTERVAL seq MINUTE, UNHEX(SHA2(seq, 256))"
      " FROM seq_1_to_30000;"
      "CREATE TABLE empty_one (x INT);",
      db_);
  const std::string before = ok({"checksums"}, db_);
  ok({"dump", file("tool.sql.gz")}, db_);

  const std::string dump = p.tmpDir() + "/x.sql.gz";
  ASSERT_TRUE(pg::makeDirs(p.tmpDir()));
  auto s = pg::dbTool(p, c, cr, {}, nullptr, {"dump", dump});
  ASSERT_TRUE(s) << s.error().text();
  struct stat st;
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 1 << 20);
  EXPECT_EQ(pgtest::run({"/bin/gzip", "-t", dump}).status, 0);
  EXPECT_TRUE(gunzip(dump) == gunzip(file("tool.sql.gz")));

  std::string copy = server().freshDatabase();
  s = pg::dbTool(p, c, cr, {"PG_NAME=" + copy}, nullptr, {"load", dump});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(ok({"checksums"}, copy), before);

  // A refused dump leaves no file.
  server().sqlOK("CREATE TRIGGER tr BEFORE INSERT ON empty_one FOR EACH ROW SET NEW.x = 1;", db_);
  s = pg::dbTool(p, c, cr, {}, nullptr, {"dump", p.tmpDir() + "/refused.sql.gz"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "database dump failed: the database has triggers, routines or events, which this "
            "dump does not support");
  EXPECT_FALSE(pgtest::exists(p.tmpDir() + "/refused.sql.gz"));
}

// A dump that meets a full disk says so and reports as disk-full by the
// errno the write met; another refusal of the tool stays a plain failure.
TEST_F(DbTool, TheSupervisorsDumpOnAFullDiskIsDiskFull) {
  pgtest::TempDir root("pgroot");
  pg::Playground p;
  pg::Config c;
  pg::Credentials cr;
  ASSERT_NO_FATAL_FAILURE(linkedPlayground(root, p, cr));
  server().sqlOK("CREATE TABLE a (x INT); INSERT INTO a SELECT seq FROM seq_1_to_1000;", db_);

  auto s = pg::dbTool(p, c, cr, {}, nullptr, {"dump", "/dev/full"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "database dump failed: could not write the dump (disk full?)");
  auto info = pg::ExitCode(&s.error());
  EXPECT_EQ(info.code, 15);
  EXPECT_EQ(info.slug, "disk-full");

  pgtest::writeFile(p.tmpDir() + "/empty.sql", "");
  s = pg::dbTool(p, c, cr, {}, nullptr, {"load", p.tmpDir() + "/empty.sql"});
  ASSERT_FALSE(s);
  EXPECT_EQ(pg::ExitCode(&s.error()).code, 1) << s.error().text();
}

TEST_F(DbTool, DbToolAsSaysHowTheRunEndedWhenThereIsNoLine) {
  pgtest::TempDir root("pgroot");
  pg::Playground p;
  p.env.Runtime = root / "runtime";
  p.ID = "pg-0000000000";
  p.Dir = root / "pg";
  pg::Config c;
  pg::Credentials cr;
  // No PHP at all: the start's own error.
  auto s = pg::dbTool(p, c, cr, {}, nullptr, {"facts"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("database facts failed: start ")) << s.error().text();
  // A "PHP" that fails silently: how it ended.
  pgtest::writeFile(root / "runtime/php/.keep", "");
  ASSERT_EQ(::symlink("/bin/false", (root / "runtime/php/php").c_str()), 0);
  s = pg::dbTool(p, c, cr, {}, nullptr, {"facts"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "database facts failed: exit status 1");
  EXPECT_FALSE(pgtest::exists(p.tmpDir() + "/db-tool.php"));
}

TEST(DbEnv, PhpEnvironmentThenTheConnectionInOrder) {
  pg::Playground p;
  p.env.Runtime = "/rt";
  p.ID = "pg-0000000000";
  p.Dir = "/pgs/pg-0000000000";
  pg::Credentials cr;
  cr.database = {"sitedb", "siteacct", "site-pw", "root-pw"};
  pg::Config c;
  auto expect = pg::phpEnv(p);
  ASSERT_FALSE(expect.empty());
  auto site = expect, root = expect;
  for (auto e : {"PG_USER=siteacct", "PG_PASS=site-pw", "PG_NAME=sitedb", "PG_PREFIX=cp_"})
    site.push_back(e);
  for (auto e : {"PG_USER=root", "PG_PASS=root-pw", "PG_NAME=sitedb", "PG_PREFIX=cp_"})
    root.push_back(e);
  auto withSocket = [&](std::vector<std::string> v) {
    v.push_back("PG_SOCKET=" + pg::socketPath(p, "db"));
    return v;
  };
  EXPECT_EQ(pg::dbEnv(p, false, c, cr), withSocket(site));
  EXPECT_EQ(pg::dbEnv(p, true, c, cr), withSocket(root));
  c.ports.db = 3307;
  site.push_back("PG_HOST=127.0.0.1");
  site.push_back("PG_PORT=3307");
  EXPECT_EQ(pg::dbEnv(p, false, c, cr), site);

  // Extra entries replace entries of the same name where they stand.
  EXPECT_EQ(pg::mergeEnv({"A=1", "PG_NAME=x", "B=2"}, {"PG_NAME=y", "C=3", "A=4"}),
            (std::vector<std::string>{"A=4", "PG_NAME=y", "B=2", "C=3"}));
}

}  // namespace

namespace {

// A playground of its own (bundle templates, a runtime of links to the found
// programs), for withDatabase, which starts and stops the real server.
class WithDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pr = pgtest::findDbPrograms();
    ASSERT_EQ(pr.missing, "");
    ASSERT_NE(::geteuid(), 0u) << "mariadbd refuses to run as root";
    const char* rootEnv = std::getenv("CORVANE_PLAYGROUND_ROOT");
    std::string bundle =
        std::string(rootEnv && *rootEnv ? rootEnv : pgtest::sourceDir()) + "/bundle";
    ASSERT_TRUE(pgtest::exists(bundle + "/config/my.cnf.tpl")) << bundle;

    std::string rt = root_ / "runtime";
    std::string share = rt + "/mariadb/share";
    pgtest::writeFile(rt + "/mariadb/bin/.keep", "");
    pgtest::writeFile(rt + "/php/.keep", "");
    pgtest::writeFile(share + "/.keep", "");
    auto link = [](const std::string& to, const std::string& at) {
      ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
    };
    link(pr.mariadbd, rt + "/mariadb/bin/mariadbd");
    link(pr.php, rt + "/php/php");
    link(pr.charsets, share + "/charsets");
    link(pr.share + "/english", share + "/english");
    const char* names[] = {"mariadb_system_tables.sql", "mariadb_performance_tables.sql",
                           "mariadb_system_tables_data.sql", "fill_help_tables.sql",
                           "maria_add_gis_sp_bootstrap.sql"};
    for (size_t i = 0; i < pr.bootstrapScripts.size(); ++i) {
      link(pr.bootstrapScripts[i], share + "/" + names[i]);
    }

    p_.env.Bundle = bundle;
    p_.env.Runtime = rt;
    p_.env.Home = root_ / "home";
    p_.ID = "pg-0000000001";
    p_.Dir = p_.env.Home + "/playgrounds/" + p_.ID;
    cr_.database = {"site", "siteuser", pg::password(16), pg::password(16)};
    ASSERT_TRUE(pg::prepareFolders(p_));
    auto s = pg::bootstrapDatabase(p_, c_, cr_);
    ASSERT_TRUE(s) << s.error().text();
  }
  void TearDown() override { (void)pg::stopProcesses(p_); }

  bool dbRunning() {
    auto db = pg::process(p_, "db");
    return db && db->Alive();
  }

  pgtest::TempDir root_{"pgwith"};
  pg::Playground p_;
  pg::Config c_;
  pg::Credentials cr_;
};

TEST_F(WithDatabase, StartsTheServerForTheFunctionAndStopsItAfter) {
  ASSERT_FALSE(dbRunning());
  pg::Json answer;
  bool ranWithServer = false;
  auto s = pg::withDatabase(p_, c_, cr_, [&]() -> pg::Status {
    ranWithServer = dbRunning();
    return pg::dbTool(p_, c_, cr_, {}, &answer, {"facts"});
  });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(ranWithServer);
  EXPECT_EQ(answer["tables"], 0);
  EXPECT_FALSE(dbRunning());

  // The function's failure is the result, and the server is still stopped.
  s = pg::withDatabase(p_, c_, cr_, [&]() -> pg::Status {
    return pg::dbTool(p_, c_, cr_, {}, nullptr, {"nonsense"});
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "database nonsense failed: unknown command");
  EXPECT_FALSE(dbRunning());
}

TEST_F(WithDatabase, AFailedStartIsTheResultAndTheFunctionNeverRuns) {
  std::string server = p_.env.Runtime + "/mariadb/bin/mariadbd";
  ASSERT_EQ(::unlink(server.c_str()), 0);
  ASSERT_EQ(::symlink("/bin/false", server.c_str()), 0);
  bool ran = false;
  auto s = pg::withDatabase(p_, c_, cr_, [&]() -> pg::Status {
    ran = true;
    return pg::ok();
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().slug(), pg::slug::kDatabaseFailed) << s.error().text();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(dbRunning());
}

TEST_F(WithDatabase, UsesARunningServerAndLeavesItRunning) {
  auto s = pg::startDatabase(p_, c_, cr_);
  ASSERT_TRUE(s) << s.error().text();
  int pid = pg::process(p_, "db")->pid;
  s = pg::withDatabase(
      p_, c_, cr_, [&]() -> pg::Status { return pg::dbTool(p_, c_, cr_, {}, nullptr, {"facts"}); });
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(dbRunning());
  EXPECT_EQ(pg::process(p_, "db")->pid, pid);
}

}  // namespace
