// Fixtures of the export and import tests: a person's changes to a demo
// playground with the private values they plant, SQL and checksums through
// the database tool, and a reader of export files that looks at the bytes
// of every header.
#pragma once

#include <string>
#include <vector>

#include "engine/env.h"
#include "base/json.h"
#include "engine/model.h"
#include "support/support.h"

namespace pgtest {

inline constexpr const char* kArticleTitle = "Harbour opening hours";
inline constexpr const char* kUploadName = "site/images/uploads/photo.jpg";
inline constexpr const char* kUploadContent = "JPEG bytes of the harbour photo";

// Runs statements as the site's account, with the database up for the task.
void siteSQL(pg::Playground& p, const std::string& statements);
// Rows of a query, tab-separated, as the site's account.
std::string siteQuery(pg::Playground& p, const std::string& query);
// The same as the server's root account, in the `mysql` database (the site
// account does not see triggers once it may not make them).
std::string rootQuery(pg::Playground& p, const std::string& query);

// The three entries of an export file, to be changed and packed again.
struct Parts {
  pg::Json info;
  std::string db;     // gzip bytes
  std::string files;  // gzip bytes
};
Parts partsOf(const std::string& file);
// Packs the parts as an export, with checksums that match unless fixSums is
// false.
std::string packParts(Parts p, bool fixSums = true);
// An article, an upload, the feedback app's and the component's settings, a
// second account with a signed-in session, log lines, a feedback report and
// a sign-in ticket, each holding one of plantedSecrets().
void personChanges(pg::Playground& p);
// The private values that personChanges plants and that the demo start holds.
std::vector<std::string> plantedSecrets();
// Every secret of a playground's credentials.json.
std::vector<std::string> secretsOf(const pg::Credentials& cr);
// "<secret prefix> in <file>" for every secret found in a file below dir.
std::vector<std::string> secretsFoundIn(const std::string& dir,
                                        const std::vector<std::string>& secrets);
// Skipped files as "[file: reason, ...]".
template <class S>
std::string encodeSkipped(const std::vector<S>& skipped) {
  std::string out = "[";
  for (const auto& f : skipped) out += (out.size() > 1 ? ", " : "") + f.File + ": " + f.Reason;
  return out + "]";
}
// The database tool's checksums of every table.
pg::Json checksums(pg::Playground& p);

// Stops the processes of every playground of the home folder.
void stopAll(const pg::Env& env);

// An export file as its headers say.
struct TarEntry {
  std::string name;
  char type = 0;
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  std::string uname;
  std::string magic;  // 8 bytes: magic and version
  std::string data;
};
struct OuterTar {
  std::vector<TarEntry> entries;
  std::string error;  // empty when the archive ended with its empty blocks
};
OuterTar readOuterTar(const std::string& path);
// A ustar header block for a hand-made archive (the size is the data's).
std::string tarHeader(const std::string& name, char type, size_t size, unsigned mode = 0600,
                      const std::string& link = "");
// The entry: header, data, padding to the block.
std::string tarEntry(const std::string& name, const std::string& data, char type = '0',
                     unsigned mode = 0600, const std::string& link = "");
std::string tarEnd();

std::string gunzipText(const std::string& bytes);
std::string gzipText(const std::string& text);

}  // namespace pgtest
