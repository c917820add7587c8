// The web service; see web.h.
#include "engine/web.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "engine/disk.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "engine/php.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "base/core/text.h"

namespace pg {

namespace {

constexpr auto kSiteWait = std::chrono::seconds(90);
constexpr auto kReadyTimeout = std::chrono::seconds(60);
constexpr int kWebAttempts = 4;
constexpr uint64_t kRotateAbove = 5ULL * 1024 * 1024;
// How long the port stays held beside a Caddy that has not bound it yet.
constexpr auto kCaddyBindWait = std::chrono::seconds(30);

// A connection waits in the listener's queue until the server accepts it;
// Caddy does so at once, but a loaded machine may hold it back a while.
constexpr auto kAcceptWait = std::chrono::seconds(5);
// A connection accepted by another process is known foreign once it has
// been seen outside our Caddy for this long (accept gives the socket its
// inode a moment before the descriptor shows in the process).
constexpr auto kForeignAfter = std::chrono::milliseconds(200);

// fetch and siteReady with a test that gives the request up early, checking
// every connection against Caddy's process `webPid`.
SiteAnswer fetchUnless(const Playground& p, const Config& c, int webPid, std::string_view path,
                       std::chrono::nanoseconds timeout, std::function<bool()> cancel);
bool readyUnless(const Playground& p, const Config& c, int webPid, std::function<bool()> cancel);

// The port each playground chose and this process keeps bound until its
// Caddy starts (choosePorts to startWeb), by playground ID.
std::mutex heldMutex;
std::map<std::string, std::pair<int, platform::Fd>> heldPorts;
}  // namespace

bool holdPort(const Playground& p, int port) {
  std::lock_guard lock(heldMutex);
  heldPorts.erase(p.ID);
  if (auto fd = platform::bindPort(port)) {
    heldPorts.emplace(p.ID, std::pair{port, std::move(*fd)});
    return true;
  }
  // A port that another program bound since it was found free (another
  // home's start choosing at the same moment) is taken; one that cannot be
  // bound for another reason is still Caddy's to try.
  return portFree(port);
}

void releasePort(const Playground& p) {
  std::lock_guard lock(heldMutex);
  heldPorts.erase(p.ID);
}

namespace {
// Turns the playground's hold of `port` into one that Caddy binds beside
// (shareBoundPort); whether it is held so. A hold that cannot be turned is
// let go, and Caddy takes its chance.
bool shareHoldWithCaddy(const Playground& p, int port) {
  std::lock_guard lock(heldMutex);
  auto it = heldPorts.find(p.ID);
  if (it == heldPorts.end()) return false;
  if (it->second.first == port && platform::shareBoundPort(it->second.second, port)) return true;
  heldPorts.erase(it);
  return false;
}
}  // namespace

namespace {

void claimMember(const Json& ports, const char* key, std::set<int>& out) {
  auto it = ports.find(key);
  if (it != ports.end() && it->is_number_integer()) {
    long long v = it->get<long long>();
    if (v > 0 && v <= 65535) out.insert(static_cast<int>(v));
  }
}

// "2.6.2", "v2.7.0-beta.1", "2.10.0 h1:…" → (major, minor); false when not a version.
bool parseVersion(std::string_view text, int& major, int& minor) {
  size_t i = 0;
  while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  return std::sscanf(std::string(text.substr(i)).c_str(), "%d.%d", &major, &minor) == 2;
}

}  // namespace

std::string URL(const Config& c) {
  return fmt::format("http://127.0.0.1:{}/", c.ports.web);
}

bool portFree(int port) {
  if (port <= 0 || port > 65535) return false;
  if (platform::tcpAnswers(port, std::chrono::milliseconds(300))) return false;
  return platform::tcpListenable(port);
}

Result<int> pickPort(int preferred, const std::set<int>& claimed, int first, int last) {
  if (preferred > 0 && !claimed.contains(preferred) && portFree(preferred)) return preferred;
  for (int port = first; port <= last; ++port) {
    if (!claimed.contains(port) && portFree(port)) return port;
  }
  return fail(errs::noFreePort(first, last));
}

std::set<int> reservedPorts(const Env& env, std::string_view ownID) {
  std::set<int> out;
  auto ids = List(env);
  if (!ids) return out;
  for (auto& id : *ids) {
    if (id == ownID) continue;
    auto j = readJSON(joinPath(playgroundsDir(env), id) + "/playground.json");
    if (!j || !j->is_object()) continue;
    auto ports = j->find("ports");
    if (ports == j->end() || !ports->is_object()) continue;
    claimMember(*ports, "web", out);
    claimMember(*ports, "db", out);
    claimMember(*ports, "php", out);
  }
  return out;
}

namespace {
// Choosing a port and saving it in the record happen under one lock of the
// whole home, so two playgrounds made or started at the same moment never
// both take a port that neither record named yet.
Result<platform::Fd> lockPorts(const Env& env) {
  if (auto s = makeDirs(env.Home, 0700); !s) return fail(s.error());
  return platform::lockExclusive(joinPath(env.Home, "ports.lock"));
}
}  // namespace

namespace {
// pickPort, and with `hold` the port held at once (holdPort), under the
// ports lock: a port that another home's start bound between the look and
// the hold counts as taken, and the next one is picked.
Result<int> pickAndHold(const Playground& p, int preferred, std::set<int> claimed, bool hold) {
  for (;;) {
    auto port = pickPort(preferred, claimed, kFirstWebPort, kLastWebPort);
    if (!port || !hold || holdPort(p, *port)) return port;
    claimed.insert(*port);
  }
}
}  // namespace

Status choosePorts(const Playground& p, Config& c, Playground::Flush flush, PortHold hold) {
  auto held = lockPorts(p.env);
  if (!held) return fail(held.error());
  // A hold this process still keeps for the playground (a start that ended
  // before its web step) is its own, not another program's: let go first,
  // the port looks taken to the choice otherwise and the playground moves.
  releasePort(p);
  auto claimed = reservedPorts(p.env, p.ID);
  auto port = pickAndHold(p, c.ports.web, claimed, hold == PortHold::kUntilWebStarts);
  if (!port) return fail(port.error());
  if (c.ports.web != 0 && *port != c.ports.web) {
    p.say("web port {} is in use by another program, using {}", c.ports.web, *port);
  }
  c.ports.web = *port;
  // A record that already says exactly this (a start saved it as its step
  // just before, and the port stays) is not written and flushed once more.
  if (flush == Playground::Flush::kWhole) {
    if (auto stored = readFile(p.configPath()); stored && *stored == encodeRecord(toJson(c)))
      return ok();
  }
  return p.saveConfig(c, flush);
}

std::string caddyQuote(std::string_view s) {
  return phpQuoted(s);
}

namespace {
bool wellFormedUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `path` as seen from `from`, both absolute and clean: "../site" for the
// site folder seen from run/.
std::string relativeTo(const std::string& from, const std::string& path) {
  auto parts = [](const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
      size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto a = parts(from), b = parts(path);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string out;
  for (size_t i = common; i < a.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < b.size(); ++i) out += (out.empty() ? "" : "/") + b[i];
  return out.empty() ? "." : out;
}
}  // namespace

Result<std::string> caddyPath(const Playground& p, const std::string& path) {
  if (wellFormedUTF8(path)) return path;
  // Caddy turns its configuration into JSON before it uses it, and Go's JSON
  // writer puts U+FFFD in place of every byte that is not UTF-8: such a path
  // names another file (even another folder beside the home, which Caddy
  // would make for its log). Caddy runs in run/, so a path under the same
  // badly named folder is given relative to it, without the bad bytes; Caddy
  // makes the site root absolute again itself, from its working folder, for
  // PHP.
  const std::string from = cleanPath(p.runDir());
  std::string rel = relativeTo(from, cleanPath(path));
  if (wellFormedUTF8(rel)) return rel;
  return fail(errorf("the folder {} cannot be served by the web server: its name is not UTF-8",
                     quote(path)));
}

Status checkCaddyPaths(const Playground& p, const Config& c) {
  std::vector<std::string> paths = {p.log("web"), p.siteDir()};
  if (!c.ports.php) paths.push_back(socketPath(p, "php"));
  for (const auto& path : paths) {
    if (auto r = caddyPath(p, path); !r) return fail(r.error());
  }
  return ok();
}

std::string caddyfileText(const Playground& p, const Config& c, bool persistConfig) {
  // A path that cannot be written for Caddy (checkCaddyPaths refuses it
  // before Caddy runs) stays as it is.
  auto path = [&](const std::string& s) {
    auto r = caddyPath(p, s);
    return r ? *r : s;
  };
  const std::string log = caddyQuote(path(p.log("web")));
  const std::string site = caddyQuote(path(p.siteDir()));
  const std::string id = caddyQuote(p.ID);
  const std::string php = caddyQuote(c.ports.php ? fmt::format("127.0.0.1:{}", *c.ports.php)
                                                 : "unix/" + path(socketPath(p, "php")));
  const char* strip =
      "\t\t\t\theader_up -X-Forwarded-For\n"
      "\t\t\t\theader_up -X-Forwarded-Proto\n"
      "\t\t\t\theader_up -X-Forwarded-Host\n"
      "\t\t\t\theader_up -Via\n";
  std::string t;
  t += "# Written by the Corvane Playground supervisor at every start.\n";
  t += "{\n";
  t += "\tadmin off\n";
  t += "\tauto_https off\n";
  if (persistConfig) t += "\tpersist_config off\n";
  t += "\tlog {\n";
  t += "\t\toutput file " + log + " {\n";
  t += "\t\t\troll_size 5MiB\n";
  t += "\t\t\troll_keep 1\n";
  t += "\t\t}\n";
  t += "\t}\n";
  t += "}\n";
  t += "\n";
  t += fmt::format("http://:{} {{\n", c.ports.web);
  t += "\tbind 127.0.0.1\n";
  t += "\troot * " + site + "\n";
  t += "\theader X-Corvane-Playground " + id + "\n";
  t += "\tencode gzip\n";
  t += "\troute {\n";
  t += "\t\t@dotSegment path_regexp (^|/)\\.[^/]\n";
  t += "\t\trespond @dotSegment 404\n";
  t += "\t\t@dataPHP path_regexp (?i)^/(images|media|tmp|cache|logs)/.*\\.php(/|$)\n";
  t += "\t\trespond @dataPHP 404\n";
  t += "\t\t@otherCasePHP {\n";
  t += "\t\t\tpath_regexp (?i)\\.php(/|$)\n";
  t += "\t\t\tnot path_regexp \\.php(/|$)\n";
  t += "\t\t}\n";
  t += "\t\trespond @otherCasePHP 404\n";
  t += "\t\t@closed path /images/corvane-private/* /administrator/components/com_corvane/addons/* "
       "/administrator/components/com_corvane/templates/* "
       "/administrator/components/com_corvane/data/* /administrator/logs/*\n";
  t += "\t\trespond @closed 404\n";
  for (const char* h : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "Via"}) {
    std::string m = fmt::format("@fwd{}", std::string(h).substr(std::string(h).rfind('-') + 1));
    t += fmt::format("\t\t{} header {} *\n", m, h);
    t += fmt::format("\t\trequest_header {} Forwarded for=unknown\n", m);
  }
  // PHP through FastCGI with the forwarding headers stripped, files served
  // where no script answers; `extra` goes first in the php_fastcgi block.
  auto handle = [&](std::string_view matcher, std::string_view extra) {
    t += fmt::format("\t\thandle {}{{\n", matcher);
    t += "\t\t\tphp_fastcgi " + php + " {\n";
    t += extra;
    t += strip;
    t += "\t\t\t}\n";
    t += "\t\t\tfile_server\n";
    t += "\t\t}\n";
  };
  t += "\t\t@administrator path /administrator /administrator/*\n";
  handle("@administrator ", "\t\t\t\ttry_files {path} {path}/index.php /administrator/index.php\n");
  handle("", "");
  t += "\t}\n";
  t += "}\n";
  return t;
}

bool caddyKnowsPersistConfig(const Env& env) {
  auto j = readJSON(joinPath(env.Runtime, "components.json"));
  if (!j || !j->is_object()) return true;
  auto it = j->find("caddy");
  if (it == j->end()) return true;
  std::string version;
  if (it->is_string()) {
    version = it->get<std::string>();
  } else if (it->is_object() && it->contains("version") && (*it)["version"].is_string()) {
    version = (*it)["version"].get<std::string>();
  }
  int major = 0, minor = 0;
  if (!parseVersion(version, major, minor)) return true;
  return major > 2 || (major == 2 && minor >= 7);
}

Status writeCaddyfile(const Playground& p, const Config& c) {
  if (auto s = checkCaddyPaths(p, c); !s) return s;
  return writeRunFile(p.runDir() + "/Caddyfile",
                      caddyfileText(p, c, caddyKnowsPersistConfig(p.env)), 0600);
}

namespace {
// startWeb, telling apart a web port that another program took meanwhile;
// `meanwhile` (when set) runs between the servers' start and the site's wait.
[[nodiscard]] Status startWebOnce(const Playground& p, const Config& c, bool& portTaken,
                                  const std::function<Status()>* meanwhile);
}  // namespace

Status startWeb(const Playground& p, const Config& c) {
  bool portTaken = false;
  return startWebOnce(p, c, portTaken, nullptr);
}

namespace {
// PHP-FPM with its configuration written, recorded before it runs (a child
// whose record cannot be written never runs the server).
[[nodiscard]] Result<Process> spawnPhpFpm(const Playground& p, const Config& c) {
  if (auto s = writePHPConfig(p, c); !s) return fail(s.error());
  // With ports.php the pool's listen line (php-fpm.conf) carries the TCP
  // address; php-fpm has no switch of its own for it.
  auto env = phpEnv(p);
  if (c.ports.php) {
    env.emplace_back("PHP_FCGI_CHILDREN=4");
    env.emplace_back("PHP_FCGI_MAX_REQUESTS=0");
  }
  return spawnRecorded(p, "php", p.env.phpFastCGI(),
                       {"-F", "-y", p.runDir() + "/php-fpm.conf", "-c", phpIniPath(p)}, env,
                       p.siteDir(), p.log("php"));
}

// Caddy with its Caddyfile written, recorded before it runs.
[[nodiscard]] Result<Process> spawnCaddy(const Playground& p, const Config& c) {
  if (auto s = writeCaddyfile(p, c); !s) return fail(s.error());
  const std::string caddyHome = p.runDir() + "/caddy";
  // Go runs as many schedulers as there are cores, each with caches of its
  // own: on eight cores 0.3 MB more per running playground than with two,
  // 0.8 MB more than with one. With one, a page's compressed files asked
  // for several at a time took twice as long; with two, no longer than
  // with eight. Calls that block get threads of their own either way.
  // Go collects its heap only once it has doubled, and never before 4 MB:
  // what Caddy allocates while it reads its configuration stays resident
  // until then, and an idle playground never gets there. Collecting at half
  // that growth keeps 0.2 MB less per running playground right after its
  // start and 0.5 to 0.9 MB less once pages were served; it costs Caddy
  // about 5 ms of its start, which runs beside the database's, and nothing
  // measurable per request.
  return spawnRecorded(p, "web", p.env.caddy(),
                       {"run", "--config", p.runDir() + "/Caddyfile", "--adapter", "caddyfile"},
                       childEnv({serverHome(caddyHome), "XDG_DATA_HOME=" + caddyHome,
                                 "XDG_CONFIG_HOME=" + caddyHome, "TMPDIR=" + p.tmpDir(),
                                 "GOMAXPROCS=2", "GOGC=50"}),
                       p.runDir(), p.log("web"));
}

// Lets the hold of `port` go once Caddy listens beside it (or ended, or
// never binds). A connection that the hold was handed meanwhile is reset:
// only other starts' probes, which take it for a port in use either way.
void releaseOnceCaddyListens(const Playground& p, const Process& web, int port,
                             int listenersBefore) {
  const auto until = std::chrono::steady_clock::now() + kCaddyBindWait;
  while (web.Alive() && platform::tcpListenersOnPort(port) <= listenersBefore &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  releasePort(p);
}

[[nodiscard]] Status startWebOnce(const Playground& p, const Config& c, bool& portTaken,
                                  const std::function<Status()>* meanwhile) {
  portTaken = false;
  // Refused before any server starts, rather than a site that never answers.
  if (auto s = checkCaddyPaths(p, c); !s) return s;
  auto php = spawnPhpFpm(p, c);
  if (!php) return fail(php.error());

  // Held until here, so that no other playground took the port meanwhile,
  // and from here on as a listener that Caddy binds beside, so that the
  // port is never free while Caddy starts: a start of another home that
  // looked then found it free and took it, and one of the two moved on (or
  // both shared it for a while).
  const bool handOver = shareHoldWithCaddy(p, c.ports.web);
  debugPause("php");
  const int listenersBefore = handOver ? platform::tcpListenersOnPort(c.ports.web) : 0;
  auto web = spawnCaddy(p, c);
  if (!web) {
    releasePort(p);
    return fail(web.error());
  }
  debugPause("web");
  if (handOver) releaseOnceCaddyListens(p, *web, c.ports.web, listenersBefore);
  if (meanwhile && *meanwhile) {
    if (auto s = (*meanwhile)(); !s) return s;
  }
  const std::string webLog = p.log("web");

  // When Caddy ends while the ready request waits (its port was taken), the
  // request went to whatever holds the port and could hang there for the
  // whole request time-out; it is given up as soon as Caddy is gone.
  //
  // Caddy binds with SO_REUSEPORT, so another Caddy (or any such server) on
  // the same port does not make it fail: the two would share the port and
  // answer requests in turn. A second listener counts as a port taken at the
  // start, and ends the wait at once.
  //
  // The listener table is read once per look: before each ready request,
  // and at most every 100 ms while one waits.
  const Process phpProc = *php;
  const Process webProc = *web;
  const std::string phpSocket = c.ports.php ? std::string() : socketPath(p, "php");
  bool shared = false;
  auto lastLook = std::chrono::steady_clock::time_point{};
  auto sharedNow = [&](bool always) {
    auto t = std::chrono::steady_clock::now();
    if (!shared && (always || t - lastLook >= std::chrono::milliseconds(100))) {
      lastLook = t;
      shared = platform::tcpListenersOnPort(c.ports.web) > 1;
    }
    return shared;
  };
  // Until Caddy accepts on its port and PHP's socket exists, a ready request
  // can only fail; both are looked at every few milliseconds instead.
  auto listening = [&] {
    return (phpSocket.empty() || pathExists(phpSocket)) &&
           platform::tcpAnswers(c.ports.web, std::chrono::milliseconds(300));
  };
  Status ready = await(
      p, *web, "the site", kSiteWait, webLog, code::kNotReady, slug::kNotReady,
      [&] {
        if (sharedNow(true)) return true;
        return webProc.Alive() && phpProc.Alive() &&
               readyUnless(p, c, webProc.pid, [&] { return !webProc.Alive() || sharedNow(false); });
      },
      listening);
  // Another server may have bound the port between the last look and our
  // own answer; from now on every request could go to either, so one more
  // look once ours is up.
  if (ready && !shared) {
    debugPause("web-up");
    shared = platform::tcpListenersOnPort(c.ports.web) > 1;
  }
  if (shared) {
    portTaken = true;
    return fail(errorf("web port {} is shared with another program", c.ports.web));
  }
  return ready;
}
}  // namespace

Status startWebOnFreePort(const Playground& p, Config& c) {
  return startWebOnFreePort(p, c, nullptr);
}

Status startWebOnFreePort(const Playground& p, Config& c,
                          const std::function<Status()>& meanwhile) {
  Status last = ok();
  std::set<int> seenTaken;
  for (int attempt = 1; attempt <= kWebAttempts; ++attempt) {
    bool portTaken = false;
    bool meanwhileFailed = false;
    // Once only: a later attempt moves the web servers, nothing else.
    const std::function<Status()> once = [&]() -> Status {
      Status s = meanwhile();
      meanwhileFailed = !s;
      return s;
    };
    last = startWebOnce(p, c, portTaken, attempt == 1 && meanwhile ? &once : nullptr);
    if (last || meanwhileFailed) return last;
    // A stop asked for while the site was awaited ends the start here, even
    // when Caddy also found its port taken: another attempt would swallow it.
    if (const Error* coded = last.error().findCoded();
        coded && coded->slug() == slug::kInterrupted)
      return last;
    if (!portTaken) {
      portTaken = logTail(p.log("web"), 3).find("address already in use") != std::string::npos;
    }
    if (!portTaken) return last;
    if (attempt == kWebAttempts) break;
    // The records go, so whatever does not end by itself is ended here:
    // nothing could find it later.
    for (std::string_view role : {"web", "php"}) {
      if (auto proc = process(p, role)) endChild(*proc);
      // A record left names a process that is gone, which is no record.
      (void)platform::removeFile(p.pidPath(role));
    }
    auto held = lockPorts(p.env);
    if (!held) return fail(held.error());
    auto claimed = reservedPorts(p.env, p.ID);
    // Every port this start found taken stays out of the next choice: one
    // may be free again for a moment (its server moving on as well).
    seenTaken.insert(c.ports.web);
    claimed.insert(seenTaken.begin(), seenTaken.end());
    auto port = pickAndHold(p, 0, claimed, true);
    if (!port) return fail(port.error());
    p.say("web port {} was taken by another program meanwhile, using {}", c.ports.web, *port);
    c.ports.web = *port;
    if (auto s = p.saveConfig(c); !s) return s;
  }
  return last;
}

Status acceptedBy(int webPid, int webPort, int localPort) {
  const auto start = std::chrono::steady_clock::now();
  auto elsewhere = std::chrono::steady_clock::time_point{};
  for (;;) {
    auto end = platform::tcpServerEnd(webPort, localPort);
    if (!end) return fail(errorf("the connection to port {} was closed by the other end", webPort));
    if (end->uid != platform::userId())
      return fail(
          errorf("port {} is served by a program of another account, not by this "
                 "playground's web server",
                 webPort));
    auto t = std::chrono::steady_clock::now();
    if (end->inode != 0) {
      if (platform::holdsSocket(webPid, end->inode)) return ok();
      if (elsewhere == std::chrono::steady_clock::time_point{}) elsewhere = t;
      if (t - elsewhere >= kForeignAfter)
        return fail(
            errorf("port {} is served by another program, not by this playground's "
                   "web server",
                   webPort));
    }
    if (t - start >= kAcceptWait)
      return fail(
          errorf("this playground's web server did not take the connection on port {}", webPort));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<std::function<Status(int)>> ownSiteCheck(const Playground& p, const Config& c) {
  auto web = process(p, "web");
  if (!web || !web->Alive())
    return fail(errorf("this playground's web server does not run, so port {} is not its",
                       c.ports.web));
  const int pid = web->pid;
  const int port = c.ports.web;
  return std::function<Status(int)>(
      [pid, port](int localPort) { return acceptedBy(pid, port, localPort); });
}

namespace {

SiteAnswer fetchUnless(const Playground& p, const Config& c, int webPid, std::string_view path,
                       std::chrono::nanoseconds timeout, std::function<bool()> cancel) {
  http::Options opts;
  const int port = c.ports.web;
  opts.beforeSend = [webPid, port](int localPort) { return acceptedBy(webPid, port, localPort); };
  opts.cancel = std::move(cancel);
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  opts.connectTimeout = opts.timeout;
  opts.maxBody = 1 << 20;
  http::Client client(opts);
  std::string base = URL(c);
  base.pop_back();
  auto resp = client.get(base + std::string(path));
  SiteAnswer out;
  if (!resp) return out;
  out.status = resp->status;
  out.body = std::move(resp->body);
  out.ours = resp->headers.contains("x-corvane-playground") &&
             resp->header("X-Corvane-Playground") == p.ID;
  return out;
}

bool readyUnless(const Playground& p, const Config& c, int webPid, std::function<bool()> cancel) {
  auto answer = fetchUnless(p, c, webPid, kReadyPath, kReadyTimeout, std::move(cancel));
  if (!answer.ours || answer.status != 200) return false;
  auto j = parseJSON(answer.body, "the ready answer");
  if (!j || !j->is_object()) return false;
  auto ready = j->find("ready");
  auto id = j->find("playground");
  return ready != j->end() && ready->is_boolean() && ready->get<bool>() && id != j->end() &&
         id->is_string() && id->get<std::string>() == p.ID;
}

}  // namespace

namespace {
// The recorded web server's process number, 0 when none runs (then every
// request to the port is refused).
int webPid(const Playground& p) {
  auto web = process(p, "web");
  return web && web->Alive() ? web->pid : 0;
}
}  // namespace

SiteAnswer fetch(const Playground& p, const Config& c, std::string_view path,
                 std::chrono::nanoseconds timeout) {
  return fetchUnless(p, c, webPid(p), path, timeout, nullptr);
}

bool siteReady(const Playground& p, const Config& c) {
  return readyUnless(p, c, webPid(p), nullptr);
}

void rotateLogs(const Playground& p) {
  for (const char* name : {"php", "db", "launcher"}) {
    const std::string path = p.log(name);
    if (auto st = platform::fileInfo(path, true); st && st->size > kRotateAbove) {
      // The log grows on until the next rotation.
      (void)platform::renameFile(path, path + ".1");
    }
  }
}

}  // namespace pg
