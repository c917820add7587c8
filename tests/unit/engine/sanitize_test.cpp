// The line sanitiser, one table of lines and what they become.
#include "engine/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pg {
namespace {

const std::string kHome = "/home/ann/.local/share/Corvane Playground";
// The home folder lies inside the user's home folder, so it comes first.
const std::vector<std::string> kKnown = {kHome, "/opt/cp/bundle", "/opt/cp/runtime/linux-x86_64",
                                         "/home/ann", "/tmp"};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeLine, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      // Known paths, blanks inside included, with the rest of the path.
      {"cannot open " + kHome + "/playgrounds/pg-abcdefghjk/logs/php.log for writing",
       "cannot open <path> for writing"},
      {"tail of " + kHome + "/logs/db.log: gone", "tail of <path> gone"},
      {"see /home/ann/notes.txt and /tmp/x", "see <path> and <path>"},
      {"wrote \"" + kHome + "/x\"", "wrote <text>"},
      {"runtime /opt/cp/runtime/linux-x86_64/php/php missing", "runtime <path> missing"},
      // Paths the sanitiser does not know, with two separators or more.
      {"see /var/log/caddy/access.log now", "see <path> now"},
      {"at C:\\Users\\ann\\site\\index.php", "at <path>"},
      {"a/b stays, ./x/y is relative", "a/b stays, ./x/y is relative"},
      // Identifiers, addresses, mail.
      {"playground pg-abcdefghjk is busy", "playground <playground> is busy"},
      {"connect to 10.0.0.5 failed", "connect to <ip> failed"},
      {"see https://example.com/a?b=1&c=2 for more", "see <url> for more"},
      {"mail ann.lee+x@example.co.uk today", "mail <email> today"},
      {"listen on [::1]:8600", "listen on <ip>:8600"},
      {"from fe80::1ff:fe23:4567:890a and 2001:db8:85a3:0:0:8a2e:370:7334",
       "from <ip> and <ip>"},
      {"bound ::1 only", "bound <ip> only"},
      // Quoted text in every quote style.
      {"file 'a b' or \"c d\" or `e f` or “g h” or ‘i j’", "file <text> or <text> or <text> or "
                                                           "<text> or <text>"},
      // Ids, hex runs, numbers.
      {"job 123e4567-E89B-12d3-a456-426614174000 done", "job <id> done"},
      {"token abcDEF1234567890xyz ok", "token <id> ok"},
      {"class AbstractDriverFactoryBuilder ok", "class AbstractDriverFactoryBuilder ok"},
      {"commit deadbeefcafe", "commit <id>"},
      {"waited 123456 ms on port 8600", "waited <n> ms on port 8600"},
      // Anything that looks like SQL or a database exception.
      {"query failed: SELECT id FROM cp_users WHERE 1", "Database error"},
      {"error SQLSTATE[HY000] [2002] no such file", "Database error"},
      {"mysqli_sql_exception: Table 'x' doesn't exist", "Database error"},
      {"insert into cp_session failed", "Database error"},
      {"Doctrine\\DBAL\\Exception thrown", "Database error"},
      {"update failed, see the reset", "update failed, see the reset"},
      // Log lines written as JSON objects.
      {R"({"level":"error","logger":"proxy","msg":"dial failed","error":"refused"})",
       "error proxy: dial failed (refused)"},
      {R"(  {"level":"info","logger":"http","msg":"serving 10.1.2.3"} )",
       "info http: serving <ip>"},
      {R"({"level":"info","msg":""})", "{<text>:<text>,<text>:<text>}"},
      // Control characters go, white space runs become one blank.
      {"a\x01" "b\x7f" "c\td", "abc d"},
      {"  one \t two\n three  ", "one two three"},
      {"no\xc2\xa0" "break\xe2\x80\x83space", "no break space"},
      // Invalid UTF-8 becomes the replacement character.
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      // Cut to 300 characters, multi-byte characters counted as one.
      {repeat("x", 500), repeat("x", 300)},
      // A run of the letter a is a run of hex digits, and so an id.
      {repeat("a", 500), "<id>"},
      {repeat("é", 400), repeat("é", 300)},
      {repeat("ab ", 200), repeat("ab ", 100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeLine(c.in, kKnown), c.out) << "input: " << c.in;
  }
}

TEST(SanitizeLine, KnownPathsInTheOrderGiven) {
  // The user's home folder first cuts the home folder at its blank.
  std::string line = "open " + kHome + "/logs/db.log failed";
  EXPECT_EQ(sanitizeLine(line, {"/home/ann", kHome}), "open <path> Playground/logs/db.log failed");
  EXPECT_EQ(sanitizeLine(line, {kHome, "/home/ann"}), "open <path> failed");
  // Empty entries and the root folder are no known paths.
  EXPECT_EQ(sanitizeLine("a/b c", {"", "/"}), "a/b c");
}

}  // namespace
}  // namespace pg
