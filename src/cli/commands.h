// The command table of the command line and what a command gets to work with.
//
// A command is one call of the engine. It prints its text to standard output
// through Context::print (text mode only) and returns its answer: the members
// of the JSON answer, sorted by name when printed.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "engine/env.h"
#include "engine/errors.h"
#include "engine/json.h"
#include "engine/model.h"

namespace pg::cli {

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

struct Command {
  const char* name;
  bool opensPlayground;  // opened from the positional argument before it runs
  Handler run;
};

// The commands known to this build, in the order of the usage line.
const std::vector<Command>& commands();

// Commands of the frame itself.
Result<Answer> cmdPaths(Context& ctx);
Result<Answer> cmdVerify(Context& ctx);

// Playground commands.
Result<Answer> cmdList(Context& ctx);
Result<Answer> cmdCreate(Context& ctx);
Result<Answer> cmdStart(Context& ctx);
Result<Answer> cmdStop(Context& ctx);
Result<Answer> cmdOpen(Context& ctx);
Result<Answer> cmdCredentials(Context& ctx);

// Backups, restore, reset, delete and clone.
Result<Answer> cmdBackup(Context& ctx);
Result<Answer> cmdBackups(Context& ctx);
Result<Answer> cmdRestore(Context& ctx);
Result<Answer> cmdReset(Context& ctx);
Result<Answer> cmdDelete(Context& ctx);
Result<Answer> cmdClone(Context& ctx);

// The release update.
Result<Answer> cmdUpdate(Context& ctx);

// Export and import.
Result<Answer> cmdExport(Context& ctx);

// The support archive.
Result<Answer> cmdExportDiagnostics(Context& ctx);

}  // namespace pg::cli
