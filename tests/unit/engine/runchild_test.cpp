// runChild, tested with real children: sh, cat, sleep and the sleeper helper,
// whose --report-only writes its environment, folder, descriptors and signal
// state, and exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/platform/platform.h"
#include "support/support.h"

namespace pg::platform {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7) % 251);
  return s;
}

const std::string kBig = pattern(4 << 20);

ChildOptions withInput(std::string_view input) {
  ChildOptions o;
  o.input = input;
  return o;
}

// Whether this thread has SIGPIPE blocked or pending: a run must leave neither.
bool sigpipeLeftBehind() {
  sigset_t mask, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigpending(&pending);
  return sigismember(&mask, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
}

TEST(RunChild, FeedsAndDrainsTogetherWithoutDeadlock) {
  // Megabytes each way: both pipes fill long before either side is done, so
  // writing all input first (or reading all output first) would hang.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t outSize;
    size_t errSize;
  } cases[] = {
      {"cat echoes as it reads", {"-c", "cat"}, kBig.size(), 0},
      {"talks on stderr before reading",
       {"-c", "head -c 1048576 /dev/zero >&2; cat"},
       kBig.size(),
       1048576},
  };
  for (const auto& c : cases) {
    auto run = runChild("/bin/sh", c.args, {}, withInput(kBig));
    ASSERT_TRUE(run) << c.name << ": " << run.error().text();
    EXPECT_TRUE(run->succeeded()) << c.name << ": " << outcomeText(*run);
    EXPECT_EQ(run->inputTaken, kBig.size()) << c.name;
    EXPECT_EQ(run->inputError, 0) << c.name;
    ASSERT_EQ(run->out.size(), c.outSize) << c.name;
    EXPECT_TRUE(run->out == kBig) << c.name << ": output differs from input";
    EXPECT_EQ(run->err.size(), c.errSize) << c.name;
  }
}

// What the sleeper reports, after this process made sure it has things to
// leak: a descriptor and a pipe without close-on-exec, a signal ignored, one
// blocked, and a variable of its own.
class RunChildStart : public ::testing::Test {
 protected:
  void SetUp() override {
    leakedFd_ = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leakedFd_, 0);
    ASSERT_EQ(::pipe(leakedPipe_), 0);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ign, &oldUsr2_), 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask_), 0);
    ::setenv("PG_RUNCHILD_OWN", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("PG_RUNCHILD_OWN");
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2_, nullptr);
    ::close(leakedFd_);
    ::close(leakedPipe_[0]);
    ::close(leakedPipe_[1]);
  }

  pgtest::TempDir dir_;
  int leakedFd_ = -1;
  int leakedPipe_[2] = {-1, -1};
  struct sigaction oldUsr2_ {};
  sigset_t oldMask_;
};

TEST_F(RunChildStart, ExactlyTheGivenEnvironmentFolderAndDescriptorsWithDefaultSignals) {
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
  ChildOptions o;
  o.dir = dir_.path();
  auto run = runChild(pgtest::helperPath("sleeper"), {"--report-only"}, {"ONLY=1", "EMPTY="}, o);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(run->succeeded()) << outcomeText(*run) << run->err;
  // Nothing blocked or ignored either: the helper would say so. It stays in
  // this process's session and group.
  std::vector<std::string> want = {
      "env ONLY=1", "env EMPTY=", "cwd " + std::string(real), "stdin /dev/null", "fd 0",
      "fd 1",       "fd 2",       "session-leader no",        "group-leader no",
  };
  EXPECT_EQ(lines(run->out), want) << run->out;
}

TEST(RunChild, OutcomesAreDataNotErrors) {
  struct Case {
    std::string script;
    int exitCode;
    int signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: Terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: Killed"},
  };
  for (const auto& c : cases) {
    auto run = runChild("/bin/sh", {"-c", c.script}, {});
    ASSERT_TRUE(run) << c.script << ": " << run.error().text();
    EXPECT_EQ(run->exitCode, c.exitCode) << c.script;
    EXPECT_EQ(run->signal, c.signal) << c.script;
    EXPECT_FALSE(run->timedOut) << c.script;
    EXPECT_EQ(run->succeeded(), c.exitCode == 0) << c.script;
    EXPECT_EQ(outcomeText(*run), c.text) << c.script;
  }

  // Only a child that could not start is an error; a bare name is looked up.
  auto missing = runChild("/nonexistent/program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("start /nonexistent/program: "))
      << missing.error().text();
  auto bare = runChild("sh", {"-c", "exit 4"}, {});
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->exitCode, 4);
}

