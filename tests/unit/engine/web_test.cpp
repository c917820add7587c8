/*
 * Checks how the engine picks a web port, writes Caddy's configuration, asks the site whether it
 * is ready, moves to another port when one is taken, and rotates logs. The shared fixture gives a
 * test one playground in a temporary folder and the list of lines reported. Ports are real ones on
 * this machine, so expected numbers are found by probing first. Requests to the site go to a small
 * server inside the test process, which has to be recorded as the playground's web server before
 * siteReady or fetch sends it anything.
 */
#include "engine/web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "engine/proc.h"
#include "support/support.h"
#include "unit/engine/tiny_http.h"

namespace {

using pgtest::writeFile;

constexpr const char* kID = "pg-0123456789";

// Holds one playground, kID, under a temporary root. Its playground.json does not exist at first:
// it comes from other(), choosePorts or saveConfig, whichever the test calls.
class PortsTest : public ::testing::Test {
 protected:
  PortsTest() : root_("ports") {
    env_ = pg::NewEnv(root_.path(), root_ / "home",
                      [this](const std::string& l) { lines_.push_back(l); });
    pg_ = playground(kID);
  }
  // The folder has to be home/playgrounds/ plus the identifier, because reservedPorts finds the
  // other records through env_. Only logs/ is made here; the test of repeated starts makes run/,
  // tmp/, private/ and site/ itself.
  pg::Playground playground(const std::string& id) {
    pg::Playground p;
    p.env = env_;
    p.ID = id;
    p.Dir = root_.path() + "/home/playgrounds/" + id;
    EXPECT_TRUE(pg::makeDirs(p.Dir + "/logs"));
    return p;
  }
  // Another playground's record with the given ports member.
  void other(const std::string& id, const std::string& portsJson) {
    auto p = playground(id);
    // portsJson goes in as raw JSON, so it must be a whole object.
    writeFile(p.Dir + "/playground.json",
              "{\"format\": 1, \"id\": \"" + id + "\", \"ports\": " + portsJson + "}\n");
  }

  // Runs before root_ is destroyed, so that a server left behind by a failed assertion does not
  // outlive its folder.
  ~PortsTest() override { pgtest::killProcessesIn(root_.path()); }

  pgtest::TempDir root_;
  pg::Env env_;
  pg::Playground pg_;
  std::vector<std::string> lines_;
};

// ---- free ports -------------------------------------------------------------

TEST(PortFree, AHeldPortIsTakenAndFreeOnceReleased) {
  // Declared outside the block because the holder gives the port back when the block ends, and the
  // number is needed after that.
  int port;
  {
    pgtest::PortHolder h;
    ASSERT_TRUE(h.ok());
    port = h.port();
    EXPECT_FALSE(pg::portFree(port));
  }
  EXPECT_TRUE(pg::portFree(port));
}

// The ports of this test lie below the kernel's ephemeral range (where every
// outgoing connection and every listener on port 0 of a neighbouring test
// takes its port unasked) and outside the playgrounds' own range, so that a
// port probed free here stays free while pickPort looks at it; the one it
// needs taken it holds itself.
TEST(PickPort, PrefersTheSavedPortThenTheFirstUsable) {
  constexpr int kLow = 20000, kHigh = 30000;
  // Stops the build if a change of either range makes the two overlap, or takes this one past
  // 32768.
  static_assert(kHigh <= 32768 && (kLow > pg::kLastWebPort || kHigh <= pg::kFirstWebPort));
  std::optional<pgtest::PortHolder> held;
  int h = 0;
  // Spreads test processes that run at once: process 12345 starts at 20000 + 345 * 7 = 22415. The
  // highest start is 26993, which leaves about 3000 ports to search.
  const int start = kLow + static_cast<int>(::getpid() % 1000) * 7;
  // Looks at blocks of seven and holds the middle port of the first block that is wholly free. If
  // another program takes that port first, h stays 0 and the search goes on with the next block.
  for (int at = start; at + 6 < kHigh && !h; at += 7) {
    bool allFree = true;
    for (int p = at; p <= at + 6 && allFree; ++p) allFree = pg::portFree(p);
    if (!allFree) continue;
    held.emplace(at + 3);
    if (held->ok()) h = at + 3;
  }
  ASSERT_NE(h, 0) << "no seven free ports in a row between " << kLow << " and " << kHigh;
  int first = h - 3, last = h + 3;
  // The arguments are the preferred port, the claimed ports and the range. With h = 22418 held,
  // 22420 is kept although lower ports are free; preferring 22418 gives 22419; with 22420 and
  // 22419 claimed, 22421 is left; and 0 means no preference, which gives 22419.
  EXPECT_EQ(pg::pickPort(h + 2, {}, first, last).value(), h + 2);
  EXPECT_EQ(pg::pickPort(h, {}, h, last).value(), h + 1) << "held preferred port";
  EXPECT_EQ(pg::pickPort(h + 2, {h + 2, h + 1}, h, last).value(), h + 3) << "claimed ports";
  EXPECT_EQ(pg::pickPort(0, {}, h, last).value(), h + 1) << "no preference";

  // One port is held and the other three are claimed, so the range is used up by both causes
  // together.
  auto none = pg::pickPort(h, {h + 1, h + 2, h + 3}, h, h + 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), 12);
  EXPECT_EQ(none.error().slug(), "no-free-port");
  EXPECT_EQ(none.error().text(), "no free port between " + std::to_string(h) + " and " +
                                     std::to_string(h + 3) + " on 127.0.0.1");
}

