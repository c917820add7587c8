// Export with the real MariaDB, PHP-FPM and Caddy, on a demo playground that
// a person changed: the file's form, what it must never carry, a running
// playground that keeps serving, and what a failed or killed export leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <dirent.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/create.h"
#include "base/crypto.h"
#include "engine/export.h"
#include "base/fs.h"
#include "engine/lifecycle.h"
#include "engine/web.h"
#include "engine/proc.h"
#include "engine/database.h"
#include "engine/php.h"
#include "engine/tools.h"
#include "support/integration.h"
#include "support/supervisor.h"
#include "support/transfer.h"

namespace pg {
namespace {

using pgtest::exists;

class ExportIntegration : public pgtest::IntegrationHome {
 protected:
  void SetUp() override {
    pgtest::IntegrationHome::SetUp();
    if (HasFatalFailure()) return;
    createDemo("Harbour site", &p_);
  }
  void TearDown() override { pgtest::stopAll(env()); }

  std::string out(const std::string& name = "site.corvane-playground") { return elsewhere / name; }

  Playground p_;
};

TEST_F(ExportIntegration, ChangedDemoExportsCleanedAndCarriesNoSecret) {
  pgtest::personChanges(p_);
  const Credentials cr = p_.credentials().value();
  const Json sumsBefore = pgtest::checksums(p_);

  auto done = Export(p_, out());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->File, out());
  EXPECT_TRUE(said("export: database (cleaned in a scratch copy)"));
  EXPECT_TRUE(said("exported to \"" + out() + "\""));

  // Three regular entries, in order, each 0600 and owned by 0, and nothing
  // else: the archive is the header blocks, the padded data and two empty
  // blocks.
  pgtest::OuterTar tar = pgtest::readOuterTar(out());
  ASSERT_EQ(tar.entries.size(), 3u) << tar.error;
  const char* names[] = {"export.json", "db.sql.gz", "files.tar.gz"};
  size_t expectSize = 1024;
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = tar.entries[i];
    EXPECT_EQ(e.name, names[i]);
    EXPECT_EQ(e.type, '0');
    EXPECT_EQ(e.mode, 0600u);
    EXPECT_EQ(e.uid, 0u);
    EXPECT_EQ(e.gid, 0u);
    EXPECT_EQ(e.uname, "");
    EXPECT_EQ(e.magic, std::string("ustar\0" "00", 8));
    expectSize += 512 + (e.data.size() + 511) / 512 * 512;
  }
  struct stat st {};
  ASSERT_EQ(::stat(out().c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), expectSize);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listed = pgtest::run({"/bin/tar", "-tvf", out()});
  EXPECT_EQ(listed.status, 0) << listed.err;

