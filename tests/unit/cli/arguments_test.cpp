// The command line's check of its arguments, the help and the messages that
// say what to do next, on playground folders made by hand: every refusal
// leaves the home exactly as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "cli/commands.h"
#include "engine/events.h"
#include "base/json.h"
#include "engine/model.h"
#include "engine/proc.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace {

using pgtest::RunResult;
using pgtest::writeFile;

constexpr const char* kShop = "pg-0123456789";
constexpr const char* kDraft = "pg-abcdefghjk";
constexpr const char* kTwinA = "pg-mnpqrstvwx";
constexpr const char* kTwinB = "pg-yz23456789";

// Every file below a folder with its content, to compare a home before and
// after a command.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = e.path().string().substr(dir.size());
    out[rel] = e.is_regular_file() ? pgtest::readFile(e.path()) : std::string("<folder>");
  }
  return out;
}

class CliArguments : public ::testing::Test {
 protected:
  pgtest::TempDir dir{"cli args"};
  pgtest::FixtureBundle fx{dir / "root"};
  std::string home = dir / "home";
  std::vector<int> started;

  void SetUp() override { fx.make(); }
  void TearDown() override {
    for (int pid : started) ::kill(pid, SIGKILL);
  }

  pg::Playground make(const std::string& id, const std::string& name,
                      const std::string& state = "stopped") {
    pg::Playground p;
    p.ID = id;
    p.Dir = home + "/playgrounds/" + id;
    pg::Config c;
    c.id = id;
    c.name = name;
    c.start = "demo";
    c.release = "2026.1.0";
    c.state = state;
    EXPECT_TRUE(p.saveConfig(c));
    writeFile(p.credentialsPath(), pgtest::credentialsJSON(), 0600);
    writeFile(p.siteDir() + "/.corvane-release", "2026.1.0\n");
    return p;
  }
  void makeTwo() {
    make(kShop, "Shop Demo");
    make(kDraft, "Empty Draft");
  }
  RunResult cli(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {pgtest::programPath(), "--cli"});
    env.emplace("CORVANE_PLAYGROUND_ROOT", fx.root);
    env.emplace("CORVANE_PLAYGROUND_HOME", home);
    env.emplace("CORVANE_PLAYGROUND_BROWSER", "/bin/false");
    return pgtest::run(args, env);
  }
};

struct Refusal {
  std::vector<std::string> args;
  std::string message;
};

// Each refusal, in text and in JSON mode: code 1, slug "usage", the message,
// nothing printed on standard output but the JSON answer, and the home
// untouched (no playground made, none deleted or stopped, no failure event).
void expectRefused(CliArguments& t, const Refusal& c, const std::string& home,
                   std::function<RunResult(std::vector<std::string>)> cli) {
  auto before = snapshot(home);
  RunResult text = cli(c.args);
  EXPECT_EQ(text.status, 1) << c.message;
  EXPECT_EQ(text.err, "error: " + c.message + "\n");
  EXPECT_EQ(text.out, "");

  std::vector<std::string> json = c.args;
  json.insert(json.begin() + 1, "--json");
  RunResult j = cli(json);
  EXPECT_EQ(j.status, 1) << c.message;
  EXPECT_EQ(j.err, "");
  auto answer = pg::Json::parse(j.out);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["code"], 1);
  EXPECT_EQ(answer["error"], "usage");
  EXPECT_EQ(answer["message"], c.message);
  EXPECT_EQ(snapshot(home), before) << c.message;
  (void)t;
}

