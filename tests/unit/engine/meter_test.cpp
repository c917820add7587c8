#include "engine/meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/archive.h"
#include "engine/disk.h"
#include "engine/packfiles.h"
#include "engine/platform/platform.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::TempDir;
using pgtest::writeFile;

struct Recorded {
  Env env;
  std::vector<double> seen;
  Recorded() {
    env.Fraction = [this](double f) { seen.push_back(f); };
  }
};

void expectRisingWithin01(const std::vector<double>& seen) {
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i], 0.0) << i;
    EXPECT_LE(seen[i], 1.0) << i;
    if (i > 0) {
      EXPECT_GT(seen[i], seen[i - 1]) << i;
    }
  }
}

TEST(ByteMeterTest, ReportsClampedRisingFractionsAndEndsAtOne) {
  struct Case {
    const char* what;
    uint64_t total;
    std::vector<uint64_t> reached;  // each after the throttle's interval
    std::vector<double> want;       // finish() included
  };
  const std::vector<Case> cases = {
      {"halves", 100, {50, 100}, {0.5, 1.0}},
      {"an estimate too small is clamped", 10, {5, 40}, {0.5, 1.0}},
      {"going back is not reported", 100, {60, 30, 80}, {0.6, 0.8, 1.0}},
      {"no total: only the end", 0, {10, 20}, {1.0}},
  };
  for (const auto& c : cases) {
    Recorded r;
    ByteMeter m(r.env, c.total);
    for (uint64_t n : c.reached) {
      m.reach(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(260));
    }
    m.finish();
    EXPECT_EQ(r.seen, c.want) << c.what;
  }
}

TEST(ByteMeterTest, ThrottlesToAFewReportsASecondButAlwaysSendsTheEnd) {
  Recorded r;
  ByteMeter m(r.env, 100000);
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 99999; ++i) m.add(1);
  const auto took = std::chrono::steady_clock::now() - begun;
  m.finish();
  // One report at once, then at most one per 250 ms of the loop's time.
  const auto allowed =
      2 + std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 250;
  EXPECT_LE(static_cast<long long>(r.seen.size()), allowed + 1);
  ASSERT_FALSE(r.seen.empty());
  EXPECT_EQ(r.seen.back(), 1.0);
  expectRisingWithin01(r.seen);
}

TEST(ByteMeterTest, WithoutAListenerNothingIsCalled) {
  Env env;  // the command line's: no Fraction
  ByteMeter m(env, 10);
  // An empty std::function would throw when called.
  EXPECT_NO_THROW(m.add(5));
  EXPECT_NO_THROW(m.finish());
}

// The packer counts the bytes of the files it packs, and the unpacking the
// compressed bytes it reads: both come to their totals.
TEST(ByteMeterTest, PackingAndUnpackingCountTheirBytes) {
  TempDir dir{"meter"};
  Playground p;
  p.ID = "pg-0123456789";
  p.Dir = dir / "pg";
  // Content that does not compress, so the archive is about its size and
  // the unpacking reads it in several blocks.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 600000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  writeFile(p.Dir + "/site/a.bin", noise);
  writeFile(p.Dir + "/site/b/c.bin", noise.substr(0, 1000));
  writeFile(p.Dir + "/private/d.txt", "private");
  const uint64_t content = noise.size() + 1000 + 7;

  {
    Recorded r;
    ByteMeter m(r.env, content);
    const std::string archive = dir / "files.tar.gz";
    ASSERT_TRUE(packFiles(p, archive, false, &m));
    // The first file (site/a.bin) is reported at once, by its size.
    ASSERT_FALSE(r.seen.empty());
    EXPECT_DOUBLE_EQ(r.seen.front(),
                     static_cast<double>(noise.size()) / static_cast<double>(content));
    expectRisingWithin01(r.seen);

    auto st = platform::fileInfo(archive, true);
    ASSERT_TRUE(st);
    Recorded u;
    ByteMeter um(u.env, st->size);
    ASSERT_TRUE(untarWith(archive, dir / "out", {}, UnpackLimit{UINT64_MAX, {}, [&um](uint64_t read) { um.reach(read); }}));
    ASSERT_FALSE(u.seen.empty());
    expectRisingWithin01(u.seen);
    EXPECT_EQ(pgtest::readFile(dir / "out/site/a.bin"), noise);
  }
}

}  // namespace
}  // namespace pg
