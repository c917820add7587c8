// Failure events: the line and its members, the guard line, rotation, two
// processes appending at once, and the reader of stored events.
#include "engine/events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>

#include "base/fs.h"
#include "base/json.h"
#include "engine/proc.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::TempDir;

const auto lines = pgtest::splitLines;
// Member names in the order the object holds them, so that comparing the lists checks the order as
// well as the set.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Gives each test a playground of its own with a saved record, in a temporary folder. The tests
// call RecordFailure on it and read the event file back.
class EventsTest : public ::testing::Test {
 protected:
  // Declared before the fixture bundle, which is built from it: members are initialised in this
  // order and destroyed in reverse.
  TempDir dir{"events home"};
  pgtest::FixtureBundle fx{dir / "root"};
  Playground p;
  std::string file;

  void SetUp() override {
    fx.make();
    p.env = fx.env(dir / "home folder");
    p.ID = "pg-0123456789";
    // Built from the home, so the Env has to be assigned first.
    p.Dir = p.env.Home + "/playgrounds/" + p.ID;
    Config c;
    c.id = p.ID;
    c.name = "Ann's test site";
    c.release = "2025.4.0";
    c.state = "stopped";
    ASSERT_TRUE(makeDirs(p.Dir));
    // RecordFailure writes nothing for a playground without this record, so it must be on disk
    // before a test begins.
    ASSERT_TRUE(p.saveConfig(c));
    // Only the path: a test that puts a file here itself makes the folder first.
    file = diagnosticsDir(p) + "/launcher.jsonl.php";
  }
};

