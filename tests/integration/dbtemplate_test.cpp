// The template data folder with the real MariaDB: what a copy holds after
// its first start, that it is built once for playgrounds made at the same
// moment, and that a damaged template is rebuilt, never copied.
//
// The playgrounds here are bare: only their database is set up and started
// (bootstrapDatabase, startDatabase), without a site.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "engine/create.h"
#include "engine/database.h"
#include "engine/dbtemplate.h"
#include "base/fs.h"
#include "engine/php.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "support/integration.h"
#include "support/support.h"

namespace pg {
namespace {

namespace fs = std::filesystem;

class DbTemplateIntegration : public pgtest::IntegrationHome {
 protected:
  // These tests build the template from nothing.
  bool seededTemplate() const override { return false; }
  void TearDown() override {
    for (auto& q : made_) (void)stopProcesses(q);
  }

  // A playground folder with folders, credentials and a PHP configuration,
  // but no site and no data folder yet.
  Playground bare(const std::string& id) {
    Playground q;
    q.env = env();
    q.ID = id;
    q.Dir = joinPath(playgroundsDir(q.env), id);
    EXPECT_TRUE(prepareFolders(q));
    made_.push_back(q);
    return q;
  }

  static Credentials secrets() {
    Credentials cr;
    cr.database.name = "corvane";
    cr.database.user = "corvane";
    renewSecrets(cr);
    return cr;
  }

  // Runs SQL as the account of `cr` on q's server through PHP; the rows, one
  // line each, fields joined by tabs. Empty when the login fails.
  std::string query(const Playground& q, const Credentials& cr, const std::string& sql,
                    bool asRoot) {
    auto env = phpEnv(q);
    env.push_back("PG_USER=" + (asRoot ? std::string("root") : cr.database.user));
    env.push_back("PG_PASS=" + (asRoot ? cr.database.rootPassword : cr.database.password));
    env.push_back("PG_SOCKET=" + socketPath(q, "db"));
    env.push_back("PG_SQL=" + sql);
    const char* script =
        "mysqli_report(MYSQLI_REPORT_OFF);"
        "$m = @mysqli_connect(null, getenv('PG_USER'), getenv('PG_PASS'), '', 0,"
        " getenv('PG_SOCKET'));"
        "if (!$m) { exit(3); }"
        "foreach (explode(';', getenv('PG_SQL')) as $q) {"
        "  $r = mysqli_query($m, $q); if (!$r) { fwrite(STDERR, mysqli_error($m)); exit(4); }"
        "  if ($r === true) { continue; }"
        "  while ($row = mysqli_fetch_row($r)) { echo implode(\"\\t\", $row), \"\\n\"; } }";
    auto run = platform::runChild(q.env.phpCLI(), {"-c", phpIniPath(q), "-r", script}, env);
    EXPECT_TRUE(run);
    if (!run) return "";
    EXPECT_TRUE(run->exitCode == 0 || run->exitCode == 3) << run->err;
    return run->exitCode == 0 ? run->out : "";
  }

  std::string builds() { return pgtest::readFile(templateDir(env()) + "/builds.log"); }

