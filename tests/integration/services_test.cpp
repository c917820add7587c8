// The database and web services with the real MariaDB, PHP-FPM and Caddy.
//
// The programs come from the runtime folder (CORVANE_PLAYGROUND_ROOT's, or
// the checkout's runtime/); the site is a tiny stand-in written here, so the
// tests can look at what reaches PHP. Each test has its own home folder and
// stops its children at the end, whatever happened.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "engine/database.h"
#include "engine/env.h"
#include "engine/operation.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/web.h"
#include "support/support.h"

namespace {

using pgtest::writeFile;

const char* const kIndexPHP = R"php(<?php
if (($_GET['task'] ?? '') === 'ready') {
  header('Content-Type: application/json');
  echo json_encode(['ready' => true, 'playground' => getenv('CORVANE_PLAYGROUND')]);
  exit;
}
echo 'index of the stand-in site';
)php";

// Shows what reached PHP: the request headers and the peer address.
const char* const kHeadersPHP = R"php(<?php
$h = [];
foreach ($_SERVER as $k => $v) { if (strncmp($k, 'HTTP_', 5) === 0) { $h[$k] = $v; } }
header('Content-Type: application/json');
echo json_encode(['headers' => $h, 'remote' => $_SERVER['REMOTE_ADDR'] ?? '']);
)php";

std::string runtimeFolder() {
  std::string root = pg::getenvStr("CORVANE_PLAYGROUND_ROOT");
  if (root.empty()) root = pgtest::sourceDir();
  return root + "/runtime/" + pg::Platform() + "-" + pg::Arch();
}

// Socket inodes of a process's open files.
std::set<std::string> socketInodes(int pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char buf[256];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string link(buf, static_cast<size_t>(n));
    if (link.starts_with("socket:[")) out.insert(link.substr(8, link.size() - 9));
  }
  ::closedir(d);
  return out;
}

struct Listener {
  std::string local;  // hex address:port as /proc/net/tcp writes it
  bool v6 = false;
};

// TCP listeners (state 0A) among the given socket inodes.
std::vector<Listener> tcpListeners(const std::set<std::string>& inodes) {
  std::vector<Listener> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "0A" && inodes.contains(inode)) {
        out.push_back({local, std::string(table).ends_with("6")});
      }
    }
  }
  return out;
}

