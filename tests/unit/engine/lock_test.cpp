// The playground lock between real processes (tests/helpers/engine_lockholder
// takes it through the engine), stale and damaged locks, and the journal.
#include "engine/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>

#include "base/json.h"
#include "base/fs.h"
#include "engine/proc.h"
#include "support/run_folder.h"
#include "support/support.h"

namespace pg {
namespace {

using namespace std::chrono_literals;
using pgtest::helperPath;
using pgtest::TempDir;
using pgtest::waitFor;

// Tests the lock from both sides: the test process takes it directly, while holder() starts
// processes that take it through the engine and write their answer to a log. The tests wait for
// that answer before they act, since starting a process says nothing about when it has the lock.
class LockTest : public pgtest::RunFolderTest {
 protected:
  // Another process that takes the lock for `action`; its answer goes to its log.
  Process holder(std::string_view action, int n = 0) {
    // One log for each number, so that the answers of several holders do not mix.
    std::string log = p_.log(fmt::format("holder{}", n));
    auto proc = spawn("holder", helperPath("engine_lockholder"),
                      {home_.path(), p_.ID, std::string(action)}, childEnv({}), home_.path(), log);
    EXPECT_TRUE(proc) << (proc ? "" : proc.error().text());
    // An ASSERT cannot be used in a function that returns a value, so a failed start is reported
    // above and an empty Process is returned.
    if (!proc) return {};
    started_.push_back(proc->pid);
    return *proc;
  }
  std::string holderLog(int n = 0) { return pgtest::readFile(p_.log(fmt::format("holder{}", n))); }
};

TEST_F(LockTest, WritesTheCompleteRecordAndReleases) {
  auto held = lock(p_, "backup");
  ASSERT_TRUE(held) << held.error().text();
  auto [pid, started] = selfIdentity();
  // Compared byte for byte, so the tabs, the order of the members and the final newline are part
  // of the format. The doubled braces are fmt's way to write single ones.
  EXPECT_EQ(pgtest::readFile(p_.lockPath()),
            fmt::format("{{\n\t\"owner\": \"{}\",\n\t\"pid\": {},\n\t\"started\": \"{}\",\n\t"
                        "\"action\": \"backup\"\n}}\n",
                        launcherID(p_.env), pid, started));
  struct stat st;
  ASSERT_EQ(::stat(p_.lockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else is left behind in run/.
  std::vector<std::string> names;
  // Catches a temporary file left beside the lock once the record is complete.
  for (auto& e : std::filesystem::directory_iterator(p_.runDir()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"lock"});

  // The duty to remove the file moves along. If the old object kept it, its release would delete a
  // lock that is still held.
  Lock moved = std::move(*held);
  EXPECT_FALSE(held->held());
  held->release();  // a moved-from lock releases nothing
  EXPECT_TRUE(pgtest::exists(p_.lockPath()));
  // From here on moved holds nothing, so its destructor at the end of the test must not touch a
  // lock that someone else may have taken.
  moved.release();
  EXPECT_FALSE(pgtest::exists(p_.lockPath()));
  EXPECT_TRUE(said_.empty());

  {
    auto again = lock(p_, "start");
    ASSERT_TRUE(again);
  }
  EXPECT_FALSE(pgtest::exists(p_.lockPath()));  // released when it goes out of scope
}

TEST_F(LockTest, SameProcessAskingTwiceIsBusy) {
  auto first = lock(p_, "start");
  ASSERT_TRUE(first);
  // The lock is not recursive: its owner is alive and matches the record, so the same process is
  // refused like any other.
  auto second = lock(p_, "stop");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), 11);
  EXPECT_EQ(second.error().slug(), "busy");
  EXPECT_EQ(second.error().text(),
            fmt::format("playground pg-0123456789 is busy: start is running (pid {})", ::getpid()));
  // The failed attempt must leave the first one's file in place, though both come from the same
  // pid.
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(pgtest::exists(p_.lockPath()));
}

TEST_F(LockTest, LiveHolderMakesOthersBusyAndItsDeathLeavesAStaleLock) {
  Process h = holder("start");
  // Without this wait the test could take the lock before the holder does.
  ASSERT_TRUE(waitFor([&] { return holderLog() == "locked\n"; })) << holderLog();
  // Kept to show that a refused attempt does not rewrite the holder's record.
  std::string record = pgtest::readFile(p_.lockPath());

  auto busy = lock(p_, "backup");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), 11);
  EXPECT_EQ(ExitCode(&busy.error()).code, 11);
  EXPECT_EQ(busy.error().text(),
            fmt::format("playground pg-0123456789 is busy: start is running (pid {})", h.pid));
  EXPECT_EQ(pgtest::readFile(p_.lockPath()), record);  // untouched

