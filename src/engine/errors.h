// The failures users see: the system's codes (the command line's exit
// status), their slugs and the table of coded failures. `ExitCode` finds a
// coded failure anywhere down a failure's chain, `DiskFull` an errno.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "base/core/text.h"

namespace pg {

// The error codes of the system (the exit status of the command line).
namespace code {
inline constexpr int kError = 1;
inline constexpr int kUnknownPlayground = 10;
inline constexpr int kBusy = 11;
inline constexpr int kNoFreePort = 12;
inline constexpr int kNotReady = 13;
inline constexpr int kDatabaseFailed = 14;
inline constexpr int kDiskSpace = 15;
inline constexpr int kBundleInvalid = 16;
inline constexpr int kReleaseMismatch = 20;
inline constexpr int kNoUpdatePath = 21;
inline constexpr int kUpdateFailed = 22;
inline constexpr int kRestoreFailed = 23;
inline constexpr int kConfirmationMissing = 30;
}  // namespace code

// The slugs that go with them.
namespace slug {
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kBadReason = "bad-reason";
inline constexpr std::string_view kBadStart = "bad-start";
inline constexpr std::string_view kIncomplete = "incomplete";
inline constexpr std::string_view kUnknownBackup = "unknown-backup";
inline constexpr std::string_view kNoFile = "no-file";
inline constexpr std::string_view kUnknownPlayground = "unknown-playground";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kNoFreePort = "no-free-port";
inline constexpr std::string_view kNotReady = "not-ready";
inline constexpr std::string_view kDatabaseFailed = "database-failed";
inline constexpr std::string_view kDiskSpace = "disk-space";
inline constexpr std::string_view kDiskFull = "disk-full";
inline constexpr std::string_view kBundleInvalid = "bundle-invalid";
inline constexpr std::string_view kBackupInvalid = "backup-invalid";
inline constexpr std::string_view kNoExportRules = "no-export-rules";
inline constexpr std::string_view kExportRulesInvalid = "export-rules-invalid";
inline constexpr std::string_view kExportInvalid = "export-invalid";
inline constexpr std::string_view kReleaseMismatch = "release-mismatch";
inline constexpr std::string_view kNoUpdatePath = "no-update-path";
inline constexpr std::string_view kUpdateFailed = "update-failed";
inline constexpr std::string_view kUpdateFailedRestoreFailed = "update-failed-restore-failed";
inline constexpr std::string_view kRestoreFailed = "restore-failed";
inline constexpr std::string_view kConfirmationMissing = "confirmation-missing";
// Ctrl-C, SIGTERM or SIGHUP stopped the operation (code 1).
inline constexpr std::string_view kInterrupted = "interrupted";
}  // namespace slug

struct ExitInfo {
  int code = 0;
  std::string slug;
  Error err;  // the failure to show (for a full disk a new coded failure)
};

// Turns a failure into the code, slug and failure to report. Null: code 0.
[[nodiscard]] ExitInfo ExitCode(const Error* err);
// Whether a failure was caused by a full disk or a full quota: decided by
// the operating-system error number kept down the chain, never by the text
// (a message may mention space for any reason).
bool DiskFull(const Error& err);

// ---------------------------------------------------------------------------
// The table of coded failures of the system. Operations make their failures
// through these so that codes, slugs and texts stay in one place.
namespace errs {
Error badReason(std::string_view reason);
Error badStart(std::string_view start);
Error incompleteBackup(std::string_view id);
Error incompleteClone(std::string_view id);
Error incompleteExport(std::string_view id);
Error incompleteStart(std::string_view id);
Error incompleteUpdate(std::string_view id);
Error restoreNeedsBackup();
Error unknownBackup(std::string_view id, std::string_view name);
Error exportNeedsOut();
Error importNeedsFile();
Error cannotRead(std::string_view path);
Error noPlaygroundNamed();
Error unknownPlayground(std::string_view id);
Error busyLock(std::string_view id, std::string_view action, long pid);
Error busyLauncher(std::string_view label);
Error busyCreating();
Error noFreePort(int from, int to);
// "%s ended while starting; last lines of %s:\n%s"
Error endedWhileStarting(int c, std::string_view s, std::string_view what, std::string_view log,
                         std::string_view tail);
// "%s was not ready after %s; see %s"
Error notReadyAfter(int c, std::string_view s, std::string_view what, std::chrono::nanoseconds d,
                    std::string_view log);
Error databaseInitFailed(const Error& cause, std::string_view log);
Error diskSpace(std::string_view what, unsigned long long freeMiB, unsigned long long needMiB);
Error diskSpaceBackup(const Error& cause);
Error bundleInvalid(std::string_view detail);  // "bundle invalid: " + detail
Error configTemplatePlaceholder();
Error backupInvalid(std::string_view name, std::string_view file);
Error noExportRules(std::string_view file);
Error exportRulesInvalid(std::string_view detail);
Error exportInvalid(std::string_view file, std::string_view why);
Error releaseMismatch(std::string_view id, std::string_view release, std::string_view carried);
Error noUpdateTarget(std::string_view carried, std::string_view asked);
Error noUpdatePath();
Error noUpdatePathJoomla();
Error importReleaseUnsupported(std::string_view exportRelease, std::string_view carried);
Error updateFailed(std::string_view release, std::string_view backup, const Error& cause);
Error updateFailedRestoreFailed(const Error& cause, std::string_view backup,
                                const Error& restoreErr, std::string_view where);
Error restoreFailed(std::string_view backup, const Error& cause, const Error& putBackErr,
                    std::string_view keptIn);
Error resetNeedsYes(std::string_view id);
Error deleteNeedsYes(std::string_view id);
Error confirmationMismatch(std::string_view word);
Error deleteAllNeedsPhrase();
}  // namespace errs

}  // namespace pg
