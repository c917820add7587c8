// Start, stop, status and sign-in on playgrounds that need no servers.
#include "engine/lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "base/json.h"
#include "base/fs.h"
#include "engine/lock.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::TempDir;

// Each test starts from a complete, stopped playground on port 8612 whose record, credentials and
// release marker agree, and then breaks one of them. The temporary folder is declared before the
// bundle because the bundle is built from its path. The tests change cfg or cred in memory and
// must write them out before the engine, which reads the files, can see the change.
class LifecycleTest : public ::testing::Test {
 protected:
  TempDir dir{"lifecycle"};
  pgtest::FixtureBundle fx{dir.path()};
  std::vector<std::string> lines;
  Playground p;
  Config cfg;
  Credentials cred;

  void SetUp() override {
    fx.make();
    p.env = fx.env(dir / "home");
    // Set after env, because the assignment above replaces the whole env along with any Out it
    // had.
    p.env.Out = [this](const std::string& l) { lines.push_back(l); };
    p.ID = "pg-abcdefghjk";
    p.Dir = dir / "home/playgrounds/pg-abcdefghjk";
    cfg.id = p.ID;
    cfg.name = "Test";
    cfg.start = "demo";
    cfg.release = fx.release;
    cfg.ports.web = 8612;
    cfg.state = "stopped";
    cred = credentialsFromJson(parseJSON(pgtest::credentialsJSON(), "credentials").value()).value();
    save();
    ASSERT_TRUE(writeJSON(p.credentialsPath(), toJson(cred)));
    // The marker has to name the release in the record. Tests below delete it to make the
    // playground incomplete, or change it to make it another release.
    pgtest::writeFile(p.siteDir() + "/.corvane-release", fx.release + "\n");
  }
  // An ASSERT in a helper leaves only the helper: after a failed save the test is marked failed
  // but still runs on.
  void save() { ASSERT_TRUE(p.saveConfig(cfg)); }
};

TEST_F(LifecycleTest, SignInLinkWritesATicketSignedWithTheKey) {
  auto link = SignInLink(p);
  ASSERT_TRUE(link) << link.error().text();
  std::smatch m;
  std::regex re(
      "http://127\\.0\\.0\\.1:8612/administrator/index\\.php\\?playground_signin=([0-9a-f]{32})"
      "&sig=([0-9a-f]{64})");
  ASSERT_TRUE(std::regex_match(*link, m, re)) << *link;
  // The ticket is 32 hex digits; the 64 digits of the signature are the 32 bytes of an
  // HMAC-SHA256.
  std::string ticket = m[1], sig = m[2];

  // The signature as the system's own openssl computes it from the key's bytes.
  auto r = pgtest::run({"/bin/sh", "-c",
                        "printf %s " + ticket +
                            " | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + cred.signInKey +
                            " -r"});
  // With -r openssl prints the digest first and the input's name after it, hence the first 64
  // characters. The ticket goes in through printf %s because a trailing newline would become part
  // of the signed message and change the digest.
  EXPECT_EQ(r.out.substr(0, 64), sig);

  std::string file = p.privateDir() + "/signin/" + ticket + ".json";
  std::string body = pgtest::readFile(file);
  std::regex bodyRe("\\{\"expires\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"\\}\n");
  std::smatch bm;
  ASSERT_TRUE(std::regex_match(body, bm, bodyRe)) << body;
  // Zeroed first, since strptime sets only the fields that its format names.
  std::tm tm{};
  ::strptime(bm[1].str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // timegm reads the fields as UTC, as the Z demands; mktime would shift them by the local time
  // zone. Both times are whole seconds, so the tolerance of 2 absorbs a second that turns between
  // writing the ticket and this check.
  EXPECT_NEAR(static_cast<double>(::timegm(&tm) - std::time(nullptr)), 60.0, 2.0);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((p.privateDir() + "/signin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LifecycleTest, OldTicketsAreSweptYoungOnesKept) {
  std::string signin = p.privateDir() + "/signin/";
  pgtest::writeFile(signin + "old.json", "{}");
  pgtest::writeFile(signin + "young.json", "{}");
  auto age = [](const std::string& path, int seconds) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = std::time(nullptr) - seconds;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ::utimes(path.c_str(), tv);
  };
  // Tickets expire after 60 seconds but are swept later: one of 100 seconds, already expired, is
  // still kept, and one of 121 is removed.
  age(signin + "old.json", 121);
  age(signin + "young.json", 100);
  ASSERT_TRUE(SignInLink(p));
  // The second call sweeps as well, and must not take the ticket that the first has just written.
  ASSERT_TRUE(SignInLink(p));
  EXPECT_FALSE(pgtest::exists(signin + "old.json"));
  EXPECT_TRUE(pgtest::exists(signin + "young.json"));
  int tickets = 0;
  // The comparison adds 1 for each file not called young, so the two new tickets give 2; a
  // surviving old.json would make it 3.
  for (auto& e : std::filesystem::directory_iterator(signin)) tickets += e.path().stem() != "young";
  EXPECT_EQ(tickets, 2);
}

TEST_F(LifecycleTest, UnusableSignInKeys) {
  // Each key breaks one rule: 62 digits are too few, 63 and a g have the right length but a
  // character that is not hexadecimal, and 66 are too many.
  for (std::string key :
       {std::string(62, 'a'), std::string(63, 'a') + "g", std::string(66, 'a'), std::string()}) {
    cred.signInKey = key;
    ASSERT_TRUE(writeJSON(p.credentialsPath(), toJson(cred)));
    auto link = SignInLink(p);
    ASSERT_FALSE(link) << key;
    // An empty key is a missing member, refused when the record is read.
    EXPECT_EQ(link.error().text(),
              key.empty() ? p.credentialsPath() + ": member signInKey is missing or empty"
                          : "credentials.json has no usable sign-in key");
  }
}

TEST_F(LifecycleTest, StatusOfANeverStartedPlayground) {
  auto s = ReadStatus(p);
  ASSERT_TRUE(s);
  Json j = toJson(*s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The order is compared as well as the names, so a member that is added, dropped or moved fails
  // here. The operation is listed although none is set.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"format", "id", "name", "start", "release", "sequence",
                                      "created", "updated", "distribution", "ports", "state",
                                      "operation", "url", "adminUrl", "directory", "processes"}));
  EXPECT_EQ(j["url"], "http://127.0.0.1:8612/");
  EXPECT_EQ(j["adminUrl"], "http://127.0.0.1:8612/administrator/");
  EXPECT_EQ(j["directory"], p.Dir);
  EXPECT_TRUE(j["processes"].is_array());
  EXPECT_TRUE(j["processes"].empty());
}