  // export.json describes it.
  Json j = Json::parse(tar.entries[0].data);
  EXPECT_EQ(tar.entries[0].data.back(), '\n');
  auto info = exportInfoFromJson(j);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(j["schema"], "corvane.playground-export/1");
  EXPECT_EQ(j["name"], "Harbour site");
  EXPECT_EQ(j["release"], p_.Config()->release);
  EXPECT_EQ(j["start"], "demo");
  EXPECT_EQ(j["distribution"], Platform());
  EXPECT_TRUE(j["administrator"].is_number_integer()) << j;
  EXPECT_EQ(j["sha256"]["db.sql.gz"], sha256Hex(tar.entries[1].data));
  EXPECT_EQ(j["sha256"]["files.tar.gz"], sha256Hex(tar.entries[2].data));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "name", "release", "sequence", "created",
                                            "distribution", "administrator", "removed",
                                            "copiedAsIs", "appliedRules", "sha256", "start"}));
  // The cleaning's entries, then the files left out, configuration.php last.
  const Json& removed = j["removed"];
  ASSERT_GE(removed.size(), 4u);
  EXPECT_EQ(removed[0]["class"], "A");
  std::vector<std::string> files;
  bool filesBegun = false;
  for (const auto& r : removed) {
    if (r["class"] == "Files") {
      filesBegun = true;
      files.push_back(r["what"].get<std::string>() + "=" + std::to_string(r["count"].get<int>()));
    } else {
      EXPECT_FALSE(filesBegun) << "cleaning entries come first: " << r;
    }
  }
  EXPECT_EQ(files, (std::vector<std::string>{"administrator/logs/=2", "tmp/=1",
                                             "private/feedback/=1", "private/signin/=1",
                                             "configuration.php=1"}));
  EXPECT_EQ(j["copiedAsIs"], Json::parse(R"(["cp_corvane_gallery_items"])"));
  EXPECT_EQ(j["appliedRules"].size(), 6u) << j["appliedRules"];

  // Every secret of the source and every planted private value is absent
  // from the unpacked bytes.
  std::string bytes = tar.entries[0].data + pgtest::gunzipText(tar.entries[1].data) +
                      pgtest::gunzipText(tar.entries[2].data);
  for (const auto& secret : pgtest::secretsOf(cr)) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "credential " << secret.substr(0, 6);
  }
  for (const auto& planted : pgtest::plantedSecrets()) {
    EXPECT_EQ(bytes.find(planted), std::string::npos) << planted;
  }
  // What the person made is in it.
  EXPECT_NE(bytes.find(pgtest::kArticleTitle), std::string::npos);
  EXPECT_NE(bytes.find("site/images/uploads/photo.jpg"), std::string::npos);
  EXPECT_EQ(bytes.find("site/configuration.php"), std::string::npos);

  // The playground is as it was: stopped, nothing running, the same data, no
  // scratch database and no work folder.
  EXPECT_EQ(p_.Config()->state, "stopped");
  EXPECT_EQ(alive(p_), 0);
  EXPECT_EQ(pgtest::checksums(p_), sumsBefore);
  EXPECT_EQ(pgtest::namesIn(p_.dbDir(), "corvane_export_"), std::vector<std::string>{});
  EXPECT_EQ(pgtest::namesIn(p_.backupsDir(), ".partial"), std::vector<std::string>{});
}

