// The launcher object on playground folders made by hand: its answers, the
// busy map, confirmation by name, the overview, quitting and the watcher.
// Actions that need running servers are covered by the integration tests.
#include "launcher/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "engine/backup.h"
#include "base/json.h"
#include "engine/lock.h"
#include "engine/model.h"
#include "support/fixture_bundle.h"
#include "support/recording_host.h"
#include "support/support.h"

namespace pg::launcher {
namespace {

using pgtest::RecordingHost;
using pgtest::writeFile;

// Gives each test its own bundle, home folder and App, and a RecordingHost that keeps what the App
// tells its window. Playground records are written by hand, so no server has to run. App is handed
// a plain pointer to host, so app is declared last and is destroyed first.
class AppTest : public ::testing::Test {
 protected:
  pgtest::TempDir dir{"launcher"};
  pgtest::FixtureBundle fx{dir.path()};
  RecordingHost host;
  std::unique_ptr<App> app;

  void SetUp() override {
    fx.make();
    app = std::make_unique<App>(fx.root, home(), &host);
  }
  std::string home() const { return dir / "home"; }
  // A second view of the same home folder, without a progress callback, for opening, listing or
  // locking playgrounds without going through the App.
  Env env() const { return NewEnv(fx.root, home(), nullptr); }
  std::string pgDir(const std::string& id) const { return home() + "/playgrounds/" + id; }