TEST_F(LifecycleTest, RunningWithADeadProcessIsReportedFailed) {
  cfg.state = "running";
  save();
  auto [pid, started] = selfIdentity();
  // web and php are this (live) test process; db names a process that ended.
  ASSERT_TRUE(record(p, Process{"web", pid, started, *platform::executablePath()}));
  // This record has the pid of the live test but another start time and executable, so a check of
  // the pid alone would call db alive.
  ASSERT_TRUE(record(p, Process{"db", pid, "1.5", "/usr/sbin/mariadbd"}));
  auto s = ReadStatus(p);
  ASSERT_TRUE(s);
  // One dead process is enough: web is alive and the playground still counts as failed.
  EXPECT_EQ(s->config.state, "failed");
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(s->processes.size(), 2u);
  EXPECT_EQ(s->processes[0].process.role, "web");
  EXPECT_TRUE(s->processes[0].alive);
  EXPECT_EQ(s->processes[1].process.role, "db");
  EXPECT_FALSE(s->processes[1].alive);
  EXPECT_EQ(p.Config()->state, "running");  // the record itself is not changed
}

TEST_F(LifecycleTest, StopRecordsStoppedOrFailedAndEmptiesRun) {
  cfg.state = "running";
  save();
  ASSERT_TRUE(record(p, Process{"db", 999999, "1.5", "/usr/sbin/mariadbd"}));
  // A leftover that is no process record, to show that Stop clears the whole folder and not just
  // the records.
  pgtest::writeFile(p.runDir() + "/php.ini", "x");
  ASSERT_TRUE(Stop(p));
  EXPECT_EQ(p.Config()->state, "stopped");
  EXPECT_TRUE(std::filesystem::is_empty(p.runDir()));

  ::unlink((p.siteDir() + "/.corvane-release").c_str());
  // Stopping a stopped playground succeeds, but without its release marker the site is incomplete,
  // so the state becomes failed instead of stopped.
  ASSERT_TRUE(Stop(p));
  EXPECT_EQ(p.Config()->state, "failed");
}

// Fills the file system holding `dir` to its last byte.
void fillUp(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  // A short write still returns more than 0 and the loop goes on; it ends once not even part of a
  // block fits.
  for (;;) {
    if (::write(fd, block.data(), block.size()) <= 0) break;
  }
  // Single bytes then use up whatever room is left that a whole block could not fill.
  for (;;) {
    if (::write(fd, block.data(), 1) <= 0) break;
  }
  ::close(fd);
}

