/*
 * Checks how the MariaDB server is configured, initialised, started and probed, without running a
 * real server or a real PHP. Small shell scripts, or a link to the sleeper helper, sit at the
 * paths where the engine looks for those programs. The scripts write their arguments, environment
 * or input to files below the test root, which the tests then read back. The checks follow the
 * life of a server: its argument list, the SQL fed to it once at initialisation, then the login
 * through its socket that decides whether it is ready. Configuration and credentials are passed to
 * each call, so a test varies one of them and keeps the rest.
 */
#include "engine/database.h"
#include "engine/php.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "engine/proc.h"
#include "support/support.h"
#include "unit/engine/services_fixture.h"

namespace {

using pgtest::kID;
using pgtest::modeOf;
using pgtest::ServicesTest;
using pgtest::writeFile;

// ---- server arguments -------------------------------------------------------

std::vector<std::string> fixedArgs(const pg::Playground& p) {
  // These come first in every expected list. MariaDB accepts --no-defaults only as the first
  // argument, so nothing may be put before it.
  std::string base = p.env.Runtime + "/mariadb";
  return {"--no-defaults",
          "--basedir=" + base,
          "--lc-messages-dir=" + base + "/share",
          "--character-sets-dir=" + base + "/share/charsets",
          "--log-error=" + p.Dir + "/logs/db.log",
          "--pid-file=" + p.Dir + "/run/mariadbd.pid",
          "--innodb-log-file-size=48M",
          "--max-connections=40",
          "--skip-log-bin",
          "--skip-name-resolve"};
}

// Four template settings vanish: port, socket, bind-address and skip-networking, each of which
// could open another way in or move the socket. datadir keeps its place but gets the playground's
// own folder. Other settings pass through with their placeholders filled, so {{DB_PORT}} becomes 0
// for a configuration without a database port.
TEST_F(ServicesTest, MariadbArgsFilterTheTemplate) {
  tpl("my.cnf.tpl",
      "[mysqld]\nport = 3306\nsocket = /tmp/evil.sock\nbind-address = 0.0.0.0\n"
      "skip-networking = 0\ndatadir = /var/lib/mysql\ntmpdir = {{TMP}}\n"
      "innodb_buffer_pool_size = 64M\nreport-port = {{DB_PORT}}\nlog = {{PG}}/x\n"
      "x-sock = {{DB_SOCKET}}\nsymbolic-links = 1\n");
  std::string sock = pg::socketPath(pg_, "db");
  auto want = fixedArgs(pg_);
  // All elements of the braced list must have one type, hence the std::string around plain
  // literals. Where an option is repeated the server takes the last one, so --symbolic-links=0
  // beats the template's 1 only because it comes later.
  for (const std::string& a :
       {"--datadir=" + pg_.Dir + "/db", "--tmpdir=" + pg_.Dir + "/tmp",
        std::string("--innodb_buffer_pool_size=64M"), std::string("--report-port=0"),
        "--log=" + pg_.Dir + "/x", "--x-sock=" + sock, std::string("--symbolic-links=1"),
        // after the template, so that the server never honours a table's
        // own DATA or INDEX DIRECTORY whatever the template says
        std::string("--symbolic-links=0"), std::string("--local-infile=0"),
        std::string("--skip-networking"),
        "--socket=" + sock}) {
    want.push_back(a);
  }
  // The whole vector is compared, so a changed order fails as surely as a missing argument.
  EXPECT_EQ(pg::mariadbArgs(pg_, pg::Config{}), want);
}

// The six settings are the data folder, temporary folder, character set, collation, buffer pool
// size and log flushing. The four closing arguments follow them, just as they follow a usable
// template.
TEST_F(ServicesTest, MariadbArgsFallBackToSixSettings) {
  auto want = fixedArgs(pg_);
  for (const std::string& a :
       {"--datadir=" + pg_.Dir + "/db", "--tmpdir=" + pg_.Dir + "/tmp",
        std::string("--character-set-server=utf8mb4"),
        std::string("--collation-server=utf8mb4_unicode_ci"),
        std::string("--innodb_buffer_pool_size=128M"),
        std::string("--innodb_flush_log_at_trx_commit=1"), std::string("--symbolic-links=0"),
        std::string("--local-infile=0"), std::string("--skip-networking"),
        "--socket=" + pg::socketPath(pg_, "db")}) {
    want.push_back(a);
  }
  EXPECT_EQ(pg::mariadbArgs(pg_, pg::Config{}), want) << "missing template";
  // One line that is not a setting discards the whole template, not just that line: the result is
  // again exactly the fallback list.
  tpl("my.cnf.tpl", "datadir = /elsewhere\njust text\n");
  EXPECT_EQ(pg::mariadbArgs(pg_, pg::Config{}), want) << "broken template";
}

TEST_F(ServicesTest, MariadbArgsAlwaysNameTheOwnDataFolder) {
  tpl("my.cnf.tpl", "max_allowed_packet = 64M\n");
  auto args = pg::mariadbArgs(pg_, pg::Config{});
  ASSERT_GE(args.size(), 3u);
  // The template has no datadir, so the engine adds one just before its four closing arguments.
  // That puts it fifth from the end, with --skip-networking second from the end, before the
  // socket.
  EXPECT_EQ(args[args.size() - 5], "--datadir=" + pg_.Dir + "/db");
  EXPECT_EQ(args[args.size() - 2], "--skip-networking");
}

// ---- initialisation ---------------------------------------------------------

pg::Credentials creds() {
  pg::Credentials c;
  // Both passwords contain the same fragment, so one search for it finds a leak of either.
  c.database = {"corvane", "corvane", "Us3rPassw0rdXyz", "R00tPassw0rdAbc"};
  return c;
}

// Fills the share folder with the five SQL scripts that initialisation reads. Each holds just a
// comment with its own name, so the recorded input shows which scripts were sent and in what
// order. The constructor runs before SetUp, so the base fixture must have set env_ in its own
// construction.
class BootstrapTest : public ServicesTest {
 protected:
  BootstrapTest() {
    const char* files[] = {"mariadb_system_tables.sql", "mariadb_performance_tables.sql",
                           "mariadb_system_tables_data.sql", "fill_help_tables.sql",
                           "maria_add_gis_sp_bootstrap.sql"};
    for (const char* f : files) writeFile(share() + f, std::string("-- ") + f);
  }
  std::string share() const { return env_.Runtime + "/mariadb/share/"; }
  std::string seen(const std::string& what) const { return root_.path() + "/seen-" + what; }
  // A server that records its arguments, environment and input, then exits.
  void server(int exitCode) {
    // Arguments are written one per line. cat returns only when its input is closed, so the script
    // ends, and gives its exit status, only after the caller has closed its end of the pipe.
    program("mariadb/bin/mariadbd", "printf '%s\\n' \"$@\" > '" + seen("args") + "'\nenv > '" +
                                        seen("env") + "'\ncat > '" + seen("input") + "'\nexit " +
                                        std::to_string(exitCode) + "\n");
  }
};

TEST_F(BootstrapTest, FeedsScriptsAndAccountsThroughStandardInput) {
  server(0);
  ASSERT_TRUE(pg::bootstrapDatabase(pg_, pg::Config{}, creds()));
  // The data folder must be open to its owner alone.
  EXPECT_EQ(modeOf(pg_.Dir + "/db"), 0700);

  std::string input = pgtest::readFile(seen("input"));
  std::string want =
      "create database if not exists mysql;\nuse mysql;\n"
      "-- mariadb_system_tables.sql\n-- mariadb_performance_tables.sql\n"
      "-- mariadb_system_tables_data.sql\n-- fill_help_tables.sql\n"
      "-- maria_add_gis_sp_bootstrap.sql\n"
      "FLUSH PRIVILEGES;\n"
      "DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host NOT IN "
      "('localhost', '127.0.0.1'));\n"
      "FLUSH PRIVILEGES;\n"
      "ALTER USER 'root'@'localhost' IDENTIFIED BY 'R00tPassw0rdAbc';\n"
      "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY 'R00tPassw0rdAbc';\n"
      "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n"
      "CREATE DATABASE corvane CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n"
      "CREATE USER 'corvane'@'localhost' IDENTIFIED BY 'Us3rPassw0rdXyz';\n"
      "CREATE USER 'corvane'@'127.0.0.1' IDENTIFIED BY 'Us3rPassw0rdXyz';\n"
      "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, REFERENCES, INDEX, ALTER, CREATE "
      "TEMPORARY TABLES, LOCK TABLES, CREATE VIEW, SHOW VIEW, DELETE HISTORY ON corvane.* TO "
      "'corvane'@'localhost';\n"
      "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, REFERENCES, INDEX, ALTER, CREATE "
      "TEMPORARY TABLES, LOCK TABLES, CREATE VIEW, SHOW VIEW, DELETE HISTORY ON corvane.* TO "
      "'corvane'@'127.0.0.1';\n"
      "FLUSH PRIVILEGES;\n";
  EXPECT_EQ(input, want);

  std::string args = pgtest::readFile(seen("args"));
  // The argument list must end with these two, each on its own line as the script printed them.
  EXPECT_TRUE(args.ends_with("--bootstrap\n--log-error=" + pg_.Dir + "/logs/db.log\n")) << args;
  std::string env = pgtest::readFile(seen("env"));
  EXPECT_NE(env.find("TMPDIR=" + pg_.Dir + "/tmp\n"), std::string::npos);
  // Neither password travels anywhere but the standard input.
  for (const std::string& where : {args, env}) {
    EXPECT_EQ(where.find("Passw0rd"), std::string::npos);
  }
}

TEST_F(BootstrapTest, FailuresAreReported) {
  // The script reads all its input before it exits with 3, so the failure comes from the exit
  // status alone, which the message must repeat.
  server(3);
  auto s = pg::bootstrapDatabase(pg_, pg::Config{}, creds());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 14);
  EXPECT_EQ(s.error().slug(), "database-failed");
  EXPECT_EQ(s.error().text(), "the database could not be initialised (exit status 3), see " +
                                  pg_.Dir + "/logs/db.log");

