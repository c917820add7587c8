#include "engine/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "engine/fs.h"
#include "engine/proc.h"
#include "support/support.h"

namespace {

using pgtest::writeFile;

constexpr const char* kID = "pg-0123456789";

int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A root with a bundle holding only the templates, an empty runtime folder
// and a home with one playground folder (records are not needed here).
class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() : root_("services") {
    env_ = pg::NewEnv(root_.path(), root_ / "home", nullptr);
    pg_.env = env_;
    pg_.ID = kID;
    pg_.Dir = root_.path() + "/home/playgrounds/" + kID;
    for (const char* d : {"run", "logs", "tmp", "private", "site"}) {
      EXPECT_TRUE(pg::makeDirs(pg_.Dir + "/" + d));
    }
  }
  void tpl(const std::string& name, const std::string& text) {
    writeFile(env_.Bundle + "/config/" + name, text);
  }
  // A stand-in runtime program: a shell script.
  void program(const std::string& rel, const std::string& script) {
    writeFile(env_.Runtime + "/" + rel, "#!/bin/sh\n" + script, 0755);
  }

  ~ServicesTest() override { pgtest::killProcessesIn(root_.path()); }

  pgtest::TempDir root_;
  pg::Env env_;
  pg::Playground pg_;
};

// ---- php.ini and php-fpm.conf ----------------------------------------------

TEST(PhpIniValue, QuotesOnlyValuesWithSlashBackslashOrBlank) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"256M", "256M"},
      {"On", "On"},
      {"E_ALL_x9", "E_ALL_x9"},
      {"/var/x y", "\"/var/x y\""},
      {"a b", "\"a b\""},
      {"C:\\tmp", "\"C:\\tmp\""},
      {"say \"hi\"/there", "\"say \\\"hi\\\"/there\""},
      {"\"quoted\"", "\"quoted\""},  // quotes alone do not force quoting
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(pg::phpIniValue(c.in), c.out) << c.in;
}

TEST_F(ServicesTest, PhpIniIsTemplatePlusFixedLines) {
  tpl("php.ini.tpl",
      "; comment\n[PHP]\nmemory_limit = 256M\nerror_log={{LOGS}}/php.log\n"
      "upload_tmp_dir = {{TMP}}\n# another\n\nextension = mysqli\n");
  ASSERT_TRUE(pg::writePHPConfig(pg_));
  std::string expected =
      "; Written by the Corvane Playground supervisor at every start. Do not edit: changes are "
      "lost.\n"
      "memory_limit = 256M\n"
      "error_log = \"" +
      pg_.Dir +
      "/logs/php.log\"\n"
      "upload_tmp_dir = \"" +
      pg_.Dir +
      "/tmp\"\n"
      "extension = mysqli\n"
      "; Beyond the contract:\n"
      "opcache.enable_cli = 0\n"
      "opcache.max_accelerated_files = 20000\n"
      "; no JIT of any kind, so the signed macOS app needs no JIT entitlement "
      "(docs/runtime-proof.md, signing)\n"
      "opcache.jit = disable\n"
      "pcre.jit = 0\n"
      "; a playground sends no mail (Joomla's mail is off as well)\n"
      "disable_functions = mail\n";
  if (pgtest::exists("/etc/ssl/cert.pem")) {
    expected += "curl.cainfo = /etc/ssl/cert.pem\nopenssl.cafile = /etc/ssl/cert.pem\n";
  }
  EXPECT_EQ(pgtest::readFile(pg::phpIniPath(pg_)), expected);
  EXPECT_EQ(pg::phpIniPath(pg_), pg_.Dir + "/run/php.ini");
  EXPECT_EQ(modeOf(pg::phpIniPath(pg_)), 0600);
}

TEST(PhpIniText, CertificateLinesFollowOnlyWhenTheBundleExists) {
  std::string with = pg::phpIniText({{"a", "1"}}, true);
  EXPECT_TRUE(
      with.ends_with("disable_functions = mail\ncurl.cainfo = /etc/ssl/cert.pem\n"
                     "openssl.cafile = /etc/ssl/cert.pem\n"));
  EXPECT_TRUE(pg::phpIniText({{"a", "1"}}, false).ends_with("\ndisable_functions = mail\n"));
}

