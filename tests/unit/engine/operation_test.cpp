#include "engine/operation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/create.h"
#include "base/fs.h"
#include "base/json.h"
#include "engine/proc.h"
#include "support/run_folder.h"
#include "support/support.h"

namespace pg {
namespace {

class OperationTest : public pgtest::RunFolderTest {
 protected:
  void SetUp() override {
    RunFolderTest::SetUp();
    Config c;
    c.format = 1;
    c.id = p_.ID;
    c.name = "Test";
    c.start = "demo";
    c.release = "2026.1.0";
    c.created = now();
    c.state = state::kStopped;
    ASSERT_TRUE(p_.saveConfig(c));
    Credentials cr;
    cr.admin.username = "admin";
    cr.admin.email = "admin@example.invalid";
    cr.database = {"corvane", "corvane", "x", "y"};
    renewSecrets(cr);
    ASSERT_TRUE(writeJSON(p_.credentialsPath(), toJson(cr)));
  }
  Config record() {
    auto c = p_.Config();
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : Config{};
  }
};

TEST_F(OperationTest, OpenHoldsTheLockAndAnswersRecordAndCredentials) {
  auto opened = openForOperation(p_, "backup");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->lock.held());
  EXPECT_EQ(opened->config.id, p_.ID);
  ASSERT_TRUE(opened->credentials);
  EXPECT_EQ(opened->credentials->admin.username, "admin");

  auto second = openForOperation(p_, "start");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), 11) << "the lock is held";
}

// The check runs before anything else and its failure ends the opening;
// without credentials an opening that does not ask for them still works.
TEST_F(OperationTest, ChecksAndCredentialsFollowTheOptions) {
  OpenOptions refuse;
  refuse.check = [](const Config& c) -> Status { return fail(errorf("refused {}", c.id)); };
  auto refused = openForOperation(p_, "reset", refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refused " + p_.ID);

  std::filesystem::remove(p_.credentialsPath());
  auto needs = openForOperation(p_, "backup");
  EXPECT_FALSE(needs) << "the credentials are required by default";
  OpenOptions without;
  without.credentials = false;
  auto opened = openForOperation(p_, "reset", without);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->credentials);
}

// An interrupted operation that set data aside is recovered before the
// operation gets its record.
TEST_F(OperationTest, AnInterruptedJournalIsRecoveredFirst) {
  Config c = record();
  c.state = state::kCreating;
  c.operation = Operation{ulid("o", 19), "reset", now(), "files", "", "aside-0123"};
  ASSERT_TRUE(p_.saveConfig(c));
  auto opened = openForOperation(p_, "backup");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->config.operation);
  EXPECT_FALSE(record().operation);
}

TEST_F(OperationTest, TheGuardClosesAFailedJournalUnlessDismissed) {
  Config c = record();
  ASSERT_TRUE(begin(p_, c, "start", state::kStarting));
  {
    JournalGuard guard(p_, c);
    guard.dismiss();
  }
  EXPECT_TRUE(record().operation) << "a dismissed guard leaves the journal";
  {
    JournalGuard guard(p_, c);
    auto err = guard.failWith(Error::plain("port taken"));
    EXPECT_EQ(err.error().text(), "port taken");
  }
  Config after = record();
  EXPECT_FALSE(after.operation);
  EXPECT_EQ(after.state, state::kFailed);

  ASSERT_TRUE(begin(p_, c, "start", state::kStarting));
  { JournalGuard guard(p_, c); }  // an early return: the guard goes armed
  EXPECT_FALSE(record().operation);
  EXPECT_EQ(record().state, state::kFailed);
}