  ::kill(h.pid, SIGKILL);
  // kill returns before the process has ended, and until then its lock still counts as live.
  // SIGKILL cannot be caught, so the holder has no chance to release the lock and leaves it
  // behind.
  ASSERT_TRUE(waitGone(h, 10s));
  auto taken = lock(p_, "backup");
  ASSERT_TRUE(taken) << taken.error().text();
  // The action and the pid come from the old record, so it has to be read before it is removed.
  EXPECT_EQ(said_, std::vector<std::string>{fmt::format(
                       "removed the stale lock of an interrupted \"start\" (supervisor pid {} no "
                       "longer runs)",
                       h.pid)});
  auto j = readJSON(p_.lockPath());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["pid"], ::getpid());
  EXPECT_EQ((*j)["action"], "backup");
}

TEST_F(LockTest, ProcessNumberReusedByAnotherProcessIsStale) {
  Json j = Json::object();
  j["owner"] = "x";
  j["pid"] = ::getpid();  // alive, but not the process that wrote the lock
  // Only this start time gives the record away; judged by its pid alone, the playground would stay
  // busy for as long as the test runs.
  j["started"] = "1.0";
  j["action"] = "update";
  ASSERT_TRUE(writeJSON(p_.lockPath(), j));
  auto taken = lock(p_, "start");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(said_, std::vector<std::string>{fmt::format(
                       "removed the stale lock of an interrupted \"update\" (supervisor pid {} no "
                       "longer runs)",
                       ::getpid())});
}

TEST_F(LockTest, DamagedLocksAreRemovedAsUnreadable) {
  // The contents fail at different points: the empty file and garbage are not JSON, {} and [1, 2]
  // hold no pid, 0 is not the number of a process, and "12" is a string. All of them get the same
  // message, since there is no pid to name.
  for (std::string content : {"", "garbage", "{}", "{\"pid\": 0, \"action\": \"start\"}",
                              "{\"pid\": \"12\"}", "[1, 2]"}) {
    // The messages would add up over the rounds. The lock itself needs no clearing, because taken
    // releases it at the end of each round.
    said_.clear();
    pgtest::writeFile(p_.lockPath(), content, 0600);
    auto taken = lock(p_, "start");
    ASSERT_TRUE(taken) << content << ": " << taken.error().text();
    EXPECT_EQ(said_, std::vector<std::string>{"removed an unreadable stale lock"}) << content;
  }
}

TEST_F(LockTest, LocksThatAreNoRegularFilesAreRemovedAsUnreadable) {
  TempDir elsewhere;
  // The target holds a pid and a start time, so following the link would find a readable record
  // instead of an unreadable lock.
  pgtest::writeFile(elsewhere / "lock", "{\"pid\": 12, \"started\": \"1.0\"}", 0600);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  std::vector<Case> cases = {
      // Opening a pipe for reading would wait for a writer that never comes.
      {"pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"socket",
       [](const std::string& at) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The path and its closing zero must fit into sun_path, a small fixed array, because the
         // copy below takes size() + 1 bytes.
         ASSERT_LT(at.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
         // bind creates the socket's file, and closing the descriptor does not remove it, so it
         // stays behind as the lock.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       }},
      // Removed itself; what it points to is left alone.
      {"link",
       [&](const std::string& at) { std::filesystem::create_symlink(elsewhere / "lock", at); }},
  };
  for (auto& c : cases) {
    said_.clear();
    c.make(p_.lockPath());
    auto taken = lock(p_, "start");
    ASSERT_TRUE(taken) << c.name << ": " << taken.error().text();
    EXPECT_EQ(said_, std::vector<std::string>{"removed an unreadable stale lock"}) << c.name;
    // The new record is really at the path, so the odd file was replaced and not just passed over.
    EXPECT_NE(pgtest::readFile(p_.lockPath()).find("\"action\": \"start\""), std::string::npos);
  }
  EXPECT_TRUE(pgtest::exists(elsewhere / "lock"));
}

TEST_F(LockTest, ALockThatKeepsComingBackGivesUpAfterFourAttempts) {
  // A lock that is a folder can be neither read nor removed.
  std::filesystem::create_directories(p_.lockPath());
  auto taken = lock(p_, "start");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), 1);
  EXPECT_EQ(taken.error().text(), "could not lock playground pg-0123456789");
  // One message for each attempt, so four messages prove four attempts. Without a limit, lock()
  // would try for ever on something it cannot remove.
  EXPECT_EQ(said_, std::vector<std::string>(4, "removed an unreadable stale lock"));
}

TEST_F(LockTest, RunFolderThatCannotBeMadeIsReported) {
  std::filesystem::remove_all(p_.runDir());
  pgtest::writeFile(p_.runDir(), "a file, not a folder");
  auto taken = lock(p_, "start");
  ASSERT_FALSE(taken);
  // A file stands where the folder should be; the errno of the failed call has to reach the
  // caller.
  EXPECT_EQ(taken.error().sysErrno(), ENOTDIR);
}

