// The support archive, checked with the system's unzip: its nine entries and
// their order, the manifest's hashes, the sanitised log tails, versions.json,
// the default name, and that nothing private of the playground is inside.
#include "engine/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "engine/events.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::writeFile;

// The name has spaces and an unusual first word, so that a search finds it whole or in part.
constexpr const char* kName = "Zebra Orchard Site";
// The manifest comes first, and the rest follow in byte order, which puts the capital of
// README.txt before the lower-case names. The tests compare this list with the archive as it
// stands, so a new entry must be put in its right place here.
const std::vector<std::string> kEntries = {
    "manifest.json",     "README.txt",        "events.jsonl", "launcher.jsonl", "logs/db.log",
    "logs/launcher.log", "logs/php.log",      "logs/web.log", "versions.json"};

const auto lines = pgtest::splitLines;
// Returns the member names in the order in which the object holds them. Json keeps the order of
// the text, so comparing the result also checks the order in which members were written.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Changes the working folder for one scope.
class InFolder {
 public:
  // The working folder belongs to the whole process, so it has to be put back or later tests would
  // run in a folder that may be gone. If the old one cannot be read, the root folder is used in
  // its place.
  explicit InFolder(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InFolder() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

// Gives each test a stopped playground with a saved record and credentials, but no logs, events or
// process records. The tests add those themselves and then read the archive back through unzip.
class SupportArchive : public ::testing::Test {
 protected:
  // Must stay above fx, whose path is built from it: members are initialised in the order of their
  // declaration.
  pgtest::TempDir dir{"support archive"};
  pgtest::FixtureBundle fx{dir / "the root"};
  Playground p;
  Credentials cr;

  void SetUp() override {
    fx.make();
    // Comes back as the runtime member of versions.json.
    writeFile(fx.env().Runtime + "/components.json", "{\"php\": {\"version\": \"8.2.1\"}}\n");
    p.env = fx.env(dir / "the home");
    p.ID = "pg-0123456789";
    p.Dir = p.env.Home + "/playgrounds/" + p.ID;
    Config c;
    c.id = p.ID;
    c.name = kName;
    c.start = "demo";
    c.release = "2026.1.0";
    c.sequence = 7;
    c.created = "2026-01-02T03:04:05Z";
    c.state = "stopped";
    // Only the web port is set; the database port stays unset and is exported as null.
    c.ports.web = 8601;
    ASSERT_TRUE(makeDirs(p.Dir));
    ASSERT_TRUE(p.saveConfig(c));
    // Every credential has a different value, so a failed search at the end tells which one got
    // through.
    cr.admin = {"admin", "AdminPass1234567890x", "admin@example.test"};
    cr.database = {"corvane", "corvane", "DbPass12345678901234567890abcdef", "RootPass1234567890123456789abcde"};
    cr.joomlaSecret = "JSecret12345678901234567890abcde";
    cr.signInKey = std::string(64, 'f');
    ASSERT_TRUE(writeJSON(p.credentialsPath(), toJson(cr)));
  }

  // With -p unzip prints only the content of the entry, so the result can be hashed or parsed as
  // it is.
  std::string entry(const std::string& zip, const std::string& name) {
    auto r = pgtest::run({"/usr/bin/unzip", "-p", zip, name});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return r.out;
  }
  // Gives an empty string on failure. The error is read only when the check fails, since
  // GoogleTest evaluates the streamed message only then.
  std::string exportTo(const std::string& out) {
    auto path = ExportDiagnostics(p, out);
    EXPECT_TRUE(path) << path.error().text();
    return path ? *path : "";
  }
};

// The time is passed in, so one fixed second can be expected in both forms used here: the stamp of
// each entry and the created member of the manifest.
TEST_F(SupportArchive, NineDeflatedEntriesInOrderWithTheirHashes) {
  // 2025-03-04 05:06:07 UTC.
  auto path = exportDiagnosticsAt(p, dir / "a.zip", 1741064767);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, dir / "a.zip");
  EXPECT_EQ(pgtest::run({"/usr/bin/unzip", "-tq", *path}).status, 0);
  auto listing = pgtest::run({"/usr/bin/unzip", "-Z1", *path});
  EXPECT_EQ(lines(listing.out), kEntries);
  // Every entry deflated and stamped with the start time.
  auto verbose = pgtest::run({"/usr/bin/zipinfo", "-T", *path}, {{"TZ", "UTC"}});
  // The variable TZ makes zipinfo print the stamps in UTC, whatever the zone of the machine.
  auto rows = lines(verbose.out);
  int seen = 0;
  for (const auto& row : rows) {
    // Skips the heading and the totals, which name no method. A stored entry is let through on
    // purpose, so that it fails the next check and is not passed over.
    if (row.find("defN") == std::string::npos && row.find("stor") == std::string::npos) continue;
    ++seen;
    // The basic ZIP time counts in steps of two seconds and cannot hold the odd second 07, so the
    // entries need a finer time stamp beside it.
    EXPECT_NE(row.find(" defN 20250304.050607 "), std::string::npos) << row;
    EXPECT_EQ(row.substr(0, 10), "-rw-------") << row;
  }
  // Without this count the loop would also pass if no row had matched.
  EXPECT_EQ(seen, 9);

  Json m = Json::parse(entry(*path, "manifest.json"));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"schema", "created", "source", "files"}));
  EXPECT_EQ(m["schema"], "corvane.support/1");
  EXPECT_EQ(m["created"], "2025-03-04T05:06:07Z");
  EXPECT_EQ(m["source"], "launcher");
  // The manifest lists every entry but itself, since it cannot contain its own hash.
  std::vector<std::string> others(kEntries.begin() + 1, kEntries.end());
  EXPECT_EQ(keys(m["files"]), others);
  for (const auto& name : others) {
    // The hashes are of the unpacked content, not of the deflated bytes.
    EXPECT_EQ(m["files"][name], sha256Hex(entry(*path, name))) << name;
  }
  EXPECT_EQ(entry(*path, "manifest.json").substr(0, 3), "{\n\t");

  std::string readme = entry(*path, "README.txt");
  // Fixes the exact length of the text, so a change to the wording of the README needs a new
  // number here.
  EXPECT_EQ(readme.size(), 856u);
  EXPECT_EQ(readme.substr(0, 34), "Corvane Playground support bundle\n");
  EXPECT_EQ(readme.back(), '\n');
  EXPECT_NE(readme.find("\n  logs/*.log       the last 200 lines"), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(pgtest::exists(*path + ".partial"));
}

