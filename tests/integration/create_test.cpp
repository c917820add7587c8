// Creating playgrounds with the real bundle, MariaDB, PHP and Caddy.
//
// The bundle and runtime are CORVANE_PLAYGROUND_ROOT's (the harness stages
// them), or the checkout's. Each test has a home folder of its own and stops
// whatever it started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "engine/create.h"
#include "base/fs.h"
#include "base/http.h"
#include "engine/lifecycle.h"
#include "engine/proc.h"
#include "engine/web.h"
#include "support/support.h"

namespace pg {
namespace {

namespace fs = std::filesystem;

using pgtest::rootFolder;

class CreateIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::geteuid(), 0u) << "mariadbd and php-fpm refuse to run as root";
    ASSERT_TRUE(pgtest::exists(rootFolder() + "/bundle/bundle.json")) << rootFolder();
    env_ =
        NewEnv(rootFolder(), home_ / "home", [this](const std::string& l) { lines_.push_back(l); });
  }
  void TearDown() override {
    auto ids = List(env_);
    if (!ids) return;
    for (const auto& id : *ids) {
      if (auto p = Open(env_, id)) (void)stopProcesses(*p);
    }
  }

  // Runs the command line with this test's home folder.
  pgtest::RunResult cli(const std::vector<std::string>& args,
                        std::map<std::string, std::string> env = {}) {
    return pgtest::runCli(args, env_.Home, std::move(env));
  }

  // Logs in to the administration with the form; the HTTP status.
  long adminLogin(Playground& p, const std::string& user, const std::string& password) {
    auto c = p.Config();
    EXPECT_TRUE(c);
    if (!c) return 0;
    http::Client client;
    auto r = client.post(URL(*c) + "administrator/index.php?task=login",
                         "username=" + http::escape(user) + "&password=" + http::escape(password),
                         "application/x-www-form-urlencoded");
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? r->status : 0;
  }

  pgtest::TempDir home_{"pgcreate"};
  Env env_;
  std::vector<std::string> lines_;
};

// The newest modification time of the files in a tree.
struct timespec newest(const std::string& dir, const std::string& except) {
  struct timespec best {
    0, 0
  };
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path() == except) continue;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (st.st_mtim.tv_sec > best.tv_sec ||
        (st.st_mtim.tv_sec == best.tv_sec && st.st_mtim.tv_nsec > best.tv_nsec)) {
      best = st.st_mtim;
    }
  }
  return best;
}

TEST_F(CreateIntegration, DemoEndsStoppedAndCompleteWithAWorkingAdministrator) {
  Playground made;
  auto p = Create(env_, "demo", "", &made);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(made.ID, p->ID);

  auto c = p->Config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, "stopped");
  EXPECT_FALSE(c->operation);
  EXPECT_EQ(c->name, "Corvane Playground");
  EXPECT_EQ(c->start, "demo");
  EXPECT_TRUE(p->complete());
  EXPECT_EQ(alive(*p), 0);
  EXPECT_FALSE(pgtest::exists(p->lockPath()));
  EXPECT_EQ(Open(env_, "")->ID, p->ID);  // remembered as the last one used

  // The marker holds the release and is the last file of the site written.
  const std::string marker = p->siteDir() + "/.corvane-release";
  EXPECT_EQ(pgtest::readFile(marker), c->release + "\n");
  struct stat st;
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  struct timespec others = newest(p->siteDir(), marker);
  EXPECT_TRUE(st.st_mtim.tv_sec > others.tv_sec ||
              (st.st_mtim.tv_sec == others.tv_sec && st.st_mtim.tv_nsec >= others.tv_nsec));

  // Progress: the four lines in order, each with the elapsed time.
  const std::vector<std::string> texts = {"copying the site", "creating the database",
                                          "loading the content", "created " + p->ID};
  ASSERT_EQ(lines_.size(), texts.size()) << ::testing::PrintToString(lines_);
  const std::regex elapsed(R"(^[ 0-9]{3}\.[0-9] s  .*)");
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines_[i], elapsed)) << lines_[i];
    EXPECT_TRUE(lines_[i].ends_with("s  " + texts[i])) << lines_[i];
  }

  // No secret of the playground reaches its logs.
  auto cr = p->credentials();
  ASSERT_TRUE(cr);
  const std::string log = pgtest::readFile(p->log("launcher"));
  EXPECT_NE(log.find(" php cli/joomla.php user:add\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("--username"), std::string::npos) << log;
  for (auto& e : fs::recursive_directory_iterator(p->logDir())) {
    if (!e.is_regular_file()) continue;
    const std::string text = pgtest::readFile(e.path());
    for (const std::string& secret : {cr->admin.password, cr->database.password,
                                      cr->database.rootPassword, cr->joomlaSecret, cr->signInKey}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
    }
  }

  // The administrator signs in with the generated password, and only with it.
  ASSERT_TRUE(Start(*p, false));
  EXPECT_EQ(adminLogin(*p, cr->admin.username, cr->admin.password), 303);
  EXPECT_EQ(adminLogin(*p, cr->admin.username, cr->admin.password + "x"), 401);
  EXPECT_TRUE(Stop(*p));
}

TEST_F(CreateIntegration, EmptyFromTheCommandLineWithAQuotedName) {
  const std::string name = "Bob's \\ {{SITENAME}} site";
  auto r = cli({"create", "--start", "empty", "--name", name});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex(
          R"((?:^|\n)(pg-[0-9a-hjkmnp-tv-z]{10})  stopped   empty http://127\.0\.0\.1:86[0-9]{2}/  )")))
      << r.out;
  EXPECT_NE(r.out.find("  " + quote(name) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("created " + m[1].str()), std::string::npos) << r.out;

  auto p = Open(env_, m[1].str());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->complete());
  auto c = p->Config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, name);
  EXPECT_EQ(c->start, "empty");
  const std::string config = pgtest::readFile(p->siteDir() + "/configuration.php");
  EXPECT_NE(config.find("public $sitename = 'Bob\\'s \\\\ {{SITENAME}} site';"), std::string::npos)
      << config;

  auto cr = p->credentials();
  ASSERT_TRUE(cr);
  ASSERT_TRUE(Start(*p, false));
  EXPECT_EQ(adminLogin(*p, "admin", cr->admin.password), 303);
  EXPECT_TRUE(Stop(*p));
}

TEST_F(CreateIntegration, RefusalsLeaveNothingBehind) {
  auto bad = cli({"create", "--start", "bogus"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: unknown start \"bogus\" (demo or empty)\n");
  EXPECT_EQ(bad.out, "");

  auto full = cli({"create"}, {{"CORVANE_PLAYGROUND_DEBUG_FREE", "0"}});
  EXPECT_EQ(full.status, 15);
  EXPECT_TRUE(
      full.err.starts_with("error: not enough disk space to create a playground: 0 MiB free, "))
      << full.err;
  EXPECT_TRUE(full.err.ends_with(" MiB needed\n")) << full.err;

  auto json = cli({"create", "--json"}, {{"CORVANE_PLAYGROUND_DEBUG_FREE", "0"}});
  EXPECT_EQ(json.status, 15);
  EXPECT_NE(json.out.find("\"error\": \"disk-space\""), std::string::npos) << json.out;

  // Neither made a folder, a record or a remembered playground.
  EXPECT_FALSE(pgtest::exists(env_.Home + "/playgrounds"));
  EXPECT_FALSE(pgtest::exists(env_.Home + "/launcher.json"));
}

}  // namespace
}  // namespace pg