TEST_F(ServicesTest, PhpFpmConfIsTheThirteenLines) {
  tpl("php.ini.tpl", "memory_limit = 256M\n");
  ASSERT_TRUE(pg::writePHPConfig(pg_));
  std::string expected =
      "; Written by the Corvane Playground supervisor at every start.\n"
      "[global]\n"
      "daemonize = no\n"
      "error_log = " +
      pg_.Dir +
      "/logs/php.log\n"
      "pid = " +
      pg_.Dir +
      "/run/php-fpm.pid\n"
      "[pg-0123456789]\n"
      "listen = " +
      pg::socketPath(pg_, "php") +
      "\n"
      "listen.mode = 0600\n"
      "pm = static\n"
      "pm.max_children = 4\n"
      "pm.max_requests = 500\n"
      "catch_workers_output = yes\n"
      "clear_env = no\n";
  EXPECT_EQ(pgtest::readFile(pg_.Dir + "/run/php-fpm.conf"), expected);
  EXPECT_EQ(modeOf(pg_.Dir + "/run/php-fpm.conf"), 0600);

  pg::Config tcp;
  tcp.ports.php = 9123;
  EXPECT_NE(pg::phpFpmConfText(pg_, tcp).find("\nlisten = 127.0.0.1:9123\n"), std::string::npos);
}

TEST_F(ServicesTest, TemplateErrorsComeBackAndNothingIsWritten) {
  struct Case {
    const char* name;
    const char* text;  // null: no template at all
    const char* message;
  } cases[] = {
      {"missing", nullptr, "bundle invalid: config/php.ini.tpl is missing"},
      {"not key = value", "memory_limit 256M\n",
       "bundle invalid: config/php.ini.tpl has a line that is not \"key = value\""},
      {"unknown placeholder", "x = {{PG}}/y\n",
       "bundle invalid: config/php.ini.tpl uses a placeholder this runtime does not know (x)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(env_.Bundle + "/config/php.ini.tpl");
    if (c.text) tpl("php.ini.tpl", c.text);
    writeFile(pg_.Dir + "/run/php-fpm.conf", "earlier");
    std::filesystem::remove(pg::phpIniPath(pg_));
    auto s = pg::writePHPConfig(pg_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), 16);
    EXPECT_EQ(s.error().slug(), "bundle-invalid");
    EXPECT_EQ(s.error().text(), c.message);
    EXPECT_FALSE(pgtest::exists(pg::phpIniPath(pg_)));
    EXPECT_EQ(pgtest::readFile(pg_.Dir + "/run/php-fpm.conf"), "earlier");
  }
}

TEST_F(ServicesTest, PhpEnvIsChildEnvPlusThePhpEntries) {
  ::setenv("PG_SERVICES_TEST_LEAK", "1", 1);
  auto env = pg::phpEnv(pg_);
  ::unsetenv("PG_SERVICES_TEST_LEAK");
  std::string tmp = pg_.Dir + "/tmp";
  std::vector<std::string> tail = {
      "PATH=/usr/bin:/bin",
      "PHP_INI_SCAN_DIR=",
      "TMPDIR=" + tmp,
      "TMP=" + tmp,
      "TEMP=" + tmp,
      "CORVANE_DATA_DIR=" + pg_.Dir + "/private",
      std::string("CORVANE_PLAYGROUND=") + kID,
      "CORVANE_DISTRIBUTION=" + pg::Platform(),
  };
  ASSERT_GE(env.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(env.end() - static_cast<long>(tail.size()), env.end()), tail);
  for (auto& e : env) EXPECT_FALSE(e.starts_with("PG_SERVICES_TEST_LEAK=")) << e;
}

// ---- server arguments -------------------------------------------------------

