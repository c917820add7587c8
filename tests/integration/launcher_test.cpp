// The launcher object driving real playgrounds on the real servers, with a
// recording window: creation and start with their progress events, the busy
// map during a real start, opening, sign-in details, backup and restore, the
// report page, quitting once, the watcher stopping everything, and many
// calls at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "engine/create.h"
#include "engine/lifecycle.h"
#include "engine/model.h"
#include "engine/proc.h"
#include "launcher/app.h"
#include "support/integration.h"
#include "support/recording_host.h"
#include "support/supervisor.h"

namespace pg::launcher {
namespace {

// Drives an App whose window is a RecordingHost, and checks its answers against the same home read
// directly through the engine. The helpers open the playground anew on each call, so they report
// what is on disk and not what the launcher remembers.
class LauncherIntegration : public pgtest::IntegrationHome {
 protected:
  // Declared before app, which holds a pointer to it: members are destroyed in reverse order, so
  // the host outlives the launcher.
  pgtest::RecordingHost host;
  std::unique_ptr<App> app;
  std::string opened;  // the addresses the browser stand-in was given
  // Held by the fixture so that the variable stays set for the whole test and not just until the
  // end of SetUp.
  std::unique_ptr<pgtest::ScopedEnv> browser;

  void SetUp() override {
    pgtest::IntegrationHome::SetUp();
    if (HasFatalFailure()) return;
    app = std::make_unique<App>(getenvStr("CORVANE_PLAYGROUND_ROOT"), home.path(), &host);
    opened = home / "opened";
    std::string opener = home / "opener.sh";
    // The script adds one address per line and does not overwrite, so a test can count the calls
    // and see their order. It needs mode 0755 to be executed.
    pgtest::writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n", 0755);
    browser = std::make_unique<pgtest::ScopedEnv>("CORVANE_PLAYGROUND_BROWSER", opener.c_str());
  }
  void TearDown() override {
    // SetUp may have returned before the launcher was made.
    if (!app) return;
    auto ids = List(env());
    for (const std::string& id : ids ? *ids : std::vector<std::string>{}) {
      // Stopped through the engine, because a launcher that is quitting or was moved refuses
      // actions. The result is ignored, as many playgrounds are stopped already.
      if (auto p = pg::Open(env(), id)) (void)Stop(*p);
    }
    // Catches processes that belong to the home but were not ended by a regular stop.
    pgtest::killProcessesIn(home.path());
  }
  // Creates and starts a playground through the launcher.
  std::string made(const std::string& name) {
    Answer a = app->Create("demo", name);
    EXPECT_TRUE(a.ok) << a.message;
    // A failed creation gives an empty id instead of ending the test, since ASSERT cannot be used
    // where a value is returned. Callers therefore check for an empty id first.
    return a.ok ? a.data.get<std::string>() : std::string();
  }
  Playground playground(const std::string& id) {
    auto p = pg::Open(env(), id);
    EXPECT_TRUE(p) << id;
    return p ? *p : Playground{};
  }
  std::string state(const std::string& id) {
    auto st = ReadStatus(playground(id));
    // "unreadable" matches none of the states the tests expect, so a failed read shows up as a
    // plain mismatch.
    return st ? st->config.state : "unreadable";
  }
  std::vector<int> pids(const std::string& id) {
    std::vector<int> out;
    Playground p = playground(id);
    // One entry for each server role that has a process. The tests count on three for a running
    // playground and none for a stopped one.
    for (auto role : kRoles) {
      if (auto proc = process(p, role)) out.push_back(proc->pid);
    }
    return out;
  }
};

TEST_F(LauncherIntegration, CreateStartsItAndEveryActionAnswersAsThePageNeeds) {
  // The spaces around the name are meant to be removed: the overview below has to show "Alpha".
  Answer created = app->Create("demo", "  Alpha  ");
  ASSERT_TRUE(created.ok) << created.message;
  const std::string id = created.data.get<std::string>();
  EXPECT_TRUE(validID(id));

  // "changed" around the creation and around the start, progress between.
  auto names = host.names();
  EXPECT_EQ(names.front(), "changed");
  EXPECT_EQ(names.back(), "changed");
  // Two for the creation and two for the start that follows it, one before and one after each.
  EXPECT_EQ(std::count(names.begin(), names.end(), "changed"), 4);
  // Until a playground has its id, progress is reported under "(new)"; the start's lines then use
  // the real id.
  EXPECT_FALSE(host.progress("(new)").empty());
  auto started = host.progress(id);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.back().rfind("ready at http://127.0.0.1:", 0), 0u) << started.back();
  // The creation's lines all came before the start's.
  auto events = host.events();
  // firstOwn starts at the number of events, meaning not found yet, and is set once; lastNew moves
  // on to the latest match. The order is right when the last creation line lies before the first
  // line of the start.
  size_t lastNew = 0, firstOwn = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].name != "progress") continue;
    if (events[i].payload["playground"] == "(new)") lastNew = i;
    if (events[i].payload["playground"] == id && firstOwn == events.size()) firstOwn = i;
  }
  EXPECT_LT(lastNew, firstOwn);

  Overview o = app->Overview();
  EXPECT_EQ(o.problem, "");
  ASSERT_EQ(o.playgrounds.size(), 1u);
  const Item& item = o.playgrounds[0];
  EXPECT_EQ(item.id, id);
  EXPECT_EQ(item.name, "Alpha");
  EXPECT_EQ(item.state, "running");
  EXPECT_EQ(item.start, "demo");
  EXPECT_EQ(item.busy, "");
  EXPECT_FALSE(item.needsUpdate);
  EXPECT_EQ(item.release, o.release);
  ASSERT_FALSE(item.url.empty());

  // Open: the site's address, then a fresh sign-in link.
  ASSERT_TRUE(app->Open(id, false).ok);
  Answer admin = app->Open(id, true);
  ASSERT_TRUE(admin.ok) << admin.message;
  // The sign-in link is not part of the answer; it reaches the browser only through the file
  // checked below.
  EXPECT_TRUE(admin.data.is_null());
  // Read without waiting, so the opener has to have written its line by the time Open returns.
  std::string text = pgtest::readFile(opened);
  EXPECT_EQ(text.rfind(item.url + "\n", 0), 0u) << text;
  // The link itself goes to the browser inside a page of the playground.
  auto given = pgtest::splitLines(text);
  // One line for each of the two calls to Open: first the plain address, then the page with the
  // link.
  ASSERT_EQ(given.size(), 2u) << text;
  const std::string page = playground(id).privateDir() + "/signin/";
  EXPECT_EQ(given[1].rfind("file://" + page, 0), 0u) << text;
  EXPECT_NE(pgtest::readFile(given[1].substr(7)).find(item.url +
                                                      "administrator/index.php?playground_signin="),
            std::string::npos);

  Answer signin = app->SignInDetails(id);
  ASSERT_TRUE(signin.ok) << signin.message;
  EXPECT_EQ(signin.data["address"], item.url + "administrator/");
  auto cr = playground(id).credentials();
  ASSERT_TRUE(cr);
  EXPECT_EQ(signin.data["username"], cr->admin.username);
  EXPECT_EQ(signin.data["password"], cr->admin.password);

  // The running site has the feedback app: its own report page.
  Answer report = app->Report(id);
  ASSERT_TRUE(report.ok) << report.message;
  // A running site offers its own report page, answered as "panel". After the stop further down
  // the same call has to answer "form".
  EXPECT_EQ(report.data, "panel");
  EXPECT_NE(pgtest::readFile(opened).find(
                item.url + "index.php?option=com_corvane&view=appview&appview=feedback.report"),
            std::string::npos);

  Answer backup = app->Backup(id);
  ASSERT_TRUE(backup.ok) << backup.message;
  std::string name = backup.data.get<std::string>();
  // Date and time in UTC followed by the reason, for example 20260131T101500Z-manual.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}T\d{6}Z-manual)"))) << name;
  o = app->Overview();
  ASSERT_EQ(o.playgrounds[0].backups.size(), 1u);
  EXPECT_EQ(o.playgrounds[0].backups[0].name, name);
  EXPECT_EQ(o.playgrounds[0].backups[0].reason, "manual");
  EXPECT_GT(o.playgrounds[0].backups[0].size, 0);

  Answer restored = app->Restore(id, name);
  ASSERT_TRUE(restored.ok) << restored.message;
  EXPECT_EQ(restored.data, name);
  // The playground was running before the restore and has to be running again after it.
  EXPECT_EQ(state(id), "running");

  Answer stopped = app->Stop(id);
  ASSERT_TRUE(stopped.ok) << stopped.message;
  EXPECT_EQ(stopped.data, id);
  EXPECT_EQ(state(id), "stopped");
  EXPECT_TRUE(pids(id).empty());
  EXPECT_EQ(app->Report(id).data, "form");
  EXPECT_TRUE(app->busySnapshot().empty());
}