// Sources that do not exist still give their entries, with no content, so the list of names is the
// same for every playground.
TEST_F(SupportArchive, APlaygroundThatNeverRanGivesEmptyEntries) {
  std::string path = exportTo(dir / "empty.zip");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(lines(pgtest::run({"/usr/bin/unzip", "-Z1", path}).out), kEntries);
  for (const char* name : {"events.jsonl", "launcher.jsonl", "logs/db.log", "logs/launcher.log",
                           "logs/php.log", "logs/web.log"}) {
    EXPECT_EQ(entry(path, name), "") << name;
  }
  Json v = Json::parse(entry(path, "versions.json"));
  EXPECT_EQ(keys(v), (std::vector<std::string>{"bundle", "corvane", "distribution", "platform",
                                               "playground", "releaseManifest", "runtime"}));
  EXPECT_EQ(v["platform"], "linux/amd64");
  EXPECT_EQ(v["distribution"], "linux");
  EXPECT_EQ(v["bundle"]["release"], "2026.1.0");
  EXPECT_EQ(v["releaseManifest"], "2026.1.0");
  EXPECT_EQ(v["corvane"], "1.0.0");
  EXPECT_EQ(v["runtime"]["php"]["version"], "8.2.1");
  const Json& pg = v["playground"];
  EXPECT_EQ(keys(pg), (std::vector<std::string>{"backups", "created", "ports", "processes",
                                                "release", "sequence", "start", "state",
                                                "updated"}));
  EXPECT_EQ(pg["backups"], 0);
  EXPECT_EQ(pg["ports"].dump(), R"({"web":8601,"db":null})");
  EXPECT_EQ(pg["processes"], Json::object());
  EXPECT_TRUE(pg["updated"].is_null());

  // With an operation, a site release and a process record.
  Config c = *p.Config();
  // Only the name, start time and step of the operation are exported; its identifier o123 stays
  // out.
  c.operation = Operation{"o123", "start", "2026-01-02T03:04:06Z", "web", "", ""};
  ASSERT_TRUE(p.saveConfig(c));
  // The space before and the newline after the release must be trimmed from the exported value.
  writeFile(p.siteDir() + "/.corvane-release", " 2026.1.0\n");
  // The number is that of the running test, but the start time and program do not belong to it.
  // The record is therefore reported as false: a live process number alone does not prove that the
  // server runs.
  ASSERT_TRUE(writeJSON(p.pidPath("db"), Json{{"role", "db"}, {"pid", getpid()},
                                               {"started", "1.0"}, {"exe", "/x"}}));
  path = exportTo(dir / "busy.zip");
  v = Json::parse(entry(path, "versions.json"));
  EXPECT_EQ(v["playground"]["operation"].dump(),
            R"({"name":"start","started":"2026-01-02T03:04:06Z","step":"web"})");
  EXPECT_EQ(v["playground"]["siteRelease"], "2026.1.0");
  EXPECT_EQ(v["playground"]["processes"].dump(), R"({"db":false})");

  // Without a readable record, no playground member at all.
  writeFile(p.configPath(), "{");
  // An unreadable record does not stop the export; the rest of versions.json is still written.
  path = exportTo(dir / "norecord.zip");
  EXPECT_FALSE(Json::parse(entry(path, "versions.json")).contains("playground"));
}

