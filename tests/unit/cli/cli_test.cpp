// The command-line frame, checked by running the built executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli/status_print.h"
#include "base/json.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace {

using pgtest::RunResult;

// Starts with a bundle and no playground. A test that needs a playground folder writes it itself,
// and the others rely on there being none.
class CliTest : public ::testing::Test {
 protected:
  pgtest::TempDir dir{"cli"};
  pgtest::FixtureBundle fx{dir.path()};
  void SetUp() override { fx.make(); }

  // Runs the program in its own process with the bundle and the home both inside the temporary
  // folder, so the answers do not depend on playgrounds the user already has.
  RunResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), {pgtest::programPath(), "--cli"});
    return pgtest::run(
        args, {{"CORVANE_PLAYGROUND_ROOT", fx.root}, {"CORVANE_PLAYGROUND_HOME", dir / "home"}});
  }
};

// A bare --cli counts as a failure: the usage goes to stderr with status 1, and stdout stays empty
// for whoever reads it.
TEST_F(CliTest, NoArgumentsPrintsUsage) {
  RunResult r = cli({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: usage: corvane-playground --cli "
            "create|start|stop|open|reset|delete|backup|backups|restore|update|clone|export|"
            "import|export-diagnostics|credentials|list|status|paths|verify [id] [options]\n");
  RunResult json = cli({});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, r.err);
}

