// Import with the real MariaDB, PHP-FPM and Caddy: the round trip of a
// demo playground that a person changed into a fresh home, hostile export
// files refused or their entries skipped, a dump that tries to leave its
// database, and the code of foreign extensions taken only when trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/bundle.h"
#include "engine/create.h"
#include "base/crypto.h"
#include "engine/export.h"
#include "base/fs.h"
#include "base/http.h"
#include "engine/import.h"
#include "engine/lifecycle.h"
#include "engine/web.h"
#include "engine/proc.h"
#include "support/integration.h"
#include "support/transfer.h"

namespace pg {
namespace {

using pgtest::exists;

using pgtest::packParts;
using pgtest::Parts;
using pgtest::partsOf;

// The tar inside a gzip file with more entries appended before its end.
std::string withEntries(const std::string& gz, const std::string& extra) {
  // The gzip layer is undone first, because entries can only be placed by walking the plain tar;
  // gzipText packs the result again at the end.
  std::string tar = pgtest::gunzipText(gz);
  size_t at = 0;
  // A tar is a run of 512-byte blocks. The walk ends at a block that begins with a zero byte,
  // which is the end marker, or when less than one whole header is left.
  while (at + 512 <= tar.size() && tar[at] != '\0') {
    // The size field of a tar header starts at offset 124 and holds eleven octal digits, so
    // "00000001750" is read as 1000. stoul throws on a field without digits, which fails the test
    // that called this.
    size_t size = std::stoul(std::string(tar.data() + at + 124, 11), nullptr, 8);
    // Data is padded to whole blocks: for 1000 bytes, (1000 + 511) / 512 * 512 is 1024, so the
    // step is 512 + 1024 = 1536. An entry without data, such as a folder, moves the walk by its
    // header alone.
    at += 512 + (size + 511) / 512 * 512;
  }
  // The old end marker is cut off here. Left in place it would stand before the new entries, and a
  // reader that stops at it would not see them. A new marker closes the archive, so the result can
  // be passed in again for further entries.
  return pgtest::gzipText(tar.substr(0, at) + extra + pgtest::tarEnd());
}

// Works with two homes: the demo playground source_ lives in the base fixture's home and is
// exported from there, while imports go to targetHome_. Keeping them apart means that what a test
// finds in the target was put there by an import, and that the source stays available for
// comparison.
class ImportIntegration : public pgtest::IntegrationHome {
 protected:
  void SetUp() override {
    pgtest::IntegrationHome::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before a playground is created on a setup that is not ready.
    if (HasFatalFailure()) return;
    // The name is part of the round trip: the imported playground is expected to carry it as well.
    createDemo("Harbour site", &source_);
  }
  void TearDown() override {
    // Both homes are stopped, since an ASSERT may end a test at a point where servers of either
    // one are still running.
    pgtest::stopAll(env());
    pgtest::stopAll(target());
  }
  // The fresh home that imports go to.
  Env target() {
    // The application root is the folder above the source's bundle, so both homes use the same
    // application. The callback writes into this fixture through the captured pointer, so the Env
    // must not be used after the test object is gone.
    return NewEnv(dirName(env().Bundle), targetHome_.path(),
                  [this](const std::string& l) { targetLines_.push_back(l); });
  }
  // The path comes back even when the export failed: ASSERT cannot be used in a function that
  // returns a value, so the failure is recorded here and the caller goes on. Two calls in one test
  // with the default name aim at the same file.
  std::string exportSource(const std::string& name = "source.corvane-playground") {
    auto done = Export(source_, elsewhere / name);
    EXPECT_TRUE(done) << done.error().text();
    return elsewhere / name;
  }
  // The file goes into the source's home, not into targetHome_, so leftovers() does not count it
  // as something an import left behind.
  std::string write(const std::string& name, const std::string& bytes) {
    pgtest::writeFile(home / name, bytes);
    return home / name;
  }
  // Nothing but playgrounds, the launcher's own records and the database
  // servers' shared cache in the target home.
  std::vector<std::string> leftovers() {
    // Names are returned instead of a count, so that a failed comparison with the empty list
    // prints what was left.
    std::vector<std::string> out;
    for (const auto& n : listDir(targetHome_.path()).value_or(std::vector<std::string>{}))
      // The home's own bookkeeping (ports chosen under a lock, the socket
      // folder, the template cache) is not the import's.
      if (n != "playgrounds" && n != "launcher-id" && n != "launcher.json" && n != "cache" &&
          n != "ports.lock" && n != "socket-folder" && n != "deleting")
        out.push_back(n);
    return out;
  }
  // Returns the HTTP status of a sign-in attempt, or 0 when the configuration cannot be read or no
  // response came. The callers expect 303 for an accepted sign-in and 401 for a refused one, so 0
  // fails both expectations.
  long adminLogin(Playground& p, const std::string& user, const std::string& password) {
    auto c = p.Config();
    if (!c) return 0;
    // A new client for each attempt, so that no session of an earlier sign-in can influence the
    // next one.
    http::Client client;
    // Both values are escaped because a password may contain characters such as & or +, which
    // would otherwise change the form's fields.
    auto r = client.post(URL(*c) + "administrator/index.php?task=login",
                         "username=" + http::escape(user) + "&password=" + http::escape(password),
                         "application/x-www-form-urlencoded");
    return r ? r->status : 0;
  }

