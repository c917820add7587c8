// The shell completions and the manual page that the build writes from the
// command table: the bash completion run for real in a non-interactive
// bash, the zsh and fish ones parsed by their shells, the page rendered by
// groff with every warning on.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/commands.h"
#include "cli/docs.h"
#include "engine/model.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace {

using pgtest::RunResult;

constexpr const char* kShop = "pg-0123456789";
constexpr const char* kDraft = "pg-abcdefghjk";

// The path of a file the build wrote; the build passes its folder in as PG_CLI_DOCS_DIR.
std::string built(const std::string& name) {
  return std::string(PG_CLI_DOCS_DIR) + "/" + name;
}

class Completion : public ::testing::Test {
 protected:
  pgtest::TempDir dir{"cli completion"};
  pgtest::FixtureBundle fx{dir / "root"};
  // Made from `dir`, so it must be declared after it.
  std::string home = dir / "home";

  void SetUp() override {
    fx.make();
    // The names hold a colon, blanks and quotes on purpose: the cases below expect bare
    // identifiers, with no piece of a name among them.
    for (auto [id, name] : {std::pair{kShop, "Shop: Demo"}, std::pair{kDraft, "Empty \"Draft\""}}) {
      pg::Playground p;
      p.ID = id;
      p.Dir = home + "/playgrounds/" + id;
      pg::Config c;
      c.id = id;
      c.name = name;
      c.start = "demo";
      c.state = "stopped";
      ASSERT_TRUE(p.saveConfig(c));
      pgtest::writeFile(p.credentialsPath(), pgtest::credentialsJSON(), 0600);
    }
  }