  // A finished playground's records, as the engine would have left them.
  void makePlayground(const std::string& id, const std::string& name,
                      const std::string& state = "stopped", const std::string& release = "2026.1.0") {
    Playground p;
    p.ID = id;
    p.Dir = pgDir(id);
    Config c;
    c.id = id;
    c.name = name;
    c.start = "demo";
    c.release = release;
    // All playgrounds made here share this port. Nothing listens on it; it only shows up in
    // addresses.
    c.ports.web = 8650;
    c.created = "2026-01-02T03:04:05Z";
    c.state = state;
    ASSERT_TRUE(p.saveConfig(c));
    // Every member present: a record that lacks one is refused.
    Credentials cr =
        credentialsFromJson(parseJSON(pgtest::credentialsJSON(), "credentials").value()).value();
    // Drops the prefix pg-, so pg-0123456789 gets the user admin-0123456789 and a test can tell
    // whose credentials it sees.
    cr.admin.username = "admin-" + id.substr(3);
    cr.admin.password = "Secret-" + id.substr(3);
    ASSERT_TRUE(writeJSON(p.credentialsPath(), toJson(cr)));
    // The release file marks a playground as completely created; without it an update is refused
    // as incomplete.
    writeFile(p.siteDir() + "/.corvane-release", release + "\n");
  }
  // Each file holds a single byte, while db and files go into the record. A size shown later
  // therefore comes from backup.json and not from the disk.
  void fakeBackup(const std::string& id, const std::string& name, long long db, long long files) {
    std::string d = pgDir(id) + "/backups/" + name;
    writeFile(d + "/db.sql.gz", "d");
    writeFile(d + "/files.tar.gz", "f");
    BackupInfo b;
    b.playground = id;
    b.release = "2026.1.0";
    b.created = "2026-01-01T00:00:00Z";
    // Everything after the first dash: 20260301T000000Z-reset gives reset. A name without a dash
    // would be taken whole, since npos + 1 is 0.
    b.reason = name.substr(name.find('-') + 1);
    b.sizes = {db, files};
    ASSERT_TRUE(writeJSON(d + "/backup.json", toJson(b)));
  }
  // Reads the record from disk again on each call, so a test sees what the App saved.
  Config config(const std::string& id) {
    auto p = pg::Open(env(), id);
    EXPECT_TRUE(p);
    auto c = p->Config();
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : Config{};
  }
  std::string eventsFile(const std::string& id) const {
    return pgDir(id) + "/private/feedback/diagnostics/launcher.jsonl.php";
  }
};

// ---- records and the bridge ----------------------------------------------------

TEST(AnswerTest, MembersInOrderWithEmptyOnesLeftOut) {
  // Only absent data is left out; an empty list is still data and is written. A success has
  // neither a code nor a message.
  struct Case {
    Answer answer;
    std::string json;
  };
  // Running out of space has its own code and slug, 15 and disk-full, while a plain error gets 1
  // and error.
  Error disk = Error::fromErrno(ENOSPC, "write /x/playground.json.tmp");
  // The delimiter j is needed where the text has a closing parenthesis followed by a quote, which
  // would end an ordinary raw string.
  Case cases[] = {
      {Answer::success(), R"({"ok":true})"},
      {Answer::success(Json("pg-0123456789")), R"({"ok":true,"data":"pg-0123456789"})"},
      {Answer::success(Json::array()), R"({"ok":true,"data":[]})"},
      {Answer::failed(errs::busyLauncher("start")),
       R"j({"ok":false,"code":11,"error":"busy","message":"this playground is busy (start)"})j"},
      {Answer::failed(Error::plain("no window")),
       R"({"ok":false,"code":1,"error":"error","message":"no window"})"},
      // A wrapped coded failure keeps its code and slug, with the outer text.
      {Answer::failed(errs::unknownPlayground("pg-x").wrap("open: no such")),
       R"({"ok":false,"code":10,"error":"unknown-playground","message":"open: no such"})"},
      {Answer::failed(disk),
       R"({"ok":false,"code":15,"error":"disk-full","message":"the disk is full: write /x/playground.json.tmp: No space left on device"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeCompact(toJson(c.answer)), c.json);
}

TEST(RecordsTest, PageRecordsKeepTheirMembersAndOrder) {
  // Filled by position, so the values must follow the order in which Item declares its members.
  Item item{"pg-1", "A", "running", "demo", "r1", "http://127.0.0.1:8601/", "", true, {}};
  item.backups.push_back({"20260101T000000Z-manual", "2026-01-01T00:00:00Z", "manual", "r1", 7});
  Overview o{"r2", "", "/h", false, {item}};
  EXPECT_EQ(encodeCompact(toJson(o)),
            R"({"release":"r2","problem":"","home":"/h","moved":false,"playgrounds":[)"
            R"({"id":"pg-1","name":"A","state":"running","start":"demo","release":"r1",)"
            R"("url":"http://127.0.0.1:8601/","busy":"","needsUpdate":true,"canUpdate":false,)"
            R"("created":"","damaged":"","backups":[)"
            R"({"name":"20260101T000000Z-manual","created":"2026-01-01T00:00:00Z",)"
            R"("reason":"manual","release":"r1","size":7}]}]})");
  // Unlike Answer, these records write their empty members too, so the page can rely on each
  // member being there.
  EXPECT_EQ(encodeCompact(toJson(Overview{})),
            R"({"release":"","problem":"","home":"","moved":false,"playgrounds":[]})");
  EXPECT_EQ(encodeCompact(toJson(Exported{"/f", Json::array(), {"#__x"}, "w"})),
            R"({"file":"/f","removed":[],"copiedAsIs":["#__x"],"warning":"w"})");
  Imported im;
  im.id = "pg-2";
  EXPECT_EQ(encodeCompact(toJson(im)),
            R"({"id":"pg-2","blocked":[],"skippedFiles":[],"skippedCount":0,)"
            R"("skippedExtensions":[],"installedExtensions":[],"warning":""})");
  EXPECT_EQ(encodeCompact(toJson(Progress{"(new)", "create: files"})),
            R"j({"playground":"(new)","line":"create: files"})j");
  EXPECT_EQ(encodeCompact(toJson(SignIn{"http://a/", "u", "p"})),
            R"({"address":"http://a/","username":"u","password":"p"})");
}

TEST_F(AppTest, CallDispatchesByNameAndRefusesBadArguments) {
  const auto& m = App::Methods();
  for (const char* name : {"Overview", "Create", "Start", "Stop", "Open", "SignInDetails", "Copy",
                           "Report", "ExportDiagnostics", "Update", "Reset", "Delete", "DeleteAll",
                           "Backup", "Clone", "Restore", "Export", "ChooseImport", "Import", "Cancel",
                           "Quit"}) {
    EXPECT_NE(std::find(m.begin(), m.end(), name), m.end()) << name;
  }
  // Together with the loop this makes the list exact: 21 different names are found, and there are
  // 21 in all.
  EXPECT_EQ(m.size(), 21u);

  // Overview returns its record directly, without the ok member that an Answer has.
  Json ov = app->Call("Overview", Json::array());
  EXPECT_EQ(ov["home"], home());
  EXPECT_TRUE(ov["playgrounds"].is_array());

  Json copied = app->Call("Copy", Json::array({"hello"}));
  EXPECT_EQ(encodeCompact(copied), R"({"ok":true})");
  ASSERT_EQ(host.copied.size(), 1u);
  EXPECT_EQ(host.copied[0], "hello");

  struct Case {
    std::string method;
    Json args;
    std::string message;
  };
  // Arguments are checked before anything runs and are numbered from 1. For Reset both the first
  // and the second are wrong, and the first is the one reported.
  Case cases[] = {
      {"Launch", Json::array(), "App has no method \"Launch\""},
      {"Start", Json::array({42, false}), "App.Start: argument 1 must be a text"},
      {"Start", Json::array({"pg-0123456789", "yes"}), "App.Start: argument 2 must be true or false"},
      {"Import", Json::array({"/x", 1}), "App.Import: argument 2 must be true or false"},
      // Every argument is read in order: the first wrong one is named.
      {"Reset", Json::array({1, 2, "typed"}), "App.Reset: argument 1 must be a text"},
      {"Clone", Json::array({"pg-0123456789", false}), "App.Clone: argument 2 must be a text"},
      {"DeleteAll", Json::array({true}), "App.DeleteAll: argument 1 must be a text"},
      {"Stop", Json::object({{"id", "pg-0123456789"}}), "App.Stop: the arguments must be a list"},
  };
  for (const auto& c : cases) {
    Json a = app->Call(c.method, c.args);
    EXPECT_EQ(a["ok"], false) << c.method;
    EXPECT_EQ(a["code"], 1) << c.method;
    EXPECT_EQ(a["message"], c.message) << c.method;
  }
  // Nothing ran: a refused call never enters the busy map or emits.
  EXPECT_TRUE(app->busySnapshot().empty());
  EXPECT_TRUE(host.names().empty());
}

TEST_F(AppTest, ActionWithoutAnIdentifierNamesNoPlayground) {
  makePlayground("pg-0123456789", "Only");
  // Makes this the playground used last, the one an empty identifier could be mistaken for. The
  // name typed below is right, so only the identifier can cause the refusal.
  remember(env(), "pg-0123456789");
  // An empty identifier never falls back to the playground used last.
  Answer a = app->Delete("", "Only");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(pgtest::exists(pgDir("pg-0123456789")));
  EXPECT_TRUE(app->busySnapshot().empty());
}

// ---- the busy map --------------------------------------------------------------

TEST_F(AppTest, SecondActionOnABusyPlaygroundAnswersTheActionUnderWay) {
  const std::string id = "pg-0123456789";
  makePlayground(id, "Busy one");
  makePlayground("pg-abcdefghjk", "Other");
  // The host blocks the thread that reports the first changed. By then the busy entry exists and
  // the action has not ended, so the test can look at the state in between without relying on
  // timing.
  host.holdAt("changed");
  Answer first;
  std::thread t([&] { first = app->Stop(id); });
  ASSERT_TRUE(host.waitHeld());

  EXPECT_EQ(app->busySnapshot(), (std::map<std::string, std::string>{{id, "stop"}}));
  Overview o = app->Overview();
  ASSERT_EQ(o.playgrounds.size(), 2u);
  EXPECT_EQ(o.playgrounds[0].id, id);
  EXPECT_EQ(o.playgrounds[0].busy, "stop");
  EXPECT_EQ(o.playgrounds[1].busy, "");

  // The three calls run before the first check, all while Stop is held. The message names the
  // action under way, stop, and not the one refused; even the right name does not get Delete
  // through.
  for (Answer a : {app->Start(id, false), app->Delete(id, "Busy one"), app->Backup(id)}) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, 11);
    EXPECT_EQ(a.error, "busy");
    EXPECT_EQ(a.message, "this playground is busy (stop)");
  }
  EXPECT_TRUE(pgtest::exists(pgDir(id)));
  // Another playground is not held up by this one.
  Answer other = app->Stop("pg-abcdefghjk");
  EXPECT_TRUE(other.ok) << other.message;

  // Must come before the join, or the held thread would never end.
  host.release();
  t.join();
  EXPECT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.data, id);
  EXPECT_TRUE(app->busySnapshot().empty());
  EXPECT_EQ(config(id).state, "stopped");
}

TEST_F(AppTest, ChangedBeforeAndAfterAnActionWithItsProgressBetween) {
  const std::string id = "pg-0123456789";
  makePlayground(id, "Plain");
  // No backup has this name, so the restore enters the busy map and then fails, which gives a
  // complete action without any server.
  Answer a = app->Restore(id, "20990101T000000Z-manual");
  EXPECT_FALSE(a.ok);
  auto names = host.names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "changed");
  EXPECT_EQ(names.back(), "changed");
  // Just the two at the ends, so that none comes between them, whatever the number of progress
  // lines.
  EXPECT_EQ(std::count(names.begin(), names.end(), "changed"), 2);
  for (const auto& e : host.events()) {
    if (e.name == "progress") {
      EXPECT_EQ(e.payload["playground"], id);
    }
  }
}

TEST_F(AppTest, AFailedActionIsRecordedUnderItsWordAndAMissingConfirmationIsNot) {
  const std::string id = "pg-0123456789";
  makePlayground(id, "Recorded");
  EXPECT_EQ(app->Delete(id, "wrong").code, 30);
  EXPECT_FALSE(pgtest::exists(eventsFile(id)));

  // This one gets past the checks and fails in the work itself, so it is recorded, under the name
  // playground.restore. The wrong name above was turned away earlier and left no events file.
  Answer a = app->Restore(id, "20990101T000000Z-manual");
  EXPECT_FALSE(a.ok);
  std::string events = pgtest::readFile(eventsFile(id));
  auto lines = std::count(events.begin(), events.end(), '\n');
  EXPECT_EQ(lines, 2) << events;  // the guard line and one event
  EXPECT_NE(events.find(R"("name":"playground.restore")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("kind":"launcher.failure")"), std::string::npos) << events;
}

TEST_F(AppTest, ExportDiagnosticsSavesTheArchiveAndRecordsItsFailure) {
  const std::string id = "pg-0123456789";
  makePlayground(id, "Details");
  std::string out = dir / "saved/details.zip";
  // Creates the folder saved/, because the export does not make one: the second half of the test
  // relies on that for its failure.
  pgtest::writeFile(dir / "saved/.keep", "");
  host.saveAnswer = out;
  Answer a = app->ExportDiagnostics(id);
  ASSERT_TRUE(a.ok) << a.message;
  EXPECT_EQ(a.data, out);
  // The signature that opens a ZIP file, compared over its four bytes.
  EXPECT_EQ(pgtest::readFile(out).substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_FALSE(pgtest::exists(eventsFile(id)));
  // It does not use the busy map: no "changed" around it.
  EXPECT_TRUE(host.names().empty());

  // The folder is missing, so the save fails and an event is written, which the successful export
  // above did not cause.
  host.saveAnswer = dir / "no-such-folder/details.zip";
  Answer failed = app->ExportDiagnostics(id);
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(pgtest::readFile(eventsFile(id)).find(R"("name":"playground.export_diagnostics")"),
            std::string::npos);
}

TEST_F(AppTest, OneCreationOrImportAtATime) {
  // Holds the creation once it has taken its busy entry, so that the calls below meet it halfway.
  host.holdAt("changed");
  Answer first;
  std::thread t([&] { first = app->Create("demo", "  First  "); });
  ASSERT_TRUE(host.waitHeld());
  // The entry of a playground being made is (new) and not an identifier. Create and Import share
  // this one key, which is what limits them to one at a time.
  EXPECT_EQ(app->busySnapshot(), (std::map<std::string, std::string>{{"(new)", "create"}}));

  // The file to import does not exist, yet the answer is busy: the entry is checked before the
  // file.
  for (Answer a : {app->Create("empty", "Second"), app->Import("/nowhere.corvane-playground", false)}) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, 11);
    EXPECT_EQ(a.error, "busy");
    EXPECT_EQ(a.message, "another playground is being made: wait until it is ready");
  }
  host.release();
  t.join();
  // The stand-in runtime cannot build a site, so the creation itself fails;
  // "(new)" is free again and the failure is answered, not recorded.
  EXPECT_FALSE(first.ok);
  EXPECT_TRUE(app->busySnapshot().empty());
  EXPECT_EQ(host.names().back(), "changed");
  for (const auto& e : host.events()) {
    if (e.name == "progress") {
      EXPECT_EQ(e.payload["playground"], "(new)");
    }
  }
  auto ids = List(env());
  ASSERT_TRUE(ids);
  // Whatever the failed creation left behind, no playground in the list may hold a recorded event.
  for (const auto& id : *ids) EXPECT_FALSE(pgtest::exists(eventsFile(id))) << id;
}

TEST_F(AppTest, CreateRefusesAnUnknownStartBeforeMakingAnything) {
  // full is not an accepted start. The refusal has to come before a folder is made, so the list of
  // playgrounds stays empty.
  Answer a = app->Create("full", "X");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "bad-start");
  auto ids = List(env());
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_TRUE(app->busySnapshot().empty());
}