TEST_F(PortsTest, ReservedPortsNameEveryOtherRecord) {
  other(kID, "{\"web\": 8601, \"db\": null}");  // the own record claims nothing
  other("pg-aaaaaaaaaa", "{\"web\": 8610, \"db\": 3307, \"php\": 9001}");
  other("pg-bbbbbbbbbb", "{\"web\": 8611, \"db\": null}");
  // A record that cannot be parsed adds no ports and does not stop the others from being read.
  auto broken = playground("pg-cccccccccc");
  writeFile(broken.Dir + "/playground.json", "{not json");
  // Web, db and php ports all count, and a null one adds nothing.
  EXPECT_EQ(pg::reservedPorts(env_, kID), (std::set<int>{3307, 8610, 8611, 9001}));
}

TEST_F(PortsTest, ChoosePortsKeepsAFreeSavedPortAndReplacesAHeldOne) {
  pg::Config c;
  c.id = kID;
  // The lowest usable port of the range, as the machine is now.
  int lowest = 0;
  for (int p = pg::kFirstWebPort; p <= pg::kLastWebPort && !lowest; ++p) {
    if (pg::portFree(p)) lowest = p;
  }
  ASSERT_NE(lowest, 0);
  // The second lowest free port. Keeping it shows that the saved port is preferred, since a plain
  // scan would give lowest.
  int keep = 0;
  for (int p = lowest + 1; p <= pg::kLastWebPort && !keep; ++p) {
    if (pg::portFree(p)) keep = p;
  }
  ASSERT_NE(keep, 0);

  c.ports.web = keep;
  ASSERT_TRUE(pg::choosePorts(pg_, c));
  EXPECT_EQ(c.ports.web, keep);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(pg_.Config().value().ports.web, keep);

  // From here the saved port is taken, so the next call has to search the range, save the new port
  // and report the change in one line.
  pgtest::PortHolder held(keep);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(pg::choosePorts(pg_, c));
  // The lowest usable port, unless a neighbour on this machine (another
  // test's server) took it meanwhile: then one it did not take.
  const int chosen = c.ports.web;
  EXPECT_NE(chosen, keep);
  EXPECT_TRUE(chosen == lowest || !pg::portFree(lowest)) << chosen << " instead of " << lowest;
  EXPECT_GE(chosen, pg::kFirstWebPort);
  EXPECT_LE(chosen, pg::kLastWebPort);
  EXPECT_EQ(pg_.Config().value().ports.web, chosen);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "web port " + std::to_string(keep) +
                           " is in use by another program, using " + std::to_string(chosen));
}