TEST_F(CliTest, OptionParsing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // None of these playgrounds exist. Status 1 instead of 10, the answer for an unknown playground,
  // shows that the arguments are judged before a playground is looked up. In the create case
  // --name takes "--keep" as its value, so "--keep" is not reported as an unknown option, and
  // --start is left as the last word with nothing after it.
  std::vector<Case> cases = {
      {{"start", "pg-aaaaaaaaaa", "--out"},
       1,
       "error: unknown option --out for start (see: corvane-playground --cli help start)\n"},
      {{"export", "pg-aaaaaaaaaa", "--out"}, 1, "error: --out needs a value\n"},
      {{"backup", "pg-aaaaaaaaaa", "--reason"}, 1, "error: --reason needs a value\n"},
      // An unknown option is refused, not taken as the playground's identifier.
      {{"start", "--bogus"},
       1,
       "error: unknown option --bogus for start (see: corvane-playground --cli help start)\n"},
      // A second playground is refused, not silently preferred.
      {{"start", "pg-aaaaaaaaaa", "pg-bbbbbbbbbb"},
       1,
       "error: start takes one playground, not \"pg-aaaaaaaaaa\" and \"pg-bbbbbbbbbb\"\n"},
      // A value option takes the next argument whatever it is.
      {{"create", "--name", "--keep", "--start"}, 1, "error: --start needs a value\n"},
      // The command word is checked before any playground is opened.
      {{"frobnicate"}, 1, "error: unknown command \"frobnicate\"\n"},
  };
  for (const auto& c : cases) {
    RunResult r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// An identifier whose folder exists does not change the answer: it is the same line as for the
// unknown word alone.
TEST_F(CliTest, UnknownCommandAfterOpening) {
  pgtest::writeFile(dir / "home/playgrounds/pg-aaaaaaaaaa/playground.json", "{}");
  RunResult r = cli({"frobnicate", "pg-aaaaaaaaaa"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: unknown command \"frobnicate\"\n");
}

TEST_F(CliTest, PathsInTextAndJson) {
  RunResult text = cli({"paths"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The / of `dir / "home"` binds tighter than +, so the path is complete before the next text is
  // added to it.
  EXPECT_EQ(text.out, "bundle:  " + fx.bundle() + "\nruntime: " + fx.root + "/runtime/linux-" +
                          pg::Arch() + "\nhome:    " + dir / "home" + "\nrelease: 2026.1.0\n");
  EXPECT_EQ(text.err, "");

  RunResult json = cli({"paths", "--json"});
  ASSERT_EQ(json.status, 0);
  // With --json the readable lines move to stderr unchanged, which leaves stdout to the record
  // alone.
  EXPECT_EQ(json.err, text.out);
  auto j = pg::Json::parse(json.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The keys are compared in the order they are iterated: "ok" first, the others by alphabet. The
  // text answer has an order of its own, with the runtime before the home.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "bundle", "home", "release", "runtime"}));
  EXPECT_EQ(j["release"], "2026.1.0");
  // `rfind` with position 0 can match at the start alone, so this is a test for a prefix. It pins
  // the raw layout, which the parsed value no longer shows.
  EXPECT_EQ(json.out.rfind("{\n\t\"ok\": true,\n\t\"bundle\": ", 0), 0u) << json.out;
}

TEST_F(CliTest, VerifyJsonPutsTheLineOnStderr) {
  RunResult r = cli({"verify", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "the bundle matches its checksums\n");
  // A record with nothing but "ok" is written on one line with blanks, unlike the longer ones,
  // which are indented with tabs.
  EXPECT_EQ(r.out, "{ \"ok\": true }\n");
  RunResult text = cli({"verify"});
  EXPECT_EQ(text.out, "the bundle matches its checksums\n");
}

TEST_F(CliTest, FailuresInJsonModeCarryTheExitCode) {
  // Changes a file after the bundle was made, so its content no longer fits the recorded checksum.
  pgtest::writeFile(fx.bundle() + "/site/index.php", "<?php // changed\n");
  RunResult r = cli({"verify", "--json"});
  EXPECT_EQ(r.status, 16);
  EXPECT_EQ(
      r.out,
      "{\n\t\"ok\": false,\n\t\"code\": 16,\n\t\"error\": \"bundle-invalid\",\n\t\"message\": "
      "\"bundle invalid: site/index.php does not match its checksum\"\n}\n");

  RunResult text = cli({"verify"});
  EXPECT_EQ(text.status, 16);
  EXPECT_EQ(text.err, "error: bundle invalid: site/index.php does not match its checksum\n");

  // The bundle is still damaged here, yet stop answers 10 for the playground it cannot find, not
  // 16 for the bundle.
  RunResult open = cli({"stop", "--json"});
  EXPECT_EQ(open.status, 10);
  auto j = pg::Json::parse(open.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["code"], 10);
  EXPECT_EQ(j["error"], "unknown-playground");
}

// help lists every command of this build once, in text and JSON, and needs
// no playground.
TEST_F(CliTest, HelpListsTheCommandsWithTheirOptions) {
  RunResult text = cli({"help"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out.rfind("usage: corvane-playground --cli <command> [id] [options]\n", 0), 0u)
      << text.out;
  // The samples begin and end with a line break, so a whole line must match, its column padding
  // and option list included.
  for (const char* line : {"\n  create              make a playground and build its site "
                           "[--start demo|empty] [--name <name>]\n",
                           "\n  stop                stop a playground's servers [--all]\n",
                           "\n  verify              check the bundle against its checksums\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(cli({"--help"}).out, text.out);

  RunResult json = cli({"--help", "--json"});
  ASSERT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  auto j = pg::Json::parse(json.out);
  EXPECT_EQ(j["ok"], true);
  std::vector<std::string> names;
  for (auto& c : j["commands"]) {
    names.push_back(c["name"]);
    EXPECT_TRUE(c["summary"].is_string() && !c["summary"].get<std::string>().empty());
    EXPECT_TRUE(c["options"].is_array());
    // The first and the last match must be at the same place, so a second line for the same
    // command fails. The blank after the name keeps "backup" from matching the line of "backups".
    EXPECT_EQ(text.out.find("\n  " + c["name"].get<std::string>() + " "),
              text.out.rfind("\n  " + c["name"].get<std::string>() + " "))
        << "listed once: " << c["name"];
  }
  // The words help and --version are entries of the command table too, and are counted like the
  // others.
  for (const char* name : {"create", "start", "list", "paths", "verify", "help", "--version"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  // Depends on create being the first command and on its options keeping their order.
  EXPECT_EQ(j["commands"][0]["options"],
            pg::Json::parse(R"(["--start demo|empty", "--name <name>"])"));
}

TEST_F(CliTest, VersionNamesTheReleaseAndTheRuntimesPrograms) {
  // A component's version may be an object with a "version" member or a plain string; the file
  // mixes both forms, and both must be read.
  pgtest::writeFile(fx.root + "/runtime/linux-" + pg::Arch() + "/components.json",
                    R"({"mariadb": {"version": "10.11.6"}, "php": {"version": "8.2.7"},)"
                    R"( "caddy": "2.6.2"})");
  RunResult text = cli({"--version"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "release 2026.1.0\nmariadb 10.11.6\nphp     8.2.7\ncaddy   2.6.2\n");
  RunResult json = cli({"--version", "--json"});
  ASSERT_EQ(json.status, 0);
  auto j = pg::Json::parse(json.out);
  EXPECT_EQ(j["release"], "2026.1.0");
  EXPECT_EQ(j["runtime"],
            pg::Json::parse(R"({"mariadb": "10.11.6", "php": "8.2.7", "caddy": "2.6.2"})"));

  // Without the components file the three programs are still named, with "unknown" as version. The
  // release does not come from that file and stays.
  std::filesystem::remove(fx.root + "/runtime/linux-" + pg::Arch() + "/components.json");
  EXPECT_EQ(cli({"--version"}).out,
            "release 2026.1.0\nmariadb unknown\nphp     unknown\ncaddy   unknown\n");
}

// Calls the formatting function directly, so no program, bundle or folder is involved.
TEST(StatusText, LineAndProcessLines) {
  pg::PlaygroundStatus s;
  s.config.id = "pg-abcdefghjk";
  s.config.state = "running";
  s.config.start = "demo";
  // The name is printed in quotes with its own quotes and its tab escaped, so it cannot break the
  // line into false columns. The apostrophe stays as it is.
  s.config.name = "Tom's \"best\"\tsite";
  s.url = "http://127.0.0.1:8600/";
  pg::ProcessStatus db;
  db.process.role = "db";
  db.process.pid = 4242;
  db.alive = true;
  // `alive` is not set here, so the expected "alive=false" rests on the type's default.
  pg::ProcessStatus web;
  web.process.role = "web";
  web.process.pid = 17;
  s.processes = {db, web};
  // The role and the process number are padded: four blanks after "4242" and six after "17" bring
  // both to eight characters, and "alive" lines up.
  EXPECT_EQ(pg::cli::statusText(s),
            "pg-abcdefghjk  running   demo  http://127.0.0.1:8600/  \"Tom's \\\"best\\\"\\tsite\"\n"
            "    db   pid 4242    alive=true\n"
            "    web  pid 17      alive=false\n");
  // Fields are padded by characters, not by bytes.
  s.config.state = "prêt";
  // In UTF-8 "prêt" has four characters but five bytes. Six blanks follow it and three follow
  // "running", so both fill ten columns; padding by bytes would leave the line one blank short.
  s.config.start = "vidé";
  // Without processes the text ends after the playground's own line.
  s.processes.clear();
  EXPECT_EQ(
      pg::cli::statusText(s),
      "pg-abcdefghjk  prêt      vidé  http://127.0.0.1:8600/  \"Tom's \\\"best\\\"\\tsite\"\n");
}

}  // namespace
