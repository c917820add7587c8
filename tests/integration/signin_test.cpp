// The sign-in link on its way to the browser, on a running playground: no
// program's arguments or environment ever hold it (any account of the
// machine reads /proc/*/cmdline), neither from the command line's
// `open --admin` nor from the launcher's Open; the browser gets a page only
// this account can read, whose link signs in once; `--print` still prints
// the link itself; the next start removes the page.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/http.h"
#include "engine/lifecycle.h"
#include "engine/model.h"
#include "engine/proc.h"
#include "support/integration.h"
#include "support/recording_host.h"
#include "launcher/app.h"

namespace pg {
namespace {

// Reads the arguments and the environment of every process on the machine,
// over and over, for as long as it lives: what a snooping account would see,
// and more (it also reads the environments, which only the owner can).
class ProcessWatcher {
 public:
  ProcessWatcher() : thread_([this] { loop(); }) {}
  ~ProcessWatcher() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Every distinct argument list or environment seen, with NULs as blanks.
  std::set<std::string> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  int rounds() const { return rounds_; }

 private:
  void loop() {
    while (!done_) {
      DIR* d = ::opendir("/proc");
      if (d == nullptr) return;
      while (dirent* e = ::readdir(d)) {
        if (std::isdigit(static_cast<unsigned char>(e->d_name[0])) == 0) continue;
        for (const char* what : {"cmdline", "environ"}) {
          std::string text = pgtest::readFile(std::string("/proc/") + e->d_name + "/" + what);
          if (text.empty()) continue;
          for (char& ch : text) ch = ch == '\0' ? ' ' : ch;
          std::lock_guard<std::mutex> g(m_);
          seen_.insert(std::move(text));
        }
      }
      ::closedir(d);
      ++rounds_;
    }
  }
  std::atomic<bool> done_{false};
  std::atomic<int> rounds_{0};
  std::mutex m_;
  std::set<std::string> seen_;
  std::thread thread_;
};

class SignInPage : public pgtest::IntegrationHome {
 protected:
  Playground p;
  std::string opener, copied, given;

  void SetUp() override {
    pgtest::IntegrationHome::SetUp();
    if (HasFatalFailure()) return;
    // The browser stand-in reads the page it is given, as a browser would,
    // and stays a moment so that the watcher sees its arguments for sure.
    opener = home / "browser.sh";
    copied = home / "page-copy";
    given = home / "given";
    pgtest::writeFile(opener,
                      "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + given +
                          "'\nf=\"${1#file://}\"\ncat \"$f\" > '" + copied + "'\nsleep 0.5\n",
                      0755);
    createDemo("Harbour", &p);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Start(p, false));
  }
  void TearDown() override {
    (void)stopProcesses(p);
    pgtest::killProcessesIn(home.path());
  }

  // The one address the browser was given since the last call.
  std::string takeGiven() {
    std::string text = pgtest::readFile(given);
    pgtest::writeFile(given, "");
    auto lines = pgtest::splitLines(text);
    EXPECT_EQ(lines.size(), 1u) << text;
    return lines.empty() ? "" : lines.back();
  }

  // Checks what the browser got and what the watcher saw; returns the link
  // that the page leads on to.
  std::string checkOpened(ProcessWatcher& watcher) {
    watcher.stop();
    EXPECT_GT(watcher.rounds(), 1);
    std::string address = takeGiven();
    const std::string folder = p.privateDir() + "/signin/";
    EXPECT_EQ(address.rfind("file://" + folder, 0), 0u) << address;
    EXPECT_TRUE(address.ends_with(".html")) << address;
    std::string path = address.substr(std::string("file://").size());
    EXPECT_EQ(pgtest::modeOf(path), 0600);
    EXPECT_EQ(pgtest::modeOf(p.privateDir() + "/signin"), 0700);

    std::string page = pgtest::readFile(copied);
    std::smatch m;
    static const std::regex kLink(
        R"(url=(http://127\.0\.0\.1:[0-9]+/administrator/index\.php\?playground_signin=([0-9a-f]{32})&amp;sig=([0-9a-f]{64})))");
    EXPECT_TRUE(std::regex_search(page, m, kLink)) << page;
    if (m.empty()) return "";
    const std::string ticket = m[2].str(), sig = m[3].str();
    std::string link = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");

    bool sawOpener = false;
    for (const std::string& text : watcher.seen()) {
      if (text.find(opener) != std::string::npos && text.find(address) != std::string::npos) {
        sawOpener = true;
      }
      EXPECT_EQ(text.find(ticket), std::string::npos) << "the ticket is readable in: " << text;
      EXPECT_EQ(text.find(sig), std::string::npos) << "the signature is readable in: " << text;
      EXPECT_EQ(text.find("playground_signin"), std::string::npos) << text;
    }
    EXPECT_TRUE(sawOpener) << "the watcher never saw the browser's arguments";
    return link;
  }