  // A missing script ends the writing; the server still ends (its input is closed).
  server(0);
  // The script now exits with 0, so the error can only come from the file that could not be read,
  // and a clean exit must not hide it.
  std::filesystem::remove(share() + "fill_help_tables.sql");
  s = pg::bootstrapDatabase(pg_, pg::Config{}, creds());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("fill_help_tables.sql"), std::string::npos);
  // FLUSH is the first word sent after the scripts, so its absence shows that no account statement
  // followed an incomplete set of tables.
  EXPECT_EQ(pgtest::readFile(seen("input")).find("FLUSH"), std::string::npos);
}

TEST_F(BootstrapTest, CredentialsThatCouldChangeTheStatementsAreRefused) {
  server(0);
  // The password goes between single quotes in the SQL. A quote would end the string early and a
  // backslash would change the meaning of the character after it. An empty password and one with a
  // space are refused as well.
  for (auto bad : {"x'; DROP DATABASE mysql; --", "", "a b", "a\\b"}) {
    auto c = creds();
    c.database.password = bad;
    auto s = pg::bootstrapDatabase(pg_, pg::Config{}, c);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().code(), 14);
  }
  EXPECT_FALSE(pgtest::exists(seen("input")));  // the server was never started
}

// ---- the readiness probe ----------------------------------------------------

