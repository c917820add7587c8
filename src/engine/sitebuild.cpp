// The site build that create, reset and import share, and the routines
// other operations use with it; see create.h for the steps and their journal.
#include "engine/create.h"
#include "engine/operation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "base/archive.h"
#include "engine/bundle.h"
#include "base/crypto.h"
#include "engine/database.h"
#include "engine/disk.h"
#include "base/fs.h"
#include "base/json.h"
#include "engine/lock.h"
#include "engine/php.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/tools.h"
#include "engine/web.h"

namespace pg {

void renewSecrets(Credentials& cr) {
  cr.admin.password = password(20);
  cr.database.password = password(32);
  cr.database.rootPassword = password(32);
  cr.joomlaSecret = password(32);
  cr.signInKey = random(64, kHexDigits);
}

namespace {

bool mentionsPassword(std::string_view line) {
  return lowerASCII(line).find("password") != std::string::npos;
}

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](unsigned char ch) { return std::isspace(ch) != 0; });
}

// ---------------------------------------------------------------------------
// The site configuration

// Replaces the placeholders in one pass; any "{{" that does not begin a
// placeholder of `values` followed by "}}" makes the template invalid.
[[nodiscard]] Result<std::string> fillPlaceholders(
    std::string_view tpl, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(tpl.size() + 256);
  size_t i = 0;
  while (i < tpl.size()) {
    size_t open = tpl.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(tpl.substr(i));
      break;
    }
    out.append(tpl.substr(i, open - i));
    size_t close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(errs::configTemplatePlaceholder());
    auto it = values.find(std::string(tpl.substr(open + 2, close - open - 2)));
    if (it == values.end()) return fail(errs::configTemplatePlaceholder());
    out += it->second;
    i = close + 2;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The build

std::string elapsedLine(std::chrono::steady_clock::time_point began, std::string_view text) {
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - began;
  return fmt::format("{:5.1f} s  {}", d.count(), text);
}

Credentials newCredentials() {
  Credentials cr;
  cr.format = 1;
  cr.admin.username = "admin";
  cr.admin.email = std::string(kAdminEmail);
  cr.database.name = "corvane";
  cr.database.user = "corvane";
  renewSecrets(cr);
  return cr;
}

[[nodiscard]] Status createAdmin(Playground& p, const Config& c, const Credentials& cr) {
  // Joomla's user:add and the tool's admin each make a bcrypt hash, the most
  // of their time: the tool's is made beside Joomla's, and the tool goes on
  // once user:add has ended. Without a second run the two go in turn.
  auto ahead = adminAhead(p, c, cr);
  if (auto s = phpInput(
          p, cr.admin.password + "\n",
          {"cli/joomla.php", "user:add", "--username=" + cr.admin.username, "--name=Administrator",
           "--email=" + cr.admin.email, "--usergroup=Super Users"});
      !s) {
    if (ahead) ahead->callOff();
    return s;
  }
  Json answer;
  if (auto s = ahead ? ahead->proceed(&answer) : ensureAdmin(p, c, cr, &answer); !s) {
    return s;
  }
  auto admin = adminAnswerFromJson(answer);
  if (!admin) return fail(admin.error());
  if (admin->created) {
    return fail(
        errorf("Joomla's user:add did not create the administrator, see {}", p.log("launcher")));
  }
  return ok();
}

}  // namespace

// ---------------------------------------------------------------------------

Status writeJoomlaConfig(const Playground& p, const Config& c, const Credentials& cr) {
  auto tpl = readFile(joinPath(p.env.Bundle, "config/configuration.php.tpl"));
  if (!tpl) return fail(tpl.error());
  const std::map<std::string, std::string> values = {
      {"DB_PREFIX", phpSingleQuoted(kTablePrefix)},
      {"DB_HOST", phpSingleQuoted(dbHost(p, c))},
      {"DB_NAME", phpSingleQuoted(cr.database.name)},
      {"DB_USER", phpSingleQuoted(cr.database.user)},
      {"DB_PASSWORD", phpSingleQuoted(cr.database.password)},
      {"SECRET", phpSingleQuoted(cr.joomlaSecret)},
      {"TMP_PATH", phpSingleQuoted(p.siteDir() + "/tmp")},
      {"LOG_PATH", phpSingleQuoted(p.siteDir() + "/administrator/logs")},
      {"SITENAME", phpSingleQuoted(c.name)},
  };
  auto text = fillPlaceholders(*tpl, values);
  if (!text) return fail(text.error());
  const std::string path = p.siteDir() + "/configuration.php";
  // The write below fails when the mode is in the way.
  (void)platform::setMode(path, 0600);
  return writeFileAtomic(path, *text, 0600);
}