TEST_F(SupportArchive, LogTailsAreSanitisedAndNothingPrivateIsInside) {
  std::string log;
  for (int i = 1; i <= 1000; ++i) log += fmt::format("line {} ok\n", i);
  log += "opened " + p.Dir + "/site/configuration.php\n";
  log += "\x01\x02\n";  // empty once sanitised: dropped
  log += "admin password " + cr.admin.password + ";" + cr.database.password + "\n";
  log += std::string("site ") + kName + " for " + p.ID + " in " + p.Dir + "\n";
  writeFile(p.log("php"), log);
  writeFile(p.log("db"), "root " + cr.database.rootPassword + " key " + cr.signInKey +
                             " secret " + cr.joomlaSecret + " at " + dir.path() + "/x\n");
  // A JSON log line is turned into level, logger and message; the address is replaced while the
  // port stays.
  writeFile(p.log("web"),
            R"({"level":"error","logger":"http","msg":"dial 127.0.0.1:8601 failed"})" "\n");
  std::string diag = diagnosticsDir(p);
  std::string guard = std::string(kEventsGuardLine) + "\n";
  writeFile(diag + "/events.1.jsonl.php", guard + "{\"n\":1}\n");
  // Both lines with the site name must go, including the one that writes a space as an escape,
  // which a plain search of the text would miss. The guard lines are left out too, and the older
  // file comes first.
  writeFile(diag + "/events.jsonl.php",
            guard + "{\"n\":2}\n{\"site\":\"Zebra Orchard Site\"}\n{\"x\":\"Zebra\\u0020Orchard Site\"}\n");
  p.lastStep = "web";
  RecordFailure(p, "start", Error::plain("web of " + p.ID + " failed in " + p.Dir));

  std::string path = exportTo(dir / "full.zip");
  ASSERT_FALSE(path.empty());
  std::string php = entry(path, "logs/php.log");
  auto ls = lines(php);
  ASSERT_EQ(ls.size(), 200u - 1);  // the control line is dropped
  EXPECT_EQ(ls[0], "line 805 ok");
  EXPECT_EQ(ls[196], "opened <path>");
  EXPECT_EQ(ls[197], "admin password <id>;<id>");
  EXPECT_EQ(ls[198], "site <text> for <playground> in <path>");
  EXPECT_EQ(php.back(), '\n');
  EXPECT_EQ(entry(path, "logs/web.log"), "error http: dial <ip>:8601 failed\n");
  EXPECT_EQ(entry(path, "events.jsonl"), "{\"n\":1}\n{\"n\":2}\n");
  auto launcher = lines(entry(path, "launcher.jsonl"));
  ASSERT_EQ(launcher.size(), 1u);
  EXPECT_EQ(Json::parse(launcher[0])["error"]["message"], "web of <playground> failed in <path>");

  // Besides the full values the list has the parent folders and the single word Zebra, so a path
  // or name that was only partly replaced is found as well.
  std::vector<std::string> secrets = {cr.admin.password, cr.database.password,
                                      cr.database.rootPassword, cr.joomlaSecret, cr.signInKey,
                                      p.ID, kName, p.Dir, p.env.Home, dir.path(), "Zebra"};
  for (const auto& name : kEntries) {
    std::string content = entry(path, name);
    for (const auto& s : secrets) {
      EXPECT_EQ(content.find(s), std::string::npos) << s << " in " << name << ":\n" << content;
    }
  }
}

TEST_F(SupportArchive, TheDefaultNameAndRelativePathsUseTheWorkingFolder) {
  ASSERT_TRUE(makeDirs(dir / "x/sub"));
  InFolder in(dir / "x");
  // An empty name selects the default one, made from the given time, in the working folder. The
  // path returned is absolute.
  auto path = exportDiagnosticsAt(p, "", 1741064767);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, dir / "x/corvane-support-20250304T050607Z.zip");
  EXPECT_TRUE(pgtest::exists(*path));
  // The relative path is resolved against the working folder and its detour through the parent is
  // removed.
  path = ExportDiagnostics(p, "sub/../sub/s.zip");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, dir / "x/sub/s.zip");
  // An existing file is replaced.
  writeFile(dir / "x/sub/s.zip", "old");
  ASSERT_TRUE(ExportDiagnostics(p, "sub/s.zip"));
  // A passing test of the archive shows that the old content was replaced as a whole.
  EXPECT_EQ(pgtest::run({"/usr/bin/unzip", "-tq", dir / "x/sub/s.zip"}).status, 0);
}

TEST_F(SupportArchive, AMissingFolderFailsAndLeavesNothing) {
  // Records path, size and time of change of everything in the playground, so an added, removed or
  // rewritten file shows up in the comparison at the end.
  auto before = pgtest::run({"/usr/bin/find", p.Dir, "-printf", "%p %s %T@\n"}).out;
  auto path = ExportDiagnostics(p, dir / "nowhere/a.zip");
  ASSERT_FALSE(path);
  // The error names the .partial path, the file that is opened first, and the missing folder is
  // not created for it.
  EXPECT_NE(path.error().text().find("nowhere/a.zip.partial"), std::string::npos)
      << path.error().text();
  EXPECT_FALSE(pgtest::exists(dir / "nowhere"));
  // The playground is not changed by an export, failed or not.
  ASSERT_TRUE(ExportDiagnostics(p, dir / "ok.zip"));
  EXPECT_EQ(pgtest::run({"/usr/bin/find", p.Dir, "-printf", "%p %s %T@\n"}).out, before);
}

}  // namespace
}  // namespace pg
