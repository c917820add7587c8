#include "support/integration.h"

#include <filesystem>

#include "engine/create.h"
#include "engine/lifecycle.h"
#include "base/fs.h"

namespace pgtest {

void IntegrationHome::SetUp() {
  std::string root = pg::getenvStr("CORVANE_PLAYGROUND_ROOT");
  ASSERT_FALSE(root.empty()) << "CORVANE_PLAYGROUND_ROOT is not set: run these tests through "
                                "tests/harness/run-integration.sh";
  ASSERT_TRUE(
      exists(root + "/runtime/" + pg::Platform() + "-" + pg::Arch() + "/mariadb/bin/mariadbd"))
      << "the runtime folder is missing under " << root << ": run make bundle";
  if (seededTemplate()) seedTemplate();
}

// The harness's template goes into the home as links to its files: the
// engine only ever reads a template's files (a rebuild replaces them), and
// checks each against template.json as it copies it, so a damaged seed is
// found and rebuilt in this home alone. Without a seed each home builds its
// own.
void IntegrationHome::seedTemplate() {
  std::string seed = pg::getenvStr("PG_TEST_DB_SEED");
  if (seed.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path cache = fs::path(home.path()) / "cache";
  for (auto& t : fs::directory_iterator(seed, ec)) {
    const std::string name = t.path().filename().string();
    if (name.rfind("db-template-", 0) != 0 || !exists(t.path() / "template.json")) continue;
    const fs::path to = cache / name;
    fs::create_directories(to, ec);
    fs::permissions(cache, fs::perms::owner_all, ec);
    fs::permissions(to, fs::perms::owner_all, ec);
    fs::create_hard_link(t.path() / "template.json", to / "template.json", ec);
    if (ec) fs::copy_file(t.path() / "template.json", to / "template.json", ec);
    ASSERT_FALSE(ec) << "seeding the database template: " << ec.message();
    const fs::path data = t.path() / "data";
    fs::create_directory(to / "data", data, ec);
    for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path target = to / "data" / fs::relative(it->path(), data);
      if (it->is_directory()) {
        fs::create_directory(target, it->path(), ec);
      } else {
        fs::create_hard_link(it->path(), target, ec);
        if (ec) fs::copy_file(it->path(), target, ec);  // another file system
      }
      ASSERT_FALSE(ec) << "seeding the database template: " << target << ": " << ec.message();
    }
    ASSERT_FALSE(ec) << "seeding the database template: " << ec.message();
  }
}

pg::Env IntegrationHome::env() {
  std::string root = pg::getenvStr("CORVANE_PLAYGROUND_ROOT");
  return pg::NewEnv(root, home.path(), [this](const std::string& line) {
    std::lock_guard<std::mutex> g(linesMutex);
    lines.push_back(line);
  });
}

void IntegrationHome::createDemo(const std::string& name, pg::Playground* into) {
  auto made = pg::Create(env(), "demo", name);
  ASSERT_TRUE(made) << made.error().text();
  *into = *made;
}

void DemoHome::SetUp() {
  IntegrationHome::SetUp();
  if (HasFatalFailure()) return;
  createDemo("", &p);
}

void DemoHome::TearDown() {
  // Whatever the test left running goes; a test that needs the outcome of a
  // stop checks its own.
  if (!p.Dir.empty()) (void)pg::Stop(p);
}

bool IntegrationHome::said(const std::string& text) {
  std::lock_guard<std::mutex> g(linesMutex);
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> filesContaining(const std::string& dir, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (readFile(it->path().string()).find(text) != std::string::npos) {
      out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
  }
  return out;
}

}  // namespace pgtest
