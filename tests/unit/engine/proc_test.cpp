// Process supervision, tested with real children: the helper programs in
// tests/helpers stand in for the servers (one exits at once, one ignores
// SIGTERM, one forks titled workers, one sleeps, one writes lines).
#include "engine/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "base/json.h"
#include "base/fs.h"
#include "engine/platform/platform.h"
#include "support/run_folder.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::ScopedEnv;

using namespace std::chrono_literals;
using pgtest::helperPath;
using pgtest::TempDir;
using pgtest::waitFor;

// /proc names a program by its resolved path, so expected paths are resolved the same way. A path
// that cannot be resolved comes back unchanged.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// A last line without its line feed is still returned, and a closing line feed adds no empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Starts helper children in the playground folder and tracks them for the end.
class ProcTest : public pgtest::RunFolderTest {
 protected:
  // The child's output goes to the log of its role, which is where logHas looks. A failed start
  // tracks nothing, as there is no pid. Logs are appended to, so two children of one role in the
  // same test would share their "ready" line; give each its own role.
  Result<Process> start(std::string_view role, const std::string& helper,
                        const std::vector<std::string>& args = {}) {
    auto proc = spawn(role, helperPath(helper), args, childEnv({}), p_.Dir, p_.log(role));
    if (proc) started_.push_back(proc->pid);
    return proc;
  }
  // Starts a helper that says "ready" and waits until it has.
  Process startReady(std::string_view role, const std::string& helper,
                     const std::vector<std::string>& args = {}) {
    // This uses EXPECT because the ASSERT macros return without a value and do not compile here.
    // After a failure the caller goes on with an empty Process.
    auto proc = start(role, helper, args);
    EXPECT_TRUE(proc) << (proc ? "" : proc.error().text());
    if (!proc) return {};
    EXPECT_TRUE(waitFor([&] { return logHas(role, "ready\n"); }));
    return *proc;
  }
  // Callers include the line feed in the text they look for, so that a half-written line does not
  // count.
  bool logHas(std::string_view role, const std::string& text) {
    return pgtest::readFile(p_.log(role)).find(text) != std::string::npos;
  }
  // For children that did not come through start: those of a direct spawn and those whose pid was
  // read from a file or log.
  void track(int pid) { started_.push_back(pid); }
};

// ---------------------------------------------------------------------------
// Starting

