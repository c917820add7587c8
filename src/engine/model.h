// Playground records, identifiers and the opened playground.
//
// On disk a playground is <Home>/playgrounds/<ID>/ with two records:
//   playground.json   `Config`: what it is and what state it is in, with the
//                     journal of the operation under way (`Operation`);
//   credentials.json  `Credentials`: its generated secrets.
// Both are JSON, tab-indented, members in the order of the structs below,
// written whole through <file>.tmp and a rename (writeJSON), mode 0600, so a
// reader never needs the lock and never sees half a record. Optional members
// are std::optional here: `ports.db` and `updated` are written as null when
// absent, `ports.php`, `operation.backup` and `operation.aside` are left out.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "engine/env.h"
#include "engine/errors.h"
#include "base/json_fwd.h"

namespace pg {

struct Ports {
  int web = 0;
  std::optional<int> db;
  std::optional<int> php;
};

struct Operation {
  std::string id;
  std::string name;
  std::string started;
  std::string step;
  std::string backup;
  std::string aside;
};

struct Config {
  int format = 1;
  std::string id;
  std::string name;
  std::string start;
  std::string release;
  long long sequence = 0;
  std::string created;
  std::optional<std::string> updated;
  std::string distribution;
  Ports ports;
  std::string state = "creating";
  std::optional<Operation> operation;
};

struct Credentials {
  int format = 1;
  struct Admin {
    std::string username;
    std::string password;
    std::string email;
  } admin;
  struct Database {
    std::string name;
    std::string user;
    std::string password;
    std::string rootPassword;
  } database;
  std::string joomlaSecret;
  std::string signInKey;
};

Json toJson(const Ports& p);
Json toJson(const Operation& o);
Json toJson(const Config& c);
Json toJson(const Credentials& c);
[[nodiscard]] Result<Config> configFromJson(const Json& j);
[[nodiscard]] Result<Credentials> credentialsFromJson(const Json& j);

// States and operation names.
namespace state {
inline constexpr const char* kCreating = "creating";
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kStopping = "stopping";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kRestoring = "restoring";
inline constexpr const char* kUpdating = "updating";
}  // namespace state

// One opened playground. The journal functions keep the current operation's
// last step and identifier here for the failure recorder.
struct Playground {
  Env env;
  std::string ID;
  std::string Dir;
  std::string lastStep;
  std::string lastOperation;

  std::string siteDir() const { return Dir + "/site"; }
  std::string dbDir() const { return Dir + "/db"; }
  std::string privateDir() const { return Dir + "/private"; }
  std::string runDir() const { return Dir + "/run"; }
  std::string tmpDir() const { return Dir + "/tmp"; }
  std::string backupsDir() const { return Dir + "/backups"; }
  std::string logDir() const { return Dir + "/logs"; }
  std::string configPath() const { return Dir + "/playground.json"; }
  std::string credentialsPath() const { return Dir + "/credentials.json"; }
  std::string lockPath() const { return Dir + "/run/lock"; }
  std::string reservePath() const { return Dir + "/run/reserve"; }
  std::string pidPath(std::string_view role) const {
    return fmt::format("{}/run/{}.pid", Dir, role);
  }
  std::string log(std::string_view name) const { return fmt::format("{}/logs/{}.log", Dir, name); }

  [[nodiscard]] Result<pg::Config> Config() const;
  // How far a write of the record is taken to the disk. kDurable: the new
  // record survives a power loss. kWhole: a power loss leaves the earlier
  // record or the new one, never a part, but maybe the earlier one; for the
  // records of a start and a stop under way, whose newest text is worth
  // nothing once a power loss has ended every server (the next command sees
  // the older state, and what runs decides, as after any interruption).
  enum class Flush { kDurable, kWhole };
  [[nodiscard]] Status saveConfig(const pg::Config& c, Flush flush = Flush::kDurable) const;
  [[nodiscard]] Result<pg::Credentials> credentials() const;
  // Whether the playground was ever finished (its site has .corvane-release).
  bool complete() const;

  // The progress line: to Out, then appended with a time stamp to
  // logs/launcher.log when that can be opened. Never fails.
  void sayLine(const std::string& line) const;
  template <class... A>
  void say(fmt::format_string<A...> f, A&&... a) const {
    sayLine(fmt::format(f, std::forward<A>(a)...));
  }
};

// Playground identifiers: "pg-" and ten characters of kIDAlphabet.
inline constexpr std::string_view kIDAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
bool validID(std::string_view id);
std::string playgroundsDir(const Env& env);
// Draws identifiers until <Home>/playgrounds/<ID> does not exist.
std::string newPlaygroundID(const Env& env);

// Opens a playground by identifier, or the one used last when id is empty.
[[nodiscard]] Result<Playground> Open(const Env& env, std::string_view id);
// Identifiers of the playgrounds in the home folder, in byte order.
[[nodiscard]] Result<std::vector<std::string>> List(const Env& env);
// Remembers the last playground used (failures ignored).
void remember(const Env& env, std::string_view id);
// The installation identifier, made on first use.
std::string launcherID(const Env& env);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string now();
// A time stamp in another layout; `layout` is a strftime format.
std::string nowFormatted(const char* layout);
// prefix + 10 time characters (ms since the epoch) + length-10 random ones.
std::string ulid(std::string_view prefix, int length);
// n characters of the alphabet from the cryptographic source, without bias.
std::string random(int n, std::string_view alphabet);
// random(n, letters and digits) with at least one upper, one lower, one digit.
std::string password(int n);

}  // namespace pg