  // The candidates bash's completion offers for the words after the
  // program, the last one being completed.
  std::vector<std::string> complete(std::vector<std::string> words) {
    // The word "bash" becomes $0 and the completion file $1. After the shift the program's path
    // and the words under test fill COMP_WORDS, as they would at a prompt. For {"--cli", "st"}
    // that makes three words, so COMP_CWORD is 2 and "st" is completed. A script that cannot be
    // sourced ends with status 9, and the startup files are skipped to keep the user's own
    // settings out.
    std::vector<std::string> argv = {
        "/bin/bash",
        "--norc",
        "--noprofile",
        "-c",
        "source \"$1\" || exit 9; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 ));"
        " _corvane_playground; printf '%s\\n' \"${COMPREPLY[@]}\"",
        "bash",
        built("corvane-playground.bash"),
        pgtest::programPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    // The same root and home as the fixture's, so the identifiers offered are those of the two
    // playgrounds made above.
    RunResult r = pgtest::run(
        argv, {{"CORVANE_PLAYGROUND_ROOT", fx.root}, {"CORVANE_PLAYGROUND_HOME", home}});
    EXPECT_EQ(r.status, 0) << r.err;
    // Whatever a completion writes to stderr would land in the middle of the user's command line.
    EXPECT_EQ(r.err, "");
    auto lines = pgtest::splitLines(r.out);
    // `printf` prints one empty line even when COMPREPLY is empty; dropping it turns "no
    // candidates" into an empty list.
    lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
    // The order of the candidates does not count, so both sides are sorted before they are
    // compared.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

using Words = std::vector<std::string>;

TEST_F(Completion, BashOffersCommandsOptionsValuesAndPlaygrounds) {
  struct Case {
    Words words;
    Words expected;
  };
  // An empty last word stands for a cursor after a blank. A playground is offered until one is
  // given, and --yes takes no value, so it does not use up that place. Nothing is offered for the
  // free text of --name, after a misspelt command, or when the first word is not --cli.
  std::vector<Case> cases = {
      {{"--c"}, {"--cli"}},
      {{"--cli", "st"}, {"start", "status", "stop"}},
      {{"--cli", "start", ""}, {kShop, kDraft}},
      {{"--cli", "delete", "--yes", ""}, {kShop, kDraft}},
      {{"--cli", "start", kShop, ""}, {}},
      {{"--cli", "create", "--st"}, {"--start"}},
      {{"--cli", "create", ""}, {}},
      {{"--cli", "create", "--start", ""}, {"demo", "empty"}},
      {{"--cli", "backup", "--reason", "re"}, {"reset", "restore"}},
      {{"--cli", "clone", "--name", ""}, {}},
      {{"--cli", "stop", "--"}, {"--all", "--help", "--json", "--print"}},
      {{"--cli", "help", "exp"}, {"export", "export-diagnostics"}},
      {{"--cli", "creat", ""}, {}},
      {{"other", ""}, {}},
  };
  for (auto& c : cases) {
    std::sort(c.expected.begin(), c.expected.end());
    EXPECT_EQ(complete(c.words), c.expected) << ::testing::PrintToString(c.words);
  }
}

// Every option of every command is offered after that command.
TEST_F(Completion, BashOffersEachCommandsOwnOptions) {
  // Walks the program's own command table, so a new command or option is tested without a change
  // here.
  for (const pg::cli::Command& c : pg::cli::commands()) {
    Words got = complete({"--cli", std::string(c.name), "--"});
    for (const pg::cli::Option& o : c.options) {
      EXPECT_NE(std::find(got.begin(), got.end(), o.name), got.end()) << c.name << " " << o.name;
    }
    // The other direction: a word offered that the command would not accept fails too.
    for (const std::string& w : got) {
      EXPECT_NE(pg::cli::findOption(c, w), nullptr) << c.name << " offers " << w;
    }
  }
}

TEST(CliDocs, ZshAndFishScriptsParse) {
  RunResult zsh = pgtest::run({"/usr/bin/zsh", "-n", built("_corvane-playground")});
  EXPECT_EQ(zsh.status, 0) << zsh.err;
  EXPECT_EQ(zsh.err, "");
  RunResult fish = pgtest::run({"/usr/bin/fish", "--no-execute", built("corvane-playground.fish")});
  EXPECT_EQ(fish.status, 0) << fish.err;
  EXPECT_EQ(fish.err, "");
  // What the build wrote is what the table makes now.
  EXPECT_EQ(pgtest::readFile(built("_corvane-playground")), pg::cli::zshCompletion());
  EXPECT_EQ(pgtest::readFile(built("corvane-playground.fish")), pg::cli::fishCompletion());
  EXPECT_EQ(pgtest::readFile(built("corvane-playground.bash")), pg::cli::bashCompletion());
  for (const pg::cli::Command& c : pg::cli::commands()) {
    for (const pg::cli::Option& o : c.options) {
      // fish takes a long option's name without its dashes, so `substr(2)` turns "--name" into
      // "name" and counts on names that start with two dashes. The quote right after the command
      // closes the condition, which keeps "export" from matching "export-diagnostics".
      std::string fishLine = "__corvane_playground_using " + std::string(c.name) + "' -l " +
                             std::string(o.name.substr(2));
      EXPECT_NE(pg::cli::fishCompletion().find(fishLine), std::string::npos) << fishLine;
    }
  }
}

TEST(CliDocs, TheManualPageRendersWithoutWarningsAndNamesEveryOption) {
  std::string page = built("corvane-playground.1");
  EXPECT_EQ(pgtest::readFile(page), pg::cli::manPage());
  // -ww turns on all warnings and -z drops the rendered page. Warnings alone do not make groff
  // fail, so the empty stderr is the check that finds them.
  RunResult groff = pgtest::run({"/usr/bin/groff", "-ww", "-z", "-man", page});
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.err, "");
  // The wide page keeps long option lines from being wrapped, which would break the searches
  // below. With MAN_KEEP_FORMATTING empty, man leaves out the bold and underline codes when it
  // writes to a pipe.
  RunResult text =
      pgtest::run({"/usr/bin/man", "-l", page}, {{"MANWIDTH", "200"}, {"MAN_KEEP_FORMATTING", ""}});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const pg::cli::Command& c : pg::cli::commands()) {
    // A command that is not marked as listed need not be on the page.
    if (!c.listed) continue;
    // The seven blanks are the indent of the text in a section, so the name must begin a line and
    // not just occur in a sentence.
    EXPECT_NE(text.out.find("\n       " + std::string(c.name)), std::string::npos) << c.name;
    for (const pg::cli::Option& o : c.options) {
      EXPECT_NE(text.out.find(o.synopsis()), std::string::npos) << c.name << " " << o.name;
    }
  }
  // Section headings start in the first column and stand alone on their line.
  for (const char* section : {"EXIT STATUS", "ENVIRONMENT", "EXAMPLES"}) {
    EXPECT_NE(text.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  }
}

}  // namespace
