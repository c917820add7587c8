// Backups and restore.
//
// A backup is a folder of <playground>/backups named <UTC time>-<reason>
// (YYYYMMDDTHHMMSSZ-manual|update|reset|restore) holding
//   db.sql.gz     the database dump of the database tool (mode 0600),
//   files.tar.gz  site/ and private/ as packFiles writes them (mode 0600),
//   backup.json   its BackupInfo, with the SHA-256 and size of both files.
// It is written into backups/.partial-<name> and renamed only when all three
// files are there, so a crash leaves a partial folder and never a backup that
// looks whole; removePartials clears those (exports share the prefix).
//
// A restore sets the data from before aside (recovery.h); a restore whose
// safety backup failed keeps that folder as kept-<operation id>.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "base/json_fwd.h"
#include "engine/model.h"

namespace pg {

namespace reason {
inline constexpr const char* kManual = "manual";
inline constexpr const char* kUpdate = "update";
inline constexpr const char* kReset = "reset";
inline constexpr const char* kRestore = "restore";
}  // namespace reason

// backup.json. `Folder` is filled in when a backup is read, never written.
struct BackupInfo {
  int format = 1;
  std::string playground;
  std::string release;
  long long sequence = 0;
  std::string created;
  std::string reason;
  struct {
    std::string db;
    std::string files;
  } sha256;
  struct {
    int64_t db = 0;
    int64_t files = 0;
  } sizes;
  std::string name;   // left out when empty
  std::string start;  // left out when empty

  std::string Folder;
};
Json toJson(const BackupInfo& b);
[[nodiscard]] Result<BackupInfo> backupInfoFromJson(const Json& j);

// Whether a folder name has the form of a backup's.
bool validBackupName(std::string_view name);

// The playground's readable backups, newest first. No backups folder: empty.
[[nodiscard]] Result<std::vector<BackupInfo>> Backups(const Playground& p);
// The whole operation, with lock and recovery; returns the new backup's name.
// An empty reason means "manual".
[[nodiscard]] Result<std::string> Backup(Playground& p, std::string_view reason);
// For callers that hold the lock. `c` may change (ports chosen to start the
// database of a stopped playground for its dump).
[[nodiscard]] Result<std::string> backupLocked(Playground& p, Config& c, std::string_view reason,
                                               const Credentials& cr);
// Removes backups/.partial-* (unfinished backups and exports).
void removePartials(const Playground& p);
// The backup's record after both files were checked against their SHA-256.
[[nodiscard]] Result<BackupInfo> backupInfo(const Playground& p, std::string_view name);

// The whole operation: verify, safety backup, replace, start.
[[nodiscard]] Status Restore(Playground& p, std::string_view name);
// For callers that hold the lock. `keep`: the data from before stays as
// kept-<operation id> (there is no safety backup of it). `start`: the
// playground runs at the end. On a failure that put the data back, `c` is
// the record as saved. `journalAs` names the journal entry: an update that
// rolls back journals its restore as "update", so that a crash during it is
// undone by restoring the backup again rather than by putting the failed
// update's data back.
[[nodiscard]] Status restoreLocked(Playground& p, Config& c, bool keep, bool start,
                                   const Credentials& cr, const BackupInfo& info,
                                   std::string_view journalAs = "restore");

}  // namespace pg