// A library's exception inside the failure path (the process table read as a
// process ends, an allocation) is one more failure of it: the record still
// tells of the failure, the journal is closed or kept as the undo says, and
// nothing escapes the guard, least of all from its destructor while another
// exception unwinds.
TEST_F(OperationTest, AnExceptionInsideTheFailurePathStillClosesTheJournal) {
  Config c = record();
  {
    pgtest::ScopedEnv hook("CORVANE_PLAYGROUND_DEBUG_THROW", "stop-processes");
    ASSERT_TRUE(begin(p_, c, "start", state::kStarting));
    JournalGuard guard(p_, c);
    std::optional<std::unexpected<Error>> err;
    EXPECT_NO_THROW(err.emplace(guard.failWith(Error::plain("port taken"))));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->error().text(), "port taken");
    ASSERT_NE(err->error().cause(), nullptr) << "what the failure path met stays below it";
    EXPECT_EQ(err->error().cause()->text(),
              "servers of playground " + p_.ID +
                  R"( may still run: exception requested for testing at "stop-processes")");
  }
  EXPECT_FALSE(record().operation);
  EXPECT_EQ(record().state, state::kFailed);

  // The destructor of a guard left armed by an exception runs the failure
  // path while that exception unwinds; a second one would end the process.
  ASSERT_TRUE(begin(p_, c, "start", state::kStarting));
  {
    pgtest::ScopedEnv hook("CORVANE_PLAYGROUND_DEBUG_THROW", "stop-processes");
    EXPECT_THROW(
        {
          JournalGuard guard(p_, c);
          throw std::runtime_error("thrown by the operation");
        },
        std::runtime_error);
  }
  EXPECT_FALSE(record().operation);
  EXPECT_EQ(record().state, state::kFailed);

  // A put back that throws failed to put back: the journal naming the aside
  // folder stays for the next recovery.
  const Config before = record();
  ASSERT_TRUE(begin(p_, c, "reset", state::kCreating));
  c.operation->aside = "aside-o1";
  {
    JournalGuard guard(p_, c);
    guard.undoWith(Undo{before, []() -> Status { throw std::runtime_error("no handle left"); },
                        [](const Error& err, const Status& back) {
                          return back ? err : err.wrapf("kept ({})", back.error().text());
                        }});
    auto err = guard.failWith(Error::plain("build failed"));
    EXPECT_EQ(err.error().text(), "kept (no handle left): build failed");
  }
  Config after = record();
  EXPECT_EQ(after.state, state::kFailed);
  ASSERT_TRUE(after.operation);
  EXPECT_EQ(after.operation->aside, "aside-o1");
}

