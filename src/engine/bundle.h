// The application bundle: its records, its checks and its templates.
//
// bundle/ holds bundle.json (format, release, sequence, the manifest's hash),
// release-manifest.json (what the release carries), checksums.sha256 (one
// "<64 hex>  <path>" line per file of the tree except itself and .DS_Store
// files), the configuration templates under config/, the site, the start
// content, the packages and the export rules. CheckBundle is the cheap check
// run before every operation that uses the bundle; VerifyBundle hashes every
// file and runs before operations that copy from it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/env.h"
#include "engine/errors.h"
#include "base/json_fwd.h"

namespace pg {

struct BundleInfo {
  long long format = 0;
  std::string release;
  long long sequence = 0;
  std::string manifest;
};

struct FileRef {
  std::string name;
};

struct Package {
  std::string id;
  std::string version;
  FileRef file;
};

struct Manifest {
  std::string id;
  long long sequence = 0;
  std::string channel;
  struct {
    std::string version;
    FileRef file;
  } core;
  std::vector<Package> joomlaExtensions;  // id and file only
  std::vector<Package> apps;
  std::vector<Package> templates;
  std::vector<Package> languages;
  struct {
    std::vector<std::string> from;
    std::string joomla;
  } update;
};

// The quick check. `info` receives what was read of bundle.json in every case.
[[nodiscard]] Status CheckBundle(const Env& env, BundleInfo* info = nullptr);
// Reads and checks release-manifest.json; `out` receives what was parsed.
[[nodiscard]] Status ReadManifest(const Env& env, Manifest* out);
// The full checksum verification.
[[nodiscard]] Status VerifyBundle(const Env& env);

using TemplatePairs = std::vector<std::pair<std::string, std::string>>;
// Reads config/<name> as `key = value` lines and fills {{NAME}} placeholders.
[[nodiscard]] Result<TemplatePairs> configTemplate(
    const Env& env, std::string_view name, const std::map<std::string, std::string>& values);

// Path → hash of every site/ line of checksums.sha256. On a reading failure
// the map holds what was read before it.
[[nodiscard]] Status bundleSiteHashes(const Env& env, std::map<std::string, std::string>& out);

// Lowercase hexadecimal SHA-256 of a file, in one streaming pass.
[[nodiscard]] Result<std::string> fileSHA256(const std::string& path);

// The bundle path of a package that the manifest names: <Bundle>/packages/
// (and the group's folder, "" for the core) followed by the last element of
// `fileName`. A name that leaves that folder, a file that resolves outside
// the bundle, and a missing file are bundle-invalid (16).
[[nodiscard]] Result<std::string> packagePath(const Env& env, std::string_view group,
                                              std::string_view fileName);

// Reads a file's lines of up to 1 MiB, dropping a final carriage return.
// Returns false when a line was too long or reading failed (after calling
// `line` for every line read before).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Next line into `out`; false at the end or on failure (see failed()).
  bool next(std::string& out);
  bool failed() const { return failed_; }
  // Whether the failure was a line longer than 1 MiB (else a read error).
  bool tooLong() const { return tooLong_; }
  // The read error's errno, 0 when none.
  int readErrno() const { return errno_; }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool tooLong_ = false;
  int errno_ = 0;
};

}  // namespace pg