TEST(RunChild, StreamsAreCapturedMergedDiscardedOrCut) {
  const std::vector<std::string> both = {"-c", "echo out; echo err >&2"};
  struct Case {
    Output out;
    Output err;
    std::vector<std::string> args;
    size_t limit;
    std::string wantOut;
    std::string wantErr;
  } cases[] = {
      {Output::kCapture, Output::kCapture, both, SIZE_MAX, "out\n", "err\n"},
      {Output::kCapture, Output::kMerge, both, SIZE_MAX, "out\nerr\n", ""},
      {Output::kCapture, Output::kDiscard, both, SIZE_MAX, "out\n", ""},
      {Output::kDiscard, Output::kMerge, both, SIZE_MAX, "", ""},
      {Output::kDiscard, Output::kCapture, both, SIZE_MAX, "", "err\n"},
      // Past the cap output is still read, so the child finishes.
      {Output::kCapture,
       Output::kCapture,
       {"-c", "head -c 1000000 /dev/zero | tr '\\0' a; echo done >&2"},
       10,
       "aaaaaaaaaa",
       "done\n"},
  };
  for (const auto& c : cases) {
    ChildOptions o;
    o.out = c.out;
    o.err = c.err;
    o.captureLimit = c.limit;
    auto run = runChild("/bin/sh", c.args, {}, o);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_TRUE(run->succeeded()) << outcomeText(*run);
    EXPECT_EQ(run->out, c.wantOut) << c.args.back();
    EXPECT_EQ(run->err, c.wantErr) << c.args.back();
  }
}

TEST(RunChild, AChildThatStopsReadingCostsNoSigpipe) {
  struct Case {
    std::vector<std::string> args;
    std::string wantOut;
  } cases[] = {
      {{"-c", "exit 0"}, ""},
      {{"-c", "head -c 10"}, kBig.substr(0, 10)},
      {{"-c", "exec 0<&-; sleep 0.05"}, ""},
  };
  for (const auto& c : cases) {
    auto run = runChild("/bin/sh", c.args, {}, withInput(kBig));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_TRUE(run->succeeded()) << c.args.back() << ": " << outcomeText(*run);
    EXPECT_EQ(run->out, c.wantOut) << c.args.back();
    EXPECT_LT(run->inputTaken, kBig.size()) << c.args.back();
    EXPECT_EQ(run->inputError, EPIPE) << c.args.back();
    EXPECT_FALSE(sigpipeLeftBehind()) << c.args.back();
  }
}

TEST(RunChild, ASigpipePendingBeforeIsLeftForItsOwner) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeSet, &old), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  auto run = runChild("/bin/sh", {"-c", "exit 0"}, {}, withInput(kBig));
  ASSERT_TRUE(run) << run.error().text();
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 1);
  timespec zero{0, 0};
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(RunChild, TheTimeOutKillsAndReaps) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Output out;
    std::string_view input;
  } cases[] = {
      // The shell prints its number, then becomes the sleep.
      {"silent, output open", {"-c", "echo $$; exec sleep 600"}, Output::kCapture, {}},
      {"no pipes at all", {"-c", "exec sleep 600"}, Output::kDiscard, {}},
      {"never reads its input", {"-c", "echo $$; exec sleep 600"}, Output::kCapture, kBig},
      {"talks without pause", {"-c", "echo $$; exec yes"}, Output::kCapture, {}},
  };
  for (const auto& c : cases) {
    ChildOptions o;
    o.timeout = 200ms;
    o.out = c.out;
    o.input = c.input;
    o.captureLimit = 64;
    auto run = runChild("/bin/sh", c.args, {}, o);
    ASSERT_TRUE(run) << c.name << ": " << run.error().text();
    EXPECT_TRUE(run->timedOut) << c.name;
    EXPECT_EQ(run->signal, SIGKILL) << c.name;
    EXPECT_FALSE(run->succeeded()) << c.name;
    EXPECT_EQ(outcomeText(*run), "timed out") << c.name;
    if (c.out == Output::kCapture) {
      int pid = std::atoi(run->out.c_str());
      ASSERT_GT(pid, 0) << c.name << ": " << run->out;
      EXPECT_FALSE(processFacts(pid).exists) << c.name << ": still there (or a zombie)";
    }
  }

  // A child that ends in time is not touched.
  ChildOptions o;
  o.timeout = 60s;
  auto quick = runChild("/bin/sh", {"-c", "echo hi"}, {}, o);
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_FALSE(quick->timedOut);
  EXPECT_TRUE(quick->succeeded());
  EXPECT_EQ(quick->out, "hi\n");
}