TEST_F(EventsTest, OneCompleteEventAfterTheGuardLine) {
  // The step becomes the error type, with its hyphen turned into an underscore.
  p.lastStep = "release-check";
  // A journaled operation lends its id to the event; without one the event gets a new id.
  p.lastOperation = "o0123456789abcdefgh";
  Error failure = errs::releaseMismatch(p.ID, "2025.4.0", "2026.1.0");
  RecordFailure(p, "start", failure);

  auto ls = lines(pgtest::readFile(file));
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0], "#<?php die('Forbidden.'); ?>");
  Json e = Json::parse(ls[1]);
  EXPECT_EQ(keys(e), (std::vector<std::string>{"schema", "id", "time", "kind", "severity", "source",
                                               "fingerprint", "operation", "versions", "error",
                                               "count"}));
  EXPECT_EQ(e["schema"], "corvane.diagnostic/1");
  // An "e" and 25 characters from digits and lower-case letters without i, l, o and u.
  EXPECT_TRUE(std::regex_match(e["id"].get<std::string>(), std::regex("e[0-9a-hjkmnp-tv-z]{25}")))
      << e["id"];
  EXPECT_TRUE(std::regex_match(e["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(e["kind"], "launcher.failure");
  EXPECT_EQ(e["severity"], "error");
  EXPECT_EQ(e["source"], "launcher");
  // The first 32 digits of the SHA-256 of "launcher.failure\nrelease_check\n20\n".
  EXPECT_EQ(e["fingerprint"], "f1:f68e3dd4364b7521289045c73cc4d786");
  EXPECT_EQ(e["operation"].dump(), R"({"id":"o0123456789abcdefgh","name":"playground.start"})");
  EXPECT_EQ(e["versions"].dump(),
            R"({"apps":{},"core":"1.0.0","distribution":"linux","os":"linux","release":"2025.4.0"})");
  EXPECT_EQ(keys(e["error"]), (std::vector<std::string>{"code", "message", "type"}));
  EXPECT_EQ(e["error"]["code"], "20");
  EXPECT_EQ(e["error"]["type"], "release_check");
  EXPECT_EQ(e["count"], 1);
  std::string message = e["error"]["message"];
  EXPECT_NE(message, "");
  // The playground's id is replaced by a placeholder before the message is stored.
  EXPECT_EQ(message.find(p.ID), std::string::npos) << message;
  EXPECT_NE(message.find("<playground>"), std::string::npos) << message;
  // Compact, with the characters that could open markup escaped.
  EXPECT_EQ(ls[1].find('\t'), std::string::npos);
  // Looked for in the raw line, because parsing has already turned the escapes back into the
  // characters.
  EXPECT_EQ(ls[1].find('<'), std::string::npos);
  EXPECT_NE(ls[1].find("\\u003cplayground\\u003e"), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(diagnosticsDir(p).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second event follows without a second guard line, with its own id.
  RecordFailure(p, "start", failure);
  ls = lines(pgtest::readFile(file));
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[2].substr(0, 1), "{");
  EXPECT_NE(Json::parse(ls[2])["id"], e["id"]);
  // The fingerprint depends on what failed and not on when, so repeats of one failure share it
  // while their ids differ.
  EXPECT_EQ(Json::parse(ls[2])["fingerprint"], e["fingerprint"]);
}

TEST_F(EventsTest, TypeCodeAndOperation) {
  struct Case {
    std::string lastStep;
    Error failure;
    std::string word;
    std::string type, code, name;
  };
  // The type is the last step, or the error's slug when there is none, as with busy and disk_full.
  // A step with a space, a leading digit or more than 160 characters becomes "unknown". In the
  // operation name each character that is not a lower-case letter turns into an underscore:
  // "Stop2" gives "_top_".
  const std::vector<Case> cases = {
      {"", errs::busyLock(p.ID, "backup", 42), "start", "busy", "11", "playground.start"},
      {"", Error::plain("no"), "export-diagnostics", "error", "1",
       "playground.export_diagnostics"},
      {"database", Error::plain("x").wrap("y"), "Stop2", "database", "1", "playground._top_"},
      {"", fromErrno(ENOSPC, "write {}", "x"), "backup", "disk_full", "15", "playground.backup"},
      {"two words", Error::plain("x"), "start", "unknown", "1", "playground.start"},
      {"9lives", Error::plain("x"), "start", "unknown", "1", "playground.start"},
      {std::string(160, 'a'), Error::plain("x"), "start", std::string(160, 'a'), "1",
       "playground.start"},
      {std::string(161, 'a'), Error::plain("x"), "start", "unknown", "1", "playground.start"},
  };
  for (const auto& c : cases) {
    ::unlink(file.c_str());
    // The playground is shared by the cases, so the step is set anew even when it is empty.
    p.lastStep = c.lastStep;
    RecordFailure(p, c.word, c.failure);
    auto ls = lines(pgtest::readFile(file));
    // The guard line and one event: the file was removed above, so the count starts afresh for
    // each case.
    ASSERT_EQ(ls.size(), 2u) << c.lastStep;
    Json e = Json::parse(ls[1]);
    EXPECT_EQ(e["error"]["type"], c.type) << c.lastStep;
    EXPECT_EQ(e["error"]["code"], c.code) << c.lastStep;
    EXPECT_EQ(e["operation"]["name"], c.name);
    // No operation was journaled: a new operation id of its own.
    EXPECT_TRUE(std::regex_match(e["operation"]["id"].get<std::string>(),
                                 std::regex("o[0-9a-hjkmnp-tv-z]{19}")));
  }
  // A full disk is reported with its own message.
  p.lastStep.clear();
  ::unlink(file.c_str());
  RecordFailure(p, "backup", fromErrno(ENOSPC, "write {}", "x"));
  EXPECT_EQ(Json::parse(lines(pgtest::readFile(file))[1])["error"]["message"],
            "the disk is full: write x: No space left on device");
}

TEST_F(EventsTest, MissingSourcesLeaveMembersOutOrNothingWritten) {
  // No manifest: no core; an unreadable record: an empty release.
  ::unlink((fx.bundle() + "/release-manifest.json").c_str());
  pgtest::writeFile(p.configPath(), "{ not json");
  RecordFailure(p, "start", Error::plain("x"));
  Json e = Json::parse(lines(pgtest::readFile(file))[1]);
  // The two gaps look different: core is left out, while release stays with an empty value.
  EXPECT_EQ(e["versions"].dump(), R"({"apps":{},"distribution":"linux","os":"linux","release":""})");

  // Without playground.json nothing is made at all.
  std::filesystem::remove_all(p.privateDir());
  ::unlink(p.configPath().c_str());
  RecordFailure(p, "start", Error::plain("x"));
  // The private folder was removed just before, so finding it again would mean that recording had
  // made it.
  EXPECT_FALSE(pgtest::exists(p.privateDir()));
  Playground none;
  RecordFailure(none, "start", Error::plain("x"));  // no folder: nothing, no crash
}

TEST_F(EventsTest, RotatesOnlyPastTheLimit) {
  ASSERT_TRUE(makeDirs(diagnosticsDir(p)));
  std::string older = diagnosticsDir(p) + "/launcher.1.jsonl.php";
  pgtest::writeFile(older, "oldest\n");
  std::string full = std::string(kEventsGuardLine) + "\n";
  // The filler leaves room for its own newline, which brings the file to exactly the limit of 256
  // KiB.
  full += std::string(kEventsRotateBytes - full.size() - 1, 'x') + "\n";
  ASSERT_EQ(full.size(), 262144u);

  pgtest::writeFile(file, full);
  RecordFailure(p, "start", Error::plain("x"));
  EXPECT_EQ(pgtest::readFile(older), "oldest\n");
  // Guard, filler and event: a file exactly at the limit is still appended to. The size is checked
  // before writing, so that event may carry the file past the limit.
  EXPECT_EQ(lines(pgtest::readFile(file)).size(), 3u);

  // Now one byte and more past the limit: renamed before the new event.
  std::string before = pgtest::readFile(file);
  ASSERT_GT(before.size(), 262144u);
  RecordFailure(p, "start", Error::plain("x"));
  // The rename replaces the earlier "oldest" content, so a single older file is kept.
  EXPECT_EQ(pgtest::readFile(older), before);
  auto ls = lines(pgtest::readFile(file));
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0], kEventsGuardLine);

  // Exactly 262,145 bytes rotates too.
  pgtest::writeFile(file, full + "y");
  RecordFailure(p, "start", Error::plain("x"));
  // Guard, filler and one extra byte, carried over whole.
  EXPECT_EQ(pgtest::readFile(older), full + "y");
  EXPECT_EQ(lines(pgtest::readFile(file)).size(), 2u);

  // A 300 KiB file rotates once: the next event stays in the new file.
  pgtest::writeFile(file, std::string(kEventsGuardLine) + "\n" + std::string(300 * 1024, 'z'));
  RecordFailure(p, "start", Error::plain("x"));
  RecordFailure(p, "start", Error::plain("x"));
  // The old file has exactly the size it was written with, so neither event went into it and the
  // second did not rotate again.
  EXPECT_EQ(pgtest::readFile(older).size(), 300 * 1024 + kEventsGuardLine.size() + 1);
  EXPECT_EQ(lines(pgtest::readFile(file)).size(), 3u);
}

TEST_F(EventsTest, AFileEmptiedByHandGetsTheGuardAgainAndALinkIsNotFollowed) {
  ASSERT_TRUE(makeDirs(diagnosticsDir(p)));
  pgtest::writeFile(file, "");
  // The guard depends on the file being empty and not on it being newly made.
  RecordFailure(p, "start", Error::plain("x"));
  auto ls = lines(pgtest::readFile(file));
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0], kEventsGuardLine);

  ::unlink(file.c_str());
  std::string elsewhere = dir / "elsewhere";
  pgtest::writeFile(elsewhere, "untouched\n");
  ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
  RecordFailure(p, "start", Error::plain("x"));
  // The event is given up rather than written through the link.
  EXPECT_EQ(pgtest::readFile(elsewhere), "untouched\n");
}

