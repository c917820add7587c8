/*
 * Checks how playgrounds are found, listed and remembered under a home folder, how identifiers are
 * drawn, and which exact bytes records become. Tests that touch files build a TempDir of their
 * own, and most pass it through homeEnv as the home, so they share no state on disk. The encoding
 * tests compare whole strings, so a changed member order, escape or indent fails them. The write
 * tests look at what is left behind: mode bits, the ".tmp" neighbour and what a concurrent reader
 * sees.
 */
#include "engine/model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/fs.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::TempDir;
using pgtest::writeFile;

// With a vector given, each line sent to Out is appended to it through the captured pointer, so
// the vector must outlive the Env and its copies.
Env homeEnv(const std::string& home, std::vector<std::string>* lines = nullptr) {
  Env env = NewEnv("/root-unused", home, nullptr);
  if (lines) env.Out = [lines](const std::string& l) { lines->push_back(l); };
  return env;
}

// An empty identifier asks for the playground used last. A fresh home has none, which gives the
// same code 10 as an unknown identifier but a text of its own.
TEST(Open, NoIdentifierAndNothingRemembered) {
  TempDir d;
  auto p = Open(homeEnv(d.path()), "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), 10);
  EXPECT_EQ(p.error().slug(), "unknown-playground");
  EXPECT_EQ(p.error().text(), "no playground named and none used before");
}

TEST(Open, RefusesIdentifiersOfTheWrongFormOrWithoutRecord) {
  TempDir d;
  writeFile(d / "playgrounds/pg-0123456789/site/x", "");  // a folder without its record
  // A prefix in capitals, a last letter "i", a path that climbs out of the folder, and a
  // well-formed identifier whose folder has no playground.json: the caller gets the same code for
  // each, with the identifier quoted in the text.
  for (std::string id : {"PG-0123456789", "pg-012345678i", "../x", "pg-0123456789"}) {
    auto p = Open(homeEnv(d.path()), id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().code(), 10);
    EXPECT_EQ(p.error().text(), "unknown playground " + quote(id));
  }
}

TEST(Open, ByIdentifierAndByLastUsed) {
  TempDir d;
  Env env = homeEnv(d.path());
  // An empty object is enough here: Open needs the record to be present, not its members filled
  // in.
  writeFile(d / "playgrounds/pg-abcdefghjk/playground.json", "{}");
  auto p = Open(env, "pg-abcdefghjk");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Dir, d / "playgrounds/pg-abcdefghjk");
  // Writes launcher.json in the home, which is where the next Open with an empty identifier gets
  // its answer.
  remember(env, "pg-abcdefghjk");
  auto last = Open(env, "");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ID, "pg-abcdefghjk");
  EXPECT_EQ(pgtest::readFile(d / "launcher.json"),
            "{\n\t\"format\": 1,\n\t\"lastPlayground\": \"pg-abcdefghjk\"\n}\n");
  EXPECT_TRUE(pgtest::exists(d / "launcher-id"));
}

// A start remembers its playground every time; the record is replaced only
// when what it says changes.
TEST(Remember, RewritesTheRecordOnlyWhenItNamesAnotherPlayground) {
  struct Case {
    const char* before;  // launcher.json as found; empty: none
    bool rewritten;
  };
  const std::string same = "{\n\t\"format\": 1,\n\t\"lastPlayground\": \"pg-abcdefghjk\"\n}\n";
  // Apart from the missing file, each rewritten case differs from the wanted text in one way:
  // another playground, another format, an extra member, or no JSON at all. All end as exactly the
  // same text, so the extra member "x" is dropped.
  for (const Case& k : {Case{"", true}, Case{same.c_str(), false},
                        Case{R"({"format": 1, "lastPlayground": "pg-0123456789"})", true},
                        Case{R"({"format": 2, "lastPlayground": "pg-abcdefghjk"})", true},
                        Case{R"({"format": 1, "lastPlayground": "pg-abcdefghjk", "x": 1})", true},
                        Case{"not json", true}}) {
    SCOPED_TRACE(k.before);
    TempDir d;
    Env env = homeEnv(d.path());
    const std::string path = d / "launcher.json";
    // The inode number tells a replaced file from an untouched one even when the text is equal. It
    // stays 0 when there was no file, so a newly made one counts as rewritten.
    ino_t before = 0;
    if (*k.before != 0) {
      writeFile(path, k.before);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      before = st.st_ino;
    }
    remember(env, "pg-abcdefghjk");
    EXPECT_EQ(pgtest::readFile(path), same);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino != before, k.rewritten);
    EXPECT_TRUE(pgtest::exists(d / "launcher-id"));
  }
}