TEST_F(ServicesTest, ProbeRunsNoPhpUntilTheSocketExistsAndPassesSecretsInTheEnvironment) {
  tpl("php.ini.tpl", "memory_limit = 256M\n");
  ASSERT_TRUE(pg::writePHPConfig(pg_));
  std::string seen = root_.path() + "/seen";
  program("php/php", "printf '%s\\n' \"$@\" > '" + seen + "-args'\nenv > '" + seen +
                         "-env'\nexit ${PROBE_EXIT:-0}\n");
  // There is no socket file yet, so the answer is no and the PHP script leaves no trace.
  EXPECT_FALSE(pg::dbAnswers(pg_, pg::Config{}, creds()));
  EXPECT_FALSE(pgtest::exists(seen + "-args"));

  // An empty ordinary file is enough here: the probe looks for the path, and the login itself is
  // left to PHP, whose script exits with 0.
  writeFile(pg::socketPath(pg_, "db"), "");
  EXPECT_TRUE(pg::dbAnswers(pg_, pg::Config{}, creds()));
  std::string args = pgtest::readFile(seen + "-args");
  EXPECT_TRUE(args.starts_with("-c\n" + pg::phpIniPath(pg_) + "\n-r\n")) << args;
  EXPECT_EQ(args.find("Passw0rd"), std::string::npos);
  std::string env = pgtest::readFile(seen + "-env");
  // The newline at the end of each string makes the value match to its end, so a longer value
  // would not pass.
  for (const std::string& e :
       {std::string("PG_USER=corvane\n"), std::string("PG_PASS=Us3rPassw0rdXyz\n"),
        std::string("PG_NAME=corvane\n"), "PG_SOCKET=" + pg::socketPath(pg_, "db") + "\n",
        std::string("PHP_INI_SCAN_DIR=\n")}) {
    EXPECT_NE(env.find(e), std::string::npos) << e;
  }
  EXPECT_EQ(env.find("PG_HOST"), std::string::npos);

  // The exit status of PHP is the whole answer: with the socket path still there, 1 means no.
  program("php/php", "exit 1\n");
  EXPECT_FALSE(pg::dbAnswers(pg_, pg::Config{}, creds()));
}