  // Filled by createDemo in SetUp; tests change it before they call exportSource, and compare the
  // import against it afterwards.
  Playground source_;
  pgtest::TempDir targetHome_{"pg-target"};
  // Collects the log lines of every Env that target() made during one test, in the order they
  // arrived.
  std::vector<std::string> targetLines_;
};

TEST_F(ImportIntegration, RoundTripKeepsContentAndUploadsAndNothingPrivate) {
  // The changes have to be made before the export, as the file holds the state of the site at that
  // moment.
  pgtest::personChanges(source_);
  // Kept for the end of the test, where the source's password must be refused and its secrets must
  // not be found in the new playground.
  const Credentials sourceCr = source_.credentials().value();
  const std::string file = exportSource();

  ImportResult r;
  Status s = Import(target(), file, "", false, r);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(r.playground);
  Playground& p = *r.playground;
  auto c = p.Config().value();
  // An import ends with a stopped playground; starting it is a separate step. The queries further
  // down run before that step, so they also show that siteQuery works while the site is not
  // running.
  EXPECT_EQ(c.state, "stopped");
  EXPECT_EQ(c.name, "Harbour site");
  EXPECT_EQ(c.start, "demo");
  EXPECT_EQ(r.Release, c.release);
  EXPECT_TRUE(p.complete());
  EXPECT_EQ(pgtest::encodeSkipped(r.Skipped), "[]");
  EXPECT_TRUE(r.SkippedExtensions.empty());
  EXPECT_TRUE(r.Installed.empty());
  // The order matters to this comparison and is not the order of text, in which removed-20 would
  // come before removed-3.
  EXPECT_EQ(r.Blocked, (std::vector<std::string>{"removed-1", "removed-2", "removed-3",
                                                 "removed-20"}));
  bool announced = false;
  // Only the end of a line is compared, so what stands before it may differ from run to run. The
  // |= keeps a match once one line has given it.
  for (const auto& l : targetLines_)
    announced |= l.ends_with(
        "s  copying the site from the application, taking data and uploads from the export");
  EXPECT_TRUE(announced);

  // The content and the upload are there; the other accounts are blocked.
  EXPECT_NE(pgtest::siteQuery(p, "SELECT title FROM cp_content").find(pgtest::kArticleTitle),
            std::string::npos);
  EXPECT_EQ(pgtest::readFile(p.Dir + "/" + pgtest::kUploadName), pgtest::kUploadContent);
  const Credentials cr = p.credentials().value();
  // Exactly one row may come back: the new administrator is the one account that is not blocked.
  // Columns are separated by a tab and each row ends with a newline.
  EXPECT_EQ(pgtest::siteQuery(p, "SELECT username, block FROM cp_users WHERE block = 0"),
            cr.admin.username + "\t0\n");
  // Counted before the site is started, because requests to a running site create sessions of
  // their own.
  EXPECT_EQ(pgtest::siteQuery(p, "SELECT COUNT(*) FROM cp_session"), "0\n");

  // The site runs and the administrator signs in with the new credentials.
  ASSERT_TRUE(Start(p, false));
  // The copy read earlier still describes the stopped playground, so the configuration is read
  // again before siteReady uses it.
  c = p.Config().value();
  EXPECT_TRUE(siteReady(p, c));
  // The three attempts separate the reasons: new name with new password gets in, the same name
  // with the source's password does not, and a blocked account is refused as well.
  EXPECT_EQ(adminLogin(p, cr.admin.username, cr.admin.password), 303);
  EXPECT_EQ(adminLogin(p, cr.admin.username, sourceCr.admin.password), 401);
  EXPECT_EQ(adminLogin(p, "removed-20", "anything"), 401);
  // Stopped before the search, so that the database server has written out and closed its files by
  // the time they are read.
  ASSERT_TRUE(Stop(p));

  // No secret of the source anywhere in the new playground, its database
  // files included.
  std::vector<std::string> secrets = pgtest::plantedSecrets();
  for (const auto& secret : pgtest::secretsOf(sourceCr)) {
    // The administrator's fixed address is every playground's.
    if (secret != sourceCr.admin.email) secrets.push_back(secret);
  }
  // The found secrets are compared with an empty list, so a failure names the ones that came
  // through.
  EXPECT_EQ(pgtest::secretsFoundIn(p.Dir, secrets), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "the work folder is removed";
}

// These files are refused before a playground exists. Each case checks the exit code, the slug,
// the full message and the missing playground; the homes are looked at once after the loop.
TEST_F(ImportIntegration, HostileArchivesAreRefusedWithTheirReason) {
  // One export is taken apart once, and the cases are built from copies or pieces of it. A refusal
  // can therefore be traced to the one thing a case changes.
  const Parts good = partsOf(exportSource());
  // Gives a copy of the good parts with one member of export.json removed; the captured original
  // stays as it is for the other cases.
  auto without = [&](const char* member) {
    Parts p = good;
    p.info.erase(member);
    return p;
  };
  Parts badSchema = good;
  badSchema.info["schema"] = "corvane.playground-export/2";
  Parts emptyRelease = good;
  emptyRelease.info["release"] = "";
  Parts wrongType = good;
  wrongType.info["sequence"] = "many";
  Parts oldRelease = good;
  // Not part of the table below: its form is right and only the release is not accepted, which is
  // answered with another exit code at the end of the test.
  oldRelease.info["release"] = "2020.1.0";
  Parts badSum = good;
  // Sixty-four hexadecimal digits have the form of a SHA-256 sum, so this is refused for not
  // matching and not for its shape. packParts gets false for this case to keep the planted value;
  // other tests change parts and still pass the checksum, so its default brings the sums in line.
  badSum.info["sha256"]["files.tar.gz"] = std::string(64, 'a');
  const std::string info = encodeRecord(good.info);
  // The three expected entries without an end marker, so that a case can put something before or
  // after them and close the archive itself.
  const std::string three = pgtest::tarEntry("export.json", info) +
                            pgtest::tarEntry("db.sql.gz", good.db) +
                            pgtest::tarEntry("files.tar.gz", good.files);
  // An entry whose data runs past the size its header gives.
  std::string longer = pgtest::tarHeader("export.json", '0', 10) + std::string(512, 'x') +
                       std::string(512, 'y') + three + pgtest::tarEnd();

  const std::string unreadable = "it cannot be read as an archive";
  const std::string other = "it holds something other than export.json, db.sql.gz and files.tar.gz";
  // One reason covers several cases: a missing files.tar.gz, text that is not JSON, a wrong or
  // absent schema, an empty release and a member of the wrong type.
  const std::string infoBad = "export.json is missing or not of schema corvane.playground-export/1";
  // The label appears only in failure messages; the reason is the part of the error text that
  // follows the file's path and the fixed sentence.
  struct Case {
    const char* label;
    std::string bytes;
    std::string reason;
  };
  // In the last case the header announces 10 bytes, which fill one block of 512. The second block,
  // full of y, therefore stands where the next header is expected and cannot be read as one.
  const std::vector<Case> cases = {
      {"not an archive", "hello, this is no tar\n", unreadable},
      {"gzip instead of tar", pgtest::gzipText(three + pgtest::tarEnd()), unreadable},
      {"a fourth entry", three + pgtest::tarEntry("notes.txt", "x") + pgtest::tarEnd(), other},
      {"a folder entry", pgtest::tarHeader("site/", '5', 0, 0755) + three + pgtest::tarEnd(), other},
      {"a repeated entry", three + pgtest::tarEntry("db.sql.gz", good.db) + pgtest::tarEnd(), other},
      {"a link", pgtest::tarEntry("export.json", info) + pgtest::tarEntry("db.sql.gz", good.db) +
                     pgtest::tarHeader("files.tar.gz", '2', 0, 0777, "/etc/passwd") + pgtest::tarEnd(),
       other},
      {"a hard link", pgtest::tarEntry("export.json", info) + pgtest::tarEntry("db.sql.gz", good.db) +
                          pgtest::tarHeader("files.tar.gz", '1', 0, 0600, "db.sql.gz") +
                          pgtest::tarEnd(),
       other},
      {"a device", three + pgtest::tarHeader("null", '3', 0) + pgtest::tarEnd(), other},
      {"a name with ..", pgtest::tarEntry("../export.json", info) + pgtest::tarEnd(), other},
      {"an absolute name", pgtest::tarEntry("/tmp/export.json", info) + pgtest::tarEnd(), other},
      {"files.tar.gz missing", pgtest::tarEntry("export.json", info) +
                                   pgtest::tarEntry("db.sql.gz", good.db) + pgtest::tarEnd(),
       infoBad},
      {"export.json not JSON", pgtest::tarEntry("export.json", "{not json") +
                                   pgtest::tarEntry("db.sql.gz", good.db) +
                                   pgtest::tarEntry("files.tar.gz", good.files) + pgtest::tarEnd(),
       infoBad},
      {"another schema", packParts(badSchema), infoBad},
      {"no schema", packParts(without("schema")), infoBad},
      {"an empty release", packParts(emptyRelease), infoBad},
      {"a member of the wrong type", packParts(wrongType), infoBad},
      {"a checksum mismatch", packParts(badSum, false), "files.tar.gz does not match its checksum"},
      {"an entry longer than its header says", longer, unreadable},
  };
  // The counter gives each case a file name of its own, and that name is part of the message
  // compared below.
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = write("hostile-" + std::to_string(++n), c.bytes);
    ImportResult r;
    Status s = Import(target(), file, "", false, r);
    ASSERT_FALSE(s) << c.label;
    ExitInfo e = ExitCode(&s.error());
    EXPECT_EQ(e.code, 16) << c.label;
    EXPECT_EQ(e.slug, "export-invalid") << c.label;
    EXPECT_EQ(e.err.text(), file + " is not a usable playground export: " + c.reason) << c.label;
    // Here nothing had been built when the file was refused. The tests on leaving entries and
    // dumps expect the opposite, a playground that stays with the state "failed".
    EXPECT_FALSE(r.playground) << c.label;
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // The fallback "?" keeps a listing that failed from being taken for an empty list of
  // playgrounds.
  EXPECT_EQ(List(target()).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  // The entry with the absolute name must not have been written to the place it names.
  EXPECT_FALSE(exists("/tmp/export.json"));

  ImportResult r;
  Status s = Import(target(), write("old", packParts(oldRelease)), "", false, r);
  ASSERT_FALSE(s);
  // Code 21 and not 16: the file can be read, but its release is neither the application's own nor
  // one it accepts.
  EXPECT_EQ(ExitCode(&s.error()).code, 21);
  EXPECT_EQ(s.error().text(),
            "This export is of release 2020.1.0 and cannot be opened by this application (release " +
                good.info["release"].get<std::string>() +
                "). Content cannot be carried over automatically.");
  s = Import(target(), "", "", false, r);
  EXPECT_EQ(s.error().text(), "import needs --file <file>");
  EXPECT_EQ(ExitCode(&s.error()).slug, "no-file");
  s = Import(target(), home / "missing.corvane-playground", "", false, r);
  EXPECT_EQ(s.error().text(), "cannot read " + home / "missing.corvane-playground");
}

// Three outcomes are told apart: files that are taken, files that are skipped with a reason in
// r.Skipped, and files that are left out without being mentioned there.
TEST_F(ImportIntegration, FilesOfTheExportAreTakenOrSkippedByTheirKind) {
  Parts parts = partsOf(exportSource());
  // Among the entries left out without a mention are site/images/.htaccess, site/logs/old.log,
  // site/configuration.php, site/.corvane-release and whatever lies outside site/ and private/.
  // They are missing from the list below but checked one by one after it.
  const std::string hostile =
      pgtest::tarEntry("site/images/photo.php.jpg", "<?php system($_GET['c']);") +
      pgtest::tarEntry("site/images/shell.phtml.txt", "<?php") +
      pgtest::tarEntry("site/images/.htaccess", "SetHandler application/x-httpd-php") +
      pgtest::tarEntry("site/images/deep/.htaccess", "Options +ExecCGI") +
      pgtest::tarEntry("site/images/deep/.user.ini", "auto_prepend_file=/etc/passwd") +
      pgtest::tarEntry("site/images/photo.jpg", "a photo") +
      pgtest::tarHeader("site/images/empty-folder/", '5', 0, 0755) +
      pgtest::tarEntry("site/index.php", "<?php // changed core file") +
      pgtest::tarEntry("site/newcode.php", "<?php") +
      pgtest::tarEntry("site/logs/old.log", "old log") +
      pgtest::tarEntry("site/configuration.php", "<?php // theirs") +
      pgtest::tarEntry("site/.corvane-release", "1999.1.0\n") +
      pgtest::tarEntry("private/feedback/report.json", "{}") +
      pgtest::tarEntry("private/signin/ticket.json", "{}") +
      pgtest::tarEntry("private/playground/x", "x") +
      pgtest::tarEntry("private/notes/today.txt", "a note") +
      pgtest::tarHeader("site/images/link", '2', 0, 0777, "/etc/passwd") +
      pgtest::tarHeader("site/images/hard", '1', 0, 0644, "site/index.php") +
      pgtest::tarHeader("site/images/tty", '3', 0, 0644) +
      pgtest::tarEntry("db/stolen.ibd", "x") + pgtest::tarEntry("other/x", "x");
  // The entries are appended after those of the real export, so the import also has ordinary files
  // to work on. packParts then has to give the changed files.tar.gz a matching checksum.
  parts.files = withEntries(parts.files, hostile);
  const std::string file = write("skips.corvane-playground", packParts(parts));

  ImportResult r;
  Status s = Import(target(), file, "Imported", false, r);
  ASSERT_TRUE(s) << s.error().text();
  Playground& p = *r.playground;
  // Twelve entries, in the order they stand in the archive. A double extension such as .php.jpg
  // counts as runnable although the last part is that of a picture.
  EXPECT_EQ(pgtest::encodeSkipped(r.Skipped),
            "[site/images/photo.php.jpg: a file a web server could run or obey, "
            "site/images/shell.phtml.txt: a file a web server could run or obey, "
            "site/images/deep/.htaccess: a file a web server could run or obey, "
            "site/images/deep/.user.ini: a file a web server could run or obey, "
            "site/index.php: not a file of this application's site, "
            "site/newcode.php: not a file of this application's site, "
            "private/feedback/report.json: the new playground has its own, "
            "private/signin/ticket.json: the new playground has its own, "
            "private/playground/x: the new playground has its own, "
            "site/images/link: a link or special file, "
            "site/images/hard: a link or special file, "
            "site/images/tty: a link or special file]");
  // The harmless picture, the empty folder and the private note are taken, which shows that the
  // skipping goes by entry and does not drop a whole folder.
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/images/photo.jpg"), "a photo");
  EXPECT_TRUE(isDir(p.siteDir() + "/images/empty-folder"));
  EXPECT_EQ(pgtest::readFile(p.privateDir() + "/notes/today.txt"), "a note");
  // The changed core file is replaced by nothing from the export: the site keeps the bundle's copy
  // byte for byte.
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/index.php"),
            pgtest::readFile(p.env.Bundle + "/site/index.php"));
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/images/.htaccess"),
            pgtest::readFile(pgtest::sourceDir() + "/devbundle/start/demo/files/images/.htaccess"))
      << "the start's own .htaccess";
  for (const char* absent : {"/images/photo.php.jpg", "/images/shell.phtml.txt", "/newcode.php",
                             "/images/deep/.htaccess", "/images/link", "/images/hard",
                             "/images/tty", "/logs/old.log"})
    EXPECT_FALSE(exists(p.siteDir() + absent)) << absent;
  // Names outside site/ and private/ have no place in a playground, so neither the database folder
  // nor a new top-level folder may receive them.
  EXPECT_FALSE(exists(p.Dir + "/db/stolen.ibd"));
  EXPECT_FALSE(exists(p.Dir + "/other"));
  // The marker must name the release that was installed, not the 1999.1.0 from the export, because
  // a start compares it with the application.
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/.corvane-release"), p.Config()->release + "\n");
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/configuration.php").find("theirs"), std::string::npos);
  EXPECT_FALSE(exists(p.privateDir() + "/feedback/report.json"));
  EXPECT_EQ(pgtest::namesIn(p.privateDir() + "/signin", ""), std::vector<std::string>{});

  // The command shows the first 20 of the 25 files it did not take.
  std::string more;
  // Thirteen more PHP files join the twelve skipped above, since parts.files already holds those:
  // 12 + 13 = 25.
  for (int i = 0; i < 13; ++i) more += pgtest::tarEntry(fmt::format("site/x{:02}.php", i), "<?php");
  parts.files = withEntries(parts.files, more);
  const std::string many = write("many.corvane-playground", packParts(parts));
  // Runs the real program in a process of its own on the same target home, which adds a second
  // playground there.
  auto cli = pgtest::run({pgtest::programPath(), "--cli", "import", "--file", many},
                         {{"CORVANE_PLAYGROUND_HOME", targetHome_.path()}});
  ASSERT_EQ(cli.status, 0) << cli.err;
  const std::string head = "\nnot taken from the export (25): site/images/photo.php.jpg (a file a "
                           "web server could run or obey); ";
  size_t at = cli.out.find(head);
  ASSERT_NE(at, std::string::npos) << cli.out;
  // head begins with a newline, so at + 1 is where the line starts; the length runs up to the next
  // newline without including it.
  std::string line = cli.out.substr(at + 1, cli.out.find('\n', at + 1) - at - 1);
  // Twenty items are joined by nineteen semicolons. After the first twelve, eight of the added
  // files fit, x00 to x07, so x07 is the last one shown.
  EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 19) << line;
  EXPECT_TRUE(line.ends_with("; site/x07.php (not a file of this application's site)")) << line;
}

// Names that leave the playground, and a file in the way of a folder, end
// the construction; the playground stays "failed" and nothing is written
// outside it.
TEST_F(ImportIntegration, EntriesThatLeaveThePlaygroundFailItsBuild) {
  const Parts good = partsOf(exportSource());
  // Nothing in this test creates this folder, so its existence at the end would mean that an entry
  // was written through.
  const std::string outside = home / "outside";
  struct Case {
    std::string entries;
    std::string message;
  };
  // In the first name, two of the .. steps undo images and site, and the third leaves the
  // playground. In the last two cases the names stay inside, but a file stands where a folder is
  // needed or the other way round.
  const std::vector<Case> cases = {
      {pgtest::tarEntry("site/images/../../../outside/a.jpg", "x"),
       "archive entry outside the target folder: site/images/../../../outside/a.jpg"},
      {pgtest::tarEntry("/" + outside + "/b.jpg", "x"),
       "archive entry outside the target folder: /" + outside + "/b.jpg"},
      {pgtest::tarEntry("site/images/blocker", "a file") +
           pgtest::tarEntry("site/images/blocker/inner.jpg", "x"),
       "site/images/blocker/inner.jpg is in the way of a file of the export"},
      {pgtest::tarHeader("private/notes/", '5', 0, 0755) +
           pgtest::tarEntry("private/notes", "file over the folder"),
       "private/notes is in the way of a file of the export"},
  };
  for (const auto& c : cases) {
    Parts p = good;
    p.files = withEntries(p.files, c.entries);
    // The name can be used again for each case, because these messages name the entry and not the
    // export file.
    const std::string file = write("leaving.corvane-playground", packParts(p));
    ImportResult r;
    Status s = Import(target(), file, "", false, r);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().text(), c.message);
    // Unlike a file refused at the door, this failure comes while the playground is being built,
    // so the result still has to point to it.
    ASSERT_TRUE(r.playground) << "the failed playground stays, named";
    EXPECT_EQ(r.playground->Config()->state, "failed");
    // A failed build must not leave servers running behind it.
    EXPECT_EQ(alive(*r.playground), 0);
  }
  EXPECT_FALSE(exists(outside));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A dump in the file that reaches beyond its database fails the load; the
// server's other databases and files are untouched.
TEST_F(ImportIntegration, DumpThatLeavesItsDatabaseFailsTheImport) {
  const Parts good = partsOf(exportSource());
  // The path a SELECT ... INTO OUTFILE would have the database server write to; it must still be
  // missing at the end.
  const std::string outfile = home / "outfile.txt";
  const std::vector<std::pair<std::string, std::string>> dumps = {
      {"USE mysql;\nDROP TABLE user;\n",
       "database load failed: the dump has client commands, routines or names a database; it "
       "must hold tables only"},
      {"CREATE DATABASE elsewhere;\n",
       "database load failed: the dump has client commands, routines or names a database; it "
       "must hold tables only"},
      {"CREATE TABLE x (a INT); /*!50000 USE mysql */;\n",
       "database load failed: the dump has client commands, routines or names a database; it "
       "must hold tables only"},
      {"GRANT ALL PRIVILEGES ON *.* TO 'corvane'@'localhost';\n",
       "database load failed: the dump has statements other than tables, views and their rows"},
      // What the statement guard lets through, the server refuses.
      {"DELETE FROM mysql.user;\n", "database load failed: database error "},
      {"SELECT 'x' INTO OUTFILE '" + outfile + "';\n",
       "database load failed: the dump has statements other than tables, views and their rows"},
  };
  for (const auto& [sql, message] : dumps) {
    Parts p = good;
    // Only the database part is exchanged; the site's files stay good, so the failure can only
    // come from the dump.
    p.db = pgtest::gzipText(sql);
    const std::string file = write("dump.corvane-playground", packParts(p));
    ImportResult r;
    Status s = Import(target(), file, "", false, r);
    ASSERT_FALSE(s) << sql;
    // Only the beginning is compared, because for DELETE the rest of the message is the server's
    // own text.
    EXPECT_TRUE(s.error().text().starts_with(message)) << s.error().text();
    ASSERT_TRUE(r.playground);
    EXPECT_EQ(r.playground->Config()->state, "failed");
  }
  EXPECT_FALSE(exists(outfile));
}

// This error appears late, when the database is cleaned, yet it is answered as an unusable export
// and the playground is removed instead of staying as "failed".
TEST_F(ImportIntegration, RulesTheCleaningRefusesRemoveTheHalfBuiltPlayground) {
  Parts p = partsOf(exportSource());
  // The rules file is valid JSON and wrong only in its format number: 9, where 1 or 2 is accepted.
  p.files = withEntries(p.files, pgtest::tarEntry("private/export-rules.json",
                                                  "{\"format\": 9, \"rules\": []}"));
  const std::string file = write("rules.corvane-playground", packParts(p));
  ImportResult r;
  Status s = Import(target(), file, "", false, r);
  ASSERT_FALSE(s);
  EXPECT_EQ(ExitCode(&s.error()).slug, "export-invalid");
  EXPECT_EQ(s.error().text(), file +
                                  " is not a usable playground export: database clean failed: "
                                  "export rules: the site's export-rules.json is not in format 1 "
                                  "or 2");
  EXPECT_FALSE(r.playground);
  // An empty list shows that the playground was removed from the home, not just left out of the
  // result.
  EXPECT_EQ(List(target()).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

// Foreign extensions: a module, a plugin, a module whose media folder the
// bundle also fills, and an app, each with code in the export.
class ForeignImport : public ImportIntegration {
 protected:
  void SetUp() override {
    // source_ exists only after the parent's SetUp, and the rows and files below are added to it.
    ImportIntegration::SetUp();
    if (HasFatalFailure()) return;
    // Everything is entered as enabled or published, so a 0 found after an import was set by the
    // import. The third row shares its element name with the application's own component and
    // differs from it by its type.
    pgtest::siteSQL(
        source_,
        "INSERT INTO cp_extensions (name, type, element, folder, client_id, enabled, "
        "manifest_cache, params) VALUES "
        "('mod_stranger', 'module', 'mod_stranger', '', 0, 1, '{}', '{}'),"
        "('plg_system_stranger', 'plugin', 'stranger', 'system', 0, 1, '{}', '{}'),"
        "('com_corvane module', 'module', 'com_corvane', '', 0, 1, '{}', '{}');"
        "INSERT INTO cp_modules (title, content, position, published, module, params, client_id) "
        "VALUES ('Stranger', '', 'sidebar', 1, 'mod_stranger', '{}', 0);"
        "INSERT INTO cp_corvane_addons (id, version, enabled, installed, params) VALUES "
        "('extra', '1.0.0', 1, '2026-01-01 00:00:00', '{}');");
    const std::string site = source_.siteDir();
    pgtest::writeFile(site + "/modules/mod_stranger/mod_stranger.php", "<?php // stranger module");
    pgtest::writeFile(site + "/plugins/system/stranger/stranger.php", "<?php // stranger plugin");
    pgtest::writeFile(site + "/media/plg_system_stranger/s.js", "// plugin script");
    // The two files share one folder: extra.js is foreign, while the bundle ships its own
    // admin.css. The tests use the pair to show that the decision is made file by file.
    pgtest::writeFile(site + "/media/com_corvane/extra.js", "// module script");
    pgtest::writeFile(site + "/media/com_corvane/admin.css", "/* replaced by the export */");
    pgtest::writeFile(site + "/administrator/components/com_corvane/addons/extra/addon.json",
                      "{\"id\": \"extra\"}");
    // Exported last, so that the file contains both the rows and the code written above.
    file_ = exportSource();
  }
  std::string file_;
  // The expected order is that of the names, not that of the INSERT, which begins with
  // mod_stranger; the app follows the extensions.
  const std::vector<std::string> names_ = {"com_corvane", "mod_stranger", "plg_system_stranger",
                                           "app extra"};
  // Five files in five different folders, which is the count InstalledFolders has to give. The
  // shared admin.css is left out on purpose, as it must stay the bundle's in both tests.
  const std::vector<std::string> code_ = {
      "/modules/mod_stranger/mod_stranger.php", "/plugins/system/stranger/stranger.php",
      "/media/plg_system_stranger/s.js", "/media/com_corvane/extra.js",
      "/administrator/components/com_corvane/addons/extra/addon.json"};
};

// Without trust the extensions are kept as rows in the database but switched off, and none of
// their code reaches the site.
TEST_F(ForeignImport, WithoutTrustTheyStaySwitchedOffAndTheirCodeOutside) {
  ImportResult r;
  Status s = Import(target(), file_, "", false, r);
  ASSERT_TRUE(s) << s.error().text();
  Playground& p = *r.playground;
  EXPECT_EQ(r.SkippedExtensions, names_);
  EXPECT_TRUE(r.Installed.empty());
  for (const auto& f : code_) EXPECT_FALSE(exists(p.siteDir() + f)) << f;
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/media/com_corvane/admin.css"),
            pgtest::readFile(p.env.Bundle + "/site/media/com_corvane/admin.css"));
  // The rows added in SetUp are those with an id above 17. They must still be there, with enabled
  // set to 0.
  EXPECT_EQ(pgtest::siteQuery(p, "SELECT element, enabled FROM cp_extensions WHERE extension_id > 17 "
                                 "ORDER BY element"),
            "com_corvane\t0\nmod_stranger\t0\nstranger\t0\n");
  // A module also has a placed instance in cp_modules, which has to be taken off the page
  // separately from its extension row.
  EXPECT_EQ(pgtest::siteQuery(p, "SELECT published FROM cp_modules WHERE module = 'mod_stranger'"),
            "0\n");
  // The apps of this release stay enabled; only the foreign one is switched off.
  EXPECT_EQ(pgtest::siteQuery(p, "SELECT id, enabled FROM cp_corvane_addons ORDER BY id"),
            "extra\t0\nfeedback\t1\ngallery\t1\n");

  // The command says so.
  auto cli = pgtest::run({pgtest::programPath(), "--cli", "import", "--file", file_},
                         {{"CORVANE_PLAYGROUND_HOME", targetHome_.path()}});
  ASSERT_EQ(cli.status, 0) << cli.err;
  EXPECT_NE(cli.out.find("\nprogram code was not taken from the export: the site's code is this "
                         "application's\n"),
            std::string::npos)
      << cli.out;
  EXPECT_NE(cli.out.find("\nswitched off, their code was not taken (not part of this release; "
                         "--trust-code would install code from the file): com_corvane, "
                         "mod_stranger, plg_system_stranger, app extra\n"),
            std::string::npos)
      << cli.out;
  // Three accounts and not the four of the round trip, because this source was not changed by
  // personChanges.
  EXPECT_NE(cli.out.find("\nblocked accounts of the export (3): [removed-1 removed-2 removed-3]\n"),
            std::string::npos)
      << cli.out;
  EXPECT_NE(cli.out.find("not taken from the export ("), std::string::npos);
  // Without --trust-code there is nothing to warn about, so the error stream stays empty.
  EXPECT_EQ(cli.err, "");
}

TEST_F(ForeignImport, WithTrustTheirCodeGoesIntoTheirFoldersOnly) {
  ImportResult r;
  Status s = Import(target(), file_, "", true, r);
  ASSERT_TRUE(s) << s.error().text();
  Playground& p = *r.playground;
  EXPECT_EQ(r.Installed, names_);
  // One folder for each file in code_: the module, the plugin, the plugin's media, the shared
  // media folder and the app.
  EXPECT_EQ(r.InstalledFolders, 5);
  EXPECT_TRUE(r.SkippedExtensions.empty());
  // Compared with the source's copies, so the code must arrive unchanged and not merely exist.
  for (const auto& f : code_)
    EXPECT_EQ(pgtest::readFile(p.siteDir() + f), pgtest::readFile(source_.siteDir() + f)) << f;
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/media/com_corvane/admin.css"),
            pgtest::readFile(p.env.Bundle + "/site/media/com_corvane/admin.css"))
      << "a file the bundle ships is never overwritten";
  EXPECT_EQ(pgtest::siteQuery(p, "SELECT element, enabled FROM cp_extensions WHERE extension_id > 17 "
                                 "ORDER BY element"),
            "com_corvane\t1\nmod_stranger\t1\nstranger\t1\n");

  auto cli = pgtest::run(
      {pgtest::programPath(), "--cli", "import", "--file", file_, "--trust-code", "--json"},
      {{"CORVANE_PLAYGROUND_HOME", targetHome_.path()}});
  ASSERT_EQ(cli.status, 0) << cli.err;
  const std::string warning =
      "WARNING (--trust-code): code from the export file was installed and runs under your "
      "account: com_corvane, mod_stranger, plg_system_stranger, app extra (5 folders)";
  // With --json the output stream has to stay parseable, so the warning goes to the error stream
  // and is repeated as a member of the JSON.
  EXPECT_NE(cli.err.find(warning + "\n"), std::string::npos) << cli.err;
  Json j = Json::parse(cli.out);
  EXPECT_EQ(j["warning"], warning);
  EXPECT_EQ(j["installedExtensions"], Json(names_));
  EXPECT_EQ(j["skippedExtensions"], nullptr);
  EXPECT_TRUE(j["skippedFiles"].is_array());
  EXPECT_EQ(j["exportRelease"], p.Config()->release);
  EXPECT_TRUE(j["playground"].is_object());
}

}  // namespace
}  // namespace pg

