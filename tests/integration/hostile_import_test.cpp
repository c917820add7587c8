// Imports of hostile exports on the real servers: dumps that try to bring
// code or files of their own, an export that unpacks to far more than its
// size on a small real volume, and an older-release import killed while its
// release goes in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/bundle.h"
#include "engine/create.h"
#include "engine/clone.h"
#include "base/crypto.h"
#include "engine/database.h"
#include "engine/disk.h"
#include "engine/errors.h"
#include "engine/export.h"
#include "base/fs.h"
#include "engine/import.h"
#include "engine/lifecycle.h"
#include "engine/model.h"
#include "engine/php.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/tools.h"
#include "support/integration.h"
#include "support/scratch_db.h"
#include "support/supervisor.h"
#include "support/transfer.h"

namespace pg {
namespace {

// The names of everything below dir, except below `except`.
std::vector<std::string> treeNames(const std::string& dir, const std::string& except = "") {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (!except.empty() && (path == except || path.starts_with(except + "/"))) {
      it.disable_recursion_pending();
      continue;
    }
    out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using pgtest::packParts;
using pgtest::Parts;
using pgtest::partsOf;
using pgtest::rootQuery;

class HostileImport : public pgtest::IntegrationHome {
 protected:
  void SetUp() override {
    pgtest::IntegrationHome::SetUp();
    if (HasFatalFailure()) return;
    createDemo("Source", &source_);
    if (HasFatalFailure()) return;
    auto done = Export(source_, elsewhere / "source.corvane-playground");
    ASSERT_TRUE(done) << done.error().text();
    good_ = partsOf(done->File);
    pgtest::stopAll(env());
  }
  void TearDown() override {
    pgtest::stopAll(env());
    pgtest::stopAll(target());
  }
  Env target() {
    return NewEnv(dirName(env().Bundle), targetHome_.path(), [](const std::string&) {});
  }

  Playground source_;
  Parts good_;
  pgtest::TempDir targetHome_{"pg-hostile"};
};

struct HostileDump {
  const char* name;
  std::string sql;      // goes before the export's own dump
  int code;             // exit code of the import, 0 for success
  const char* message;  // the start of the failure's text
};

// Every form that once got code or files in: the import either refuses the
// dump (the playground stays "failed", with nothing of the export's accounts
// usable) or loads what is harmless and blocks every account. Either way
// nothing is written outside the playground, and the new database holds no
// trigger, routine or event.
TEST_F(HostileImport, DumpsThatBringCodeOrFilesOfTheirOwnNeverGetThemIn) {
  const std::string sentinel = home / "sentinel";
  ASSERT_TRUE(makeDirs(sentinel, 0777));
  ASSERT_EQ(::chmod(sentinel.c_str(), 0777), 0);
  const std::string accountHome = getenvStr("HOME");
  ASSERT_FALSE(accountHome.empty());
  const std::string routines =
      "database load failed: the dump has client commands, routines or names a database";
  const std::string other = "database load failed: the dump has statements other than tables";
  const std::string folders = "database load failed: the dump puts table files in folders";
  const std::string session = "database load failed: the dump changes how the server reads";
  const std::string unblock =
      "FOR EACH ROW SET NEW.block = 0;\n";
  const std::vector<HostileDump> cases = {
      {"trigger behind a comment",
       "CREATE /* x */ TRIGGER keep BEFORE UPDATE ON cp_users " + unblock, 1, routines.c_str()},
      {"procedure behind an empty comment", "CREATE/**/PROCEDURE p() SELECT 1;\n", 1,
       routines.c_str()},
      {"function", "CREATE DEFINER=`root`@`localhost` FUNCTION f() RETURNS INT RETURN 1;\n", 1,
       routines.c_str()},
      {"event", "CREATE EVENT e ON SCHEDULE EVERY 1 MINUTE DO UPDATE cp_users SET block = 0;\n",
       1, routines.c_str()},
      {"trigger in versioned comments",
       "/*!50003 CREATE*/ /*!50003 TRIGGER keep BEFORE UPDATE ON cp_users " +
           std::string("FOR EACH ROW SET NEW.block = 0 */;\n"),
       1, routines.c_str()},
      {"execute immediate",
       "EXECUTE IMMEDIATE CONCAT('CREATE TRIG','GER keep BEFORE UPDATE ON cp_users FOR EACH ROW "
       "SET NEW.block = 0');\n",
       1, other.c_str()},
      {"prepare and execute",
       "PREPARE s FROM 'CREATE PROCEDURE p() SELECT 1';\nEXECUTE s;\n", 1, other.c_str()},
      {"InnoDB data directory",
       "CREATE TABLE planted (a INT) ENGINE=InnoDB DATA DIRECTORY='" + sentinel + "';\n", 1,
       folders.c_str()},
      {"MyISAM data and index directory",
       "CREATE TABLE planted (a INT) ENGINE=MyISAM DATA DIRECTORY='" + sentinel +
           "' INDEX DIRECTORY='" + sentinel + "';\n",
       1, folders.c_str()},
      {"file written by the server", "SELECT 'x' INTO OUTFILE '" + sentinel + "/out.txt';\n", 1,
       other.c_str()},
      {"a stall", "DO SLEEP(40);\n", 1, other.c_str()},
      {"global setting", "SET GLOBAL event_scheduler = ON;\n", 1, other.c_str()},
      {"lifting the statement limit", "SET SESSION max_statement_time = 0;\n", 1, other.c_str()},
      {"backslashes as text", "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES';\n", 1,
       session.c_str()},
      {"handler", "HANDLER cp_users OPEN;\n", 1, other.c_str()},
      {"delimiter", "DELIMITER ;;\nCREATE TRIGGER keep BEFORE UPDATE ON cp_users " + unblock, 1,
       routines.c_str()},
      // Harmless text that only looks like the above: the import succeeds.
      {"look-alikes in comments and strings",
       "CREATE TABLE lookalike (a TEXT) /* DATA DIRECTORY='" + sentinel +
           "' */;\nINSERT INTO lookalike VALUES ('CREATE TRIGGER x; SLEEP(40)');\n",
       0, ""},
  };
  const auto homeBefore = treeNames(accountHome, home.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p = good_;
    p.db = pgtest::gzipText(c.sql + pgtest::gunzipText(good_.db));
    pgtest::writeFile(home / "hostile.corvane-playground", packParts(p));
    ImportResult r;
    Status s = Import(target(), home / "hostile.corvane-playground", "", false, r);
    if (c.code == 0) {
      ASSERT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(ExitCode(&s.error()).code, c.code);
      EXPECT_TRUE(s.error().text().starts_with(c.message)) << s.error().text();
    }
    ASSERT_TRUE(r.playground);
    Playground& pg = *r.playground;
    EXPECT_EQ(pg.Config()->state, c.code == 0 ? "stopped" : "failed");
    EXPECT_EQ(treeNames(sentinel), std::vector<std::string>{});
    const std::string db = pg.credentials()->database.name;
    EXPECT_EQ(rootQuery(pg, "SELECT (SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                            "TRIGGER_SCHEMA = '" + db +
                                "') + (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE "
                                "ROUTINE_SCHEMA = '" + db +
                                "') + (SELECT COUNT(*) FROM information_schema.EVENTS WHERE "
                                "EVENT_SCHEMA = '" + db + "')"),
              "0\n");
    // No account of the export can sign in: the table never came (the
    // hostile part stood first), or every account but the new one is blocked.
    const std::string admin = pg.credentials()->admin.username;
    std::string open = rootQuery(pg, "SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                                     "TABLE_SCHEMA = '" + db + "' AND TABLE_NAME = 'cp_users'");
    if (open == "1\n") {
      EXPECT_EQ(rootQuery(pg, "SELECT COUNT(*) FROM `" + db + "`.cp_users WHERE block = 0 AND "
                              "username <> '" + admin + "'"),
                "0\n");
    } else {
      EXPECT_EQ(open, "0\n");
    }
    EXPECT_TRUE(Delete(pg, true)) << "a refused import can be deleted";
  }
  EXPECT_EQ(treeNames(accountHome, home.path()), homeBefore) << "nothing new in the home";

  // The server itself refuses what the guard would miss: the site's account
  // may not make triggers, routines or events, nor touch files.
  ImportResult r;
  ASSERT_TRUE(Import(target(), elsewhere / "source.corvane-playground", "", false, r));
  Playground& pg = *r.playground;
  for (const char* sql :
       {"CREATE TRIGGER t BEFORE UPDATE ON cp_users FOR EACH ROW SET NEW.block = 0",
        "CREATE PROCEDURE p() SELECT 1", "CREATE EVENT e ON SCHEDULE EVERY 1 HOUR DO SELECT 1",
        "SELECT LOAD_FILE('/etc/passwd') IS NULL"}) {
    SCOPED_TRACE(sql);
    std::string out = pgtest::siteQuery(pg, sql);
    EXPECT_TRUE(out.starts_with("<failed:") || out == "1\n") << out;
  }
  // Without symbolic links the server keeps table files in its own folder
  // whatever a statement asks.
  std::string made = rootQuery(
      pg, "CREATE TABLE `" + pg.credentials()->database.name +
              "`.planted (a INT) ENGINE=InnoDB DATA DIRECTORY='" + sentinel + "'");
  EXPECT_EQ(made.find("<failed"), std::string::npos) << made;
  made = rootQuery(pg, "CREATE TABLE `" + pg.credentials()->database.name +
                           "`.planted2 (a INT) ENGINE=MyISAM DATA DIRECTORY='" + sentinel +
                           "' INDEX DIRECTORY='" + sentinel + "'");
  EXPECT_EQ(made.find("<failed"), std::string::npos) << made;
  EXPECT_EQ(treeNames(sentinel), std::vector<std::string>{});
}

// The volume a test may fill: a small tmpfs the harness mounted for the
// test account (PG_TEST_SMALL_DISK), or none.
std::string smallDisk() {
  return getenvStr("PG_TEST_SMALL_DISK");
}

// Fills the volume of dir up to its last byte.
void fill(const std::string& dir) {
  const std::string path = dir + "/filler";
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::string block(1 << 20, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fclose(f);
  f = std::fopen(path.c_str(), "ab");
  if (f != nullptr) {
    while (std::fputc('x', f) != EOF && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
}

// A 3 MiB-ish export that unpacks to far more than the volume holds: the
// import stops with code 15 while the volume still has room, leaves nothing
// behind, and a playground on the same full volume can still be deleted.
TEST_F(HostileImport, ExportThatUnpacksBeyondTheDiskStopsAndDeleteWorksOnAFullDisk) {
  const std::string disk = smallDisk();
  if (disk.empty())
    GTEST_SKIP() << "PG_TEST_SMALL_DISK is not set: the harness could not mount a small tmpfs "
                    "(it needs root); the full-disk import is not tested";
  const std::string targetHome = disk + "/home";
  ASSERT_TRUE(makeDirs(targetHome, 0700));
  Env small = NewEnv(dirName(env().Bundle), targetHome, [](const std::string&) {});
  // A playground that is there before, on the same volume.
  ImportResult first;
  ASSERT_TRUE(Import(small, elsewhere / "source.corvane-playground", "Before", false, first));
  Playground before = *first.playground;

  // Files: one upload of 2 GiB of zeros (a few MiB packed).
  {
    std::string tar = pgtest::gunzipText(good_.files);
    size_t at = 0;
    while (at + 512 <= tar.size() && tar[at] != '\0') {
      size_t size = std::stoul(std::string(tar.data() + at + 124, 11), nullptr, 8);
      at += 512 + (size + 511) / 512 * 512;
    }
    const size_t huge = size_t{2} << 30;
    std::string big = pgtest::tarHeader("private/bomb.bin", '0', huge, 0644);
    // The zeros stream through gzip in pieces, never whole in memory.
    const std::string gz = home / "bomb-files.tar.gz";
    gzFile out = gzopen(gz.c_str(), "wb9");
    ASSERT_NE(out, nullptr);
    gzwrite(out, tar.data(), static_cast<unsigned>(at));
    gzwrite(out, big.data(), static_cast<unsigned>(big.size()));
    std::string zeros(1 << 20, '\0');
    for (size_t done = 0; done < huge; done += zeros.size())
      gzwrite(out, zeros.data(), static_cast<unsigned>(zeros.size()));
    std::string end = pgtest::tarEnd();
    gzwrite(out, end.data(), static_cast<unsigned>(end.size()));
    gzclose(out);
    Parts p = good_;
    p.files = pgtest::readFile(gz);
    pgtest::writeFile(home / "bomb.corvane-playground", packParts(p));
  }
  // The dump: a table of rows that unpack to 2 GiB.
  {
    const std::string gz = home / "bomb-db.sql.gz";
    gzFile out = gzopen(gz.c_str(), "wb9");
    ASSERT_NE(out, nullptr);
    std::string head = "CREATE TABLE bomb (a LONGTEXT) ENGINE=InnoDB;\n";
    gzwrite(out, head.data(), static_cast<unsigned>(head.size()));
    std::string row = "INSERT INTO bomb VALUES ('" + std::string(1 << 20, 'a') + "');\n";
    for (int i = 0; i < 2048; ++i) gzwrite(out, row.data(), static_cast<unsigned>(row.size()));
    gzclose(out);
    Parts p = good_;
    p.db = pgtest::readFile(gz);
    pgtest::writeFile(home / "dumpbomb.corvane-playground", packParts(p));
  }

  for (const char* file : {"bomb.corvane-playground", "dumpbomb.corvane-playground"}) {
    SCOPED_TRACE(file);
    ImportResult r;
    Status s = Import(small, home / file, "", false, r);
    ASSERT_FALSE(s);
    EXPECT_EQ(ExitCode(&s.error()).code, 15) << s.error().text();
    EXPECT_EQ(ExitCode(&s.error()).slug, "disk-space");
    EXPECT_FALSE(r.playground) << "the half-built playground is gone";
    auto free = freeBytes(targetHome);
    ASSERT_TRUE(free);
    EXPECT_GE(*free, kKeepFree / 2) << "the import stopped while there was room";
    EXPECT_EQ(List(small).value_or(std::vector<std::string>{"?"}),
              std::vector<std::string>{before.ID});
  }
  // The playground made before still starts: its volume was never filled.
  ASSERT_TRUE(Start(before, false));
  ASSERT_TRUE(Stop(before));

  // Now the volume is full to the last byte: delete still works.
  fill(disk);
  auto free = freeBytes(targetHome);
  ASSERT_TRUE(free);
  ASSERT_LT(*free, 4096u);
  Status gone = Delete(before, true);
  EXPECT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(pathExists(before.Dir));
  (void)platform::removeFile(disk + "/filler");
}

// An import of an older release killed while its release goes in: the next
// command's recovery puts the playground back as it was loaded (of the older
// release, which start refuses), and update then brings it up for good.
TEST_F(HostileImport, OlderReleaseImportKilledInItsReleaseStepIsRolledBack) {
  const std::string older = getenvStr("PG_TEST_OLDER_ROOT");
  ASSERT_FALSE(older.empty()) << "PG_TEST_OLDER_ROOT is not set: run through the harness";
  Env olderEnv = NewEnv(older, home.path(), [](const std::string&) {});
  auto made = Create(olderEnv, "demo", "Older");
  ASSERT_TRUE(made) << made.error().text();
  Playground old = *made;
  old.env = olderEnv;
  auto done = Export(old, elsewhere / "older.corvane-playground");
  ASSERT_TRUE(done) << done.error().text();
  const std::string olderRelease = done->Info.release;
  BundleInfo today;
  ASSERT_TRUE(CheckBundle(target(), &today));
  ASSERT_NE(olderRelease, today.release);
  Manifest m;
  ASSERT_TRUE(ReadManifest(target(), &m));

  const std::string th = targetHome_.path();
  std::string id;
  {
    // The pause comes once the release's packages are in, before the site
    // is marked with the new release.
    pgtest::Supervisor sup({"--cli", "import", "--file", done->File},
                           {"CORVANE_PLAYGROUND_HOME=" + th,
                            "CORVANE_PLAYGROUND_DEBUG_PAUSE=update=120s"},
                           home / "import.log");
    const std::string manifest = "/site/administrator/manifests/packages/pkg_corvane.xml";
    ASSERT_TRUE(pgtest::waitFor(
        [&] {
          auto ids = List(target());
          if (!ids || ids->size() != 1) return false;
          id = (*ids)[0];
          Playground p;
          p.env = target();
          p.ID = id;
          p.Dir = th + "/playgrounds/" + id;
          auto c = p.Config();
          if (!c || !c->operation || c->operation->name != "update" ||
              c->operation->step != "packages")
            return false;
          auto xml = readFile(p.Dir + manifest);
          return xml && xml->find("<version>" + m.core.version + "</version>") != std::string::npos;
        },
        std::chrono::seconds(240)))
        << pgtest::readFile(home / "import.log");
    sup.kill();
  }
  Playground p;
  p.env = target();
  p.ID = id;
  p.Dir = th + "/playgrounds/" + id;
  auto c = p.Config().value();
  ASSERT_TRUE(c.operation);
  EXPECT_EQ(c.operation->name, "update");
  EXPECT_FALSE(c.operation->backup.empty());
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/.corvane-release"), olderRelease + "\n")
      << "the site never claims a release its database does not have";

  // The next start undoes the half-done release step and then refuses the
  // older release instead of running it as if it were today's.
  pgtest::RunResult started = pgtest::runCli({"start", id}, th);
  EXPECT_EQ(started.status, code::kReleaseMismatch) << started.out << started.err;
  EXPECT_NE(started.out.find("recovering from an interrupted update"), std::string::npos)
      << started.out;
  c = p.Config().value();
  EXPECT_FALSE(c.operation);
  EXPECT_EQ(c.state, "stopped");
  EXPECT_EQ(c.release, olderRelease);
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/.corvane-release"), olderRelease + "\n");
  EXPECT_EQ(pgtest::siteQuery(p, "SELECT manifest_cache FROM cp_extensions WHERE element = "
                                 "'com_corvane'")
                .find("\"version\":\"" + m.core.version + "\""),
            std::string::npos)
      << "the database is the loaded one again";

  // Update brings it to today's release; it then starts.
  pgtest::RunResult updated = pgtest::runCli({"update", id}, th);
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/.corvane-release"), today.release + "\n");
  EXPECT_NE(pgtest::siteQuery(p, "SELECT manifest_cache FROM cp_extensions WHERE element = "
                                 "'com_corvane'")
                .find("\"version\":\"" + m.core.version + "\""),
            std::string::npos);
  pgtest::RunResult again = pgtest::runCli({"start", id}, th);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

}  // namespace
}  // namespace pg