// The creation has ended ("(new)" is free, the second "changed") when the
// playground's release marker is changed behind its back: the start that
// follows refuses it, and Create answers that refusal with the playground
// left in the list.
TEST_F(LauncherIntegration, CreateWhoseStartFailsAnswersTheStartsFailure) {
  // The creating thread is stopped inside its second "changed" event, which gives the test a fixed
  // moment between creation and start.
  host.holdAt("changed", 2);
  Answer created;
  // Create runs in a thread of its own, because it does not return while the host holds the event.
  std::thread t([&] { created = app->Create("empty", "Half"); });
  ASSERT_TRUE(host.waitHeld(std::chrono::minutes(2)));
  // The creation has given its entry back and the start has not yet taken one, so the busy map is
  // empty at this moment.
  EXPECT_TRUE(app->busySnapshot().empty());
  auto ids = List(env());
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  const std::string id = (*ids)[0];
  // The marker no longer names the application's release, so the start has to refuse the
  // playground.
  pgtest::writeFile(playground(id).siteDir() + "/.corvane-release", "2000.1.0\n");
  host.release();
  // created is written by the other thread and may be read only after the join.
  t.join();

  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.code, 20);
  EXPECT_EQ(created.error, "release-mismatch");
  Overview o = app->Overview();
  ASSERT_EQ(o.playgrounds.size(), 1u);
  EXPECT_EQ(o.playgrounds[0].id, id);
  EXPECT_EQ(o.playgrounds[0].name, "Half");
  // The failed start must leave the state as the creation left it, with no servers running.
  EXPECT_EQ(o.playgrounds[0].state, "stopped");
  EXPECT_TRUE(pids(id).empty());
}