// A start's choice of a port that stays leaves its just-saved record as it
// is; any other difference from the stored record is still saved.
TEST_F(PortsTest, ChoosePortsRewritesTheRecordOnlyWhenItWouldChange) {
  pg::Config c;
  c.id = kID;
  ASSERT_TRUE(pg::choosePorts(pg_, c));
  // A save puts a new file in the record's place, so a new inode number means it was written
  // again, even with the same text.
  auto inode = [&] {
    struct stat st {};
    ::stat(pg_.configPath().c_str(), &st);
    return st.st_ino;
  };
  const auto first = inode();
  // c carries the port that the first call chose and stored, so there is nothing to write.
  ASSERT_TRUE(pg::choosePorts(pg_, c, pg::Playground::Flush::kWhole));
  EXPECT_EQ(inode(), first);  // not replaced

  // Only the name differs now and the port stays, which shows that more than the port is compared.
  c.name = "Renamed meanwhile";
  ASSERT_TRUE(pg::choosePorts(pg_, c, pg::Playground::Flush::kWhole));
  EXPECT_NE(inode(), first);
  EXPECT_EQ(pg_.Config().value().name, "Renamed meanwhile");
}

TEST_F(PortsTest, ChoosePortsSkipsPortsOfStoppedPlaygrounds) {
  int lowest = 0;
  for (int p = pg::kFirstWebPort; p <= pg::kLastWebPort && !lowest; ++p) {
    if (pg::portFree(p)) lowest = p;
  }
  ASSERT_NE(lowest, 0);
  // Nothing listens on this port, but the other playground's record claims it, which is enough for
  // it to be passed over.
  other("pg-aaaaaaaaaa", "{\"web\": " + std::to_string(lowest) + ", \"db\": null}");
  pg::Config c;
  c.id = kID;
  ASSERT_TRUE(pg::choosePorts(pg_, c));
  EXPECT_NE(c.ports.web, lowest);
  EXPECT_GT(c.ports.web, lowest);
  EXPECT_TRUE(lines_.empty());  // nothing was saved before: no announcement
}

// ---- Caddy's configuration --------------------------------------------------

TEST(CaddyQuote, EscapesInnerQuotesOnly) {
  EXPECT_EQ(pg::caddyQuote("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(pg::caddyQuote("say \"x\""), "\"say \\\"x\\\"\"");
  EXPECT_EQ(pg::caddyQuote(""), "\"\"");
}

