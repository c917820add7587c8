// The database tool: the supervisor's only way into a database's content.
//
// The supervisor has no database client of its own. Dumping, loading,
// setting the administrator's password, new passwords for a copied database,
// scratch databases for exports (and the copy of the site's tables into
// them) and the export cleaning are all done by one
// PHP script, db-tool.php, carried inside the executable as text
// (pg::embedded::kDbToolScript). Each run writes it to <playground>/tmp,
// runs it with the runtime's PHP against the playground's own server and
// removes it again.
//
// The script takes its command and its file or name argument on its command
// line and its connection and every secret from PG_* environment variables
// only, so no secret shows in a process listing. It answers with one line of
// JSON on standard output; a failure is a non-zero exit and exactly one line
// on standard error that never quotes a value from the database.
//
// The dump file (db.sql.gz of backups and exports) is described in
// db-tool.php, next to the code that writes and reads it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "base/json_fwd.h"
#include "engine/model.h"

namespace pg {

// The tool's commands, as the script names them.
namespace dbcmd {
inline constexpr std::string_view kDump = "dump";
inline constexpr std::string_view kLoad = "load";
inline constexpr std::string_view kChecksums = "checksums";
inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kPasswords = "passwords";
inline constexpr std::string_view kCreateDB = "createdb";
inline constexpr std::string_view kDropDB = "dropdb";
inline constexpr std::string_view kDropScratch = "dropscratch";
inline constexpr std::string_view kCopy = "copy";
inline constexpr std::string_view kFacts = "facts";
inline constexpr std::string_view kClean = "clean";
}  // namespace dbcmd

// The loader's line when the free space of the database's volume fell under
// PG_KEEP_FREE (its PG_SPACE_PATH); the callers turn it into disk-space (15).
inline constexpr std::string_view kLoadDiskFull = "the disk is too full to load the dump";

// The tool's line, and the supervisor's, when the dump could not be written;
// the failure carries the errno of a full disk, so it reports as disk-full.
inline constexpr std::string_view kDumpDiskFull = "could not write the dump (disk full?)";

// What dbToolAs gives the tool in place of the dump's path: the tool then
// writes plain text to its descriptor 3, and the supervisor compresses it
// into the file named.
inline constexpr std::string_view kDumpStream = "php://fd/3";

// The Joomla table prefix of every playground.
inline constexpr std::string_view kTablePrefix = "cp_";

// The answer of `admin`: whether the account had to be made, and the user
// names of the accounts that PG_BLOCK_OTHERS=1 blocked (ascending id order).
struct AdminAnswer {
  bool created = false;
  std::vector<std::string> blocked;
};
[[nodiscard]] Result<AdminAnswer> adminAnswerFromJson(const Json& j);

// The tool's environment for a playground: phpEnv, then PG_USER, PG_PASS
// ("root" and database.rootPassword when asRoot, else the site account),
// PG_NAME, PG_PREFIX=cp_, then PG_HOST=127.0.0.1 and PG_PORT when the
// record has a database port, else PG_SOCKET (the "db" socket).
std::vector<std::string> dbEnv(const Playground& p, bool asRoot, const Config& c,
                               const Credentials& cr);

// Runs the tool once: `args` is the command first, then its argument.
// `extra` entries ("NAME=value") follow dbEnv's and replace entries of the
// same name. On success, when `answer` is given, standard output is decoded
// into it. A failure is "database <command> failed: <the tool's line>",
// the line cut to 300 bytes. The script file is removed on every way out.
[[nodiscard]] Status dbToolAs(const Playground& p, bool asRoot, const Config& c,
                              const Credentials& cr, const std::vector<std::string>& extra,
                              Json* answer, const std::vector<std::string>& args);
// dbToolAs as the site's database account.
[[nodiscard]] Status dbTool(const Playground& p, const Config& c, const Credentials& cr,
                            const std::vector<std::string>& extra, Json* answer,
                            const std::vector<std::string>& args);

// Runs fn while the playground's database server is up. A running server
// that answers with these credentials is used as it is and left running;
// otherwise the playground's processes are stopped, the server is started
// alone, fn runs, and everything is stopped again. Returns fn's error, else
// the stop's. `c` may change (ports chosen for the start).
[[nodiscard]] Status withDatabase(const Playground& p, Config& c, const Credentials& cr,
                                  const std::function<Status()>& fn);

// Puts an environment entry list together as dbToolAs does: later entries
// replace earlier ones of the same name, keeping the first one's position.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra);

// The site's administrator account as the credentials name it (the tool's
// admin command, the secrets in its environment); `answer` receives the
// tool's answer when given.
// The administrator's account for the tool's admin command: name, password
// and e-mail of the credentials.
std::vector<std::string> adminEnv(const Credentials& cr);
[[nodiscard]] Status ensureAdmin(const Playground& p, const Config& c, const Credentials& cr,
                                 Json* answer = nullptr);

// A run of the tool begun before its step may touch the database: it starts
// at once, so that PHP's start (and for admin the password hash, the slow
// part) is done meanwhile, and waits on a locked go-ahead file in tmp/ until
// proceed() lets it go on (admin after its hash, any other command before
// it connects, so the server may still be starting). callOff(), or dropping
// the object without proceed(), ends the run with the database untouched.
// `name` names its go-ahead file and, but for a load's, its script file, so
// that two runs may go side by side.
class ToolAhead {
 public:
  ToolAhead();
  ToolAhead(ToolAhead&&) noexcept;
  ToolAhead& operator=(ToolAhead&&) noexcept;
  ToolAhead(const ToolAhead&) = delete;
  ToolAhead& operator=(const ToolAhead&) = delete;
  ~ToolAhead();
  [[nodiscard]] static Result<ToolAhead> start(const Playground& p, const Config& c,
                                               const Credentials& cr,
                                               std::vector<std::string> extra,
                                               std::vector<std::string> args,
                                               std::string_view name);
  // Lets the run go on and returns its outcome, as dbTool's.
  [[nodiscard]] Status proceed(Json* answer = nullptr);
  void callOff();

 private:
  struct Run;
  Status finish(bool go, Json* answer);
  std::unique_ptr<Run> run_;
};
// ensureAdmin begun ahead.
[[nodiscard]] Result<ToolAhead> adminAhead(const Playground& p, const Config& c,
                                           const Credentials& cr);
// The load of `dump` begun ahead, with `extra` as dbTool's.
[[nodiscard]] Result<ToolAhead> loadAhead(const Playground& p, const Config& c,
                                          const Credentials& cr, std::vector<std::string> extra,
                                          const std::string& dump);

}  // namespace pg