// Every process of the group led by pid (php-fpm's workers included).
std::vector<int> group(int pgid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process may end between the listing and the read (on a busy machine
    // other tests' servers come and go all the time): it reads as nothing.
    std::string stat = pgtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    int ppid = 0, pg = 0;
    in >> state >> ppid >> pg;
    if (pg == pgid) out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

class ServicesIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = runtimeFolder();
    ASSERT_TRUE(pgtest::exists(runtime_ + "/mariadb/bin/mariadbd"))
        << "no runtime folder at " << runtime_ << " (run tools/make-bundle.sh)";
    ASSERT_NE(::geteuid(), 0u) << "mariadbd and php-fpm refuse to run as root; run the "
                                  "integration tests through tests/harness/run-integration.sh";
    root_ = std::make_unique<pgtest::TempDir>("svc");
    std::string bundle = root_->path() + "/bundle";
    writeFile(bundle + "/config/php.ini.tpl",
              "[PHP]\nextension_dir = /usr/lib/php/20220829\nextension = mysqlnd\n"
              "extension = mysqli\nlog_errors = On\ndisplay_errors = Off\n"
              "error_log = {{LOGS}}/php.log\nsys_temp_dir = {{TMP}}\n");
    // The template tries to open TCP; the service must not let it.
    writeFile(bundle + "/config/my.cnf.tpl",
              "[mysqld]\ndatadir = /var/lib/mysql\ntmpdir = {{TMP}}\nport = 3306\n"
              "bind-address = 0.0.0.0\nskip-networking = 0\ncharacter-set-server = utf8mb4\n"
              "collation-server = utf8mb4_unicode_ci\ninnodb_buffer_pool_size = 32M\n");
    env_.Bundle = bundle;
    env_.Runtime = runtime_;
    env_.Home = root_->path() + "/home";
    env_.Out = [this](const std::string& l) { lines_.push_back(l); };

    pg_.env = env_;
    pg_.ID = pg::newPlaygroundID(env_);
    pg_.Dir = pg::playgroundsDir(env_) + "/" + pg_.ID;
    ASSERT_TRUE(pg::prepareFolders(pg_));
    std::string site = pg_.siteDir();
    writeFile(site + "/index.php", kIndexPHP);
    writeFile(site + "/headers.php", kHeadersPHP);
    writeFile(site + "/administrator/index.php", "<?php echo 'administrator';");
    writeFile(site + "/.git/config", "[core]");
    writeFile(site + "/images/x.php", "<?php echo 'PHP RAN';");
    writeFile(site + "/index.PHP", "<?php echo 'PHP RAN';");
    writeFile(site + "/administrator/logs/error.php", "<?php echo 'PHP RAN';");
    writeFile(site + "/media/style.css", "body{}");

    cfg_.id = pg_.ID;
    cfg_.state = "stopped";
    cfg_.distribution = pg::Platform();
    ASSERT_TRUE(pg_.saveConfig(cfg_));
    cr_.database = {"corvane", "corvane", pg::password(32), pg::password(32)};
  }
  void TearDown() override {
    if (root_) {
      auto s = pg::stopProcesses(pg_);
      EXPECT_TRUE(s) << s.error().text();
    }
  }

  // An answer of this playground's own Caddy: the request goes only on a
  // connection that Caddy accepted (the port is shared by every home on the
  // machine, and another server of this account can listen beside Caddy),
  // and the answer carries the playground's identity.
  std::string get(const std::string& path, const pg::http::Headers& h = {}, long* status = nullptr,
                  std::string* marker = nullptr) {
    auto own = pg::ownSiteCheck(pg_, cfg_);
    EXPECT_TRUE(own) << own.error().text();
    if (!own) return "";
    pg::http::Client c;
    c.setBeforeSend(*own);
    auto r = c.get("http://127.0.0.1:" + std::to_string(cfg_.ports.web) + path, h);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().text());
    if (!r) return "";
    EXPECT_EQ(r->header("X-Corvane-Playground"), pg_.ID) << path;
    if (status) *status = r->status;
    if (marker) *marker = r->header("X-Corvane-Playground");
    return r->body;
  }

  std::string runtime_;
  std::unique_ptr<pgtest::TempDir> root_;
  pg::Env env_;
  pg::Playground pg_;
  pg::Config cfg_;
  pg::Credentials cr_;
  std::vector<std::string> lines_;
};