TEST_F(PortsTest, CaddyfileIsTheFixedText) {
  pg::Config c;
  c.ports.web = 8642;
  // Taken from the engine because the test does not fix where the socket lies; the rest of the
  // expected text is spelled out.
  std::string phpSock = pg::socketPath(pg_, "php");
  std::string strip =
      "\t\t\t\theader_up -X-Forwarded-For\n\t\t\t\theader_up -X-Forwarded-Proto\n"
      "\t\t\t\theader_up -X-Forwarded-Host\n\t\t\t\theader_up -Via\n";
  // Caddy runs the directives inside route in the order written, so the 404 answers must stand
  // before the PHP handlers. /images/a.PHP/x is caught by the dataPHP pattern, and /index.PHP by
  // otherCasePHP, which takes the extension in any case except all lower case.
  std::string expected =
      "# Written by the Corvane Playground supervisor at every start.\n"
      "{\n"
      "\tadmin off\n"
      "\tauto_https off\n"
      "\tpersist_config off\n"
      "\tlog {\n"
      "\t\toutput file \"" +
      pg_.Dir +
      "/logs/web.log\" {\n"
      "\t\t\troll_size 5MiB\n"
      "\t\t\troll_keep 1\n"
      "\t\t}\n"
      "\t}\n"
      "}\n"
      "\n"
      "http://:8642 {\n"
      "\tbind 127.0.0.1\n"
      "\troot * \"" +
      pg_.Dir +
      "/site\"\n"
      "\theader X-Corvane-Playground \"pg-0123456789\"\n"
      "\tencode gzip\n"
      "\troute {\n"
      "\t\t@dotSegment path_regexp (^|/)\\.[^/]\n"
      "\t\trespond @dotSegment 404\n"
      "\t\t@dataPHP path_regexp (?i)^/(images|media|tmp|cache|logs)/.*\\.php(/|$)\n"
      "\t\trespond @dataPHP 404\n"
      "\t\t@otherCasePHP {\n"
      "\t\t\tpath_regexp (?i)\\.php(/|$)\n"
      "\t\t\tnot path_regexp \\.php(/|$)\n"
      "\t\t}\n"
      "\t\trespond @otherCasePHP 404\n"
      "\t\t@closed path /images/corvane-private/* /administrator/components/com_corvane/addons/* "
      "/administrator/components/com_corvane/templates/* "
      "/administrator/components/com_corvane/data/* /administrator/logs/*\n"
      "\t\trespond @closed 404\n"
      "\t\t@fwdFor header X-Forwarded-For *\n"
      "\t\trequest_header @fwdFor Forwarded for=unknown\n"
      "\t\t@fwdHost header X-Forwarded-Host *\n"
      "\t\trequest_header @fwdHost Forwarded for=unknown\n"
      "\t\t@fwdProto header X-Forwarded-Proto *\n"
      "\t\trequest_header @fwdProto Forwarded for=unknown\n"
      "\t\t@fwdVia header Via *\n"
      "\t\trequest_header @fwdVia Forwarded for=unknown\n"
      "\t\t@administrator path /administrator /administrator/*\n"
      "\t\thandle @administrator {\n"
      "\t\t\tphp_fastcgi \"unix/" +
      phpSock +
      "\" {\n"
      "\t\t\t\ttry_files {path} {path}/index.php /administrator/index.php\n" +
      strip +
      "\t\t\t}\n"
      "\t\t\tfile_server\n"
      "\t\t}\n"
      "\t\thandle {\n"
      "\t\t\tphp_fastcgi \"unix/" +
      phpSock + "\" {\n" + strip +
      "\t\t\t}\n"
      "\t\t\tfile_server\n"
      "\t\t}\n"
      "\t}\n"
      "}\n";
  EXPECT_EQ(pg::caddyfileText(pg_, c, true), expected);

  // Without the flag just the persist_config line is gone: the text is shorter by exactly its
  // length.
  std::string old = pg::caddyfileText(pg_, c, false);
  EXPECT_EQ(old.find("persist_config"), std::string::npos);
  EXPECT_EQ(old.size(), expected.size() - std::string("\tpersist_config off\n").size());

  c.ports.php = 9123;
  EXPECT_NE(pg::caddyfileText(pg_, c, true).find("php_fastcgi \"127.0.0.1:9123\" {"),
            std::string::npos);
}

// The option counts as known from 2.7.0 on. Parts are compared as numbers, since 2.10.0 would sort
// before 2.7.0 as text. A missing or unreadable file, or one that does not name Caddy, counts as
// knowing it. The version may be a text or an object, with or without a leading v.
TEST_F(PortsTest, PersistConfigFollowsTheRuntimesCaddyVersion) {
  struct Case {
    const char* components;  // null: no components.json
    bool knows;
  } cases[] = {
      {nullptr, true},
      {"{\"caddy\": \"2.6.2\"}", false},
      {"{\"caddy\": {\"version\": \"v2.6.4\"}}", false},
      {"{\"caddy\": {\"version\": \"2.7.0\"}}", true},
      {"{\"caddy\": \"2.10.0\"}", true},
      {"{\"caddy\": \"1.0.4\"}", false},
      {"{\"php\": \"8.2\"}", true},
      {"not json", true},
  };
  for (auto& c : cases) {
    // Each case starts without the file, so the null case stays a test of a missing file wherever
    // it stands in the table.
    std::filesystem::remove(env_.Runtime + "/components.json");
    if (c.components) writeFile(env_.Runtime + "/components.json", c.components);
    EXPECT_EQ(pg::caddyKnowsPersistConfig(env_), c.knows) << (c.components ? c.components : "-");
  }
  // writeCaddyfile is given no flag: it has to find the version in components.json itself, so
  // 2.6.2 gives the text without the option.
  writeFile(env_.Runtime + "/components.json", "{\"caddy\": \"2.6.2\"}");
  pg::Config cfg;
  cfg.ports.web = 8600;
  ASSERT_TRUE(pg::writeCaddyfile(pg_, cfg));
  EXPECT_EQ(pgtest::readFile(pg_.Dir + "/run/Caddyfile"), pg::caddyfileText(pg_, cfg, false));
}