  // The link signs in once: a session and the way into the administration.
  void checkSignsIn(const std::string& link) {
    http::Client client;
    auto first = client.get(link);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->status, 303) << first->body;
    auto again = client.get(link);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->status, 403);
  }
};

TEST_F(SignInPage, CommandLineOpenHandsTheBrowserAPageAndNoOneTheLink) {
  ProcessWatcher watcher;
  auto r = pgtest::runCli({"open", p.ID, "--admin"}, home.path(),
                          {{"CORVANE_PLAYGROUND_BROWSER", opener}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("playground_signin"), std::string::npos) << r.out;
  std::string link = checkOpened(watcher);
  ASSERT_FALSE(link.empty());
  checkSignsIn(link);

  // Asked to print, it prints the link itself and opens nothing.
  auto printed = pgtest::runCli({"open", p.ID, "--admin", "--print"}, home.path(),
                                {{"CORVANE_PLAYGROUND_BROWSER", opener}});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_TRUE(std::regex_search(
      printed.out, std::regex(R"(^http://127\.0\.0\.1:[0-9]+/administrator/index\.php\?)"
                              R"(playground_signin=[0-9a-f]{32}&sig=[0-9a-f]{64}\n$)")))
      << printed.out;
  EXPECT_EQ(pgtest::readFile(given), "");

  // The next start leaves no page behind, and keeps the tickets' rules.
  ASSERT_FALSE(pgtest::namesIn(p.privateDir() + "/signin", "open-").empty());
  ASSERT_TRUE(Stop(p));
  ASSERT_TRUE(Start(p, false));
  for (const std::string& name : pgtest::namesIn(p.privateDir() + "/signin")) {
    EXPECT_FALSE(name.ends_with(".html")) << name;
  }
}

TEST_F(SignInPage, LauncherOpenHandsTheBrowserAPageAndNoOneTheLink) {
  pgtest::RecordingHost host;
  launcher::App app(getenvStr("CORVANE_PLAYGROUND_ROOT"), home.path(), &host);
  pgtest::ScopedEnv browser("CORVANE_PLAYGROUND_BROWSER", opener.c_str());
  ProcessWatcher watcher;
  launcher::Answer a = app.Open(p.ID, true);
  ASSERT_TRUE(a.ok) << a.message;
  std::string link = checkOpened(watcher);
  ASSERT_FALSE(link.empty());
  checkSignsIn(link);
}

// A browser that stays in place of its opener does not hold the card: Open
// answers after the short wait, and the playground takes its next action.
TEST_F(SignInPage, LauncherOpenDoesNotWaitForAnOpenerThatStays) {
  const std::string staying = elsewhere / "staying-opener";
  pgtest::writeFile(staying,
                    "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/staying.pid\"\nexec sleep 30\n", 0755);
  pgtest::RecordingHost host;
  launcher::App app(getenvStr("CORVANE_PLAYGROUND_ROOT"), home.path(), &host);
  pgtest::ScopedEnv browser("CORVANE_PLAYGROUND_BROWSER", staying.c_str());
  auto t0 = std::chrono::steady_clock::now();
  launcher::Answer a = app.Open(p.ID, false);
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(a.ok) << a.message;
  EXPECT_LT(took, 5.0);
  ASSERT_TRUE(pgtest::exists(elsewhere / "staying.pid"));
  const int pid = std::stoi(pgtest::readFile(elsewhere / "staying.pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the opener was ended";
  launcher::Answer stopped = app.Stop(p.ID);
  EXPECT_TRUE(stopped.ok) << stopped.message;
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace pg