TEST(List, SortedValidWithRecordOnly) {
  TempDir d;
  Env env = homeEnv(d.path());
  EXPECT_TRUE(List(env)->empty());  // no playgrounds folder at all
  // Created out of order, so the sorted result below cannot come from the order of creation.
  for (std::string id : {"pg-zzzzzzzzzz", "pg-0000000000", "pg-mmmmmmmmmm"}) {
    writeFile(d / ("playgrounds/" + id + "/playground.json"), "{}");
  }
  // Two near misses that must not be listed: a valid name without a record, and a record under a
  // name that is not an identifier.
  writeFile(d / "playgrounds/pg-1111111111/site/x", "");
  writeFile(d / "playgrounds/not-a-playground/playground.json", "{}");
  auto ids = List(env);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"pg-0000000000", "pg-mmmmmmmmmm", "pg-zzzzzzzzzz"}));
}

TEST(LauncherID, KeepsLongOnesAndReplacesShortOnes) {
  TempDir d;
  Env env = homeEnv(d / "home");
  std::string made = launcherID(env);  // the home folder does not exist yet
  EXPECT_EQ(made.size(), 32u);
  EXPECT_EQ(pgtest::readFile(d / "home/launcher-id"), made + "\n");
  // The second call must read the stored value back rather than draw a new one.
  EXPECT_EQ(launcherID(env), made);
  // Forty characters are more than needed: the first 32 are used. The ten written further down are
  // too few, so a new identifier is drawn, and it must not merely extend the old ones.
  writeFile(d / "home/launcher-id", std::string(40, 'a'));
  EXPECT_EQ(launcherID(env), std::string(32, 'a'));
  writeFile(d / "home/launcher-id", "0123456789");
  std::string fresh = launcherID(env);
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh.substr(0, 10), "0123456789");
}

TEST(Identifiers, ShapesAndOrder) {
  std::string a = ulid("o", 19);
  // Makes the two identifiers fall in different milliseconds. Within one millisecond the time part
  // could be equal, and the order would then not be certain.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string b = ulid("o", 19);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_LT(a, b);
  EXPECT_EQ(ulid("e", 25).size(), 26u);
  // Repeated because chance alone often passes: 20 characters drawn evenly from 62 letters and
  // digits lack a digit about 3 times in 100, so some 6 of 200 such passwords would fail here.
  for (int i = 0; i < 200; ++i) {
    std::string p = password(20);
    ASSERT_EQ(p.size(), 20u);
    EXPECT_NE(p.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("0123456789"), std::string::npos) << p;
  }
  TempDir d;
  std::string id = newPlaygroundID(homeEnv(d.path()));
  EXPECT_TRUE(validID(id)) << id;
}

TEST(Random, UsesEveryCharacterOfTheAlphabet) {
  // With an alphabet of 3 characters, a biased or broken draw shows up as a
  // missing character or a strongly skewed count over many draws.
  std::string s = random(30000, "abc");
  std::map<char, int> counts;
  for (char c : s) counts[c]++;
  ASSERT_EQ(counts.size(), 3u);
  // A fair draw gives 10000 of each with a standard deviation near 82, so a margin of 600 is over
  // seven deviations wide and does not fail by bad luck.
  for (auto& [c, n] : counts) EXPECT_NEAR(n, 10000, 600) << c;
}

