#include "base/gzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <random>
#include <string>

#include "engine/errors.h"
#include "base/fs.h"
#include "support/support.h"

namespace pg {
namespace {

// Text that compresses like a dump: repeated phrases with numbers that
// change, so that back-references cross the block boundaries.
std::string dumpLike(size_t n) {
  std::string out;
  std::mt19937 rng(7);
  while (out.size() < n) {
    out += fmt::format("({},'Item {} it''s \"quoted\"; {}',{}.{:02d}),\n", out.size(), rng() % 977,
                       rng(), rng() % 1000, rng() % 100);
  }
  out.resize(n);
  return out;
}

// What zlib's gzread (the reader of PHP's gz functions) reads back.
std::string gzreadAll(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return "";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  gzclose(f);
  return out;
}

TEST(ParallelGzip, WritesOneGzipMemberThatEveryReaderTakes) {
  pgtest::TempDir dir;
  constexpr size_t B = ParallelGzip::kBlock;
  const struct {
    size_t size;
    size_t piece;  // bytes per write call
  } cases[] = {
      {0, 1}, {1, 1}, {B - 1, 4096}, {B, B}, {B + 1, 7}, {7 * B / 2, 100000}, {20 * B + 3, 3 * B}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text = dumpLike(c.size);
    const std::string path = dir.path() + "/d.sql.gz";
    auto z = ParallelGzip::create(path, 0600);
    ASSERT_TRUE(z);
    for (size_t at = 0; at < text.size(); at += c.piece)
      ASSERT_TRUE((*z)->write(std::string_view(text).substr(at, c.piece)));
    ASSERT_TRUE((*z)->finish());

    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(pgtest::run({"/bin/gzip", "-t", path}).status, 0);
    auto unpacked = pgtest::run({"/bin/sh", "-c", "gunzip -c \"$0\" | wc -c", path});
    EXPECT_EQ(trim(unpacked.out), std::to_string(c.size));
    EXPECT_TRUE(gzreadAll(path) == text);
    // A single member: gzip -l reads its length from the one trailer.
    auto listed = pgtest::run({"/bin/gzip", "-lq", path});
    EXPECT_NE(listed.out.find(" " + std::to_string(c.size) + " "), std::string::npos) << listed.out;
    // About as small as one thread would make it.
    if (c.size > 0) {
      uLongf bound = compressBound(static_cast<uLong>(c.size));
      std::string one(bound, '\0');
      ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(one.data()), &bound,
                          reinterpret_cast<const Bytef*>(text.data()), text.size(), 6),
                Z_OK);
      EXPECT_LT(static_cast<double>(st.st_size), 1.01 * static_cast<double>(bound) + 64);
    }
  }
}

TEST(ParallelGzip, AFullDiskIsReportedAsSuch) {
  auto z = ParallelGzip::create("/dev/full", 0600);
  // The header itself may be the write that fails.
  if (!z) {
    EXPECT_TRUE(DiskFull(z.error())) << z.error().text();
    return;
  }
  Status s = (*z)->write(dumpLike(3 * ParallelGzip::kBlock));
  if (s) s = (*z)->finish();
  ASSERT_FALSE(s);
  EXPECT_TRUE(DiskFull(s.error())) << s.error().text();
}

}  // namespace
}  // namespace pg