TEST(RunProgram, TurnsTheOutcomeIntoAnError) {
  auto out = runProgram({"sh", "-c", "echo \"$PG_X\"; echo noise >&2"},
                        std::vector<std::string>{"PG_X=given"}, true);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "given\n");
  ::setenv("PG_RUNPROGRAM_OWN", "inherited", 1);
  auto own = runProgram({"sh", "-c", "echo \"$PG_RUNPROGRAM_OWN\""}, std::nullopt, true);
  ::unsetenv("PG_RUNPROGRAM_OWN");
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(*own, "inherited\n");

  auto failed = runProgram({"sh", "-c", "exit 5"}, std::nullopt, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sh exited with status 5");
  auto killed = runProgram({"sh", "-c", "kill -TERM $$"}, std::nullopt, false);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(), fmt::format("sh ended by signal {}", SIGTERM));
}

}  // namespace
}  // namespace pg::platform

namespace pg::platform {
namespace {

// A group of three forked children (a leader and two members), then the
// same group once all have ended: the members are listed exactly, zombies
// included, and an emptied group is empty.
// A server's child waits at its gate while the supervisor records it; any
// other thread's descriptor it held meanwhile would stay open: a pipe's
// reader would not see its end, a port held for the next server would stay
// bound. It keeps only what its program needs.
TEST(StartGated, TheWaitingChildHoldsNoDescriptorOfTheSupervisor) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sink, 0);
  auto gated = startGated("/bin/true", {}, {}, "", sink);
  ::close(sink);
  ASSERT_TRUE(gated) << gated.error().text();
  ::close(p[1]);
  pollfd end{p[0], POLLIN, 0};
  const bool ended = ::poll(&end, 1, 5000) == 1;
  EXPECT_TRUE(ended) << "the waiting child still holds the pipe's writing end";
  char c;
  if (ended) {
    EXPECT_EQ(::read(p[0], &c, 1), 0);
  }
  ::close(p[0]);
  ASSERT_TRUE(openGate(*gated, "/bin/true"));
  waitExit(gated->pid);
}

TEST(GroupMembers, ListsTheGroupWithItsZombiesAndNothingOnceItIsGone) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, i == 0 ? 0 : kids.front());
      char c;
      ::close(gate[1]);
      (void)!::read(gate[0], &c, 1);
      ::_exit(0);
    }
    ::setpgid(pid, i == 0 ? pid : kids.front());
    kids.push_back(pid);
  }
  const pid_t leader = kids.front();
  auto members = groupMembers(leader);
  ASSERT_TRUE(members);
  std::vector<int> want(kids.begin(), kids.end());
  std::sort(want.begin(), want.end());
  std::sort(members->begin(), members->end());
  EXPECT_EQ(*members, want);

  ::close(gate[0]);
  ::close(gate[1]);  // every child reads end of file and ends
  // Ended but not reaped yet: still members.
  for (pid_t pid : kids) {
    for (int i = 0; i < 500 && processFacts(pid).exists && !processFacts(pid).zombie; ++i)
      std::this_thread::sleep_for(2ms);
  }
  members = groupMembers(leader);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), kids.size());

  for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);
  members = groupMembers(leader);
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
}

}  // namespace
}  // namespace pg::platform
