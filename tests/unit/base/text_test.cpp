#include "base/core/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pg {
namespace {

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

// The one trim, lower-casing and time layout that the command line's
// confirmations, the HTTP client's headers and the records all share.
TEST(TextHelpers, TrimLowerAndTimeKeepWhatIsNotTheirs) {
  struct TrimCase {
    std::string in, want;
  };
  for (const TrimCase& c : std::vector<TrimCase>{{"  a b \t\r\n", "a b"},
                                                 {"\f\vx\f\v", "x"},
                                                 {" \t\r\n", ""},
                                                 {"", ""},
                                                 {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"}}) {
    EXPECT_EQ(trim(c.in), c.want) << quote(c.in);
  }
  // Only ASCII letters change: a UTF-8 name's bytes stay as they are.
  EXPECT_EQ(lowerASCII("Delete ALL"), "delete all");
  EXPECT_EQ(lowerASCII("GRÖSSE Ä.PHP"), "grÖsse Ä.php");
  EXPECT_EQ(lowerASCII(std::string("A\0B", 3)), std::string("a\0b", 3));
  // UTC whatever the zone, in the layouts of records and file names.
  EXPECT_EQ(formatTime(1700000000, "%Y-%m-%dT%H:%M:%SZ"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatTime(0, "%Y%m%dT%H%M%SZ"), "19700101T000000Z");
}

}  // namespace
}  // namespace pg