TEST_F(LauncherIntegration, ASecondActionDuringARealStartIsRefusedAndRunsNothing) {
  std::string id = made("Busy");
  ASSERT_FALSE(id.empty());
  // Creating through the launcher also starts the playground, so it is stopped first to make the
  // next start do its full work.
  ASSERT_TRUE(app->Stop(id).ok);

  host.holdAt("progress");  // the start's first line: it has begun
  Answer first;
  std::thread t([&] { first = app->Start(id, false); });
  ASSERT_TRUE(host.waitHeld());
  // The answer has to come at once, while the first action is still held. If it waited for that
  // action the test would hang, because the hold is released only further down.
  Answer second = app->Stop(id);
  EXPECT_EQ(second.code, 11);
  EXPECT_EQ(second.error, "busy");
  EXPECT_EQ(second.message, "this playground is busy (start)");
  EXPECT_EQ(app->Overview().playgrounds[0].busy, "start");
  host.release();
  t.join();
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(state(id), "running");
  // All three servers of the start are there, so the refused stop had no effect on it.
  EXPECT_EQ(pids(id).size(), 3u);
  EXPECT_EQ(app->Overview().playgrounds[0].busy, "");
}

TEST_F(LauncherIntegration, QuitAfterShutdownStopsThePlaygroundsOnce) {
  std::string id = made("Quitter");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(pids(id).size(), 3u);
  app->Shutdown();
  EXPECT_EQ(state(id), "stopped");
  EXPECT_TRUE(pids(id).empty());
  EXPECT_EQ(host.progress(id).back(), "stopping Quitter");

  // Started again behind the launcher's back: quitting now leaves it alone.
  Playground p = playground(id);
  ASSERT_TRUE(Start(p, false));
  // Clears what was recorded so far, so that an empty progress list below speaks for Quit alone.
  host.clear();
  EXPECT_TRUE(app->Quit().ok);
  // Quit still closes the window once, although the playgrounds were dealt with by Shutdown and
  // are not stopped a second time.
  EXPECT_EQ(host.quits, 1);
  EXPECT_EQ(state(id), "running");
  EXPECT_TRUE(host.progress(id).empty());
}