namespace pg {
namespace {

// An export of the older release that today's manifest lists in update.from
// is imported and then brought to today's release.
TEST_F(ImportIntegration, OlderReleaseIsBroughtToThisOneAfterTheImport) {
  const std::string older = getenvStr("PG_TEST_OLDER_ROOT");
  ASSERT_FALSE(older.empty()) << "PG_TEST_OLDER_ROOT is not set: run through the harness";
  // The older application works in the source's home, so its playground and the one from SetUp lie
  // side by side; its log lines are dropped.
  Env olderEnv = NewEnv(older, home.path(), [](const std::string&) {});
  auto made = Create(olderEnv, "demo", "Older");
  ASSERT_TRUE(made) << made.error().text();
  // A copy whose env is set to the older application, so that the export is made by that release
  // and not by today's.
  Playground old = *made;
  old.env = olderEnv;
  auto done = Export(old, elsewhere / "older.corvane-playground");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Info.release, "2026.9.0");

  ImportResult r;
  Status s = Import(target(), done->File, "", false, r);
  ASSERT_TRUE(s) << s.error().text();
  // The result keeps the release of the export, while the playground's own configuration, checked
  // below, already names today's.
  EXPECT_EQ(r.Release, "2026.9.0");
  Playground& p = *r.playground;
  BundleInfo today;
  ASSERT_TRUE(CheckBundle(target(), &today));
  auto c = p.Config().value();
  EXPECT_EQ(c.state, "stopped");
  // An update is recorded as an operation while it runs; none may be left open once the import has
  // returned.
  EXPECT_FALSE(c.operation);
  EXPECT_EQ(c.release, today.release);
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/.corvane-release"), today.release + "\n");
  Manifest m;
  ASSERT_TRUE(ReadManifest(target(), &m));
  // The marker file alone would not prove the update: the version is also looked up in the
  // manifest data the database keeps for the extension.
  EXPECT_NE(pgtest::siteQuery(p, "SELECT manifest_cache FROM cp_extensions WHERE element = "
                                 "'com_corvane'")
                .find("\"version\":\"" + m.core.version + "\""),
            std::string::npos)
      << "Joomla recorded the core of this release";
  ASSERT_TRUE(Start(p, false));
  EXPECT_TRUE(siteReady(p, p.Config().value()));
}

}  // namespace
}  // namespace pg
