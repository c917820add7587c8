#include "engine/env.h"

#include <cstdlib>

#include "base/fs.h"
#include "engine/platform/platform.h"

namespace pg {

std::string getenvStr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Env::phpCLI() const {
  return joinPath(Runtime, "php/php");
}
std::string Env::phpFastCGI() const {
  return joinPath(Runtime, "php/php-fpm");
}
std::string Env::caddy() const {
  return joinPath(Runtime, "caddy/caddy");
}
std::string Env::mariadbBase() const {
  return joinPath(Runtime, "mariadb");
}
std::string Env::mariadbd() const {
  return joinPath(Runtime, "mariadb/bin/mariadbd");
}
std::string Env::corePackage(std::string_view name) const {
  return joinPath(joinPath(Bundle, "packages"), baseName(name));
}
std::string Env::exportRule(std::string_view name) const {
  return joinPath(joinPath(Bundle, "update"), name);
}

Env NewEnv(const std::string& root, const std::string& home, OutFn out) {
  Env env;
  env.Bundle = joinPath(root, "bundle");
  env.Runtime = joinPath(joinPath(root, "runtime"), Platform() + "-" + Arch());
  env.Home = home;
  env.Out = std::move(out);
  return env;
}

std::string Platform() {
  return platform::kPlatformWord;
}

std::string Arch() {
  std::string m = platform::machineName();
  if (m.empty()) return "unknown";
  if (m == "amd64" || m == "x86_64") return "x86_64";
  if (m == "aarch64") return "arm64";
  return m;
}

std::string userHome() {
  std::string user = getenvStr("HOME");
  return user.empty() ? platform::accountHome() : user;
}

std::string tempFolder() {
  std::string t = getenvStr("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

Result<std::string> DefaultHome() {
  if (std::string h = getenvStr("CORVANE_PLAYGROUND_HOME"); !h.empty()) return absolutePath(h);
  std::string user = userHome();
  if (user.empty()) return fail(Error::plain("cannot determine the user's home folder"));
  return platform::dataHome(absolutePath(user), getenvStr("XDG_DATA_HOME"));
}

std::string rootForExecutable(const std::string& exe) {
  std::string dir = dirName(exe);
  if (baseName(dir) == "MacOS") {
    std::string resources = joinPath(dirName(dir), "Resources");
    if (pathExists(joinPath(resources, "bundle"))) return resources;
  }
  // A development tree (build/ beside bundle/) or a tree of its own such as
  // /opt/corvane-playground keeps the bundle beside the program's folder.
  std::string parent = dirName(dir);
  if (pathExists(joinPath(parent, "bundle"))) return parent;
  // An installation into a shared prefix (/usr, /usr/local, or any prefix
  // moved elsewhere) keeps the bundle and the runtime together in the
  // program's private folder under the prefix's lib/.
  std::string installed = joinPath(parent, kInstalledRoot);
  if (pathExists(joinPath(installed, "bundle"))) return installed;
  // Neither: the folder beside the program, which the bundle check then
  // names in its message.
  return parent;
}

std::string windowModuleFor(const std::string& exe) {
  std::string dir = dirName(exe);
  std::string lib = joinPath(dirName(dir), kInstalledRoot);
  std::string installed = joinPath(joinPath(lib, kInstalledModules), kWindowModule);
  if (pathExists(installed)) return installed;
  std::string beside = joinPath(dir, kWindowModule);
  if (pathExists(beside)) return beside;
  return isDir(lib) ? installed : beside;
}

Result<std::string> DefaultRoot() {
  if (std::string r = getenvStr("CORVANE_PLAYGROUND_ROOT"); !r.empty()) return absolutePath(r);
  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  return rootForExecutable(*exe);
}

}  // namespace pg