TEST_F(LauncherIntegration, WatchStopsEverythingWhenTheProgramIsRenamed) {
  std::string a = made("First");
  std::string b = made("Second");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // The process ids are noted before the move, because afterwards the playground no longer names
  // them.
  std::vector<int> running = pids(a);
  ASSERT_EQ(running.size(), 3u);

  // A small file of its own is watched, so that renaming it does not touch the program the tests
  // use.
  std::string exe = home / "app/corvane-playground";
  pgtest::writeFile(exe, "#!/bin/sh\n", 0755);
  std::promise<void> ready;
  auto watching = ready.get_future();
  // A jthread asks its function to stop and joins it when it is destroyed, so a failed ASSERT
  // below does not leave the watcher running.
  std::jthread watcher([&](std::stop_token st) {
    app->Watch(exe, std::chrono::milliseconds(50), st, [&] { ready.set_value(); });
  });
  // The file may be renamed only once the watch has begun; otherwise the watcher might not know
  // what it should be missing.
  ASSERT_EQ(watching.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(::rename(exe.c_str(), (exe + "-moved").c_str()), 0);
  watcher.join();  // it ends by itself after stopping everything

  EXPECT_TRUE(app->moved());
  for (const auto& id : {a, b}) {
    EXPECT_EQ(state(id), "stopped") << id;
    EXPECT_TRUE(pids(id).empty()) << id;
  }
  // Checked by process id as well, which does not depend on what the playground's own records say.
  for (int pid : running) EXPECT_FALSE(identify(pid).found) << pid;
  auto names = host.names();
  ASSERT_GE(names.size(), 2u);
  // The page is told about the move first, and then to read the list again.
  EXPECT_EQ(names[names.size() - 2], "moved");
  EXPECT_EQ(names.back(), "changed");

  Answer start = app->Start(a, false);
  EXPECT_EQ(start.code, 1);
  EXPECT_EQ(start.message,
            "the application was moved or removed while it ran: quit it and open it again");
  EXPECT_EQ(state(a), "stopped");
  // Create is refused with code 11, the one used for busy, while Start answers the move with code
  // 1.
  EXPECT_EQ(app->Create("demo", "Third").code, 11);
  EXPECT_TRUE(app->Overview().playgrounds.empty());
}

// Fractions of one playground's progress events: within [0, 1], never
// going back, more than one, and ending at 1; the lines themselves stay as
// the command line prints them, each carrying the fraction known by then.
void expectFractionsRiseToOne(const pgtest::RecordingHost& host, const std::string& id,
                              const std::vector<std::string>& wantLines, const char* what) {
  // Names the action in each failure message, since several actions share these checks.
  SCOPED_TRACE(what);
  auto f = host.fractions(id);
  ASSERT_GE(f.size(), 2u);
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_GE(f[i], 0.0) << i;
    EXPECT_LE(f[i], 1.0) << i;
    if (i > 0) {
      // Equal neighbours are allowed: a fraction may be repeated but must not fall.
      EXPECT_GE(f[i], f[i - 1]) << i;
    }
  }
  // The first value must lie below 1, so that a single jump to the end does not count as progress.
  EXPECT_LT(f.front(), 1.0);
  EXPECT_EQ(f.back(), 1.0);
  auto lines = host.progress(id);
  ASSERT_GE(lines.size(), wantLines.size());
  // Only the first lines are compared, and later ones are free. An empty list checks none; the
  // restore passes one and looks for its line separately.
  for (size_t i = 0; i < wantLines.size(); ++i) EXPECT_EQ(lines[i], wantLines[i]) << i;
  // A line after the first fraction carries the newest one.
  bool seen = false;
  double last = -1;
  for (const auto& e : host.events()) {
    if (e.name != "progress" || e.payload.value("playground", "") != id) continue;
    // An event without "line" carries a new fraction only. Lines that come before the first
    // fraction are not checked.
    if (!e.payload.contains("line")) {
      seen = true;
      last = e.payload["fraction"].get<double>();
    } else if (seen) {
      ASSERT_TRUE(e.payload.contains("fraction")) << e.payload.dump();
      // Compared exactly, because the line has to repeat the number already sent and not one
      // computed again.
      EXPECT_EQ(e.payload["fraction"].get<double>(), last) << e.payload.dump();
    }
  }
}

TEST_F(LauncherIntegration, BackupRestoreAndExportReportRisingFractions) {
  std::string id = made("Measured");
  ASSERT_FALSE(id.empty());
  // Some megabytes that do not compress, so packing and unpacking take a
  // while and the files are a real part of the total.
  std::string noise;
  // A xorshift generator with a fixed start, so the bytes are the same in every run. The start
  // must not be 0, as shifting and xoring 0 gives 0 forever.
  uint32_t x = 2463534242u;
  // One byte per round, the lowest eight bits of x: 6 * 1024 * 1024 = 6291456 bytes.
  for (int i = 0; i < 6 * 1024 * 1024; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noise.push_back(static_cast<char>(x));
  }
  pgtest::writeFile(playground(id).siteDir() + "/images/noise.bin", noise);

  // Cleared before each action, because the fractions must rise within one action and start low
  // again in the next.
  host.clear();
  Answer backup = app->Backup(id);
  ASSERT_TRUE(backup.ok) << backup.message;
  const std::string name = backup.data.get<std::string>();
  expectFractionsRiseToOne(host, id, {"backup: database", "backup: files"}, "backup");

  host.clear();
  Answer restored = app->Restore(id, name);
  ASSERT_TRUE(restored.ok) << restored.message;
  expectFractionsRiseToOne(host, id, {}, "restore");
  auto lines = host.progress(id);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "restore: files"), lines.end());
  // The file comes back unchanged, so the measured restore did its work and did not merely count.
  EXPECT_EQ(pgtest::readFile(playground(id).siteDir() + "/images/noise.bin"), noise);

  std::string out = elsewhere / "measured.corvane-playground";
  // The answer the recording window gives when the launcher asks where to save.
  host.saveAnswer = out;
  host.clear();
  Answer exported = app->Export(id);
  ASSERT_TRUE(exported.ok) << exported.message;
  expectFractionsRiseToOne(host, id, {"export: database (cleaned in a scratch copy)", "export: files"},
                           "export");

  host.clear();
  Answer imported = app->Import(out, false);
  ASSERT_TRUE(imported.ok) << imported.message;
  // The new playground has no id that the page knows yet, so its fractions are looked up under
  // "(new)".
  expectFractionsRiseToOne(host, "(new)", {}, "import");
}

