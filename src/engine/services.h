// The database service and the PHP runtime configuration of a playground.
//
// Every PHP process of a playground (the FastCGI manager, the database probe,
// the database tool, site set-up) reads the same generated run/php.ini and
// gets the same environment (phpEnv). run/php.ini and run/php-fpm.conf are
// rewritten from the bundle's php.ini.tpl plus fixed lines at every start of
// the database and of the web service; nobody edits them in place.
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

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/model.h"
#include "engine/proc.h"

namespace pg {

// ---- PHP runtime configuration ---------------------------------------------

// run/php.ini; every PHP command line passes it with -c.
std::string phpIniPath(const Playground& p);
// The environment of every PHP process (childEnv with the PHP entries).
// Callers append their own entries.
std::vector<std::string> phpEnv(const Playground& p);
// Writes run/php.ini, then run/php-fpm.conf (mode 0600). Template errors are
// the bundle-invalid errors of configTemplate, returned before anything is
// written. The record matters only when it carries ports.php (FastCGI on
// TCP); the one-argument form always writes the socket variant.
[[nodiscard]] Status writePHPConfig(const Playground& p, const Config& c);
[[nodiscard]] Status writePHPConfig(const Playground& p);

// The texts behind writePHPConfig, for tests and diagnostics.
// `settings` are the template's pairs, already filled.
std::string phpIniText(const std::vector<std::pair<std::string, std::string>>& settings,
                       bool haveCertBundle);
// A php.ini value as written: bare, or double-quoted with inner quotes escaped
// when it holds "/", "\" or a blank.
std::string phpIniValue(std::string_view value);
// `listen` is socketPath(p, "php"), or 127.0.0.1:<port> for a record with
// ports.php.
std::string phpFpmConfText(const Playground& p, const Config& c);

// ---- Database service -------------------------------------------------------

// The server's arguments: fixed ones, the filtered template, then
// --skip-networking and --socket=… last.
std::vector<std::string> mariadbArgs(const Playground& p, const Config& c);

// Initialises an empty data folder with the system tables and the accounts.
// The statements go through the server's standard input, never through a
// command line, so the passwords never show in a process list or a log.
// From the template data folder when it can serve (see dbtemplate.h), else
// with the server's bootstrap; the same folder and accounts either way.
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
[[nodiscard]] Status startDatabase(const Playground& p, const Config& c, const Credentials& cr);
// The readiness probe: a PHP client logs in and runs SELECT 1. Secrets travel
// in the environment only.
bool dbAnswers(const Playground& p, const Config& c, const Credentials& cr);
// Joomla's $host: "localhost:" and the socket path.
std::string dbHost(const Playground& p, const Config& c);
// Refuses a record with ports.db (see the file comment); database-failed (14).
[[nodiscard]] Status checkDatabasePorts(const Playground& p, const Config& c);

// Rewrites one `public $name = '…';` setting of site/configuration.php; a site
// without configuration.php is left alone. The file ends read-only (0444).
[[nodiscard]] Status setJoomlaConfig(const Playground& p, std::string_view name,
                                     std::string_view value);
// The text transformation behind setJoomlaConfig.
std::string replaceJoomlaSetting(std::string_view text, std::string_view name,
                                 std::string_view value);

// Ends a child that was started but cannot be tracked (its record could not
// be written, or is about to be dropped): SIGTERM, up to 10 s, then SIGKILL
// for it and the workers of its process group. Without a record nothing
// later could find it, so it must not be left running.
void endChild(const Process& proc);

// The PHP snippet of the readiness probe (exit 0 when SELECT 1 answers "1").
extern const char* const kDbProbeScript;

}  // namespace pg