// ---- confirmation by name --------------------------------------------------------

TEST_F(AppTest, ResetAndDeleteNeedTheNameExactly) {
  const std::string id = "pg-0123456789";
  // The name carries spaces at both ends. They are ignored on either side of the comparison, so My
  // Site with a tab and spaces around it is accepted further down. Case, inner spaces and
  // punctuation have to match, and the identifier is no substitute.
  makePlayground(id, "  My Site ");
  struct Case {
    std::string typed;
  };
  for (const char* typed : {"", "   ", "my site", "My  Site", "My Site!", "pg-0123456789"}) {
    Answer d = app->Delete(id, typed);
    EXPECT_FALSE(d.ok) << typed;
    EXPECT_EQ(d.code, 30) << typed;
    EXPECT_EQ(d.error, "confirmation-missing");
    EXPECT_EQ(d.message, "to delete this playground, type its name exactly as shown");
    Answer r = app->Reset(id, "empty", typed);
    EXPECT_EQ(r.code, 30) << typed;
    EXPECT_EQ(r.message, "to reset this playground, type its name exactly as shown");
  }
  EXPECT_TRUE(pgtest::exists(pgDir(id) + "/playground.json"));
  EXPECT_EQ(config(id).state, "stopped");
  // A missing confirmation is no failure worth a diagnostics event.
  EXPECT_FALSE(pgtest::exists(eventsFile(id)));

  Answer ok = app->Delete(id, "\tMy Site  ");
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.data, id);
  EXPECT_FALSE(pgtest::exists(pgDir(id)));
}