TEST_F(LauncherIntegration, ExportWritesTheChosenFileAndAnswersWhatWasLeftOut) {
  std::string id = made("Exporter");
  ASSERT_FALSE(id.empty());
  std::string out = elsewhere / "saved/mine.corvane-playground";
  // Writing this file makes the folder exist beforehand, as it would when a person picks a place
  // in a save dialog.
  pgtest::writeFile(elsewhere / "saved/.keep", "");
  host.saveAnswer = out;
  host.clear();
  Answer a = app->Export(id);
  ASSERT_TRUE(a.ok) << a.message;
  ASSERT_EQ(host.dialogs.size(), 1u);
  EXPECT_EQ(host.dialogs[0].title, "Export the playground");
  EXPECT_EQ(a.data["file"], out);
  EXPECT_TRUE(pgtest::exists(out));
  ASSERT_TRUE(a.data["removed"].is_array());
  ASSERT_FALSE(a.data["removed"].empty());
  for (const auto& r : a.data["removed"]) {
    // Three checks in one text, so a failure shows which member is missing: without "what" it
    // reads [true,false,true].
    EXPECT_EQ(encodeCompact(Json::array({r.contains("class"), r.contains("what"), r.contains("count")})),
              "[true,true,true]")
        << r;
  }
  EXPECT_TRUE(a.data["copiedAsIs"].is_array());
  EXPECT_EQ(a.data["warning"],
            "Tables of apps and settings of extensions you installed yourself are copied "
            "unchanged; do not hand an export to others if they hold real data or keys.");
  std::vector<std::string> keys;
  for (auto it = a.data.begin(); it != a.data.end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as names, and it fails when a member is added without the
  // test being told.
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "removed", "copiedAsIs", "warning"}));
  EXPECT_EQ(host.names().front(), "changed");
  EXPECT_EQ(host.names().back(), "changed");
  EXPECT_FALSE(host.progress(id).empty());
  // The export must not change whether the site runs.
  EXPECT_EQ(state(id), "running");
}

TEST_F(LauncherIntegration, ImportMakesANewPlaygroundFromAnExport) {
  std::string id = made("Source");
  ASSERT_FALSE(id.empty());
  std::string file = elsewhere / "exports/source.corvane-playground";
  pgtest::writeFile(elsewhere / "exports/.keep", "");
  host.saveAnswer = file;
  ASSERT_TRUE(app->Export(id).ok);

  host.openAnswer = file;
  Answer chosen = app->ChooseImport();
  ASSERT_TRUE(chosen.ok);
  // Choosing a file only gives back its path; nothing is imported until the separate call below.
  EXPECT_EQ(chosen.data, file);
  host.clear();
  Answer a = app->Import(chosen.data.get<std::string>(), false);
  ASSERT_TRUE(a.ok) << a.message;
  std::vector<std::string> keys;
  for (auto it = a.data.begin(); it != a.data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "blocked", "skippedFiles", "skippedCount",
                                            "skippedExtensions", "installedExtensions",
                                            "warning"}));
  const std::string newID = a.data["id"];
  EXPECT_TRUE(validID(newID));
  EXPECT_NE(newID, id);
  EXPECT_TRUE(a.data["blocked"].is_array());
  EXPECT_LE(a.data["skippedFiles"].size(), 20u);
  // At most 20 names are listed, while the count covers all skipped files, so it may be larger but
  // never smaller than the list.
  EXPECT_GE(a.data["skippedCount"].get<long long>(),
            static_cast<long long>(a.data["skippedFiles"].size()));
  EXPECT_EQ(a.data["installedExtensions"], Json::array());
  EXPECT_EQ(a.data["warning"], "");
  EXPECT_FALSE(host.progress("(new)").empty());
  EXPECT_EQ(host.names().front(), "changed");
  EXPECT_EQ(host.names().back(), "changed");
  EXPECT_TRUE(app->busySnapshot().empty());

  Overview o = app->Overview();
  ASSERT_EQ(o.playgrounds.size(), 2u);
  // The import is made, not started: the page's "Open site" starts it.
  EXPECT_EQ(state(newID), "stopped");
  // An imported playground must be startable like any other.
  Answer started = app->Start(newID, false);
  EXPECT_TRUE(started.ok) << started.message;

  Answer missing = app->Import(home / "nothing.corvane-playground", false);
  EXPECT_FALSE(missing.ok);
  // The failed import must not leave a third entry in the list.
  EXPECT_EQ(app->Overview().playgrounds.size(), 2u);
}

