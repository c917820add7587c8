// The command table of the command line and what a command gets to work with.
//
// The table is the one description of the command line: the dispatcher, the
// check of the arguments, the help texts, the shell completions and the
// manual page are all made from it, so none of them can name an option that
// another does not know.
//
// A command is one call of the engine. It prints its text to standard output
// through Context::print (text mode only) and returns its answer: the members
// of the JSON answer, sorted by name when printed.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/env.h"
#include "engine/errors.h"
#include "base/json.h"
#include "engine/model.h"

namespace pg::cli {

// The program as people call it, in the usage line and in every hint.
inline constexpr std::string_view kProgram = "corvane-playground";

using Answer = std::map<std::string, Json>;

struct Context {
  Env env;
  bool json = false;
  std::map<std::string, std::string> options;  // name without dashes → value ("1" for flags)
  std::string positional;
  std::optional<Playground> playground;  // set for commands that open one

  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::string option(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
  // Command output on standard output, in text mode only.
  void print(std::string_view text) const;
};

using Handler = Result<Answer> (*)(Context& ctx);

// What a value option's value is, for the help and the completions.
enum class ValueKind {
  kFlag,    // no value
  kText,    // free text, shown as its placeholder
  kChoice,  // one of `choices`
  kFile,    // a path
};

struct Option {
  std::string_view name;  // as written: "--start"
  ValueKind kind;
  std::string_view placeholder;  // "<name>" for kText and kFile
  std::vector<std::string_view> choices;
  std::string_view help;  // one line

  bool takesValue() const { return kind != ValueKind::kFlag; }
  // "--start demo|empty", "--name <name>", "--keep".
  std::string synopsis() const;
};

// What the one positional argument of a command is.
enum class Positional {
  kNone,                // takes none
  kPlayground,          // a playground; empty: the one used last
  kOptionalPlayground,  // a playground; empty: every playground
  kCommand,             // a command word (help)
};

struct Command {
  std::string_view name;
  bool opensPlayground;  // opened from the positional argument before it runs
  Handler run;
  Positional positional;
  std::vector<Option> options;  // its own; kGlobalOptions come on top
  std::string_view summary;     // one line, lower case
  std::string_view example;     // the arguments after --cli
  bool listed = true;           // false for a second spelling of another command
};

// The commands known to this build, in the order of the usage line and the help.
const std::vector<Command>& commands();
// The command of that word, or null.
const Command* findCommand(std::string_view word);
// Options every command takes.
const std::vector<Option>& globalOptions();
// The option of that name for the command (its own or a global one), or null.
const Option* findOption(const Command& c, std::string_view name);
// "usage: corvane-playground --cli create|start|...|verify [id] [options]".
std::string usageLine();
// The text of the positional argument in the command's synopsis ("" for none).
std::string_view positionalWord(const Command& c);
// What the positional argument means, one line ("" for none).
std::string_view positionalHelp(const Command& c);

// The exit codes and the environment variables the program reads, one line each.
struct Described {
  std::string_view name;
  std::string_view help;
};
const std::vector<Described>& exitCodes();
const std::vector<Described>& environmentVariables();

// A failure of the arguments: nothing ran.
Error usageError(std::string message);
// "unknown command %q", with the one closest command when it is near enough.
Error unknownCommand(const std::string& word);

// Commands of the frame itself.
[[nodiscard]] Result<Answer> cmdPaths(Context& ctx);
[[nodiscard]] Result<Answer> cmdVerify(Context& ctx);
[[nodiscard]] Result<Answer> cmdHelp(Context& ctx);
[[nodiscard]] Result<Answer> cmdVersion(Context& ctx);
// The help of one command, as `help <command>` and `<command> --help` print it.
std::string commandHelp(const Command& c);
// The help of the whole command line, as `help` prints it.
std::string overviewHelp();

// Playground commands.
[[nodiscard]] Result<Answer> cmdList(Context& ctx);
[[nodiscard]] Result<Answer> cmdCreate(Context& ctx);
[[nodiscard]] Result<Answer> cmdStart(Context& ctx);
[[nodiscard]] Result<Answer> cmdStop(Context& ctx);
[[nodiscard]] Result<Answer> cmdOpen(Context& ctx);
[[nodiscard]] Result<Answer> cmdCredentials(Context& ctx);

// Backups, restore, reset, delete and clone.
[[nodiscard]] Result<Answer> cmdBackup(Context& ctx);
[[nodiscard]] Result<Answer> cmdBackups(Context& ctx);
[[nodiscard]] Result<Answer> cmdRestore(Context& ctx);
[[nodiscard]] Result<Answer> cmdReset(Context& ctx);
[[nodiscard]] Result<Answer> cmdDelete(Context& ctx);
[[nodiscard]] Result<Answer> cmdClone(Context& ctx);

// The release update.
[[nodiscard]] Result<Answer> cmdUpdate(Context& ctx);

// Export and import.
[[nodiscard]] Result<Answer> cmdExport(Context& ctx);
[[nodiscard]] Result<Answer> cmdImport(Context& ctx);

// The support archive.
[[nodiscard]] Result<Answer> cmdExportDiagnostics(Context& ctx);

}  // namespace pg::cli
