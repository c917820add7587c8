/*
 * Exercises the application id builder and the Automation object, which stands in for dialogs, the
 * clipboard and page scripting by way of files in one folder. Most tests make a fresh temporary
 * folder, build an Automation on it and compare its answers with files written there by hand.
 * Order matters: the on-screen and real-dialogs marks must exist before construction, while the
 * open-file and script files are found even when written afterwards. The closing tests feed trace
 * lines in and check whether a close would still have to wait for the page.
 */
#include "shell/automation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace pg::shell {
namespace {

TEST(ApplicationId, InstanceValueIsAppendedAndKeptDistinct) {
  // A byte outside letters, digits and the hyphen becomes an underscore and two hex digits, so '.'
  // (0x2e) gives _2e. The underscore itself is escaped to _5f; otherwise the instances "a.b" and
  // "a_2eb" would end up with the same id.
  struct Case {
    std::string instance, want;
  } cases[] = {
      {"", "com.corvane.Playground"},
      {"test-1", "com.corvane.Playgroundtest-1"},
      {"A9", "com.corvane.PlaygroundA9"},
      {"a.b", "com.corvane.Playgrounda_2eb"},
      {"a_b", "com.corvane.Playgrounda_5fb"},
      {"x y/z", "com.corvane.Playgroundx_20y_2fz"},
  };
  for (const auto& c : cases) EXPECT_EQ(applicationId(c.instance), c.want) << c.instance;
  // The fixed prefix has 22 characters, so 400 more would make 422; the result is cut to 255.
  EXPECT_EQ(applicationId(std::string(400, 'q')).size(), 255u);
}

TEST(Automation, SaveDialogAnswersPrefixAndExtension) {
  Automation a("/t");
  // The name is cut at its first hyphen and the extension put back, which drops the timestamp and
  // makes the path predictable for a script. The next case has a hyphen inside the extension, and
  // that one must survive.
  EXPECT_EQ(a.savePath("corvane-playground-details-20250304-050607.zip"), "/t/corvane.zip");
  EXPECT_EQ(a.savePath("playground-20250304-050607.corvane-playground"), "/t/playground.corvane-playground");
  EXPECT_EQ(a.savePath("plain"), "/t/plain");
}

TEST(Automation, OpenDialogReadsTheFileTrimmedAndFailsWithoutIt) {
  pgtest::TempDir dir;
  Automation a(dir.path());
  EXPECT_FALSE(a.openPath().has_value());
  pgtest::writeFile(dir.path() + "/open-file", "  /x/y.corvane-playground\n");
  auto p = a.openPath();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/x/y.corvane-playground");
}

TEST(Automation, MarksAskForTheRealWindowAndDialogsAndAreReadAtStart) {
  struct Case {
    std::vector<std::string> marks;
    bool onScreen, realDialogs;
  } cases[] = {
      {{}, false, false},
      {{"on-screen"}, true, false},
      {{"real-dialogs"}, false, true},
      {{"on-screen", "real-dialogs"}, true, true},
      {{"signal-on-screen", "on-screen.json"}, false, false},
  };
  for (const auto& c : cases) {
    pgtest::TempDir dir;
    // The marks have to be on disk before the constructor runs, since it is the one that reads
    // them. The last row holds near misses, showing that a file name must match exactly.
    for (const auto& m : c.marks) pgtest::writeFile(dir.path() + "/" + m, "");
    Automation a(dir.path());
    std::string what = c.marks.empty() ? "no mark" : c.marks.front();
    EXPECT_EQ(a.onScreen(), c.onScreen) << what;
    EXPECT_EQ(a.realDialogs(), c.realDialogs) << what;
    // A mark made later changes nothing: the window is already made.
    pgtest::writeFile(dir.path() + "/on-screen", "");
    EXPECT_EQ(a.onScreen(), c.onScreen) << what;
  }
  // Outside automation nothing is read, whatever the working folder holds.
  EXPECT_FALSE(Automation("").onScreen());
  EXPECT_FALSE(Automation("").realDialogs());
}

TEST(Automation, ClipboardFileIsReplacedAndPrivate) {
  pgtest::TempDir dir;
  Automation a(dir.path());
  ASSERT_TRUE(a.copy("first secret").has_value());
  ASSERT_TRUE(a.copy("second").has_value());
  // The second text is shorter on purpose: overwriting without truncation would leave
  // "secondsecret" here.
  EXPECT_EQ(pgtest::readFile(dir.path() + "/clipboard"), "second");
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/clipboard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Automation, SignalNamesAreCheckedBeforeTheFile) {
  pgtest::TempDir dir;
  Automation a(dir.path());
  pgtest::writeFile(dir.path() + "/signal-step-1", "");
  // This file exists so that the refusal of "Step" below can only come from the check of the name,
  // not from a missing file. "step-2" is the opposite case, a valid name with no file.
  pgtest::writeFile(dir.path() + "/signal-Step", "");
  EXPECT_TRUE(a.signal("step-1"));
  EXPECT_FALSE(a.signal("step-2"));
  EXPECT_FALSE(a.signal("Step"));
  EXPECT_FALSE(a.signal("../x"));
  EXPECT_FALSE(a.signal(""));
  EXPECT_FALSE(Automation("").signal("step-1"));
}

TEST(Automation, ScriptAndTraceDoNothingOutsideAutomation) {
  Automation off("");
  EXPECT_EQ(off.script(), "");
  off.trace("{}");  // must not write anywhere

  pgtest::TempDir dir;
  Automation a(dir.path());
  EXPECT_EQ(a.script(), "");
  pgtest::writeFile(dir.path() + "/script.json", "[{\"count\":\"li\"}]");
  // The same object returned nothing a moment ago, so an absent script is not remembered.
  EXPECT_EQ(a.script(), "[{\"count\":\"li\"}]");
}

TEST(Automation, ConcurrentTracesAreWholeLines) {
  pgtest::TempDir dir;
  Automation a(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&a, t] {
      for (int i = 0; i < 50; i++) a.trace("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
    });
  }
  // Joining first makes sure all 8 x 50 = 400 records are written before the file is read.
  for (auto& th : threads) th.join();
  std::string text = pgtest::readFile(dir.path() + "/trace.jsonl");
  size_t lines = 0, pos = 0;
  while ((pos = text.find('\n', pos)) != std::string::npos) {
    lines++;
    // Steps past the newline just found; without it the search would return the same position
    // forever.
    pos++;
  }
  EXPECT_EQ(lines, 400u);
  // The count alone would miss two records run together and followed by two newlines, which still
  // adds up to 400.
  EXPECT_EQ(text.find("}{"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/trace.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A close waits for the page only while its run is between two steps: not
// before the script was handed out, not at a hold, not after its end
// marker (a failure's included); the lines of a click's travel and the
// page's own errors leave the state as it was.
TEST(Automation, CloseWaitsOnlyWhileTheRunIsBetweenSteps) {
  struct Case {
    const char* what;
    bool script;
    std::vector<std::string> lines;
    bool atRest;
  } cases[] = {
      {"no script handed out", false, {}, true},
      {"script handed out, no step yet", true, {}, false},
      {"a step done", true, {R"({"step":{"click":"#quit"},"result":true})"}, false},
      {"holding", true, {R"({"step":{"count":"li"},"result":1})", R"({"holding":"quit"})"}, true},
      {"past a hold", true, {R"({"holding":"quit"})", R"({"step":{"hold":"quit"},"result":true})"}, false},
      {"finished", true, {R"({"step":{"count":"li"},"result":1})", R"({"finished":true})"}, true},
      {"failed", true, {R"({"step":{"wait":"#x"},"result":false})", R"({"failed":{"wait":"#x"},"status":""})"}, true},
      {"travel and page errors after a hold", true,
       {R"({"holding":"quit"})", R"({"travel":{"received":"Quit","call":7}})", R"({"pageerror":"x"})"}, true},
      {"travel after a step", true, {R"({"step":{"count":"li"},"result":1})", R"({"travel":{"sent":"Stop"}})"},
       false},
  };
  for (const auto& c : cases) {
    pgtest::TempDir dir;
    // The script file is there in every case, so the first row shows that it is the call to
    // script(), not the file, that starts a run.
    pgtest::writeFile(dir.path() + "/script.json", "[]");
    Automation a(dir.path());
    if (c.script) ASSERT_EQ(a.script(), "[]") << c.what;
    for (const auto& l : c.lines) a.trace(l);
    // A zero timeout turns the wait into a plain query of the current state.
    EXPECT_EQ(a.waitUntilAtRest(std::chrono::milliseconds(0)), c.atRest) << c.what;
  }
}

// The end marker wakes a close that waits, well before its bound.
TEST(Automation, EndMarkerEndsTheCloseWait) {
  pgtest::TempDir dir;
  pgtest::writeFile(dir.path() + "/script.json", "[{\"count\":\"li\"}]");
  Automation a(dir.path());
  ASSERT_FALSE(a.script().empty());
  // Leaves the run between two steps, so the wait below has something to wait for.
  a.trace(R"({"step":{"count":"li"},"result":1})");
  std::thread page([&a] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a.trace(R"({"finished":true})");
  });
  auto t0 = std::chrono::steady_clock::now();
  bool rest = a.waitUntilAtRest(std::chrono::seconds(60));
  auto waited = std::chrono::steady_clock::now() - t0;
  // The thread uses the Automation by reference and must end before it is destroyed.
  page.join();
  EXPECT_TRUE(rest);
  // The marker comes after about 100 ms and the bound is 60 s, so 30 s tells a wake-up from a
  // timeout with ample room for a slow machine.
  EXPECT_LT(waited, std::chrono::seconds(30));
  // The finished state lasts: a later query is answered at once, without another marker.
  EXPECT_TRUE(a.waitUntilAtRest(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace pg::shell