// A playground of the older release: the start refuses it (the page then
// offers the update), the update brings it to today's release.
TEST_F(LauncherIntegration, AnOlderPlaygroundNeedsTheUpdateAndGetsIt) {
  std::string older = getenvStr("PG_TEST_OLDER_ROOT");
  ASSERT_FALSE(older.empty()) << "PG_TEST_OLDER_ROOT is not set: run through the harness";
  // Made directly by the engine with the older application, but in the launcher's home, so that
  // the launcher finds a playground it did not create.
  auto made = pg::Create(NewEnv(older, home.path(), nullptr), "demo", "Old one");
  ASSERT_TRUE(made) << made.error().text();
  const std::string id = made->ID;
  const std::string from = made->Config()->release;

  Overview o = app->Overview();
  ASSERT_EQ(o.playgrounds.size(), 1u);
  // The difference in release is shown in the list before anyone tries to start the playground.
  EXPECT_TRUE(o.playgrounds[0].needsUpdate);
  EXPECT_NE(o.release, from);

  Answer start = app->Start(id, false);
  EXPECT_EQ(start.code, 20);
  EXPECT_EQ(start.error, "release-mismatch");
  // Recorded for a problem report, under the action and the step it failed in.
  std::string events =
      pgtest::readFile(made->Dir + "/private/feedback/diagnostics/launcher.jsonl.php");
  EXPECT_NE(events.find(R"("name":"playground.start")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("type":"release_check")"), std::string::npos) << events;

  host.clear();
  Answer up = app->Update(id);
  ASSERT_TRUE(up.ok) << up.message;
  EXPECT_EQ(up.data["from"], from);
  EXPECT_EQ(up.data["to"], o.release);
  // The update makes a backup before it changes anything the test can see in its answer, and the
  // name ends in "update" instead of "manual".
  EXPECT_TRUE(std::regex_match(up.data["backup"].get<std::string>(),
                               std::regex(R"(\d{8}T\d{6}Z-update)")))
      << up.data;
  ASSERT_TRUE(up.data["updated"].is_array());
  EXPECT_EQ(up.data["updated"][0].get<std::string>().rfind("corvane ", 0), 0u) << up.data;
  EXPECT_FALSE(host.progress(id).empty());
  EXPECT_EQ(host.names().front(), "changed");
  EXPECT_EQ(host.names().back(), "changed");

  o = app->Overview();
  EXPECT_FALSE(o.playgrounds[0].needsUpdate);
  EXPECT_EQ(o.playgrounds[0].release, o.release);
  // The same call that was refused above must now succeed.
  Answer again = app->Start(id, false);
  EXPECT_TRUE(again.ok) << again.message;
}