TEST_F(AppTest, DeleteAllNeedsThePhraseAndStopsAtTheFirstFailure) {
  // The phrase is compared without regard to case and outer spaces, so the later Delete ALL
  // passes, but exactly one space must stand between the words. This is looser than the comparison
  // of a playground's name, where case counts.
  for (const char* typed : {"delete", "delete  all", "", "deleteall"}) {
    Answer a = app->DeleteAll(typed);
    EXPECT_EQ(a.code, 30) << typed;
    EXPECT_EQ(a.message, "to delete every playground, type: delete all");
    // No data at all, as opposed to an empty list, since no deletion was begun.
    EXPECT_TRUE(a.data.is_null());
  }
  makePlayground("pg-0000000001", "One");
  makePlayground("pg-0000000002", "Two");
  makePlayground("pg-0000000003", "Three");
  // Another process's operation holds the second one.
  auto p2 = pg::Open(env(), "pg-0000000002");
  ASSERT_TRUE(p2);
  // Takes the engine's lock directly, so the App's busy map knows nothing of it. It is kept until
  // release() below.
  auto held = lock(*p2, "backup");
  ASSERT_TRUE(held) << held.error().text();

  // The playgrounds are taken in the order of their identifiers; by name, Three would come before
  // Two. The first is deleted, the second is locked and gives code 11, the third is not reached.
  // The failed answer still lists what was deleted.
  Answer a = app->DeleteAll("  Delete ALL ");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.code, 11);
  EXPECT_EQ(a.data, Json::array({"pg-0000000001"}));
  EXPECT_FALSE(pgtest::exists(pgDir("pg-0000000001")));
  EXPECT_TRUE(pgtest::exists(pgDir("pg-0000000002") + "/playground.json"));
  EXPECT_TRUE(pgtest::exists(pgDir("pg-0000000003") + "/playground.json"));
  EXPECT_TRUE(app->busySnapshot().empty());

  held->release();
  // With the lock gone the same call deletes the rest, so it can simply be repeated after a
  // failure. Its data names only what this call deleted.
  Answer rest = app->DeleteAll("delete all");
  EXPECT_TRUE(rest.ok) << rest.message;
  EXPECT_EQ(rest.data, Json::array({"pg-0000000002", "pg-0000000003"}));
  auto ids = List(env());
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

// ---- the overview ----------------------------------------------------------------

TEST_F(AppTest, OverviewOrdersByNameAndListsBackupsNewestFirst) {
  // Sorted with case ignored: plain byte order would put Beta before alpha.
  makePlayground("pg-0000000003", "beta");
  makePlayground("pg-0000000001", "Beta");
  makePlayground("pg-0000000002", "alpha", "stopped", "2025.9.0");
  // All three records carry the same created time, so newest first has to come from the time in
  // the name. They are also made out of order, January, March, February.
  fakeBackup("pg-0000000002", "20260101T000000Z-manual", 100, 23);
  fakeBackup("pg-0000000002", "20260301T000000Z-reset", 5, 5);
  fakeBackup("pg-0000000002", "20260201T000000Z-update", 1, 0);
  // Not a playground that can be opened: left out.
  writeFile(home() + "/playgrounds/pg-0000000004/site/x", "");

  Overview o = app->Overview();
  EXPECT_EQ(o.release, "2026.1.0");
  EXPECT_EQ(o.problem, "");
  EXPECT_EQ(o.home, home());
  EXPECT_FALSE(o.moved);
  ASSERT_EQ(o.playgrounds.size(), 3u);
  EXPECT_EQ(o.playgrounds[0].id, "pg-0000000002");
  EXPECT_EQ(o.playgrounds[1].id, "pg-0000000001");
  EXPECT_EQ(o.playgrounds[2].id, "pg-0000000003");
  const Item& a = o.playgrounds[0];
  EXPECT_TRUE(a.needsUpdate);
  EXPECT_FALSE(o.playgrounds[1].needsUpdate);
  EXPECT_EQ(a.state, "stopped");
  // Built from the recorded port, also for a playground that is stopped.
  EXPECT_EQ(a.url, "http://127.0.0.1:8650/");
  ASSERT_EQ(a.backups.size(), 3u);
  EXPECT_EQ(a.backups[0].name, "20260301T000000Z-reset");
  // The two recorded sizes added up, here 5 + 5; the manual backup gives 100 + 23 = 123.
  EXPECT_EQ(a.backups[0].size, 10);
  EXPECT_EQ(a.backups[1].name, "20260201T000000Z-update");
  EXPECT_EQ(a.backups[2].name, "20260101T000000Z-manual");
  EXPECT_EQ(a.backups[2].size, 123);
  EXPECT_EQ(a.backups[2].reason, "manual");
  EXPECT_TRUE(o.playgrounds[1].backups.empty());
}

