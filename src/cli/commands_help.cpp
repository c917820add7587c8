// help and --version: what this build can do, and what it carries.
//
// Both are made from the command table, so a command and its options appear
// in the help once they are registered there.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>

#include "cli/commands.h"
#include "engine/bundle.h"
#include "base/fs.h"
#include "base/json.h"

namespace pg::cli {

namespace {

// Written by hand, so a change to globalOptions() has to be repeated here.
constexpr std::string_view kEveryCommand =
    "every command also takes --json (the answer as JSON on standard output) and --print "
    "(progress on standard error)";

// Only ever lengthens: a text already at or over the width comes back whole. It counts bytes, so
// columns line up for plain ASCII.
std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string overviewUsage() {
  return fmt::format("usage: {} --cli <command> [id] [options]", kProgram);
}

// A runtime program's version in components.json: {"version": …} or a text.
std::string componentVersion(const Json& components, const char* name) {
  // Each type is tested before the value is read, so an odd or absent entry gives "unknown"
  // instead of failing the whole version command.
  if (!components.is_object() || !components.contains(name)) return "unknown";
  const Json& c = components[name];
  if (c.is_string()) return c.get<std::string>();
  if (c.is_object() && c.contains("version") && c["version"].is_string()) {
    return c["version"].get<std::string>();
  }
  return "unknown";
}

}  // namespace

// Returns the text without printing it, because it also goes into the JSON answer. For create the
// first line ends in "create [--start demo|empty] [--name <name>]".
std::string commandHelp(const Command& c) {
  std::string text = fmt::format("usage: {} --cli {}", kProgram, c.name);
  if (auto w = positionalWord(c); !w.empty()) text += fmt::format(" {}", w);
  for (const Option& o : c.options) text += fmt::format(" [{}]", o.synopsis());
  text += fmt::format("\n\n{}\n", c.summary);
  if (auto h = positionalHelp(c); !h.empty()) {
    text += fmt::format("\n{}\n  {}\n", positionalWord(c), h);
  }
  std::vector<const Option*> all;
  for (const Option& o : c.options) all.push_back(&o);
  for (const Option& o : globalOptions()) {
    // A global option the command declares itself is skipped, so open shows --print once, with its
    // own text, matching the order findOption searches in.
    if (!std::any_of(all.begin(), all.end(), [&](const Option* x) { return x->name == o.name; }))
      all.push_back(&o);
  }
  // The width must be known before the first line is written. For create it is 18, from "--start
  // demo|empty", so "--name <name>" with 13 gets five spaces more.
  size_t width = 0;
  for (const Option* o : all) width = std::max(width, o->synopsis().size());
  text += "\noptions:\n";
  for (const Option* o : all) {
    text += fmt::format("  {}  {}\n", padded(o->synopsis(), width), o->help);
  }
  text += fmt::format("\nexample:\n  {} --cli {}\n", kProgram, c.example);
  return text;
}

std::string overviewHelp() {
  std::string text = overviewUsage() + "\n\ncommands:\n";
  for (const Command& c : commands()) {
    if (!c.listed) continue;
    // The longest name, export-diagnostics, has 18 characters and fits the 19; a name over 19
    // would not be cut but would push its summary out of line.
    std::string line = fmt::format("  {:<19} {}", c.name, c.summary);
    for (const Option& o : c.options) line += fmt::format(" [{}]", o.synopsis());
    text += line + "\n";
  }
  text += fmt::format(
      "\n{}\n{} --cli help <command> (or {} --cli <command> --help) shows one command's help; "
      "man corvane-playground shows them all\n",
      kEveryCommand, kProgram, kProgram);
  text += "\nexit codes:\n";
  for (const Described& d : exitCodes()) text += fmt::format("  {:>3}  {}\n", d.name, d.help);
  text += "\nenvironment:\n";
  size_t width = 0;
  for (const Described& d : environmentVariables()) width = std::max(width, d.name.size());
  for (const Described& d : environmentVariables()) {
    text += fmt::format("  {}  {}\n", padded(d.name, width), d.help);
  }
  return text;
}

// Runs before the bundle and home are looked up, so ctx.env is not filled in here and must not be
// used.
Result<Answer> cmdHelp(Context& ctx) {
  if (!ctx.positional.empty()) {
    const Command* c = findCommand(ctx.positional);
    if (!c) return fail(unknownCommand(ctx.positional));
    std::string text = commandHelp(*c);
    ctx.print(text);
    return Answer{{"help", text}};
  }
  Json list = Json::array();
  for (const Command& c : commands()) {
    if (!c.listed) continue;
    Json options = Json::array();
    for (const Option& o : c.options) options.push_back(o.synopsis());
    list.push_back(Json{
        {"name", std::string(c.name)}, {"summary", std::string(c.summary)}, {"options", options}});
  }
  // In JSON mode this prints nothing, and the caller gets the structured list instead.
  ctx.print(overviewHelp());
  return Answer{{"commands", list}, {"usage", overviewUsage()}};
}

Result<Answer> cmdVersion(Context& ctx) {
  BundleInfo info;
  if (auto s = CheckBundle(ctx.env, &info); !s) return fail(s.error());
  Json components = Json::object();
  // An unreadable file leaves the empty object in place, and all three programs show as "unknown";
  // a failed bundle check above ends the command.
  if (auto j = readJSON(joinPath(ctx.env.Runtime, "components.json"))) components = *j;
  Json runtime = Json::object();
  std::string text = fmt::format("release {}\n", info.release);
  // The column width of 7 below is the length of "mariadb", the longest of these names.
  for (const char* name : {"mariadb", "php", "caddy"}) {
    std::string v = componentVersion(components, name);
    runtime[name] = v;
    text += fmt::format("{:<7} {}\n", name, v);
  }
  ctx.print(text);
  return Answer{{"release", info.release}, {"runtime", runtime}};
}

}  // namespace pg::cli
