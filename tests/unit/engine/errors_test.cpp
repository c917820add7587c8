#include "engine/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pg {
namespace {

TEST(ExitCode, FindsCodedErrorDownTheChain) {
  Error e = errs::releaseMismatch("pg-0123456789", "r1", "r2").wrap("context: inner");
  auto info = ExitCode(&e);
  EXPECT_EQ(info.code, 20);
  EXPECT_EQ(info.slug, "release-mismatch");
  EXPECT_EQ(info.err.text(), "context: inner");
}

TEST(ExitCode, NoFailureIsZero) {
  auto info = ExitCode(nullptr);
  EXPECT_EQ(info.code, 0);
  EXPECT_EQ(info.slug, "");
}

TEST(ExitCode, DiskFullTurnsPlainFailuresInto15) {
  struct Case {
    Error err;
    int code;
    std::string slug;
  };
  std::vector<Case> cases = {
      {Error::plain("write x: No Space Left On Device"), 15, "disk-full"},
      {fromErrno(ENOSPC, "write {}", "x").wrap("backup: database"), 15, "disk-full"},
      {fromErrno(EDQUOT, "write {}", "x"), 15, "disk-full"},
      {Error::plain("mysqld: Errcode: 28 whatever"), 15, "disk-full"},
      {errs::bundleInvalid("the disk is full somewhere"), 16, "bundle-invalid"},
      {Error::plain("something else"), 1, "error"},
  };
  for (auto& c : cases) {
    auto info = ExitCode(&c.err);
    EXPECT_EQ(info.code, c.code) << c.err.text();
    EXPECT_EQ(info.slug, c.slug) << c.err.text();
    if (c.slug == "disk-full") {
      EXPECT_EQ(info.err.text().rfind("the disk is full: ", 0), 0u);
      EXPECT_EQ(info.err.text(), "the disk is full: " + c.err.text());
    }
  }
}

TEST(Quote, EscapesLikeMessagesExpect) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"a\"b\\c\n\x01", R"("a\"b\\c\n\x01")"},
      {"\a\b\f\r\t\v\x7f", R"("\a\b\f\r\t\v\x7f")"},
      {"größe 日本 😀 €", "\"größe 日本 😀 €\""},
      // Characters that print nothing or look like others are made visible.
      {"a\u00a0b", R"("a\u00a0b")"},            // no-break space
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"x\u200by", R"("x\u200by")"},            // zero-width space
      {"\u2028\ufeff", R"("\u2028\ufeff")"},    // line separator, byte order mark
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD prints
      // Bytes that are not part of a character are escaped one by one.
      {"\xff", R"("\xff")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"a\xe2\x82", R"("a\xe2\x82")"},                // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(FormatDuration, NaturalForms) {
  using namespace std::chrono;
  EXPECT_EQ(formatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(formatDuration(seconds(30)), "30s");
  EXPECT_EQ(formatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDuration(milliseconds(500)), "500ms");
  EXPECT_EQ(formatDuration(hours(1) + seconds(1)), "1h0m1s");
  EXPECT_EQ(formatDuration(nanoseconds(0)), "0s");
}

}  // namespace
}  // namespace pg