std::vector<std::string> fixedArgs(const pg::Playground& p) {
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

TEST_F(ServicesTest, MariadbArgsFilterTheTemplate) {
  tpl("my.cnf.tpl",
      "[mysqld]\nport = 3306\nsocket = /tmp/evil.sock\nbind-address = 0.0.0.0\n"
      "skip-networking = 0\ndatadir = /var/lib/mysql\ntmpdir = {{TMP}}\n"
      "innodb_buffer_pool_size = 64M\nreport-port = {{DB_PORT}}\nlog = {{PG}}/x\n"
      "x-sock = {{DB_SOCKET}}\n");
  std::string sock = pg::socketPath(pg_, "db");
  auto want = fixedArgs(pg_);
  for (const std::string& a :
       {"--datadir=" + pg_.Dir + "/db", "--tmpdir=" + pg_.Dir + "/tmp",
        std::string("--innodb_buffer_pool_size=64M"), std::string("--report-port=0"),
        "--log=" + pg_.Dir + "/x", "--x-sock=" + sock, std::string("--skip-networking"),
        "--socket=" + sock}) {
    want.push_back(a);
  }
  EXPECT_EQ(pg::mariadbArgs(pg_, pg::Config{}), want);
}

TEST_F(ServicesTest, MariadbArgsFallBackToSixSettings) {
  auto want = fixedArgs(pg_);
  for (const std::string& a :
       {"--datadir=" + pg_.Dir + "/db", "--tmpdir=" + pg_.Dir + "/tmp",
        std::string("--character-set-server=utf8mb4"),
        std::string("--collation-server=utf8mb4_unicode_ci"),
        std::string("--innodb_buffer_pool_size=128M"),
        std::string("--innodb_flush_log_at_trx_commit=1"), std::string("--skip-networking"),
        "--socket=" + pg::socketPath(pg_, "db")}) {
    want.push_back(a);
  }
  EXPECT_EQ(pg::mariadbArgs(pg_, pg::Config{}), want) << "missing template";
  tpl("my.cnf.tpl", "datadir = /elsewhere\njust text\n");
  EXPECT_EQ(pg::mariadbArgs(pg_, pg::Config{}), want) << "broken template";
}

TEST_F(ServicesTest, MariadbArgsAlwaysNameTheOwnDataFolder) {
  tpl("my.cnf.tpl", "max_allowed_packet = 64M\n");
  auto args = pg::mariadbArgs(pg_, pg::Config{});
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[args.size() - 3], "--datadir=" + pg_.Dir + "/db");
  EXPECT_EQ(args[args.size() - 2], "--skip-networking");
}

// ---- initialisation ---------------------------------------------------------

pg::Credentials creds() {
  pg::Credentials c;
  c.database = {"corvane", "corvane", "Us3rPassw0rdXyz", "R00tPassw0rdAbc"};
  return c;
}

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
    program("mariadb/bin/mariadbd", "printf '%s\\n' \"$@\" > '" + seen("args") + "'\nenv > '" +
                                        seen("env") + "'\ncat > '" + seen("input") + "'\nexit " +
                                        std::to_string(exitCode) + "\n");
  }
};

TEST_F(BootstrapTest, FeedsScriptsAndAccountsThroughStandardInput) {
  server(0);
  ASSERT_TRUE(pg::bootstrapDatabase(pg_, pg::Config{}, creds()));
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
      "GRANT ALL PRIVILEGES ON corvane.* TO 'corvane'@'localhost';\n"
      "GRANT ALL PRIVILEGES ON corvane.* TO 'corvane'@'127.0.0.1';\n"
      "FLUSH PRIVILEGES;\n";
  EXPECT_EQ(input, want);

  std::string args = pgtest::readFile(seen("args"));
  EXPECT_TRUE(args.ends_with("--bootstrap\n--log-error=" + pg_.Dir + "/logs/db.log\n")) << args;
  std::string env = pgtest::readFile(seen("env"));
  EXPECT_NE(env.find("TMPDIR=" + pg_.Dir + "/tmp\n"), std::string::npos);
  // Neither password travels anywhere but the standard input.
  for (const std::string& where : {args, env}) {
    EXPECT_EQ(where.find("Passw0rd"), std::string::npos);
  }
}

TEST_F(BootstrapTest, FailuresAreReported) {
  server(3);
  auto s = pg::bootstrapDatabase(pg_, pg::Config{}, creds());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 14);
  EXPECT_EQ(s.error().slug(), "database-failed");
  EXPECT_EQ(s.error().text(), "the database could not be initialised (exit status 3), see " +
                                  pg_.Dir + "/logs/db.log");

  // A missing script ends the writing; the server still ends (its input is closed).
  server(0);
  std::filesystem::remove(share() + "fill_help_tables.sql");
  s = pg::bootstrapDatabase(pg_, pg::Config{}, creds());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("fill_help_tables.sql"), std::string::npos);
  EXPECT_EQ(pgtest::readFile(seen("input")).find("FLUSH"), std::string::npos);
}

