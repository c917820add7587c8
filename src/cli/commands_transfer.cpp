// The commands export and import.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.h"
#include "cli/status_print.h"
#include "engine/export.h"
#include "base/fs.h"
#include "engine/import.h"
#include "engine/platform/platform.h"

namespace pg::cli {

namespace {
// Runs export and import for the command line and turns what the engine reports into printed text
// and an answer. An export checks the chosen target first, then puts the record of removed and
// unchanged data into both outputs. An import fills one ImportResult, takes the playground's
// status from it, and adds what was blocked, skipped or installed. A failing step returns its
// error at once, so an answer means the steps before it succeeded. The warning below goes with
// each successful export, printed and answered.
constexpr const char* kExportWarning =
    "Tables of apps and settings of extensions you installed yourself are copied unchanged; do "
    "not hand an export to others if they hold real data or keys.";

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}
}  // namespace

namespace {

// The place of the export file is checked before the export works for
// minutes: a mistyped folder is refused at once.
Status checkOutputPlace(const std::string& out) {
  // Made absolute first, so a bare name such as site.zip also has a folder to check.
  const std::string target = absolutePath(out);
  const std::string dir = dirName(target);
  if (!isDir(dir)) {
    return fail(Error::plain(
        fmt::format("cannot write {}: the folder {} does not exist", quote(out), quote(dir))));
  }
  if (!platform::folderWritable(dir)) {
    return fail(Error::plain(fmt::format("cannot write {}: the folder {} is not writable for you",
                                         quote(out), quote(dir))));
  }
  // Only a folder is refused here; an ordinary file already at that path passes the check.
  if (isDir(target)) {
    return fail(Error::plain(
        fmt::format("cannot write {}: it is a folder; name the file to write", quote(out))));
  }
  return ok();
}

}  // namespace

Result<Answer> cmdExport(Context& ctx) {
  const std::string out = ctx.option("out");
  // Without --out there is no place to check; the empty string goes on to Export, and the answer's
  // "file" tells where the export is.
  if (!out.empty()) {
    if (auto s = checkOutputPlace(out); !s) return fail(s.error());
  }
  auto done = Export(*ctx.playground, out);
  if (!done) {
    // The file is written under a temporary name first; a failure names the
    // file the user asked for.
    const Error& e = done.error();
    const std::string partial = absolutePath(out) + ".partial";
    std::string text = e.text();
    bool named = false;
    // Each pass cuts the eight characters of ".partial" from one mention, so the loop ends. For
    // --out /tmp/a.zip, "/tmp/a.zip.partial: disk full" becomes "/tmp/a.zip: disk full". An error
    // that never names the temporary file is returned unchanged.
    for (size_t at; !out.empty() && (at = text.find(partial)) != std::string::npos;) {
      text.replace(at, partial.size(), absolutePath(out));
      named = true;
    }
    return fail(named ? e.wrap(text) : e);
  }
  const ExportInfo& info = done->Info;
  std::string text = "removed from the export:\n";
  Json removed = Json::array();
  for (const auto& r : info.removed) {
    text += fmt::format("  {:<5} {} ({})\n", r.Class, r.What, r.Count);
    removed.push_back(toJson(r));
  }
  if (!info.copiedAsIs.empty())
    text += fmt::format("copied unchanged: {}\n", joined(info.copiedAsIs, ", "));
  text += std::string(kExportWarning) + "\n";
  ctx.print(text);
  return Answer{{"file", done->File},
                {"removed", removed},
                {"copiedAsIs", Json(info.copiedAsIs)},
                {"warning", kExportWarning}};
}

namespace {
// An empty list is answered as null, not []; skippedFiles, built as an array in cmdImport, stays
// [] when empty.
Json textsOrNull(const std::vector<std::string>& items) {
  return items.empty() ? Json(nullptr) : Json(items);
}
}  // namespace

Result<Answer> cmdImport(Context& ctx) {
  ImportResult r;
  // Import reports through r, and r.playground is dereferenced only after it succeeded.
  if (auto s = Import(ctx.env, ctx.option("file"), ctx.option("name"), ctx.has("trust-code"), r);
      !s)
    return fail(s.error());
  auto answer = statusAnswer(ctx, *r.playground);
  if (!answer) return fail(answer.error());

  std::string warning;
  if (!r.Installed.empty()) {
    warning = fmt::format(
        "WARNING (--trust-code): code from the export file was installed and runs under your "
        "account: {} ({} folders)",
        joined(r.Installed, ", "), r.InstalledFolders);
    // Written to stderr whatever the output mode, and answered as "warning" too, which is an empty
    // string when nothing was installed. The extra 1 in the length is the newline.
    std::fwrite((warning + "\n").data(), 1, warning.size() + 1, stderr);
    std::fflush(stderr);
  }

  std::string text;
  if (!r.Blocked.empty())
    text += fmt::format("blocked accounts of the export ({}): [{}]\n", r.Blocked.size(),
                        joined(r.Blocked, " "));
  text += "program code was not taken from the export: the site's code is this application's\n";
  Json skipped = Json::array();
  std::string shown;
  for (size_t i = 0; i < r.Skipped.size(); ++i) {
    const auto& f = r.Skipped[i];
    skipped.push_back(Json{{"file", f.File}, {"reason", f.Reason}});
    // The text names the first 20 files only, while the count and the answer cover all: with 25
    // skipped, the line says 25 and lists 20.
    if (i < 20) shown += fmt::format("{}{} ({})", i == 0 ? "" : "; ", f.File, f.Reason);
  }
  if (!r.Skipped.empty())
    text += fmt::format("not taken from the export ({}): {}\n", r.Skipped.size(), shown);
  if (!r.SkippedExtensions.empty())
    text += fmt::format(
        "switched off, their code was not taken (not part of this release; --trust-code would "
        "install code from the file): {}\n",
        joined(r.SkippedExtensions, ", "));
  ctx.print(text);

  // The status answer is the base: it keeps its "playground" member and the import's members are
  // added beside it.
  Answer out = std::move(*answer);
  out["blocked"] = textsOrNull(r.Blocked);
  out["exportRelease"] = r.Release;
  out["skippedFiles"] = skipped;
  out["skippedExtensions"] = textsOrNull(r.SkippedExtensions);
  out["installedExtensions"] = textsOrNull(r.Installed);
  out["warning"] = warning;
  return out;
}

}  // namespace pg::cli