// The login is tried by a PHP started with the server, which waits for the
// socket itself: once the socket is there its answer ends the wait, with no
// second PHP run. A server that ends while that PHP waits fails the wait at
// once, and the PHP is ended with it.
TEST_F(ServicesTest, TheEarlyLoginWaitsForTheSocketAndEndsWithAServerThatDied) {
  tpl("php.ini.tpl", "memory_limit = 256M\n");
  // A process started through a link has the link's target as its executable, so the later counts
  // need the resolved path.
  std::string sleeper = std::filesystem::canonical(pgtest::helperPath("sleeper"));
  ASSERT_TRUE(pg::makeDirs(env_.Runtime + "/mariadb/bin"));
  std::filesystem::create_symlink(sleeper, env_.mariadbd());
  ASSERT_TRUE(pg::makeDirs(pg_.dbDir()));
  const std::string seen = root_.path() + "/seen";
  // As the real early login: tells on descriptor 3 that it still waits.
  program("php/php", "echo $$ > '" + seen + "-pid'\necho started >> '" + seen +
                         "'\n"
                         "while [ ! -e \"$PG_SOCKET\" ]; do printf . >&3 || exit 1; sleep 0.01; done\n"
                         "echo answered >> '" + seen + "'\nexit 0\n");
  const std::string sock = pg::socketPath(pg_, "db");
  {
    auto db = pg::spawnDatabase(pg_, pg::Config{}, creds());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(pgtest::waitFor([&] { return pgtest::readFile(seen) == "started\n"; }));
    // Time for several rounds of the script's loop, so an answer given too early would already be
    // in the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pgtest::readFile(seen), "started\n") << "answered before the socket was there";
    // The sleeper makes no socket, so the test creates the path that the waiting PHP looks for.
    writeFile(sock, "");
    ASSERT_TRUE(pg::awaitDatabase(pg_, pg::Config{}, creds(), *db));
    EXPECT_EQ(pgtest::readFile(seen), "started\nanswered\n");
    ::kill(db->process().pid, SIGKILL);
  }
  ASSERT_TRUE(pgtest::waitFor([&] { return pgtest::processesRunning(sleeper, pg_.dbDir()) == 0; }));

  ::unlink(sock.c_str());
  ::unlink(seen.c_str());
  // With the socket path gone the next PHP has to wait again, and with the old record gone its
  // lines start afresh.
  auto t0 = std::chrono::steady_clock::now();
  {
    auto db = pg::spawnDatabase(pg_, pg::Config{}, creds());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(pgtest::waitFor([&] { return pgtest::readFile(seen) == "started\n"; }));
    ::kill(db->process().pid, SIGKILL);
    // The socket never appears in this half, so only the death of the server can end the wait with
    // this message.
    auto s = pg::awaitDatabase(pg_, pg::Config{}, creds(), *db);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), 14);
    EXPECT_NE(s.error().text().find("the database ended while starting"), std::string::npos)
        << s.error().text();
  }
  // A generous bound that still tells an immediate failure from a wait that ran to a long time
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The PHP that waited is gone with the wait (reaped: its number no longer
  // names a process), and never answered.
  const int waited = std::atoi(pgtest::readFile(seen + "-pid").c_str());
  // An empty or missing file would give 0, and kill with 0 addresses the caller's own process
  // group. Signal 0 sends nothing and only asks whether the process exists; one that ended but was
  // not reaped would still count.
  ASSERT_GT(waited, 1);
  EXPECT_NE(::kill(waited, 0), 0);
  EXPECT_EQ(pgtest::readFile(seen), "started\n");
}