TEST_F(LifecycleTest, StopOnAFullDiskStillRecordsStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root to mount";
  // The playground gets a file system of its own, hiding the fixture's files.
  if (::mount("tmpfs", p.Dir.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "tmpfs could not be mounted: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, a failed ASSERT included, and before the fixture's
  // members, the temporary folder among them, are destroyed. MNT_DETACH lets that succeed even
  // while something in the mount is still open.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{p.Dir};

  // Both rounds share one mount, so each first deletes the filler and then writes its files anew:
  // the mount hides those of SetUp, and the first round ends with the state stopped.
  for (bool withReserve : {false, true}) {
    SCOPED_TRACE(withReserve ? "with the space reserve" : "without a reserve");
    ::unlink((p.Dir + "/filler").c_str());
    cfg.state = "running";
    save();
    ASSERT_TRUE(writeJSON(p.credentialsPath(), toJson(cred)));
    pgtest::writeFile(p.siteDir() + "/.corvane-release", fx.release + "\n");
    ASSERT_TRUE(makeDirs(p.runDir(), 0700));
    if (withReserve) reserve(p);
    ASSERT_EQ(pgtest::exists(p.reservePath()), withReserve);
    // Filled last, when everything the round needs is in place. With the reserve, 2 of the 4 MiB
    // are already taken, so the filler gets less than the other 2.
    fillUp(p.Dir);
    // Nothing can be written by the usual way any more.
    ASSERT_FALSE(p.saveConfig(cfg));

    lines.clear();
    Status s = Stop(p);
    ASSERT_TRUE(s) << s.error().text();
    auto c = p.Config();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->state, "stopped");
    EXPECT_FALSE(pgtest::exists(p.reservePath()));
    EXPECT_FALSE(pgtest::exists(p.configPath() + ".tmp"));
  }
}

TEST_F(LifecycleTest, StopKeepsAJournalThatRecoveryNeeds) {
  Operation op;
  op.id = "o1";
  op.name = "restore";
  op.step = "files";
  // The folder named here marks a restore that is half done; without the journal, recovery could
  // not find it again.
  op.aside = "aside-o1";
  cfg.operation = op;
  cfg.state = "restoring";
  save();
  ASSERT_TRUE(Stop(p));
  auto c = p.Config();
  ASSERT_TRUE(c->operation.has_value());
  EXPECT_EQ(c->operation->aside, "aside-o1");

  // With no folder set aside and a plain start as the operation, there is nothing to recover, so
  // the same Stop drops the journal.
  cfg.operation->aside.clear();
  cfg.operation->name = "start";
  save();
  ASSERT_TRUE(Stop(p));
  EXPECT_FALSE(p.Config()->operation.has_value());
}

TEST_F(LifecycleTest, StartRefusesAnIncompletePlayground) {
  ::unlink((p.siteDir() + "/.corvane-release").c_str());
  Status s = Start(p, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 1);
  EXPECT_EQ(s.error().slug(), "incomplete");
  EXPECT_EQ(s.error().text(),
            "playground pg-abcdefghjk was not created or reset completely: reset or delete it");
  // The refusal is recorded too: the state goes from stopped to failed, and the lock is given
  // back.
  EXPECT_EQ(p.Config()->state, "failed");
  EXPECT_FALSE(pgtest::exists(p.lockPath()));
}

TEST_F(LifecycleTest, StartRefusesAnotherReleaseWithoutKeep) {
  pgtest::writeFile(p.siteDir() + "/.corvane-release", "2025.1.0\n");
  Status s = Start(p, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 20);
  EXPECT_EQ(s.error().text(),
            "playground pg-abcdefghjk is release 2025.1.0, this application is 2026.1.0: update "
            "it, or start it as it is with --keep");
  auto c = p.Config();
  // Another release is no damage, so unlike the missing marker above it leaves the state alone,
  // and no operation stays in the journal.
  EXPECT_EQ(c->state, "stopped");
  EXPECT_FALSE(c->operation.has_value());
}

TEST_F(LifecycleTest, StartNeedsDiskSpace) {
  ::setenv("CORVANE_PLAYGROUND_DEBUG_FREE", "0", 1);
  // The variable makes the free space read as 0. It is unset before the first ASSERT, which could
  // otherwise leave the test early and keep it set for later tests in this process.
  Status s = Start(p, false);
  ::unsetenv("CORVANE_PLAYGROUND_DEBUG_FREE");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 15);
  EXPECT_EQ(s.error().text(),
            "not enough disk space to start the playground: 0 MiB free, 200 MiB needed");
  EXPECT_EQ(p.Config()->state, "stopped");
}

}  // namespace
}  // namespace pg
