/*
 * Checks the disk-space guard, the size of a folder tree, the debug hooks for failures and pauses,
 * and the duration parser. The space and hook tests steer the engine through environment
 * variables, which the code under test reads back in the same process. HookEnv owns such a
 * variable for the length of a test, so one test's setting does not reach the next. The table
 * tests run their cases in a loop and stream the input into the assertions, so a failing case can
 * be told from its message.
 */
#include "engine/disk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/support.h"

namespace pg {
namespace {

using namespace std::chrono_literals;
using pgtest::TempDir;

// Sets a fault-hook variable for one test and removes it afterwards.
class HookEnv {
 public:
  // Keeps the pointer without copying the text, so the name must outlive the object; string
  // literals do.
  explicit HookEnv(const char* name) : name_(name) {}
  void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
  // Runs also when an ASSERT leaves the test body early, so a failed test does not pass its
  // setting on.
  ~HookEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The two roundings go opposite ways, so the message never shows as much free as needed when the
// check has failed.
TEST(NeedSpace, ReportsFreeRoundedDownAndNeedRoundedUp) {
  TempDir d;
  HookEnv free("CORVANE_PLAYGROUND_DEBUG_FREE");
  struct Case {
    std::string free;
    uint64_t need;
    std::string message;  // empty: the check passes
  };
  // 1572864 bytes is 1.5 MiB: as free space it is reported as 1 MiB, while a need of 2 MiB and one
  // byte becomes 3 MiB. Equal figures pass, so the check refuses only when free is less than
  // needed, up to the largest 64-bit value.
  std::vector<Case> cases = {
      {"0", 1, "not enough disk space to start the playground: 0 MiB free, 1 MiB needed"},
      {"1572864", 2 * kMiB + 1,
       "not enough disk space to start the playground: 1 MiB free, 3 MiB needed"},
      {"1572864", 1572864, ""},
      {"1572865", 1572864, ""},
      {"18446744073709551615", UINT64_MAX, ""},
  };
  for (auto& c : cases) {
    free.set(c.free);
    auto s = needSpace(d.path(), c.need, "start the playground");
    if (c.message.empty()) {
      EXPECT_TRUE(s) << c.free << " " << c.need;
      // A passing case has no error to read.
      continue;
    }
    ASSERT_FALSE(s) << c.free;
    EXPECT_EQ(s.error().code(), 15);
    EXPECT_EQ(s.error().slug(), "disk-space");
    EXPECT_EQ(s.error().text(), c.message);
  }
}

// A hook value that is not a plain unsigned 64-bit number counts as no hook at all, and the real
// figure for the folder is used.
TEST(NeedSpace, ANonNumberLeavesTheMeasuredSpace) {
  TempDir d;
  HookEnv free("CORVANE_PLAYGROUND_DEBUG_FREE");
  auto measured = freeBytes(d.path());
  ASSERT_TRUE(measured);
  // The last value is 2^64, one more than a uint64_t holds; the sign, the leading space and the
  // hex prefix are refused too.
  for (std::string bad : {"abc", "", "-1", " 0", "0x10", "18446744073709551616"}) {
    free.set(bad);
    EXPECT_TRUE(needSpace(d.path(), 1, "make a backup")) << bad;
    // Nobody has 16 EiB: the measured figure makes this fail, with its MiB.
    auto s = needSpace(d.path(), UINT64_MAX, "make a backup");
    ASSERT_FALSE(s) << bad;
    // UINT64_MAX bytes rounded up is 2^44 MiB. Adding before dividing would wrap round to a tiny
    // number here.
    EXPECT_NE(s.error().text().find(" MiB free, 17592186044416 MiB needed"), std::string::npos);
  }
}

TEST(NeedSpace, MissingFoldersAreMeasuredAtTheNearestExistingParent) {
  TempDir d;
  // Were the missing path measured itself, the measurement would fail and
  // the check pass.
  auto s = needSpace(d / "not/made/yet", UINT64_MAX, "create a playground");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 15);
  // With a need of one byte the same missing path passes, so the refusal above comes from the size
  // and not from the path.
  EXPECT_TRUE(needSpace(d / "not/made/yet", 1, "create a playground"));
  EXPECT_FALSE(freeBytes(d / "not/made/yet"));

