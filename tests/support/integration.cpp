#include "support/integration.h"

#include <filesystem>

#include "engine/create.h"
#include "engine/fs.h"

namespace pgtest {

void IntegrationHome::SetUp() {
  std::string root = pg::getenvStr("CORVANE_PLAYGROUND_ROOT");
  ASSERT_FALSE(root.empty()) << "CORVANE_PLAYGROUND_ROOT is not set: run these tests through "
                                "tests/harness/run-integration.sh";
  ASSERT_TRUE(
      exists(root + "/runtime/" + pg::Platform() + "-" + pg::Arch() + "/mariadb/bin/mariadbd"))
      << "the runtime folder is missing under " << root << ": run make bundle";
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