// An operation that replaces the data in place undoes itself on failure:
// the record from before comes back, resting as the put-back data makes it,
// or "failed" with the journal that names the aside folder when putting back
// fails, so that the next recovery tries again.
TEST_F(OperationTest, AGuardWithAnUndoPutsTheRecordFromBeforeBack) {
  const std::string marker = p_.siteDir() + "/.corvane-release";
  struct Case {
    bool putBack, siteBack;
    const char* state;
    bool journal;
    const char* text;
    bool keepCurrent = false;  // the undo keeps the journal as it is at the failure
  };
  const Case cases[] = {
      {true, true, state::kStopped, false, "undone: build failed"},
      {true, false, state::kFailed, false, "undone: build failed"},
      {false, false, state::kFailed, true, "kept (no room): build failed"},
      {true, true, state::kStopped, false, "undone: build failed", true},
      {false, false, state::kFailed, true, "kept (no room): build failed", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    std::filesystem::remove(marker);
    Config before = record();
    before.name = "Before";
    Config c = before;
    c.name = "During";
    ASSERT_TRUE(begin(p_, c, "reset", state::kCreating));
    c.operation->aside = "aside-o1";
    const Operation journal = *c.operation;
    int calls = 0;
    {
      JournalGuard guard(p_, c);
      guard.undoWith(Undo{before,
                          [&]() -> Status {
                            ++calls;
                            if (k.siteBack) pgtest::writeFile(marker, "2026.1.0\n");
                            return k.putBack ? ok() : fail(Error::plain("no room"));
                          },
                          [](const Error& err, const Status& back) {
                            return back ? err.wrapf("undone")
                                        : err.wrapf("kept ({})", back.error().text());
                          },
                          k.keepCurrent});
      c.operation->aside.clear();  // later than the registration
      c.operation->step = "web";
      auto err = guard.failWith(Error::plain("build failed"));
      EXPECT_EQ(err.error().text(), k.text);
    }
    EXPECT_EQ(calls, 1) << "the undo runs once";
    Config after = record();
    EXPECT_EQ(after.name, "Before");
    EXPECT_EQ(after.state, k.state);
    ASSERT_EQ(after.operation.has_value(), k.journal);
    if (k.journal) {
      EXPECT_EQ(after.operation->id, journal.id);
      EXPECT_EQ(after.operation->aside, k.keepCurrent ? "" : "aside-o1");
      EXPECT_EQ(after.operation->step, k.keepCurrent ? "web" : journal.step);
    }
    if (k.keepCurrent && !k.putBack) {
      // Its caller carries on with the record as the operation left it.
      EXPECT_EQ(c.name, "During");
      ASSERT_TRUE(c.operation);
      EXPECT_EQ(c.operation->step, "web");
    } else {
      EXPECT_EQ(c.name, "Before") << "the operation's record follows what was saved";
    }
  }

  // An early return with the undo registered undoes as well.
  Config before = record();
  Config c = before;
  ASSERT_TRUE(begin(p_, c, "reset", state::kCreating));
  bool undone = false;
  {
    JournalGuard guard(p_, c);
    guard.undoWith(Undo{before,
                        [&]() -> Status {
                          undone = true;
                          return ok();
                        },
                        [](const Error& err, const Status&) { return err; }});
  }
  EXPECT_TRUE(undone);
  EXPECT_FALSE(record().operation);
}

// The texts of a failure's chain, the failure itself first.
std::vector<std::string> chain(const Error& e) {
  std::vector<std::string> out;
  for (const Error* l = &e; l != nullptr; l = l->cause()) out.push_back(l->text());
  return out;
}

// What goes wrong on the failure path is said and kept below the
// operation's own failure, which stays the answer: a stop that left a
// server running, and a record that could not be written.
TEST_F(OperationTest, AnAbandonSaysWhatItsStopAndItsSaveCouldNotDo) {
  auto proc = spawn("db", pgtest::helperPath("sleeper"), {}, childEnv({}), p_.Dir, p_.log("db"));
  ASSERT_TRUE(proc) << proc.error().text();
  started_.push_back(proc->pid);
  ASSERT_TRUE(pg::record(p_, *proc));
  const std::string stopLine =
      "servers of playground " + p_.ID +
      " may still run: failure requested for testing at \"stop-processes\"";
  const std::string saveLine = "could not record the failure of playground " + p_.ID + ": ";
  struct Case {
    const char* name;
    bool stopFails, saveFails, undo;
  };
  const Case cases[] = {
      {"stop fails", true, false, false},
      {"both fail", true, true, false},
      {"both fail under an undo", true, true, true},
      {"save fails", false, true, false},  // last: its stop ends the server
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    said_.clear();
    Config c = record();
    const Config before = c;
    ASSERT_TRUE(begin(p_, c, "reset", state::kCreating));
    pgtest::ScopedEnv hook("CORVANE_PLAYGROUND_DEBUG_FAIL", k.stopFails ? "stop-processes" : "");
    // A folder where the record's temporary file goes fails every save.
    if (k.saveFails) std::filesystem::create_directory(p_.configPath() + ".tmp");
    Error answer;
    {
      JournalGuard guard(p_, c);
      if (k.undo)
        guard.undoWith(Undo{before, [] { return ok(); },
                            [](const Error& err, const Status&) { return err.wrapf("undone"); }});
      answer = guard.failWith(Error::plain("port taken")).error();
    }
    std::filesystem::remove(p_.configPath() + ".tmp");

    std::vector<std::string> lines = chain(answer);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), k.undo ? "undone: port taken" : "port taken");
    std::vector<std::string> expectSaid;
    if (k.stopFails) expectSaid.push_back(stopLine);
    if (k.saveFails) expectSaid.push_back("");
    ASSERT_EQ(said_.size(), expectSaid.size());
    for (size_t i = 0; i < said_.size(); ++i) {
      if (!expectSaid[i].empty()) {
        EXPECT_EQ(said_[i], expectSaid[i]);
      } else {
        EXPECT_EQ(said_[i].rfind(saveLine, 0), 0u) << said_[i];
      }
      // Each said line is also down the answer's chain, after the failure.
      EXPECT_NE(std::find(lines.begin() + 1, lines.end(), said_[i]), lines.end()) << said_[i];
    }
    EXPECT_EQ(ExitCode(&answer).code, 1) << "the operation's own failure decides the code";
    if (k.saveFails) {
      EXPECT_EQ(answer.sysErrno(), EISDIR);
      EXPECT_TRUE(record().operation) << "the unwritten close leaves the journal to recovery";
    } else {
      EXPECT_FALSE(record().operation);
    }
    EXPECT_EQ(proc->Alive(), k.stopFails) << "the hook leaves the server as a stuck stop would";
    ASSERT_TRUE(p_.saveConfig(before));
  }
  ASSERT_TRUE(stopProcesses(p_));
  EXPECT_FALSE(proc->Alive());
}

TEST_F(OperationTest, RestingStateFollowsCompleteness) {
  EXPECT_EQ(restingState(p_), state::kFailed);
  pgtest::writeFile(p_.siteDir() + "/.corvane-release", "2026.1.0\n");
  EXPECT_EQ(restingState(p_), state::kStopped);
}

TEST_F(OperationTest, AllocationMakesAFolderOfItsOwnWithItsLockHeld) {
  auto a = allocatePlayground(p_.env);
  ASSERT_TRUE(a) << a.error().text();
  auto b = allocatePlayground(p_.env);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->playground.Dir, b->playground.Dir);
  for (auto* x : {&*a, &*b}) {
    EXPECT_TRUE(isDir(x->playground.runDir()));
    EXPECT_TRUE(x->lock.held());
    EXPECT_TRUE(pgtest::exists(x->playground.lockPath()));
    EXPECT_EQ(dirName(x->playground.Dir), playgroundsDir(p_.env));
  }
}

}  // namespace
}  // namespace pg
