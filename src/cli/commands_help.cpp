// help and --version: what this build can do, and what it carries.
//
// The help lists the commands of this build's table, so a command appears
// once it is registered there; what each one does and takes is written here.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>

#include "cli/commands.h"
#include "engine/bundle.h"
#include "engine/fs.h"
#include "engine/json.h"

namespace pg::cli {

namespace {

struct HelpEntry {
  std::string_view name;
  std::string_view summary;
  std::vector<std::string_view> options;
};

const std::vector<HelpEntry>& helpEntries() {
  static const std::vector<HelpEntry> entries = {
      {"create", "make a playground and build its site", {"--start demo|empty", "--name <name>"}},
      {"start", "start a playground's servers", {"--keep"}},
      {"stop", "stop a playground's servers", {}},
      {"open",
       "start a playground and open its site (or, with --admin, a sign-in link)",
       {"--keep", "--admin", "--print"}},
      {"reset",
       "rebuild a playground's site from a start (backed up first)",
       {"--start demo|empty", "--yes"}},
      {"delete", "remove a playground and everything in it", {"--yes"}},
      {"backup", "back up a playground's site and database", {"--reason <reason>"}},
      {"backups", "list a playground's backups", {}},
      {"restore", "put a playground back as a backup holds it", {"--backup <name>"}},
      {"update", "update a playground to the release this application carries", {"--to <release>"}},
      {"clone", "copy a playground into a new one", {"--name <name>"}},
      {"export", "write a playground to a file for another machine", {"--out <file>"}},
      {"import",
       "make a playground from an exported file",
       {"--file <file>", "--name <name>", "--trust-code"}},
      {"export-diagnostics", "write a support archive of a playground", {"--out <file>"}},
      {"credentials", "show the site's address and administrator account", {}},
      {"list", "show every playground, or the one named", {}},
      {"status", "the same as list", {}},
      {"paths", "show the bundle, runtime and home folders and the release", {}},
      {"verify", "check the bundle against its checksums", {}},
      {"help", "this list (also --help)", {}},
      {"--version", "the release and the versions of the runtime's programs", {}},
  };
  return entries;
}

constexpr std::string_view kHelpUsage = "usage: playground <command> [id] [options]";
constexpr std::string_view kEveryCommand =
    "every command also takes --json (the answer as JSON on standard output) and --print "
    "(progress on standard error)";

bool registered(std::string_view name) {
  const auto& table = commands();
  return std::any_of(table.begin(), table.end(), [&](const Command& c) { return name == c.name; });
}

// A runtime program's version in components.json: {"version": …} or a text.
std::string componentVersion(const Json& components, const char* name) {
  if (!components.is_object() || !components.contains(name)) return "unknown";
  const Json& c = components[name];
  if (c.is_string()) return c.get<std::string>();
  if (c.is_object() && c.contains("version") && c["version"].is_string()) {
    return c["version"].get<std::string>();
  }
  return "unknown";
}

}  // namespace

Result<Answer> cmdHelp(Context& ctx) {
  std::string text = std::string(kHelpUsage) + "\n\n";
  Json list = Json::array();
  for (const auto& e : helpEntries()) {
    if (!registered(e.name)) continue;
    std::string line = fmt::format("  {:<19} {}", e.name, e.summary);
    Json options = Json::array();
    for (auto o : e.options) options.push_back(std::string(o));
    if (!e.options.empty()) line += fmt::format(" [{}]", fmt::join(e.options, "] ["));
    text += line + "\n";
    list.push_back(Json{
        {"name", std::string(e.name)}, {"summary", std::string(e.summary)}, {"options", options}});
  }
  text += "\n" + std::string(kEveryCommand) + "\n";
  ctx.print(text);
  return Answer{{"commands", list}, {"usage", std::string(kHelpUsage)}};
}

Result<Answer> cmdVersion(Context& ctx) {
  BundleInfo info;
  if (auto s = CheckBundle(ctx.env, &info); !s) return fail(s.error());
  Json components = Json::object();
  if (auto j = readJSON(joinPath(ctx.env.Runtime, "components.json"))) components = *j;
  Json runtime = Json::object();
  std::string text = fmt::format("release {}\n", info.release);
  for (const char* name : {"mariadb", "php", "caddy"}) {
    std::string v = componentVersion(components, name);
    runtime[name] = v;
    text += fmt::format("{:<7} {}\n", name, v);
  }
  ctx.print(text);
  return Answer{{"release", info.release}, {"runtime", runtime}};
}

}  // namespace pg::cli