TEST_F(ServicesTest, RecordsWithADatabasePortAreRefused) {
  std::string seen = root_.path() + "/seen";
  program("php/php", "touch '" + seen + "'\nexit 0\n");
  // The socket path exists and PHP would answer yes, so the port in the record is the only reason
  // left for a refusal.
  writeFile(pg::socketPath(pg_, "db"), "");
  pg::Config c;
  c.ports.db = 3306;
  EXPECT_FALSE(pg::dbAnswers(pg_, c, creds()));
  EXPECT_FALSE(pgtest::exists(seen));

  auto s = pg::startDatabase(pg_, c, creds());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 14);
  EXPECT_EQ(s.error().slug(), "database-failed");
  EXPECT_NE(s.error().text().find("3306"), std::string::npos);
  // The refusal comes before any process record is written.
  EXPECT_FALSE(pgtest::exists(pg_.Dir + "/run/db.pid"));

  EXPECT_EQ(pg::dbHost(pg_, pg::Config{}), "localhost:" + pg::socketPath(pg_, "db"));
}

TEST_F(ServicesTest, AServerWhoseRecordCannotBeWrittenIsNotLeftRunning) {
  tpl("php.ini.tpl", "memory_limit = 256M\n");
  std::string sleeper = std::filesystem::canonical(pgtest::helperPath("sleeper"));
  ASSERT_TRUE(pg::makeDirs(env_.Runtime + "/mariadb/bin"));
  std::filesystem::create_symlink(sleeper, env_.mariadbd());
  ASSERT_TRUE(pg::makeDirs(pg_.dbDir()));
  // A folder where the record goes makes the record's rename fail.
  writeFile(pg_.Dir + "/run/db.pid/keep", "");

  auto s = pg::startDatabase(pg_, pg::Config{}, creds());
  ASSERT_FALSE(s);
  // The test sends no signal itself: ending the process it started is up to startDatabase when it
  // fails.
  EXPECT_TRUE(pgtest::waitFor([&] { return pgtest::processesRunning(sleeper, pg_.dbDir()) == 0; },
                              std::chrono::seconds(20)));
}

}  // namespace