TEST(Records, ConfigEncodesInRecordOrderWithEscapes) {
  Config c;
  c.id = "pg-abcdefghjk";
  c.name = "<b>Tom & Jerry</b>";
  c.start = "demo";
  c.release = "2026.1.0";
  c.sequence = 7;
  c.created = "2025-03-04T05:06:07Z";
  c.distribution = "linux";
  c.ports.web = 8600;
  c.state = "stopped";
  Operation op;
  op.id = "o1";
  op.name = "start";
  op.started = "2025-03-04T05:06:07Z";
  op.step = "lock";
  c.operation = op;
  // Unset members are treated in two ways: "updated" and the "db" port are written as null, while
  // the "php" port and the operation's "backup" and "aside" are left out. The format is written as
  // 1 although the test never sets it.
  std::string want =
      "{\n\t\"format\": 1,\n\t\"id\": \"pg-abcdefghjk\",\n"
      "\t\"name\": \"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\",\n"
      "\t\"start\": \"demo\",\n\t\"release\": \"2026.1.0\",\n\t\"sequence\": 7,\n"
      "\t\"created\": \"2025-03-04T05:06:07Z\",\n\t\"updated\": null,\n"
      "\t\"distribution\": \"linux\",\n\t\"ports\": {\n\t\t\"web\": 8600,\n\t\t\"db\": null\n\t},\n"
      "\t\"state\": \"stopped\",\n\t\"operation\": {\n\t\t\"id\": \"o1\",\n\t\t\"name\": "
      "\"start\",\n"
      "\t\t\"started\": \"2025-03-04T05:06:07Z\",\n\t\t\"step\": \"lock\"\n\t}\n}\n";
  EXPECT_EQ(encodeRecord(toJson(c)), want);

  // And back: what was written reads as the same record.
  auto back = configFromJson(*parseJSON(want, "test"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, c.name);
  EXPECT_EQ(back->operation->step, "lock");
  EXPECT_FALSE(back->ports.db.has_value());
  EXPECT_FALSE(back->updated.has_value());
}

TEST(Records, TextIsEncodedSafelyAndAlike) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"q\"b\\ \b\f\n\r\t\x01\x1f\x7f", R"("q\"b\\ \b\f\n\r\t\u0001\u001f)"
                                        "\x7f\""},
      // JSON has no \a or \v: they go as \u escapes.
      {"\a\v", R"("\u0007\u000b")"},
      {"größe 😀", "\"größe 😀\""},
      // Every stray byte becomes one replacement; a real U+FFFD stays as it is.
      {"a\xff", R"("a\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeCompact(Json(c.in)), c.want) << c.want;
    // Member names must be escaped exactly as values are, so each case is also tried as a key.
    Json key = Json::object();
    key[c.in] = 1;
    EXPECT_EQ(encodeCompact(key), "{" + c.want + ":1}");
  }
}

TEST(Records, NumbersAndNestingAsRecordsWriteThem) {
  Json j = Json::object();
  j["neg"] = -5;
  // The two integer extremes would lose digits if they passed through a double.
  j["min"] = std::numeric_limits<std::int64_t>::min();
  j["umax"] = std::numeric_limits<std::uint64_t>::max();
  // Pins where the notation changes: 100.0 loses its fraction, 1e21 and 1e-7 take an exponent
  // without padding, and 0.000001 is still written out.
  j["f"] = Json::array({1.5, 100.0, 1e21, 1e-7, 0.000001, 123456789.25});
  j["empty"] = Json::object({{"a", Json::array()}, {"o", Json::object()}});
  j["n"] = nullptr;
  j["b"] = false;
  EXPECT_EQ(encodeCompact(j),
            R"({"neg":-5,"min":-9223372036854775808,"umax":18446744073709551615,)"
            R"("f":[1.5,100,1e+21,1e-7,0.000001,123456789.25],"empty":{"a":[],"o":{}},)"
            R"("n":null,"b":false})");
  EXPECT_EQ(encodeRecord(Json::object(
                {{"a", Json::array({1, Json::object({{"b", nullptr}})})}, {"e", Json::array()}})),
            "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": null\n\t\t}\n\t],\n\t\"e\": []\n}\n");
}