TEST_F(AppTest, ADamagedRecordIsListedWithItsReasonAndOnlyTheWordDeleteRemovesIt) {
  makePlayground("pg-0000000001", "Fine", "stopped", "2025.9.0");
  const std::string broken = "pg-0000000002";
  // Cut off in the middle of a member, so the file exists but cannot be parsed.
  writeFile(pgDir(broken) + "/playground.json", "{\"format\": 1, \"na");
  writeFile(pgDir(broken) + "/site/index.php", "<?php\n");
  Overview o = app->Overview();
  ASSERT_EQ(o.playgrounds.size(), 2u);
  const Item* damaged = nullptr;
  // Searched by identifier, because the test makes no demand on where a damaged entry is sorted.
  for (const Item& i : o.playgrounds) {
    if (i.id == broken) damaged = &i;
  }
  ASSERT_NE(damaged, nullptr);
  EXPECT_EQ(damaged->state, "damaged");
  EXPECT_FALSE(damaged->damaged.empty());
  // Without a readable record there is no name to type, which is why a fixed word has to confirm
  // the deletion.
  EXPECT_EQ(damaged->name, "");
  for (const Item& i : o.playgrounds) {
    if (i.id != broken) {
      EXPECT_EQ(i.damaged, "");
      EXPECT_EQ(i.created, "2026-01-02T03:04:05Z");
      // Of an older release, but the manifest has no way from it.
      EXPECT_TRUE(i.needsUpdate);
      EXPECT_FALSE(i.canUpdate);
    }
  }
  // Nothing else confirms: not a name, not the identifier.
  for (const char* typed : {"", "Fine", "pg-0000000002", "delete all", "reset"}) {
    EXPECT_FALSE(app->Delete(broken, typed).ok) << typed;
    EXPECT_TRUE(pgtest::exists(pgDir(broken) + "/site/index.php")) << typed;
  }
  EXPECT_FALSE(app->Reset(broken, "empty", "reset").ok);
  Answer gone = app->Delete(broken, " Delete ");
  EXPECT_TRUE(gone.ok) << gone.message;
  EXPECT_FALSE(pgtest::exists(pgDir(broken)));
  EXPECT_TRUE(pgtest::exists(pgDir("pg-0000000001") + "/playground.json"));
}

TEST_F(AppTest, OverviewWithADamagedBundleStillListsThePlaygrounds) {
  makePlayground("pg-0123456789", "Kept");
  // Valid JSON without the members a manifest needs. The playgrounds are read from the home
  // folder, so they are still listed next to the problem.
  writeFile(fx.bundle() + "/release-manifest.json", "{}\n");
  Overview o = app->Overview();
  EXPECT_EQ(o.problem.rfind("bundle invalid: ", 0), 0u) << o.problem;
  ASSERT_EQ(o.playgrounds.size(), 1u);
  EXPECT_EQ(o.playgrounds[0].name, "Kept");
}

// ---- dialogs, clipboard, sign-in details, report ---------------------------------

TEST_F(AppTest, SaveDialogsProposeTheirNamesAndCancelAnswersNoData) {
  makePlayground("pg-0123456789", "Dialogs");
  // The host has not been given a file name, which here means a cancelled dialog: the answer is a
  // success without data.
  Answer e = app->Export("pg-0123456789");
  Answer d = app->ExportDiagnostics("pg-0123456789");
  for (const Answer& a : {e, d}) {
    EXPECT_EQ(encodeCompact(toJson(a)), R"({"ok":true})");
  }
  ASSERT_EQ(host.dialogs.size(), 2u);
  EXPECT_EQ(host.dialogs[0].title, "Export the playground");
  // The proposed name carries date and time as digits, such as
  // playground-20260102-030405.corvane-playground.
  EXPECT_TRUE(std::regex_match(host.dialogs[0].proposed,
                               std::regex(R"(playground-\d{8}-\d{6}\.corvane-playground)")))
      << host.dialogs[0].proposed;
  EXPECT_EQ(host.dialogs[1].title, "Save the details for a problem report");
  EXPECT_TRUE(std::regex_match(host.dialogs[1].proposed,
                               std::regex(R"(corvane-playground-details-\d{8}-\d{6}\.zip)")))
      << host.dialogs[1].proposed;
  // A cancelled dialog touches no busy map and emits nothing.
  EXPECT_TRUE(host.names().empty());

  // A dialog that could not be shown answers with the message alone; this failure carries neither
  // code nor slug.
  host.saveAnswer = std::unexpected(Error::plain("the dialog could not be shown"));
  host.openAnswer = std::unexpected(Error::plain("the dialog could not be shown"));
  for (const Answer& a : {app->Export("pg-0123456789"), app->ExportDiagnostics("pg-0123456789"),
                          app->ChooseImport()}) {
    EXPECT_EQ(encodeCompact(toJson(a)),
              R"({"ok":false,"message":"the dialog could not be shown"})");
  }
  // ChooseImport is the last call in the list above, so its dialog is the last one recorded.
  EXPECT_EQ(host.dialogs.back().title, "Choose a playground export");

  host.openAnswer = std::string("/tmp/a.corvane-playground");
  EXPECT_EQ(app->ChooseImport().data, "/tmp/a.corvane-playground");
  // An empty path is the cancelled dialog. Here the answer does carry data, an empty text, unlike
  // the two save dialogs.
  host.openAnswer = std::string();
  Answer cancelled = app->ChooseImport();
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.data, "");
}

TEST_F(AppTest, WithoutAWindowThereIsNoClipboardAndNoDialog) {
  // No host is given. What needs a window then fails, while Quit still succeeds.
  App bare(fx.root, home());
  Answer c = bare.Copy("x");
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.message, "no window");
  EXPECT_FALSE(bare.Export("pg-0123456789").ok);
  EXPECT_FALSE(bare.ChooseImport().ok);
  EXPECT_TRUE(bare.Quit().ok);

  host.copyResult = std::unexpected(Error::plain("the clipboard is not available"));
  Answer failed = app->Copy("y");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "the clipboard is not available");
}

TEST_F(AppTest, SignInDetailsAnswerAddressUserAndPassword) {
  makePlayground("pg-0123456789", "Creds");
  Answer a = app->SignInDetails("pg-0123456789");
  ASSERT_TRUE(a.ok) << a.message;
  // The address is the playground's own with administrator/ added; user and password are the ones
  // makePlayground derived from the identifier.
  EXPECT_EQ(encodeCompact(a.data),
            R"({"address":"http://127.0.0.1:8650/administrator/","username":"admin-0123456789",)"
            R"("password":"Secret-0123456789"})");
  Answer unknown = app->SignInDetails("pg-zzzzzzzzzz");
  EXPECT_EQ(unknown.code, 10);
}