TEST_F(EventsTest, TwoProcessesAppendingAtOnceNeverTearALine) {
  // About 1 KiB a line: both together stay below the rotation limit.
  constexpr int kEach = 100;
  // Both wait at the gate: a writer that finished before its start was seen
  // would count as one that never ran, and the two would not overlap.
  const std::string gate = dir / "go";
  std::vector<Process> writers;
  for (const char* tag : {"one", "two"}) {
    auto w = spawn("writer", pgtest::helperPath("engine_failurewriter"),
                   {p.Dir, std::to_string(kEach), tag, gate}, childEnv({}), dir.path(),
                   dir / (std::string(tag) + ".log"));
    ASSERT_TRUE(w) << w.error().text();
    writers.push_back(*w);
  }
  // Made only after both writers have been spawned, which lets them start together.
  pgtest::writeFile(gate, "");
  for (const auto& w : writers) ASSERT_TRUE(waitGone(w, std::chrono::seconds(60)));

  auto ls = lines(pgtest::readFile(file));
  // One guard for both writers: the check for an empty file and the write that follows must not be
  // split by the other process, or a second guard could appear.
  ASSERT_EQ(ls.size(), 2u * kEach + 1);
  EXPECT_EQ(ls[0], kEventsGuardLine);
  std::map<std::string, int> perWriter;
  std::string tail;
  // 280 two-byte characters, 560 bytes in all. A line cut short or mixed with another would lose
  // this ending or fail to parse.
  for (int i = 0; i < 280; ++i) tail += "\xc3\xa9";
  for (size_t i = 1; i < ls.size(); ++i) {
    // With exceptions off a bad line comes back as discarded, so the test can print it.
    Json e = Json::parse(ls[i], nullptr, false);
    ASSERT_FALSE(e.is_discarded()) << "line " << i << " is torn: " << ls[i];
    std::string m = e["error"]["message"];
    ASSERT_EQ(m.substr(m.size() - tail.size()), tail);
    // "writer " is 7 characters long, so the search finds the space after the tag and the key
    // becomes "writer one" or "writer two".
    perWriter[m.substr(0, m.find(' ', 7))]++;
  }
  EXPECT_EQ(perWriter["writer one"], kEach);
  EXPECT_EQ(perWriter["writer two"], kEach);
}