TEST_F(ProcTest, SpawnGivesTheChildExactlyItsEnvironmentFolderSessionAndLog) {
  // A descriptor without close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // Content from before the start, to show below that spawn appends to a log instead of replacing
  // it.
  pgtest::writeFile(p_.log("db"), "earlier line\n", 0600);
  // Started through a link, so that the recorded program can be told apart from the path that was
  // asked for.
  std::string link = home_ / "bin/sleeper-link";
  std::filesystem::create_directories(home_ / "bin");
  std::filesystem::create_symlink(helperPath("sleeper"), link);

  // Runs in the tmp folder rather than in p_.Dir, so the reported folder must come from this
  // argument. The three entries are the whole environment, one of them with an empty value.
  auto proc = spawn("db", link, {"--report"}, {"A=1", "PATH=/usr/bin:/bin", "B="}, p_.tmpDir(),
                    p_.log("db"));
  ::close(leaky);
  ASSERT_TRUE(proc) << proc.error().text();
  track(proc->pid);
  ASSERT_TRUE(waitFor([&] { return logHas("db", "ready\n"); }));

  EXPECT_EQ(proc->role, "db");
  EXPECT_EQ(proc->exe, realPath(helperPath("sleeper")));
  // The start time is part of a process's identity, so what spawn returns has to equal what a
  // later look finds.
  EXPECT_EQ(proc->started, identify(proc->pid).started);
  EXPECT_TRUE(proc->Alive());

  // Splits the helper's report by prefix. Whatever has none lands in other, including the line
  // that was in the log before.
  std::vector<std::string> envs, fds, other;
  for (auto& l : lines(pgtest::readFile(p_.log("db")))) {
    if (l.rfind("env ", 0) == 0) {
      envs.push_back(l.substr(4));
    } else if (l.rfind("fd ", 0) == 0) {
      fds.push_back(l.substr(3));
    } else {
      other.push_back(l);
    }
  }
  EXPECT_EQ(envs, (std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin", "B="}));
  // leaky stayed open in this process until spawn had returned, so an inherited copy would be
  // listed as a further number.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  // The earlier line comes first, which shows the appending. The child leads a session and a
  // process group of its own, which is what later lets its workers be found by group.
  EXPECT_EQ(other, (std::vector<std::string>{"earlier line", "cwd " + realPath(p_.tmpDir()),
                                             "stdin /dev/null", "session-leader yes",
                                             "group-leader yes", "ready"}));
  struct stat st;
  ASSERT_EQ(::stat(p_.log("db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProcTest, SpawnFailuresNameTheRoleOrTheLog) {
  // A program that cannot be run is reported by spawn itself, with the system's error number,
  // rather than as a child that ended.
  auto missing = spawn("web", home_ / "no-such-program", {}, childEnv({}), p_.Dir, p_.log("web"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "web: start " + (home_ / "no-such-program") + ": No such file or directory");
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  // Here the program exists and the log's folder does not; the start fails as well instead of
  // running a child without a log.
  auto noLog =
      spawn("web", helperPath("sleeper"), {}, childEnv({}), p_.Dir, home_ / "no-folder/web.log");
  ASSERT_FALSE(noLog);
  EXPECT_EQ(noLog.error().sysErrno(), ENOENT);

  // A script runs as its interpreter, never as the program asked for.
  std::string script = home_ / "script";
  // The kernel runs /bin/sh for this file, so the child's program does not match the one asked
  // for. The sleep keeps it running for 5 seconds, so the answer does not come from the script
  // having finished.
  pgtest::writeFile(script, "#!/bin/sh\nsleep 5\n", 0755);
  auto notIt = spawn("php", script, {}, childEnv({}), p_.Dir, p_.log("php"));
  ASSERT_FALSE(notIt);
  EXPECT_EQ(notIt.error().text(), "php ended right after its start (see " + p_.log("php") + ")");
}

TEST_F(ProcTest, ChildThatExitsAtOnceIsReportedWithItsLog) {
  auto proc = start("db", "exitnow");
  // Two outcomes are right, depending on how fast the child ends: spawn already notices, or it
  // returns a process that is gone by the time someone waits for it.
  if (!proc) {
    EXPECT_EQ(proc.error().text(), "db ended right after its start (see " + p_.log("db") + ")");
    return;
  }
  // It may still have been running when it was identified; then the wait for
  // readiness reports it, with what it wrote.
  auto s = await(p_, *proc, "the database", 90s, p_.log("db"), 14, "database-failed",
                 [] { return false; });
  // The probe answers false each time, so the wait can end just by the child's death or after 90
  // seconds. Code and slug are the ones passed in by the caller.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 14);
  EXPECT_EQ(s.error().text(), "the database ended while starting; last lines of " + p_.log("db") +
                                  ":\nexitnow: unknown option --bogus");
}

TEST_F(ProcTest, SpawnedChildIsReapedOnceItEnds) {
  // The test itself does not wait for this child: collecting it is up to the code behind spawn.
  Process proc = startReady("web", "sleeper");
  ::kill(proc.pid, SIGKILL);
  // Reaped: the number disappears from /proc instead of lingering as a zombie.
  EXPECT_TRUE(waitFor([&] { return !pathExists(fmt::format("/proc/{}", proc.pid)); }));
}

// ---------------------------------------------------------------------------
// Identity

TEST_F(ProcTest, ZombieIsNotAlive) {
  // Forked directly, because a child of spawn is collected when it ends. This one stays a zombie
  // until the waitpid at the end of the test.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  // In /proc/PID/stat the state letter follows the program name in parentheses, so ") Z " marks a
  // zombie.
  ASSERT_TRUE(waitFor([&] {
    auto stat = pgtest::readFile(fmt::format("/proc/{}/stat", pid));
    return stat.find(") Z ") != std::string::npos;
  }));
  EXPECT_FALSE(identify(pid).found);
  Process proc{"db", pid, "whatever", "/x/engine_tests"};
  EXPECT_FALSE(proc.Alive());
  ::waitpid(pid, nullptr, 0);
}

// A child that is ending: its command line reads as empty while it is a
// zombie and once it is reaped, never as a fault.
void expectNoCommandLineOnceGone(pid_t pid) {
  // The zombie state has to be reached first; before that the child may still show a command line.
  ASSERT_TRUE(waitFor([&] {
    auto stat = pgtest::readFile(fmt::format("/proc/{}/stat", pid));
    return stat.find(") Z ") != std::string::npos;
  }));
  // Checked on both sides of the waitpid: first the entry in /proc still exists but has no
  // content, afterwards the entry is gone. Both must read the same.
  EXPECT_EQ(platform::commandLine(pid), "");
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(platform::commandLine(pid), "");
}

// The look for strays reads the command line of every process of the
// machine while processes come and go: one that ends, as a zombie or reaped,
// has an empty command line, never a failure.
TEST_F(ProcTest, CommandLineOfAProcessThatEndsIsEmpty) {
  // The counterpart to the empty results below: a process that is running does have a command
  // line.
  EXPECT_NE(platform::commandLine(::getpid()).find("engine_tests"), std::string::npos);
  // The pipe holds the child in its read, so that its command line can be looked at while it is
  // surely alive.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ends when the parent closes its end of the gate.
    ::close(gate[1]);
    // The child's copy of the write end had to be closed first: as long as it is open, the read
    // does not see the end of the pipe.
    char c;
    (void)!::read(gate[0], &c, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  // A fork without an exec keeps the arguments of its parent, so the two command lines are equal.
  EXPECT_EQ(platform::commandLine(pid), platform::commandLine(::getpid()));
  ::close(gate[1]);
  expectNoCommandLineOnceGone(pid);
}

// A command line longer than one read is read whole; once the process is
// gone (a zombie's, then a reaped one's) it reads as empty, never as a fault.
TEST_F(ProcTest, CommandLineIsReadWholeAndEmptyOnceTheProcessIsGone) {
  // Arguments after the command text become the shell's $0 and $1. They do not change what it runs
  // and just make the command line longer, here 25 + 6000 bytes.
  const std::string tail(6000, 'x');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sh", "/bin/sh", "-c", "sleep 30", "name", tail.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The kernel separates arguments with zero bytes, and commandLine gives blanks instead. So
  // "sleep 30", a single argument, looks like two here.
  const std::string want = "/bin/sh -c sleep 30 name " + tail;
  // Polled, because between fork and exec the child still shows the command line of the test
  // program.
  EXPECT_TRUE(waitFor([&] { return platform::commandLine(pid) == want; }))
      << platform::commandLine(pid).substr(0, 80);
  ::kill(pid, SIGKILL);
  expectNoCommandLineOnceGone(pid);
}

TEST_F(ProcTest, IdentityOfLiveProcesses) {
  // Not found, whatever runs there: 1 is the system's first process, and for kill 0 and negative
  // numbers mean whole process groups.
  EXPECT_FALSE(identify(0).found);
  EXPECT_FALSE(identify(1).found);
  EXPECT_FALSE(identify(-5).found);

  // Start times are compared as text, so the two ways of asking must agree to the last digit.
  auto [pid, started] = selfIdentity();
  EXPECT_EQ(pid, ::getpid());
  Identity self = identify(pid);
  ASSERT_TRUE(self.found);
  EXPECT_EQ(self.started, started);
  EXPECT_EQ(self.exe, realPath("/proc/self/exe"));
  // Seconds, a full stop and unpadded microseconds.
  ASSERT_NE(started.find('.'), std::string::npos);
  EXPECT_EQ(started.find_first_not_of("0123456789."), std::string::npos);
  std::string usec = started.substr(started.find('.') + 1);
  EXPECT_FALSE(usec.empty());
  // Unpadded means that 7 seconds and 5000 microseconds read "7.5000", not "7.005000". A leading
  // zero can therefore stand only alone, as in "7.0".
  EXPECT_TRUE(usec == "0" || usec[0] != '0') << started;
}

TEST_F(ProcTest, RecordMatchesOnlyTheSameStartAndProgram) {
  Process proc = startReady("db", "sleeper");
  struct Case {
    std::string started;
    std::string exe;
    bool alive;
  };
  // The start time must match exactly, while of the program's path just the file name counts.
  // Adding a digit turns a start of "12.34" into "12.341", which is another process.
  std::vector<Case> cases = {
      {proc.started, proc.exe, true},
      {proc.started, "/elsewhere/moved/sleeper", true},  // the application was moved
      {proc.started, "/x/mariadbd", false},
      {proc.started + "1", proc.exe, false},  // number reused by a later process
      {"1.0", proc.exe, false},
  };
  for (auto& c : cases) {
    // All cases use the number of the one running child, so the outcome depends on start time and
    // path alone.
    Process r{"db", proc.pid, c.started, c.exe};
    EXPECT_EQ(r.Alive(), c.alive) << c.started << " " << c.exe;
  }
}

TEST_F(ProcTest, ReplacedProgramIsNotTheRecordedOne) {
  std::string copy = home_ / "sleeper";
  // A copy of its own, as the program's file is deleted below while other tests still need the
  // helper.
  std::filesystem::copy_file(helperPath("sleeper"), copy);
  ::chmod(copy.c_str(), 0755);
  auto proc = spawn("db", copy, {}, childEnv({}), p_.Dir, p_.log("db"));
  ASSERT_TRUE(proc) << proc.error().text();
  track(proc->pid);
  ASSERT_TRUE(proc->Alive());
  ::unlink(copy.c_str());
  // Deleting the file does not end the process. It is still found, but Linux adds " (deleted)" to
  // its path, so the file name differs and the record no longer counts as alive.
  Identity now = identify(proc->pid);
  ASSERT_TRUE(now.found);
  EXPECT_EQ(now.exe, proc->exe + " (deleted)");
  EXPECT_FALSE(samePath(now.exe, proc->exe));
  EXPECT_FALSE(proc->Alive());
}

TEST(SameProgram, PathsAndFileNames) {
  struct Case {
    std::string current, recorded;
    bool samePath, sameProgram;
  };
  // samePath tidies both paths as text: "/a//b/./c/../mariadbd" becomes "/a/b/mariadbd", though no
  // such files exist. sameProgram is wider and compares the last part of the path, so an
  // application that was moved still matches.
  std::vector<Case> cases = {
      {"/a/b/mariadbd", "/a/b/mariadbd", true, true},
      {"/a//b/./c/../mariadbd", "/a/b/mariadbd", true, true},
      {"/A/x/mariadbd", "/B/y/mariadbd", false, true},
      {"", "/B/y/mariadbd", false, true},  // unreadable path: trusted by start time
      {"/a/b/caddy", "/a/b/mariadbd", false, false},
      {"/a/b/mariadbd (deleted)", "/a/b/mariadbd", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(samePath(c.current, c.recorded), c.samePath) << c.current;
    EXPECT_EQ(sameProgram(c.current, c.recorded), c.sameProgram) << c.current;
  }
}

// ---------------------------------------------------------------------------
// Records

TEST_F(ProcTest, RecordsRoundTripAndBadOnesAreAbsent) {
  Process proc = startReady("php", "sleeper");
  ASSERT_TRUE(record(p_, proc));
  // The text is compared byte for byte: key order, tabs and the closing line feed are part of the
  // format. Doubled braces are fmt's way of writing a single one.
  EXPECT_EQ(
      pgtest::readFile(p_.pidPath("php")),
      fmt::format("{{\n\t\"role\": \"php\",\n\t\"pid\": {},\n\t\"started\": \"{}\",\n\t\"exe\": "
                  "\"{}\"\n}}\n",
                  proc.pid, proc.started, proc.exe));
  auto back = process(p_, "php");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, proc.pid);
  EXPECT_EQ(back->started, proc.started);
  EXPECT_EQ(back->exe, proc.exe);
  EXPECT_EQ(alive(p_), 1);

  // Valid JSON with an impossible number, and then no JSON at all: both count as no record, not as
  // an error, and leave the count of live roles at one.
  pgtest::writeFile(p_.pidPath("web"), "{\"role\":\"web\",\"pid\":0}");
  pgtest::writeFile(p_.pidPath("db"), "not json");
  EXPECT_FALSE(process(p_, "web"));
  EXPECT_FALSE(process(p_, "db"));
  EXPECT_EQ(alive(p_), 1);

  // The status has the same keys in the same order as the record, followed by alive, but stands on
  // a single line.
  Json status = toJson(ProcessStatus{proc, true});
  EXPECT_EQ(status.dump(), fmt::format("{{\"role\":\"php\",\"pid\":{},\"started\":\"{}\",\"exe\":"
                                       "\"{}\",\"alive\":true}}",
                                       proc.pid, proc.started, proc.exe));
}

// ---------------------------------------------------------------------------
// Waiting for readiness

TEST_F(ProcTest, AwaitReportsADyingServiceWithTheLastTwelveLines) {
  auto proc = start("db", "lines", {"20", "hold"});
  ASSERT_TRUE(proc) << proc.error().text();
  // Counts how often await asks, to show that a dead service is not asked again.
  int probes = 0;
  auto s = await(p_, *proc, "the database", 90s, p_.log("db"), 14, "database-failed", [&] {
    // The service dies during its first probe.
    if (++probes == 1) {
      EXPECT_TRUE(waitFor([&] { return logHas("db", "line 20\n"); }));
      ::kill(proc->pid, SIGKILL);
      // The probe returns only when the process is gone, so await's next look at it must find it
      // dead.
      EXPECT_TRUE(waitFor([&] { return !proc->Alive(); }));
    }
    return false;
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(s.error().code(), 14);
  EXPECT_EQ(s.error().slug(), "database-failed");
  std::string tail;
  // The last 12 of 20 lines begin at 20 - 12 + 1 = 9. The first has no line feed in front and the
  // last none behind.
  for (int i = 9; i <= 20; ++i) tail += fmt::format("{}line {}", i == 9 ? "" : "\n", i);
  EXPECT_EQ(s.error().text(),
            "the database ended while starting; last lines of " + p_.log("db") + ":\n" + tail);
}

TEST_F(ProcTest, AwaitAnswersReadyOrTimesOut) {
  Process proc = startReady("web", "sleeper");
  int probes = 0;
  // The first two answers are false and the third is true; the count below shows that await stops
  // asking at that point.
  EXPECT_TRUE(await(p_, proc, "the site", 90s, p_.log("web"), 13, "not-ready",
                    [&] { return ++probes == 3; }));
  EXPECT_EQ(probes, 3);

  // With no time at all the wait gives up although the process is alive. The message then points
  // to the log instead of quoting it.
  auto s = await(p_, proc, "the site", 0s, p_.log("web"), 13, "not-ready", [] { return false; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 13);
  EXPECT_EQ(s.error().slug(), "not-ready");
  EXPECT_EQ(s.error().text(), "the site was not ready after 0s; see " + p_.log("web"));
}

TEST(LogTail, KeepsTheLastLines) {
  TempDir d;
  struct Case {
    std::string content;
    int n;
    std::string tail;
  };
  // One byte more than 1 MiB, for the case of the over-long line below.
  std::string huge(1024 * 1024 + 1, 'x');
  // Carriage returns are dropped and fewer lines than asked for are no error. In the last case "b"
  // is lost, since nothing behind the over-long line is read.
  std::vector<Case> cases = {
      {"a\nb\nc\n", 2, "b\nc"},
      {"a\nb\nc\n", 12, "a\nb\nc"},
      {"a\r\nb", 12, "a\nb"},  // a last line without its line feed still counts
      {"", 12, ""},
      {"a\n" + huge + "\nb\n", 12, "a"},  // reading ends at an over-long line
  };
  for (auto& c : cases) {
    pgtest::writeFile(d / "log", c.content);
    // Shows just the first 20 characters on failure, because one of the contents is over a
    // megabyte long.
    EXPECT_EQ(logTail(d / "log", c.n), c.tail) << c.content.substr(0, 20);
  }
  EXPECT_EQ(logTail(d / "missing", 12), "");
  // Opening a pipe without a writer normally blocks, so a pipe in the place of a log could hang
  // whoever wants its tail.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(logTail(d / "pipe", 12), "");  // returns at once
}

// ---------------------------------------------------------------------------
// Environment, sockets, folders

TEST(ChildEnv, OnlyTheListedUserVariablesThenPathThenExtras) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  // A null removes the variable, while an empty string leaves it set. The names that may pass are
  // all pinned here, so the result does not depend on the machine the test runs on.
  env.set("USER", nullptr);
  env.set("LOGNAME", "u");
  env.set("LANG", "");  // set but empty still passes
  env.set("SystemRoot", nullptr);
  env.set("SYSTEMROOT", nullptr);
  env.set("windir", nullptr);
  env.set("USERPROFILE", nullptr);
  env.set("LOCALAPPDATA", nullptr);
  env.set("APPDATA", nullptr);
  env.set("ComSpec", nullptr);
  env.set("NUMBER_OF_PROCESSORS", "8");
  // Not on the list, so it must be missing from the result.
  env.set("SECRET_TOKEN", "x");
  // The inherited value is not passed on either; the child gets the fixed path.
  env.set("PATH", "/opt/evil:/usr/bin");
  // The order is checked as well: inherited variables in the order of the list, then PATH, then
  // the extras as given.
  EXPECT_EQ(
      childEnv({"TMPDIR=/t", "A=b"}),
      (std::vector<std::string>{"HOME=/home/u", "LOGNAME=u", "LANG=", "NUMBER_OF_PROCESSORS=8",
                                "PATH=/usr/bin:/bin", "TMPDIR=/t", "A=b"}));
}

TEST(ChildEnv, AnExtraUserVariableTakesTheInheritedPlaceOnce) {
  ScopedEnv env;
  // Clears the other names on the list, so that just HOME and LOGNAME can be inherited. HOME is
  // set anew for each case.
  for (const char* n : {"USER", "LANG", "SystemRoot", "SYSTEMROOT", "windir", "USERPROFILE",
                        "LOCALAPPDATA", "APPDATA", "ComSpec", "NUMBER_OF_PROCESSORS"})
    env.set(n, nullptr);
  env.set("LOGNAME", "u");
  struct Case {
    const char* name;
    const char* home;  // the supervisor's HOME, or unset
    std::vector<std::string> extra;
    std::vector<std::string> want;
  };
  // An extra replaces an inherited variable when the name before its equals sign is the same. It
  // then moves to that variable's place, even if HOME comes last among the extras or was not set
  // at all. HOMEPAGE and a bare HOME do not qualify and stay at the end.
  const Case cases[] = {
      {"replaced in place",
       "/home/u",
       {"HOME=/pg/tmp", "TMPDIR=/t"},
       {"HOME=/pg/tmp", "LOGNAME=u", "PATH=/usr/bin:/bin", "TMPDIR=/t"}},
      {"given where the supervisor has none",
       nullptr,
       {"TMPDIR=/t", "HOME=/pg/tmp"},
       {"HOME=/pg/tmp", "LOGNAME=u", "PATH=/usr/bin:/bin", "TMPDIR=/t"}},
      {"a longer name is no override",
       "/home/u",
       {"HOMEPAGE=x"},
       {"HOME=/home/u", "LOGNAME=u", "PATH=/usr/bin:/bin", "HOMEPAGE=x"}},
      {"a name without a value is no override",
       "/home/u",
       {"HOME"},
       {"HOME=/home/u", "LOGNAME=u", "PATH=/usr/bin:/bin", "HOME"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("HOME", c.home);
    EXPECT_EQ(childEnv(c.extra), c.want);
  }
}

// The first 12 hex digits of the SHA-256, calculated by the system's own tool so that the expected
// names do not rest on the code under test. The text goes in through standard input without a line
// feed.
std::string sha12(const std::string& text) {
  auto r = pgtest::run({"/usr/bin/sha256sum"}, {}, text);
  return r.out.substr(0, 12);
}

TEST(SocketPath, StaysInRunUpTo100BytesThenMovesToAShortFolder) {
  // The folder names are kept to one letter because their length counts against the limits tested
  // here.
  TempDir base("s");
  ScopedEnv env;
  TempDir tmp("t");
  env.set("TMPDIR", tmp.path().c_str());
  // "<Dir>/run/db.sock" is Dir + 12 bytes.
  std::string dir100 = base.path() + "/" + std::string(100 - 12 - base.path().size() - 1, 'a');
  // With a base of 20 bytes, for example, the name gets 67 letters: 20 + 1 + 67 = 88, and the 12
  // of "/run/db.sock" make it 100, the longest path that stays in the run folder.
  ASSERT_EQ((dir100 + "/run/db.sock").size(), 100u);
  Playground p;
  p.Dir = dir100;
  EXPECT_EQ(socketPath(p, "db"), dir100 + "/run/db.sock");

  // One byte more, 101 in all, moves the socket. Its new name carries a hash of the playground's
  // folder, since many playgrounds can share the short folder.
  p.Dir = dir100 + "b";
  std::string folder = fmt::format("{}/corvane-pg-{}", tmp.path(), ::getuid());
  EXPECT_EQ(socketPath(p, "db"), folder + "/" + sha12(p.Dir) + "-db.sock");
  EXPECT_EQ(socketPath(p, "php"), folder + "/" + sha12(p.Dir) + "-php.sock");
  struct stat st;
  // Asking for the path has also created the folder, closed to other users.
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Playground other = p;
  // Another playground folder of the same length gives another hash, so the two do not meet at one
  // socket.
  other.Dir = dir100 + "c";
  EXPECT_NE(socketPath(other, "db"), socketPath(p, "db"));

  // A TMPDIR whose folder would be longer than 70 bytes is passed over.
  std::string longTmp = tmp.path() + "/" + std::string(70, 'l');
  env.set("TMPDIR", longTmp.c_str());
  EXPECT_EQ(socketPath(p, "db"),
            fmt::format("/tmp/corvane-pg-{}/{}-db.sock", ::getuid(), sha12(p.Dir)));
  // An empty TMPDIR is treated like one that cannot be used, and does not lead to a folder
  // directly below the root.
  env.set("TMPDIR", "");
  EXPECT_EQ(socketPath(p, "db"),
            fmt::format("/tmp/corvane-pg-{}/{}-db.sock", ::getuid(), sha12(p.Dir)));
}

TEST(SocketPath, AShortFolderThatIsNotOursIsNotUsed) {
  TempDir base("s");
  ScopedEnv env;
  // The folder behind the link is open to readers on purpose: had socketPath tightened the mode
  // through the link, the check at the end would see 0700 instead of 0755.
  TempDir tmp("t"), other("o");
  ::chmod(other.path().c_str(), 0755);
  env.set("TMPDIR", tmp.path().c_str());
  Playground p;
  // 120 letters push the socket past 100 bytes whatever the base is, so the short folder has to be
  // used.
  p.Dir = base.path() + "/" + std::string(120, 'd');
  std::string folder = fmt::format("{}/corvane-pg-{}", tmp.path(), ::getuid());
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Each case puts something else in the place where the short folder would be created.
  std::vector<Case> cases = {
      {"a link to someone else's folder",
       [&] { std::filesystem::create_symlink(other.path(), folder); }},
      {"a file", [&] { pgtest::writeFile(folder, ""); }},
  };
  // Giving a folder to another user takes root's rights, so this case is left out for ordinary
  // users.
  if (::geteuid() == 0) {
    cases.push_back({"a folder of another user", [&] {
                       std::filesystem::create_directory(folder);
                       ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                     }});
  }
  // Such a folder is passed over for one of our own: the runtime folder.
  TempDir runtime("r");
  env.set("XDG_RUNTIME_DIR", runtime.path().c_str());
  for (auto& c : cases) {
    // Clears what the previous case planted. For a link this removes the link itself and not the
    // folder it points to.
    std::filesystem::remove_all(folder);
    c.plant();
    // In the runtime folder the name has no user number, unlike below TMPDIR.
    EXPECT_EQ(socketPath(p, "db"), runtime.path() + "/corvane-pg/" + sha12(p.Dir) + "-db.sock")
        << c.name;
  }
  struct stat own;
  // lstat looks at the entry itself, so a link could not pass for the folder's own mode.
  ASSERT_EQ(::lstat((runtime.path() + "/corvane-pg").c_str(), &own), 0);
  EXPECT_EQ(own.st_mode & 0777, 0700u);
  struct stat linked;
  ASSERT_EQ(::stat(other.path().c_str(), &linked), 0);
  EXPECT_EQ(linked.st_mode & 0777, 0755u);  // what the link pointed at was not changed
  // A folder of ours that others could enter is closed and used.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(socketPath(p, "db"), folder + "/" + sha12(p.Dir) + "-db.sock");
  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EmptyRun, KeepsOnlyTheLockAndRemovesOutsideSockets) {
  TempDir base("s");
  ScopedEnv env;
  TempDir tmp("t");
  env.set("TMPDIR", tmp.path().c_str());
  Playground p;
  // Long enough that both sockets lie outside the run folder, where emptying that folder alone
  // would not reach them.
  p.Dir = base.path() + "/" + std::string(120, 'd');
  ASSERT_TRUE(prepareFolders(p));
  for (const std::string& d : {p.runDir(), p.logDir(), p.tmpDir(), p.privateDir()}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // One of each kind: the lock that stays, plain files, and a file two folders deep, which needs a
  // removal that goes into subfolders.
  for (std::string f : {"lock", "db.pid", "php.ini", "reserve", "caddy/caddy/autosave.json"}) {
    pgtest::writeFile(p.runDir() + "/" + f, "x");
  }
  // The paths are fetched before emptyRun, and this also creates the short folder. Plain files
  // take the place of the sockets, as just their removal matters.
  std::string dbSock = socketPath(p, "db");
  std::string phpSock = socketPath(p, "php");
  pgtest::writeFile(dbSock, "");
  pgtest::writeFile(phpSock, "");
  // Lies in the same folder under a different hash, so emptyRun has to remove its own two names
  // and must not clear the folder.
  std::string neighbour = dirName(dbSock) + "/000000000000-db.sock";
  pgtest::writeFile(neighbour, "");

  emptyRun(p);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(p.runDir()))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"lock"});
  EXPECT_FALSE(pgtest::exists(dbSock));
  EXPECT_FALSE(pgtest::exists(phpSock));
  EXPECT_TRUE(pgtest::exists(neighbour));  // another playground's socket
  ::unlink(neighbour.c_str());

  Playground none;
  none.Dir = base / "missing";
  // Emptying the run folder of a playground that does not exist does nothing, and above all does
  // not create it.
  emptyRun(none);
  EXPECT_FALSE(pgtest::exists(none.runDir()));
}

// ---------------------------------------------------------------------------
// Stopping

TEST_F(ProcTest, StopEndsEveryRoleAndEmptiesRun) {
  std::vector<Process> procs;
  for (auto role : kRoles) {
    procs.push_back(startReady(role, "sleeper"));
    ASSERT_TRUE(record(p_, procs.back()));
  }
  // Both lie in the run folder when the stop begins; the lock is to survive it and the subfolder
  // is not.
  pgtest::writeFile(p_.lockPath(), "{}");
  pgtest::writeFile(p_.runDir() + "/caddy/autosave.json", "{}");
  ASSERT_EQ(alive(p_), 3);

  ASSERT_TRUE(stopProcesses(p_));
  for (auto& proc : procs) EXPECT_FALSE(proc.Alive()) << proc.role;
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(p_.runDir()))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"lock"});
  // No message means that each child ended on its own within its grace and none had to be forced.
  EXPECT_TRUE(said_.empty());
}

TEST_F(ProcTest, ReusedProcessNumberIsNeitherAliveNorSignalled) {
  Process other = startReady("db", "sleeper");
  // Number and program are those of the running child; the start time alone tells the two apart.
  Process stale{"db", other.pid, "1.0", other.exe};  // same number, earlier process
  ASSERT_TRUE(record(p_, stale));
  EXPECT_FALSE(stale.Alive());
  EXPECT_EQ(alive(p_), 0);

  ASSERT_TRUE(stopProcesses(p_));
  // The running process gets no signal, because it is not the recorded one. The outdated record is
  // removed all the same.
  EXPECT_TRUE(other.Alive());
  EXPECT_FALSE(pgtest::exists(p_.pidPath("db")));
  EXPECT_TRUE(said_.empty());
}

TEST_F(ProcTest, ChildIgnoringSigtermIsEndedByForceAfterItsGrace) {
  // The grace that should not apply is an hour: if the wrong one were picked, the test would hang
  // instead of passing by chance.
  struct Case {
    std::string role;
    StopGrace grace;
    std::string shown;
  };
  // The database's grace is its own; the other roles share one.
  std::vector<Case> cases = {
      {"web", {.db = 1h, .other = 200ms, .afterKill = 10s}, "200ms"},
      {"db", {.db = 300ms, .other = 1h, .afterKill = 10s}, "300ms"},
  };
  for (auto& c : cases) {
    said_.clear();
    Process proc = startReady(c.role, "ignoreterm", {"all"});
    ASSERT_TRUE(record(p_, proc));
    ASSERT_TRUE(stopProcesses(p_, c.grace));
    EXPECT_FALSE(proc.Alive());
    // Exactly one message per stop, and it names the grace that ran out in the unit it was given
    // in.
    EXPECT_EQ(said_,
              std::vector<std::string>{fmt::format(
                  "{} (pid {}) did not end in {}, ending it by force", c.role, proc.pid, c.shown)});
    EXPECT_FALSE(pgtest::exists(p_.pidPath(c.role)));
  }
}

// A server that is still starting up can lose a SIGTERM; the stop sends it
// again within the same grace instead of waiting it out.
TEST_F(ProcTest, ALostSigtermIsSentAgainWithinTheGrace) {
  Process proc = startReady("db", "ignoreterm", {"once"});
  ASSERT_TRUE(record(p_, proc));
  // The helper lets its first SIGTERM pass. With a grace of an hour and no message about force, it
  // can have ended in time just through a second one.
  ASSERT_TRUE(stopProcesses(p_, {.db = 1h, .other = 1h, .afterKill = 10s}));
  EXPECT_FALSE(proc.Alive());
  EXPECT_TRUE(said_.empty()) << said_.front();
}

// A child is recorded before its program runs: when the record cannot be
// written it never runs, and a supervisor that dies in between leaves none.
TEST_F(ProcTest, TheProgramRunsOnlyOnceTheChildIsRecorded) {
  auto refused = spawn("web", helperPath("sleeper"), {}, childEnv({}), p_.Dir, p_.log("web"),
                       [&](const Process& pending) {
                         // At this point the process exists and has a start time, and exe already
                         // names the program although it is not running yet. Returning a failure
                         // keeps it from running, and spawn hands that same error back.
                         EXPECT_GT(pending.pid, 1);
                         EXPECT_FALSE(pending.started.empty());
                         EXPECT_EQ(pending.exe, realPath(helperPath("sleeper")));
                         // Still waiting: not yet the program.
                         EXPECT_FALSE(pending.Alive());
                         return fail(Error::plain("no room for the record"));
                       });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no room for the record");
  EXPECT_FALSE(logHas("web", "ready"));

  // The supervisor dies between the start and the record.
  pid_t sup = ::fork();
  // This fork plays the supervisor and ends inside the callback, while its own child still waits
  // for permission to run. The pid goes through a file, since nothing else of the fork's memory
  // reaches the test.
  if (sup == 0) {
    (void)spawn("db", helperPath("sleeper"), {}, childEnv({}), p_.Dir, p_.log("db"),
                [&](const Process& pending) -> Status {
                  pgtest::writeFile(p_.Dir + "/pending", std::to_string(pending.pid));
                  ::_exit(0);
                });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(sup, &status, 0), sup);
  int child = std::atoi(pgtest::readFile(p_.Dir + "/pending").c_str());
  ASSERT_GT(child, 1);
  track(child);
  // The child belongs to the dead supervisor, so the test cannot wait for it and looks for its
  // identity instead. A zombie counts as gone here too.
  EXPECT_TRUE(waitFor([&] { return !identify(child).found; }));
  EXPECT_FALSE(logHas("db", "ready"));

  auto ran = spawn("php", helperPath("sleeper"), {}, childEnv({}), p_.Dir, p_.log("php"),
                   [&](const Process& pending) { return record(p_, pending); });
  ASSERT_TRUE(ran) << ran.error().text();
  track(ran->pid);
  EXPECT_TRUE(waitFor([&] { return logHas("php", "ready\n"); }));
  auto rec = process(p_, "php");
  ASSERT_TRUE(rec);
  // The record was written before the program ran and still fits, because an exec changes neither
  // the process number nor the start time.
  EXPECT_EQ(rec->started, ran->started);
  EXPECT_TRUE(rec->Alive());
}

TEST_F(ProcTest, RolesAreStoppedWebThenPhpThenDb) {
  std::vector<Process> procs;
  // Started in the reverse of the expected stopping order, so that the messages cannot be right
  // merely by following the order of the starts.
  for (auto role : {"db", "php", "web"}) {
    procs.push_back(startReady(role, "ignoreterm"));
    ASSERT_TRUE(record(p_, procs.back()));
  }
  ASSERT_TRUE(stopProcesses(p_, {.db = 100ms, .other = 100ms, .afterKill = 10s}));
  std::vector<std::string> expected;
  // Runs backwards through the starts, which gives web, php, db.
  for (int i = 2; i >= 0; --i) {
    expected.push_back(fmt::format("{} (pid {}) did not end in 100ms, ending it by force",
                                   procs[i].role, procs[i].pid));
  }
  EXPECT_EQ(said_, expected);
}

// The web server ends on its own first, so that the requests it is still
// answering reach PHP and the database; PHP and the database are then told
// together, and the stop takes about two ends, not three.
TEST_F(ProcTest, TheWebServerEndsFirstThenPhpAndTheDatabaseTogether) {
  std::map<std::string, Process> procs;
  for (const char* role : {"web", "php", "db"}) {
    // This helper logs the time at which it is told to end and the time at which it does, after a
    // delay.
    procs[role] = startReady(role, "slowend", {"300"});
    ASSERT_TRUE(record(p_, procs[role]));
  }
  ASSERT_TRUE(stopProcesses(p_));
  // "term" and "end" times of each role, from its log.
  auto times = [&](const std::string& role) {
    // sscanf leaves a value untouched when the line does not match, so a zero afterwards means
    // that the line was missing.
    long long term = 0, end = 0;
    for (auto& l : lines(pgtest::readFile(p_.log(role)))) {
      std::sscanf(l.c_str(), "term %lld", &term);
      std::sscanf(l.c_str(), "end %lld", &end);
    }
    return std::pair{term, end};
  };
  auto [webTerm, webEnd] = times("web");
  auto [phpTerm, phpEnd] = times("php");
  auto [dbTerm, dbEnd] = times("db");
  for (long long t : {webTerm, webEnd, phpTerm, phpEnd, dbTerm, dbEnd}) ASSERT_GT(t, 0);
  // Equal times are allowed, since the end of one and the signal to the next can fall on the same
  // tick of the clock.
  EXPECT_GE(phpTerm, webEnd);
  EXPECT_GE(dbTerm, webEnd);
  // Checked in both directions: each of the two was told before the other had ended, so their ends
  // overlap.
  EXPECT_LT(dbTerm, phpEnd) << "the database waited for PHP's end";
  EXPECT_LT(phpTerm, dbEnd);
  for (auto& [role, proc] : procs) EXPECT_FALSE(proc.Alive()) << role;
  EXPECT_TRUE(said_.empty());
}

TEST_F(ProcTest, OrphanedWorkersOfThisPoolAreKilledAndOthersLeft) {
  // Asks the helper for two workers of this playground's pool and one of another pool, all as
  // children of the same master.
  Process master = startReady("php", "workers", {p_.ID, "2", "pg-abcdefghjk", "1"});
  ASSERT_TRUE(record(p_, master));
  std::vector<int> ours, theirs;
  for (auto& l : lines(pgtest::readFile(p_.log("php")))) {
    int pid = 0;
    char pool[64] = {0};
    // Other lines of the log give fewer than two values and are skipped. The width of 63 leaves
    // room for the closing zero in the 64 bytes.
    if (std::sscanf(l.c_str(), "worker %d %63s", &pid, pool) == 2) {
      // Workers outlive their master here, so each one has to be tracked for the clean-up as well.
      track(pid);
      (p_.ID == pool ? ours : theirs).push_back(pid);
    }
  }
  ASSERT_EQ(ours.size(), 2u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(processTitle(ours[0]), "php-fpm: pool " + p_.ID);
  EXPECT_EQ(processTitle(theirs[0]), "php-fpm: pool pg-abcdefghjk");
  EXPECT_EQ(processTitle(master.pid), "php-fpm: master process");

  // The master is gone; its workers live on in its process group.
  ::kill(master.pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !master.Alive(); }));
  std::vector<int> all = ours;
  all.push_back(theirs[0]);
  std::sort(all.begin(), all.end());
  // The search goes by process group and so returns the other pool's worker too; the choice by
  // pool title is made later, in stopProcesses. Sorted on both sides, as the order of the result
  // is not fixed.
  auto found = orphans(master);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, all);

  ASSERT_TRUE(stopProcesses(p_));
  // Just this pool's workers are announced. The recorded master is already dead and gets no
  // message.
  std::vector<std::string> expected;
  for (int pid : ours) expected.push_back(fmt::format("ending orphaned PHP worker pid {}", pid));
  std::sort(said_.begin(), said_.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(said_, expected);
  // A kill takes effect a moment after it is sent, hence the wait.
  for (int pid : ours) EXPECT_TRUE(waitFor([&] { return !identify(pid).found; })) << pid;
  EXPECT_TRUE(identify(theirs[0]).found);
}

TEST(ProcessTitle, EmptyForAProcessThatDoesNotExist) {
  EXPECT_EQ(processTitle(0), "");
  // Far above the highest number Linux gives to a process, so nothing can be running under it.
  EXPECT_EQ(processTitle(INT_MAX), "");
}

// ---------------------------------------------------------------------------
// Browser

TEST(OpenInBrowser, RunsTheConfiguredOpenerWithTheAddress) {
  TempDir d;
  ScopedEnv env;
  std::string opener = d / "opener";
  // The script writes its first argument and one inherited variable to a file beside itself, so
  // the test can see both what it was given and in which environment.
  pgtest::writeFile(
      opener, "#!/bin/sh\nprintf '%s %s' \"$1\" \"$PG_TEST_MARK\" > \"$(dirname \"$0\")/opened\"\n",
      0755);
  env.set("CORVANE_PLAYGROUND_BROWSER", opener.c_str());
  env.set("PG_TEST_MARK", "inherited");
  ASSERT_TRUE(OpenInBrowser("http://127.0.0.1:8600/?a=1&b=2"));
  // Read without waiting, as the opener has finished when OpenInBrowser returns. The question mark
  // and the ampersand arrive unchanged in one argument. Unlike the servers, the opener inherits
  // the whole mark variable from its caller.
  EXPECT_EQ(pgtest::readFile(d / "opened"), "http://127.0.0.1:8600/?a=1&b=2 inherited");

  // Same opener, now ending with a failure: its exit status has to appear in the error.
  pgtest::writeFile(opener, "#!/bin/sh\nexit 3\n", 0755);
  auto s = OpenInBrowser("http://127.0.0.1:8600/");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("status 3"), std::string::npos) << s.error().text();

  env.set("CORVANE_PLAYGROUND_BROWSER", (d / "missing").c_str());
  EXPECT_FALSE(OpenInBrowser("http://127.0.0.1:8600/"));
}

TEST(OpenInBrowser, FailsForOpenersThatCannotOpen) {
  TempDir d;
  ScopedEnv env;
  struct Case {
    std::string opener;
    const char* script;  // written to `opener` when set
    const char* said;
  } cases[] = {
      {d / "missing", nullptr, "No such file"},
      {"/bin/false", nullptr, "status 1"},
      {"false", nullptr, "status 1"},
      {d / "killed", "#!/bin/sh\nkill -KILL $$\n", "signal 9"},
      {d / "not-executable", nullptr, "start"},
  };
  // Written before the loop with mode 0644. Its script is null in the table, so the loop does not
  // write it again as executable.
  pgtest::writeFile(d / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
  for (const auto& c : cases) {
    if (c.script) pgtest::writeFile(c.opener, c.script, 0755);
    env.set("CORVANE_PLAYGROUND_BROWSER", c.opener.c_str());
    auto s = OpenInBrowser("http://127.0.0.1:8600/");
    ASSERT_FALSE(s) << c.opener;
    EXPECT_NE(s.error().text().find(c.said), std::string::npos) << s.error().text();
  }
}

// The children of this process that are zombies.
std::vector<int> zombieChildren() {
  std::vector<int> out;
  auto names = pg::listDir("/proc");
  if (!names) return out;
  for (const auto& name : *names) {
    // Folders in /proc whose names are all digits are processes; everything else there is skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = pgtest::readFile("/proc/" + name + "/stat");
    // The program name in parentheses may contain a closing one itself, so the last one is
    // searched for: "42 (a) b) Z 7" must give Z and 7. A process that ended since the listing has
    // no such line and is passed over.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the blank behind it, which leaves the state and then the parent's
    // number.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

TEST(OpenInBrowser, AnOpenerThatStaysCountsAsStartedAndIsNotWaitedFor) {
  TempDir d;
  ScopedEnv env;
  std::string opener = d / "opener";
  // exec puts sleep in the place of the shell under the same number, so the pid written before is
  // that of the process that stays.
  pgtest::writeFile(opener, "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30\n", 0755);
  env.set("CORVANE_PLAYGROUND_BROWSER", opener.c_str());
  auto t0 = std::chrono::steady_clock::now();
  Status s = OpenInBrowser("http://127.0.0.1:8600/");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(s) << s.error().text();
  // The opener sleeps for 30 seconds, so a return within 4 shows that its end was not waited for.
  EXPECT_LT(took, 4s);
  ASSERT_TRUE(pgtest::exists(d / "pid"));
  int pid = std::stoi(pgtest::readFile(d / "pid"));
  // Still running, and not ours to reap: no zombie of it can stay here.
  EXPECT_EQ(::kill(pid, 0), 0);
  std::string stat = pgtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  int ppid = 0;
  rest >> state >> ppid;
  // The opener has another parent, so this process will not have to collect it when it ends.
  EXPECT_NE(ppid, ::getpid());
  EXPECT_TRUE(zombieChildren().empty());
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace pg