// The export's one run of the tool (what earlier runs left dropped, the copy,
// the cleaning on a connection of its own) leaves what the steps run one by
// one leave: the same dump, byte for byte, and the same answer. The fixture
// adds a table of the person's own with a foreign key into the sessions the
// cleaning empties: its rows are copied as they are (the fixed rules run
// without the checks of keys, so nothing cascades).
TEST_F(ExportIntegration, OneRunOfTheToolCleansAsTheStepsOneByOne) {
  pgtest::personChanges(p_);
  pgtest::siteSQL(p_,
                  "CREATE TABLE cp_session_notes (session_id VARBINARY(192) NOT NULL, note TEXT, "
                  "FOREIGN KEY (session_id) REFERENCES cp_session (session_id) ON DELETE CASCADE) "
                  "ENGINE=InnoDB;\n"
                  "INSERT INTO cp_session_notes VALUES (0x7365636f6e64, 'note-of-a-session-71');\n");
  auto done = Export(p_, out());
  ASSERT_TRUE(done) << done.error().text();
  pgtest::OuterTar tar = pgtest::readOuterTar(out());
  ASSERT_EQ(tar.entries.size(), 3u) << tar.error;
  const std::string text = pgtest::gunzipText(tar.entries[1].data);
  EXPECT_NE(text.find("CREATE TABLE `cp_session_notes`"), std::string::npos);
  EXPECT_NE(text.find("note-of-a-session-71"), std::string::npos);
  EXPECT_EQ(text.find("session-secret-7d1c"), std::string::npos);

  Config c = p_.Config().value();
  const Credentials cr = p_.credentials().value();
  const std::string scratch = "corvane_export_byhand0001";
  const std::string dump = home / "by-hand.sql.gz";
  const std::vector<std::string> onMysql = {"PG_NAME=mysql"};
  Json answer;
  Status byHand = withDatabase(p_, c, cr, [&]() -> Status {
    if (auto s = dbToolAs(p_, true, c, cr, onMysql, nullptr, {"createdb", scratch}); !s) return s;
    if (auto s = dbToolAs(p_, true, c, cr, {}, nullptr, {"copy", scratch}); !s) return s;
    auto env = cleanEnv(p_.env, cr.admin.username, p_.privateDir() + "/export-rules.json");
    env.push_back("PG_NAME=" + scratch);
    if (auto s = dbToolAs(p_, true, c, cr, env, &answer, {"clean"}); !s) return s;
    if (auto s = dbToolAs(p_, true, c, cr, {"PG_NAME=" + scratch}, nullptr, {"dump", dump}); !s)
      return s;
    return dbToolAs(p_, true, c, cr, onMysql, nullptr, {"dropdb", scratch});
  });
  ASSERT_TRUE(byHand) << byHand.error().text();
  EXPECT_TRUE(tar.entries[1].data == pgtest::readFile(dump)) << "the dumps differ";

  Json j = Json::parse(tar.entries[0].data);
  Json removed = Json::array();
  for (const auto& r : j["removed"])
    if (r["class"] != "Files") removed.push_back(r);
  EXPECT_EQ(j["administrator"], answer["administrator"]);
  EXPECT_EQ(removed, answer["removed"]);
  EXPECT_EQ(j["copiedAsIs"], answer["copiedAsIs"]);
  EXPECT_EQ(j["appliedRules"], answer["appliedRules"]);
  EXPECT_EQ(pgtest::namesIn(p_.dbDir(), "corvane_export_"), std::vector<std::string>{});
}

TEST_F(ExportIntegration, RunningPlaygroundKeepsServing) {
  ASSERT_TRUE(Start(p_, false));
  auto c = p_.Config().value();
  auto done = Export(p_, out());
  ASSERT_TRUE(done) << done.error().text();
  c = p_.Config().value();
  EXPECT_EQ(c.state, "running");
  EXPECT_EQ(alive(p_), 3);
  EXPECT_TRUE(siteReady(p_, c));
  EXPECT_EQ(pgtest::namesIn(p_.dbDir(), "corvane_export_"), std::vector<std::string>{});
}

// The first numbers of the rows a dump holds for a table, in its order.
std::vector<long long> firstColumn(const std::string& dump, const std::string& table) {
  std::vector<long long> out;
  const std::string head = "INSERT INTO `" + table + "` (";
  for (size_t at = dump.find(head); at != std::string::npos; at = dump.find(head, at)) {
    at = dump.find("VALUES\n", at) + 7;
    for (;;) {
      const size_t end = dump.find('\n', at);
      out.push_back(std::stoll(dump.substr(at + 1, dump.find_first_of(",)", at) - at - 1)));
      const char last = dump[end - 1];
      at = end + 1;
      if (last == ';') break;
    }
  }
  return out;
}

// Run as `setup`: a large table of a ledger, a small one, and a large
// table of sessions. Run as `write STOP BEGUN`: transactions that each add a
// row to both ledger tables, until STOP exists (BEGUN once 50 are in);
// prints how many went in.
constexpr const char* kLedgerWriter = R"PHP(<?php
mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
$db = new mysqli('localhost', getenv('PG_USER'), getenv('PG_PASS'), getenv('PG_NAME'), 0,
                 getenv('PG_SOCKET'));