// ---- asking the site --------------------------------------------------------

TEST_F(PortsTest, SiteReadyOnlyForThisPlaygroundsReadyAnswer) {
  const std::string good = "{\"ready\": true, \"playground\": \"pg-0123456789\"}";
  const std::string mine = "X-Corvane-Playground: pg-0123456789";
  // Ready needs all of this together: status 200, the header with exactly this identifier, and a
  // JSON object whose ready is the boolean true and whose playground is this one. The rows after
  // the first break at least one of these.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> headers;
    bool ready;
  } cases[] = {
      {"ready", 200, good, {mine}, true},
      {"no playground header", 200, good, {}, false},
      {"another playground's header", 200, good, {"X-Corvane-Playground: pg-9999999999"}, false},
      {"header with a longer ID", 200, good, {"X-Corvane-Playground: pg-0123456789x"}, false},
      {"another playground's answer",
       200,
       "{\"ready\": true, \"playground\": \"pg-9999999999\"}",
       {mine},
       false},
      {"not ready", 200, "{\"ready\": false, \"playground\": \"pg-0123456789\"}", {mine}, false},
      {"ready as text",
       200,
       "{\"ready\": \"true\", \"playground\": \"pg-0123456789\"}",
       {mine},
       false},
      {"status 500", 500, good, {mine}, false},
      {"not an object", 200, "[true]", {mine}, false},
      {"not JSON", 200, "<html>", {mine}, false},
      {"redirect", 303, "", {mine, "Location: /installation/"}, false},
  };
  // The answering server runs inside this process, so this process has to be the recorded web
  // server; otherwise no request would be sent.
  pgtest::recordThisProcessAsWebServer(pg_);
  for (auto& c : cases) {
    pgtest::TinyHttp server(
        [&](const std::string&) { return pgtest::TinyHttp::answer(c.status, c.body, c.headers); });
    pg::Config cfg;
    cfg.ports.web = server.port();
    EXPECT_EQ(pg::siteReady(pg_, cfg), c.ready) << c.name;
    // Exactly one, also for the 303 answer: the redirect is not followed.
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_TRUE(
        server.requests()[0].starts_with("GET " + std::string(pg::kReadyPath) + " HTTP/1.1"))
        << server.requests()[0];
  }
}