  static int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // The file and folder names of a data folder, relative, sorted.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<Playground> made_;
};

// Accounts, their rights and authentication without the password hashes.
const char* const kAccounts =
    "SELECT User, Host, JSON_REMOVE(Priv, '$.authentication_string', "
    "'$.password_last_changed') FROM mysql.global_priv ORDER BY User, Host";

TEST_F(DbTemplateIntegration, ACopyHasTheAccountsRightsAndFilesOfTheBootstrap) {
  Playground fromTemplate = bare("pg-tmpl000001");
  Playground classic = bare("pg-tmpl000002");
  Credentials a = secrets(), b = secrets();

  ASSERT_TRUE(bootstrapDatabase(fromTemplate, Config{}, a));
  // The statements wait for the first start, readable by the owner only.
  struct stat st;
  ASSERT_EQ(::stat(initStatementsPath(fromTemplate).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lineCount(builds()), 1);
  // The server's mostly empty files lie as holes in the template and in
  // the copy: neither holds the redo log's megabytes of zeros.
  for (const std::string& path :
       {templateDir(env()) + "/data/ib_logfile0", fromTemplate.dbDir() + "/ib_logfile0"}) {
    struct stat f {};
    ASSERT_EQ(::stat(path.c_str(), &f), 0) << path;
    EXPECT_GT(f.st_size, 1 << 20) << path;
    EXPECT_LT(static_cast<long long>(f.st_blocks) * 512, f.st_size / 4) << path;
  }
  ASSERT_TRUE(bootstrapDataFolder(classic, Config{}, accountStatements(b)));

  ASSERT_TRUE(startDatabase(fromTemplate, Config{}, a));
  EXPECT_FALSE(pgtest::exists(initStatementsPath(fromTemplate)));
  ASSERT_TRUE(startDatabase(classic, Config{}, b));

  std::string accounts = query(fromTemplate, a, kAccounts, true);
  EXPECT_NE(accounts.find("corvane\tlocalhost"), std::string::npos) << accounts;
  EXPECT_EQ(accounts, query(classic, b, kAccounts, true));
  for (std::string who : {"'root'@'localhost'", "'root'@'127.0.0.1'", "'corvane'@'localhost'",
                          "'corvane'@'127.0.0.1'"}) {
    // Grants name the password hash; each server's own hash is taken out.
    auto grants = [&](const Playground& q, const Credentials& cr) {
      std::string g = query(q, cr, "SHOW GRANTS FOR " + who, true);
      return std::regex_replace(g, std::regex("PASSWORD '\\*[0-9A-F]+'"), "PASSWORD");
    };
    EXPECT_FALSE(grants(fromTemplate, a).empty()) << who;
    EXPECT_EQ(grants(fromTemplate, a), grants(classic, b)) << who;
  }
  EXPECT_EQ(query(fromTemplate, a,
                  "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME "
                  "FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'corvane'",
                  false),
            "utf8mb4\tutf8mb4_unicode_ci\n");

  ASSERT_TRUE(stopProcesses(fromTemplate));
  ASSERT_TRUE(stopProcesses(classic));
  EXPECT_EQ(names(fromTemplate.dbDir()), names(classic.dbDir()));
}

TEST_F(DbTemplateIntegration, PlaygroundsMadeAtOnceBuildItOnceAndKeepTheirOwnPasswords) {
  Playground one = bare("pg-tmpl000003");
  Playground two = bare("pg-tmpl000004");
  Credentials a = secrets(), b = secrets();
  Status first = ok(), second = ok();
  std::thread t1([&] { first = bootstrapDatabase(one, Config{}, a); });
  std::thread t2([&] { second = bootstrapDatabase(two, Config{}, b); });
  t1.join();
  t2.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(lineCount(builds()), 1) << builds();

  ASSERT_TRUE(startDatabase(one, Config{}, a));
  ASSERT_TRUE(startDatabase(two, Config{}, b));
  EXPECT_TRUE(dbAnswers(one, Config{}, a));
  EXPECT_TRUE(dbAnswers(two, Config{}, b));
  // Neither the site's account nor root of one opens the other.
  EXPECT_FALSE(dbAnswers(two, Config{}, a));
  EXPECT_FALSE(dbAnswers(one, Config{}, b));
  EXPECT_EQ(query(two, a, "SELECT 1", true), "");
  EXPECT_EQ(query(two, b, "SELECT 1", true), "1\n");
  // Nor does the template's own state: root had no password there.
  Credentials none = b;
  none.database.rootPassword = "";
  EXPECT_EQ(query(two, none, "SELECT 1", true), "");
}

TEST_F(DbTemplateIntegration, ADamagedTemplateIsRebuiltNotCopied) {
  Playground seed = bare("pg-tmpl000005");
  ASSERT_TRUE(bootstrapDatabase(seed, Config{}, secrets()));
  const std::string data = templateDir(env()) + "/data";

  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages = {
      {"a changed byte",
       [&] {
         std::fstream f(data + "/mysql/global_priv.MAD",
                        std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(100);
         char ch = 0;
         f.get(ch);
         f.seekp(100);
         f.put(static_cast<char>(ch ^ 0x5a));
       }},
      {"a byte in a chunk of zeros",
       [&] {
         std::fstream f(data + "/ib_logfile0", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(40 << 20);
         f.put('x');
       }},
      {"a shortened file", [&] { fs::resize_file(data + "/ibdata1", 1 << 20); }},
      {"a missing file", [&] { fs::remove(data + "/aria_log_control"); }},
      {"a file too many", [&] { pgtest::writeFile(data + "/mysql/extra.frm", "x"); }},
  };
  int n = 6;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    d.apply();
    int before = lineCount(builds());
    Playground q = bare(fmt::format("pg-tmpl{:06d}", n++));
    Credentials cr = secrets();
    ASSERT_TRUE(bootstrapDatabase(q, Config{}, cr));
    EXPECT_EQ(lineCount(builds()), before + 1) << builds();
    ASSERT_TRUE(startDatabase(q, Config{}, cr));
    EXPECT_TRUE(dbAnswers(q, Config{}, cr));
    EXPECT_EQ(query(q, cr, "CHECK TABLE mysql.global_priv", true).find("error"), std::string::npos);
    ASSERT_TRUE(stopProcesses(q));
  }
  // An intact template is copied as it is.
  int before = lineCount(builds());
  Playground q = bare("pg-tmpl000099");
  ASSERT_TRUE(bootstrapDatabase(q, Config{}, secrets()));
  EXPECT_EQ(lineCount(builds()), before);
}

TEST_F(DbTemplateIntegration, WithoutAUsableCacheTheServerBootstrapsItself) {
  // The cache folder cannot be made: a file stands in its place.
  pgtest::writeFile(cacheDir(env()), "not a folder");
  Playground q = bare("pg-tmpl000100");
  Credentials cr = secrets();
  ASSERT_TRUE(bootstrapDatabase(q, Config{}, cr));
  EXPECT_FALSE(pgtest::exists(initStatementsPath(q)));
  ASSERT_TRUE(startDatabase(q, Config{}, cr));
  EXPECT_TRUE(dbAnswers(q, Config{}, cr));
}

}  // namespace
}  // namespace pg