  // A dangling link cannot be measured either; the folder that holds it can.
  std::filesystem::create_symlink(d / "gone", d / "dangling");
  EXPECT_FALSE(needSpace(d / "dangling", UINT64_MAX, "create a playground"));
  EXPECT_FALSE(needSpace(d / "dangling/below", UINT64_MAX, "create a playground"));
}

// 10 and 20 bytes are counted; the 100000 behind the links would show at once if either were
// followed.
TEST(TreeSize, AddsRegularFilesWithoutFollowingLinks) {
  TempDir d, outside;
  pgtest::writeFile(d / "tree/a", std::string(10, 'a'));
  pgtest::writeFile(d / "tree/sub/deeper/b", std::string(20, 'b'));
  pgtest::writeFile(outside / "big", std::string(100000, 'x'));
  std::filesystem::create_symlink(outside / "big", d / "tree/link-to-file");
  std::filesystem::create_symlink(outside.path(), d / "tree/sub/link-to-folder");
  EXPECT_EQ(treeSize(d / "tree"), 30u);
  EXPECT_EQ(treeSize(d / "tree/a"), 10u);
  EXPECT_EQ(treeSize(d / "missing"), 0u);
  // Even when the link is the starting point it is not followed.
  EXPECT_EQ(treeSize(d / "tree/link-to-file"), 0u);
}

TEST(DebugFail, FailsAtListedPointsOnlyInTheirExactCase) {
  HookEnv env("CORVANE_PLAYGROUND_DEBUG_FAIL");
  EXPECT_TRUE(debugFail("update-install"));  // unset
  env.set("update-install,restore-files");
  for (std::string point : {"update-install", "restore-files"}) {
    auto s = debugFail(point);
    ASSERT_FALSE(s) << point;
    EXPECT_EQ(s.error().code(), 1);
    EXPECT_EQ(s.error().text(), "failure requested for testing at \"" + point + "\"");
  }
  // Neither another case, nor the beginning of a listed name, nor an empty name matches: entries
  // are compared whole.
  EXPECT_TRUE(debugFail("Update-Install"));
  EXPECT_TRUE(debugFail("update"));
  EXPECT_TRUE(debugFail(""));
}

TEST(DebugPause, IgnoresEntriesItCannotRead) {
  HookEnv env("CORVANE_PLAYGROUND_DEBUG_PAUSE");
  // Were any of these read as a long pause the test would hang.
  env.set("web=bogus,web,=1h,web=,web=1hour,db=1ns");
  debugPause("web");
  debugPause("db");
  debugPause("other");
}

// Both ways of writing the micro sign, U+00B5 and U+03BC, are accepted beside the plain "us".
TEST(ParseDuration, ReadsLikeGo) {
  struct Case {
    std::string text;
    int64_t ns;
  };
  // The last rows sit on the edges of int64_t: 2^63 is accepted only with a minus sign, and the
  // hours, minutes and seconds of the final row add up to exactly INT64_MAX nanoseconds.
  std::vector<Case> cases = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5s", 1'500'000'000},
      {"500ms", 500'000'000},
      {"2h45m", 9'900'000'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"1us", 1000},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"10ns", 10},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+2m", 120'000'000'000},
      {"0.1s", 100'000'000},
      {"0.3333333333333333333333h", 1'199'999'999'999},
      {"1.000000001s", 1'000'000'001},
      {"1.0000000019s", 1'000'000'001},  // below a nanosecond is cut off
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(ParseDuration, RefusesWhatGoRefuses) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The message depends on how far the reading got: no digits is invalid, digits without letters
  // lack a unit, and "1 s" has the unit " s" because spaces are not skipped. Overflow is reported
  // as invalid as well.
  std::vector<Case> cases = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().text(), c.message);
  }
}

}  // namespace
}  // namespace pg