if ($argv[1] === 'setup') {
    $db->query("CREATE TABLE cp_ledger_big (id INT PRIMARY KEY, pad VARCHAR(200) NOT NULL) ENGINE=InnoDB");
    $db->query("INSERT INTO cp_ledger_big SELECT seq, REPEAT(MD5(seq), 5) FROM seq_1_to_40000");
    $db->query("CREATE TABLE cp_ledger_small (n INT PRIMARY KEY) ENGINE=InnoDB");
    $db->query("INSERT INTO cp_session (session_id, client_id, guest, time, data, userid, username)
      SELECT CONCAT('bulk-', seq), 0, 1, 1767261800, REPEAT('bulk-session-secret-5e ', 8), 0, ''
      FROM seq_1_to_40000");
    exit(0);
}
$n = 0;
for ($i = 1; !file_exists($argv[2]); $i++) {
    try {
        $db->begin_transaction();
        $db->query("INSERT INTO cp_ledger_small VALUES ($i)");
        $db->query("INSERT INTO cp_ledger_big VALUES (" . (1000000 + $i) . ", 'written')");
        $db->commit();
        $n++;
        if ($n === 50) touch($argv[3]);
    } catch (mysqli_sql_exception $e) {
        $db->rollback();
    }
}
echo $n, "\n";
)PHP";

// A running site whose large tables reach the copy as files, written to
// all the while: each of the writer's transactions adds a row to a small
// table and one to a large one, so the export holds one moment of the site
// only if both hold the same transactions. The large table of sessions is
// copied as its file and still emptied by the cleaning.
TEST_F(ExportIntegration, LargeTablesOfARunningSiteAreOneMomentWithTheOthers) {
  ASSERT_TRUE(Start(p_, false));
  Config c = p_.Config().value();
  const Credentials cr = p_.credentials().value();
  std::map<std::string, std::string> env = {{"PHP_INI_SCAN_DIR", p_.Dir + "/no-scan-folder"}};
  for (const auto& e : dbEnv(p_, false, c, cr)) {
    env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  }
  const std::string script = home / "writer.php";
  const std::string stop = home / "writer.stop";
  pgtest::writeFile(script, kLedgerWriter);
  auto php = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {p_.env.phpCLI(), "-c", phpIniPath(p_), script};
    argv.insert(argv.end(), args.begin(), args.end());
    return pgtest::run(argv, env);
  };
  auto setup = php({"setup"});
  ASSERT_EQ(setup.status, 0) << setup.err;

  const std::string begun = home / "writer.begun";
  pgtest::RunResult written;
  std::thread writer([&] { written = php({"write", stop, begun}); });
  const bool writing = pgtest::waitFor([&] { return exists(begun); }, std::chrono::seconds(30));
  const size_t logBefore = pgtest::readFile(p_.Dir + "/logs/db.log").size();
  auto done = writing ? Export(p_, out()) : Result<Exported>(fail(Error::plain("no writer")));
  pgtest::writeFile(stop, "");
  writer.join();
  ASSERT_TRUE(done) << done.error().text() << written.err;
  ASSERT_EQ(written.status, 0) << written.err;

  pgtest::OuterTar tar = pgtest::readOuterTar(out());
  ASSERT_EQ(tar.entries.size(), 3u) << tar.error;
  const std::string text = pgtest::gunzipText(tar.entries[1].data);
  std::vector<long long> small = firstColumn(text, "cp_ledger_small");
  std::vector<long long> big;
  for (long long id : firstColumn(text, "cp_ledger_big"))
    if (id > 1000000) big.push_back(id - 1000000);
  EXPECT_GE(small.size(), 50u);
  EXPECT_LT(small.size(), std::stoull(written.out)) << "the writer went on during the export";
  EXPECT_EQ(small, big) << "the two tables are of different moments";
  EXPECT_EQ(text.find("bulk-session-secret-5e"), std::string::npos);
  EXPECT_EQ(text.find("INSERT INTO `cp_session` "), std::string::npos) << "the sessions are emptied";

  const std::string log = pgtest::readFile(p_.Dir + "/logs/db.log").substr(logBefore);
  for (const char* table : {"cp_ledger_big", "cp_session"}) {
    EXPECT_NE(log.find("Importing tablespace for table '" + cr.database.name + "/" + table + "'"),
              std::string::npos)
        << table;
  }
  EXPECT_EQ(pgtest::namesIn(p_.dbDir(), "corvane_export_"), std::vector<std::string>{});
  EXPECT_EQ(pgtest::namesIn(p_.dbDir() + "/" + cr.database.name, "cp_ledger_big.cfg"),
            std::vector<std::string>{});
  EXPECT_EQ(p_.Config()->state, "running");
}

