/*
 * Builds the program's errors and turns a finished error into what a run reports: an exit code, a
 * slug and the error itself. The builders in errs pair an exit code with a slug and a message, so
 * one code can cover several cases that only the slug tells apart. Builders that wrap another
 * error also chain it as the cause, which keeps its errno reachable. ExitCode reads the code and
 * slug back from the coded error it finds, then uses DiskFull on the chain to report a full disk
 * in place of a general error.
 */
#include "engine/errors.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace pg {

// Walks from the error itself down its causes until one carries ENOSPC or EDQUOT, so a used-up
// quota counts as a full disk too. A wrapper without an errno does not hide the one beneath it, as
// long as it was chained and not merely quoted in the text.
bool DiskFull(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const int n = e->sysErrno();
    if (n == ENOSPC || n == EDQUOT) return true;
  }
  return false;
}

// Null means success: code 0 with an empty slug. Otherwise the general error is the starting
// point, and err stays the outermost error even when the code comes from the coded one found in
// it, so the reported text keeps its context.
ExitInfo ExitCode(const Error* err) {
  if (err == nullptr) return {0, "", Error()};
  ExitInfo info{code::kError, std::string(slug::kError), *err};
  if (const Error* c = err->findCoded()) {
    info.code = c->code();
    info.slug = c->slug();
  }
  // Only the general code gives way, including a coded error that uses it with a slug of its own.
  // A specific code, such as the one for a failed update, stays even with ENOSPC among its causes.
  if (info.code == code::kError && DiskFull(*err)) {
    info.code = code::kDiskSpace;
    info.slug = std::string(slug::kDiskFull);
    // The new error takes over the old one's text but no cause is chained to it here.
    info.err = Error::coded(code::kDiskSpace, slug::kDiskFull, "the disk is full: " + err->text());
  }
  return info;
}