TEST(Records, OptionalMembersAndUnknownMembers) {
  auto c = configFromJson(
      *parseJSON(R"({"format":1,"id":"pg-x","ports":{"web":1,"db":3306,"php":9000},"updated":"t",)"
                 R"("operation":{"id":"o","name":"restore","backup":"b","aside":"a"},"extra":[1]})",
                 "t"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->ports.db, 3306);
  EXPECT_EQ(*c->ports.php, 9000);
  std::string text = encodeRecord(toJson(*c));
  EXPECT_NE(text.find("\"php\": 9000"), std::string::npos);
  EXPECT_NE(text.find("\"backup\": \"b\",\n\t\t\"aside\": \"a\""), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Wrong types and numbers that do not fit are refused, never cut short.
  for (const char* text : {R"({"ports": {"web": "x"}})", R"({"ports": {"web": 4294975896}})",
                           R"({"ports": {"db": 1.5}})", R"({"sequence": 18446744073709551615})",
                           R"({"format": 1e0})"}) {
    // 4294975896 is 2^32 + 8600, so cutting it to 32 bits would yield the plausible port 8600. 1e0
    // equals 1 but is written as a floating-point number, and is refused too.
    EXPECT_FALSE(configFromJson(*parseJSON(text, "t"))) << text;
  }
}

TEST(Records, CredentialsOrder) {
  Credentials c;
  c.admin = {"admin", "pw", "admin@example.invalid"};
  // Filled by position: name, user, password, root password. The wanted text below shows the same
  // order.
  c.database = {"corvane", "corvane", "dbpw", "rootpw"};
  c.joomlaSecret = "s";
  c.signInKey = "k";
  EXPECT_EQ(
      encodeRecord(toJson(c)),
      "{\n\t\"format\": 1,\n\t\"admin\": {\n\t\t\"username\": \"admin\",\n\t\t\"password\": "
      "\"pw\",\n\t\t\"email\": \"admin@example.invalid\"\n\t},\n\t\"database\": {\n\t\t\"name\": "
      "\"corvane\",\n\t\t\"user\": \"corvane\",\n\t\t\"password\": \"dbpw\",\n\t\t"
      "\"rootPassword\": \"rootpw\"\n\t},\n\t\"joomlaSecret\": \"s\",\n\t\"signInKey\": "
      "\"k\"\n}\n");
}

TEST(WriteJSON, ReplacesWholeWithModeAndLeavesOldOnFailure) {
  TempDir d;
  std::string path = d / "sub/deeper/rec.json";
  // A leftover from an interrupted write must neither block the next one nor end up in the record.
  writeFile(path + ".tmp", "stale half-written");
  ASSERT_TRUE(writeJSON(path, Json{{"a", 1}}, 0600));
  EXPECT_EQ(pgtest::readFile(path), "{\n\t\"a\": 1\n}\n");
  EXPECT_FALSE(pgtest::exists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder does not exist yet: writeJSON makes it, open to its owner only.
  ASSERT_TRUE(writeJSON(d / "fresh/rec.json", Json::object(), 0600));
  ASSERT_EQ(::stat((d / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder where the temporary file should go makes the write fail; the
  // record stays as it was.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  EXPECT_FALSE(writeJSON(path, Json{{"a", 2}}, 0600));
  EXPECT_EQ(pgtest::readFile(path), "{\n\t\"a\": 1\n}\n");
}

TEST(WriteJSON, PlantedLinkIsReplacedNotFollowed) {
  TempDir d;
  std::string path = d / "rec.json";
  writeFile(d / "elsewhere", "keep me");
  // The link sits where the temporary file goes. Opening it for writing as it stands would
  // overwrite "elsewhere" instead.
  ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeJSON(path, Json{{"a", 1}}, 0600));
  EXPECT_EQ(pgtest::readFile(d / "elsewhere"), "keep me");
  EXPECT_EQ(pgtest::readFile(path), "{\n\t\"a\": 1\n}\n");
}

TEST(WriteJSON, ConcurrentWritersNeverLeaveAHalfRecord) {
  // Several writers of one record without a lock (as launcher.json is
  // written): every state a reader sees is one writer's whole text.
  TempDir d;
  std::string path = d / "launcher.json";
  std::vector<std::string> texts;
  for (int w = 0; w < 4; ++w)
    texts.push_back(encodeRecord(Json{{"v", std::string(200000, 'a' + w)}}));
  // Gives the reader a complete text from its first look; it equals the text of writer 0, so it is
  // in the accepted list.
  ASSERT_TRUE(writeJSON(path, Json{{"v", std::string(200000, 'a')}}, 0600));
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The writer's number is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      for (int k = 0; k < 40; ++k) {
        EXPECT_TRUE(writeJSON(path, Json{{"v", std::string(200000, 'a' + w)}}, 0600));
      }
    });
  }
  // Only the reader thread touches this set until it is joined, so it needs no lock. It keeps the
  // first 40 characters of a bad state, not all 200000.
  std::set<std::string> bad;
  std::thread reader([&] {
    while (!done) {
      std::string t = pgtest::readFile(path);
      if (std::find(texts.begin(), texts.end(), t) == texts.end()) bad.insert(t.substr(0, 40));
    }
  });
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader goes on looking for as long as they
  // write.
  done = true;
  reader.join();
  EXPECT_TRUE(bad.empty()) << bad.size() << " torn states seen";
}

TEST(Say, ReachesOutBeforeLogsExistAndLogsAfter) {
  TempDir d;
  std::vector<std::string> lines;
  Playground p;
  p.env = homeEnv(d.path(), &lines);
  p.ID = "pg-abcdefghjk";
  p.Dir = d / "pg";
  p.say("step {} of {}", 1, 2);
  EXPECT_EQ(lines, std::vector<std::string>{"step 1 of 2"});
  // The log folder's existence is what switches say from Out to the launcher log.
  ASSERT_TRUE(makeDirs(p.logDir()));
  p.say("ready at {} after {:.1f} s", "http://127.0.0.1:8600/", 0.42);
  std::string log = pgtest::readFile(p.log("launcher"));
  // The 21 is a 20-character prefix and one space ahead of the text; the prefix varies, so only
  // its length is checked. 0.42 is rounded to 0.4 by the format.
  EXPECT_EQ(log.size(), 21 + std::string("ready at http://127.0.0.1:8600/ after 0.4 s\n").size());
  EXPECT_EQ(log.substr(20), " ready at http://127.0.0.1:8600/ after 0.4 s\n");
}

}  // namespace
}  // namespace pg