TEST_F(ExportIntegration, RefusalsLeaveTheOldFileAndNoScratchBehind) {
  pgtest::writeFile(out(), "an earlier export\n");
  // A rules file of the site that the cleaning refuses.
  pgtest::writeFile(p_.privateDir() + "/export-rules.json", "{\"format\": 3, \"rules\": []}");
  auto r = Export(p_, out());
  ASSERT_FALSE(r);
  ExitInfo e = ExitCode(&r.error());
  EXPECT_EQ(e.code, 16);
  EXPECT_EQ(e.slug, "export-rules-invalid");
  EXPECT_EQ(e.err.text(),
            "nothing was exported: database clean failed: export rules: the site's "
            "export-rules.json is not in format 1 or 2");
  EXPECT_EQ(pgtest::readFile(out()), "an earlier export\n");
  EXPECT_FALSE(exists(out() + ".partial"));
  EXPECT_EQ(pgtest::namesIn(p_.dbDir(), "corvane_export_"), std::vector<std::string>{});
  EXPECT_EQ(pgtest::namesIn(p_.backupsDir(), ".partial"), std::vector<std::string>{});
  EXPECT_EQ(alive(p_), 0);

  auto none = Export(p_, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(ExitCode(&none.error()).slug, "no-file");
  EXPECT_EQ(none.error().text(), "export needs --out <file>");

  ASSERT_EQ(::unlink((p_.siteDir() + "/.corvane-release").c_str()), 0);
  auto incomplete = Export(p_, out());
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(ExitCode(&incomplete.error()).slug, "incomplete");
  EXPECT_EQ(incomplete.error().text(), "playground " + p_.ID +
                                           " was not created completely: there is nothing to "
                                           "export");
}

// An export killed at its pause point leaves its work folder, its scratch
// database and a server it started; the next export clears all three.
TEST_F(ExportIntegration, KilledExportIsClearedByTheNextOne) {
  pgtest::writeFile(out() + ".partial", "torn");
  pgtest::Supervisor killed(
      {"--cli", "export", p_.ID, "--out", out()},
      {"CORVANE_PLAYGROUND_DEBUG_PAUSE=export=60s", "CORVANE_PLAYGROUND_HOME=" + home.path()},
      home / "killed.log");
  // Killed once the scratch copy is loaded: the pause holds it past the
  // cleaning, before the cleaned dump.
  ASSERT_TRUE(pgtest::waitFor(
      [&] {
        auto scratch = pgtest::namesIn(p_.dbDir(), "corvane_export_");
        return !scratch.empty() && exists(p_.dbDir() + "/" + scratch[0] + "/cp_users.frm");
      },
      std::chrono::seconds(60)))
      << pgtest::readFile(home / "killed.log");
  EXPECT_FALSE(pgtest::namesIn(p_.backupsDir(), ".partial-export-").empty());
  killed.kill();
  EXPECT_FALSE(exists(out()));

  auto done = Export(p_, out());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_FALSE(exists(out() + ".partial"));
  EXPECT_EQ(pgtest::namesIn(p_.dbDir(), "corvane_export_"), std::vector<std::string>{});
  EXPECT_EQ(pgtest::namesIn(p_.backupsDir(), ".partial"), std::vector<std::string>{});
  EXPECT_EQ(alive(p_), 0) << "the server the killed export started is stopped";
  EXPECT_EQ(p_.Config()->state, "stopped");
}

TEST_F(ExportIntegration, CommandPrintsWhatWasRemovedAndTheWarning) {
  auto r = pgtest::run({pgtest::programPath(), "--cli", "export", p_.ID, "--out", out()},
                       {{"CORVANE_PLAYGROUND_HOME", home.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Progress lines come first, on the same output.
  EXPECT_NE(r.out.find("\nexported to \"" + out() +
                       "\"\nremoved from the export:\n  A     user names and addresses ("),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  Files configuration.php (1)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ncopied unchanged: cp_corvane_gallery_items\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(
      "\nTables of apps and settings of extensions you installed yourself are copied unchanged; "
      "do not hand an export to others if they hold real data or keys.\n"))
      << r.out;

  r = pgtest::run({pgtest::programPath(), "--cli", "export", p_.ID, "--out", out(), "--json"},
                  {{"CORVANE_PLAYGROUND_HOME", home.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = Json::parse(r.out);
  EXPECT_EQ(j["file"], out());
  EXPECT_EQ(j["removed"].back(), Json::parse(R"({"class":"Files","what":"configuration.php","count":1})"));
  EXPECT_EQ(j["copiedAsIs"], Json::parse(R"(["cp_corvane_gallery_items"])"));
  EXPECT_TRUE(j["warning"].get<std::string>().starts_with("Tables of apps"));

  r = pgtest::run({pgtest::programPath(), "--cli", "export", p_.ID, "--json"},
                  {{"CORVANE_PLAYGROUND_HOME", home.path()}});
  EXPECT_EQ(r.status, 1);
  j = Json::parse(r.out);
  EXPECT_EQ(j["error"], "no-file");
  EXPECT_EQ(j["message"], "export needs --out <file>");
}

// An output inside the home would be written over a playground's own files
// (its record, its site): refused with code 1 and nothing changed, also
// through a link from outside; a regular file elsewhere is still replaced.
TEST_F(ExportIntegration, OutputInsideTheHomeIsRefusedAndElsewhereReplaced) {
  ASSERT_EQ(::symlink(p_.siteDir().c_str(), (elsewhere / "into-site").c_str()), 0);
  struct Case {
    std::string what, out;
  };
  const std::vector<Case> cases = {
      {"the playground's record", p_.Dir + "/playground.json"},
      {"the site's entry page", p_.siteDir() + "/index.php"},
      {"a new file in the home", home / "notes.corvane-playground"},
      {"the site through a link from outside", elsewhere / "into-site/index.php"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool existed = exists(c.out);
    const std::string before = existed ? pgtest::readFile(c.out) : "";
    auto r = pgtest::run({pgtest::programPath(), "--cli", "export", p_.ID, "--out", c.out, "--json"},
                         {{"CORVANE_PLAYGROUND_HOME", home.path()}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["error"], "error");
    EXPECT_EQ(j["message"], "export --out " + c.out + " lies inside the home folder " +
                                home.path() + ": write the export elsewhere");
    EXPECT_EQ(exists(c.out), existed);
    if (existed) {
      EXPECT_EQ(pgtest::readFile(c.out), before);
    }
  }
  auto listed = pgtest::run({pgtest::programPath(), "--cli", "list", "--json"},
                            {{"CORVANE_PLAYGROUND_HOME", home.path()}});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(Json::parse(listed.out)["playgrounds"].size(), 1u) << listed.out;
  EXPECT_EQ(pgtest::namesIn(p_.backupsDir(), ".partial"), std::vector<std::string>{});

  pgtest::writeFile(out(), "an older file of the user\n");
  auto r = pgtest::run({pgtest::programPath(), "--cli", "export", p_.ID, "--out", out()},
                       {{"CORVANE_PLAYGROUND_HOME", home.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(pgtest::readFile(out()), "an older file of the user\n");
  EXPECT_EQ(pgtest::modeOf(out()), 0600);
}

}  // namespace
}  // namespace pg