TEST_F(CliArguments, UnknownOptionsAndSecondPlaygroundsAreRefusedBeforeAnythingRuns) {
  makeTwo();
  make(kTwinA, "Twin", "running");
  std::vector<Refusal> cases = {
      {{"create", "--bogus"},
       "unknown option --bogus for create (see: corvane-playground --cli help create)"},
      {{"create", "--keep"},
       "unknown option --keep for create (see: corvane-playground --cli help create)"},
      {{"start", "--out", "x"},
       "unknown option --out for start (see: corvane-playground --cli help start)"},
      {{"export", kShop, "--reason", "manual"},
       "unknown option --reason for export (see: corvane-playground --cli help export)"},
      {{"delete", kShop, "--yes", "--force"},
       "unknown option --force for delete (see: corvane-playground --cli help delete)"},
      {{"stop", kShop, kDraft},
       "stop takes one playground, not \"pg-0123456789\" and "
       "\"pg-abcdefghjk\""},
      {{"delete", kShop, kDraft, "--yes"},
       "delete takes one playground, not \"pg-0123456789\" and \"pg-abcdefghjk\""},
      {{"stop", "--all", kTwinA}, "stop --all takes no playground, not \"pg-mnpqrstvwx\""},
      {{"paths", "extra"},
       "paths takes no playground, not \"extra\" (see: corvane-playground --cli help paths)"},
      {{"create", "Shop"},
       "create takes no playground, not \"Shop\" (see: corvane-playground --cli help create)"},
      {{"help", "start", "stop"}, "help takes one command, not \"start\" and \"stop\""},
      {{"export", kShop, "--out"}, "--out needs a value"},
      {{"creat"}, "unknown command \"creat\" (did you mean \"create\"?)"},
      {{"stat", kShop}, "unknown command \"stat\" (did you mean \"start\"?)"},
      {{"frobnicate", kShop}, "unknown command \"frobnicate\""},
      {{"help", "delet"}, "unknown command \"delet\" (did you mean \"delete\"?)"},
  };
  for (const auto& c : cases) expectRefused(*this, c, home, [&](auto a) { return cli(a); });
}

// Every command of the table refuses an option it does not have, and takes
// each of its own.
TEST_F(CliArguments, EveryCommandRefusesAnUnknownOption) {
  makeTwo();
  for (const pg::cli::Command& c : pg::cli::commands()) {
    std::string name(c.name);
    expectRefused(*this,
                  {{name, "--no-such-option"},
                   "unknown option --no-such-option for " + name +
                       " (see: corvane-playground --cli help " + name + ")"},
                  home, [&](auto a) { return cli(a); });
  }
}

// On a fresh machine a mistyped command says so; it does not make the home.
TEST_F(CliArguments, AMistypedCommandOnAFreshHomeNamesTheCommand) {
  expectRefused(*this, {{"creat"}, "unknown command \"creat\" (did you mean \"create\"?)"}, home,
                [&](auto a) { return cli(a); });
  expectRefused(*this,
                {{"lsit", "--name", "x"}, "unknown command \"lsit\" (did you mean \"list\"?)"},
                home, [&](auto a) { return cli(a); });
  EXPECT_FALSE(pgtest::exists(home));
}

