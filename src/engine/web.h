// The web service of a playground: port choice, Caddy's configuration, the
// php and web children, and asking the site whether it is ready.
//
// A playground serves on http://127.0.0.1:<ports.web>/ only. The port is
// chosen in 8600–8699, never one that another playground's record claims
// (running or not), keeping the previous one when it is still free. Caddy
// listens on that port and hands PHP requests to PHP-FPM on a Unix socket;
// every answer carries X-Corvane-Playground with the playground ID, which is
// how the supervisor tells its own site from another program on the port.
// That header proves nothing to a program that means harm (the ID is no
// secret), and a server of the same account can share the port with Caddy
// (SO_REUSEPORT): so no request is sent on a connection unless this
// playground's own Caddy accepted it. From the choice of the port until
// Caddy starts, this process keeps the port bound, so that no other
// playground takes it meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "engine/errors.h"
#include "engine/model.h"

namespace pg {

inline constexpr int kFirstWebPort = 8600;
inline constexpr int kLastWebPort = 8699;

// The site's readiness endpoint (answered by the site's system plugin).
inline constexpr std::string_view kReadyPath =
    "/index.php?option=com_ajax&plugin=corvaneplayground&group=system&format=json&task=ready";

// "http://127.0.0.1:<web port>/"
std::string URL(const Config& c);

// Whether nothing answers on 127.0.0.1:port and it can be listened on.
bool portFree(int port);
// The preferred port when above 0, unclaimed and free; else the first
// unclaimed free port of first..last; else no-free-port (12).
[[nodiscard]] Result<int> pickPort(int preferred, const std::set<int>& claimed, int first,
                                   int last);
// Ports named in the records of every other playground of the home folder.
std::set<int> reservedPorts(const Env& env, std::string_view ownID);
// Picks ports.web before a start, announces a change, saves the record.
// `flush` as for Playground::saveConfig (a start saves its choice kWhole).
// With kUntilWebStarts the port is held (holdPort) from its choice on, and
// a port that cannot be held is passed over: what a start that runs Caddy
// asks for.
enum class PortHold { kNone, kUntilWebStarts };
[[nodiscard]] Status choosePorts(const Playground& p, Config& c,
                                 Playground::Flush flush = Playground::Flush::kDurable,
                                 PortHold hold = PortHold::kNone);

// Keeps the chosen web port bound by this process (no listener: nothing
// connects to it) until the playground's Caddy starts, so that another home
// choosing meanwhile finds it taken: a start chooses its port seconds before
// Caddy binds it, while the database starts. startWeb then holds it as a
// listener that Caddy binds beside, and lets go once Caddy listens. False
// when another program bound the port since it was found free: it is taken.
// A port that cannot be bound for another reason is still Caddy's to try
// (true, nothing held). A later hold for the same playground, or
// releasePort, lets the earlier one go.
[[nodiscard]] bool holdPort(const Playground& p, int port);
void releasePort(const Playground& p);

// A Caddyfile text value: in double quotes, inner double quotes escaped.
std::string caddyQuote(std::string_view s);
// A path as the Caddyfile gives it: unchanged when it is UTF-8, else relative
// to run/ (Caddy's working folder) when that leaves out the bytes that are
// not; a failure (code 1) naming the folder otherwise.
[[nodiscard]] Result<std::string> caddyPath(const Playground& p, const std::string& path);
// Every path of the Caddyfile can be given to Caddy (caddyPath).
[[nodiscard]] Status checkCaddyPaths(const Playground& p, const Config& c);
// The Caddyfile. `persistConfig` false leaves out the global option that
// Caddy before 2.7 does not know.
std::string caddyfileText(const Playground& p, const Config& c, bool persistConfig);
// Whether the runtime's Caddy (components.json) knows persist_config (2.7+).
// An unreadable or unrecognised version counts as new.
bool caddyKnowsPersistConfig(const Env& env);
// Writes run/Caddyfile (mode 0600).
[[nodiscard]] Status writeCaddyfile(const Playground& p, const Config& c);

// Starts php and web and waits until the site is ready and is this one.
[[nodiscard]] Status startWeb(const Playground& p, const Config& c);
// startWeb, moving to another port when Caddy found its port taken; at most
// four attempts. Saves a changed ports.web in the record and in `c`.
[[nodiscard]] Status startWebOnFreePort(const Playground& p, Config& c);
// As above, with `meanwhile` run once, after the first attempt has started
// PHP-FPM and Caddy and before the site is awaited (a start awaits its
// database there, as the site's ready answer needs it). Its failure is the
// answer at once, without another attempt.
[[nodiscard]] Status startWebOnFreePort(const Playground& p, Config& c,
                                        const std::function<Status()>& meanwhile);

// Whether the connection from 127.0.0.1:<localPort> to the site's port was
// accepted by process `webPid` (this playground's Caddy), waiting a few
// seconds for it to be accepted. Another program on the port fails, even
// one that answers with this playground's identity.
[[nodiscard]] Status acceptedBy(int webPid, int webPort, int localPort);
// For http::Options::beforeSend of every request to the playground's own
// site: acceptedBy the web server its record names; a failure when none runs.
[[nodiscard]] Result<std::function<Status(int localPort)>> ownSiteCheck(const Playground& p,
                                                                       const Config& c);

struct SiteAnswer {
  long status = 0;  // 0: no answer at all
  std::string body;
  bool ours = false;  // X-Corvane-Playground named this playground
};
// GET <site address without its final "/"><path>, no redirects followed,
// at most 1 MiB of body; no answer when the port is not this playground's.
SiteAnswer fetch(const Playground& p, const Config& c, std::string_view path,
                 std::chrono::nanoseconds timeout);
// The ready endpoint answers 200, ours, {"ready": true, "playground": <ID>}.
bool siteReady(const Playground& p, const Config& c);

// Moves php.log, db.log and launcher.log aside (".1") once above 5 MiB.
void rotateLogs(const Playground& p);

}  // namespace pg