TEST(StoredEvents, KeepsTheObjectLinesAfterTheFirst) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string kept;
  };
  const std::string big(70 * 1024, 'x');
  // Kept lines lose the white space around them but not inside, so {"a": 1} keeps its space.
  // Broken JSON, empty lines and the array [1] are dropped, and a last line without a newline is
  // given one.
  const std::vector<Case> cases = {
      {"", ""},
      {"#<?php die('Forbidden.'); ?>\n", ""},
      // The first line is skipped whatever it holds, even an event.
      {"{\"a\":1}\n{\"b\":2}\n", "{\"b\":2}\n"},
      {"guard\n  {\"a\": 1}  \r\nnot json\n{broken\n[1]\n\n{\"c\":3}", "{\"a\": 1}\n{\"c\":3}\n"},
      // A line longer than 64 KiB ends the reading; what came before stays.
      {"guard\n{\"a\":1}\n{\"x\":\"" + big + "\"}\n{\"b\":2}\n", "{\"a\":1}\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string path = dir / ("e" + std::to_string(i));
    pgtest::writeFile(path, cases[i].content);
    EXPECT_EQ(storedEvents(path), cases[i].kept) << "case " << i;
  }
  // A missing file reads like an empty one.
  EXPECT_EQ(storedEvents(dir / "missing"), "");
  // Nobody writes to this pipe, so an ordinary blocking open for reading would wait here without
  // end.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(storedEvents(dir / "pipe"), "");  // returns at once
}

}  // namespace
}  // namespace pg
