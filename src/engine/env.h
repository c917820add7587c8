// Where the bundle, the runtime programs and the user's playgrounds live.
//
// `Env` is a small immutable value: the three folders and the progress output.
// The command line makes one per run, the launcher one per call with an output
// of its own. Everything here is pure path arithmetic or reading; the bundle's
// checks live in bundle.h.
#pragma once

#include <functional>
#include <string>

#include "engine/errors.h"
#include "engine/stop.h"

namespace pg {

// Receives one filled progress line (without a line feed).
using OutFn = std::function<void(const std::string& line)>;
// Receives how far the operation has come, in [0, 1], beside its lines.
using FractionFn = std::function<void(double fraction)>;

struct Env {
  std::string Bundle;   // <root>/bundle
  std::string Runtime;  // <root>/runtime/<platform>-<arch>
  std::string Home;     // the user's playgrounds and the launcher's records
  OutFn Out;            // may be empty
  FractionFn Fraction;  // may be empty (the command line has none)
  StopToken Stop;       // asked to stop: the operation fails at its next safe point

  std::string phpCLI() const;
  std::string phpFastCGI() const;
  std::string caddy() const;
  std::string mariadbBase() const;
  std::string mariadbd() const;
  // <Bundle>/packages/<last element of name>
  std::string corePackage(std::string_view coreFileName) const;
  // <Bundle>/update/<name>
  std::string exportRule(std::string_view name) const;
};

Env NewEnv(const std::string& root, const std::string& home, OutFn out);

// The operating-system word: "linux" here, "macos" on macOS.
std::string Platform();
// The processor word: "x86_64" for amd64, otherwise the processor's own name.
std::string Arch();

// CORVANE_PLAYGROUND_HOME made absolute, or the platform's data folder.
[[nodiscard]] Result<std::string> DefaultHome();
// CORVANE_PLAYGROUND_ROOT made absolute, or found from the executable's path.
[[nodiscard]] Result<std::string> DefaultRoot();
// The root of an installation into a prefix, relative to the prefix.
inline constexpr const char* kInstalledRoot = "lib/corvane-playground";
// The root for an executable at the given absolute, link-free path: the
// application package's Resources, else the parent of the executable's
// folder when it holds the bundle, else <prefix>/lib/corvane-playground
// when that holds it, else the parent of the executable's folder.
std::string rootForExecutable(const std::string& exe);
// The file of the window module: modules/corvane-playground-window.so in
// the program's lib folder (<prefix>/lib/corvane-playground for an
// installed program at <prefix>/bin), else corvane-playground-window.so
// beside the program (a build tree, a copy of its own). When neither holds
// it, the lib folder's file when that folder exists, else the one beside
// the program: where it was looked for.
inline constexpr const char* kWindowModule = "corvane-playground-window.so";
inline constexpr const char* kInstalledModules = "modules";
std::string windowModuleFor(const std::string& exe);

// Reads an environment variable; unset and empty are both "".
std::string getenvStr(const char* name);
// The user's home folder: HOME, else the account's; empty when neither is known.
std::string userHome();
// TMPDIR, or "/tmp" when it is empty.
std::string tempFolder();

}  // namespace pg