// The ready answer of a server that is not the playground's recorded web
// server is not even asked for: such a server could answer with the
// playground's identity, and may be another account's.
TEST_F(PortsTest, AServerThatIsNotTheRecordedWebServerIsSentNoRequest) {
  const std::string good = "{\"ready\": true, \"playground\": \"pg-0123456789\"}";
  pgtest::TinyHttp server([&](const std::string&) {
    return pgtest::TinyHttp::answer(200, good, {"X-Corvane-Playground: pg-0123456789"});
  });
  pg::Config cfg;
  cfg.ports.web = server.port();
  struct Case {
    const char* name;
    std::function<void()> record;
  } cases[] = {
      {"no web server recorded", [] {}},
      {"a record of another process",
       [&] {
         // The test's parent: alive, this account's, not the server here.
         const int parent = ::getppid();
         // Start time and program are the parent's real ones, so the record fits a live process.
         // It is refused because that process is not the one behind the port.
         pg::Process other{"web", parent, pg::identify(parent).started,
                           pg::identify(parent).exe};
         ASSERT_TRUE(pg::makeDirs(pg_.runDir(), 0700));
         ASSERT_TRUE(pg::writeFileAtomic(pg_.pidPath("web"), pg::toJson(other).dump(), 0600));
       }},
  };
  // What reached the server: it keeps one entry per connection, empty when
  // nothing was sent on it.
  auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (!r.empty()) out.push_back(r);
    return out;
  };
  for (auto& c : cases) {
    c.record();
    EXPECT_FALSE(pg::siteReady(pg_, cfg)) << c.name;
    EXPECT_EQ(pg::fetch(pg_, cfg, "/", std::chrono::seconds(2)).status, 0) << c.name;
    EXPECT_EQ(sent(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_FALSE(server.requests().empty());  // connected, and said nothing
  // The same server once it is the recorded one.
  pgtest::recordThisProcessAsWebServer(pg_);
  // The positive check: the same port and the same answer now count, and a single request arrives.
  EXPECT_TRUE(pg::siteReady(pg_, cfg));
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(PortsTest, FetchReportsNoAnswerAsStatusZero) {
  // The port was just held and given back, so nothing should listen there. fetch then answers with
  // status 0 instead of an error.
  int port;
  {
    pgtest::PortHolder h;
    port = h.port();
  }
  pg::Config cfg;
  cfg.ports.web = port;
  auto a = pg::fetch(pg_, cfg, "/", std::chrono::seconds(2));
  EXPECT_EQ(a.status, 0);
  EXPECT_FALSE(a.ours);
  EXPECT_EQ(pg::URL(cfg), "http://127.0.0.1:" + std::to_string(port) + "/");
}

// ---- moving to a free port -----------------------------------------------------

TEST_F(PortsTest, APortTakenAtEveryStartIsRetriedFourTimesInAll) {
  // PHP stands in as a sleeper; "Caddy" finds its port taken every time.
  std::string sleeper = std::filesystem::canonical(pgtest::helperPath("sleeper"));
  writeFile(env_.Bundle + "/config/php.ini.tpl", "memory_limit = 256M\n");
  ASSERT_TRUE(pg::makeDirs(env_.Runtime + "/php"));
  // PHP is started through this link, while a running process is known by the link's target.
  // sleeper was made canonical so that the counts at the end find it.
  std::filesystem::create_symlink(sleeper, env_.phpFastCGI());
  // The message names port 1 whatever port was asked for, and the start is repeated all the same,
  // so the retry does not depend on the number in it.
  writeFile(env_.caddy(),
            "#!/bin/sh\necho 'listen tcp 127.0.0.1:1: bind: address already in use' >&2\nexit 1\n",
            0755);
  for (const char* d : {"run", "tmp", "private", "site"}) {
    ASSERT_TRUE(pg::makeDirs(pg_.Dir + "/" + d));
  }
  pg::Config c;
  c.id = kID;
  auto first = pg::pickPort(0, {}, pg::kFirstWebPort, pg::kLastWebPort);
  ASSERT_TRUE(first);
  c.ports.web = *first;
  ASSERT_TRUE(pg_.saveConfig(c));

  auto s = pg::startWebOnFreePort(pg_, c);
  ASSERT_FALSE(s);
  // Four attempts have three moves between them, and each move reports one line.
  ASSERT_EQ(lines_.size(), 3u);
  int port = *first;
  // The lines must form a chain: the port one line moves to is the port the next line finds taken.
  // A line that ends in 8602 must be followed by one about port 8602.
  for (auto& line : lines_) {
    std::string head =
        "web port " + std::to_string(port) + " was taken by another program meanwhile, using ";
    ASSERT_TRUE(line.starts_with(head)) << line;
    int next = std::stoi(line.substr(head.size()));
    EXPECT_NE(next, port);
    port = next;
  }
  EXPECT_EQ(c.ports.web, port);
  EXPECT_EQ(pg_.Config().value().ports.web, port);

  // The PHP of the earlier attempts was ended with its record removed; the
  // last one is still recorded, for the caller's stop.
  auto php = pg::process(pg_, "php");
  ASSERT_TRUE(php);
  EXPECT_TRUE(php->Alive());
  // Waits because the PHP processes of earlier attempts may need a moment to disappear; one must
  // remain.
  EXPECT_TRUE(pgtest::waitFor([&] { return pgtest::processesRunning(sleeper, pg_.siteDir()) == 1; },
                              std::chrono::seconds(20)));
  ASSERT_TRUE(pg::stopProcesses(pg_));
  EXPECT_EQ(pgtest::processesRunning(sleeper, pg_.siteDir()), 0);
}

// ---- logs -------------------------------------------------------------------

TEST_F(PortsTest, RotateLogsMovesOnlyLogsAboveFiveMiB) {
  // The limit itself is still allowed: the db log has exactly this size and stays, the php log has
  // one byte more and is moved.
  const size_t limit = 5 * 1024 * 1024;
  writeFile(pg_.log("php"), std::string(limit + 1, 'p'));
  writeFile(pg_.log("php") + ".1", "older");
  writeFile(pg_.log("db"), std::string(limit, 'd'));
  writeFile(pg_.log("launcher"), std::string(limit + 10, 'l'));
  writeFile(pg_.log("web"), std::string(limit + 10, 'w'));
  pg::rotateLogs(pg_);
  EXPECT_FALSE(pgtest::exists(pg_.log("php")));
  // The size shows that the moved log replaced the earlier .1 file.
  EXPECT_EQ(std::filesystem::file_size(pg_.log("php") + ".1"), limit + 1);
  EXPECT_TRUE(pgtest::exists(pg_.log("db")));
  EXPECT_FALSE(pgtest::exists(pg_.log("db") + ".1"));
  EXPECT_TRUE(pgtest::exists(pg_.log("launcher") + ".1"));
  EXPECT_FALSE(pgtest::exists(pg_.log("web") + ".1"));  // Caddy rolls its own
}

}  // namespace

namespace {

// Caddy reads its configuration through JSON, which cannot carry bytes that
// are not UTF-8: such paths are written relative to run/, or refused.
TEST(CaddyPath, PathsThatAreNotUTF8AreRelativeToRunOrRefused) {
  pg::Playground p;
  p.ID = kID;
  // The byte e9 followed by a slash is not valid UTF-8, so no absolute path below this folder can
  // be written as it is.
  p.Dir = std::string("/h/caf\xe9/pg/playgrounds/") + kID;
  struct Case {
    std::string path;
    // Paths that are valid UTF-8 stay absolute. Others are rewritten from run/: four steps up from
    // there lead to the folder with the bad byte, so other//x in it becomes ../../../../other/x.
    // If the byte is in the part that remains, as in the last name below site/, no relative form
    // helps and the path is refused.
    const char* want;  // null: refused
  } cases[] = {
      {"/h/cafe/x/site", "/h/cafe/x/site"},
      {"/h/caf\xc3\xa9/site", "/h/caf\xc3\xa9/site"},
      {p.Dir + "/site", "../site"},
      {p.Dir + "/logs/web.log", "../logs/web.log"},
      {p.Dir + "/run/php.sock", "php.sock"},
      {"/h/caf\xe9/other//x", "../../../../other/x"},
      {p.Dir + "/site/b\xe9te", nullptr},
      {"/tmp/t\xe9/corvane-pg-1/ab-php.sock", nullptr},
  };
  for (const auto& c : cases) {
    auto got = pg::caddyPath(p, c.path);
    if (c.want) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " gave " << *got;
      EXPECT_EQ(got.error().code(), 1) << c.path;
      EXPECT_NE(got.error().text().find("is not UTF-8"), std::string::npos) << got.error().text();
      EXPECT_NE(got.error().text().find(pg::quote(c.path)), std::string::npos)
          << got.error().text();
    }
  }
}

TEST_F(PortsTest, CaddyfileOfAFolderThatIsNotUTF8HasNoSuchByte) {
  pg::Playground p = playground(kID);
  // Just the text is examined, so the test does not make this folder. The byte is searched for in
  // the whole text, the socket's path included.
  p.Dir = root_.path() + "/caf\xe9/" + kID;
  pg::Config c;
  c.ports.web = 8642;
  std::string text = pg::caddyfileText(p, c, false);
  EXPECT_EQ(text.find('\xe9'), std::string::npos) << text;
  EXPECT_NE(text.find("\troot * \"../site\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("output file \"../logs/web.log\" {"), std::string::npos) << text;
  // The same playground in a folder whose name is UTF-8 keeps its absolute paths.
  p.Dir = root_.path() + "/caf\xc3\xa9/" + kID;
  EXPECT_NE(pg::caddyfileText(p, c, false).find("\troot * \"" + p.Dir + "/site\"\n"),
            std::string::npos);
}

}  // namespace
