// A record write cut short at any point leaves the old or the new record,
// never a mixture: tested with a leftover .tmp and by killing a process that
// rewrites a record in a loop (tests/helpers/engine_recordwriter).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/json.h"
#include "engine/proc.h"
#include "support/support.h"

namespace pg {
namespace {

using namespace std::chrono_literals;
using pgtest::TempDir;
using pgtest::waitFor;

TEST(WriteJSON, ReplacesALeftoverTemporaryFile) {
  TempDir d;
  std::string path = d / "playground.json";
  pgtest::writeFile(path, "{\"old\": true}\n", 0600);
  pgtest::writeFile(path + ".tmp", "{\"half writ", 0644);
  Json j = Json::object();
  j["new"] = true;
  ASSERT_TRUE(writeJSON(path, j, 0600));
  EXPECT_EQ(pgtest::readFile(path), "{\n\t\"new\": true\n}\n");
  EXPECT_FALSE(pgtest::exists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteJSON, AWriterKilledMidWriteLeavesAWholeRecord) {
  TempDir d;
  std::string path = d / "record.json";
  // Several kills at whatever point the writer has reached; waiting for the
  // temporary file makes most of them land in the middle of a write.
  for (int round = 0; round < 5; ++round) {
    std::string log = d / fmt::format("writer{}.log", round);
    auto proc = spawn("writer", pgtest::helperPath("engine_recordwriter"), {path}, childEnv({}),
                      d.path(), log);
    ASSERT_TRUE(proc) << proc.error().text();
    bool running = waitFor([&] { return pgtest::readFile(log) == "running\n"; });
    if (running) waitFor([&] { return pgtest::exists(path + ".tmp"); }, 1s);
    ::kill(proc->pid, SIGKILL);
    ASSERT_TRUE(running);
    ASSERT_TRUE(waitGone(*proc, 10s));

    auto j = readJSON(path);
    ASSERT_TRUE(j) << j.error().text();
    long long version = (*j)["version"].get<long long>();
    EXPECT_EQ((*j)["fill"].get<std::string>(),
              std::string(64 * 1024, static_cast<char>('a' + version % 26)));
  }
}

}  // namespace
}  // namespace pg