TEST_F(CliArguments, NoArgumentsGivesTheUsageLineOfTheRealProgram) {
  RunResult r = cli({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: usage: corvane-playground --cli "
            "create|start|stop|open|reset|delete|backup|backups|restore|update|clone|export|"
            "import|export-diagnostics|credentials|list|status|paths|verify [id] [options]\n");
}

// --help after any command, and help <command>, print that command's help
// and run nothing: `create --help` makes no playground.
TEST_F(CliArguments, CommandHelpRunsNothing) {
  makeTwo();
  auto before = snapshot(home);
  for (const pg::cli::Command& c : pg::cli::commands()) {
    if (!c.listed) continue;
    std::string name(c.name);
    RunResult asked = cli({name, "--help"});
    ASSERT_EQ(asked.status, 0) << name << asked.err;
    EXPECT_EQ(asked.err, "");
    EXPECT_EQ(asked.out, pg::cli::commandHelp(c));
    EXPECT_EQ(asked.out.rfind("usage: corvane-playground --cli " + name, 0), 0u) << asked.out;
    EXPECT_EQ(cli({"help", name}).out, asked.out);
    EXPECT_EQ(cli({name, "-h"}).out, asked.out);
  }
  EXPECT_EQ(cli({"delete", kShop, "--yes", "--help"}).status, 0);
  EXPECT_EQ(cli({"list", "--help"}).out, pg::cli::commandHelp(*pg::cli::findCommand("list")));
  EXPECT_EQ(snapshot(home), before);
}

// The help of each command names its positional argument and every option
// it takes, with the values of those that take one of a few, and ends with
// an example that the command line itself accepts.
TEST_F(CliArguments, EachCommandsHelpNamesItsOptions) {
  for (const pg::cli::Command& c : pg::cli::commands()) {
    std::string help = pg::cli::commandHelp(c);
    for (const pg::cli::Option& o : c.options) {
      EXPECT_NE(help.find("\n  " + o.synopsis() + " "), std::string::npos) << c.name << o.name;
      EXPECT_FALSE(o.help.empty());
    }
    for (const pg::cli::Option& o : pg::cli::globalOptions()) {
      EXPECT_NE(help.find("\n  " + std::string(o.name)), std::string::npos) << c.name << o.name;
    }
    if (c.positional == pg::cli::Positional::kPlayground) {
      EXPECT_NE(help.find("empty means the playground used last"), std::string::npos) << c.name;
    }
    EXPECT_NE(help.find("\nexample:\n  corvane-playground --cli " + std::string(c.name)),
              std::string::npos)
        << c.name;
    // The example's own options are options of the command.
    for (size_t at = help.find("\nexample:");
         (at = help.find(" --", at + 1)) != std::string::npos;) {
      size_t end = help.find_first_of(" \n", at + 1);
      std::string word = help.substr(at + 1, end - at - 1);
      if (word == "--cli" || word == c.name) continue;
      EXPECT_NE(pg::cli::findOption(c, word), nullptr) << c.name << " example uses " << word;
    }
  }
  std::string backup = pg::cli::commandHelp(*pg::cli::findCommand("backup"));
  EXPECT_NE(backup.find("--reason manual|update|reset|restore"), std::string::npos);
  std::string reset = pg::cli::commandHelp(*pg::cli::findCommand("reset"));
  EXPECT_NE(reset.find("--start demo|empty"), std::string::npos);
  EXPECT_NE(pg::cli::commandHelp(*pg::cli::findCommand("start")).find("--keep"), std::string::npos);
}

TEST_F(CliArguments, TheOverviewEndsWithExitCodesAndEnvironment) {
  RunResult r = cli({"help"});
  ASSERT_EQ(r.status, 0);
  size_t codes = r.out.find("\nexit codes:\n");
  size_t env = r.out.find("\nenvironment:\n");
  ASSERT_NE(codes, std::string::npos);
  ASSERT_NE(env, std::string::npos);
  EXPECT_LT(codes, env);
  for (const char* line :
       {"\n    0  success\n", "\n   10  unknown playground (unknown-playground)\n",
        "\n   30  a confirmation is missing: give --yes (confirmation-missing)\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  for (const char* var :
       {"CORVANE_PLAYGROUND_HOME", "CORVANE_PLAYGROUND_ROOT", "CORVANE_PLAYGROUND_BROWSER"}) {
    EXPECT_NE(r.out.find(std::string("\n  ") + var + " "), std::string::npos) << var;
  }
  // Every code of the error table has its line.
  for (int code : {1, 10, 11, 12, 13, 14, 15, 16, 20, 21, 22, 23, 30}) {
    EXPECT_NE(r.out.find(fmt::format("\n  {:>3}  ", code)), std::string::npos) << code;
  }
}

// Without --cli, --help, -h and --version answer as the command line does,
// with no display, and make no folder.
TEST_F(CliArguments, HelpAndVersionWithoutCliNeedNoDisplay) {
  std::map<std::string, std::string> env = {{"CORVANE_PLAYGROUND_ROOT", fx.root},
                                            {"CORVANE_PLAYGROUND_HOME", home},
                                            {"HOME", dir / "user"},
                                            {"XDG_DATA_HOME", ""},
                                            {"DISPLAY", ""},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  RunResult help = cli({"help"});
  ASSERT_EQ(help.status, 0);
  RunResult version = cli({"--version"});
  ASSERT_EQ(version.status, 0);
  for (const auto& [args, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--help"}, help.out}, {{"-h"}, help.out}, {{"--version"}, version.out}}) {
    std::vector<std::string> argv = {pgtest::programPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = pgtest::run(argv, env);
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
    EXPECT_EQ(r.out, expected) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  EXPECT_FALSE(pgtest::exists(home));
  EXPECT_FALSE(pgtest::exists(dir / "user"));
}

// A name where an identifier is expected finds the playground when exactly
// one has it.
TEST_F(CliArguments, APlaygroundIsFoundByItsName) {
  makeTwo();
  RunResult r = cli({"credentials", "Shop Demo", "--json"});
  ASSERT_EQ(r.status, 0) << r.out;
  RunResult byId = cli({"credentials", kShop, "--json"});
  EXPECT_EQ(r.out, byId.out);
  RunResult listed = cli({"list", "Empty Draft", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.out;
  auto j = pg::Json::parse(listed.out);
  ASSERT_EQ(j["playgrounds"].size(), 1u);
  EXPECT_EQ(j["playgrounds"][0]["id"], kDraft);
}

struct Message {
  std::string what;
  std::vector<std::string> args;
  int status;
  std::string err;     // the whole of standard error
  std::string outEnd;  // how standard output ends
};

// The messages that tell the user what to do next, one row each.
TEST_F(CliArguments, MessagesSayWhatToDoNext) {
  makeTwo();
  make(kTwinA, "Twin");
  make(kTwinB, "Twin");
  writeFile(home + "/launcher.json", "{\"format\": 1, \"lastPlayground\": \"pg-3333333333\"}\n");
  std::string missing = dir / "no such folder";
  std::string folder = dir / "a folder";
  std::filesystem::create_directories(folder);
  std::vector<Message> cases = {
      {"unknown playground",
       {"start", "pg-2222222222"},
       10,
       "error: unknown playground \"pg-2222222222\" (see: corvane-playground --cli list)\n",
       ""},
      {"the playground used last is gone",
       {"backups"},
       10,
       "error: unknown playground \"pg-3333333333\" (see: corvane-playground --cli list)\n",
       ""},
      {"unknown name",
       {"start", "Nobody"},
       10,
       "error: unknown playground \"Nobody\" (see: corvane-playground --cli list)\n",
       ""},
      {"name of two",
       {"start", "Twin"},
       10,
       "error: names are not unique: 2 playgrounds are named \"Twin\" (pg-mnpqrstvwx, "
       "pg-yz23456789); give one id\n",
       ""},
      {"export into a missing folder",
       {"export", kShop, "--out", missing + "/shop.export"},
       1,
       "error: cannot write \"" + missing + "/shop.export\": the folder \"" + missing +
           "\" does not exist\n",
       ""},
      {"export onto a folder",
       {"export", kShop, "--out", folder},
       1,
       "error: cannot write \"" + folder + "\": it is a folder; name the file to write\n",
       ""},
      {"credentials of a stopped playground",
       {"credentials", kShop},
       0,
       "",
       "password:  adminpw\nplayground pg-0123456789 is stopped: corvane-playground --cli "
       "start pg-0123456789 makes the address answer\n"},
      {"restore without a backup",
       {"restore", kShop},
       1,
       "error: restore needs --backup <name> (see: corvane-playground --cli backups)\n",
       ""},
  };
  for (const auto& c : cases) {
    RunResult r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_TRUE(r.out.ends_with(c.outEnd)) << c.what << ": " << r.out;
    // The export refused its place before any work: nothing was set aside for it.
    if (c.args[0] == "export") {
      EXPECT_FALSE(pgtest::exists(home + "/playgrounds/" + kShop + "/backups")) << c.what;
      EXPECT_EQ(r.err.find(".partial"), std::string::npos);
    }
  }
  // The JSON answer of credentials keeps its members.
  auto j = pg::Json::parse(cli({"credentials", kShop, "--json"}).out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "adminUrl", "password", "username"}));
}

// A bundle that cannot be found says where it was looked for and how to
// name another place.
TEST_F(CliArguments, AMissingBundleSaysWhereItLooked) {
  std::string empty = dir / "empty root";
  std::filesystem::create_directories(empty);
  RunResult named = cli({"paths"}, {{"CORVANE_PLAYGROUND_ROOT", empty}});
  EXPECT_EQ(named.status, 16);
  EXPECT_TRUE(named.err.ends_with(
      "error: bundle invalid: no usable bundle.json in " + empty +
      "/bundle (the folder that CORVANE_PLAYGROUND_ROOT names; it must hold bundle/ and "
      "runtime/)\n"))
      << named.err;

  // A program copied away from its bundle looks beside itself.
  std::string bin = dir / "moved/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(pgtest::programPath(), bin + "/corvane-playground");
  RunResult moved =
      pgtest::run({bin + "/corvane-playground", "--cli", "--version"},
                  {{"CORVANE_PLAYGROUND_ROOT", ""}, {"CORVANE_PLAYGROUND_HOME", home}});
  EXPECT_EQ(moved.status, 16);
  EXPECT_EQ(moved.err, "error: bundle invalid: no usable bundle.json in " + dir.path() +
                           "/moved/bundle (looked beside the program; CORVANE_PLAYGROUND_ROOT "
                           "names another folder that holds bundle/ and runtime/)\n");
}

// stop --all stops every running playground, one line each; one that cannot
// be stopped does not keep the others running, and its code is the
// command's.
TEST_F(CliArguments, StopAllTriesEveryRunningPlayground) {
  make(kShop, "Shop Demo", "running");
  make(kDraft, "Empty Draft", "stopped");
  make(kTwinA, "Twin", "running");
  RunResult all = cli({"stop", "--all"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, std::string("stopped ") + kShop + "\nstopped " + kTwinA + "\n");
  for (const char* id : {kShop, kDraft, kTwinA}) {
    EXPECT_EQ(pg::Open(pg::NewEnv(fx.root, home, nullptr), id)->Config()->state, "stopped") << id;
  }
  RunResult none = cli({"stop", "--all", "--json"});
  ASSERT_EQ(none.status, 0);
  EXPECT_EQ(pg::Json::parse(none.out)["stopped"], pg::Json::array());

  // One of two running playgrounds is busy.
  make(kShop, "Shop Demo", "running");
  make(kTwinA, "Twin", "running");
  std::string log = dir / "holder.log";
  auto holder = pg::spawn("holder", pgtest::helperPath("engine_lockholder"),
                          {home, kShop, "backup"}, pg::childEnv({}), dir.path(), log);
  ASSERT_TRUE(holder) << holder.error().text();
  started.push_back(holder->pid);
  ASSERT_TRUE(pgtest::waitFor([&] { return pgtest::readFile(log) == "locked\n"; }));
  RunResult busy = cli({"stop", "--all"});
  EXPECT_EQ(busy.status, 11);
  EXPECT_EQ(busy.out, std::string("stopped ") + kTwinA + "\n");
  EXPECT_EQ(busy.err.rfind("error: 1 of 2 running playgrounds did not stop: pg-0123456789: "
                           "playground pg-0123456789 is busy: backup is running (pid ",
                           0),
            0u)
      << busy.err;
  auto env = pg::NewEnv(fx.root, home, nullptr);
  EXPECT_EQ(pg::Open(env, kShop)->Config()->state, "running");
  EXPECT_EQ(pg::Open(env, kTwinA)->Config()->state, "stopped");
  // The failure is recorded as the busy playground's.
  EXPECT_NE(pg::storedEvents(pg::diagnosticsDir(*pg::Open(env, kShop)) + "/launcher.jsonl.php")
                .find("\"busy\""),
            std::string::npos);
}

}  // namespace