TEST_F(AppTest, ReportOpensTheFormUnlessTheRunningSiteHasTheFeedbackApp) {
  std::string opened = dir / "opened";
  std::string opener = dir / "opener.sh";
  // Plays the browser: it adds its first argument as a line to a file, so the file shows each
  // address opened and how often.
  writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n", 0755);
  pgtest::ScopedEnv browser("CORVANE_PLAYGROUND_BROWSER", opener.c_str());

  makePlayground("pg-0123456789", "Stopped one");
  // The feedback app is on disk but the site is stopped, so the form is the answer all the same.
  writeFile(pgDir("pg-0123456789") +
                "/site/administrator/components/com_corvane/addons/feedback/x.php",
            "");
  Answer a = app->Report("pg-0123456789");
  ASSERT_TRUE(a.ok) << a.message;
  EXPECT_EQ(a.data, "form");
  Answer none = app->Report("");
  EXPECT_EQ(none.data, "form");
  EXPECT_EQ(pgtest::readFile(opened),
            "https://feedback.corvane.com/new\nhttps://feedback.corvane.com/new\n");

  // Now the opener does not exist, and the failure to start it has to reach the answer.
  pgtest::ScopedEnv broken("CORVANE_PLAYGROUND_BROWSER", (dir / "missing-opener").c_str());
  EXPECT_FALSE(app->Report("").ok);
}

// ---- quitting --------------------------------------------------------------------

TEST_F(AppTest, QuitAfterShutdownStopsNothingTwice) {
  // A record saying "starting" is stopped at quitting (one saying "running"
  // without live processes reads as "failed" and is left alone).
  makePlayground("pg-0123456789", "Runner", "starting");
  makePlayground("pg-abcdefghjk", "Idle", "stopped");
  // Shutdown stops the playgrounds but does not ask the window to quit, hence quits is still 0
  // below.
  app->Shutdown();
  EXPECT_EQ(host.progress("pg-0123456789"),
            std::vector<std::string>{"stopping Runner"});
  EXPECT_TRUE(host.progress("pg-abcdefghjk").empty());
  EXPECT_EQ(config("pg-0123456789").state, "stopped");
  EXPECT_EQ(host.quits, 0);

  // Were it stopped again, it would say so.
  makePlayground("pg-0123456789", "Runner", "starting");
  // Drops the earlier lines, so that a second stopping line would stand out.
  host.clear();
  Answer q = app->Quit();
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(host.quits, 1);
  EXPECT_TRUE(host.progress("pg-0123456789").empty());
  // The record written anew still says starting: the playgrounds are stopped once per App, and
  // neither this Quit nor the Shutdown after it begins again.
  EXPECT_EQ(config("pg-0123456789").state, "starting");
  app->Shutdown();
  EXPECT_TRUE(host.progress("pg-0123456789").empty());
}

TEST_F(AppTest, ShutdownDuringTheQuitsStopReturnsOnlyWhenThatStopHasEnded) {
  // The page's Quit is stopping the playgrounds when the window's own close
  // asks for the shutdown: the window must not close before the stop ends.
  makePlayground("pg-0123456789", "Runner", "starting");
  // The line about stopping Runner is sent before the stop itself, so while it is held the record
  // still says starting.
  host.holdAt("progress");
  Answer q;
  std::thread quitting([&] { q = app->Quit(); });
  ASSERT_TRUE(host.waitHeld());
  std::atomic<bool> shutDown{false};
  std::thread closing([&] {
    app->Shutdown();
    shutDown = true;
  });
  // Expected to time out: Shutdown must still be waiting after 300 milliseconds. A slow machine
  // cannot make this fail, as a late thread looks just like a waiting one.
  EXPECT_FALSE(pgtest::waitFor([&] { return shutDown.load(); }, std::chrono::milliseconds(300)));
  EXPECT_EQ(config("pg-0123456789").state, "starting");

  host.release();
  quitting.join();
  closing.join();
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(host.quits, 1);
  EXPECT_EQ(config("pg-0123456789").state, "stopped");
  // One line for two callers: Shutdown waited for the stop under way and did not begin another.
  EXPECT_EQ(host.progress("pg-0123456789"), std::vector<std::string>{"stopping Runner"});
}

TEST_F(AppTest, StopAllAnswersThePlaygroundsItCouldNotStop) {
  makePlayground("pg-0000000001", "Held", "starting");
  makePlayground("pg-0000000002", "Free", "starting");
  auto p = pg::Open(env(), "pg-0000000001");
  ASSERT_TRUE(p);
  // The test holds this lock, so the first playground cannot be stopped and is named in the
  // result; the second one is stopped nevertheless.
  auto held = lock(*p, "backup");
  ASSERT_TRUE(held);
  EXPECT_EQ(app->StopAll(), std::vector<std::string>{"pg-0000000001"});
  EXPECT_EQ(config("pg-0000000002").state, "stopped");
  // A busy playground is no failure to record.
  EXPECT_FALSE(pgtest::exists(eventsFile("pg-0000000001")));
}

// ---- the watcher -----------------------------------------------------------------