Status phpInput(const Playground& p, std::string_view input, const std::vector<std::string>& args) {
  if (auto s = interruption(); !s) return s;
  std::vector<std::string> argv = {"-c", phpIniPath(p)};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ChildOptions options;
  options.dir = p.siteDir();
  options.input = input;
  options.err = platform::Output::kMerge;
  auto run = platform::runChild(p.env.phpCLI(), argv, phpEnv(p), options);

  // Options may carry names and addresses; the script and its command say
  // enough for the log and the message.
  std::string shown;
  for (size_t i = 0; i < args.size() && (args.size() < 3 || i < 2); ++i) {
    if (i > 0) shown += ' ';
    shown += args[i];
  }
  const std::string logPath = p.log("launcher");
  {
    std::string text = now() + " php " + shown + "\n";
    if (run) {
      std::string_view out = run->out;
      while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (blank(line) || mentionsPassword(line)) continue;
        text += "    ";
        text += line;
        text += '\n';
      }
    }
    // One write, so lines of several processes stay whole.
    // The run's outcome is the answer; the log is for reading later.
    (void)platform::appendOnce(logPath, text);
  }

  if (!run)
    return fail(run.error().wrap(
        fmt::format("php {} failed ({}), see {}", shown, run.error().text(), logPath)));
  if (!run->succeeded()) {
    return fail(errorf("php {} failed ({}), see {}", shown, platform::outcomeText(*run), logPath));
  }
  return ok();
}

// ---------------------------------------------------------------------------

Result<std::vector<std::string>> build(Playground& p, Config& c, const ImportSource* import) {
  const auto began = std::chrono::steady_clock::now();
  auto progress = [&](std::string_view text) { p.sayLine(elapsedLine(began, text)); };
  if (auto s = prepareFolders(p); !s) return fail(s.error());

  if (auto s = step(p, c, "credentials"); !s) return fail(s.error());
  const Credentials cr = newCredentials();
  if (auto s = writeJSON(p.credentialsPath(), toJson(cr), 0600); !s) return fail(s.error());

  if (auto s = step(p, c, "files"); !s) return fail(s.error());
  std::string dump;
  if (import == nullptr) {
    progress("copying the site");
    if (auto s =
            copyTree(joinPath(p.env.Bundle, "site"), p.siteDir(), {std::string(kReleaseMarker)},
                     interruption);
        !s) {
      return fail(s.error());
    }
    const std::string start = joinPath(p.env.Bundle, "start/" + c.start);
    if (auto s = untar(start + "/files.tar.gz", p.siteDir(), interruption); !s) return fail(s.error());
    dump = start + "/db.sql.gz";
  } else {
    progress("copying the site from the application, taking data and uploads from the export");
    auto d = import->files(p, c);
    if (!d) return fail(d.error());
    dump = std::move(*d);
  }

  if (auto s = makeDirs(p.privateDir() + "/signin", 0700); !s) return fail(s.error());
  if (auto s = platform::setMode(p.privateDir(), 0700); !s) return fail(s.error());

  if (auto s = step(p, c, "config"); !s) return fail(s.error());
  c.ports = Ports{};
  if (auto s = choosePorts(p, c); !s) return fail(s.error());
  if (auto s = writeJoomlaConfig(p, c, cr); !s) return fail(s.error());

  if (auto s = step(p, c, "database-init"); !s) return fail(s.error());
  progress("creating the database");
  if (auto s = bootstrapDatabase(p, c, cr); !s) return fail(s.error());
  // The loader watches the free space of the database's volume as the dump
  // unpacks (an export's dump is the author's word on its size).
  const std::vector<std::string> space = {"PG_SPACE_PATH=" + p.dbDir(),
                                          fmt::format("PG_KEEP_FREE={}", kKeepFree)};
  // The loader's PHP starts beside the server and waits for the step's
  // go-ahead before it connects; without a second run it starts in turn.
  auto load = loadAhead(p, c, cr, space, dump);
  if (auto s = startDatabase(p, c, cr); !s) return fail(s.error());

  if (auto s = step(p, c, "database-load"); !s) return fail(s.error());
  progress("loading the content");
  if (auto s = load ? load->proceed()
                    : dbTool(p, c, cr, space, nullptr, {std::string(dbcmd::kLoad), dump});
      !s) {
    if (s.error().text().find(kLoadDiskFull) != std::string::npos) {
      auto free = freeBytes(p.dbDir());
      return fail(errs::diskSpace(import ? "import a playground" : "create a playground",
                                  free ? *free / kMiB : 0, kKeepFree / kMiB));
    }
    return fail(s.error());
  }

  if (auto s = step(p, c, "admin"); !s) return fail(s.error());
  std::vector<std::string> blocked;
  if (import == nullptr) {
    if (auto s = createAdmin(p, c, cr); !s) return fail(s.error());
  } else {
    auto b = import->admin(p, c, cr);
    if (!b) return fail(b.error());
    blocked = std::move(*b);
  }

  if (auto s = step(p, c, "finish"); !s) return fail(s.error());
  if (auto s = stopProcesses(p); !s) return fail(s.error());
  const std::string marker = joinPath(p.siteDir(), kReleaseMarker);
  if (auto s = writeFileAtomic(marker, c.release + "\n", 0644); !s) return fail(s.error());
  progress("created " + p.ID);
  if (auto s = finish(p, c, state::kStopped); !s) return fail(s.error());
  return blocked;
}

}  // namespace pg