TEST_F(ServicesIntegration, DatabaseInitialisesStartsOnItsSocketOnlyAndLetsPhpIn) {
  auto s = pg::bootstrapDatabase(pg_, cfg_, cr_);
  ASSERT_TRUE(s) << s.error().text() << "\n" << pg::logTail(pg_.log("db"), 20);
  s = pg::startDatabase(pg_, cfg_, cr_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(pg::dbAnswers(pg_, cfg_, cr_));

  auto wrong = cr_;
  wrong.database.password = "wrong";
  EXPECT_FALSE(pg::dbAnswers(pg_, cfg_, wrong));

  auto db = pg::process(pg_, "db");
  ASSERT_TRUE(db && db->Alive());
  EXPECT_TRUE(tcpListeners(socketInodes(db->pid)).empty()) << "mariadbd listens on TCP";

  // The passwords went through the server's input only.
  std::string log = pgtest::readFile(pg_.log("db"));
  EXPECT_EQ(log.find(cr_.database.password), std::string::npos);
  EXPECT_EQ(log.find(cr_.database.rootPassword), std::string::npos);
  std::ifstream cmdline("/proc/" + std::to_string(db->pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_EQ(args.find(cr_.database.password), std::string::npos);
  EXPECT_NE(args.find("--skip-networking"), std::string::npos);

  // A second start of an initialised folder works (what every later start does).
  ASSERT_TRUE(pg::stopProcesses(pg_));
  s = pg::startDatabase(pg_, cfg_, cr_);
  ASSERT_TRUE(s) << s.error().text();
}

TEST_F(ServicesIntegration, WebServiceServesTheSiteOnLoopbackWithTheRules) {
  // Chosen as a start chooses, held until Caddy listens.
  ASSERT_TRUE(pg::choosePorts(pg_, cfg_, pg::Playground::Flush::kDurable,
                              pg::PortHold::kUntilWebStarts));
  auto s = pg::startWebOnFreePort(pg_, cfg_);
  ASSERT_TRUE(s) << s.error().text() << "\n" << pg::logTail(pg_.log("web"), 20);
  EXPECT_TRUE(pg::siteReady(pg_, cfg_));
  EXPECT_EQ(pg::alive(pg_), 2);

  long status = 0;
  std::string marker;
  EXPECT_EQ(get("/", {}, &status, &marker), "index of the stand-in site");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(marker, pg_.ID);
  EXPECT_EQ(get("/administrator/", {}, &status), "administrator");
  EXPECT_EQ(get("/administrator/nothing/here", {}, &status), "administrator");  // try_files
  EXPECT_EQ(get("/media/style.css", {}, &status), "body{}");

  for (const char* path :
       {"/.git/config", "/images/x.php", "/index.PHP", "/administrator/logs/error.php",
        "/images/corvane-private/a.txt", "/administrator/components/com_corvane/data/x.json"}) {
    std::string body = get(path, {}, &status, &marker);
    EXPECT_EQ(status, 404) << path;
    EXPECT_EQ(body.find("PHP RAN"), std::string::npos) << path;
    EXPECT_EQ(marker, pg_.ID) << path;
  }

  // Forwarding headers never reach PHP; a forwarded request is marked.
  auto seen = pg::parseJSON(get("/headers.php", {{"X-Forwarded-For", "203.0.113.9"}}), "answer");
  ASSERT_TRUE(seen && seen->is_object());
  auto& headers = (*seen)["headers"];
  EXPECT_EQ(headers.value("HTTP_FORWARDED", ""), "for=unknown");
  EXPECT_FALSE(headers.contains("HTTP_X_FORWARDED_FOR"));
  EXPECT_FALSE(headers.contains("HTTP_X_FORWARDED_PROTO"));
  EXPECT_FALSE(headers.contains("HTTP_X_FORWARDED_HOST"));
  EXPECT_FALSE(headers.contains("HTTP_VIA"));
  EXPECT_EQ((*seen)["remote"], "127.0.0.1");
  auto plain = pg::parseJSON(get("/headers.php"), "answer");
  ASSERT_TRUE(plain && plain->is_object());
  EXPECT_FALSE((*plain)["headers"].contains("HTTP_FORWARDED"));

  // Nothing of the web service listens anywhere but 127.0.0.1.
  std::set<std::string> inodes;
  for (const char* role : {"web", "php"}) {
    auto proc = pg::process(pg_, role);
    ASSERT_TRUE(proc) << role;
    for (int pid : group(proc->pid)) {
      auto more = socketInodes(pid);
      inodes.insert(more.begin(), more.end());
    }
  }
  auto listeners = tcpListeners(inodes);
  ASSERT_EQ(listeners.size(), 1u);
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", cfg_.ports.web);
  EXPECT_FALSE(listeners[0].v6);
  EXPECT_EQ(listeners[0].local, want);
}

TEST_F(ServicesIntegration, APortHeldByAnotherProgramIsReplacedAndAnnounced) {
  // Two ports that are free now: the saved one is then taken by "another program".
  int saved = 0, spare = 0;
  for (int p = pg::kFirstWebPort; p <= pg::kLastWebPort && !spare; ++p) {
    if (!pg::portFree(p)) continue;
    (saved ? spare : saved) = p;
  }
  ASSERT_NE(spare, 0);
  pgtest::PortHolder other(saved);
  ASSERT_TRUE(other.ok());

  // Taken before the choice: choosePorts moves on and says so.
  cfg_.ports.web = saved;
  ASSERT_TRUE(pg::choosePorts(pg_, cfg_));
  EXPECT_NE(cfg_.ports.web, saved);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "web port " + std::to_string(saved) +
                           " is in use by another program, using " +
                           std::to_string(cfg_.ports.web));

  // Taken between the choice and the start: Caddy cannot listen, the web
  // service moves to another port, says so and saves it.
  lines_.clear();
  cfg_.ports.web = saved;
  ASSERT_TRUE(pg_.saveConfig(cfg_));
  auto s = pg::startWebOnFreePort(pg_, cfg_);
  ASSERT_TRUE(s) << s.error().text() << "\n" << pg::logTail(pg_.log("web"), 20);
  EXPECT_NE(cfg_.ports.web, saved);
  EXPECT_EQ(pg_.Config().value().ports.web, cfg_.ports.web);
  // The first move leaves the saved port. The port it moved to may in turn
  // be taken by a neighbour (another shard's start, choosing at the same
  // moment) before Caddy binds it: each further move says so, from the
  // port the line before moved to, and the last names the port kept.
  ASSERT_GE(lines_.size(), 1u);
  int from = saved;
  for (const auto& line : lines_) {
    const std::string head = "web port " + std::to_string(from) + " was taken by another program meanwhile, using ";
    ASSERT_TRUE(line.starts_with(head)) << line;
    from = std::atoi(line.c_str() + head.size());
    EXPECT_EQ(line, head + std::to_string(from));
  }
  EXPECT_EQ(from, cfg_.ports.web);
  EXPECT_TRUE(pg::siteReady(pg_, cfg_));
}

// A start that fails before its web step leaves its port to the next:
// the same process choosing again keeps it, and once the failure path ran
// nothing of this process holds it for another process's start.
TEST_F(ServicesIntegration, AStartEndedBeforeItsWebStepLeavesItsPortToTheNext) {
  using pg::PortHold;
  ASSERT_TRUE(pg::choosePorts(pg_, cfg_, pg::Playground::Flush::kDurable, PortHold::kUntilWebStarts));
  const int port = cfg_.ports.web;
  EXPECT_FALSE(pg::portFree(port)) << "the choice holds its port";

  lines_.clear();
  ASSERT_TRUE(pg::choosePorts(pg_, cfg_, pg::Playground::Flush::kDurable, PortHold::kUntilWebStarts));
  EXPECT_EQ(cfg_.ports.web, port);
  EXPECT_TRUE(lines_.empty()) << lines_.front();

  ASSERT_TRUE(pg::begin(pg_, cfg_, "start", pg::state::kStarting));
  {
    pg::JournalGuard guard(pg_, cfg_);
    (void)guard.failWith(pg::Error::plain("the database did not start"));
  }
  EXPECT_TRUE(pg::portFree(port)) << "the failed start still holds port " << port;
}

TEST_F(ServicesIntegration, APortSharedWithAnotherListenerIsLeftForAnother) {
  // Another server that binds with SO_REUSEPORT (another Caddy, say) lets our
  // Caddy bind the same port without an error; requests would then go to
  // either. The web service notices the second listener and moves on.
  int shared = 0;
  for (int p = pg::kFirstWebPort; p <= pg::kLastWebPort && !shared; ++p) {
    if (pg::portFree(p)) shared = p;
  }
  ASSERT_NE(shared, 0);
  pgtest::PortHolder other(shared, true);
  ASSERT_TRUE(other.ok());
  cfg_.ports.web = shared;
  ASSERT_TRUE(pg_.saveConfig(cfg_));
  auto s = pg::startWebOnFreePort(pg_, cfg_);
  ASSERT_TRUE(s) << s.error().text() << "\n" << pg::logTail(pg_.log("web"), 20);
  EXPECT_NE(cfg_.ports.web, shared);
  // Playgrounds of other homes (tests running beside this one) may take the
  // next port meanwhile too: every move is said, the first off the shared
  // port, the last onto the port kept.
  ASSERT_GE(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("web port " + std::to_string(shared) +
                                " was taken by another program meanwhile, using ",
                            0),
            0u)
      << lines_[0];
  for (const auto& line : lines_)
    EXPECT_NE(line.find(" was taken by another program meanwhile, using "), std::string::npos)
        << line;
  EXPECT_TRUE(lines_.back().ends_with("using " + std::to_string(cfg_.ports.web))) << lines_.back();
  EXPECT_EQ(pg::platform::tcpListenersOnPort(cfg_.ports.web), 1);
  EXPECT_TRUE(pg::siteReady(pg_, cfg_));
}

}  // namespace