class WatchTest : public AppTest {
 protected:
  // Plays the application's program file. The watcher looks at its identity; the tests never run
  // it.
  std::string exe;
  // As a member of the derived class this is destroyed before app. A jthread then asks its thread
  // to stop and joins it, so the watcher cannot use an App that is gone.
  std::jthread watcher;
  void SetUp() override {
    AppTest::SetUp();
    exe = dir / "bin/corvane-playground";
    writeFile(exe, "#!/bin/sh\n", 0755);
  }
  // Starts the watcher and returns once it has read the file's identity.
  void watch() {
    // Without this wait a test could rename the file before the watcher has looked at it, and the
    // changed state would be taken as the starting point.
    std::promise<void> ready;
    auto started = ready.get_future();
    watcher = std::jthread([this, &ready](std::stop_token st) {
      app->Watch(exe, std::chrono::milliseconds(20), st, [&ready] { ready.set_value(); });
    });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  bool reported() {
    auto n = host.names();
    return std::find(n.begin(), n.end(), "moved") != n.end();
  }
};

TEST_F(WatchTest, AfterARenameEveryActionAnswersTheMovedFailure) {
  makePlayground("pg-0123456789", "Runner", "starting");
  watch();
  // The path now leads nowhere, though the file itself still exists under another name.
  ASSERT_EQ(::rename(exe.c_str(), (exe + ".old").c_str()), 0);
  ASSERT_TRUE(pgtest::waitFor([&] { return reported(); }));
  // The join also makes sure that the changed after moved has been sent before the events are
  // read.
  watcher.join();  // it ends by itself once it has reported

  EXPECT_TRUE(app->moved());
  EXPECT_EQ(config("pg-0123456789").state, "stopped");
  auto n = host.names();
  auto moved = std::find(n.begin(), n.end(), "moved");
  ASSERT_NE(moved, n.end());
  // Guards the step to the next element, which would not exist if moved were the last event.
  ASSERT_NE(moved + 1, n.end());
  EXPECT_EQ(*(moved + 1), "changed");
  EXPECT_EQ(host.progress("pg-0123456789"), std::vector<std::string>{"stopping Runner"});

  for (Answer a : {app->Start("pg-0123456789", false), app->Stop("pg-0123456789"),
                   app->Delete("pg-0123456789", "Runner")}) {
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.message,
              "the application was moved or removed while it ran: quit it and open it again");
  }
  Answer c = app->Create("demo", "x");
  EXPECT_EQ(c.code, 11);
  EXPECT_EQ(c.message, "another playground is being made: wait until it is ready");
  Overview o = app->Overview();
  EXPECT_TRUE(o.moved);
  // The list is empty although the record is still on disk: after a move the page gets the
  // explanation alone.
  EXPECT_TRUE(o.playgrounds.empty());
  EXPECT_EQ(o.problem,
            "The application was moved or removed while it ran. Every playground was stopped; "
            "nothing was lost. Quit and open the application again.");
}

TEST_F(WatchTest, AFileReplacedInPlaceCountsAsMoved) {
  watch();
  // The new file takes over the same path, so a check that the path exists would see no change;
  // the file's identity has to be compared.
  std::string other = dir / "bin/new";
  writeFile(other, "#!/bin/sh\n# another build\n", 0755);
  ASSERT_EQ(::rename(other.c_str(), exe.c_str()), 0);
  EXPECT_TRUE(pgtest::waitFor([&] { return reported(); }));
  EXPECT_TRUE(app->moved());
}

TEST_F(WatchTest, StopsOnTheSignalAndNeverWatchesAMissingFile) {
  watch();
  // A requested stop ends the watcher without a report, so no event of any kind appears.
  watcher.request_stop();
  watcher.join();
  EXPECT_FALSE(app->moved());
  EXPECT_TRUE(host.names().empty());

  // Called without the callback for readiness. This thread gets no stop request before the join,
  // so a Watch that waited for the file to appear would hang the test.
  std::jthread none([this](std::stop_token st) {
    app->Watch(dir / "no-such-file", std::chrono::milliseconds(10), st);
  });
  none.join();  // returns at once, without a stop request
  EXPECT_FALSE(app->moved());
}

// ---- many calls at once ----------------------------------------------------------