TEST_F(LockTest, OnlyOneOfManyProcessesGetsTheLock) {
  constexpr int kHolders = 6;
  // All are started before any answer is awaited, so that they compete for the lock.
  for (int i = 0; i < kHolders; ++i) holder("start", i);
  auto answered = [&](int i) { return !holderLog(i).empty(); };
  // The count is valid only once all six have answered. The winner must keep the lock until then,
  // or a later process could get it too and locked would be 2.
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < kHolders; ++i) {
      if (!answered(i)) return false;
    }
    return true;
  }));
  int locked = 0;
  for (int i = 0; i < kHolders; ++i) {
    std::string log = holderLog(i);
    if (log == "locked\n") {
      ++locked;
    } else {
      EXPECT_TRUE(std::regex_search(log, std::regex("^error 11 playground pg-0123456789 is busy: "
                                                    "start is running \\(pid [0-9]+\\)\n$")))
          << log;
    }
  }
  EXPECT_EQ(locked, 1);
}

// ---------------------------------------------------------------------------
// Journal

TEST_F(LockTest, JournalBeginStepFinish) {
  Config c;
  c.id = p_.ID;
  c.state = "stopped";
  ASSERT_TRUE(begin(p_, c, "start", "starting"));
  ASSERT_TRUE(c.operation);
  // An o and 19 digits or lower-case letters without i, l, o and u, which makes 20 characters.
  EXPECT_TRUE(std::regex_match(c.operation->id, std::regex("^o[0-9a-hjkmnp-tv-z]{19}$")))
      << c.operation->id;
  EXPECT_EQ(c.operation->name, "start");
  // The last argument of begin is the state, not the step: an operation starts at the step lock,
  // whatever its name.
  EXPECT_EQ(c.operation->step, "lock");
  EXPECT_TRUE(std::regex_match(c.operation->started,
                               std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")));
  EXPECT_EQ(p_.lastStep, "lock");
  EXPECT_EQ(p_.lastOperation, c.operation->id);
  // Read back from the disk, since recovery after a crash has only the file and not c.
  auto saved = p_.Config();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state, "starting");
  ASSERT_TRUE(saved->operation);
  EXPECT_EQ(saved->operation->id, c.operation->id);

  ASSERT_TRUE(step(p_, c, "database"));
  EXPECT_EQ(p_.lastStep, "database");
  saved = p_.Config();
  ASSERT_TRUE(saved && saved->operation);
  EXPECT_EQ(saved->operation->step, "database");

  // Clears the operation in the caller's config as well as in the file, so that a later save of c
  // cannot bring it back.
  ASSERT_TRUE(finish(p_, c, "running"));
  EXPECT_FALSE(c.operation);
  auto j = readJSON(p_.configPath());
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["operation"].is_null());
  EXPECT_EQ((*j)["state"], "running");
}

TEST_F(LockTest, JournalSaveFailures) {
  // A folder where the record belongs makes every save fail.
  std::filesystem::create_directories(p_.configPath());
  Config c;
  EXPECT_FALSE(begin(p_, c, "update", "updating"));
  // A step that cannot be journaled is the operation's failure, with the
  // errno of the write kept; memory still says where the operation is.
  auto s = step(p_, c, "install");
  ASSERT_FALSE(s);
  // rfind with position 0 looks only at the start of the text, so 0 means that it begins with
  // this; the system's own message may follow.
  EXPECT_EQ(s.error().text().rfind(
                "could not record the step \"install\" of playground " + p_.ID + ": ", 0),
            0u)
      << s.error().text();
  // EISDIR is the system's answer when a file is to be written where a folder stands.
  EXPECT_EQ(s.error().sysErrno(), EISDIR) << s.error().text();
  EXPECT_EQ(p_.lastStep, "install");
  // Both failed calls leave the operation in c, and this line relies on it.
  EXPECT_EQ(c.operation->step, "install");
  EXPECT_FALSE(finish(p_, c, "failed"));
}

TEST_F(LockTest, ReserveIsTwoMebibytesOfZerosThatHoldTheirSpace) {
  // Over an older, longer file of other bytes and mode, as a crash leaves one.
  pgtest::writeFile(p_.reservePath(), std::string(3 * 1024 * 1024, 'x'));
  ::chmod(p_.reservePath().c_str(), 0644);
  reserve(p_);
  std::string data = pgtest::readFile(p_.reservePath());
  // 2 * 1024 * 1024 bytes. Overwriting the older file without shortening it would leave 3145728.
  EXPECT_EQ(data.size(), 2097152u);
  EXPECT_EQ(data.find_first_not_of('\0'), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(p_.reservePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Not a sparse file: its blocks are taken from the disk's free space.
  EXPECT_GE(static_cast<long long>(st.st_blocks) * 512, 2097152LL);
  EXPECT_FALSE(pathExists(p_.reservePath() + ".tmp"));
}

}  // namespace
}  // namespace pg
