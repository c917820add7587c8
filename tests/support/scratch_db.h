// A throwaway MariaDB server for integration tests, and PHP runs of the
// database tool against it.
//
// The server gets a fresh data folder under a temporary folder, initialised
// in bootstrap mode with the same system scripts and account statements a
// playground gets, and listens on a Unix socket only. Programs come from the
// runtime folder (CORVANE_PLAYGROUND_ROOT or the source tree's runtime/
// linux-x86_64) when it is there, else from Debian's own paths. MariaDB
// refuses to run as root: run the tests as an unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace pgtest {

struct DbPrograms {
  std::string mariadbd;
  std::string basedir;
  std::string share;  // messages and bootstrap scripts
  std::string charsets;
  std::vector<std::string> bootstrapScripts;  // in the order they are run
  std::string php;
  std::string phpExtensions;  // extension_dir holding mysqlnd and mysqli
  std::string mariadbClient;  // mariadb (tests' own set-up only)
  std::string mariadbDump;
  // Empty when everything was found, else what is missing.
  std::string missing;
};
DbPrograms findDbPrograms();

class ScratchDB {
 public:
  // Site account and database made at bootstrap (letters and digits only).
  static constexpr const char* kSiteDB = "site";
  static constexpr const char* kSiteUser = "siteuser";

  // Starts a server in a new temporary folder; on failure returns null and
  // says why in *why.
  static std::unique_ptr<ScratchDB> start(std::string* why);
  ~ScratchDB();
  ScratchDB(const ScratchDB&) = delete;
  ScratchDB& operator=(const ScratchDB&) = delete;

  const std::string& dir() const { return dir_->path(); }
  const std::string& socket() const { return socket_; }
  const std::string& rootPassword() const { return rootPassword_; }
  const std::string& sitePassword() const { return sitePassword_; }
  const DbPrograms& programs() const { return programs_; }
  // A php.ini that loads mysqlnd and mysqli, as the bundle's template does.
  const std::string& phpIni() const { return phpIni_; }
  // The database tool's script, written from the embedded text.
  const std::string& toolScript() const { return toolScript_; }

  // Runs SQL with the mariadb client as root (in database db when given).
  RunResult sql(const std::string& statements, const std::string& db = "") const;
  // sql() that fails the current test on an error and returns the output.
  std::string sqlOK(const std::string& statements, const std::string& db = "") const;
  // A new empty database the site account may use fully.
  std::string freshDatabase();

  // The environment the tool gets in a playground (phpEnv's entries and the
  // PG_* connection), for the site account or root, on database `db`.
  std::map<std::string, std::string> toolEnv(const std::string& db, bool asRoot) const;
  // Runs `php db-tool.php args...` with exactly toolEnv(db, asRoot) + extra.
  RunResult tool(const std::vector<std::string>& args, const std::string& db, bool asRoot = false,
                 const std::map<std::string, std::string>& extra = {}) const;

 private:
  ScratchDB() = default;
  std::unique_ptr<TempDir> dir_;
  DbPrograms programs_;
  std::string socket_;
  std::string rootPassword_;
  std::string sitePassword_;
  std::string phpIni_;
  std::string toolScript_;
  pid_t pid_ = -1;
  int next_ = 0;
};

// The tests of one suite share one server, started before the first and
// stopped after the last; each test gets a new empty database in db_.
class ScratchDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = ScratchDB::start(&why).release();
    if (server_ == nullptr) why_ = why;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "no scratch database server: " << why_;
    db_ = server_->freshDatabase();
  }

  ScratchDB& server() { return *server_; }

  inline static ScratchDB* server_ = nullptr;
  inline static std::string why_;
  std::string db_;
};

// Runs argv with exactly the given environment (no inheritance).
// `input` goes to its standard input.
RunResult runExact(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& input = "");

}  // namespace pgtest
