// The commands export and import.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/status_print.h"
#include "engine/export.h"

namespace pg::cli {

namespace {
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

Result<Answer> cmdExport(Context& ctx) {
  auto done = Export(*ctx.playground, ctx.option("out"));
  if (!done) return fail(done.error());
  const ExportInfo& info = done->Info;
  std::string text = "removed from the export:\n";
  Json removed = Json::array();
  for (const auto& r : info.removed) {
    text += fmt::format("  {:<5} {} ({})\n", r.Class, r.What, r.Count);
    removed.push_back(toJson(r));
  }
  if (!info.copiedAsIs.empty()) text += fmt::format("copied unchanged: {}\n", joined(info.copiedAsIs, ", "));
  text += std::string(kExportWarning) + "\n";
  ctx.print(text);
  return Answer{{"file", done->File},
                {"removed", removed},
                {"copiedAsIs", Json(info.copiedAsIs)},
                {"warning", kExportWarning}};
}

}  // namespace pg::cli