TEST_F(BootstrapTest, CredentialsThatCouldChangeTheStatementsAreRefused) {
  server(0);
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
  EXPECT_FALSE(pg::dbAnswers(pg_, pg::Config{}, creds()));
  EXPECT_FALSE(pgtest::exists(seen + "-args"));

  writeFile(pg::socketPath(pg_, "db"), "");
  EXPECT_TRUE(pg::dbAnswers(pg_, pg::Config{}, creds()));
  std::string args = pgtest::readFile(seen + "-args");
  EXPECT_TRUE(args.starts_with("-c\n" + pg::phpIniPath(pg_) + "\n-r\n")) << args;
  EXPECT_EQ(args.find("Passw0rd"), std::string::npos);
  std::string env = pgtest::readFile(seen + "-env");
  for (const std::string& e :
       {std::string("PG_USER=corvane\n"), std::string("PG_PASS=Us3rPassw0rdXyz\n"),
        std::string("PG_NAME=corvane\n"), "PG_SOCKET=" + pg::socketPath(pg_, "db") + "\n",
        std::string("PHP_INI_SCAN_DIR=\n")}) {
    EXPECT_NE(env.find(e), std::string::npos) << e;
  }
  EXPECT_EQ(env.find("PG_HOST"), std::string::npos);

  program("php/php", "exit 1\n");
  EXPECT_FALSE(pg::dbAnswers(pg_, pg::Config{}, creds()));
}

TEST_F(ServicesTest, RecordsWithADatabasePortAreRefused) {
  std::string seen = root_.path() + "/seen";
  program("php/php", "touch '" + seen + "'\nexit 0\n");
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
  EXPECT_TRUE(pgtest::waitFor([&] { return pgtest::processesRunning(sleeper, pg_.dbDir()) == 0; },
                              std::chrono::seconds(20)));
}

// ---- the site's configuration ------------------------------------------------

TEST(ReplaceJoomlaSetting, RewritesOnlyTheNamedSetting) {
  struct Case {
    const char* name;
    const char* in;
    const char* setting;
    const char* value;
    const char* out;
  } cases[] = {
      {"tab kept", "<?php\nclass JConfig {\n\tpublic $host = 'localhost';\n}\n", "host",
       "localhost:/tmp/x.sock",
       "<?php\nclass JConfig {\n\tpublic $host = 'localhost:/tmp/x.sock';\n}\n"},
      {"quote and backslash escaped", "  public $password = 'old';\n", "password", "it's a\\b",
       "  public $password = 'it\\'s a\\\\b';\n"},
      {"other settings untouched", "public $hostname = 'a';\npublic $host = 'b';  // x\r\n", "host",
       "c", "public $hostname = 'a';\npublic $host = 'c';  // x\r\n"},
      {"no match mid-line", "// public $host = 'a';\n", "host", "b", "// public $host = 'a';\n"},
      {"name is literal", "public $dbx = 'a';\n", "d.x", "b", "public $dbx = 'a';\n"},
      {"escaped value replaced again", "public $secret = 'a\\'b';\n", "secret", "n",
       "public $secret = 'n';\n"},
      {"every line of the setting", "public $db = 'a';\npublic $db = 'b';", "db", "c",
       "public $db = 'c';\npublic $db = 'c';"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(pg::replaceJoomlaSetting(c.in, c.setting, c.value), c.out) << c.name;
  }
}

TEST_F(ServicesTest, SetJoomlaConfigLeavesTheFileReadOnly) {
  std::string path = pg_.Dir + "/site/configuration.php";
  ASSERT_TRUE(pg::setJoomlaConfig(pg_, "host", "x"));
  EXPECT_FALSE(pgtest::exists(path));

  writeFile(path, "<?php\nclass JConfig {\n\tpublic $host = 'old';\n}\n", 0444);
  ASSERT_TRUE(pg::setJoomlaConfig(pg_, "host", "new"));
  EXPECT_EQ(pgtest::readFile(path), "<?php\nclass JConfig {\n\tpublic $host = 'new';\n}\n");
  EXPECT_EQ(modeOf(path), 0444);
}

}  // namespace