TEST_F(LauncherIntegration, TwentyMixedCallsAtOnceOnRealPlaygrounds) {
  std::vector<std::string> ids = {made("One"), made("Two")};
  for (const auto& id : ids) ASSERT_FALSE(id.empty());
  // Both vectors get their full size before the threads start. Each thread writes only its own
  // slot and the vectors do not grow, so no lock is needed.
  std::vector<Json> answers(20);
  std::vector<std::string> calls(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // The playground follows i % 2 and the action i % 7. As 2 and 7 have no common factor, the
    // first 14 calls cover each pair once, and the last six repeat the first six.
    const std::string& id = ids[static_cast<size_t>(i) % 2];
    Json args;
    switch (i % 7) {
      case 0: calls[i] = "Stop"; args = {id}; break;
      case 1: calls[i] = "Start"; args = {id, false}; break;
      case 2: calls[i] = "Overview"; args = Json::array(); break;
      case 3: calls[i] = "Backup"; args = {id}; break;
      case 4: calls[i] = "SignInDetails"; args = {id}; break;
      case 5: calls[i] = "Open"; args = {id, false}; break;
      // The wrong name makes sure the deletion is refused, so both playgrounds exist for the
      // checks at the end.
      case 6: calls[i] = "Delete"; args = {id, "not its name"}; break;
    }
    // i and args are copied into the lambda, because the loop changes i and ends the life of args
    // while the thread may still run.
    threads.emplace_back([&, i, args] { answers[i] = app->Call(calls[i], args); });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(app->busySnapshot().empty());
  // The actions that may be named as the cause of a refusal. Overview and SignInDetails are
  // missing, so they must not keep others out.
  const std::set<std::string> words = {"stop", "start", "backup", "open", "delete"};
  std::regex busyHere(R"(this playground is busy \((\w+)\))");
  for (int i = 0; i < 20; ++i) {
    const Json& a = answers[i];
    // An overview has no "ok" member to check; it must list both playgrounds whatever else is
    // going on.
    if (calls[i] == "Overview") {
      EXPECT_EQ(a["playgrounds"].size(), 2u);
      continue;
    }
    if (a["ok"] == true) continue;
    std::string msg = a.value("message", "");
    std::smatch m;
    // Tested before the case for Delete, because a deletion can be refused for being busy as well
    // as for the wrong name.
    if (std::regex_match(msg, m, busyHere)) {
      EXPECT_TRUE(words.count(m[1])) << msg;
      continue;
    }
    if (calls[i] == "Delete") {
      EXPECT_EQ(a["code"], 30) << msg;
      continue;
    }
    // The engine's lock, held by an action of another thread, is the one
    // other refusal; nothing else may fail.
    EXPECT_EQ(a["code"], 11) << calls[i] << ": " << msg;
  }
  for (const auto& id : ids) {
    auto c = playground(id).Config();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_FALSE(c->operation.has_value()) << id;
    std::string s = state(id);
    // Which of the two it is depends on the order in which the threads ran. The state and the
    // number of processes must agree: three when running, none when stopped.
    EXPECT_TRUE(s == "running" || s == "stopped") << id << ": " << s;
    EXPECT_EQ(pids(id).size(), s == "running" ? 3u : 0u) << id;
  }
  // Each playground still works after the storm.
  for (const auto& id : ids) {
    Answer a = app->Start(id, false);
    EXPECT_TRUE(a.ok) << a.message;
    EXPECT_EQ(state(id), "running");
  }
}

// ---- cancelling and quitting during a held action ----------------------------------

// Waits until the playground's journal shows the operation at that step.
bool heldAt(const Playground& p, const std::string& op, const std::string& step) {
  // A configuration that cannot be read at this moment counts as not yet there and is tried again.
  // After 90 seconds the result is false, and the callers then cancel the action.
  return pgtest::waitFor(
      [&] {
        auto c = p.Config();
        return c && c->operation && c->operation->name == op && c->operation->step == step;
      },
      std::chrono::seconds(90));
}

TEST_F(LauncherIntegration, CancelDuringAHeldRestoreOrBackupTakesTheFailurePath) {
  std::string id = made("Cancelled");
  ASSERT_FALSE(id.empty());
  Answer b = app->Backup(id);
  ASSERT_TRUE(b.ok) << b.message;
  Playground p = playground(id);
  // Written after the backup, so a restore that went through would remove it. Finding it after the
  // cancellation shows that the old files were put back.
  pgtest::writeFile(p.siteDir() + "/images/after.txt", "after the backup\n");
  EXPECT_FALSE(app->Cancel(id).ok);  // nothing runs on it

  // An empty step means the action is not recognised by the journal; the loop looks for its
  // partial folder instead.
  struct Case {
    const char* action;
    const char* pause;
    const char* step;
  };
  const std::string exported = elsewhere / "cancelled.corvane-playground";
  host.saveAnswer = exported;
  for (const Case& k : {Case{"restore", "restore=90s", "files"}, Case{"backup", "backup=90s", ""},
                        Case{"export", "export=90s", ""}}) {
    SCOPED_TRACE(k.action);
    // Set anew for each round and taken back at its end, so the start after the loop is not held.
    pgtest::ScopedEnv pause("CORVANE_PLAYGROUND_DEBUG_PAUSE", k.pause);
    Answer answered;
    std::thread t([&] {
      std::string action = k.action;
      answered = action == "restore"  ? app->Restore(id, b.data.get<std::string>())
                 : action == "backup" ? app->Backup(id)
                                      : app->Export(id);
    });
    bool held = false;
    if (std::string(k.step).empty()) {
      // A backup or export is held with its work still under a partial name.
      held = pgtest::waitFor(
          [&] {
            // With the error code, a backups folder that cannot be read gives no entries instead
            // of an exception, and the wait goes on.
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(p.Dir + "/backups", ec)) {
              if (e.path().filename().string().rfind(".partial-", 0) == 0) return true;
            }
            return false;
          },
          std::chrono::seconds(90));
    } else {
      held = heldAt(p, k.action, k.step);
    }
    if (!held) {
      (void)app->Cancel(id);
      // The thread has to be joined before FAIL returns from the test, as destroying a joinable
      // std::thread ends the whole program.
      t.join();
      FAIL() << "the " << k.action << " was never held";
    }
    auto t0 = std::chrono::steady_clock::now();
    Answer c = app->Cancel(id);
    EXPECT_TRUE(c.ok) << c.message;
    // answered belongs to the other thread until this join; the time measured from the
    // cancellation includes the end of the action.
    t.join();
    // The pause gave way at once, not after its 90 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_FALSE(answered.ok);
    EXPECT_NE(answered.message.find("cancelled"), std::string::npos) << answered.message;
    EXPECT_TRUE(app->busySnapshot().empty());
    // Lock, recorded operation and busy entry must all be gone; any one left behind would keep the
    // next action out.
    EXPECT_FALSE(pgtest::exists(p.lockPath()));
    auto cfg = p.Config();
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(cfg->operation);
    EXPECT_EQ(pgtest::readFile(p.siteDir() + "/images/after.txt"), "after the backup\n");
    // A restore moves the current files aside while it works; after the cancellation no such
    // folder may remain.
    EXPECT_TRUE(pgtest::asideFolders(p.Dir).empty());
    // Nothing half-written under a backup's name of its own.
    for (const auto& e : std::filesystem::directory_iterator(p.Dir + "/backups")) {
      std::string name = e.path().filename().string();
      EXPECT_EQ(name.rfind(".partial-", 0), std::string::npos) << name;
    }
  }
  // Neither the chosen file nor its partial form may exist after the cancelled export.
  EXPECT_FALSE(pgtest::exists(exported));
  EXPECT_FALSE(pgtest::exists(exported + ".partial"));
  // The card is usable: the next action works.
  Answer s = app->Start(id, false);
  EXPECT_TRUE(s.ok) << s.message;
  EXPECT_EQ(state(id), "running");
}

