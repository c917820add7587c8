// The database service of a playground.
//
// The database is a MariaDB server per playground, data in db/, reachable
// only through its Unix socket (it is always started with --skip-networking).
// Its arguments come from the bundle's my.cnf.tpl, filtered so that the
// template can never open a TCP port or move the data or socket.
//
// Records that carry `ports.db` (this system never writes one) are refused:
// the server never listens on TCP, so honouring the number would mean either
// a database that can never answer or handing the site's password to
// whatever program happens to listen on that port.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/model.h"
#include "engine/proc.h"

namespace pg {

// The server's arguments: fixed ones, the filtered template, then
// --skip-networking and --socket=… last.
std::vector<std::string> mariadbArgs(const Playground& p, const Config& c);

// Initialises an empty data folder with the system tables and the accounts:
// from the template data folder when it can serve (see dbtemplate.h), else
// with the server's bootstrap; the same folder and accounts either way. The
// statements go through the server's standard input or a file of the
// owner's, never through a command line, so the passwords never show in a
// process list or a log.
[[nodiscard]] Status bootstrapDatabase(const Playground& p, const Config& c, const Credentials& cr);
// The server's bootstrap mode on the system tables, followed by `accounts`
// (none when empty).
[[nodiscard]] Status bootstrapDataFolder(const Playground& p, const Config& c,
                                         std::string_view accounts);
// The statements that give a data folder the playground's accounts: root
// (socket and 127.0.0.1, the server never listens on TCP), the site's
// database and its account.
std::string accountStatements(const Credentials& cr);
// Starts the db child and returns once PHP can log in with the site account.
// `running` is called once the server runs, before its start is awaited.
[[nodiscard]] Status startDatabase(const Playground& p, const Config& c, const Credentials& cr,
                                   const std::function<void()>& running = {});

// A database server started and recorded but not yet awaited: startDatabase
// in two halves, so that a start can bring up the web servers while the
// database sets itself up. A login is tried as soon as the server's socket
// appears, by a PHP started with the server (PHP's own start then costs the
// wait nothing). When this is destroyed, awaited or not, that PHP is ended
// and the accounts file of a first start goes.
class StartingDatabase {
 public:
  StartingDatabase(Process proc, std::string initFile);
  StartingDatabase(StartingDatabase&& other) noexcept;
  StartingDatabase(const StartingDatabase&) = delete;
  StartingDatabase& operator=(const StartingDatabase&) = delete;
  StartingDatabase& operator=(StartingDatabase&&) = delete;
  ~StartingDatabase();
  const Process& process() const { return proc_; }
  // Starts the early login (no-op when no thread can be had).
  void loginEarly(std::string php, std::vector<std::string> args, std::vector<std::string> env);
  // Whether the early login runs and has not answered yet.
  bool earlyPending() const;
  // The early login's answer once it has one; nothing while it still waits,
  // after it was taken, or when there is none.
  std::optional<bool> earlyAnswer();

 private:
  Process proc_;
  std::string init_;
  std::shared_ptr<std::atomic<bool>> giveUp_;
  std::future<bool> early_;
};
// The first half: the server spawned and recorded, the pause point "db"
// passed and `running` called.
[[nodiscard]] Result<StartingDatabase> spawnDatabase(const Playground& p, const Config& c,
                                                     const Credentials& cr,
                                                     const std::function<void()>& running = {});
// The second half: returns once PHP can log in with the site account.
[[nodiscard]] Status awaitDatabase(const Playground& p, const Config& c, const Credentials& cr,
                                   StartingDatabase& db);
// The readiness probe: a PHP client logs in and runs SELECT 1. Secrets travel
// in the environment only.
bool dbAnswers(const Playground& p, const Config& c, const Credentials& cr);
// Joomla's $host: "localhost:" and the socket path.
std::string dbHost(const Playground& p, const Config& c);
// Refuses a record with ports.db (see the file comment); database-failed (14).
[[nodiscard]] Status checkDatabasePorts(const Playground& p, const Config& c);

// The code of the readiness probe for `php -r` (db-probe.php, embedded at
// build time, without its opening tag).
std::string dbProbeScript();

}  // namespace pg
