#include "engine/lifecycle.h"
#include "base/json.h"
#include "engine/operation.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "engine/backup.h"
#include "engine/aside.h"
#include "engine/bundle.h"
#include "base/crypto.h"
#include "engine/database.h"
#include "engine/disk.h"
#include "base/fs.h"
#include "base/http.h"
#include "engine/lock.h"
#include "engine/platform/platform.h"
#include "engine/web.h"

namespace pg {

namespace {
constexpr uint64_t kStartSpace = 200 * kMiB;
constexpr int kTicketLifetime = 60;  // seconds a sign-in link works
constexpr int kTicketKeep = 120;     // seconds before a ticket file is swept
// The page that carries a link to the browser ends with this; the tickets'
// own files end with ".json".
constexpr std::string_view kSignInPageEnd = ".html";

std::string signInFolder(const Playground& p) { return p.privateDir() + "/signin"; }

// A page is of no use once its ticket has expired; one left behind by a
// browser that never came still holds a live link for a minute, so none
// survives into a new run of the servers.
void removeSignInPages(const Playground& p) {
  auto names = listDir(signInFolder(p));
  if (!names) return;
  for (const auto& name : *names) {
    // An unused page holds a used ticket only.
    if (name.ends_with(kSignInPageEnd)) (void)platform::removeFile(signInFolder(p) + "/" + name);
  }
}

// A journal that recovery still needs: data set aside, or an update that
// restores its backup. Stop must not throw it away.
bool journalNeededByRecovery(const pg::Config& c) {
  return c.operation && (!c.operation->aside.empty() || c.operation->name == "update");
}
// The servers of creations that were cut short (a create, clone or import
// killed), in any playground of the home: nothing else would end them, and
// such a playground may never be touched again. One whose lock is held is
// still being made.
void endAbandonedCreations(const Env& env, const std::string& ownID) {
  auto ids = List(env);
  if (!ids) return;
  for (const std::string& id : *ids) {
    if (id == ownID) continue;
    auto q = Open(env, id);
    if (!q) continue;
    auto c = q->Config();
    if (!c || !c->operation || c->operation->name != "create") continue;
    if (alive(*q) == 0 && strays(*q).empty()) continue;
    auto held = lock(*q, "start");
    if (!held) continue;
    if (auto now = q->Config(); now && now->operation && now->operation->name == "create") {
      // A courtesy to the other playground, whose own next operation
      // stops them as well (and refuses to go on when it cannot).
      (void)stopProcesses(*q);
    }
  }
}
}  // namespace

Json toJson(const PlaygroundStatus& s) {
  Json j = toJson(s.config);
  j["url"] = s.url;
  j["adminUrl"] = s.adminUrl;
  j["directory"] = s.directory;
  Json procs = Json::array();
  for (const auto& ps : s.processes) procs.push_back(toJson(ps));
  j["processes"] = procs;
  return j;
}

namespace {

// The servers of a start, database first, each journaled as its step. The
// web servers do not wait for the database: PHP-FPM and Caddy start while
// it sets itself up, and only the site's ready request (which needs the
// database) comes after its login answered. A failure of the database's
// wait is still told as the database step's.
[[nodiscard]] Status startServers(Playground& p, Config& c, const Credentials& cred) {
  constexpr auto kWhole = Playground::Flush::kWhole;
  if (auto s = step(p, c, "ports", kWhole); !s) return s;
  debugPause("ports");
  if (auto s = choosePorts(p, c, kWhole, PortHold::kUntilWebStarts); !s) return s;
  // The ready request needs the HTTP library, which takes a while to load:
  // it is loaded meanwhile, while the database starts. Only once the server
  // runs: mapping its twenty libraries beside the fork of the server's
  // process slows that fork down.
  std::jthread loadHTTP;
  auto load = [&loadHTTP] {
    try {
      loadHTTP = std::jthread([] { http::preload(); });
    } catch (const std::system_error&) {
      // Without a thread it is loaded at the ready request, as elsewhere.
    }
  };
  if (auto s = step(p, c, "database", kWhole); !s) return s;
  auto db = spawnDatabase(p, c, cred, load);
  if (!db) return fail(db.error());
  if (auto s = step(p, c, "web", kWhole); !s) return s;
  return startWebOnFreePort(p, c, [&]() -> Status {
    Status answered = awaitDatabase(p, c, cred, *db);
    if (!answered) p.lastStep = "database";
    return answered;
  });
}

}  // namespace

Status Start(Playground& p, bool keep) {
  // The credentials are read only once the playground is known to be
  // complete: a creation cut short may not have written them yet, and its
  // servers are ended either way (the guard's failure path).
  auto opened = openForOperation(p, "start", {.credentialsFirst = false, .credentials = false});
  if (!opened) return fail(opened.error());
  pg::Config& c = opened->config;
  removePartials(p);
  if (!c.operation) removeAsides(p);
  endAbandonedCreations(p.env, p.ID);

  if (!p.complete()) return JournalGuard(p, c).failWith(errs::incompleteStart(p.ID));
  auto credRead = p.credentials();
  if (!credRead) return fail(credRead.error());
  const Credentials& cred = *credRead;

  int live = alive(p);
  if (c.state == state::kRunning && !c.operation && live == 3 && siteReady(p, c)) {
    p.say("already running at {}", URL(c));
    remember(p.env, p.ID);
    return ok();
  }
  if (c.operation || c.state != state::kStopped || live > 0) {
    std::string op =
        c.operation ? fmt::format(" (operation {}, step {})", c.operation->name, c.operation->step)
                    : "";
    p.say("recovering: last state {}{}, {} recorded process(es) still running", quote(c.state), op,
          live);
  }

  if (auto s = needSpace(p.Dir, kStartSpace, "start the playground"); !s) return s;
  // Only a start of the servers: a browser may be on its way to the page of
  // an `open` that found them running.
  removeSignInPages(p);
  // A start changes nothing that recovery would have to undo, and no server
  // outlives a power loss: its journal is written whole but not flushed to
  // the disk (see Playground::Flush); a crash of this process still leaves it
  // for the next command to read.
  constexpr auto kWhole = Playground::Flush::kWhole;
  if (auto s = begin(p, c, "start", state::kStarting, kWhole, "recover"); !s) return s;
  JournalGuard guard(p, c);

  if (auto s = stopProcesses(p); !s) return guard.failWith(s.error());
  rotateLogs(p);

  if (auto s = step(p, c, "release-check", kWhole); !s) return guard.failWith(s.error());
  BundleInfo info;
  if (auto s = CheckBundle(p.env, &info); !s) return guard.failWith(s.error());
  std::string release;
  if (auto text = readFile(p.siteDir() + "/.corvane-release")) release = trim(*text);
  if (release != info.release && !keep) {
    guard.dismiss();
    c.operation.reset();
    c.state = state::kStopped;
    Error mismatch = errs::releaseMismatch(p.ID, release, info.release);
    // The journal left behind is a start's, which the next operation's
    // recovery closes; the mismatch stays the answer.
    if (auto s = p.saveConfig(c); !s) return fail(mismatch.alongside(s.error()));
    return fail(mismatch);
  }

  if (auto s = prepareFolders(p); !s) return guard.failWith(s.error());
  auto t0 = std::chrono::steady_clock::now();

  if (auto s = startServers(p, c, cred); !s) return guard.failWith(s.error());

  // The last step writes only the reserve, a run file, and the resting
  // state follows at once: the step is noted (for the messages of a failure)
  // but not written on its own, since a crash within it leaves nothing that
  // recovery would treat differently from one in "web".
  p.lastStep = "ready";
  if (c.operation) c.operation->step = "ready";
  reserve(p);
  if (auto s = finish(p, c, state::kRunning, kWhole); !s) return guard.failWith(s.error());
  guard.dismiss();
  remember(p.env, p.ID);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.say("ready at {} after {:.1f} s", URL(c), secs);
  return ok();
}

Status Stop(Playground& p) {
  auto held = lock(p, "stop");
  if (!held) {
    if (held.error().findCoded()) return fail(held.error());
    p.say("no lock could be written ({}): stopping without one", held.error().text());
  }
  auto cfg = p.Config();
  if (!cfg) {
    // The servers are found through their own records: a playground whose
    // record cannot be read is still stopped.
    if (auto s = stopProcesses(p); !s) return s;
    return fail(cfg.error().wrap(fmt::format("playground {} is stopped, but its record cannot be read: {}",
                                             p.ID, cfg.error().text())));
  }
  pg::Config& c = *cfg;
  c.state = state::kStopping;
  // Worth nothing after a power loss, which ends the servers by itself; the
  // resting state below is flushed. Not saving it (a full disk) must not
  // keep the servers running.
  (void)p.saveConfig(c, Playground::Flush::kWhole);

  if (auto s = stopProcesses(p); !s) return s;

  if (!journalNeededByRecovery(c)) c.operation.reset();
  c.state = p.complete() ? state::kStopped : state::kFailed;
  Status saved = p.saveConfig(c);
  if (!saved && DiskFull(saved.error())) {
    // The save is tried again either way.
    (void)platform::removeFile(p.reservePath());
    saved = p.saveConfig(c);
    if (!saved) {
      // Last resort on a full disk: overwrite the record in place, since
      // there is no room for a second copy beside it.
      const std::string path = p.configPath();
      auto fd = platform::createFile(path, 0600);
      if (!fd) return fail(fromErrno(fd.error().sysErrno(), "open {}", path));
      if (auto s = platform::writeAll(fd->get(), encodeRecord(toJson(c)), path); !s) return s;
      if (fd->close() != 0 && errno != EINTR) return fail(fromErrno(errno, "write {}", path));
      saved = ok();
    }
  }
  return saved;
}

Result<PlaygroundStatus> ReadStatus(const Playground& p) {
  auto cfg = p.Config();
  if (!cfg) return fail(cfg.error());
  PlaygroundStatus s;
  s.config = *cfg;
  s.url = URL(*cfg);
  s.adminUrl = s.url + "administrator/";
  s.directory = p.Dir;
  int live = 0;
  for (std::string_view role : kRoles) {
    if (auto proc = process(p, role)) {
      ProcessStatus ps{*proc, proc->Alive()};
      live += ps.alive ? 1 : 0;
      s.processes.push_back(std::move(ps));
    }
  }
  if (s.config.state == state::kRunning && live < 3) s.config.state = state::kFailed;
  return s;
}

Result<std::string> SignInLink(const Playground& p) {
  auto cfg = p.Config();
  if (!cfg) return fail(cfg.error());
  auto cred = p.credentials();
  if (!cred) return fail(cred.error());
  std::string key;
  if (!decodeHex(cred->signInKey, key) || key.size() != 32) {
    return fail(Error::plain("credentials.json has no usable sign-in key"));
  }
  std::string dir = signInFolder(p);
  if (auto s = makeDirs(dir, 0700); !s) return fail(s.error());
  // Made 0700 above; a mode changed by hand is kept.
  (void)platform::setMode(dir, 0700);
  std::time_t nowT = std::time(nullptr);
  if (auto names = listDir(dir)) {
    for (const auto& name : *names) {
      std::string path = dir + "/" + name;
      if (auto st = platform::fileInfo(path, false); st && st->modified < nowT - kTicketKeep) {
        // An old ticket left is refused as expired.
        (void)platform::removeFile(path);
      }
    }
  }
  std::string ticket = random(32, kHexDigits);
  std::string body =
      "{\"expires\":\"" + formatTime(nowT + kTicketLifetime, "%Y-%m-%dT%H:%M:%SZ") + "\"}\n";
  if (auto s = writeFileAtomic(dir + "/" + ticket + ".json", body, 0600); !s) {
    return fail(s.error());
  }
  return fmt::format("http://127.0.0.1:{}/administrator/index.php?playground_signin={}&sig={}",
                     cfg->ports.web, ticket, hmacSHA256Hex(key, ticket));
}

Result<std::string> SignInPage(const Playground& p) {
  auto link = SignInLink(p);
  if (!link) return fail(link.error());
  // The link is made of the address, digits and "?&=" only; it is escaped
  // all the same, as everything put into a page is.
  std::string attr;
  for (char ch : *link) {
    if (ch == '&') {
      attr += "&amp;";
    } else if (ch == '"' || ch == '<' || ch == '>') {
      attr += fmt::format("&#{};", static_cast<int>(ch));
    } else {
      attr += ch;
    }
  }
  std::string body = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">"
      "<title>Signing in</title></head>\n"
      "<body><p><a href=\"{0}\">Open the administration</a></p></body></html>\n",
      attr);
  std::string path = signInFolder(p) + "/open-" + random(24, kHexDigits) + std::string(kSignInPageEnd);
  if (auto s = writeFileAtomic(path, body, 0600); !s) return fail(s.error());
  // Folder names may hold blanks and the like: the address spells every
  // byte but the plain ones as %XX.
  std::string address = "file://";
  for (unsigned char ch : path) {
    if (std::isalnum(ch) != 0 || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      address += static_cast<char>(ch);
    } else {
      address += fmt::format("%{:02X}", ch);
    }
  }
  return address;
}

namespace {
constexpr std::string_view kFeedbackApp = "/site/administrator/components/com_corvane/addons/feedback";
constexpr std::string_view kReportView = "index.php?option=com_corvane&view=appview&appview=feedback.report";
}  // namespace

std::string ReportPage(const Playground& p) {
  auto st = ReadStatus(p);
  if (!st || st->config.state != state::kRunning) return "";
  if (!isDir(p.Dir + std::string(kFeedbackApp))) return "";
  return st->url + std::string(kReportView);
}

}  // namespace pg
