#include "cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "cli/commands.h"
#include "engine/bundle.h"
#include "engine/clone.h"
#include "engine/env.h"
#include "engine/events.h"
#include "engine/import.h"
#include "engine/platform/platform.h"
#include "engine/stop.h"

namespace pg::cli {

namespace {

void writeAll(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::string successAnswer(const Answer& answer) {
  if (answer.empty()) return "{ \"ok\": true }\n";
  Json j = Json::object();
  for (const auto& [k, v] : answer) j[k] = v;  // std::map: ascending names
  std::string text = encodeRecord(j);
  return "{\n\t\"ok\": true," + text.substr(1);
}

std::string failureAnswer(const ExitInfo& info) {
  Json j = Json::object();
  j["ok"] = false;
  j["code"] = info.code;
  j["error"] = info.slug;
  j["message"] = info.err.text();
  return encodeRecord(j);
}

struct Outcome {
  std::optional<Error> err;
  Answer answer;
  // The playground the command opened, as the command left it (with the
  // last step of its operation), for the failure event.
  std::optional<Playground> opened;
};

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn a into b.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

Error unknownCommand(const std::string& word) {
  std::string message = fmt::format("unknown command {}", quote(word));
  // A suggestion only when it is the one closest command, within two edits.
  const Command* best = nullptr;
  size_t bestDistance = 3;
  bool tie = false;
  for (const Command& c : commands()) {
    if (!c.listed) continue;
    size_t d = editDistance(word, c.name);
    if (d < bestDistance) {
      best = &c;
      bestDistance = d;
      tie = false;
    } else if (d == bestDistance) {
      tie = true;
    }
  }
  if (best && !tie) message += fmt::format(" (did you mean {}?)", quote(best->name));
  return usageError(message);
}

namespace {

// The arguments after the command word, checked against the command's
// options before anything runs: an option the command does not know, or a
// second playground, is refused rather than taken for something else.
// Sets *help when the command's help was asked for.
Status parseArguments(const Command& c, const std::vector<std::string>& args, Context& ctx,
                      bool* help) {
  bool havePositional = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      *help = true;
      return ok();
    }
    const bool namesCommand = c.positional == Positional::kCommand && findCommand(a);
    if (a.starts_with("--") && !namesCommand) {
      const Option* o = findOption(c, a);
      if (!o) {
        return fail(usageError(fmt::format("unknown option {} for {} (see: {} --cli help {})", a,
                                           c.name, kProgram, c.name)));
      }
      if (o->takesValue()) {
        if (i + 1 >= args.size()) return fail(usageError(fmt::format("{} needs a value", a)));
        ctx.options[a.substr(2)] = args[++i];
      } else {
        ctx.options[a.substr(2)] = "1";
      }
      continue;
    }
    if (c.positional == Positional::kNone) {
      return fail(usageError(fmt::format("{} takes no playground, not {} (see: {} --cli help {})",
                                         c.name, quote(a), kProgram, c.name)));
    }
    if (havePositional) {
      return fail(
          usageError(fmt::format("{} takes one {}, not {} and {}", c.name,
                                 c.positional == Positional::kCommand ? "command" : "playground",
                                 quote(ctx.positional), quote(a))));
    }
    ctx.positional = a;
    havePositional = true;
  }
  if (ctx.has("all") && havePositional) {
    return fail(usageError(
        fmt::format("{} --all takes no playground, not {}", c.name, quote(ctx.positional))));
  }
  return ok();
}

// An unknown playground's message, with where to find the known ones.
Error withListHint(const Error& err) {
  return Error::coded(code::kUnknownPlayground, slug::kUnknownPlayground,
                      fmt::format("{} (see: {} --cli list)", err.text(), kProgram));
}

// A playground named by its identifier, or by its name when exactly one
// playground has that name; an empty text stays empty (the one used last).
Result<std::string> resolvePlayground(const Env& env, const std::string& given) {
  if (given.empty()) return given;
  auto opened = Open(env, given);
  if (opened) return given;
  const Error& err = opened.error();
  if (err.code() != code::kUnknownPlayground) return fail(err);
  std::vector<std::string> named;
  if (auto all = List(env)) {
    for (const std::string& id : *all) {
      auto p = Open(env, id);
      if (!p) continue;
      auto config = p->Config();
      if (config && config->name == given) named.push_back(id);
    }
  }
  if (named.size() == 1) return named.front();
  if (named.size() > 1) {
    std::string ids;
    for (const auto& id : named) ids += (ids.empty() ? "" : ", ") + id;
    return fail(Error::coded(
        code::kUnknownPlayground, slug::kUnknownPlayground,
        fmt::format("names are not unique: {} playgrounds are named {} ({}); give one id",
                    named.size(), quote(given), ids)));
  }
  return fail(withListHint(err));
}

Outcome run(const std::vector<std::string>& args, bool json) {
  if (args.empty()) return {usageError(usageLine()), {}};
  const std::string& word = args[0];
  // The command word is looked at first: a mistyped one says so, whatever
  // else is missing.
  const Command* cmd = findCommand(word);
  if (!cmd) return {unknownCommand(word), {}};
  Context ctx;
  ctx.json = json;
  bool help = false;
  if (auto s = parseArguments(*cmd, args, ctx, &help); !s) return {s.error(), {}};
  if (help) {
    ctx.print(commandHelp(*cmd));
    return {std::nullopt, {{"help", commandHelp(*cmd)}}};
  }
  if (cmd->run == cmdHelp) {
    // Help needs neither the bundle nor a home.
    auto r = cmd->run(ctx);
    if (!r) return {r.error(), {}};
    return {std::nullopt, std::move(*r)};
  }

  auto root = DefaultRoot();
  if (!root) return {root.error(), {}};
  auto home = DefaultHome();
  if (!home) return {home.error(), {}};

  bool print = std::find(args.begin(), args.end(), "--print") != args.end();
  FILE* textDest = json || print ? stderr : stdout;
  ctx.env = NewEnv(*root, *home, [textDest](const std::string& line) {
    // Some formats end in a line feed of their own; never print an empty line for it.
    writeAll(textDest, !line.empty() && line.back() == '\n' ? line : line + "\n");
  });
  ctx.env.Stop = currentStop();

  // Playgrounds whose delete was cut short are finished off first.
  removeDeleted(ctx.env);
  removeImportLeftovers(ctx.env);

  if (cmd->positional == Positional::kPlayground ||
      cmd->positional == Positional::kOptionalPlayground) {
    auto id = resolvePlayground(ctx.env, ctx.positional);
    if (!id) return {id.error(), {}};
    ctx.positional = *id;
  }
  if (!cmd->opensPlayground || ctx.has("all")) {
    auto r = cmd->run(ctx);
    if (!r) return {r.error(), {}};
    return {std::nullopt, std::move(*r)};
  }
  auto p = Open(ctx.env, ctx.positional);
  if (!p) {
    // The playground used last may have been deleted meanwhile.
    const Error& e = p.error();
    bool unknown = e.code() == code::kUnknownPlayground && e.text().starts_with("unknown playground");
    return {unknown ? withListHint(e) : e, {}};
  }
  ctx.playground = std::move(*p);
  auto r = cmd->run(ctx);
  if (!r) return {r.error(), {}, std::move(ctx.playground)};
  return {std::nullopt, std::move(*r)};
}
}  // namespace

void Context::print(std::string_view text) const {
  if (!json) writeAll(stdout, text);
}

Result<Answer> cmdPaths(Context& ctx) {
  ctx.env.Out(fmt::format("bundle:  {}\nruntime: {}\nhome:    {}\n", ctx.env.Bundle,
                          ctx.env.Runtime, ctx.env.Home));
  BundleInfo info;
  if (auto s = CheckBundle(ctx.env, &info); !s) return fail(s.error());
  ctx.env.Out(fmt::format("release: {}\n", info.release));
  return Answer{{"bundle", ctx.env.Bundle},
                {"home", ctx.env.Home},
                {"release", info.release},
                {"runtime", ctx.env.Runtime}};
}

Result<Answer> cmdVerify(Context& ctx) {
  if (auto s = CheckBundle(ctx.env); !s) return fail(s.error());
  if (auto s = VerifyBundle(ctx.env); !s) return fail(s.error());
  ctx.env.Out("the bundle matches its checksums");
  return Answer{};
}

int Main(const std::vector<std::string>& args) {
  bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  // Ctrl-C, SIGTERM and a closed terminal stop the operation at its next
  // safe point, through its own failure path; a second one ends at once.
  static const StopSource interrupted;
  platform::catchInterrupts(interrupted.slot());
  StopScope scope(interrupted.token());
  Outcome o;
  try {
    o = run(args, json);
  } catch (const std::exception& e) {
    // Nothing should throw this far; if something does, the caller still
    // gets an answer in the form it asked for rather than an abort.
    o = {errorf("internal failure: {}", e.what()), {}};
  }
  if (o.err) {
    ExitInfo info = ExitCode(&*o.err);
    // A missing confirmation is the user's choice, not a fault of the playground.
    if (o.opened && info.code != code::kConfirmationMissing) {
      RecordFailure(*o.opened, args[0], *o.err);
    }
    if (json) {
      writeAll(stdout, failureAnswer(info));
    } else {
      writeAll(stderr, "error: " + info.err.text() + "\n");
    }
    return info.code;
  }
  if (json) writeAll(stdout, successAnswer(o.answer));
  return 0;
}

}  // namespace pg::cli