TEST_F(LauncherIntegration, QuittingDuringAHeldRestoreCancelsItAndEndsEveryServer) {
  std::string held = made("Held");
  std::string other = made("Other");
  ASSERT_FALSE(held.empty());
  ASSERT_FALSE(other.empty());
  Answer b = app->Backup(held);
  ASSERT_TRUE(b.ok) << b.message;
  Playground p = playground(held);
  pgtest::writeFile(p.siteDir() + "/images/after.txt", "after the backup\n");

  Answer restored;
  // Declared outside the block, because the thread has to outlive the scope that sets the pause.
  std::thread t;
  {
    // The variable is needed only until the restore has reached its pause; it is taken back at the
    // end of the block, before Quit runs.
    pgtest::ScopedEnv pause("CORVANE_PLAYGROUND_DEBUG_PAUSE", "restore=90s");
    t = std::thread([&] { restored = app->Restore(held, b.data.get<std::string>()); });
    if (!heldAt(p, "restore", "files")) {
      (void)app->Cancel(held);
      t.join();
      FAIL() << "the restore was never held";
    }
  }
  // Called while the restore is still held, so Quit itself has to cancel it. The join afterwards
  // returns because the restore gives up.
  Answer q = app->Quit();
  t.join();
  EXPECT_TRUE(q.ok) << q.message;
  EXPECT_EQ(host.quits, 1);
  EXPECT_FALSE(restored.ok);
  EXPECT_NE(restored.message.find("cancelled"), std::string::npos) << restored.message;
  // Lines that concern no single playground are recorded under an empty id.
  EXPECT_EQ(host.progress("").front(), "Stopping the playgrounds, then quitting …");
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/images/after.txt"), "after the backup\n");
  EXPECT_FALSE(pgtest::exists(p.lockPath()));
  EXPECT_TRUE(pgtest::asideFolders(p.Dir).empty());
  // By the process table: no server of either playground runs.
  for (const std::string& id : {held, other}) {
    // The process table is asked in addition to the playground's records, so a server that the
    // records have lost would also be found.
    EXPECT_TRUE(pgtest::processesIn(playground(id).Dir).empty()) << id;
    EXPECT_TRUE(pids(id).empty()) << id;
  }
  // Nothing new starts while quitting.
  Answer late = app->Start(other, false);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.message, "the application is quitting: no new action starts");
}

}  // namespace
}  // namespace pg::launcher