namespace errs {
using namespace std::string_view_literals;

Error badReason(std::string_view reason) {
  return failure(code::kError, slug::kBadReason,
                 "unknown reason {} (manual, update, reset or restore)", quote(reason));
}
Error badStart(std::string_view start) {
  return failure(code::kError, slug::kBadStart, "unknown start {} (demo or empty)", quote(start));
}
// The incomplete-playground errors share one code and slug; only the advice differs. Backup, clone
// and export have nothing to copy, while start and update point to reset or delete.
Error incompleteBackup(std::string_view id) {
  return failure(code::kError, slug::kIncomplete,
                 "playground {} was not created completely: there is nothing to back up", id);
}
Error incompleteClone(std::string_view id) {
  return failure(code::kError, slug::kIncomplete,
                 "playground {} was not created completely: there is nothing to clone", id);
}
Error incompleteExport(std::string_view id) {
  return failure(code::kError, slug::kIncomplete,
                 "playground {} was not created completely: there is nothing to export", id);
}
Error incompleteStart(std::string_view id) {
  return failure(code::kError, slug::kIncomplete,
                 "playground {} was not created or reset completely: reset or delete it", id);
}
Error incompleteUpdate(std::string_view id) {
  return failure(code::kError, slug::kIncomplete,
                 "playground {} was not created completely: reset or delete it", id);
}
// Shares its slug with unknownBackup, so a missing name and a wrong one differ only in the text.
Error restoreNeedsBackup() {
  return failure(code::kError, slug::kUnknownBackup,
                 "restore needs --backup <name> (see: corvane-playground --cli backups)");
}
Error unknownBackup(std::string_view id, std::string_view name) {
  return failure(code::kError, slug::kUnknownBackup, "playground {} has no backup {}", id,
                 quote(name));
}
Error exportNeedsOut() {
  return failure(code::kError, slug::kNoFile, "export needs --out <file>");
}
Error importNeedsFile() {
  return failure(code::kError, slug::kNoFile, "import needs --file <file>");
}
Error cannotRead(std::string_view path) {
  return failure(code::kError, slug::kNoFile, "cannot read {}", path);
}
// Same code and slug as unknownPlayground, for the case where there is no id to show.
Error noPlaygroundNamed() {
  return failure(code::kUnknownPlayground, slug::kUnknownPlayground,
                 "no playground named and none used before");
}
Error unknownPlayground(std::string_view id) {
  return failure(code::kUnknownPlayground, slug::kUnknownPlayground, "unknown playground {}",
                 quote(id));
}
Error busyLock(std::string_view id, std::string_view action, long pid) {
  return failure(code::kBusy, slug::kBusy, "playground {} is busy: {} is running (pid {})", id,
                 action, pid);
}
Error busyLauncher(std::string_view label) {
  return failure(code::kBusy, slug::kBusy, "this playground is busy ({})", label);
}
Error busyCreating() {
  return failure(code::kBusy, slug::kBusy,
                 "another playground is being made: wait until it is ready");
}
Error noFreePort(int from, int to) {
  return failure(code::kNoFreePort, slug::kNoFreePort,
                 "no free port between {} and {} on 127.0.0.1", from, to);
}
// The caller supplies the code and slug, so one wording serves different programs. The tail
// follows a line feed, which makes this message span several lines.
Error endedWhileStarting(int c, std::string_view s, std::string_view what, std::string_view log,
                         std::string_view tail) {
  return failure(c, s, "{} ended while starting; last lines of {}:\n{}", what, log, tail);
}
Error notReadyAfter(int c, std::string_view s, std::string_view what, std::chrono::nanoseconds d,
                    std::string_view log) {
  return failure(c, s, "{} was not ready after {}; see {}", what, formatDuration(d), log);
}
// The cause appears twice on purpose: as text for the reader and as a chained error for code that
// walks the causes.
Error databaseInitFailed(const Error& cause, std::string_view log) {
  return failure(code::kDatabaseFailed, slug::kDatabaseFailed,
                 "the database could not be initialised ({}), see {}", cause.text(), log)
      .withCause(cause);
}
// Both figures are whole MiB. needSpace rounds the free space down and the need up, so the message
// never shows enough room: 1048576 bytes free against 1048577 needed reads as 1 MiB free, 2 MiB
// needed.
Error diskSpace(std::string_view what, unsigned long long freeMiB, unsigned long long needMiB) {
  return failure(code::kDiskSpace, slug::kDiskSpace,
                 "not enough disk space to {}: {} MiB free, {} MiB needed", what, freeMiB, needMiB);
}
Error diskSpaceBackup(const Error& cause) {
  return failure(code::kDiskSpace, slug::kDiskSpace, "not enough disk space to make a backup ({})",
                 cause.text())
      .withCause(cause);
}
Error bundleInvalid(std::string_view detail) {
  return failure(code::kBundleInvalid, slug::kBundleInvalid, "bundle invalid: {}", detail);
}
Error configTemplatePlaceholder() {
  return bundleInvalid("configuration.php.tpl has a placeholder the contract does not name");
}
Error backupInvalid(std::string_view name, std::string_view file) {
  return failure(code::kBundleInvalid, slug::kBackupInvalid,
                 "backup {} is damaged: {} does not match its checksum", name, file);
}
// The message adds update/ itself, so file is the bare name, as Env::exportRule takes it.
Error noExportRules(std::string_view file) {
  return failure(code::kBundleInvalid, slug::kNoExportRules,
                 "the application's bundle has no update/{}: without the export rules nothing is "
                 "exported",
                 file);
}
Error exportRulesInvalid(std::string_view detail) {
  return failure(code::kBundleInvalid, slug::kExportRulesInvalid, "nothing was exported: {}",
                 detail);
}
Error exportInvalid(std::string_view file, std::string_view why) {
  return failure(code::kBundleInvalid, slug::kExportInvalid,
                 "{} is not a usable playground export: {}", file, why);
}
// The playground's release comes before the application's. Both are string views, so swapped
// arguments would compile and give a false message.
Error releaseMismatch(std::string_view id, std::string_view release, std::string_view carried) {
  return failure(code::kReleaseMismatch, slug::kReleaseMismatch,
                 "playground {} is release {}, this application is {}: update it, or start it as "
                 "it is with --keep",
                 id, release, carried);
}
// Here the application's release comes first, unlike in releaseMismatch and
// importReleaseUnsupported.
Error noUpdateTarget(std::string_view carried, std::string_view asked) {
  return failure(code::kNoUpdatePath, slug::kNoUpdatePath,
                 "this application carries release {}, not {}", carried, asked);
}
// Shared by both noUpdatePath builders, so that the Joomla variant only appends its sentence, with
// the leading space it needs.
constexpr std::string_view kNoUpdatePathText =
    "This playground cannot be updated to this release. You can keep using it as it is, or "
    "create a new playground. Content cannot be carried over automatically.";
Error noUpdatePath() {
  return Error::coded(code::kNoUpdatePath, slug::kNoUpdatePath, std::string(kNoUpdatePathText));
}
Error noUpdatePathJoomla() {
  return Error::coded(code::kNoUpdatePath, slug::kNoUpdatePath,
                      std::string(kNoUpdatePathText) +
                          " (This release also updates Joomla itself, which this application "
                          "cannot do yet.)");
}
Error importReleaseUnsupported(std::string_view exportRelease, std::string_view carried) {
  return failure(code::kNoUpdatePath, slug::kNoUpdatePath,
                 "This export is of release {} and cannot be opened by this application (release "
                 "{}). Content cannot be carried over automatically.",
                 exportRelease, carried);
}
Error updateFailed(std::string_view release, std::string_view backup, const Error& cause) {
  return failure(code::kUpdateFailed, slug::kUpdateFailed,
                 "the update failed, the playground is back at release {} (backup {}): {}", release,
                 backup, cause.text())
      .withCause(cause);
}
// Two failures meet here, but only the update's is chained; the restore's survives as text alone.
// The exit code is that of a failed restore, and the slug tells it from restoreFailed.
Error updateFailedRestoreFailed(const Error& cause, std::string_view backup,
                                const Error& restoreErr, std::string_view where) {
  return failure(
             code::kRestoreFailed, slug::kUpdateFailedRestoreFailed,
             "the update failed ({}), and so did restoring backup {} ({}). Nothing is lost: the "
             "backup is in {} and the next start tries the restore again.",
             cause.text(), backup, restoreErr.text(), where)
      .withCause(cause);
}
// As above, only the restore's own failure is chained, and putBackErr is just quoted.
Error restoreFailed(std::string_view backup, const Error& cause, const Error& putBackErr,
                    std::string_view keptIn) {
  return failure(code::kRestoreFailed, slug::kRestoreFailed,
                 "restoring backup {} failed ({}) and the data from before could not be put back "
                 "({}): it is kept in {}",
                 backup, cause.text(), putBackErr.text(), keptIn)
      .withCause(cause);
}
Error resetNeedsYes(std::string_view id) {
  return failure(code::kConfirmationMissing, slug::kConfirmationMissing,
                 "reset deletes the site and database of playground {} (a backup is taken first): "
                 "confirm with --yes",
                 id);
}
Error deleteNeedsYes(std::string_view id) {
  return failure(code::kConfirmationMissing, slug::kConfirmationMissing,
                 "delete removes playground {} with its site, database and backups: confirm with "
                 "--yes",
                 id);
}
// The word fills the verb's place: "delete" gives "to delete this playground, type its name
// exactly as shown".
Error confirmationMismatch(std::string_view word) {
  return failure(code::kConfirmationMissing, slug::kConfirmationMissing,
                 "to {} this playground, type its name exactly as shown", word);
}
Error deleteAllNeedsPhrase() {
  return failure(code::kConfirmationMissing, slug::kConfirmationMissing,
                 "to delete every playground, type: delete all");
}
}  // namespace errs

}  // namespace pg
