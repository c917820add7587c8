#include "cli/cli.h"

#include <unistd.h>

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
constexpr const char* kUsage =
    "usage: playground "
    "create|start|stop|open|reset|delete|backup|backups|restore|update|clone|export|import|"
    "export-diagnostics|credentials|list|status|paths|verify [id] [options]";

const char* const kValueOptions[] = {"--to",    "--out",    "--name",  "--file",
                                     "--start", "--backup", "--reason"};
const char* const kFlags[] = {"--yes", "--keep", "--json", "--admin", "--print", "--trust-code"};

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

Outcome run(const std::vector<std::string>& args, bool json) {
  if (args.empty()) return {Error::plain(kUsage), {}};
  auto root = DefaultRoot();
  if (!root) return {root.error(), {}};
  auto home = DefaultHome();
  if (!home) return {home.error(), {}};

  bool print = std::find(args.begin(), args.end(), "--print") != args.end();
  FILE* textDest = json || print ? stderr : stdout;
  Context ctx;
  ctx.json = json;
  ctx.env = NewEnv(*root, *home, [textDest](const std::string& line) {
    // Some formats end in a line feed of their own; never print an empty line for it.
    writeAll(textDest, !line.empty() && line.back() == '\n' ? line : line + "\n");
  });
  ctx.env.Stop = currentStop();

  // Playgrounds whose delete was cut short are finished off first.
  removeDeleted(ctx.env);
  removeImportLeftovers(ctx.env);

  const std::string& word = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), a) !=
        std::end(kValueOptions)) {
      if (i + 1 >= args.size()) return {errorf("{} needs a value", a), {}};
      ctx.options[a.substr(2)] = args[++i];
    } else if (std::find(std::begin(kFlags), std::end(kFlags), a) != std::end(kFlags)) {
      ctx.options[a.substr(2)] = "1";
    } else {
      ctx.positional = a;
    }
  }

  const auto& table = commands();
  auto it =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return word == c.name; });
  bool opens = it == table.end() || it->opensPlayground;
  if (it != table.end() && !opens) {
    auto r = it->run(ctx);
    if (!r) return {r.error(), {}};
    return {std::nullopt, std::move(*r)};
  }
  // Everything else works on one playground, which is opened before the word
  // is looked at: an unknown word with no playground reports the opening.
  auto p = Open(ctx.env, ctx.positional);
  if (!p) return {p.error(), {}};
  if (it == table.end()) return {errorf("unknown command {}", quote(word)), {}};
  ctx.playground = std::move(*p);
  auto r = it->run(ctx);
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

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"help", false, cmdHelp},
      {"--help", false, cmdHelp},
      {"--version", false, cmdVersion},
      {"paths", false, cmdPaths},
      {"verify", false, cmdVerify},
      {"list", false, cmdList},
      {"status", false, cmdList},
      {"create", false, cmdCreate},
      {"start", true, cmdStart},
      {"stop", true, cmdStop},
      {"open", true, cmdOpen},
      {"credentials", true, cmdCredentials},
      {"backup", true, cmdBackup},
      {"backups", true, cmdBackups},
      {"restore", true, cmdRestore},
      {"reset", true, cmdReset},
      {"delete", true, cmdDelete},
      {"clone", true, cmdClone},
      {"update", true, cmdUpdate},
      {"export", true, cmdExport},
      {"import", false, cmdImport},
      {"export-diagnostics", true, cmdExportDiagnostics},
  };
  return table;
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