TEST_F(AppTest, TwentyMixedCallsAtOnceLeaveACoherentMapAndWholeRecords) {
  const std::vector<std::string> ids = {"pg-0000000001", "pg-0000000002", "pg-0000000003"};
  for (const auto& id : ids) makePlayground(id, "Name " + id.substr(3), "running");
  // Sized in advance: each thread writes only its own element, so no lock is needed.
  std::vector<Json> answers(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // With three playgrounds and five methods, which have no common factor, calls 0 to 14
      // already cover all fifteen pairs; the last five repeat some of them.
      const std::string& id = ids[static_cast<size_t>(i) % ids.size()];
      switch (i % 5) {
        case 0: answers[i] = app->Call("Stop", Json::array({id})); break;
        case 1: answers[i] = app->Call("Overview", Json::array()); break;
        case 2: answers[i] = app->Call("SignInDetails", Json::array({id})); break;
        case 3: answers[i] = app->Call("Delete", Json::array({id, "wrong name"})); break;
        case 4: answers[i] = app->Call("Restore", Json::array({id, "20990101T000000Z-manual"})); break;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(app->busySnapshot().empty());
  const std::set<std::string> words = {"stop", "delete", "restore"};
  std::regex busy(R"(this playground is busy \((\w+)\))");
  for (int i = 0; i < 20; ++i) {
    const Json& a = answers[i];
    // Overview has no ok member and is checked by its list.
    if (i % 5 == 1) {
      EXPECT_TRUE(a["playgrounds"].is_array());
      continue;
    }
    ASSERT_TRUE(a.contains("ok")) << i;
    if (a["ok"] == true) continue;
    std::smatch m;
    std::string msg = a["message"];
    if (a["code"] == 11 && std::regex_match(msg, m, busy)) {
      // A busy answer may name stop, delete or restore. Reading the sign-in details must not turn
      // up as an action under way.
      EXPECT_TRUE(words.count(m[1])) << msg;
    } else if (i % 5 == 3) {
      // Refused for the name, or for the engine's lock held by a sibling.
      EXPECT_TRUE(a["code"] == 30 || a["code"] == 11) << msg;
    } else if (i % 5 == 0) {
      // A Stop may fail here for one reason only: another action holds the playground.
      EXPECT_EQ(a["code"], 11) << msg;
    }
  }
  for (const auto& id : ids) {
    auto c = config(id);
    EXPECT_EQ(c.id, id);
    // None of the calls renames anything, so a record must come back whole and with the name it
    // was given.
    EXPECT_EQ(c.name, "Name " + id.substr(3));
  }
  auto n = host.names();
  // Every action that entered the map left it: "changed" comes in pairs.
  EXPECT_EQ(std::count(n.begin(), n.end(), "changed") % 2, 0);
}

// ---- faults, the runner and the page's text ------------------------------------

size_t threadsOfThisProcess() {
  // Linux lists each thread of a process as a folder in /proc/self/task, so counting the entries
  // counts the threads.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(AppTest, AnExceptionInsideAnActionFreesThePlaygroundAndStopAllGoesOn) {
  makePlayground("pg-0000000001", "Thrown", "starting");
  makePlayground("pg-0000000002", "Other", "starting");
  {
    // Makes the stop action throw for as long as this block lasts; the Stop after it has to work
    // again.
    pgtest::ScopedEnv hook("CORVANE_PLAYGROUND_DEBUG_THROW", "stop");
    Answer a = app->Stop("pg-0000000001");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.message, R"(stop failed: exception requested for testing at "stop")");
    EXPECT_TRUE(app->busySnapshot().empty());
    // Both the busy entry and the lock file must be gone after the exception, not the entry alone.
    EXPECT_FALSE(pgtest::exists(pgDir("pg-0000000001") + "/run/lock"));

    // Inside StopAll each playground's fault is its own: both are answered
    // as not stopped, and nothing ends the process.
    EXPECT_EQ(app->StopAll(), (std::vector<std::string>{"pg-0000000001", "pg-0000000002"}));
  }
  auto n = host.names();
  // Both come from the direct Stop; StopAll, which ran before this count, sends none.
  EXPECT_EQ(std::count(n.begin(), n.end(), "changed"), 2);
  // The next Stop works.
  Answer again = app->Stop("pg-0000000001");
  EXPECT_TRUE(again.ok) << again.message;
  EXPECT_EQ(config("pg-0000000001").state, "stopped");
}

TEST_F(AppTest, FiftyPageCallsAtOnceRunOnThePoolAndLeaveNoBusyEntry) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    ids.push_back("pg-000000000" + std::to_string(i));
    makePlayground(ids.back(), "Name " + std::to_string(i), "starting");
  }
  // Taken after SetUp made the App, so the pool's own threads are already included.
  const size_t before = threadsOfThisProcess();
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> answers;
  std::atomic<size_t> most{0};
  for (int i = 0; i < 50; ++i) {
    const std::string& id = ids[static_cast<size_t>(i) % ids.size()];
    // Three methods over five playgrounds, so that different calls meet on the same one: calls 0,
    // 5 and 10 go to the first playground as Start, Overview and Stop.
    std::string method = i % 3 == 0 ? "Start" : i % 3 == 1 ? "Stop" : "Overview";
    Json args = method == "Overview" ? Json::array() : Json::array({id});
    // The callback uses locals of this test by reference and may run on several threads, so
    // answers is guarded by m and all fifty records are awaited before going on.
    app->Submit(method, args, [&](Json record) {
      size_t t = threadsOfThisProcess();
      size_t seen = most.load();
      // Keeps the highest count seen. When another thread has changed most in between, the
      // exchange fails and loads the new value into seen; the loop ends once that is not lower
      // than t.
      while (t > seen && !most.compare_exchange_weak(seen, t)) {
      }
      std::lock_guard g(m);
      answers.push_back(std::move(record));
      cv.notify_all();
    });
  }
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(120), [&] { return answers.size() == 50; }));
  }
  // The pool's threads were made with the object: a burst makes none of
  // its own (an operation's short helpers, a child's waiter, come and go
  // with it; at most one operation per worker).
  EXPECT_LE(app->runnerThreads(), 6u);  // four workers, the light lane, the quit's lane
  // Helpers may take a moment to end, so the count is awaited and not read once.
  EXPECT_TRUE(pgtest::waitFor([&] { return threadsOfThisProcess() <= before; }))
      << threadsOfThisProcess() << " threads, " << before << " before the calls";
  // before includes the pool, so the allowance covers the helpers of running operations: two for
  // each of four workers, which gives a limit of 18 if there were 10 threads before.
  EXPECT_LE(most.load(), before + 4 * 2) << "more threads than the pool's operations use";
  EXPECT_TRUE(app->busySnapshot().empty());
  for (const Json& a : answers) {
    EXPECT_TRUE(a.contains("ok") || a.contains("playgrounds")) << encodeCompact(a);
  }
  auto n = host.names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "changed") % 2, 0);
}

TEST_F(AppTest, BytesThatAreNotUtf8ReachThePageReplaced) {
  const std::string latin1 = "caf\xe9";  // "café" in Latin-1
  // The bytes ef bf bd are U+FFFD, the replacement character, which takes the place of the lone
  // e9.
  const std::string replaced = "caf\xef\xbf\xbd";
  // Parses without exceptions. The result is marked as discarded if the text is not valid JSON,
  // and the parser also rejects bytes that are not UTF-8.
  auto valid = [](const std::string& text) {
    Json back = Json::parse(text, nullptr, false);
    return !back.is_discarded();
  };

  // A chosen file's name.
  host.openAnswer = dir / (latin1 + ".corvane-playground");
  std::string chosen = pageText(app->Call("ChooseImport", Json::array()));
  EXPECT_TRUE(valid(chosen));
  EXPECT_NE(chosen.find(replaced + ".corvane-playground"), std::string::npos) << chosen;

  // An error text naming it, and the progress lines of the import.
  std::string failed =
      pageText(app->Call("Import", Json::array({host.openAnswer.value(), false})));
  EXPECT_TRUE(valid(failed));
  EXPECT_NE(failed.find("\"ok\":false"), std::string::npos);
  for (const auto& e : host.events()) EXPECT_TRUE(valid(pageText(e.payload))) << e.name;
  std::string progress = pageText(toJson(Progress{"pg-0000000001", "restoring " + latin1}));
  EXPECT_TRUE(valid(progress));
  EXPECT_NE(progress.find(replaced), std::string::npos);

  // A home folder named so.
  App other(fx.root, dir / latin1, &host);
  // The path of the home folder is part of the overview, so the byte reaches the page this way
  // too.
  std::string overview = pageText(other.Call("Overview", Json::array()));
  EXPECT_TRUE(valid(overview));
  EXPECT_NE(overview.find(replaced), std::string::npos) << overview;
}

}  // namespace
}  // namespace pg::launcher
